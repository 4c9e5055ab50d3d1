// What every room may ask of the window (shell.h): the output log, the controls' states and the
// title, Copy, the layout in settings.ini, and the effects that cross rooms.
#include "app/ui/app.h"
#include "app/ui/common/window_text.h"
#include "app/ui/shell/shell.h"
#include "app/ui/shell/window_internal.h"

#include <commctrl.h>

#include <cwchar>
#include <string>

namespace {

// The terminator is included. The time takes 11 characters and the line end 2, so a text of up to
// 754 characters fits whole.
constexpr size_t log_line_capacity = 768;

// The first %ls is the reason of the failed save, the second the recovery file. In text_leave_lost
// the second is the reason why the recovery file failed, so the argument order in
// current_chat_leave must follow the template chosen.
constexpr wchar_t text_leave_kept[] =
    L"This chat could not be saved: %ls\n\nGo on without saving it? What was not saved is kept in %ls, and "
    L"the chat file stays as it was last saved.";
constexpr wchar_t text_leave_lost[] =
    L"This chat could not be saved: %ls\n\nNo recovery file could be written either: %ls\n\nGo on without "
    L"saving it? What was not saved will be lost.";
constexpr wchar_t text_left_kept[] = L"The chat was left unsaved. What was not saved is in %ls.";
constexpr wchar_t text_left_lost[] = L"The chat was left unsaved. What was not saved was lost.";
constexpr size_t leave_text_capacity = 3 * storage_message_capacity + storage_path_capacity;

// A control that could not be created is null and is passed over.
void enable(HWND control, bool enabled) {
    if (control) EnableWindow(control, enabled);
}

}  // namespace

// The line goes into shell.log first and then into the output control. The buffer is therefore
// complete even while the control does not exist, and the first line logged after its creation
// brings the whole text over.
void log_line(App& app, const wchar_t* text) {
    ShellState& shell = app.shell;
    SYSTEMTIME now;
    GetLocalTime(&now);
    wchar_t line[log_line_capacity];
    int length = _snwprintf(line, log_line_capacity, L"%02u:%02u:%02u   %ls\r\n", now.wHour, now.wMinute,
                            now.wSecond, text);
    // _snwprintf returns a negative number when the text does not fit, and writes no terminator
    // when it fills the buffer exactly. Both cases are ended by hand and the length is measured
    // again, because the copy below relies on it.
    if (length < 0 || static_cast<size_t>(length) >= log_line_capacity) {
        line[log_line_capacity - 1] = L'\0';
        length = static_cast<int>(wcslen(line));
    }
    // A full log starts over: it is emptied, not trimmed line by line.
    const bool over = shell.log_length + static_cast<size_t>(length) >= output_log_capacity;
    // With 8000 characters held, a line of 200 would reach 8200 and pass the capacity of 8192, so
    // the log restarts with that line. A line has at most 767 characters and so fits an emptied
    // log.
    if (over) {
        shell.log_length = 0;
        shell.log[0] = L'\0';
    }
    // The extra character is the terminator, which keeps the log a valid string after each line.
    wmemcpy(shell.log + shell.log_length, line, static_cast<size_t>(length) + 1);
    shell.log_length += static_cast<size_t>(length);
    HWND output = app.controls.output;
    if (!output) return;
    // A line is added at the end; setting the whole text again would lay all of it out anew.
    if (over || GetWindowTextLengthW(output) + length != static_cast<int>(shell.log_length)) {
        SetWindowTextW(output, shell.log);
    } else {
        // An empty selection at the old end makes EM_REPLACESEL insert there. This is right only
        // because the check above found the control in step: with 100 characters shown and a line
        // of 40, the log must hold 140. An empty control would give 40 and get the whole text
        // instead.
        SendMessageW(output, EM_SETSEL, shell.log_length - length, shell.log_length - length);
        SendMessageW(output, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(line));
    }
    SendMessageW(output, EM_SETSEL, shell.log_length, shell.log_length);
    SendMessageW(output, EM_SCROLLCARET, 0, 0);
}

// The library's name for the model is preferred, and the name made from the file's path is the
// fallback.
void title_refresh(App& app) {
    wchar_t name[256];
    if (!library_model_name(app, app.settings.model_path, name))
        model_display_name(app.settings.model_path, name);
    wchar_t title[320], shown[320];
    window_title(bool(app.engine.engine.process), app.send.busy, app.engine.state == engine_ready, name,
                 title);
    // The caption is read back and set only when it differs, so frequent refreshes do not redraw
    // it for nothing.
    GetWindowTextW(app.window, shown, 320);
    if (wcscmp(title, shown) != 0) SetWindowTextW(app.window, title);
}

