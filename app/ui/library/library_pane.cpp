// The "Models" and "Library" pages: the scan's start and result, the model list and the property
// list of the selected model, choosing a model, the toolbar's file pickers and the setup screen.
#include "app/ui/library/library.h"

#include "app/library/projector.h"
#include "app/ui/app.h"
#include "app/ui/dialogs/dialogs.h"
#include "app/ui/library/library_rules.h"
#include "app/ui/shell/shell.h"

#include <commctrl.h>
#include <commdlg.h>
#include <windowsx.h>

#include <cstdio>
#include <cwchar>
#include <memory>
#include <new>
#include <span>

namespace {

constexpr wchar_t text_no_memory[] = L"Cannot display library: out of memory.";
constexpr wchar_t text_projector[] = L"This is a projector companion. Select a language model.";
constexpr wchar_t text_unload_first[] = L"Unload the current model before selecting another.";
constexpr wchar_t text_selected[] = L"Model selected. Choose Load to start it.";
constexpr wchar_t text_setup_unload_first[] = L"Unload the current model before changing setup.";
constexpr wchar_t text_setup_saved[] = L"Setup saved. Choose Load to start the selected model.";
constexpr wchar_t text_vision[] = L"Vision";
constexpr wchar_t text_vision_none[] = L"None found";

// Uses decimal gigabytes, not binary ones: 4,370,000,000 bytes read as "4.37 GB".
void size_text(uint64_t bytes, wchar_t (&text)[40]) {
    _snwprintf(text, 40, L"%.2f GB", static_cast<double>(bytes) / 1e9);
    // _snwprintf leaves out the terminator when the text fills the buffer, so the last place is
    // set by hand, here and after the other calls.
    text[39] = L'\0';
}

// Returns a pointer into the path itself, valid as long as the path is; a path without a backslash
// comes back whole.
const wchar_t* file_name_of(const wchar_t* path) {
    const wchar_t* slash = wcsrchr(path, L'\\');
    return slash ? slash + 1 : path;
}

// The row must be inserted with its first column before the second column's text can be set. Rows
// are added in rising order, because the list view puts an index past its end at the end.
void add_row(HWND list, int row, const wchar_t* property, const wchar_t* value) {
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.iItem = row;
    item.pszText = const_cast<wchar_t*>(property);
    ListView_InsertItem(list, &item);
    ListView_SetItemText(list, row, 1, const_cast<wchar_t*>(value));
}

// The file name of the projector found beside a model of the last scan, or "None found".
const wchar_t* vision_text(const App& app, const ModelEntry& entry) {
    // The entry must be an element of the last result's own array, not a copy: its index is found
    // by subtracting the array's start from its address. A last result must therefore exist.
    const ScanResult& result = app.library.last->result;
    const std::span<const ModelEntry> entries(result.entries, result.count);
    const int projector = projector_of_entry(entries, static_cast<size_t>(&entry - result.entries));
    return projector < 0 ? text_vision_none : file_name_of(entries[static_cast<size_t>(projector)].path);
}

void write_paths(App& app) {
    settings_write(app.settings.path, L"engine", L"executable", app.settings.engine_path);
    settings_write(app.settings.path, L"engine", L"model", app.settings.model_path);
}

}  // namespace

// Until the tab control exists, the Models view is reported.
int library_view(const App& app) {
    return app.controls.library_views ? TabCtrl_GetCurSel(app.controls.library_views) : view_models;
}

void library_view_show(App& app, int view, HWND focus) {
    app.settings.hide_right = false;
    // Selecting a tab from code sends no change notification, so the layout is updated here
    // directly.
    TabCtrl_SetCurSel(app.controls.library_views, view);
    layout_update(app);
    if (focus) SetFocus(focus);
}

void library_views_changed(App& app) {
    // A value being edited is settled before the layout changes, so the edit box is not left open
    // over another view.
    generation_edit_commit(app);
    layout_update(app);
    SetFocus(app.controls.library_views);
}

// Takes the folder and the recursion choice from the controls where they exist, otherwise from the
// settings, saves both and launches the scan. A call while a scan runs is ignored. The result
// arrives later in on_scan_finished.
void model_scan_start(App& app) {
    if (app.library.scan.running) return;
    const Controls& c = app.controls;
    if (c.folder) GetWindowTextW(c.folder, app.settings.library_folder, settings_path_capacity);
    if (c.recursive) app.settings.library_recursive = Button_GetCheck(c.recursive) == BST_CHECKED;
    if (app.settings.library_folder[0] == L'\0') {
        log_line(app, scan_text_no_folder);
        return;
    }
    settings_write(app.settings.path, L"library", L"folder", app.settings.library_folder);
    settings_write(app.settings.path, L"library", L"recursive", app.settings.library_recursive ? L"1" : L"0");
    ScanLaunch launch = model_scan_launch(&app.library.scan, app.window, app.settings.library_folder,
                                          app.settings.library_recursive);
    // The button is disabled only when the scan has really started, because on_scan_finished is
    // what enables it again.
    if (launch == ScanLaunch::started && c.scan) EnableWindow(c.scan, FALSE);
    if (const wchar_t* text = scan_launch_text(launch)) log_line(app, text);
}

