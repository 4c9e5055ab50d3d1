// The keyboard shortcuts in the message loop: the focus and the key looked up in the accelerator
// table, and each command the table gives handed to its room until one takes the key.
#include "app/ui/app.h"
#include "app/ui/shell/keys.h"
#include "app/ui/shell/shell.h"
#include "app/ui/shell/window_internal.h"

#include <cwchar>

namespace {

// Offers a pressed key to the shortcuts before the dialog manager sees it. message_loop_route
// gathers the focus bits and the modifiers, key_commands lists the matching commands, and on_key
// runs them in that order until one returns true. If none does, the result is false and the
// message loop goes on with its normal handling.
constexpr size_t most_commands = 8;

// A rich edit control has another class name and does not count, so Ctrl+A there is not turned
// into key_select_all.
bool is_edit_box(HWND window) {
    wchar_t class_name[32] = L"";
    return window && GetClassNameW(window, class_name, 32) && wcscmp(class_name, L"Edit") == 0;
}

// Bits add up: the search box gives focus_edit and focus_search_box, 512 + 128 = 640. With no
// focus the result is 0, which matches just the rows meant for anywhere.
unsigned key_focus(const App& app, HWND focus) {
    if (!focus) return 0;
    const Controls& c = app.controls;
    const std::pair<HWND, KeyFocus> places[] = {
        {c.tree, focus_tree},
        {c.tabs, focus_tabs},
        {c.transcript, focus_transcript},
        {c.input, focus_message_box},
        {c.property_edit, focus_property_edit},
        {c.generation, focus_generation},
        {c.models, focus_models},
        {c.properties, focus_properties},
        {app.search.box, focus_search_box},
        {app.search.results, focus_search_results},
    };
    unsigned bits = is_edit_box(focus) ? static_cast<unsigned>(focus_edit) : 0u;
    for (const auto& [control, bit] : places)
        if (control && control == focus) bits |= bit;
    return bits;
}

// Whether the command took the key; one that declines leaves it to the next row of the table.
bool on_key(App& app, int command, const MSG& message) {
    switch (command) {
        case key_context_menu:
            // (-1, -1) is the position Windows itself uses for a context menu asked for by
            // keyboard.
            transcript_context_menu(app, MAKELPARAM(-1, -1));
            return true;
        case key_tree_item:
            return tree_key(app, static_cast<UINT>(message.wParam));
        case key_edit_cancel:
            // Cancel before moving the focus: the box losing it sends EN_KILLFOCUS, which
            // on_command answers with a commit.
            generation_edit_cancel(app);
            SetFocus(app.controls.generation);
            return true;
        case key_edit_commit:
            generation_edit_commit(app);
            SetFocus(app.controls.generation);
            return true;
        case key_edit_begin:
            generation_edit_begin(app);
            return true;
        case key_model_use:
            model_pick(app, true);
            return true;
        case key_escape_reply:
            // Declines when no reply is running, so Escape in the message box goes on to
            // key_edit_leave, and in the search box to key_search.
            if (!app.send.busy) return false;
            reply_stop(app);
            return true;
        case key_search:
            return search_route_key(app, message);
        case key_select_all:
            // The range 0 to -1 selects the whole text.
            SendMessageW(GetFocus(), EM_SETSEL, 0, -1);
            return true;
        case key_next_tab:
        case key_previous_tab:
            return tab_cycle(app, command == key_previous_tab);
        case key_transcript_enter:
            return transcript_enter_key(app);
        case key_edit_last:
            return message_edit_last(app);
        case key_edit_send:
            if (!message_editing(app)) return false;  // a new line
            on_command(app, id_send, 0);
            return true;
        case key_edit_leave:
            return message_edit_leave(app);
        case id_rename_chat:
            chat_rename_begin(app, app.current->id);
            return true;
        case id_answer_now:
            return reply_answer_now(app);  // otherwise Ctrl+Shift+Enter sends, as Ctrl+Enter does
        default:
            // The key counts as taken even if on_command does nothing with it, as with Ctrl+N
            // while a send is busy.
            on_command(app, command, 0);
            return true;
    }
}

}  // namespace

bool message_loop_route(App& app, const MSG& message) {
    if (message.message != WM_KEYDOWN && message.message != WM_SYSKEYDOWN) return false;
    // GetKeyState tells the modifiers as they were when this message was queued, not as they are
    // now; a negative value means the key is down.
    const KeyPress press{static_cast<unsigned>(message.wParam), message.message == WM_SYSKEYDOWN,
                         GetKeyState(VK_CONTROL) < 0, GetKeyState(VK_SHIFT) < 0, GetKeyState(VK_MENU) < 0};
    // Matches beyond this size would be dropped, so it must cover the most rows one key press can
    // match.
    int commands[most_commands];
    const size_t count = key_commands(key_focus(app, GetFocus()), press, commands, most_commands);
    for (size_t i = 0; i < count; ++i)
        if (on_key(app, commands[i], message)) return true;
    return false;
}
