// Deleting chats and workspaces into the deleted folder, renaming chats in the tree, creating and
// editing workspaces, and the tree's notifications, keys and context menu.
#include "app/ui/chats/chats.h"

#include "app/ui/app.h"
#include "app/ui/common/window_text.h"
#include "app/ui/dialogs/dialogs.h"
#include "app/ui/shell/shell.h"
#include "win/utf.h"

#include <windowsx.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

namespace {

constexpr size_t name_capacity = 482;  // 240 bytes, every one a line break, and the terminator
constexpr size_t prompt_capacity = 2 * master_prompt_limit + 1;

constexpr wchar_t text_too_long[] = L"Workspace text is too long or invalid.";
constexpr wchar_t text_saved[] = L"Workspace saved.";
constexpr wchar_t text_unsaved_title[] = L"The chat could not be saved, so it keeps its title.";

bool ask(App& app, const std::wstring& question) {
    return MessageBoxW(app.window, question.c_str(), L"qel-ai", MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) ==
           IDYES;
}

// What a tree item stands for, as the tree was last built; null for none.
const TreeRow* tree_item_row(const App& app, HTREEITEM item) {
    TVITEMW data{};
    data.mask = TVIF_PARAM;
    data.hItem = item;
    if (!item || !TreeView_GetItem(app.controls.tree, &data)) return nullptr;
    return tree_row_of(app.chats.tree_rows, data.lParam);
}

// The chat a tree item stands for, while it is still in the index.
const ChatIndexEntry* tree_item_chat(App& app, HTREEITEM item) {
    const TreeRow* row = tree_item_row(app, item);
    return row && !row->workspace ? chat_index_find(&app.storage, row->id) : nullptr;
}

// The current chat's file is gone: the open tab that followed it (at `right`), else the one before
// it, else the first chat of `workspace` (or of the first workspace when it is gone too), else a new
// chat there. Its draft is not saved.
void current_replace(App& app, int64_t right, const char* workspace) {
    current_chat_forget(app);
    char home[storage_id_capacity];
    memcpy(home, home_workspace(storage_workspaces(app.storage), workspace), storage_id_capacity);
    bool opened = false;
    for (const ChatCandidate& candidate :
         chats_after_delete(app.chats.tabs, right, storage_chats(app.storage), home)) {
        opened = chat_open(&app.storage, candidate.id.c_str(), app.current.get());
        if (opened) break;
        if (candidate.tab) log_line(app, app.storage.message);
    }
    if (!opened && !chat_new(&app.storage, home, app.current.get())) {
        // An empty chat of the workspace stands in; its first save tries to make its file again.
        log_line(app, app.storage.message);
        chat_clear(app.current.get());
        storage_make_id(app.current->id);
        memcpy(app.current->workspace, home, storage_id_capacity);
        strcpy(app.current->title, chat_default_title);
    }
    app.chats.workspace_index = workspace_row(storage_workspaces(app.storage), app.current->workspace);
    workspace_list_fill(app);
    current_chat_changed(app);
}

// Saves the chat under `title`; the current chat keeps its draft as typed so far.
bool chat_retitle(App& app, const char* chat_id, const char* title) {
    if (strcmp(chat_id, app.current->id) == 0) {
        if (!current_chat_settle(app)) {
            log_line(app, text_unsaved_title);
            return false;
        }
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

// TVN_BEGINLABELEDIT: true refuses the edit.
bool label_edit_refused(App& app, const NMTVDISPINFOW* info) {
    if (reply_running(app) || !tree_item_chat(app, info->item.hItem)) return true;
    if (HWND edit = TreeView_GetEditControl(app.controls.tree))
        SendMessageW(edit, EM_LIMITTEXT, chat_title_limit, 0);
    return false;
}

// TVN_ENDLABELEDIT: the title checked and saved; the tree's item is set here, not by the tree.
void label_edit_end(App& app, const NMTVDISPINFOW* info) {
    const ChatIndexEntry* row = tree_item_chat(app, info->item.hItem);
    if (!info->item.pszText || !row || reply_running(app)) return;
    size_t length = 0;
    qel::UniqueMalloc<char> typed(qel::utf8_from_wide(info->item.pszText, &length));
    char title[chat_title_limit + 1];
    const TitleCheck check = typed ? chat_title_check(typed.get(), title) : TitleCheck::invalid;
    if (check != TitleCheck::ok) {
        log_line(app, title_refusal_text(check));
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
    item.pszText = const_cast<wchar_t*>(shown.text());
    TreeView_SetItem(app.controls.tree, &item);
    tabs_rebuild(app);
}

// The tree's selection moved: a chat opens, a workspace becomes current.
void selection_changed(App& app, HTREEITEM item) {
    if (app.chats.tree_rebuilding || reply_running(app)) return;
    const TreeRow* row = tree_item_row(app, item);
    if (!row) return;
    if (!row->workspace) {
        if (chat_index_find(&app.storage, row->id)) tab_open(app, row->id);
        return;
    }
    if (!workspace_find(&app.storage, row->id)) return;
    ComboBox_SetCurSel(app.controls.workspace_list,
                       static_cast<int>(workspace_row(storage_workspaces(app.storage), row->id)));
    workspace_switch(app);
}

// Copies `utf8` for display into `buffer`, empty when it does not convert or fit.
void display_into(const char* utf8, wchar_t* buffer, size_t capacity) {
    buffer[0] = L'\0';
    auto shown = to_display_text(utf8);
    if (shown && wcslen(shown.get()) < capacity) wcscpy(buffer, shown.get());
}

// Strict UTF-8 of `text` into `out` of `limit` bytes; false when it does not convert or fit.
bool utf8_into(const wchar_t* text, char* out, size_t limit) {
    size_t length = 0;
    qel::UniqueMalloc<char> bytes(qel::utf8_from_wide(text, &length));
    if (!bytes || length > limit) return false;
    memcpy(out, bytes.get(), length + 1);
    return true;
}

}  // namespace

void chat_delete_ask(App& app, const char* chat_id) {
    const ChatIndexEntry* row = chat_index_find(&app.storage, chat_id);
    if (reply_running(app) || !row) return;
    char id[storage_id_capacity], workspace[storage_id_capacity];
    memcpy(id, row->id, storage_id_capacity);  // the rows move when one is freed
    memcpy(workspace, row->workspace, storage_id_capacity);
    // The box runs its own message loop; a reply cannot start under it, but check again all the same.
    if (!ask(app, chat_delete_question(Shown(row->title, L"Chat").text())) || reply_running(app)) return;

    const int tab = tabs_find(app.chats.tabs, id);
    if (!chat_delete(&app.storage, id)) {
        log_line(app, app.storage.message);
        return;
    }
    tabs_drop_missing(&app.chats.tabs, storage_chats(app.storage));
    if (strcmp(id, app.current->id) == 0) {
        current_replace(app, tab, workspace);
    } else {
        tabs_rebuild(app);
        tree_rebuild(app);
    }
    chats_deleted(app);
}

void workspace_delete_ask(App& app, const char* workspace_id) {
    const Workspace* workspace = workspace_find(&app.storage, workspace_id);
    if (reply_running(app) || app.storage.workspaces.size() <= 1 || !workspace) return;
    char id[storage_id_capacity];
    memcpy(id, workspace->id, storage_id_capacity);
    uint64_t chats = 0;
    for (const ChatIndexEntry& entry : storage_chats(app.storage))
        if (strcmp(entry.workspace, id) == 0) ++chats;
    if (!ask(app, workspace_delete_question(Shown(workspace->name, L"Workspace").text(), chats)) ||
        reply_running(app))
        return;

    const bool current_inside = strcmp(app.current->workspace, id) == 0;
    // Even a failure part-way has moved some chats: the tabs and the tree follow what is left.
    if (!workspace_delete(&app.storage, id)) log_line(app, app.storage.message);
    tabs_drop_missing(&app.chats.tabs, storage_chats(app.storage));
    if (current_inside && !chat_index_find(&app.storage, app.current->id)) {
        current_replace(app, 0, id);
    } else {
        app.chats.workspace_index = workspace_row(storage_workspaces(app.storage), app.current->workspace);
        workspace_list_fill(app);
        tabs_rebuild(app);
        tree_rebuild(app);
    }
    chats_deleted(app);
}

void chat_rename_begin(App& app, const char* chat_id) {
    if (reply_running(app) || !chat_index_find(&app.storage, chat_id) || !app.controls.tree) return;
    if (app.settings.hide_left) {
        app.settings.hide_left = false;
        layout_update(app);
        settings_save_layout(app);
    }
    // The label is edited in the tree, which the results of a search hide.
    explorer_tree_show(app);
    HTREEITEM item = tree_chat_item(app, chat_id);
    if (!item) return;
    SetFocus(app.controls.tree);
    TreeView_EnsureVisible(app.controls.tree, item);
    TreeView_EditLabel(app.controls.tree, item);
}

void workspace_edit(App& app, bool create) {
    if (reply_running(app)) return;
    std::unique_ptr<Workspace> workspace(new (std::nothrow) Workspace());
    auto name = std::unique_ptr<wchar_t[]>(new (std::nothrow) wchar_t[name_capacity]);
    auto prompt = std::unique_ptr<wchar_t[]>(new (std::nothrow) wchar_t[prompt_capacity]);
    if (!workspace || !name || !prompt) return;
    if (!create) *workspace = app.storage.workspaces[app.chats.workspace_index];
    display_into(workspace->name, name.get(), name_capacity);
    display_into(workspace->master_prompt, prompt.get(), prompt_capacity);
    const wchar_t* title = create ? L"New workspace" : L"Workspace settings";
    for (;;) {
        if (!workspace_editor_run(app, title, name.get(), name_capacity, prompt.get(), prompt_capacity))
            return;
        if (!utf8_into(name.get(), workspace->name, workspace_name_limit) ||
            !utf8_into(prompt.get(), workspace->master_prompt, master_prompt_limit)) {
            MessageBoxW(app.window, text_too_long, L"qel-ai", MB_ICONERROR);
            continue;
        }
        if (!workspace_save(&app.storage, workspace.get())) {
            MessageBoxW(app.window, app.storage.message, L"qel-ai", MB_ICONERROR);
            continue;
        }
        break;
    }
    // A new workspace opens with a new chat of its own; the current chat stays when it is not left.
    const bool opened = create && current_chat_leave(app);
    if (opened && !chat_new(&app.storage, workspace->id, app.current.get())) {
        log_line(app, app.storage.message);
        workspace_list_fill(app);
        tree_rebuild(app);
        return;
    }
    if (opened) app.chats.workspace_index = static_cast<int64_t>(app.storage.workspaces.size()) - 1;
    workspace_list_fill(app);
    tree_rebuild(app);  // the workspace's name, which no row change shows
    if (opened) current_chat_changed(app);
    log_line(app, text_saved);
}

LRESULT tree_notify(App& app, NMHDR* header) {
    switch (header->code) {
        case TVN_BEGINLABELEDITW:
            return label_edit_refused(app, reinterpret_cast<NMTVDISPINFOW*>(header));
        case TVN_ENDLABELEDITW:
            label_edit_end(app, reinterpret_cast<NMTVDISPINFOW*>(header));
            return FALSE;
        case TVN_SELCHANGEDW:
            selection_changed(app, reinterpret_cast<NMTREEVIEWW*>(header)->itemNew.hItem);
            return 0;
        case TVN_ITEMEXPANDINGW: {
            const NMTREEVIEWW* change = reinterpret_cast<NMTREEVIEWW*>(header);
            if (change->action & TVE_EXPAND) tree_workspace_opening(app, change->itemNew.lParam);
            return FALSE;
        }
        default:
            return 0;
    }
}

bool tree_key(App& app, UINT key) {
    const TreeRow* row = tree_item_row(app, TreeView_GetSelection(app.controls.tree));
    if (!row) return true;
    char id[storage_id_capacity];
    memcpy(id, row->id, storage_id_capacity);  // a rebuilt tree replaces the rows
    if (!row->workspace && key == VK_F2)
        chat_rename_begin(app, id);
    else if (!row->workspace && key == VK_DELETE)
        chat_delete_ask(app, id);
    else if (row->workspace && key == VK_DELETE)
        workspace_delete_ask(app, id);
    return true;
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
    const TreeRow* row = tree_item_row(app, item);
    if (!row) return;
    const TreeRow target = *row;

    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    const CommandInput state = command_input(app);
    auto flags = [&](int id) { return MF_STRING | (command_enabled(state, id) ? 0 : MF_GRAYED); };
    if (!target.workspace) {
        AppendMenuW(menu, flags(id_rename_chat), id_rename_chat, L"&Rename chat\tF2");
        AppendMenuW(menu, flags(id_export_chat), id_export_chat, L"&Export chat...");
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        AppendMenuW(menu, flags(id_delete_chat), id_delete_chat, L"&Delete chat\tDel");
    } else {
        AppendMenuW(menu, flags(id_delete_workspace), id_delete_workspace, L"&Delete workspace\tDel");
    }
    // The item shows as the menu's target without becoming the current chat.
    TreeView_SelectDropTarget(tree, item);
    const UINT command = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0,
                                        app.window, nullptr);
    DestroyMenu(menu);
    TreeView_SelectDropTarget(tree, nullptr);
    if (command == id_delete_workspace)
        workspace_delete_ask(app, target.id);
    else if (command != 0)
        chat_command(app, static_cast<int>(command), target.id);
}