// The values are positional and must stay in the order of CommandInput's fields. The second is
// true while a stop event exists and has not been signalled: the wait has a timeout of 0, so it
// polls without blocking.
CommandInput command_input(const App& app) {
    HANDLE stop = app.send.reply.stop_event.get();
    return {app.send.busy,
            stop && WaitForSingleObject(stop, 0) != WAIT_OBJECT_0,
            reply_thinking(app),
            bool(app.engine.engine.process),
            app.engine.state == engine_ready,
            last_reply_turn(app) >= 0,
            chat_has_versions(app),
            app.exporting.running,
            app.storage.workspaces.size()};
}

// Every control is judged by the same snapshot of the state, with the rule the menu uses too. A
// button and its menu item thus agree as long as they share an id.
void controls_refresh(App& app) {
    const Controls& c = app.controls;
    title_refresh(app);
    const CommandInput state = command_input(app);
    const std::pair<HWND, int> controls[] = {
        {c.send, id_send},
        {c.stop, id_stop},
        {c.tabs, id_tabs},
        {c.close_tab, id_close_tab},
        {c.generation, id_generation},
        {c.tree, id_tree},
        {c.workspace_list, id_workspace_list},
        {c.new_workspace, id_new_workspace},
        {c.edit_workspace, id_edit_workspace},
        {c.new_button, id_new},
        {app.search.results, id_search_results},
        {c.port, id_port},
        {c.model_button, id_model_button},
        {c.engine_button, id_engine_button},
        {c.load, id_load},
        {c.unload, id_unload},
    };
    for (const auto& [control, id] : controls)
        enable(control, command_enabled(state, id));
    // The message box is made read-only instead of disabled, so its text can still be selected and
    // scrolled while a reply runs.
    if (c.input) SendMessageW(c.input, EM_SETREADONLY, app.send.busy, 0);
    generation_hint_refresh(app);
    attach_refresh(app);
    // The status cells and the saved note are painted on the window itself and have no control to
    // update, hence the repaint.
    InvalidateRect(app.window, nullptr, FALSE);
}

// Sets the states of one popup, looking at the application state at that moment. Nothing is
// remembered between calls, so it has to run each time before the popup is shown.
void menu_states_apply(App& app, HMENU menu) {
    // Only the menu bar's menus: a context menu sets its own states when it is made.
    HMENU bar = GetMenu(app.window);
    bool of_bar = false;
    // Without a menu bar the count is -1, the loop does not run and the function returns without
    // touching the menu.
    for (int i = 0, count = GetMenuItemCount(bar); i < count; ++i)
        of_bar = of_bar || GetSubMenu(bar, i) == menu;
    if (!of_bar) return;
    const CommandInput state = command_input(app);
    const int count = GetMenuItemCount(menu);
    for (int i = 0; i < count; ++i) {
        const UINT id = GetMenuItemID(menu, i);
        if (id == 0 || id == static_cast<UINT>(-1)) continue;  // a separator or a submenu
        EnableMenuItem(
            menu, id, MF_BYCOMMAND | (command_enabled(state, static_cast<int>(id)) ? MF_ENABLED : MF_GRAYED));
    }
    // A popup without this item is left unchanged by the call, so there is no need to find out
    // which popup it is.
    CheckMenuItem(menu, id_show_thinking,
                  MF_BYCOMMAND | (app.settings.show_thinking ? MF_CHECKED : MF_UNCHECKED));
}

// Copy depends on the focus: the transcript has its own copy function, the property list gives the
// value of its selected row, and another focused control is sent WM_COPY to copy its own
// selection.
void value_copy(App& app) {
    HWND focus = GetFocus();
    if (focus && focus == app.controls.transcript) {
        transcript_copy_selection(app);
        return;
    }
    if (focus != app.controls.properties) {
        if (focus) SendMessageW(focus, WM_COPY, 0, 0);
        return;
    }
    // Column 1 holds the value and column 0 the property's name. Without a selected row the result
    // is -1 and the clipboard keeps what it has; a value longer than 511 characters is cut.
    const int row = ListView_GetNextItem(app.controls.properties, -1, LVNI_SELECTED);
    if (row < 0) return;
    wchar_t value[512] = L"";
    ListView_GetItemText(app.controls.properties, row, 1, value, 512);
    clipboard_put(app.window, value);
}

