/*
 * Keeps chats as JSON files under the storage root, with a table of their heads (id, workspace and
 * title) in memory. Loading checks a document and puts its head in the table; opening reads the
 * whole chat again from its file. A chat to be shown is built in a scratch chat and handed over
 * once all checks pass, so a failure leaves the current one as it was. Saving writes the file
 * first, then updates the table and marks the index stale. A recovery copy goes to a folder of its
 * own, and no row is added for it.
 */
#include "app/storage/storage_internal.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

namespace {

constexpr wchar_t text_invalid_id[] = L"Invalid chat identifier";
constexpr wchar_t text_cannot_read[] = L"Cannot read chat; file left unchanged";
constexpr wchar_t text_invalid_chat[] = L"Invalid chat";
constexpr wchar_t text_out_of_memory[] = L"Cannot add the chat: out of memory";
constexpr wchar_t text_incomplete[] = L"Incomplete conversation";
constexpr wchar_t text_cannot_prepare[] = L"Cannot prepare chat save";
constexpr wchar_t text_cannot_prepare_new[] = L"Cannot prepare new chat";

ChatIndexEntry head_of(const Chat& chat) {
    ChatIndexEntry row{};
    memcpy(row.id, chat.id, sizeof row.id);
    memcpy(row.workspace, chat.workspace, sizeof row.workspace);
    memcpy(row.title, chat.title, sizeof row.title);
    return row;
}

// The chat as its file holds it, NUL-terminated; null when a turn cannot be stored or memory is short.
qel::UniqueMalloc<char> chat_text(const Chat& chat) {
    UniqueJson document(chat_document(chat));
    return qel::UniqueMalloc<char>(document ? cJSON_PrintUnformatted(document.get()) : nullptr);
}

}  // namespace

// The pointer leads into the table itself, so it must not be used after a push, reserve or erase,
// which can move the rows.
ChatIndexEntry* chat_index_find(StorageRoot* storage, const char* id) {
    for (ChatIndexEntry& row : storage->chats)
        if (strcmp(row.id, id) == 0) return &row;
    return nullptr;
}

// The workspaces must be loaded before the chats, since a chat whose workspace is not found is
// refused. The id inside the document must equal `file_id`, so a copied file under another name
// adds no second row. The scratch is cleared on refusal too, ready for the next document.
bool chat_accept(StorageRoot* storage, const cJSON* document, const char* file_id, Chat* scratch) {
    bool accepted = chat_read(document, scratch) && strcmp(scratch->id, file_id) == 0 &&
                    workspace_find(storage, scratch->workspace) && storage->chats.push(head_of(*scratch));
    // Only the head stays in memory after loading.
    chat_clear(scratch);
    return accepted;
}

int chat_open(StorageRoot* storage, const char* chat_id, Chat* current) {
    if (!storage_is_id(chat_id)) return storage_fail(storage, text_invalid_id);
    UniqueChat scratch = chat_allocate();
    wchar_t path[storage_path_capacity];
    UniqueJson document(scratch && storage_item_path(*storage, StorageKind::chats, chat_id, path)
                            ? storage_read_document(path)
                            : nullptr);
    if (!document || !chat_read(document.get(), scratch.get()) || strcmp(scratch->id, chat_id) != 0 ||
        !workspace_find(storage, scratch->workspace))
        return storage_fail(storage, text_cannot_read);
    chat_take(current, scratch.get());
    return 1;
}

// Works from the root path alone: it sets no message, looks at no table and does not check the
// workspace, unlike chat_open.
int chat_read_stored(const wchar_t* root, const char* chat_id, Chat* scratch) {
    if (!storage_is_id(chat_id)) return 0;
    wchar_t path[storage_path_capacity];
    if (!storage_file_path(root, StorageKind::chats, chat_id, path)) return 0;
    // Between the window's replaces, which wait for the read (see storage_read_bytes).
    std::vector<char> bytes;
    size_t size = 0;
    uint64_t changed = 0;
    if (!storage_read_bytes(path, &bytes, &size, &changed)) return 0;
    UniqueJson document(storage_parse_document(bytes.data(), size));
    if (!document || !chat_read(document.get(), scratch)) return 0;
    if (strcmp(scratch->id, chat_id) != 0) {
        chat_clear(scratch);
        return 0;
    }
    return 1;
}

