// Which chat is current and in which workspace: the open-tab list behind the tab strip, the
// Workspace Explorer tree, New conversation, closing tabs and switching workspaces.
#include "app/ui/transcript/transcript.h"
#include "app/ui/shell/window_internal.h"

#include <commctrl.h>
#include <windowsx.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

constexpr size_t tab_label_limit = 28;
constexpr wchar_t text_new_chat_saved[] = L"New chat saved.";

const ChatIndexEntry* index_row(App& app, const char* id) {
    return chat_index_find(&app.storage, id);
}

void log_storage_failure(App& app) {
    log_line(app, app.storage.message);
}

// A last child of `parent` with one icon for both states; `value` says what the item stands for.
HTREEITEM tree_append(HWND tree, HTREEITEM parent, wchar_t* text, int image, LPARAM value) {
    TVINSERTSTRUCTW insert{};
    insert.hParent = parent;
    insert.hInsertAfter = TVI_LAST;
    insert.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM;
    insert.item.pszText = text;
    insert.item.iImage = insert.item.iSelectedImage = image;
    insert.item.lParam = value;
    return TreeView_InsertItem(tree, &insert);
}

}  // namespace

int64_t workspace_row(const App& app, const char* id) {
    for (uint64_t i = 0; i < app.storage.workspace_count; ++i)
        if (strcmp(app.storage.workspaces[i].id, id) == 0) return static_cast<int64_t>(i);
    return 0;
}

void session_activate(App& app) {
    Chat& chat = *app.current;
    wchar_t* draft = to_display_text(chat.draft);
    app.draft_loading = true;
    SetWindowTextW(app.controls.input, draft ? draft : L"");
    app.draft_loading = false;
    free(draft);
    app.draft_unsaved = false;
    KillTimer(app.window, timer_draft);

    wchar_t id[settings_id_capacity];
    _snwprintf(id, settings_id_capacity, L"%hs", chat.id);
    id[settings_id_capacity - 1] = L'\0';
    settings_write(app.settings_path, L"session", L"chat", id);

    bool listed = false;
    for (uint32_t i = 0; i < app.open_tab_count; ++i)
        if (strcmp(app.open_tabs[i], chat.id) == 0) listed = true;
    if (!listed) {
        if (app.open_tab_count == open_tab_capacity) {
            memmove(app.open_tabs[0], app.open_tabs[1], (open_tab_capacity - 1) * storage_id_capacity);
            --app.open_tab_count;
        }
        memcpy(app.open_tabs[app.open_tab_count++], chat.id, storage_id_capacity);
    }
    tabs_rebuild(app);
    tree_rebuild(app);
    render_transcript(app);
    layout_update(app);
}

void tab_open(App& app, const char* chat_id) {
    if (app.busy || strcmp(chat_id, app.current->id) == 0) {
        tabs_rebuild(app);
        return;
    }
    char wanted[storage_id_capacity];
    memcpy(wanted, chat_id, storage_id_capacity);  // the caller's text may be a tab entry that moves
    if (!draft_save(app) || !chat_open(&app.storage, wanted, app.current.get())) {
        if (app.storage.message[0]) log_storage_failure(app);
        tabs_rebuild(app);
        tree_rebuild(app);
        return;
    }
    app.workspace_index = workspace_row(app, app.current->workspace);
    workspace_list_fill(app);
    session_activate(app);
}

void tab_close(App& app) {
    int selected = app.controls.tabs ? TabCtrl_GetCurSel(app.controls.tabs) : -1;
    if (app.busy || selected < 0 || static_cast<uint32_t>(selected) >= app.open_tab_count) return;
    if (!draft_save(app)) return;
    if (app.open_tab_count == 1) {
        if (!chat_new(&app.storage, app.storage.workspaces[app.workspace_index].id, app.current.get())) {
            log_storage_failure(app);
            return;
        }
        app.open_tab_count = 0;
        session_activate(app);
        return;
    }
    memmove(app.open_tabs[selected], app.open_tabs[selected + 1],
            (app.open_tab_count - static_cast<uint32_t>(selected) - 1) * storage_id_capacity);
    --app.open_tab_count;
    uint32_t next = std::min<uint32_t>(static_cast<uint32_t>(selected), app.open_tab_count - 1);
    tab_open(app, app.open_tabs[next]);
}