// The pane sizes are written in layout units, so they keep their meaning when the window next
// opens at another dpi.
void settings_save_layout(App& app) {
    const wchar_t* path = app.settings.path;
    tabs_save(app);
    settings_write_int(path, L"layout", L"left", app.settings.left);
    settings_write_int(path, L"layout", L"right", app.settings.right);
    settings_write_int(path, L"layout", L"output", app.settings.output);
    settings_write_int(path, L"layout", L"hide_left", app.settings.hide_left ? 1 : 0);
    settings_write_int(path, L"layout", L"hide_right", app.settings.hide_right ? 1 : 0);
    settings_write_int(path, L"layout", L"hide_output", app.settings.hide_output ? 1 : 0);
}

uint16_t port_box_value(App& app) {
    wchar_t text[16];
    app.host.port_box_text(text);
    return port_box_parse(text);
}

bool paths_usable(const App& app) {
    return engine_path_usable(app.settings.engine_path, L".exe") &&
           engine_path_usable(app.settings.model_path, L".gguf");
}

bool reply_running(const App& app) {
    return app.send.busy;
}

// The index is not checked, so it must be valid. The result refers to the stored workspace itself
// and should not be kept across a change to the list of workspaces.
const Workspace& current_workspace(const App& app) {
    return app.storage.workspaces[app.chats.workspace_index];
}

// The edit is ended before the draft is dropped, the same order as in current_chat_settle, since
// an edit stands in the draft's place.
void current_chat_forget(App& app) {
    message_edit_end(app);
    draft_forget(app);
}

bool current_chat_settle(App& app) {
    // An edit in progress ends with the chat shown: the draft it took the place of is saved.
    message_edit_end(app);
    return draft_save(app);
}

// Tries the ordinary save first and asks only when it fails. True means that the caller may switch
// or close; false means that it must stop and leave the current chat as it is.
bool current_chat_leave(App& app) {
    if (current_chat_settle(app)) return true;
    // One question at a time: its box runs a message loop in which another way out may be asked for.
    if (app.shell.leave_asked) return false;
    // What the chat holds is written aside first, so that the question can say where it is.
    const std::wstring why = app.send.save_error;
    SYSTEMTIME now;
    GetLocalTime(&now);
    wchar_t recovery[storage_path_capacity];
    const bool kept = chat_save_recovery(&app.storage, app.current.get(), now, recovery) != 0;
    wchar_t question[leave_text_capacity];
    // When the recovery write failed, storage.message is read right after it and gives that second
    // reason.
    if (kept)
        _snwprintf(question, leave_text_capacity, text_leave_kept, why.c_str(), recovery);
    else
        _snwprintf(question, leave_text_capacity, text_leave_lost, why.c_str(), app.storage.message);
    question[leave_text_capacity - 1] = L'\0';
    // Set just around the box. Were it left set, every later failed save would refuse to leave the
    // chat without asking.
    app.shell.leave_asked = true;
    // No is the default button, so pressing Enter without reading keeps the chat open.
    const bool go_on =
        MessageBoxW(app.window, question, L"qel-ai", MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
    app.shell.leave_asked = false;
    // A retry may have saved the chat while the question was open: then its file holds everything.
    if (kept && (!go_on || !app.send.draft_unsaved)) DeleteFileW(recovery);
    // No returns false. Yes returns true at once if the chat was saved meanwhile; otherwise the
    // lines below log what became of the unsaved part.
    if (!go_on || !app.send.draft_unsaved) return go_on;
    if (!kept) {
        log_line(app, text_left_lost);
        return true;
    }
    wchar_t line[leave_text_capacity];
    _snwprintf(line, leave_text_capacity, text_left_kept, recovery);
    // _snwprintf may leave a full buffer unterminated, so the last character is set by hand.
    line[leave_text_capacity - 1] = L'\0';
    log_line(app, line);
    return true;
}

void pending_edits_commit(App& app) {
    generation_edit_commit(app);
}

// The layout comes last because it depends on whether the new chat has attachments to show, which
// decides if the strip takes up room.
void current_chat_changed(App& app) {
    draft_show(app);
    chats_current_shown(app);
    render_transcript(app);
    attach_refresh(app);
    layout_update(app);
}

void chats_deleted(App& app) {
    search_refresh(app);
}

// app.current is used unchecked: call this only while a chat is current.
void chat_titled(App& app) {
    tree_chat_retitled(app, app.current->id);
    tabs_rebuild(app);
}

void chat_show(App& app, const char* chat_id) {
    tab_open(app, chat_id);
}

void explorer_tree_show(App& app) {
    search_end(app);
}
