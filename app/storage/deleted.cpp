// Deleting keeps every file: chats and workspaces move into the deleted folder of the storage root,
// which loading never lists, and from where the user can move them back.
#include "app/storage/export.h"
#include "app/storage/storage_internal.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

constexpr wchar_t text_chat_not_deleted[] = L"The chat could not be deleted";
constexpr wchar_t text_workspace_not_deleted[] = L"The workspace could not be deleted";
constexpr wchar_t text_last_workspace[] = L"The last workspace cannot be deleted.";

// A chat's files follow it into "<root>\deleted\attachments", under the name its file took there
// without ".json". The chat is deleted whatever happens to them: a folder that cannot move stays
// where it was, whole.
void move_attachments(const StorageRoot& storage, const char* id, const std::string& moved_as) {
    wchar_t from[storage_path_capacity], folder[storage_path_capacity], to[storage_path_capacity];
    if (!attachment_folder_path(storage.root, id, from) ||
        GetFileAttributesW(from) == INVALID_FILE_ATTRIBUTES)
        return;
    int written = _snwprintf(folder, storage_path_capacity, L"%ls\\deleted\\attachments", storage.root);
    if (written < 0 || static_cast<size_t>(written) >= storage_path_capacity) return;
    CreateDirectoryW(folder, nullptr);
    const std::string stem = moved_as.substr(0, moved_as.size() - 5);
    const std::string name = unique_file_name(stem, "", [&](const std::string& candidate) {
        int length = _snwprintf(to, storage_path_capacity, L"%ls\\%hs", folder, candidate.c_str());
        return length < 0 || static_cast<size_t>(length) >= storage_path_capacity ||
               GetFileAttributesW(to) != INVALID_FILE_ATTRIBUTES;
    });
    if (name.empty()) return;
    _snwprintf(to, storage_path_capacity, L"%ls\\%hs", folder, name.c_str());
    MoveFileExW(from, to, 0);
}

// Moves the item's file to "<root>\deleted\<id>.json", or "<id> (2).json", ... when a file of an
// earlier deletion holds the name, and a chat's files with it; gives the Windows error, or 0.
DWORD move_to_deleted(const StorageRoot& storage, StorageKind kind, const char* id) {
    wchar_t from[storage_path_capacity], folder[storage_path_capacity];
    if (!storage_item_path(storage, kind, id, from)) return ERROR_FILENAME_EXCED_RANGE;
    int written = _snwprintf(folder, storage_path_capacity, L"%ls\\deleted", storage.root);
    if (written < 0 || static_cast<size_t>(written) >= storage_path_capacity)
        return ERROR_FILENAME_EXCED_RANGE;
    if (!CreateDirectoryW(folder, nullptr)) {
        DWORD error = GetLastError();
        DWORD attributes = GetFileAttributesW(folder);
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            return error == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : error;
    }
    wchar_t to[storage_path_capacity];
    auto target = [&](const std::string& name) {
        int length = _snwprintf(to, storage_path_capacity, L"%ls\\%hs", folder, name.c_str());
        return length >= 0 && static_cast<size_t>(length) < storage_path_capacity;
    };
    // The lock on the storage keeps other qel-ai windows out; a name found free stays free.
    const std::string name = unique_file_name(id, ".json", [&](const std::string& candidate) {
        return !target(candidate) || GetFileAttributesW(to) != INVALID_FILE_ATTRIBUTES;
    });
    if (name.empty() || !target(name)) return ERROR_FILE_EXISTS;
    if (!MoveFileExW(from, to, MOVEFILE_WRITE_THROUGH)) return GetLastError();
    if (kind == StorageKind::chats) move_attachments(storage, id, name);
    return 0;
}

void drop_chat_row(StorageRoot* storage, ChatIndexEntry* row) {
    // The rows keep their order, which is the order of the tree.
    storage->chats.erase(static_cast<size_t>(row - storage->chats.data()));
    storage->index_stale = true;
}

}  // namespace

int chat_delete(StorageRoot* storage, const char* chat_id) {
    ChatIndexEntry* row = chat_index_find(storage, chat_id);
    if (!row) return storage_fail(storage, text_chat_not_deleted, ERROR_FILE_NOT_FOUND);
    if (DWORD error = move_to_deleted(*storage, StorageKind::chats, chat_id))
        return storage_fail(storage, text_chat_not_deleted, error);
    drop_chat_row(storage, row);
    storage->message[0] = L'\0';
    return 1;
}

int workspace_delete(StorageRoot* storage, const char* workspace_id) {
    Workspace* workspace = workspace_find(storage, workspace_id);
    if (!workspace) return storage_fail(storage, text_workspace_not_deleted, ERROR_FILE_NOT_FOUND);
    if (storage->workspaces.size() <= 1) {
        wcscpy(storage->message, text_last_workspace);
        return 0;
    }
    // Its chats first: a workspace file left behind by a failure still holds what remains of it. The
    // rows of the chats moved go in one pass, moved or not the rest, so that a workspace of thousands
    // of chats costs one walk of the table.
    DWORD error = 0;
    size_t kept = 0;
    for (size_t i = 0; i < storage->chats.size(); ++i) {
        ChatIndexEntry& row = storage->chats[i];
        const bool moved = error == 0 && strcmp(row.workspace, workspace_id) == 0 &&
                           (error = move_to_deleted(*storage, StorageKind::chats, row.id)) == 0;
        if (!moved) storage->chats[kept++] = row;
    }
    if (kept != storage->chats.size()) storage->index_stale = true;
    storage->chats.resize(kept);
    if (error) return storage_fail(storage, text_workspace_not_deleted, error);
    if ((error = move_to_deleted(*storage, StorageKind::workspaces, workspace_id)))
        return storage_fail(storage, text_workspace_not_deleted, error);
    storage->workspaces.erase(static_cast<size_t>(workspace - storage->workspaces.data()));
    storage->message[0] = L'\0';
    return 1;
}
