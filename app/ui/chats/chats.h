// Which chat is current and in which workspace: the open tabs, the Workspace Explorer tree and its
// workspace list, new chats and workspaces, and deleting and renaming them.
#pragma once

#include "app/ui/chats/chats_rules.h"

#include <windows.h>

#include <commctrl.h>

#include <cstdint>
#include <vector>

class App;

struct ChatsState {
    OpenTabs tabs{};
    int64_t workspace_index = 0;        // the current workspace's row in the storage's table
    std::vector<TreeRow> tree_rows;     // what each item of the tree stands for, as built
    std::vector<HTREEITEM> tree_items;  // the item of each row; null for the chats of a workspace
                                        // not opened yet in a large tree
    bool tree_rebuilding = false;
};

// Start-up: the chat of the last run, else the first chat of the first workspace, else a new one
// there, and the tabs of the last run; false when no chat could be opened or made.
bool chats_start(App& app);
// [session] in settings.ini: the open tabs.
void tabs_save(App& app);
// The current chat has just changed: it becomes the last run's chat in settings.ini and an open
// tab, and the tabs and the tree show it.
void chats_current_shown(App& app);

void workspace_list_fill(App& app);
void tabs_rebuild(App& app);
void tree_rebuild(App& app);
// The tree shows the current chat selected; it is built again only when its rows have changed, so
// that opening a chat among tens of thousands costs a look-up, not thousands of items.
void tree_refresh(App& app);
// A chat's new title in its item.
void tree_chat_retitled(App& app, const char* chat_id);
// A chat's item, its workspace opened and given its chats when they were not added yet; null when
// the chat is not in the tree.
HTREEITEM tree_chat_item(App& app, const char* chat_id);
// TVN_ITEMEXPANDING of the item with `value`: a workspace about to open gets its chats.
void tree_workspace_opening(App& app, LPARAM value);

// Opening and closing chats and workspaces.
void tab_open(App& app, const char* chat_id);
void tab_close(App& app);
// Ctrl+Tab and Ctrl+Shift+Tab; false when there is no tab to move to or a reply runs.
bool tab_cycle(App& app, bool backward);
void new_conversation(App& app);
void workspace_switch(App& app);
void workspace_edit(App& app, bool create);

// Deleting and renaming.
void chat_delete_ask(App& app, const char* chat_id);
void workspace_delete_ask(App& app, const char* workspace_id);
void chat_rename_begin(App& app, const char* chat_id);

// The tree: its notifications (the result of WM_NOTIFY), its keys (F2 renames and Delete deletes
// the selected chat or workspace; true when taken) and its context menu.
LRESULT tree_notify(App& app, NMHDR* header);
bool tree_key(App& app, UINT key);
void tree_context_menu(App& app, LPARAM where);
// The conversation tabs' selection changed.
void tabs_selection_changed(App& app);
