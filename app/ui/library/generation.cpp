// The "Generation" page: the values of every streamed request, edited in place.
#include "app/ui/library/library.h"

#include "app/ui/app.h"
#include "app/ui/library/generation_rules.h"
#include "app/ui/shell/shell.h"

#include <commctrl.h>

#include <cwchar>

namespace {

constexpr wchar_t text_saved[] = L"Generation settings saved. They apply to the next message.";
constexpr wchar_t text_invalid[] =
    L"Invalid value. Tokens: 1-16384; temperature: 0-2; Top P: 0.01-1. Previous value retained.";
constexpr wchar_t text_invalid_thinking[] =
    L"Invalid value. Thinking: Off, On or Model default. Previous value retained.";
// Indexed by the row number, so the order must follow GenerationRow: tokens, temperature, Top P,
// thinking.
constexpr const wchar_t* row_names[] = {L"Response tokens", L"Temperature", L"Top P", L"Thinking"};

}  // namespace

// Rebuilds the rows from the stored settings, not from what was typed, so after a refused edit the
// previous value is shown again. Deleting the items also drops the list's selection.
void generation_list_fill(App& app) {
    HWND list = app.controls.generation;
    if (!list) return;
    ListView_DeleteAllItems(list);
    for (int row = 0; row < generation_row_count; ++row) {
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        item.iItem = row;
        item.pszText = const_cast<wchar_t*>(row_names[row]);
        ListView_InsertItem(list, &item);
        wchar_t value[40];
        generation_value_text(app.settings.generation, row, value);
        ListView_SetItemText(list, row, 1, value);
    }
}

void generation_edit_begin(App& app) {
    HWND list = app.controls.generation;
    int row = ListView_GetNextItem(list, -1, LVNI_SELECTED);
    if (reply_running(app) || row < 0 || row >= generation_row_count) return;
    // An edit still open on another row is settled first. That refills the list and loses the
    // selection, which is why the row was read above and the cell's text is read below.
    generation_edit_commit(app);
    RECT cell{};
    cell.top = 1;  // the sub-item
    // The message takes its request in the same rectangle it fills: the sub-item's index in top,
    // the wanted part in left.
    cell.left = LVIR_BOUNDS;
    SendMessageW(list, LVM_GETSUBITEMRECT, row, reinterpret_cast<LPARAM>(&cell));
    // The cell comes back in the list's coordinates, while the box is placed in the window's. The
    // rectangle is converted as two points.
    MapWindowPoints(list, app.window, reinterpret_cast<POINT*>(&cell), 2);
    wchar_t value[64] = L"";
    ListView_GetItemText(list, row, 1, value, 64);
    HWND edit = app.controls.property_edit;
    SetWindowTextW(edit, value);
    app.library.edit_row = row;
    MoveWindow(edit, cell.left, cell.top, cell.right - cell.left, cell.bottom - cell.top, TRUE);
    SetWindowPos(edit, HWND_TOP, 0, 0, 0, 0, SWP_SHOWWINDOW | SWP_NOMOVE | SWP_NOSIZE);
    SetFocus(edit);
    SendMessageW(edit, EM_SETSEL, 0, -1);
}

void generation_edit_commit(App& app) {
    // With no edit open this does nothing, so callers need not check first.
    if (app.library.edit_row < 0) return;
    // Cleared first: hiding the box moves the focus, which asks for a commit again.
    int row = app.library.edit_row;
    app.library.edit_row = -1;
    wchar_t text[64] = L"";
    GetWindowTextW(app.controls.property_edit, text, 64);
    ShowWindow(app.controls.property_edit, SW_HIDE);
    GenerationSettings& settings = app.settings.generation;
    if (generation_accept(row, text, &settings)) {
        // Whichever row was edited, the four values are written together. Temperature and Top P go
        // out as whole hundredths: 0.7 is written as 70.
        settings_write_int(app.settings.path, L"generation", L"max_tokens", settings.max_tokens);
        settings_write_int(app.settings.path, L"generation", L"temperature100",
                           hundredths(settings.temperature));
        settings_write_int(app.settings.path, L"generation", L"top_p100", hundredths(settings.top_p));
        settings_write(app.settings.path, L"generation", L"thinking",
                       settings_thinking_key(settings.thinking));
        log_line(app, text_saved);
        generation_hint_refresh(app);
    } else {
        log_line(app, row == row_thinking ? text_invalid_thinking : text_invalid);
    }
    generation_list_fill(app);
}

void generation_edit_cancel(App& app) {
    // The row is cleared before the box is hidden, so a commit set off by the moving focus finds
    // no edit and the typed text is dropped.
    app.library.edit_row = -1;
    ShowWindow(app.controls.property_edit, SW_HIDE);
}

void generation_hint_refresh(App& app) {
    if (!app.controls.hint) return;
    wchar_t text[generation_hint_capacity];
    generation_hint(engine_context_tokens(app.engine), app.settings.generation.thinking, text);
    wchar_t shown[generation_hint_capacity] = L"";
    GetWindowTextW(app.controls.hint, shown, generation_hint_capacity);
    // The text is set only when it differs, so repeated calls with nothing new do not redraw the
    // hint.
    if (wcscmp(text, shown) != 0) SetWindowTextW(app.controls.hint, text);
}
