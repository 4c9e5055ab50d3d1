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

// Moves the item's file to "<root>\deleted\<id>.json", or "<id> (2).json", ... when a file of an
// earlier deletion holds the name; gives the Windows error, or 0.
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
    return 0;
}

void drop_chat_row(StorageRoot* storage, ChatIndexEntry* row) {
    const auto at = static_cast<uint64_t>(row - storage->chats.get());
    // The rows keep their order, which is the order of the tree.
    memmove(row, row + 1, (storage->chat_count - at - 1) * sizeof *row);
    --storage->chat_count;
    memset(&storage->chats[storage->chat_count], 0, sizeof *row);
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
    if (storage->workspace_count <= 1) {
        wcscpy(storage->message, text_last_workspace);
        return 0;
    }
    // Its chats first: a workspace file left behind by a failure still holds what remains of it.
    for (uint64_t i = storage->chat_count; i-- > 0;) {
        ChatIndexEntry* row = &storage->chats[i];
        if (strcmp(row->workspace, workspace_id) != 0) continue;
        if (DWORD error = move_to_deleted(*storage, StorageKind::chats, row->id))
            return storage_fail(storage, text_workspace_not_deleted, error);
        drop_chat_row(storage, row);
    }
    if (DWORD error = move_to_deleted(*storage, StorageKind::workspaces, workspace_id))
        return storage_fail(storage, text_workspace_not_deleted, error);
    const auto at = static_cast<uint64_t>(workspace - storage->workspaces.get());
    memmove(workspace, workspace + 1, (storage->workspace_count - at - 1) * sizeof *workspace);
    --storage->workspace_count;
    memset(&storage->workspaces[storage->workspace_count], 0, sizeof *workspace);
    storage->message[0] = L'\0';
    return 1;
}