void properties_show(App& app, const ModelEntry* entry) {
    HWND list = app.controls.properties;
    if (!list) return;
    // Drawing is held back while the rows are replaced, which avoids flicker. It must be turned on
    // again at the end, and the list invalidated, or the new rows would not appear.
    SendMessageW(list, WM_SETREDRAW, FALSE, 0);
    ListView_DeleteAllItems(list);
    if (entry) {
        wchar_t size[40];
        size_text(entry->file_size, size);
        wchar_t quantization[40];
        // The label is a narrow string, hence %hs in a wide format.
        _snwprintf(quantization, 40, L"%hs", gguf_file_type_label(entry->file_type));
        quantization[39] = L'\0';
        add_row(list, 0, L"Name", entry->name);
        add_row(list, 1, L"Architecture", entry->architecture[0] ? entry->architecture : L"Unspecified");
        add_row(list, 2, L"Parameters", entry->size_label[0] ? entry->size_label : L"Unspecified");
        add_row(list, 3, L"File size", size);
        add_row(list, 4, L"Quantization", quantization);
        add_row(list, 5, L"Type", entry->is_projector ? L"Projector companion" : L"GGUF model");
        // The Vision row is for language models only, so the row number is counted from here: File
        // is row 7 for a model and row 6 for a projector.
        int row = 6;
        if (!entry->is_projector) add_row(list, row++, text_vision, vision_text(app, *entry));
        add_row(list, row++, L"File", file_name_of(entry->path));
        add_row(list, row, L"Location", entry->path);
    } else {
        add_row(list, 0, L"Selection", L"No model selected");
        add_row(list, 1, L"Inspect", L"Click a model above");
        add_row(list, 2, L"Use model", L"Double-click or Enter");
        add_row(list, 3, L"Library", L"Choose folder in Library");
    }
    SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(list, nullptr, TRUE);
}

// Takes ownership of the job and rebuilds the model list from it. The properties return to the
// guide rows, since the entry they described belonged to the result being replaced.
void on_scan_finished(App& app, ScanJob* job) {
    // The job itself becomes the library: it already is a whole result of its own.
    model_scan_finished(&app.library.scan);
    if (app.controls.scan) EnableWindow(app.controls.scan, TRUE);
    HWND list = app.controls.models;
    SendMessageW(list, WM_SETREDRAW, FALSE, 0);
    ListView_DeleteAllItems(list);
    // Frees the previous result, so pointers to its entries end here. The list was emptied first,
    // leaving no row that stands for an old entry.
    app.library.last.reset(job);
    properties_show(app, nullptr);
    const ScanResult& result = job->result;
    for (uint32_t i = 0; i < result.count; ++i) {
        const ModelEntry& entry = result.entries[i];
        wchar_t text[288];
        _snwprintf(text, 288, L"%ls%ls", entry.is_projector ? L"[Projector] " : L"", entry.name);
        text[287] = L'\0';
        LVITEMW item{};
        item.mask = LVIF_TEXT | LVIF_IMAGE | LVIF_PARAM;
        // Row i stands for entry i, and model_pick uses the selected row as an index into the
        // result. Sorting the list alone would make it pick the wrong model.
        item.iItem = static_cast<int>(i);
        item.pszText = text;
        item.iImage = entry.is_projector ? 4 : 5;
        item.lParam = static_cast<LPARAM>(i);
        ListView_InsertItem(list, &item);
        wchar_t size[40];
        size_text(entry.file_size, size);
        ListView_SetItemText(list, static_cast<int>(i), 1, size);
    }
    SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(list, nullptr, TRUE);
    wchar_t summary[scan_summary_capacity];
    scan_summary(result, summary);
    log_line(app, summary);
    // The models found are shown, unless a generation value is being edited: that stays open.
    if (app.library.edit_row < 0) {
        TabCtrl_SetCurSel(app.controls.library_views, view_models);
        layout_update(app);
    }
    title_refresh(app);
}

// Paths are compared without regard to case, as Windows file names usually are. A name longer than
// 255 characters is cut; when nothing matches, the caller's buffer is left untouched.
bool library_model_name(const App& app, const wchar_t* path, wchar_t (&name)[256]) {
    if (!app.library.last) return false;
    const ScanResult& result = app.library.last->result;
    for (uint32_t i = 0; i < result.count; ++i) {
        if (_wcsicmp(result.entries[i].path, path) != 0) continue;
        wcsncpy(name, result.entries[i].name, 255);
        name[255] = L'\0';
        return true;
    }
    return false;
}

