// Deleting chats and workspaces into the deleted folder, renaming chats in the tree, and the tree's
// context menu that offers both.
#include "app/ui/transcript/transcript.h"
#include "app/ui/shell/window_internal.h"
#include "win/utf.h"

#include <commctrl.h>
#include <windowsx.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <memory>

namespace {

constexpr wchar_t text_delete_chat[] =
    L"Delete the chat \"%ls\"? It is moved to the deleted folder of your qel-ai data and can be restored "
    L"from there.";
constexpr wchar_t text_delete_empty_workspace[] =
    L"Delete the workspace \"%ls\"? It is moved to the deleted folder of your qel-ai data and can be "
    L"restored from there.";
constexpr wchar_t text_delete_workspace_one[] =
    L"Delete the workspace \"%ls\" and its chat? They are moved to the deleted folder of your qel-ai data "
    L"and can be restored from there.";
constexpr wchar_t text_delete_workspace[] =
    L"Delete the workspace \"%ls\" and its %llu chats? They are moved to the deleted folder of your qel-ai "
    L"data and can be restored from there.";
constexpr wchar_t text_not_renamed_empty[] = L"The chat was not renamed: a title cannot be empty.";
constexpr wchar_t text_not_renamed_long[] = L"The chat was not renamed: a title holds at most 240 bytes.";
constexpr wchar_t text_not_renamed_break[] = L"The chat was not renamed: a title cannot contain line breaks.";
constexpr wchar_t text_not_renamed_invalid[] = L"The chat was not renamed: the title is not valid text.";

struct Free {
    void operator()(void* p) const { free(p); }
};

bool ask(App& app, const wchar_t* question) {
    return MessageBoxW(app.window, question, L"qel-ai", MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
}

// Tabs whose chat left the index close.
void tabs_drop_missing(App& app) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < app.open_tab_count; ++i)
        if (chat_index_find(&app.storage, app.open_tabs[i]))
            memmove(app.open_tabs[kept++], app.open_tabs[i], storage_id_capacity);
    app.open_tab_count = kept;
}

// The current chat's file is gone: the open tab at `right` (the one that followed it), else the one
// before it, else the first chat of `workspace` (or of the first workspace when it is gone too), else
// a new chat there. Its draft is not saved.
void current_replace(App& app, int64_t right, const char* workspace) {
    app.draft_unsaved = false;
    KillTimer(app.window, timer_draft);
    char home[storage_id_capacity];
    memcpy(home, workspace_find(&app.storage, workspace) ? workspace : app.storage.workspaces[0].id,
           storage_id_capacity);
    bool opened = false;
    for (int64_t at : {right, right - 1}) {
        if (opened || at < 0 || at >= static_cast<int64_t>(app.open_tab_count)) continue;
        char id[storage_id_capacity];
        memcpy(id, app.open_tabs[at], storage_id_capacity);
        opened = chat_open(&app.storage, id, app.current.get());
        if (!opened) log_line(app, app.storage.message);
    }
    for (uint64_t i = 0; i < app.storage.chat_count && !opened; ++i) {
        if (strcmp(app.storage.chats[i].workspace, home) != 0) continue;
        char id[storage_id_capacity];
        memcpy(id, app.storage.chats[i].id, storage_id_capacity);
        opened = chat_open(&app.storage, id, app.current.get());
    }
    if (!opened && !chat_new(&app.storage, home, app.current.get())) {
        // An empty chat of the workspace stands in; its first save tries to make its file again.
        log_line(app, app.storage.message);
        chat_clear(app.current.get());
        storage_make_id(app.current->id);
        memcpy(app.current->workspace, home, storage_id_capacity);
        strcpy(app.current->title, chat_default_title);
    }
    app.workspace_index = workspace_row(app, app.current->workspace);
    workspace_list_fill(app);
    session_activate(app);
}

HTREEITEM tree_item_of(const App& app, LPARAM wanted) {
    HWND tree = app.controls.tree;
    for (HTREEITEM parent = TreeView_GetRoot(tree); parent; parent = TreeView_GetNextSibling(tree, parent)) {
        if (tree_item_value(app, parent) == wanted) return parent;
        for (HTREEITEM item = TreeView_GetChild(tree, parent); item;
             item = TreeView_GetNextSibling(tree, item))
            if (tree_item_value(app, item) == wanted) return item;
    }
    return nullptr;
}

const ChatIndexEntry* chat_of_value(const App& app, LPARAM value) {
    return value > 0 && static_cast<uint64_t>(value) <= app.storage.chat_count ? &app.storage.chats[value - 1]
                                                                               : nullptr;
}

