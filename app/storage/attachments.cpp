// A chat's files: each in "<root>\attachments\<chat id>\", under a name of its own, written whole
// before any chat file names it and moved with the chat when it is deleted.
#include "app/storage/storage_internal.h"

#include "protocol/attachment.h"
#include "protocol/utf8.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

constexpr wchar_t text_cannot_store_file[] = L"Cannot store the attached file";

// _snwprintf gives a negative number for a text too long, and the capacity itself when no room is
// left for the terminator. Both are refused, so a path that passes is whole and NUL-terminated.
bool fits(int written) {
    return written >= 0 && static_cast<size_t>(written) < storage_path_capacity;
}

// A junction or symbolic link carries the reparse attribute and is refused: files written through
// it could land outside the storage root.
bool plain_directory(const wchar_t* path) {
    const DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool make_directory(const wchar_t* path) {
    return CreateDirectoryW(path, nullptr) || plain_directory(path);
}

}  // namespace

bool attachment_folder_path(const wchar_t* root, const char* chat_id,
                            wchar_t (&path)[storage_path_capacity]) {
    return storage_is_id(chat_id) &&
           fits(_snwprintf(path, storage_path_capacity, L"%ls\\attachments\\%hs", root, chat_id));
}

bool attachment_path(const wchar_t* root, const char* chat_id, const char* file,
                     wchar_t (&path)[storage_path_capacity]) {
    return storage_is_id(chat_id) && attachment_file_valid(file) &&
           fits(_snwprintf(path, storage_path_capacity, L"%ls\\attachments\\%hs\\%hs", root, chat_id, file));
}

// The order of the chain matters: `folder` holds first the shared attachments folder, then the
// chat's own inside it, because CreateDirectoryW makes one level at a time. The path is built
// last, from the name just put in attachment->file.
int attachment_save(StorageRoot* storage, const char* chat_id, const char* bytes, size_t size,
                    Attachment* attachment) {
    wchar_t folder[storage_path_capacity], path[storage_path_capacity];
    char id[storage_id_capacity];
    if (!storage_make_id(id) ||
        !attachment_file_name(id, attachment->type, attachment->name, attachment->file) ||
        !fits(_snwprintf(folder, storage_path_capacity, L"%ls\\attachments", storage->root)) ||
        !make_directory(folder) || !attachment_folder_path(storage->root, chat_id, folder) ||
        !make_directory(folder) || !attachment_path(storage->root, chat_id, attachment->file, path))
        return storage_fail(storage, text_cannot_store_file);
    // attachment_load compares the file's size with this number before it reads.
    attachment->bytes = size;
    return storage_save_text(storage, path, bytes, size, false);
}

bool attachment_exists(const wchar_t* root, const char* chat_id, const Attachment& attachment) {
    wchar_t path[storage_path_capacity];
    if (!attachment_path(root, chat_id, attachment.file, path)) return false;
    const DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool attachment_load(const wchar_t* root, const char* chat_id, const Attachment& attachment,
                     HeapText* bytes) {
    wchar_t path[storage_path_capacity];
    const AttachmentKind kind = attachment_kind_of(attachment.type);
    if (!attachment_path(root, chat_id, attachment.file, path) || kind == AttachmentKind::none) return false;
    // Without FILE_SHARE_WRITE the open fails while another handle is writing the file;
    // FILE_SHARE_DELETE still lets it be renamed or deleted during the read.
    qel::UniqueFile file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    LARGE_INTEGER size{};
    // Still the file that was attached: its size, and for text still text.
    if (!file || !GetFileSizeEx(file.get(), &size) ||
        static_cast<uint64_t>(size.QuadPart) != attachment.bytes)
        return false;
    const auto length = static_cast<size_t>(size.QuadPart);
    // Cleared after the size check, so a failure before this point leaves the caller's old text in
    // `bytes`.
    bytes->clear();
    HeapArray<char> buffer;
    if (!buffer.resize(length + 1)) return false;
    DWORD got = 0;
    // An empty file skips the read. ReadFile counts in 32 bits, so comparing `got` with the full
    // length also refuses a file whose length the cast cut short.
    if (length &&
        (!ReadFile(file.get(), buffer.data(), static_cast<DWORD>(length), &got, nullptr) || got != length))
        return false;
    const char* type = nullptr;
    // The kind found in the bytes must match the kind of the stored type; the exact type found is
    // not compared.
    if (attachment_sniff(buffer.data(), length, &type) != kind) return false;
    return bytes->assign(buffer.data(), length);
}

// `root_and_chat` must point to an AttachmentPlace. With its `pictures` off, a picture gives false
// before the disk is touched.
bool attachment_load_from(void* root_and_chat, const Attachment& attachment, HeapText* bytes) {
    const auto* place = static_cast<const AttachmentPlace*>(root_and_chat);
    return (place->pictures || attachment_kind_of(attachment.type) != AttachmentKind::picture) &&
           attachment_load(place->root, place->chat_id, attachment, bytes);
}

void attachment_discard(const wchar_t* root, const char* chat_id, const Attachment& attachment) {
    wchar_t path[storage_path_capacity];
    if (attachment_path(root, chat_id, attachment.file, path)) DeleteFileW(path);
}
