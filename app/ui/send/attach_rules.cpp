/*
 * Keeps the waiting files of all chats in one list, each row marked with its chat's id, and words
 * the sizes, chips and refusals the window shows. A file's index is its place among its own chat's
 * rows, so listing and removing both walk the rows in order and skip other chats. These functions
 * change just the list: storing a file before it is added and discarding its copy after it is
 * removed are the caller's work.
 */
#include "app/ui/send/attach_rules.h"

#include <cstring>
#include <cwchar>

uint32_t pending_count(const PendingFiles& pending, const char* chat) {
    uint32_t count = 0;
    for (const PendingFile& row : pending.rows)
        count += strcmp(row.chat, chat) == 0;
    return count;
}

uint32_t pending_list(const PendingFiles& pending, const char* chat, Attachment* out) {
    uint32_t count = 0;
    for (const PendingFile& row : pending.rows)
        if (strcmp(row.chat, chat) == 0 && count < attachment_count_limit) out[count++] = row.file;
    return count;
}

bool pending_add(PendingFiles* pending, const char* chat, const Attachment& file) {
    if (pending_count(*pending, chat) >= attachment_count_limit || !storage_is_id(chat)) return false;
    PendingFile row{};
    // Copies the full array, not just up to the NUL, so `chat` must point to storage_id_capacity
    // readable bytes.
    memcpy(row.chat, chat, sizeof row.chat);
    row.file = file;
    return pending->rows.push(row);
}

bool pending_remove(PendingFiles* pending, const char* chat, uint32_t index, Attachment* removed) {
    for (size_t i = 0; i < pending->rows.size(); ++i) {
        if (strcmp(pending->rows[i].chat, chat) != 0) continue;
        // Counts down over this chat's rows alone: for index 1 in rows A, B, A, the first A lowers
        // it to 0, B is skipped and the second A is taken out.
        if (index-- > 0) continue;
        if (removed) *removed = pending->rows[i].file;
        pending->rows.erase(i);
        return true;
    }
    return false;
}

void pending_sent(PendingFiles* pending, const char* chat, std::span<const Attachment> sent) {
    // Closes the gaps in place; `kept` is never past `i`, so no row is overwritten before it is
    // read. Files match by stored name, so two with the same display name stay apart.
    size_t kept = 0;
    for (size_t i = 0; i < pending->rows.size(); ++i) {
        const PendingFile& row = pending->rows[i];
        bool gone = false;
        for (const Attachment& file : sent)
            gone = gone || (strcmp(row.chat, chat) == 0 && strcmp(row.file.file, file.file) == 0);
        if (!gone) pending->rows[kept++] = row;
    }
    pending->rows.resize(kept);
}

void size_text(uint64_t bytes, wchar_t (&text)[32]) {
    if (bytes < 1024) {
        wchar_t number[32];
        count_text(bytes, number);
        swprintf(text, 32, bytes == 1 ? L"%ls byte" : L"%ls bytes", number);
    } else if (bytes < 1024 * 1024) {
        swprintf(text, 32, L"%.0f KB", bytes / 1024.0);
    } else {
        swprintf(text, 32, L"%.1f MB", bytes / (1024.0 * 1024.0));
    }
}

void chip_text(const Attachment& file, wchar_t (&text)[attach_line_capacity]) {
    wchar_t name[attachment_name_limit + 1], size[32];
    attachment_display_name(file.name, name);
    size_text(file.bytes, size);
    swprintf(text, attach_line_capacity, L"%ls, %ls", name, size);
}

// The limits are written out in the texts, so a change to the limits themselves must be made here
// too. `none` gives an empty line.
void refusal_line(AttachmentRefusal refusal, const char* file_name, wchar_t (&line)[attach_line_capacity]) {
    wchar_t name[attachment_name_limit + 1];
    attachment_display_name(file_name, name);
    switch (refusal) {
        case AttachmentRefusal::too_many:
            swprintf(line, attach_line_capacity, L"%ls was not attached: a message can have at most 8 files.",
                     name);
            break;
        case AttachmentRefusal::picture_too_large:
            swprintf(line, attach_line_capacity, L"%ls was not attached: a picture can have at most 20 MB.",
                     name);
            break;
        case AttachmentRefusal::text_too_large:
            swprintf(line, attach_line_capacity,
                     L"%ls was not attached: a text file can have at most 262,144 bytes.", name);
            break;
        case AttachmentRefusal::neither:
            swprintf(line, attach_line_capacity, L"%ls is not a picture or a text file.", name);
            break;
        case AttachmentRefusal::none:
            line[0] = L'\0';
            break;
    }
}
