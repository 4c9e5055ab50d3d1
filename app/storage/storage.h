// The storage folder of qel-ai: its single-instance lock, the workspace table and chat index, strict
// reads and atomic saves of JSON documents, and the operations on workspaces and chats. Every
// failure leaves one sentence in `message`. User-interface thread only, but for storage_read_bytes.
#pragma once

#include "app/storage/rules.h"
#include "win/unique.h"

#include <memory>
#include <span>
#include <vector>

inline constexpr size_t storage_path_capacity = 260;
inline constexpr size_t storage_root_limit = 180;
inline constexpr size_t storage_message_capacity = 512;

// Zero-filled (value-initialised) while closed.
struct StorageRoot {
    wchar_t root[storage_path_capacity];
    wchar_t message[storage_message_capacity];
    qel::UniqueFile lock;  // session.lock, held without sharing while open
    std::unique_ptr<Workspace[]> workspaces;
    std::unique_ptr<ChatIndexEntry[]> chats;
    uint64_t workspace_count;
    uint64_t chat_count;
    uint64_t skipped_count;
};

enum class StorageKind { workspaces, chats };

// The tables as they stand.
inline std::span<const Workspace> storage_workspaces(const StorageRoot& storage) {
    return {storage.workspaces.get(), storage.workspace_count};
}
inline std::span<const ChatIndexEntry> storage_chats(const StorageRoot& storage) {
    return {storage.chats.get(), storage.chat_count};
}

// LOCALAPPDATA when it is 1 to 200 characters long; false otherwise.
bool storage_local_app_data(wchar_t (&out)[storage_path_capacity]);
// The existing qel-ai, wum-ai or pav-ai folder in `local_app_data`, else its qel-ai path; false
// (and an empty root) when none can be chosen.
bool storage_choose_root(const wchar_t* local_app_data, wchar_t (&root)[storage_path_capacity]);

int storage_open(StorageRoot* storage, const wchar_t* root);
void storage_close(StorageRoot* storage);
int storage_load_folder(StorageRoot* storage, StorageKind kind);

int storage_make_id(char (&id)[storage_id_capacity]);
// "<root>\chats\<id>.json" or "<root>\workspaces\<id>.json"; false when it does not fit.
bool storage_file_path(const wchar_t* root, StorageKind kind, const char* id,
                       wchar_t (&path)[storage_path_capacity]);
cJSON* storage_read_document(const wchar_t* path);
// The bytes of a stored file (1 to storage_document_limit of them), NUL-terminated in `bytes`, and
// its last-write time; from any thread. A save of this process replaces a file only between such
// reads, so a read on another thread never makes a save fail.
bool storage_read_bytes(const wchar_t* path, std::vector<char>* bytes, size_t* size, uint64_t* changed);
int storage_save_document(StorageRoot* storage, const wchar_t* path, const cJSON* document,
                          bool replace_existing);

Workspace* workspace_find(StorageRoot* storage, const char* id);
int workspace_save(StorageRoot* storage, Workspace* workspace);
bool workspace_accept(StorageRoot* storage, const cJSON* document, const char* file_id, Workspace* scratch);
// The "General" workspace when the table is empty; 1 when there is a workspace afterwards.
int workspace_create_default(StorageRoot* storage);

ChatIndexEntry* chat_index_find(StorageRoot* storage, const char* id);
int chat_new(StorageRoot* storage, const char* workspace_id, Chat* current);
int chat_open(StorageRoot* storage, const char* chat_id, Chat* current);
int chat_save(StorageRoot* storage, const Chat* chat);
bool chat_accept(StorageRoot* storage, const cJSON* document, const char* file_id, Chat* scratch);

// Deleting moves files into "<root>\deleted" (made when first needed), never removes them; a name
// already there becomes "<id> (2).json", ... A failure leaves the files and the tables as they were
// (for a workspace: the chats not yet moved and the workspace itself) and sets `message`.
int chat_delete(StorageRoot* storage, const char* chat_id);
// The workspace's chats, then the workspace; refused for the last workspace.
int workspace_delete(StorageRoot* storage, const char* workspace_id);

// A stored chat read apart from the open storage, by any thread: `root`\chats\`chat_id`.json into a
// zero-filled `scratch`, through storage_read_bytes, so a save never fails for it; 1 when the chat was
// read.
int chat_read_stored(const wchar_t* root, const char* chat_id, Chat* scratch);