void new_conversation(App& app) {
    if (app.busy || !draft_save(app)) return;
    if (!chat_new(&app.storage, app.storage.workspaces[app.workspace_index].id, app.current.get())) {
        log_storage_failure(app);
        return;
    }
    session_activate(app);
    log_line(app, text_new_chat_saved);
}

void workspace_switch(App& app) {
    int selected = ComboBox_GetCurSel(app.controls.workspace_list);
    if (app.busy || selected < 0 || static_cast<uint64_t>(selected) >= app.storage.workspace_count) return;
    if (!draft_save(app)) {
        workspace_list_fill(app);
        return;
    }
    const char* workspace = app.storage.workspaces[selected].id;
    const ChatIndexEntry* first = nullptr;
    for (uint64_t i = 0; i < app.storage.chat_count && !first; ++i)
        if (strcmp(app.storage.chats[i].workspace, workspace) == 0) first = &app.storage.chats[i];
    bool opened = first ? chat_open(&app.storage, first->id, app.current.get())
                        : chat_new(&app.storage, workspace, app.current.get());
    if (!opened) {
        log_storage_failure(app);
        workspace_list_fill(app);
        return;
    }
    app.workspace_index = selected;
    session_activate(app);
}

void workspace_list_fill(App& app) {
    HWND list = app.controls.workspace_list;
    if (!list) return;
    ComboBox_ResetContent(list);
    for (uint64_t i = 0; i < app.storage.workspace_count; ++i) {
        Shown name(app.storage.workspaces[i].name, L"Workspace");
        ComboBox_AddString(list, name.text);
    }
    ComboBox_SetCurSel(list, static_cast<int>(app.workspace_index));
}

void tree_rebuild(App& app) {
    HWND tree = app.controls.tree;
    if (!tree) return;
    app.tree_rebuilding = true;
    SendMessageW(tree, WM_SETREDRAW, FALSE, 0);
    TreeView_DeleteAllItems(tree);
    HTREEITEM current = nullptr;
    for (uint64_t i = 0; i < app.storage.workspace_count; ++i) {
        const Workspace& workspace = app.storage.workspaces[i];
        Shown name(workspace.name, L"Workspace");
        HTREEITEM parent = tree_append(tree, TVI_ROOT, name.text, 1, -static_cast<LPARAM>(i + 1));
        for (uint64_t j = 0; j < app.storage.chat_count; ++j) {
            const ChatIndexEntry& row = app.storage.chats[j];
            if (strcmp(row.workspace, workspace.id) != 0) continue;
            Shown title(row.title, L"Chat");
            HTREEITEM item = tree_append(tree, parent, title.text, 0, static_cast<LPARAM>(j + 1));
            if (strcmp(row.id, app.current->id) == 0) current = item;
        }
        TreeView_Expand(tree, parent, TVE_EXPAND);
    }
    if (current) TreeView_SelectItem(tree, current);
    SendMessageW(tree, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(tree, nullptr, TRUE);
    app.tree_rebuilding = false;
}

void tabs_rebuild(App& app) {
    HWND tabs = app.controls.tabs;
    if (!tabs) return;
    TabCtrl_DeleteAllItems(tabs);
    int selected = 0;
    for (uint32_t i = 0; i < app.open_tab_count; ++i) {
        const ChatIndexEntry* row = index_row(app, app.open_tabs[i]);
        Shown title(row ? row->title : "Chat", L"Chat");
        wchar_t label[tab_label_limit + 4];
        size_t length = wcslen(title.text);
        wcsncpy(label, title.text, tab_label_limit);
        label[std::min(length, tab_label_limit)] = L'\0';
        if (length > tab_label_limit) wcscat(label, L"...");
        TCITEMW item{};
        item.mask = TCIF_TEXT;
        item.pszText = label;
        TabCtrl_InsertItem(tabs, static_cast<int>(i), &item);
        if (strcmp(app.open_tabs[i], app.current->id) == 0) selected = static_cast<int>(i);
    }
    TabCtrl_SetCurSel(tabs, selected);
}
