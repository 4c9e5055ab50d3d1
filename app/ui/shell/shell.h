// What every room may ask of the window: the output log, bringing what depends on the state up to
// date, the layout, and the effects that reach beyond one room, which the shell passes on to the
// rooms concerned. A room calls these, never another room's own functions.
#pragma once

#include "app/ui/common/command_state.h"

#include <windows.h>

#include <cstdint>

class App;
struct LayoutRect;
struct Workspace;

// One time-stamped line in the output log.
void log_line(App& app, const wchar_t* text);
// The controls' states and the window title, after a change of the reply, the engine or the chats.
void controls_refresh(App& app);
void title_refresh(App& app);
// Every control in its place for the window's size, the stored pane sizes and the library view; a
// generation value being edited is abandoned.
void layout_update(App& app);
// A control at a rectangle in layout units, scaled to the window's dpi.
void control_place(const App& app, HWND control, const LayoutRect& r);
// The sizes, margins and icon lists of the controls that follow the dpi.
void control_metrics_apply(App& app);
// The panes and the open tabs into settings.ini.
void settings_save_layout(App& app);
// The port typed in the toolbar; 0 when it is not a port.
uint16_t port_box_value(App& app);
// The engine and model paths name existing files of the right kinds.
bool paths_usable(const App& app);

// A reply is streaming: what would change the chat, the engine or the generation values waits.
bool reply_running(const App& app);
// The workspace of the current chat.
const Workspace& current_workspace(const App& app);

// The state the availability of commands depends on.
CommandInput command_input(const App& app);

// Before the current chat is changed in place (renamed, another version shown): what it holds unsaved
// (the draft, a reply) is saved; false when that failed, and the change must not go on.
bool current_chat_settle(App& app);
// Before the current chat is left (another chat opened, the window closed): the same, and when the
// save fails the user is asked whether to go on without saving it; going on first writes the chat to
// a recovery file (chat_save_recovery) and leaves its own file as it was last saved. False when the
// chat stays, everything it holds still there.
bool current_chat_leave(App& app);
// The current chat's file has gone: what it held unsaved is dropped, not saved.
void current_chat_forget(App& app);
// Before the panes change under it, a generation value being edited is saved.
void pending_edits_commit(App& app);

// Effects: something changed that other rooms show.
// Another chat became current: its draft, its tab and tree item, its transcript.
void current_chat_changed(App& app);
// Chats or workspaces were deleted: search results shown are looked for again.
void chats_deleted(App& app);
// The current chat took its title from its first message: the tree and the tabs show it.
void chat_titled(App& app);
// A room asks for a chat to be shown, as clicking it in the tree would (a search result).
void chat_show(App& app, const char* chat_id);
// The tree is about to be used (a rename edits a label in it): search results give way to it.
void explorer_tree_show(App& app);
// A command chosen for one chat of the tree, not the current one: rename, export or delete.
void chat_command(App& app, int command, const char* chat_id);
