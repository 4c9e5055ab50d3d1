// The storage folder of qel-ai: its single-instance lock, the workspace table and chat index (kept as
// a cache in index.txt), strict reads and atomic saves of JSON documents, and the operations on
// workspaces and chats. Every failure leaves one sentence in `message`. User-interface thread only,
// but for storage_read_bytes.
#pragma once

#include "app/storage/rules.h"
#include "win/unique.h"

#include <memory>
#include <span>
#include <vector>

inline constexpr size_t storage_path_capacity = 260;
inline constexpr size_t storage_root_limit = 180;
inline constexpr size_t storage_message_capacity = 512;

// Start-up reads the chats that the index does not hold as they are: every 1,000 of them, and at the
// end, `done` of `total` have been read.
using StorageProgress = void (*)(void* context, uint64_t done, uint64_t total);
inline constexpr uint64_t storage_progress_step = 1000;

// Value-initialised while closed.
struct StorageRoot {
    wchar_t root[storage_path_capacity];
    wchar_t message[storage_message_capacity];
    qel::UniqueFile lock;  // session.lock, held without sharing while open
    HeapArray<Workspace> workspaces;
    HeapArray<ChatIndexEntry> chats;  // in the order of the tree
    uint64_t skipped_count;
    uint64_t chats_read;  // at start-up, in full: new or changed since the index was written
    bool index_stale;     // index.txt no longer tells every chat's head: written again at close
};

enum class StorageKind { workspaces, chats };

// The tables as they stand.
inline std::span<const Workspace> storage_workspaces(const StorageRoot& storage) {
    return {storage.workspaces.data(), storage.workspaces.size()};
}
inline std::span<const ChatIndexEntry> storage_chats(const StorageRoot& storage) {
    return {storage.chats.data(), storage.chats.size()};
}

// LOCALAPPDATA when it is 1 to 200 characters long; false otherwise.
bool storage_local_app_data(wchar_t (&out)[storage_path_capacity]);
// The existing qel-ai, wum-ai or pav-ai folder in `local_app_data`, else its qel-ai path; false
// (and an empty root) when none can be chosen.
bool storage_choose_root(const wchar_t* local_app_data, wchar_t (&root)[storage_path_capacity]);

// Locks the folder and loads the workspaces and the chats' heads: from the index where a chat file's
// size and time are still those it names, from the file otherwise. The index is written again when
// it was missing, corrupt or stale.
int storage_open(StorageRoot* storage, const wchar_t* root, StorageProgress progress = nullptr,
                 void* progress_context = nullptr);
// Writes the index when a save or delete has made it stale, and unlocks.
void storage_close(StorageRoot* storage);
// index.txt from the chats as they stand; false (logged nowhere: it is a cache) when it cannot be
// written.
bool storage_index_write(StorageRoot* storage);

int storage_make_id(char (&id)[storage_id_capacity]);
// "<root>\chats\<id>.json" or "<root>\workspaces\<id>.json"; false when it does not fit.
bool storage_file_path(const wchar_t* root, StorageKind kind, const char* id,
                       wchar_t (&path)[storage_path_capacity]);
cJSON* storage_read_document(const wchar_t* path);
// The bytes of a stored file (1 to storage_document_limit of them), NUL-terminated in `bytes`, and
// its last-write time; from any thread. A save of this process replaces a file only between such
// reads, so a read on another thread never makes a save fail.
bool storage_read_bytes(const wchar_t* path, std::vector<char>* bytes, size_t* size, uint64_t* changed);
// Writes a temporary file and moves it over `path`. With `stamp`, gives the size and last-write time
// the saved file has (0 when they cannot be learnt).
int storage_save_document(StorageRoot* storage, const wchar_t* path, const cJSON* document,
                          bool replace_existing, ChatIndexEntry* stamp = nullptr);
