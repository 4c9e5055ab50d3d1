#include "app/storage/storage_internal.h"

#include <bcrypt.h>
#include <cjson/cJSON.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

namespace {

constexpr DWORD local_app_data_limit = 200;
constexpr const wchar_t* root_names[] = {L"qel-ai", L"wum-ai", L"pav-ai"};  // current name first
constexpr size_t stored_name_length = storage_id_length + 5;                // the id and ".json"
constexpr int replace_attempts = 5;
constexpr DWORD replace_retry_ms = 20;
constexpr unsigned new_name_attempts = 999;

constexpr wchar_t text_path_too_long[] = L"Storage path is too long";
constexpr wchar_t text_cannot_open_folder[] = L"Cannot open qel-ai storage folder";
constexpr wchar_t text_in_use[] = L"Storage is in use or unavailable; close the other qel-ai window";
constexpr wchar_t text_cannot_initialize[] = L"Cannot initialize local storage";
constexpr wchar_t text_cannot_list[] = L"Cannot list saved data";
constexpr wchar_t text_cannot_prepare_save[] = L"Cannot prepare save";
constexpr wchar_t text_could_not_save[] = L"Could not save; previous file retained";
constexpr wchar_t text_too_large[] = L"The file would be larger than 64 MiB; previous file retained";
constexpr wchar_t text_out_of_memory[] = L"Cannot load saved data: out of memory";

// A replace fails while the target is open, whatever its sharing (under Wine always, and on Windows
// without POSIX rename): saves replace files only while no storage_read_bytes holds one open.
SRWLOCK replace_lock = SRWLOCK_INIT;

bool format_path(wchar_t (&path)[storage_path_capacity], const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    int written = _vsnwprintf(path, storage_path_capacity, format, args);
    va_end(args);
    path[storage_path_capacity - 1] = L'\0';
    return written >= 0 && static_cast<size_t>(written) < storage_path_capacity;
}

const wchar_t* folder_name(StorageKind kind) {
    return kind == StorageKind::workspaces ? L"workspaces" : L"chats";
}

// A directory that is not a junction or symbolic link.
bool is_plain_directory(const wchar_t* path) {
    DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool make_plain_directory(const wchar_t* path) {
    return CreateDirectoryW(path, nullptr) || is_plain_directory(path);
}

bool is_stored_name(const wchar_t* name) {
    if (wcslen(name) != stored_name_length) return false;
    for (size_t i = 0; i < storage_id_length; ++i)
        if (!((name[i] >= L'0' && name[i] <= L'9') || (name[i] >= L'a' && name[i] <= L'f'))) return false;
    return true;
}

// Everything but `root` and `message` back to the closed state.
void release(StorageRoot* storage) {
    storage->lock.reset();
    storage->workspaces.release();
    storage->chats.release();
    storage->index_stale = false;
}

uint64_t file_time(const FILETIME& time) {
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// A chat file as the listing shows it.
struct Listed {
    char id[storage_id_capacity];
    uint64_t size;
    uint64_t changed;
};

bool index_path(const StorageRoot& storage, wchar_t (&path)[storage_path_capacity]) {
    return format_path(path, L"%ls\\index.txt", storage.root);
}

// The whole of a file of 1 to storage_document_limit bytes, NUL-terminated; null when it cannot be
// read. Closed before it is given: an open file makes a save that replaces it fail.
qel::UniqueMalloc<char> read_whole(const wchar_t* path, size_t* length) {
    qel::UniqueFile file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size;
    if (!file || !GetFileSizeEx(file.get(), &size) || size.QuadPart < 1 ||
        size.QuadPart > static_cast<LONGLONG>(storage_document_limit))
        return nullptr;
    const auto bytes = static_cast<DWORD>(size.QuadPart);
    qel::UniqueMalloc<char> text(static_cast<char*>(malloc(bytes + 1)));
    DWORD read = 0;
    if (!text || !ReadFile(file.get(), text.get(), bytes, &read, nullptr) || read != bytes) return nullptr;
    text.get()[bytes] = '\0';
    *length = bytes;
    return text;
}

// The files of a folder that have a stored item's name, in the listing's order; false when the
// folder cannot be listed or memory is short.
bool list_folder(StorageRoot* storage, StorageKind kind, HeapArray<Listed>* files) {
    wchar_t pattern[storage_path_capacity];
    if (!format_path(pattern, L"%ls\\%ls\\*.json", storage->root, folder_name(kind)))
        return storage_fail(storage, text_cannot_list);
    WIN32_FIND_DATAW entry;
    qel::UniqueFind listing(FindFirstFileW(pattern, &entry));
    if (!listing) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return true;
        return storage_fail(storage, text_cannot_list);
    }
    do {
        if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
            !is_stored_name(entry.cFileName)) {
            ++storage->skipped_count;  // passed over, left exactly as it is
            continue;
        }
        Listed file{};
        for (size_t i = 0; i < storage_id_length; ++i)
            file.id[i] = static_cast<char>(entry.cFileName[i]);
        file.size = (static_cast<uint64_t>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
        file.changed = file_time(entry.ftLastWriteTime);
        if (!files->push(file)) return storage_fail(storage, text_out_of_memory, ERROR_NOT_ENOUGH_MEMORY);
    } while (FindNextFileW(listing.get(), &entry));
    return true;
}

// The index as last written, sorted; empty when there is none or it cannot be used.
void index_read(const StorageRoot& storage, HeapArray<ChatIndexEntry>* cached) {
    wchar_t path[storage_path_capacity];
    size_t length = 0;
    qel::UniqueMalloc<char> text(index_path(storage, path) ? read_whole(path, &length) : nullptr);
    if (!text || !chat_index_parse(text.get(), length, cached)) cached->release();
}

// Workspaces are few: the last one found answers most lookups of a folder of chats.
bool workspace_known(StorageRoot* storage, const char* id, const Workspace** last) {
    if (*last && strcmp((*last)->id, id) == 0) return true;
    const Workspace* found = workspace_find(storage, id);
    if (found) *last = found;
    return found != nullptr;
}

int load_workspaces(StorageRoot* storage) {
    HeapArray<Listed> files;
    if (!list_folder(storage, StorageKind::workspaces, &files)) return 0;
    if (!storage->workspaces.reserve(storage->workspaces.size() + files.size()))
        return storage_fail(storage, text_out_of_memory, ERROR_NOT_ENOUGH_MEMORY);
    for (const Listed& file : files) {
        wchar_t path[storage_path_capacity];
        UniqueJson document(storage_item_path(*storage, StorageKind::workspaces, file.id, path)
                                ? storage_read_document(path)
                                : nullptr);
        // A passed-over file is counted and left exactly as it is.
        if (!document || !workspace_accept(storage, document.get(), file.id)) ++storage->skipped_count;
    }
    return 1;
}

int load_chats(StorageRoot* storage, StorageProgress progress, void* progress_context) {
    HeapArray<Listed> files;
    HeapArray<ChatIndexEntry> cached;
    if (!list_folder(storage, StorageKind::chats, &files)) return 0;
    index_read(*storage, &cached);
    if (!storage->chats.reserve(files.size()))
        return storage_fail(storage, text_out_of_memory, ERROR_NOT_ENOUGH_MEMORY);

    // The heads the index holds as they are (null: read the file), then every chat in the listing's
    // order.
    HeapArray<const ChatIndexEntry*> heads;
    if (!heads.reserve(files.size()))
        return storage_fail(storage, text_out_of_memory, ERROR_NOT_ENOUGH_MEMORY);
    const Workspace* last = nullptr;
    uint64_t to_read = 0;
    for (const Listed& file : files) {
        const ChatIndexEntry* head = chat_index_lookup(cached, file.id);
        const bool usable = head && head->size == file.size && head->changed == file.changed &&
                            workspace_known(storage, head->workspace, &last);
        heads.push(usable ? head : nullptr);  // reserved: cannot fail
        to_read += !usable;
    }
    UniqueChat chat = to_read ? chat_allocate() : nullptr;
    if (to_read && !chat) return storage_fail(storage, text_out_of_memory, ERROR_NOT_ENOUGH_MEMORY);
    storage->index_stale = to_read != 0 || cached.size() != files.size();
    for (size_t i = 0; i < files.size(); ++i) {
        const Listed& file = files[i];
        if (heads[i]) {
            storage->chats.push(*heads[i]);  // reserved: cannot fail
            continue;
        }
        bool accepted = false;
        wchar_t path[storage_path_capacity];
        if (file.size >= 1 && file.size <= storage_document_limit &&
            storage_item_path(*storage, StorageKind::chats, file.id, path)) {
            UniqueJson document(storage_read_document(path));
            accepted = document && chat_accept(storage, document.get(), file.id, chat.get());
            if (accepted) {
                storage->chats[storage->chats.size() - 1].size = file.size;
                storage->chats[storage->chats.size() - 1].changed = file.changed;
            }
        }
        // A passed-over file is counted and left exactly as it is.
        if (!accepted) ++storage->skipped_count;
        ++storage->chats_read;
        if (progress && (storage->chats_read % storage_progress_step == 0 || storage->chats_read == to_read))
            progress(progress_context, storage->chats_read, to_read);
    }
    return 1;
}

}  // namespace

int storage_fail(StorageRoot* storage, const wchar_t* text, unsigned long code) {
    _snwprintf(storage->message, storage_message_capacity, L"%ls (Windows error %lu).", text, code);
    storage->message[storage_message_capacity - 1] = L'\0';
    return 0;
}

int storage_fail(StorageRoot* storage, const wchar_t* text) {
    return storage_fail(storage, text, GetLastError());
}

bool storage_file_path(const wchar_t* root, StorageKind kind, const char* id,
                       wchar_t (&path)[storage_path_capacity]) {
    return format_path(path, L"%ls\\%ls\\%hs.json", root, folder_name(kind), id);
}

bool storage_item_path(const StorageRoot& storage, StorageKind kind, const char* id,
                       wchar_t (&path)[storage_path_capacity]) {
    return storage_file_path(storage.root, kind, id, path);
}

bool storage_local_app_data(wchar_t (&out)[storage_path_capacity]) {
    DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", out, storage_path_capacity);
    if (length < 1 || length > local_app_data_limit) {
        out[0] = L'\0';
        return false;
    }
    return true;
}

bool storage_choose_root(const wchar_t* local_app_data, wchar_t (&root)[storage_path_capacity]) {
    root[0] = L'\0';
    size_t length = wcslen(local_app_data);
    if (length == 0 || length > storage_root_limit) return false;
    for (const wchar_t* name : root_names) {
        wchar_t probe[storage_path_capacity];
        if (!format_path(probe, L"%ls\\%ls", local_app_data, name)) return false;
        if (GetFileAttributesW(probe) != INVALID_FILE_ATTRIBUTES) {
            wcscpy(root, probe);
            return true;
        }
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return false;
    }
    if (!format_path(root, L"%ls\\qel-ai", local_app_data)) {
        root[0] = L'\0';
        return false;
    }
    return true;
}

int storage_open(StorageRoot* storage, const wchar_t* root, StorageProgress progress,
                 void* progress_context) {
    *storage = StorageRoot{};
    if (wcslen(root) > storage_root_limit) return storage_fail(storage, text_path_too_long);
    wcscpy(storage->root, root);
    if (!make_plain_directory(storage->root)) return storage_fail(storage, text_cannot_open_folder);

    wchar_t path[storage_path_capacity];
    format_path(path, L"%ls\\session.lock", storage->root);
    storage->lock.reset(CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!storage->lock) return storage_fail(storage, text_in_use);

    bool ready = true;
    for (StorageKind kind : {StorageKind::workspaces, StorageKind::chats}) {
        ready = ready && format_path(path, L"%ls\\%ls", storage->root, folder_name(kind)) &&
                make_plain_directory(path);
    }
    if (!ready) {
        storage_fail(storage, text_cannot_initialize);
        release(storage);
        return 0;
    }
    // Workspaces first: a chat is accepted only when its workspace is in the table.
    if (!load_workspaces(storage) || !load_chats(storage, progress, progress_context)) {
        if (storage->message[0] == L'\0') storage_fail(storage, text_cannot_initialize);
        release(storage);
        return 0;
    }
    // A cache: when it cannot be written, the next start reads the chats again.
    if (storage->index_stale) storage_index_write(storage);
    storage->message[0] = L'\0';
    return 1;
}

void storage_close(StorageRoot* storage) {
    if (storage->lock && storage->index_stale) storage_index_write(storage);
    release(storage);
}

bool storage_index_write(StorageRoot* storage) {
    wchar_t path[storage_path_capacity];
    HeapText text;
    if (!chat_index_text(storage_chats(*storage), &text) || !index_path(*storage, path) ||
        !storage_save_text(storage, path, text.c_str(), text.size(), true))
        return false;
    storage->index_stale = false;
    // The index the version before this one kept, in JSON, which nothing reads any more.
    if (format_path(path, L"%ls\\index.json", storage->root)) DeleteFileW(path);
    return true;
}

int storage_make_id(char (&id)[storage_id_capacity]) {
    unsigned char bytes[16];
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        id[0] = '\0';
        return 0;
    }
    storage_encode_id(bytes, id);
    return 1;
}