// `document_bytes` is 0 when the save stops before the text is made, but holds the text's length
// even when writing it then fails.
int chat_save(StorageRoot* storage, const Chat* chat, uint64_t* document_bytes) {
    if (document_bytes) *document_bytes = 0;
    if (!chat_head_valid(*chat) || !workspace_find(storage, chat->workspace))
        return storage_fail(storage, text_invalid_chat);
    ChatIndexEntry* row = chat_index_find(storage, chat->id);
    // Room for a new row before the file is written: a saved chat is never missing from the table.
    if (!row && !storage->chats.reserve(storage->chats.size() + 1))
        return storage_fail(storage, text_out_of_memory, ERROR_NOT_ENOUGH_MEMORY);
    // Turns are stored in pairs: 3 turns are refused, while 0 pass, which chat_new relies on.
    if (chat->history.count % 2 != 0) return storage_fail(storage, text_incomplete);

    qel::UniqueMalloc<char> text = chat_text(*chat);
    wchar_t path[storage_path_capacity];
    if (!text || !storage_item_path(*storage, StorageKind::chats, chat->id, path))
        return storage_fail(storage, text_cannot_prepare);
    const size_t length = strlen(text.get());
    if (document_bytes) *document_bytes = length;
    // Only a chat already in the index may replace its file.
    ChatIndexEntry head = head_of(*chat);
    if (!storage_save_text(storage, path, text.get(), length, row != nullptr, &head)) return 0;
    if (row)
        *row = head;
    else
        storage->chats.push(head);  // reserved above
    storage->index_stale = true;
    return 1;
}

// Skips the workspace and pair checks of chat_save, so a chat with an unanswered turn can still be
// kept. The stem is the id and the time, as in "<id>-20250131-090507". `path` is emptied first, so
// it stays empty when preparing fails.
int chat_save_recovery(StorageRoot* storage, const Chat* chat, const SYSTEMTIME& when,
                       wchar_t (&path)[storage_path_capacity]) {
    path[0] = L'\0';
    wchar_t folder[storage_path_capacity], stem[storage_id_capacity + 16];
    if (!storage_is_id(chat->id) ||
        _snwprintf(folder, storage_path_capacity, L"%ls\\unsaved", storage->root) < 0 ||
        swprintf(stem, sizeof stem / sizeof stem[0], L"%hs-%04u%02u%02u-%02u%02u%02u", chat->id, when.wYear,
                 when.wMonth, when.wDay, when.wHour, when.wMinute, when.wSecond) < 0)
        return storage_fail(storage, text_invalid_chat, ERROR_INVALID_DATA);
    folder[storage_path_capacity - 1] = L'\0';
    // The chat's own writer, so that the file reads as a chat file; no size limit, since keeping what
    // could not be saved is the point.
    qel::UniqueMalloc<char> text = chat_text(*chat);
    if (!text) return storage_fail(storage, text_cannot_prepare, ERROR_NOT_ENOUGH_MEMORY);
    return storage_save_new(storage, folder, stem, text.get(), strlen(text.get()), path);
}

// `workspace_id` must have storage_id_capacity readable bytes, as all of them are copied.
// chat_save refuses a workspace that is not in the storage, and `current` is replaced after the
// new file is written.
int chat_new(StorageRoot* storage, const char* workspace_id, Chat* current) {
    UniqueChat scratch = chat_allocate();
    if (!scratch || !storage_is_id(workspace_id) || !storage_make_id(scratch->id))
        return storage_fail(storage, text_cannot_prepare_new);
    memcpy(scratch->workspace, workspace_id, storage_id_capacity);
    strcpy(scratch->title, chat_default_title);
    if (!chat_save(storage, scratch.get())) return 0;
    chat_take(current, scratch.get());
    return 1;
}