// Shows the selected entry's properties and, with use, goes on to make it the model to load. Each
// refusal below comes after the properties are shown, so a projector can still be inspected, as
// can another model while one is loaded.
void model_pick(App& app, bool use) {
    int row = ListView_GetNextItem(app.controls.models, -1, LVNI_SELECTED);
    // No row is selected while a selection is being cleared, and there is no result before the
    // first scan; both show the guide rows.
    if (row < 0 || !app.library.last || static_cast<uint32_t>(row) >= app.library.last->result.count) {
        properties_show(app, nullptr);
        return;
    }
    const ModelEntry& entry = app.library.last->result.entries[row];
    properties_show(app, &entry);
    if (!use) return;
    if (entry.is_projector) {
        log_line(app, text_projector);
        return;
    }
    // The path must not change under a running engine, so a reply in progress, a live process or a
    // ready engine each refuse the choice.
    if (reply_running(app) || app.engine.engine.process || app.engine.state == engine_ready) {
        log_line(app, text_unload_first);
        return;
    }
    wcscpy(app.settings.model_path, entry.path);
    if (app.controls.model_name) SetWindowTextW(app.controls.model_name, entry.name);
    write_paths(app);
    log_line(app, text_selected);
}

void file_pick(App& app, bool engine) {
    wchar_t* target = engine ? app.settings.engine_path : app.settings.model_path;
    // The dialog works on a copy, which also makes it open at the current file. Cancelling leaves
    // the stored path as it was.
    wchar_t chosen[settings_path_capacity] = L"";
    wcscpy(chosen, target);
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = app.window;
    dialog.lpstrFile = chosen;
    dialog.nMaxFile = settings_path_capacity;
    dialog.lpstrTitle = engine ? L"Select local engine" : L"Select model";
    // The filter is a list of label and pattern pairs closed by an empty string; the literal's own
    // terminator supplies the second null.
    dialog.lpstrFilter = engine ? L"Local engine (*.exe)\0*.exe\0" : L"Model files (*.gguf)\0*.gguf\0";
    // OFN_NOCHANGEDIR keeps browsing from changing the process's current directory, on which
    // relative paths depend.
    dialog.Flags = OFN_DONTADDTORECENT | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
    if (!GetOpenFileNameW(&dialog)) return;
    wcscpy(target, chosen);
    if (!engine && app.controls.model_name) SetWindowTextW(app.controls.model_name, file_name_of(chosen));
    write_paths(app);
    InvalidateRect(app.window, nullptr, FALSE);
}

// The list asks again at each finer stage only if told to, so the first two stages request the
// item and sub-item calls. The colours are set per cell in the last, giving the property names a
// band of their own.
LRESULT properties_custom_draw(App&, NMLVCUSTOMDRAW* draw) {
    switch (draw->nmcd.dwDrawStage) {
        case CDDS_PREPAINT:
        case CDDS_ITEMPREPAINT:
            return CDRF_NOTIFYITEMDRAW | CDRF_NOTIFYSUBITEMDRAW;
        case CDDS_ITEMPREPAINT | CDDS_SUBITEM:
            draw->clrText = qel::colorref(palette_ink);
            draw->clrTextBk = qel::colorref(draw->iSubItem == 0 ? palette_band : palette_white);
            return CDRF_NEWFONT;
        default:
            return CDRF_DODEFAULT;
    }
}

void models_notify(App& app, NMHDR* header) {
    if (header->code == NM_DBLCLK || header->code == NM_RETURN) {
        model_pick(app, true);
    } else if (header->code == LVN_ITEMCHANGED) {
        auto* change = reinterpret_cast<NMLISTVIEW*>(header);
        // Only a change of the selected bit counts, so moving the focus alone does nothing. Going
        // from one row to another can report a loss and then a gain: the first may show the guide
        // rows, the second shows the new entry.
        if ((change->uChanged & LVIF_STATE) && ((change->uOldState ^ change->uNewState) & LVIS_SELECTED))
            model_pick(app, false);
    }
}

// Returns true only when the setup was completed and saved; a refusal or a cancelled setup screen
// returns false before anything is written.
bool setup_apply(App& app) {
    if (reply_running(app) || app.engine.engine.process) {
        log_line(app, text_setup_unload_first);
        return false;
    }
    if (!setup_run(app, app.settings.engine_path, app.settings.model_path)) return false;
    write_paths(app);
    if (app.controls.model_name)
        SetWindowTextW(app.controls.model_name, file_name_of(app.settings.model_path));
    // A library folder the user already has is kept. Only an empty one is derived from the chosen
    // model's path, and then scanned.
    if (app.settings.library_folder[0] == L'\0' &&
        library_folder_of_model(app.settings.model_path, app.settings.library_folder)) {
        // The box must be filled before the scan starts, because model_scan_start reads the folder
        // back from it and would otherwise overwrite the new one with the old text.
        if (app.controls.folder) SetWindowTextW(app.controls.folder, app.settings.library_folder);
        model_scan_start(app);
    }
    controls_refresh(app);
    log_line(app, text_setup_saved);
    return true;
}
