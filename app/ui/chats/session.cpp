// Which chat is current and in which workspace: the open tabs behind the tab strip, the Workspace
// Explorer tree, New conversation, closing tabs and switching workspaces.
#include "app/ui/chats/chats.h"

#include "app/ui/app.h"
#include "app/ui/common/window_text.h"
#include "app/ui/shell/shell.h"

#include <windowsx.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

constexpr wchar_t text_new_chat_saved[] = L"New chat saved.";

void log_storage_failure(App& app) {
    log_line(app, app.storage.message);
}

bool utf8_id(const wchar_t* text, char (&id)[storage_id_capacity]) {
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, id, storage_id_capacity, nullptr, nullptr) > 0) return true;
    id[0] = '\0';
    return false;
}

// A last child of `parent` with one icon for both states; `value` says what the item stands for.
// With `button`, it shows an expand button before any child is added.
HTREEITEM tree_append(HWND tree, HTREEITEM parent, const wchar_t* text, int image, LPARAM value,
                      bool button = false) {
    TVINSERTSTRUCTW insert{};
    insert.hParent = parent;
    insert.hInsertAfter = TVI_LAST;
    insert.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM | TVIF_CHILDREN;
    insert.item.pszText = const_cast<wchar_t*>(text);
    insert.item.iImage = insert.item.iSelectedImage = image;
    insert.item.lParam = value;
    insert.item.cChildren = button ? 1 : 0;
    return TreeView_InsertItem(tree, &insert);
}

// The chat of the last run, else the first chat of the first workspace, else a new one there.
bool open_first_chat(App& app) {
    wchar_t stored[settings_id_capacity];
    GetPrivateProfileStringW(L"session", L"chat", L"", stored, settings_id_capacity, app.settings.path);
    char last[storage_id_capacity];
    utf8_id(stored, last);
    if (chat_index_find(&app.storage, last)) return chat_open(&app.storage, last, app.current.get());
    const char* first_workspace = app.storage.workspaces[0].id;
    for (const ChatIndexEntry& entry : storage_chats(app.storage))
        if (strcmp(entry.workspace, first_workspace) == 0)
            return chat_open(&app.storage, entry.id, app.current.get());
    return chat_new(&app.storage, first_workspace, app.current.get());
}

void tabs_restore(App& app) {
    const uint32_t count =
        tabs_stored_count(GetPrivateProfileIntW(L"session", L"tabs", 0, app.settings.path));
    for (uint32_t k = 0; k < count; ++k) {
        wchar_t key[16], stored[settings_id_capacity];
        swprintf(key, 16, L"tab%u", k);
        GetPrivateProfileStringW(L"session", key, L"", stored, settings_id_capacity, app.settings.path);
        char id[storage_id_capacity];
        if (utf8_id(stored, id) && chat_index_find(&app.storage, id)) tabs_add(&app.chats.tabs, id);
    }
}

}  // namespace

bool chats_start(App& app) {
    if (!open_first_chat(app)) return false;
    app.chats.workspace_index = workspace_row(storage_workspaces(app.storage), app.current->workspace);
    tabs_restore(app);
    return true;
}

void tabs_save(App& app) {
    const OpenTabs& tabs = app.chats.tabs;
    settings_write_int(app.settings.path, L"session", L"tabs", static_cast<int>(tabs.count));
    for (uint32_t i = 0; i < tabs.count; ++i) {
        wchar_t key[16], value[settings_id_capacity];
        swprintf(key, 16, L"tab%u", i);
        swprintf(value, settings_id_capacity, L"%hs", tabs.ids[i]);
        settings_write(app.settings.path, L"session", key, value);
    }
}

void chats_current_shown(App& app) {
    wchar_t id[settings_id_capacity];
    swprintf(id, settings_id_capacity, L"%hs", app.current->id);
    settings_write(app.settings.path, L"session", L"chat", id);
    tabs_add(&app.chats.tabs, app.current->id);
    tabs_rebuild(app);
    tree_refresh(app);
}