void title_refused(App& app, TitleCheck check) {
    switch (check) {
        case TitleCheck::empty:
            log_line(app, text_not_renamed_empty);
            break;
        case TitleCheck::too_long:
            log_line(app, text_not_renamed_long);
            break;
        case TitleCheck::line_break:
            log_line(app, text_not_renamed_break);
            break;
        default:
            log_line(app, text_not_renamed_invalid);
            break;
    }
}

// Saves the chat under `title`; the current chat keeps its draft as typed so far.
bool chat_retitle(App& app, const char* chat_id, const char* title) {
    if (strcmp(chat_id, app.current->id) == 0) {
        if (!draft_save(app)) return false;
        char previous[chat_title_limit + 1];
        memcpy(previous, app.current->title, sizeof previous);
        strcpy(app.current->title, title);
        if (chat_save(&app.storage, app.current.get())) return true;
        memcpy(app.current->title, previous, sizeof previous);
        log_line(app, app.storage.message);
        return false;
    }
    UniqueChat other = chat_allocate();
    bool saved = other && chat_open(&app.storage, chat_id, other.get());
    if (saved) {
        strcpy(other->title, title);
        saved = chat_save(&app.storage, other.get());
    }
    if (!saved && app.storage.message[0]) log_line(app, app.storage.message);
    return saved;
}

}  // namespace

LPARAM tree_item_value(const App& app, HTREEITEM item) {
    TVITEMW data{};
    data.mask = TVIF_PARAM;
    data.hItem = item;
    return item && TreeView_GetItem(app.controls.tree, &data) ? data.lParam : 0;
}

void chat_delete_ask(App& app, const char* chat_id) {
    const ChatIndexEntry* row = chat_index_find(&app.storage, chat_id);
    if (app.busy || !row) return;
    char id[storage_id_capacity], workspace[storage_id_capacity];
    memcpy(id, row->id, storage_id_capacity);  // the rows move when one is freed
    memcpy(workspace, row->workspace, storage_id_capacity);
    Shown title(row->title, L"Chat");
    std::unique_ptr<wchar_t, Free> question(
        static_cast<wchar_t*>(malloc((wcslen(title.text) + std::size(text_delete_chat)) * sizeof(wchar_t))));
    if (!question) return;
    swprintf(question.get(), wcslen(title.text) + std::size(text_delete_chat), text_delete_chat, title.text);
    // The box runs its own message loop; a reply cannot start under it, but check again all the same.
    if (!ask(app, question.get()) || app.busy) return;

    int64_t tab = -1;
    for (uint32_t i = 0; i < app.open_tab_count; ++i)
        if (strcmp(app.open_tabs[i], id) == 0) tab = i;
    if (!chat_delete(&app.storage, id)) {
        log_line(app, app.storage.message);
        return;
    }
    tabs_drop_missing(app);
    if (strcmp(id, app.current->id) == 0) {
        current_replace(app, tab, workspace);
    } else {
        tabs_rebuild(app);
        tree_rebuild(app);
    }
    search_refresh(app);
}

void workspace_delete_ask(App& app, int64_t workspace_index) {
    if (app.busy || app.storage.workspace_count <= 1 || workspace_index < 0 ||
        static_cast<uint64_t>(workspace_index) >= app.storage.workspace_count)
        return;
    char id[storage_id_capacity];
    memcpy(id, app.storage.workspaces[workspace_index].id, storage_id_capacity);
    unsigned long long chats = 0;
    for (uint64_t i = 0; i < app.storage.chat_count; ++i)
        if (strcmp(app.storage.chats[i].workspace, id) == 0) ++chats;
    Shown name(app.storage.workspaces[workspace_index].name, L"Workspace");
    const wchar_t* format = chats == 0   ? text_delete_empty_workspace
                            : chats == 1 ? text_delete_workspace_one
                                         : text_delete_workspace;
    const size_t capacity = wcslen(name.text) + wcslen(format) + 24;
    std::unique_ptr<wchar_t, Free> question(static_cast<wchar_t*>(malloc(capacity * sizeof(wchar_t))));
    if (!question) return;
    if (chats > 1)
        swprintf(question.get(), capacity, format, name.text, chats);
    else
        swprintf(question.get(), capacity, format, name.text);
    if (!ask(app, question.get()) || app.busy) return;

    const bool current_inside = strcmp(app.current->workspace, id) == 0;
    // Even a failure part-way has moved some chats: the tabs and the tree follow what is left.
    if (!workspace_delete(&app.storage, id)) log_line(app, app.storage.message);
    tabs_drop_missing(app);
    if (current_inside && !chat_index_find(&app.storage, app.current->id)) {
        current_replace(app, 0, id);
    } else {
        app.workspace_index = workspace_row(app, app.current->workspace);
        workspace_list_fill(app);
        tabs_rebuild(app);
        tree_rebuild(app);
    }
    search_refresh(app);
}

