/*
 * Checks which commands are enabled in which state of the reply, the engine and the chats. A base
 * state, idle, is copied and changed a flag or two at a time, so that a case differs from its
 * neighbour only in what it is about. The table then pairs a state with a command id and the
 * expected answer of command_enabled, which gets nothing but those two values.
 */
#include "app/ui/common/command_state.h"

#include "app/ui/common/ids.h"

#include <gtest/gtest.h>

namespace {

TEST(CommandStates, FollowTheReplyTheEngineAndTheChats) {
    // The values go in by position, so a field added to or moved within CommandInput shifts their
    // meaning without a compile error where the types still fit. The lone true stands for
    // has_last_reply and the 2 for workspace_count, which empty_chat and one_workspace change
    // below.
    const CommandInput idle = {false, false, false, false, false, true, false, false, 2};
    CommandInput busy = idle;
    busy.busy = busy.stop_pending = true;
    busy.engine_ready = true;
    CommandInput stopping = busy;
    // stop_pending is true while the reply can still be asked to stop, so clearing it is what
    // turns Stop and Answer now off.
    stopping.stop_pending = false;
    CommandInput held = idle;
    // Held and ready are separate flags: held sets only engine_held and ready only engine_ready.
    // Either one is enough to refuse Load, but Unload goes by the held engine.
    held.engine_held = true;
    CommandInput ready = idle;
    ready.engine_ready = true;
    CommandInput one_workspace = idle;
    one_workspace.workspace_count = 1;
    CommandInput empty_chat = idle;
    empty_chat.has_last_reply = false;
    CommandInput exporting = idle;
    exporting.exporting = true;
    CommandInput thinking = busy;
    thinking.thinking = true;
    CommandInput versions = ready;
    versions.has_versions = true;
    CommandInput versions_busy = busy;
    versions_busy.has_versions = true;
    CommandInput thinking_stopping = thinking;
    thinking_stopping.stop_pending = false;

    // in is a reference, so the states above must outlive the table. The state returned by the
    // lambda below is a temporary that lives as long as the table only because Case is an
    // aggregate filled with braces; giving Case a constructor would leave that reference dangling.
    struct Case {
        const char* what;
        const CommandInput& in;
        int id;
        bool enabled;
    } cases[] = {
        {"Send needs a ready engine", idle, id_send, false},
        {"Send when ready", ready, id_send, true},
        {"no Send while a reply runs", busy, id_send, false},
        {"Stop while a reply runs", busy, id_stop, true},
        {"no Stop once asked to stop", stopping, id_stop, false},
        {"no Stop when idle", idle, id_stop, false},
        {"Answer now while it thinks", thinking, id_answer_now, true},
        {"no Answer now once it answers", busy, id_answer_now, false},
        {"no Answer now once asked to stop", thinking_stopping, id_answer_now, false},
        {"Show thinking while a reply runs", thinking, id_show_thinking, true},
        {"the tree when idle", idle, id_tree, true},
        {"no tree while a reply runs", busy, id_tree, false},
        {"no tabs while a reply runs", busy, id_tabs, false},
        {"no New while a reply runs", busy, id_new, false},
        {"no rename while a reply runs", busy, id_rename_chat, false},
        {"delete a chat when idle", idle, id_delete_chat, true},
        {"delete a workspace when there are two", idle, id_delete_workspace, true},
        {"never the last workspace", one_workspace, id_delete_workspace, false},
        {"no workspace delete while a reply runs", busy, id_delete_workspace, false},
        {"Load with nothing held", idle, id_load, true},
        {"no Load of a second engine", held, id_load, false},
        {"no Load when an engine is ready on the port", ready, id_load, false},
        {"Unload what is held", held, id_unload, true},
        {"nothing to unload", idle, id_unload, false},
        {"the port while nothing is held", idle, id_port, true},
        {"the port of a held engine stays", held, id_port, false},
        {"no model file for a held engine", held, id_model_button, false},
        {"Copy last reply needs a reply", empty_chat, id_copy_last_reply, false},
        {"Copy last reply", idle, id_copy_last_reply, true},
        {"Regenerate with a reply and a ready engine", ready, id_regenerate, true},
        {"no Regenerate without an engine", idle, id_regenerate, false},
        {"no Regenerate while a reply runs", busy, id_regenerate, false},
        {"no Continue without a reply",
         [] {
             // Starts with every flag off, including has_last_reply, and then sets a ready engine,
             // so the missing engine cannot be the reason Continue is refused.
             CommandInput in{};
             in.engine_ready = true;
             return in;
         }(),
         id_continue_reply, false},
        {"Edit a message without an engine", idle, id_edit_message, true},
        {"no Edit while a reply runs", busy, id_edit_message, false},
        {"no exchange to delete in an empty chat", empty_chat, id_delete_exchange, false},
        {"no Delete exchange while a reply runs", busy, id_delete_exchange, false},
        {"versions to step through", versions, id_next_version, true},
        {"no versions", ready, id_previous_version, false},
        {"no version steps while a reply runs", versions_busy, id_previous_version, false},
        {"one export at a time", exporting, id_export_all, false},
        {"export a chat while another exports", exporting, id_export_chat, true},
        {"Exit always", busy, id_exit, true},
        {"About always", busy, id_about, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(command_enabled(c.in, c.id), c.enabled) << c.what;
}

}  // namespace
