#include "app/ui/common/command_state.h"

#include "app/ui/common/ids.h"

bool command_enabled(const CommandInput& in, int id) {
    const bool idle = !in.busy;
    switch (id) {
        case id_send:
            return idle && in.engine_ready;
        case id_stop:
            return in.busy && in.stop_pending;
        case id_answer_now:
            return in.busy && in.stop_pending && in.thinking;
        // The conversation controls and what changes the chats wait for the reply.
        case id_tabs:
        case id_close_tab:
        case id_generation:
        case id_tree:
        case id_workspace_list:
        case id_new_workspace:
        case id_edit_workspace:
        case id_new:
        case id_search_results:
        case id_rename_chat:
        case id_delete_chat:
            return idle;
        case id_delete_workspace:
            return idle && in.workspace_count > 1;
        // The port and the files are those of the engine not yet started.
        case id_port:
        case id_model_button:
        case id_engine_button:
            return idle && !in.engine_held;
        case id_load:
            return idle && !in.engine_held && !in.engine_ready;
        case id_unload:
            return idle && in.engine_held;
        case id_copy_last_reply:
            return in.has_last_reply;
        // Each of these sends the chat, or changes what the reply in progress will be stored into.
        case id_regenerate:
        case id_continue_reply:
            return idle && in.engine_ready && in.has_last_reply;
        case id_edit_message:
        case id_delete_exchange:
            return idle && in.has_last_reply;
        case id_previous_version:
        case id_next_version:
            return idle && in.has_versions;
        case id_export_all:
            return !in.exporting;
        default:
            return true;
    }
}