namespace {

// The chat in place of the current one, which has been left; the tabs and the tree show the current
// chat again when it cannot be opened. `chat_id` may be a tab entry: it is read before the tabs change.
void current_open(App& app, const char* chat_id) {
    if (!chat_open(&app.storage, chat_id, app.current.get())) {
        log_storage_failure(app);
        tabs_rebuild(app);
        tree_rebuild(app);
        return;
    }
    app.chats.workspace_index = workspace_row(storage_workspaces(app.storage), app.current->workspace);
    workspace_list_fill(app);
    current_chat_changed(app);
}

}  // namespace

void tab_open(App& app, const char* chat_id) {
    if (reply_running(app) || strcmp(chat_id, app.current->id) == 0) {
        tabs_rebuild(app);
        return;
    }
    char wanted[storage_id_capacity];
    memcpy(wanted, chat_id, storage_id_capacity);  // the caller's text may be a tab entry that moves
    if (!current_chat_leave(app)) {
        tabs_rebuild(app);
        tree_rebuild(app);
        return;
    }
    current_open(app, wanted);
}

void tab_close(App& app) {
    OpenTabs& tabs = app.chats.tabs;
    const int selected = app.controls.tabs ? TabCtrl_GetCurSel(app.controls.tabs) : -1;
    if (reply_running(app) || selected < 0 || static_cast<uint32_t>(selected) >= tabs.count) return;
    if (!current_chat_leave(app)) return;
    if (tabs.count == 1) {
        if (!chat_new(&app.storage, app.storage.workspaces[app.chats.workspace_index].id,
                      app.current.get())) {
            log_storage_failure(app);
            return;
        }
        tabs.count = 0;
        current_chat_changed(app);
        return;
    }
    const int next = tabs_remove(&tabs, static_cast<uint32_t>(selected));
    current_open(app, tabs.ids[next]);
}

bool tab_cycle(App& app, bool backward) {
    const OpenTabs& tabs = app.chats.tabs;
    if (tabs.count == 0 || reply_running(app)) return false;
    const int selected = app.controls.tabs ? TabCtrl_GetCurSel(app.controls.tabs) : 0;
    tab_open(app,
             tabs.ids[tab_neighbour(tabs.count, static_cast<uint32_t>(std::max(selected, 0)), backward)]);
    return true;
}

void tabs_selection_changed(App& app) {
    const int selected = TabCtrl_GetCurSel(app.controls.tabs);
    if (selected >= 0 && static_cast<uint32_t>(selected) < app.chats.tabs.count)
        tab_open(app, app.chats.tabs.ids[selected]);
}

void new_conversation(App& app) {
    if (reply_running(app) || !current_chat_leave(app)) return;
    if (!chat_new(&app.storage, app.storage.workspaces[app.chats.workspace_index].id, app.current.get())) {
        log_storage_failure(app);
        return;
    }
    current_chat_changed(app);
    log_line(app, text_new_chat_saved);
}

void workspace_switch(App& app) {
    const int selected = ComboBox_GetCurSel(app.controls.workspace_list);
    if (reply_running(app) || selected < 0 ||
        static_cast<uint64_t>(selected) >= app.storage.workspaces.size())
        return;
    if (!current_chat_leave(app)) {
        workspace_list_fill(app);
        tree_refresh(app);
        return;
    }
    const char* workspace = app.storage.workspaces[selected].id;
    const ChatIndexEntry* first = nullptr;
    for (const ChatIndexEntry& entry : storage_chats(app.storage))
        if (!first && strcmp(entry.workspace, workspace) == 0) first = &entry;
    const bool opened = first ? chat_open(&app.storage, first->id, app.current.get())
                              : chat_new(&app.storage, workspace, app.current.get());
    if (!opened) {
        log_storage_failure(app);
        workspace_list_fill(app);
        return;
    }
    app.chats.workspace_index = selected;
    current_chat_changed(app);
}

void workspace_list_fill(App& app) {
    HWND list = app.controls.workspace_list;
    if (!list) return;
    ComboBox_ResetContent(list);
    for (const Workspace& workspace : storage_workspaces(app.storage))
        ComboBox_AddString(list, Shown(workspace.name, L"Workspace").text());
    ComboBox_SetCurSel(list, static_cast<int>(app.chats.workspace_index));
}

