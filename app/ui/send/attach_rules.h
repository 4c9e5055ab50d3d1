// Files waiting to go with the next message of each chat, and what the window says of them: the
// chips over the message box, the refusals, the lines the transcript shows. Portable.
#pragma once

#include "app/storage/rules.h"
#include "app/ui/transcript/transcript_map.h"
#include "protocol/attachment.h"

#include <cstddef>
#include <cstdint>
#include <span>

// A file attached to a chat's message box: stored already in the chat's folder, named by no chat
// file until its message is sent.
struct PendingFile {
    char chat[storage_id_capacity];
    Attachment file;
};

struct PendingFiles {
    HeapArray<PendingFile> rows;  // in the order attached
};

uint32_t pending_count(const PendingFiles& pending, const char* chat);
// The chat's files in order, into `out` (room for attachment_count_limit); gives their number.
uint32_t pending_list(const PendingFiles& pending, const char* chat, Attachment* out);
bool pending_add(PendingFiles* pending, const char* chat, const Attachment& file);
// The chat's `index`th file taken out; false when there is none.
bool pending_remove(PendingFiles* pending, const char* chat, uint32_t index, Attachment* removed);
// The files just sent with a message leave the chat's box.
void pending_sent(PendingFiles* pending, const char* chat, std::span<const Attachment> sent);

// "1.2 MB", "340 KB", "12 bytes": a size as Explorer shows it (units of 1,024).
void size_text(uint64_t bytes, wchar_t (&text)[32]);
// A chip: "photo.png, 1.2 MB".
void chip_text(const Attachment& file, wchar_t (&text)[attach_line_capacity]);
// The line naming the file and why it was refused; `name` is its display name.
void refusal_line(AttachmentRefusal refusal, const char* name, wchar_t (&line)[attach_line_capacity]);

inline constexpr wchar_t attach_text_no_vision[] =
    L"This model cannot read pictures. Choose its vision projector in Engine options.";
inline constexpr wchar_t attach_text_attach_tip[] = L"Attach pictures or text files (Ctrl+Shift+A)";
inline constexpr wchar_t attach_text_after_reply[] = L"Files can be attached when the reply has ended.";
inline constexpr wchar_t attach_text_too_large_together[] =
    L"These files are too large to send together. Remove some of them.";
