// Files in a message: a picture sent to the model as a data URI, a text file as a fenced block in
// the message's text. Which files are taken and why others are refused, the names they are stored
// under, and the parts of a request that carry them. Portable; no Windows header.
#pragma once

#include "protocol/protocol.h"

#include <cstddef>
#include <cstdint>

// Files in one message, and the largest of each kind.
inline constexpr uint32_t attachment_count_limit = 8;
inline constexpr uint64_t attachment_picture_limit = 20ull * 1024 * 1024;
inline constexpr uint64_t attachment_text_limit = turn_content_limit;

enum class AttachmentKind : uint8_t { none, picture, text };

// What a file's bytes are: a picture by its signature (PNG, JPEG, BMP, GIF, the formats the engine
// decodes), else text when it is valid UTF-8 without NUL; none otherwise. Gives the media type
// ("image/png", ..., "text/plain").
AttachmentKind attachment_sniff(const char* bytes, size_t size, const char** type);
AttachmentKind attachment_kind_of(const char* type);

enum class AttachmentRefusal : uint8_t { none, too_many, picture_too_large, text_too_large, neither };
// Whether a file of `size` bytes and `kind` may join a message that holds `held` files already.
AttachmentRefusal attachment_check(AttachmentKind kind, uint64_t size, uint32_t held);

// The extension (lower case, no dot) a file of `type` first named `original` is stored and exported
// under, one that no program runs when the file is opened: a picture's by its type, a text file's own
// when it is a known kind of text ("md", "cpp", ...), "txt" otherwise; null for a type not taken.
inline constexpr size_t attachment_extension_limit = 10;
const char* attachment_extension(const char* type, const char* original,
                                 char (&buffer)[attachment_extension_limit + 1]);
// The stored file's name: 32 hexadecimal digits, a dot and attachment_extension. The name is checked
// again when a chat file is read, so that a chat names only files inside its own folder.
bool attachment_file_name(const char* id, const char* type, const char* original,
                          char (&file)[attachment_file_capacity]);
bool attachment_file_valid(const char* file);
// The extension whose registered program Open shows a stored file with: the file's own when it is one
// attachment_extension gives for its type, else the one its type is stored under. A file stored under
// another name (by an earlier version, or in a chat file from elsewhere) is shown as what it is, never
// run. Null for a type not taken.
const char* attachment_open_extension(const Attachment& attachment);
// A display name: 1 to attachment_name_limit bytes of valid UTF-8 without control characters or
// path separators.
bool attachment_name_valid(const char* name);
// `name` made a display name (the last path component, control characters and separators as "_",
// cut on a character's boundary); false when nothing is left.
bool attachment_name_from(const char* path, char (&name)[attachment_name_limit + 1]);

// The backticks that fence `text` safely: one more than its longest run, at least three.
size_t attachment_fence_length(const char* text, size_t length);
// "File: NAME\n" and the text in a fence, appended to `out` after a blank line when `out` is not
// empty; false when memory is short.
bool attachment_text_block(const char* name, const char* text, size_t length, HeapText* out);

// Standard base64 with padding; false when memory is short.
bool base64_append(const unsigned char* bytes, size_t size, HeapText* out);
// Strict standard base64 with padding; false for anything else.
bool base64_decode(const char* text, size_t length, HeapArray<unsigned char>* out);

// The bytes of an attachment as the request carries them, read by the caller; false when the file
// is gone or is no longer what it was (it is then left out of the request).
using AttachmentRead = bool (*)(void* context, const Attachment& attachment, HeapText* bytes);
struct AttachmentSource {
    AttachmentRead read;
    void* context;
};
