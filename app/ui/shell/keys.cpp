/*
 * Finds the commands for a key press by running through one constant table from top to bottom.
 * Several rows can match, because a command may decline the key, so the table's order is the
 * priority. A row with looser modifiers must stand after the stricter ones for the same key:
 * control also accepts Shift, so Ctrl+Shift+Tab would go forward if the plain control row came
 * first. No window is touched, the focus and the modifiers come in as values.
 */
#include "app/ui/shell/keys.h"

#include "app/ui/common/ids.h"

namespace {

// Virtual-key codes, as winuser.h numbers them.
constexpr unsigned vk_tab = 0x09, vk_return = 0x0D, vk_escape = 0x1B, vk_down = 0x28, vk_delete = 0x2E;
constexpr unsigned vk_left = 0x25, vk_up = 0x26, vk_right = 0x27;
// Letters need no constants: the virtual-key codes of A to Z equal the capital letters' character
// codes, so rows write 'R' or 'A'. A small letter would name another key.
constexpr unsigned vk_apps = 0x5D, vk_f2 = 0x71, vk_f10 = 0x79;

// In order: the first row that takes a key ends the search.
constexpr Accelerator accelerators[] = {
    {focus_transcript, vk_apps, false, KeyMods::any, key_context_menu},
    {focus_transcript, vk_f10, true, KeyMods::shift, key_context_menu},
    {focus_transcript, vk_return, false, KeyMods::no_control, key_transcript_enter},
    {focus_tree, vk_f2, false, KeyMods::no_control, key_tree_item},
    {focus_tree, vk_delete, false, KeyMods::no_control, key_tree_item},
    {focus_tabs, vk_f2, false, KeyMods::any, id_rename_chat},
    {focus_property_edit, vk_escape, false, KeyMods::any, key_edit_cancel},
    {focus_property_edit, vk_return, false, KeyMods::any, key_edit_commit},
    {focus_anywhere, vk_escape, false, KeyMods::any, key_escape_reply},
    {focus_message_box, vk_escape, false, KeyMods::any, key_edit_leave},
    {focus_message_box, vk_return, false, KeyMods::plain, key_edit_send},
    {focus_message_box, vk_up, false, KeyMods::plain, key_edit_last},
    // Control with Alt comes as a system key on some systems and not on others.
    {focus_transcript, vk_left, false, KeyMods::control_alt, id_previous_version},
    {focus_transcript, vk_left, true, KeyMods::control_alt, id_previous_version},
    {focus_transcript, vk_right, false, KeyMods::control_alt, id_next_version},
    {focus_transcript, vk_right, true, KeyMods::control_alt, id_next_version},
    {focus_anywhere, 'R', false, KeyMods::control, id_regenerate},
    {focus_search_box | focus_search_results, vk_escape, false, KeyMods::any, key_search},
    {focus_search_box | focus_search_results, vk_return, false, KeyMods::any, key_search},
    {focus_search_box, vk_down, false, KeyMods::any, key_search},
    // The dialog manager would turn Enter into IDOK before the lists could report NM_RETURN.
    {focus_generation, vk_return, false, KeyMods::any, key_edit_begin},
    {focus_models, vk_return, false, KeyMods::no_control, key_model_use},
    {focus_anywhere, 'A', false, KeyMods::control_shift, id_attach},
    {focus_edit, 'A', false, KeyMods::control, key_select_all},
    {focus_anywhere, 'W', false, KeyMods::control, id_close_tab},
    {focus_anywhere, vk_tab, false, KeyMods::control_shift, key_previous_tab},
    {focus_anywhere, vk_tab, false, KeyMods::control, key_next_tab},
    {focus_anywhere, 'C', false, KeyMods::control_shift, id_copy_last_reply},
    {focus_properties, 'C', false, KeyMods::control, id_copy},
    {focus_anywhere, 'N', false, KeyMods::control, id_new},
    {focus_anywhere, 'F', false, KeyMods::control, id_find_in_chats},
    {focus_anywhere, vk_return, false, KeyMods::control_shift, id_answer_now},
    {focus_anywhere, vk_return, false, KeyMods::control, id_send},
};

// Modifiers a row does not name are ignored, except with plain. Ctrl+Shift+Enter therefore matches
// control_shift and control, and gives id_answer_now first, then id_send.
bool mods_match(KeyMods mods, const KeyPress& press) {
    switch (mods) {
        case KeyMods::any:
            return true;
        case KeyMods::no_control:
            // Shift does not matter here: Shift+F2 on the tree still matches, Ctrl+F2 does not.
            return !press.control;
        case KeyMods::control:
            return press.control;
        case KeyMods::control_shift:
            return press.control && press.shift;
        case KeyMods::shift:
            return press.shift;
        case KeyMods::control_alt:
            return press.control && press.alt;
        case KeyMods::plain:
            // Shift+Enter in the message box fails this test, so it never becomes key_edit_send
            // and can still start a new line.
            return !press.control && !press.shift && !press.alt;
    }
    // Reached only by a value outside the enumerators.
    return false;
}

}  // namespace

size_t key_commands(unsigned focus, const KeyPress& press, int* commands, size_t capacity) {
    size_t count = 0;
    for (const Accelerator& row : accelerators) {
        // Stops quietly when the array is full; with capacity 0 nothing is written.
        if (count == capacity) break;
        // The system flag must be equal, not merely allowed: Shift+F10 is found because F10
        // arrives as a system key and its row says so.
        if (row.key != press.key || row.system != press.system || !mods_match(row.mods, press)) continue;
        // focus_anywhere is 0 and would fail the bit test, so it is let through first. Otherwise
        // one shared bit is enough: a focus of 640 matches a row for focus_edit, 512.
        if (row.focus != focus_anywhere && (row.focus & focus) == 0) continue;
        commands[count++] = row.command;
    }
    return count;
}