// The same for `length` bytes of text.
int storage_save_text(StorageRoot* storage, const wchar_t* path, const char* text, size_t length,
                      bool replace_existing, ChatIndexEntry* stamp = nullptr);

Workspace* workspace_find(StorageRoot* storage, const char* id);
int workspace_save(StorageRoot* storage, Workspace* workspace);
// A workspace file as the table's next row; false (nothing added) when it is refused or memory is short.
bool workspace_accept(StorageRoot* storage, const cJSON* document, const char* file_id);
// The "General" workspace when the table is empty; 1 when there is a workspace afterwards.
int workspace_create_default(StorageRoot* storage);

ChatIndexEntry* chat_index_find(StorageRoot* storage, const char* id);
int chat_new(StorageRoot* storage, const char* workspace_id, Chat* current);
int chat_open(StorageRoot* storage, const char* chat_id, Chat* current);
// With `document_bytes`, the size of the document made for the chat, saved or not (0 when none could
// be made): a chat over storage_document_limit cannot be saved.
int chat_save(StorageRoot* storage, const Chat* chat, uint64_t* document_bytes = nullptr);
// What a save could not keep, for the user to take back: the chat as in memory, written as a chat file
// of any size to "<root>\unsaved\<id>-YYYYMMDD-HHMMSS.json" for the local time `when` (with "-2",
// "-3", ... before ".json" when that name is taken; never over a file). Its own file and the index stay
// as they were. The path in `path`; 0 with `message` set on failure.
int chat_save_recovery(StorageRoot* storage, const Chat* chat, const SYSTEMTIME& when,
                       wchar_t (&path)[storage_path_capacity]);
bool chat_accept(StorageRoot* storage, const cJSON* document, const char* file_id, Chat* scratch);

// Deleting moves files into "<root>\deleted" (made when first needed), never removes them; a name
// already there becomes "<id> (2).json", ... A failure leaves the files and the tables as they were
// (for a workspace: the chats not yet moved and the workspace itself) and sets `message`.
int chat_delete(StorageRoot* storage, const char* chat_id);
// The workspace's chats, then the workspace; refused for the last workspace.
int workspace_delete(StorageRoot* storage, const char* workspace_id);

// --- A chat's files ------------------------------------------------------------------------------------
// "<root>\attachments\<chat id>" and a stored file in it; false when the path does not fit or a name is
// not one the storage gives.
bool attachment_folder_path(const wchar_t* root, const char* chat_id, wchar_t (&path)[storage_path_capacity]);
bool attachment_path(const wchar_t* root, const char* chat_id, const char* file,
                     wchar_t (&path)[storage_path_capacity]);
// Writes `size` bytes whole (atomically, as every save) into the chat's folder under a new name for
// the attachment's type and name, and fills its "file" and "bytes"; 0 with `message` set on failure.
int attachment_save(StorageRoot* storage, const char* chat_id, const char* bytes, size_t size,
                    Attachment* attachment);
bool attachment_exists(const wchar_t* root, const char* chat_id, const Attachment& attachment);
// The stored file's bytes while it is still what was attached (its size, and text still text); false
// when it is gone or changed. Any thread.
bool attachment_load(const wchar_t* root, const char* chat_id, const Attachment& attachment, HeapText* bytes);
// An AttachmentRead for the files of one chat; pictures only for an engine that reads them.
struct AttachmentPlace {
    const wchar_t* root;
    const char* chat_id;
    bool pictures;
};
bool attachment_load_from(void* place, const Attachment& attachment, HeapText* bytes);
// A file attached and taken away again before any chat named it.
void attachment_discard(const wchar_t* root, const char* chat_id, const Attachment& attachment);

// A stored chat read apart from the open storage, by any thread: `root`\chats\`chat_id`.json into a
// zero-filled `scratch`, through storage_read_bytes, so a save never fails for it; 1 when the chat was
// read.
int chat_read_stored(const wchar_t* root, const char* chat_id, Chat* scratch);