cJSON* storage_read_document(const wchar_t* path) {
    size_t length = 0;
    qel::UniqueMalloc<char> text(read_whole(path, &length));
    return text ? storage_parse_document(text.get(), length) : nullptr;
}

bool storage_read_bytes(const wchar_t* path, std::vector<char>* bytes, size_t* size, uint64_t* changed) {
    AcquireSRWLockShared(&replace_lock);
    qel::UniqueFile file(CreateFileW(path, GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    BY_HANDLE_FILE_INFORMATION information;
    bool read = file && GetFileInformationByHandle(file.get(), &information) &&
                information.nFileSizeHigh == 0 && information.nFileSizeLow >= 1 &&
                information.nFileSizeLow <= storage_document_limit;
    const DWORD length = read ? information.nFileSizeLow : 0;
    if (read && bytes->size() < length + 1) bytes->resize(length + 1);
    DWORD got = 0;
    read = read && ReadFile(file.get(), bytes->data(), length, &got, nullptr) && got == length;
    file.reset();
    ReleaseSRWLockShared(&replace_lock);
    if (!read) return false;
    (*bytes)[length] = '\0';
    *size = length;
    *changed = file_time(information.ftLastWriteTime);
    return true;
}

int storage_save_document(StorageRoot* storage, const wchar_t* path, const cJSON* document,
                          bool replace_existing, ChatIndexEntry* stamp) {
    qel::UniqueMalloc<char> text(cJSON_PrintUnformatted(document));
    if (!text) return storage_fail(storage, text_cannot_prepare_save);
    return storage_save_text(storage, path, text.get(), strlen(text.get()), replace_existing, stamp);
}

namespace {

// `length` bytes, of any size, written to a new temporary file in the root and flushed, so that a move
// makes them a stored file whole; its path in `temporary`. 0 with `message` set on failure.
int temporary_write(StorageRoot* storage, const char* text, size_t length,
                    wchar_t (&temporary)[storage_path_capacity]) {
    char name[storage_id_capacity];
    // In the root, not beside the target: a listing of the item folders never sees a partial file.
    if (length > MAXDWORD || !storage_make_id(name) ||
        !format_path(temporary, L"%ls\\%hs.tmp", storage->root, name))
        return storage_fail(storage, text_cannot_prepare_save);
    qel::UniqueFile file(
        CreateFileW(temporary, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return storage_fail(storage, text_could_not_save);
    DWORD written = 0;
    if (!WriteFile(file.get(), text, static_cast<DWORD>(length), &written, nullptr) || written != length ||
        !FlushFileBuffers(file.get())) {
        const DWORD error = GetLastError();
        file.reset();
        DeleteFileW(temporary);
        return storage_fail(storage, text_could_not_save, error);
    }
    return 1;
}

}  // namespace

int storage_save_text(StorageRoot* storage, const wchar_t* path, const char* text, size_t length,
                      bool replace_existing, ChatIndexEntry* stamp) {
    if (length > storage_document_limit) return storage_fail(storage, text_too_large, ERROR_FILE_TOO_LARGE);
    wchar_t temporary[storage_path_capacity];
    if (!temporary_write(storage, text, length, temporary)) return 0;
    // The search worker reads between replaces (see storage_read_bytes); a reader in another program
    // (a virus scanner, a backup) holds a file for a moment only, so a refused replace is tried again
    // a few times before it counts as a failure.
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0;; ++attempt) {
        AcquireSRWLockExclusive(&replace_lock);
        const bool moved =
            MoveFileExW(temporary, path,
                        MOVEFILE_WRITE_THROUGH | (replace_existing ? MOVEFILE_REPLACE_EXISTING : 0)) != 0;
        error = moved ? ERROR_SUCCESS : GetLastError();
        ReleaseSRWLockExclusive(&replace_lock);
        if (moved) break;
        if (attempt == replace_attempts - 1 ||
            (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)) {
            DeleteFileW(temporary);
            return storage_fail(storage, text_could_not_save, error);
        }
        Sleep(replace_retry_ms);
    }
    if (stamp) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        const bool known = GetFileAttributesExW(path, GetFileExInfoStandard, &data) != 0;
        stamp->size = known ? (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow : 0;
        stamp->changed = known ? file_time(data.ftLastWriteTime) : 0;
    }
    storage->message[0] = L'\0';
    return 1;
}

int storage_save_new(StorageRoot* storage, const wchar_t* folder, const wchar_t* stem, const char* text,
                     size_t length, wchar_t (&path)[storage_path_capacity]) {
    if (!make_plain_directory(folder)) return storage_fail(storage, text_could_not_save);
    wchar_t temporary[storage_path_capacity];
    if (!temporary_write(storage, text, length, temporary)) return 0;
    // A move never replaces a file: a name that is taken gives way to the next.
    DWORD error = ERROR_SUCCESS;
    for (unsigned number = 1; number <= new_name_attempts; ++number) {
        const bool named = number == 1 ? format_path(path, L"%ls\\%ls.json", folder, stem)
                                       : format_path(path, L"%ls\\%ls-%u.json", folder, stem, number);
        if (!named) {
            error = ERROR_FILENAME_EXCED_RANGE;
            break;
        }
        if (MoveFileExW(temporary, path, MOVEFILE_WRITE_THROUGH)) {
            storage->message[0] = L'\0';
            return 1;
        }
        error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) break;
    }
    DeleteFileW(temporary);
    path[0] = L'\0';
    return storage_fail(storage, text_could_not_save, error);
}
