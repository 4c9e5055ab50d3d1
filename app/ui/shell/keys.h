// The main window's keyboard shortcuts as one table: which key, with which modifiers, where the focus
// is, gives which command. Portable; the message loop asks it before dialog navigation.
#pragma once

#include <cstddef>
#include <cstdint>

// Where the keyboard focus is; a focus can be several of these at once (the search box is an edit
// box). 0 in a table row: anywhere.
enum KeyFocus : unsigned {
    focus_anywhere = 0,
    focus_tree = 1u << 0,
    focus_tabs = 1u << 1,
    focus_transcript = 1u << 2,
    focus_property_edit = 1u << 3,
    focus_generation = 1u << 4,
    focus_models = 1u << 5,
    focus_properties = 1u << 6,
    focus_search_box = 1u << 7,
    focus_search_results = 1u << 8,
    focus_edit = 1u << 9,  // any edit box
    focus_message_box = 1u << 10,
};

// Which modifiers a row asks for.
enum class KeyMods : uint8_t {
    any,
    no_control,
    control,  // Shift either way
    control_shift,
    shift,
    control_alt,
    plain,  // no Control, Shift or Alt
};

// Commands that only keys give; the others are the menus' and controls' own ids.
enum KeyCommand : int {
    key_context_menu = 200,  // the transcript's menu at the caret
    key_tree_item,           // F2 or Delete on the tree's item
    key_edit_cancel,         // the generation value being edited
    key_edit_commit,
    key_edit_begin,
    key_model_use,
    key_escape_reply,  // Escape stops a reply
    key_search,        // the search box's and the result list's own keys
    key_select_all,
    key_next_tab,
    key_previous_tab,
    key_transcript_enter,  // Enter on the transcript's "Show earlier messages" or a thinking heading
    key_edit_last,         // Up in the empty message box: the last message edited
    key_edit_send,         // Enter while a message is edited
    key_edit_leave,        // Escape while a message is edited: the draft back
};

struct KeyPress {
    unsigned key;  // the virtual-key code
    bool system;   // WM_SYSKEYDOWN, as F10 comes
    bool control, shift;
    bool alt = false;
};

struct Accelerator {
    unsigned focus;  // KeyFocus bits, any of which will do; 0 anywhere
    unsigned key;
    bool system;
    KeyMods mods;
    int command;
};

// Every row that matches the press in a focus, in the table's order, into `commands`; how many. A
// row's command may decline the key, and then the next one is asked.
size_t key_commands(unsigned focus, const KeyPress& press, int* commands, size_t capacity);
