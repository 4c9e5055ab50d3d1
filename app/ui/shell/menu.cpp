// The menu bar of the main window.
#include "app/ui/shell/window_internal.h"

#include <initializer_list>

// Builds the bar from one table: the outer loop makes a popup for each title, the inner one
// appends its items in table order. The caller receives the bar and owns it until it is attached
// to a window. menu_states_apply later recognises these popups as submenus of the window's bar and
// sets their items by id.
HMENU menu_bar_build() {
    struct Item {
        const wchar_t* text;  // null: a separator
        UINT id;
    };
    struct Popup {
        const wchar_t* title;
        // An initializer_list does not own its items. They live as long as the popups array, which
        // is enough here because the menus are filled before the function returns.
        std::initializer_list<Item> items;
    };
    // In a text, & marks the access key and what follows \t is shown as the shortcut. The shortcut
    // text is only a label, so a changed key must be changed wherever the key is handled as well.
    // id_edit_workspace stands under both File and Settings, and each popup sets the state of its
    // own item.
    const Popup popups[] = {
        {L"&File",
         {{L"&New conversation\tCtrl+N", id_new},
          {L"New &workspace...", id_new_workspace},
          {L"Workspace &settings...", id_edit_workspace},
          {L"&Export chat...", id_export_chat},
          {L"Export &all chats...", id_export_all},
          {nullptr, 0},
          {L"E&xit", id_exit},
          {L"Close conversation tab\tCtrl+W", id_close_tab}}},
        {L"&Edit",
         {{L"&Copy\tCtrl+C", id_copy},
          {L"Copy &last reply\tCtrl+Shift+C", id_copy_last_reply},
          {nullptr, 0},
          {L"Re&generate reply\tCtrl+R", id_regenerate},
          {L"&Edit message", id_edit_message},
          {L"Co&ntinue reply", id_continue_reply},
          {L"Pre&vious version\tCtrl+Alt+Left", id_previous_version},
          {L"Ne&xt version\tCtrl+Alt+Right", id_next_version},
          {L"Delete exc&hange...", id_delete_exchange},
          {nullptr, 0},
          {L"A&ttach file...\tCtrl+Shift+A", id_attach},
          {nullptr, 0},
          {L"&Find in chats\tCtrl+F", id_find_in_chats},
          {nullptr, 0},
          {L"&Rename chat\tF2", id_rename_chat},
          {L"&Delete chat", id_delete_chat},
          {L"Delete &workspace", id_delete_workspace}}},
        {L"&View",
         {{L"Show / hide &Workspace Explorer", id_toggle_left},
          {L"Show / hide &Properties", id_toggle_right},
          {L"Show / hide &Output", id_toggle_output},
          {nullptr, 0},
          {L"Show &thinking", id_show_thinking},
          {nullptr, 0},
          {L"&Reset layout", id_reset_layout}}},
        {L"&Engine",
         {{L"&Stop generation\tEsc", id_stop},
          {L"&Answer now\tCtrl+Shift+Enter", id_answer_now},
          {L"Select &model...", id_model_button},
          {L"Select &engine...", id_engine_button},
          {nullptr, 0},
          {L"&Load model", id_load},
          {L"&Unload model", id_unload}}},
        {L"&Settings",
         {{L"&Generation properties", id_generation},
          {L"&Setup...", id_setup},
          {L"&Engine options...", id_engine_options},
          {L"Model &library...", id_model_library},
          {L"&Workspace...", id_edit_workspace}}},
        {L"&Help", {{L"&About qel-ai", id_about}}},
    };
    HMENU bar = CreateMenu();
    for (const Popup& popup : popups) {
        HMENU menu = CreatePopupMenu();
        for (const Item& item : popup.items) {
            // A separator gets id 0, the value by which menu_states_apply skips it, so no command
            // shown here may have that id.
            if (item.text)
                AppendMenuW(menu, MF_STRING, item.id, item.text);
            else
                AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        }
        // With MF_POPUP the id argument carries the popup's handle. From then on the popup belongs
        // to the bar and is destroyed with it.
        AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(menu), popup.title);
    }
    return bar;
}
