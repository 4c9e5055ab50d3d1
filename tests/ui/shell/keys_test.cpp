/*
 * Checks how a key press and the place of the focus turn into a list of commands. The focus is a
 * set of bits, so one place can match several rules, and the commands come out in a fixed order.
 * The helpers build a KeyPress and turn the array filled by key_commands into a vector, so that a
 * table row can state the whole list. An empty list means the key is left to the control that has
 * the focus.
 */
#include "app/ui/shell/keys.h"

#include "app/ui/common/ids.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// These are the Windows virtual key codes. Letters need no constant, because their code equals the
// capital letter, as in control('R').
constexpr unsigned vk_tab = 0x09, vk_return = 0x0D, vk_escape = 0x1B, vk_down = 0x28, vk_delete = 0x2E;
constexpr unsigned vk_apps = 0x5D, vk_f2 = 0x71, vk_f10 = 0x79;
constexpr unsigned vk_left = 0x25, vk_up = 0x26, vk_right = 0x27;
// The message box carries the general edit bit besides its own, as the search box and the edited
// value do in the table, so rules for edit boxes can match it too.
constexpr unsigned message_box = focus_message_box | focus_edit;

// The flags after the code are system key, control, shift and alt, in that order. Alt is left out
// here and takes its default.
KeyPress key(unsigned code) {
    return {code, false, false, false};
}
KeyPress control(unsigned code) {
    return {code, false, true, false};
}
KeyPress control_shift(unsigned code) {
    return {code, false, true, true};
}

// There is room for eight, while the longest list expected below has two, so a surplus command
// shows up as a difference and is not cut off.
std::vector<int> commands(unsigned focus, const KeyPress& press) {
    int found[8];
    const size_t count = key_commands(focus, press, found, 8);
    return {found, found + count};
}

TEST(Accelerators, EachKeyGivesItsCommandsInOrderWhereTheFocusIs) {
    struct Case {
        const char* what;
        unsigned focus;
        // Windows reports F10 as a system key even without Alt, so its rows set the first flag.
        // The Ctrl+Alt arrows are tried both with and without it.
        KeyPress press;
        // The order is part of the result. Ctrl+Shift+Tab also yields key_next_tab, so
        // key_previous_tab has to come first. Ctrl does not cancel the plain Enter rule
        // everywhere: on the generation list both key_edit_begin and id_send are given, on the
        // models only id_send.
        std::vector<int> commands;
    } cases[] = {
        {"F2 on the tree", focus_tree, key(vk_f2), {key_tree_item}},
        {"Delete on the tree", focus_tree, key(vk_delete), {key_tree_item}},
        {"Ctrl+Delete on the tree is the tree's own", focus_tree, control(vk_delete), {}},
        {"Delete in the message box is the box's own", focus_edit, key(vk_delete), {}},
        {"F2 on the tabs renames the current chat", focus_tabs, key(vk_f2), {id_rename_chat}},
        {"F2 elsewhere", focus_edit, key(vk_f2), {}},
        {"the menu key on the transcript", focus_transcript, key(vk_apps), {key_context_menu}},
        {"Shift+F10 on the transcript", focus_transcript, {vk_f10, true, false, true}, {key_context_menu}},
        {"F10 alone opens the menu bar", focus_transcript, {vk_f10, true, false, false}, {}},
        // Escape cancels an edit first; then it stops a reply; then it leaves the search.
        {"Escape in the value being edited",
         focus_property_edit | focus_edit,
         key(vk_escape),
         {key_edit_cancel, key_escape_reply}},
        {"Escape in the search box",
         focus_search_box | focus_edit,
         key(vk_escape),
         {key_escape_reply, key_search}},
        {"Escape in the message box", message_box, key(vk_escape), {key_escape_reply, key_edit_leave}},
        {"Enter in the message box sends an edited message", message_box, key(vk_return), {key_edit_send}},
        {"Shift+Enter in the message box is a new line", message_box, {vk_return, false, false, true}, {}},
        {"Up in the message box edits the last message", message_box, key(vk_up), {key_edit_last}},
        {"Up elsewhere", focus_edit, key(vk_up), {}},
        {"Ctrl+Alt+Left over the transcript",
         focus_transcript,
         {vk_left, false, true, false, true},
         {id_previous_version}},
        {"Ctrl+Alt+Right as a system key",
         focus_transcript,
         {vk_right, true, true, false, true},
         {id_next_version}},
        {"Ctrl+Left over the transcript moves the caret", focus_transcript, control(vk_left), {}},
        {"Ctrl+Alt+Right in the message box is its own",
         message_box,
         {vk_right, false, true, false, true},
         {}},
        {"Ctrl+R anywhere", message_box, control('R'), {id_regenerate}},
        {"Down in the search box", focus_search_box | focus_edit, key(vk_down), {key_search}},
        {"Down in the results is the list's own", focus_search_results, key(vk_down), {}},
        {"Enter in the value being edited",
         focus_property_edit | focus_edit,
         key(vk_return),
         {key_edit_commit}},
        {"Enter on the generation list", focus_generation, key(vk_return), {key_edit_begin}},
        {"Ctrl+Enter on the generation list edits too",
         focus_generation,
         control(vk_return),
         {key_edit_begin, id_send}},
        {"Enter on the models", focus_models, key(vk_return), {key_model_use}},
        {"Ctrl+Enter on the models sends", focus_models, control(vk_return), {id_send}},
        {"Enter in another edit box is a new line", focus_edit, key(vk_return), {}},
        {"Ctrl+Enter in the message box", message_box, control(vk_return), {id_send}},
        {"Ctrl+A in an edit box", focus_edit, control('A'), {key_select_all}},
        {"Ctrl+A in the transcript is its own", focus_transcript, control('A'), {}},
        {"Ctrl+W", focus_tree, control('W'), {id_close_tab}},
        {"Ctrl+Tab", focus_edit, control(vk_tab), {key_next_tab}},
        {"Ctrl+Shift+Tab", focus_edit, control_shift(vk_tab), {key_previous_tab, key_next_tab}},
        {"Tab alone moves the focus", focus_edit, key(vk_tab), {}},
        {"Ctrl+Shift+C anywhere", focus_edit, control_shift('C'), {id_copy_last_reply}},
        {"Ctrl+C on the model properties", focus_properties, control('C'), {id_copy}},
        {"Ctrl+C in an edit box is its own", focus_edit, control('C'), {}},
        {"Ctrl+N", focus_anywhere, control('N'), {id_new}},
        {"N alone is typing", focus_edit, key('N'), {}},
        {"Ctrl+F", focus_transcript, control('F'), {id_find_in_chats}},
    };
    // The row's description is printed on failure, since the lists themselves are only numbers.
    for (const Case& c : cases)
        EXPECT_EQ(commands(c.focus, c.press), c.commands) << c.what;
}

TEST(Accelerators, AFullListStopsAtItsCapacity) {
    int one[1];
    // Escape in an edited value gives two commands in the table above. With room for one, the
    // first is kept, and the result counts what was written, not what matched.
    EXPECT_EQ(key_commands(focus_property_edit, key(vk_escape), one, 1), 1u);
    EXPECT_EQ(one[0], key_edit_cancel);
    // A capacity of 0 is allowed and gives 0.
    EXPECT_EQ(key_commands(focus_property_edit, key(vk_escape), one, 0), 0u);
}

}  // namespace
