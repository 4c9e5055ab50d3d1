// Routing: each command of the menus, buttons and keys to the room that carries it out.
#include "app/ui/app.h"
#include "app/ui/dialogs/dialogs.h"
#include "app/ui/shell/shell.h"
#include "app/ui/shell/window_internal.h"

// Carries out a command id by calling the function for it, so a menu item, a button and a key row
// that share an id behave alike. Conditions such as a busy send are tested inside the cases, which
// spares callers from repeating them. The notification code matters to the edit boxes' ids alone;
// a caller with no notification, such as on_key, passes 0 and those cases then do nothing. The
// three commands on a single chat go on to chat_command, which is told the chat by its id.
void on_command(App& app, int id, int code) {
    // Read once, before any case runs: unloading needs an engine process, picking a model or an
    // engine file needs that there is none.
    const bool engine_held = bool(app.engine.engine.process);
    switch (id) {
        case id_input:
            if (code == EN_CHANGE) draft_edited(app);
            break;
        case id_send:
            send_message(app);
            break;
        case id_stop:
            reply_stop(app);
            break;
        case id_attach:
            attach_choose(app);
            break;
        case id_answer_now:
            reply_answer_now(app);
            break;
        case id_regenerate:
            reply_regenerate(app);
            break;
        case id_edit_message:
            message_edit(app);
            break;
        case id_continue_reply:
            reply_continue(app);
            break;
        case id_previous_version:
        case id_next_version:
            // One case serves both directions: next steps by 1, previous by -1.
            version_step(app, id == id_next_version ? 1 : -1);
            break;
        case id_delete_exchange:
            exchange_delete_ask(app);
            break;
        case id_show_thinking:
            transcript_show_thinking(app);
            break;
        case id_new:
            // Ignored while a send is under way, so the current chat is not replaced under a
            // running reply.
            if (!app.send.busy) new_conversation(app);
            break;
        case id_close_tab:
            tab_close(app);
            break;
        case id_new_workspace:
        case id_edit_workspace:
            workspace_edit(app, id == id_new_workspace);
            break;
        case id_rename_chat:
        case id_export_chat:
        case id_delete_chat:
            // From here the command means the open chat; chat_command itself works on whichever id
            // it gets.
            chat_command(app, id, app.current->id);
            break;
        case id_delete_workspace:
            // workspace_index must be a valid index at this point. The id, not the index, is
            // handed on.
            workspace_delete_ask(app, app.storage.workspaces[app.chats.workspace_index].id);
            break;
        case id_export_all:
            chats_export_all(app);
            break;
        case id_find_in_chats:
            search_focus(app);
            break;
        case id_search_box:
            if (code == EN_CHANGE) search_box_changed(app);
            break;
        case id_port:
            // Setting an edit box's text in code raises EN_CHANGE too, so the change counts only
            // once the Send button exists.
            if (code == EN_CHANGE && app.controls.send) engine_port_edited(&app.engine, app.host);
            break;
        case id_load:
            engine_load(&app.engine, app.host);
            break;
        case id_unload:
            if (!app.send.busy && engine_held) engine_unload(&app.engine, app.host);
            break;
        case id_model_button:
        case id_engine_button:
            // The paths stay fixed while an engine process is held or a send is busy. The flag is
            // true for the engine file, false for the model.
            if (!app.send.busy && !engine_held) file_pick(app, id == id_engine_button);
            break;
        case id_model_library:
            library_view_show(app, view_library, app.controls.folder);
            break;
        case id_generation:
            library_view_show(app, view_generation, app.controls.generation);
            break;
        case id_scan:
            model_scan_start(app);
            break;
        case id_property_edit:
            // Leaving the box by mouse or Tab commits the value. The Enter and Escape keys move
            // the focus as well, so this can follow their own handling.
            if (code == EN_KILLFOCUS) generation_edit_commit(app);
            break;
        case id_setup:
            setup_apply(app);
            break;
        case id_engine_options:
            engine_options_edit(app);
            break;
        case id_copy:
            value_copy(app);
            break;
        case id_copy_last_reply:
            copy_last_reply(app);
            break;
        case id_toggle_left:
        case id_toggle_right:
        case id_toggle_output:
            pane_toggle(app, id);
            break;
        case id_reset_layout:
            layout_reset(app);
            break;
        case id_exit:
            // Goes through WM_CLOSE, so Exit and the window's close box share one path.
            SendMessageW(app.window, WM_CLOSE, 0, 0);
            break;
        case id_about:
            about_show(app);
            break;
        default:
            break;
    }
}

void chat_command(App& app, int command, const char* chat_id) {
    switch (command) {
        case id_rename_chat:
            chat_rename_begin(app, chat_id);
            break;
        case id_export_chat:
            chat_export(app, chat_id);
            break;
        case id_delete_chat:
            chat_delete_ask(app, chat_id);
            break;
        default:
            break;
    }
}
