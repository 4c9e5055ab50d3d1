#include "app/ui/send/attach_rules.h"

#include "protocol/utf8.h"

#include <cstring>
#include <cwchar>

namespace {

// The display name as window text; "?" should it ever not convert.
void name_text(const char* name, wchar_t (&out)[attachment_name_limit + 1]) {
    static_assert(sizeof(wchar_t) == sizeof(utf16_unit) || sizeof(wchar_t) == 4);
    utf16_unit units[attachment_name_limit + 1];
    if (!utf8_to_utf16(name, strlen(name), units, attachment_name_limit + 1)) {
        wcscpy(out, L"?");
        return;
    }
    size_t i = 0;
    for (; units[i]; ++i)
        out[i] = static_cast<wchar_t>(units[i]);
    out[i] = L'\0';
}

// 262,144 as the other texts write numbers.
void grouped(uint64_t value, wchar_t (&text)[32]) {
    wchar_t digits[32];
    swprintf(digits, 32, L"%llu", static_cast<unsigned long long>(value));
    const size_t length = wcslen(digits);
    size_t out = 0;
    for (size_t i = 0; i < length; ++i) {
        if (i > 0 && (length - i) % 3 == 0) text[out++] = L',';
        text[out++] = digits[i];
    }
    text[out] = L'\0';
}

}  // namespace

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
    memcpy(row.chat, chat, sizeof row.chat);
    row.file = file;
    return pending->rows.push(row);
}

bool pending_remove(PendingFiles* pending, const char* chat, uint32_t index, Attachment* removed) {
    for (size_t i = 0; i < pending->rows.size(); ++i) {
        if (strcmp(pending->rows[i].chat, chat) != 0) continue;
        if (index-- > 0) continue;
        if (removed) *removed = pending->rows[i].file;
        pending->rows.erase(i);
        return true;
    }
    return false;
}

void pending_sent(PendingFiles* pending, const char* chat, std::span<const Attachment> sent) {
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
        grouped(bytes, number);
        swprintf(text, 32, bytes == 1 ? L"%ls byte" : L"%ls bytes", number);
    } else if (bytes < 1024 * 1024) {
        swprintf(text, 32, L"%.0f KB", bytes / 1024.0);
    } else {
        swprintf(text, 32, L"%.1f MB", bytes / (1024.0 * 1024.0));
    }
}

void chip_text(const Attachment& file, wchar_t (&text)[attach_line_capacity]) {
    wchar_t name[attachment_name_limit + 1], size[32];
    name_text(file.name, name);
    size_text(file.bytes, size);
    swprintf(text, attach_line_capacity, L"%ls, %ls", name, size);
}

void refusal_line(AttachmentRefusal refusal, const char* file_name, wchar_t (&line)[attach_line_capacity]) {
    wchar_t name[attachment_name_limit + 1];
    name_text(file_name, name);
    switch (refusal) {
        case AttachmentRefusal::too_many:
            swprintf(line, attach_line_capacity, L"%ls was not attached: a message can have at most 8 files.", name);
            break;
        case AttachmentRefusal::picture_too_large:
            swprintf(line, attach_line_capacity, L"%ls was not attached: a picture can have at most 20 MB.", name);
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

void attachment_line(const Attachment& file, uint32_t width, uint32_t height, bool missing,
                     wchar_t (&line)[attach_line_capacity]) {
    wchar_t name[attachment_name_limit + 1], bytes[32];
    name_text(file.name, name);
    const wchar_t* gone = missing ? L" (file missing)" : L"";
    if (attachment_kind_of(file.type) == AttachmentKind::picture) {
        if (width && height && !missing)
            swprintf(line, attach_line_capacity, L"[picture: %ls, %u x %u]", name, width, height);
        else
            swprintf(line, attach_line_capacity, L"[picture: %ls]%ls", name, gone);
        return;
    }
    grouped(file.bytes, bytes);
    swprintf(line, attach_line_capacity, L"[file: %ls, %ls bytes]%ls", name, bytes, gone);
}