namespace {

// Past this many chats a rebuilt tree holds the chats of the current workspace and of the workspaces
// that were open, and the others get theirs when opened: each item costs time to add, and tens of
// thousands of them cost seconds.
constexpr size_t tree_every_chat_limit = 2000;

bool chats_follow(const std::vector<TreeRow>& rows, size_t row) {
    return row + 1 < rows.size() && !rows[row + 1].workspace;
}

// The chat items of the workspace at `row`, unless they are there.
void workspace_fill(App& app, size_t row) {
    ChatsState& chats = app.chats;
    const std::vector<TreeRow>& rows = chats.tree_rows;
    if (!rows[row].workspace || !chats_follow(rows, row) || chats.tree_items[row + 1]) return;
    const bool rebuilding = chats.tree_rebuilding;
    chats.tree_rebuilding = true;
    for (size_t at = row + 1; at < rows.size() && !rows[at].workspace; ++at) {
        // The row's place in the table, unless the table has moved since the rows were made.
        const size_t place = rows[at].at;
        const ChatIndexEntry* entry =
            place < app.storage.chats.size() && strcmp(app.storage.chats[place].id, rows[at].id) == 0
                ? &app.storage.chats[place]
                : chat_index_find(&app.storage, rows[at].id);
        chats.tree_items[at] =
            tree_append(app.controls.tree, chats.tree_items[row],
                        Shown(entry ? entry->title : chat_default_title, L"Chat").text(), 0, tree_value(at));
    }
    chats.tree_rebuilding = rebuilding;
}

// The workspace at `row` with its chats, open.
void workspace_open(App& app, size_t row) {
    workspace_fill(app, row);
    const bool rebuilding = app.chats.tree_rebuilding;
    app.chats.tree_rebuilding = true;
    TreeView_Expand(app.controls.tree, app.chats.tree_items[row], TVE_EXPAND);
    app.chats.tree_rebuilding = rebuilding;
}

// The row of a chat as the tree was built, or the number of rows.
size_t chat_row(const ChatsState& chats, const char* chat_id) {
    size_t row = 0;
    while (row < chats.tree_rows.size() &&
           (chats.tree_rows[row].workspace || strcmp(chats.tree_rows[row].id, chat_id) != 0))
        ++row;
    return row;
}

// The item of a chat's row as the tree was built, or null (also while its workspace is closed).
HTREEITEM chat_tree_item(const ChatsState& chats, const char* chat_id) {
    const size_t row = chat_row(chats, chat_id);
    return row < chats.tree_rows.size() && row < chats.tree_items.size() ? chats.tree_items[row] : nullptr;
}

// The tree anew from `rows`, the rows of the storage as it stands.
void tree_build(App& app, std::vector<TreeRow>&& rows) {
    HWND tree = app.controls.tree;
    ChatsState& chats = app.chats;
    chats.tree_rebuilding = true;
    std::vector<std::string> open;  // the workspaces open before, which stay open
    for (size_t row = 0; row < chats.tree_rows.size() && row < chats.tree_items.size(); ++row)
        if (chats.tree_rows[row].workspace && chats.tree_items[row] &&
            (TreeView_GetItemState(tree, chats.tree_items[row], TVIS_EXPANDED) & TVIS_EXPANDED))
            open.push_back(chats.tree_rows[row].id);
    chats.tree_rows = std::move(rows);
    chats.tree_items.assign(chats.tree_rows.size(), nullptr);
    const bool every_chat = app.storage.chats.size() <= tree_every_chat_limit;
    SendMessageW(tree, WM_SETREDRAW, FALSE, 0);
    TreeView_DeleteAllItems(tree);
    for (size_t row = 0; row < chats.tree_rows.size(); ++row) {
        const TreeRow& item = chats.tree_rows[row];
        if (!item.workspace) continue;
        chats.tree_items[row] =
            tree_append(tree, TVI_ROOT, Shown(app.storage.workspaces[item.at].name, L"Workspace").text(), 1,
                        tree_value(row), chats_follow(chats.tree_rows, row));
    }
    // Chats are added under closed workspaces, which are opened afterwards: cheaper than adding
    // each to an open one.
    for (size_t row = 0; row < chats.tree_rows.size(); ++row) {
        const TreeRow& item = chats.tree_rows[row];
        if (!item.workspace || !(every_chat || strcmp(item.id, app.current->workspace) == 0 ||
                                 std::find(open.begin(), open.end(), item.id) != open.end()))
            continue;
        workspace_open(app, row);
    }
    if (HTREEITEM current = chat_tree_item(chats, app.current->id)) TreeView_SelectItem(tree, current);
    SendMessageW(tree, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(tree, nullptr, TRUE);
    chats.tree_rebuilding = false;
}

}  // namespace

void tree_rebuild(App& app) {
    if (app.controls.tree)
        tree_build(app, tree_rows(storage_workspaces(app.storage), storage_chats(app.storage)));
}

void tree_workspace_opening(App& app, LPARAM value) {
    const TreeRow* row = tree_row_of(app.chats.tree_rows, value);
    if (row && app.chats.tree_items.size() == app.chats.tree_rows.size())
        workspace_fill(app, static_cast<size_t>(row - app.chats.tree_rows.data()));
}

HTREEITEM tree_chat_item(App& app, const char* chat_id) {
    ChatsState& chats = app.chats;
    size_t row = chat_row(chats, chat_id);
    if (!app.controls.tree || row >= chats.tree_rows.size() ||
        chats.tree_items.size() != chats.tree_rows.size())
        return nullptr;
    if (!chats.tree_items[row]) {
        size_t workspace = row;
        while (workspace > 0 && !chats.tree_rows[workspace].workspace)
            --workspace;
        workspace_open(app, workspace);
    }
    return chats.tree_items[row];
}

void tree_refresh(App& app) {
    HWND tree = app.controls.tree;
    if (!tree) return;
    ChatsState& chats = app.chats;
    std::vector<TreeRow> rows = tree_rows(storage_workspaces(app.storage), storage_chats(app.storage));
    const bool same =
        rows.size() == chats.tree_rows.size() && chats.tree_items.size() == rows.size() &&
        std::equal(rows.begin(), rows.end(), chats.tree_rows.begin(), [](const TreeRow& a, const TreeRow& b) {
            return a.workspace == b.workspace && strcmp(a.id, b.id) == 0;
        });
    if (!same) {
        tree_build(app, std::move(rows));
        return;
    }
    chats.tree_rows = std::move(rows);
    if (HTREEITEM item = tree_chat_item(app, app.current->id)) {
        chats.tree_rebuilding = true;
        TreeView_SelectItem(tree, item);
        chats.tree_rebuilding = false;
    }
}

void tree_chat_retitled(App& app, const char* chat_id) {
    const ChatIndexEntry* entry = chat_index_find(&app.storage, chat_id);
    HTREEITEM shown_item = chat_tree_item(app.chats, chat_id);
    if (!app.controls.tree || !entry || !shown_item) return;
    Shown shown(entry->title, L"Chat");
    TVITEMW item{};
    item.mask = TVIF_TEXT;
    item.hItem = shown_item;
    item.pszText = const_cast<wchar_t*>(shown.text());
    TreeView_SetItem(app.controls.tree, &item);
}

void tabs_rebuild(App& app) {
    HWND strip = app.controls.tabs;
    if (!strip) return;
    const OpenTabs& tabs = app.chats.tabs;
    TabCtrl_DeleteAllItems(strip);
    int selected = 0;
    for (uint32_t i = 0; i < tabs.count; ++i) {
        const ChatIndexEntry* row = chat_index_find(&app.storage, tabs.ids[i]);
        std::wstring label = tab_label(Shown(row ? row->title : "Chat", L"Chat").text());
        TCITEMW item{};
        item.mask = TCIF_TEXT;
        item.pszText = label.data();
        TabCtrl_InsertItem(strip, static_cast<int>(i), &item);
        if (strcmp(tabs.ids[i], app.current->id) == 0) selected = static_cast<int>(i);
    }
    TabCtrl_SetCurSel(strip, selected);
}