void chat_rename_begin(App& app, const char* chat_id) {
    const ChatIndexEntry* row = chat_index_find(&app.storage, chat_id);
    if (app.busy || !row || !app.controls.tree) return;
    if (app.settings.hide_left) {
        app.settings.hide_left = false;
        layout_update(app);
        settings_save_layout(app);
    }
    // The label is edited in the tree, which the results of a search hide.
    search_end(app);
    HTREEITEM item = tree_item_of(app, static_cast<LPARAM>(row - app.storage.chats.get()) + 1);
    if (!item) return;
    SetFocus(app.controls.tree);
    TreeView_EnsureVisible(app.controls.tree, item);
    TreeView_EditLabel(app.controls.tree, item);
}

bool tree_label_edit_refused(App& app, const NMTVDISPINFOW* info) {
    if (app.busy || !chat_of_value(app, info->item.lParam)) return true;
    if (HWND edit = TreeView_GetEditControl(app.controls.tree))
        SendMessageW(edit, EM_LIMITTEXT, chat_title_limit, 0);
    return false;
}

void tree_label_edit_end(App& app, const NMTVDISPINFOW* info) {
    const ChatIndexEntry* row = chat_of_value(app, info->item.lParam);
    if (!info->item.pszText || !row || app.busy) return;
    size_t length = 0;
    std::unique_ptr<char, Free> typed(qel::utf8_from_wide(info->item.pszText, &length));
    char title[chat_title_limit + 1];
    const TitleCheck check = typed ? chat_title_check(typed.get(), title) : TitleCheck::invalid;
    if (check != TitleCheck::ok) {
        title_refused(app, check);
        return;
    }
    if (strcmp(title, row->title) == 0) return;
    char id[storage_id_capacity];
    memcpy(id, row->id, storage_id_capacity);
    if (!chat_retitle(app, id, title)) return;
    Shown shown(title, L"Chat");
    TVITEMW item{};
    item.mask = TVIF_TEXT;
    item.hItem = info->item.hItem;
    item.pszText = shown.text;
    TreeView_SetItem(app.controls.tree, &item);
    tabs_rebuild(app);
}

void tree_context_menu(App& app, LPARAM where) {
    HWND tree = app.controls.tree;
    HTREEITEM item = nullptr;
    POINT at{GET_X_LPARAM(where), GET_Y_LPARAM(where)};
    if (at.x == -1 && at.y == -1) {
        // From the keyboard: under the selected item.
        item = TreeView_GetSelection(tree);
        RECT r{};
        if (!item || !TreeView_GetItemRect(tree, item, &r, TRUE)) return;
        at = {r.left, r.bottom};
        ClientToScreen(tree, &at);
    } else {
        TVHITTESTINFO hit{};
        hit.pt = at;
        ScreenToClient(tree, &hit.pt);
        item = TreeView_HitTest(tree, &hit);
        if (!(hit.flags & TVHT_ONITEM)) item = nullptr;
    }
    const LPARAM value = tree_item_value(app, item);
    if (!item || value == 0) return;

    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    const UINT idle = app.busy ? MF_GRAYED : 0;
    if (value > 0) {
        AppendMenuW(menu, MF_STRING | idle, id_rename_chat, L"&Rename chat\tF2");
        AppendMenuW(menu, MF_STRING, id_export_chat, L"&Export chat...");
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        AppendMenuW(menu, MF_STRING | idle, id_delete_chat, L"&Delete chat\tDel");
    } else {
        AppendMenuW(menu, MF_STRING | (app.busy || app.storage.workspace_count <= 1 ? MF_GRAYED : 0),
                    id_delete_workspace, L"&Delete workspace\tDel");
    }
    // The item shows as the menu's target without becoming the current chat.
    TreeView_SelectDropTarget(tree, item);
    const UINT command = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0,
                                        app.window, nullptr);
    DestroyMenu(menu);
    TreeView_SelectDropTarget(tree, nullptr);

    const ChatIndexEntry* row = chat_of_value(app, value);
    char id[storage_id_capacity] = "";
    if (row) memcpy(id, row->id, storage_id_capacity);
    switch (command) {
        case id_rename_chat:
            chat_rename_begin(app, id);
            break;
        case id_export_chat:
            chat_export(app, id);
            break;
        case id_delete_chat:
            chat_delete_ask(app, id);
            break;
        case id_delete_workspace:
            workspace_delete_ask(app, -value - 1);
            break;
        default:
            break;
    }
}
