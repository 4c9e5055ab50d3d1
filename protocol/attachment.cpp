/*
 * Decides which files may join a message, names them and turns them into request text. A file's
 * bytes are sniffed to a media type, and its kind is then checked against the size and count
 * limits. The media type, with the original name for text, picks the extension of the stored name,
 * which must pass the same validation as a name read back later. Text goes into a backtick fence
 * longer than its own runs of backticks; binary data goes through the base64 pair. Nothing here
 * keeps state between calls: results go to buffers the caller owns or point to constants.
 */
#include "protocol/attachment.h"

#include "protocol/utf8.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

struct PictureType {
    const char* type;
    const char* extension;
};
// A type that picture_type returns needs an entry here, or attachment_kind_of would answer none
// for it and attachment_extension null.
constexpr PictureType picture_types[] = {
    {"image/png", "png"}, {"image/jpeg", "jpg"}, {"image/bmp", "bmp"}, {"image/gif", "gif"}};
constexpr char text_type[] = "text/plain";

// Text files keep their own extension only when opening them shows them: no script, batch file or
// program a double click would run, and no page a browser would run the scripts of.
constexpr std::string_view text_extensions[] = {
    "txt",  "md",   "markdown", "csv",   "tsv",  "json", "jsonl", "xml",   "log",   "ini",
    "cfg",  "conf", "toml",     "yaml",  "yml",  "c",    "h",     "cc",    "cpp",   "cxx",
    "hpp",  "hh",   "hxx",      "cs",    "java", "kt",   "go",    "rs",    "swift", "m",
    "mm",   "sql",  "r",        "scala", "dart", "ts",   "tsx",   "jsx",   "css",   "scss",
    "less", "tex",  "rst",      "srt",   "vtt",  "diff", "patch", "cmake", "proto"};
constexpr size_t extension_limit = attachment_extension_limit;

bool starts_with(const char* bytes, size_t size, std::string_view signature) {
    return size >= signature.size() && memcmp(bytes, signature.data(), signature.size()) == 0;
}

uint32_t little_endian32(const char* bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    // Bytes are read as unsigned so that values from 0x80 up do not sign-extend; the top one is
    // widened first because shifting it by 24 as an int could overflow.
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// "BM" also begins text; a bitmap's file header is followed by one of the known info headers.
bool bitmap_signature(const char* bytes, size_t size) {
    // The info header begins after the 14-byte file header with its own size in 4 bytes, so 18
    // bytes must be there before it is read.
    if (!starts_with(bytes, size, "BM") || size < 18) return false;
    const uint32_t header = little_endian32(bytes + 14);
    return header == 12 || header == 40 || header == 52 || header == 56 || header == 108 || header == 124;
}

const char* picture_type(const char* bytes, size_t size) {
    using namespace std::string_view_literals;
    if (starts_with(bytes, size, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (starts_with(bytes, size, "\xff\xd8\xff"sv)) return "image/jpeg";
    if (starts_with(bytes, size, "GIF87a"sv) || starts_with(bytes, size, "GIF89a"sv)) return "image/gif";
    if (bitmap_signature(bytes, size)) return "image/bmp";
    return nullptr;
}

// The extension of `path`'s last component, lower case; empty when it has none or a long one.
std::string_view lower_extension(const char* path, char (&buffer)[extension_limit + 1]) {
    const char* name = path;
    for (const char* c = path; *c; ++c)
        if (*c == '/' || *c == '\\') name = c + 1;
    const char* dot = strrchr(name, '.');
    // The length check also protects the buffer. "notes." and "notes" both give an empty view, as
    // does an extension of 11 characters.
    if (!dot || !dot[1] || strlen(dot + 1) > extension_limit) return {};
    size_t length = 0;
    for (const char* c = dot + 1; *c; ++c)
        buffer[length++] = *c >= 'A' && *c <= 'Z' ? static_cast<char>(*c - 'A' + 'a') : *c;
    buffer[length] = '\0';
    return {buffer, length};
}

bool known_text_extension(std::string_view extension) {
    return std::find(std::begin(text_extensions), std::end(text_extensions), extension) !=
           std::end(text_extensions);
}

// Indexed by a 6-bit value; base64_value is the inverse and must keep the same order.
constexpr char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

AttachmentKind attachment_sniff(const char* bytes, size_t size, const char** type) {
    // Pictures come first because a signature such as "GIF89a" is also valid text.
    if (const char* picture = picture_type(bytes, size)) {
        *type = picture;
        return AttachmentKind::picture;
    }
    // NUL is valid UTF-8, so it needs a test of its own; later code measures text with strlen.
    if (!memchr(bytes, '\0', size) && utf8_valid(bytes, size)) {
        *type = text_type;
        return AttachmentKind::text;
    }
    *type = nullptr;
    return AttachmentKind::none;
}

AttachmentKind attachment_kind_of(const char* type) {
    for (const PictureType& picture : picture_types)
        if (strcmp(type, picture.type) == 0) return AttachmentKind::picture;
    return strcmp(type, text_type) == 0 ? AttachmentKind::text : AttachmentKind::none;
}

// The file's own faults are reported before a full message: an oversized picture is
// picture_too_large even when no place is left. `held` does not count the new file, so 7 held
// admits one more and 8 refuses; a size equal to its limit passes.
AttachmentRefusal attachment_check(AttachmentKind kind, uint64_t size, uint32_t held) {
    if (kind == AttachmentKind::none) return AttachmentRefusal::neither;
    if (kind == AttachmentKind::picture && size > attachment_picture_limit)
        return AttachmentRefusal::picture_too_large;
    if (kind == AttachmentKind::text && size > attachment_text_limit)
        return AttachmentRefusal::text_too_large;
    if (held >= attachment_count_limit) return AttachmentRefusal::too_many;
    return AttachmentRefusal::none;
}

const char* attachment_extension(const char* type, const char* original,
                                 char (&buffer)[attachment_extension_limit + 1]) {
    for (const PictureType& picture : picture_types)
        if (strcmp(type, picture.type) == 0) return picture.extension;
    if (strcmp(type, text_type) != 0) return nullptr;
    // Returning `buffer` itself tells the caller that the file's own extension was kept. "a.CPP"
    // gives "cpp" in `buffer`; "a.bat" leaves "bat" there but returns the constant "txt", so use
    // the result, not the buffer.
    return known_text_extension(lower_extension(original, buffer)) ? buffer : "txt";
}

bool attachment_file_name(const char* id, const char* type, const char* original,
                          char (&file)[attachment_file_capacity]) {
    char buffer[extension_limit + 1];
    const char* extension = attachment_extension(type, original, buffer);
    // Only the length of `id` is tested here; attachment_file_valid below refuses digits that are
    // not lower-case hexadecimal.
    if (!extension || strlen(id) != 32) return false;
    snprintf(file, sizeof file, "%s.%s", id, extension);
    return attachment_file_valid(file);
}

bool attachment_file_valid(const char* file) {
    size_t i = 0;
    // A shorter name stops at its NUL, which is no digit, so nothing past its end is read.
    for (; i < 32; ++i)
        if (!((file[i] >= '0' && file[i] <= '9') || (file[i] >= 'a' && file[i] <= 'f'))) return false;
    if (file[i++] != '.') return false;
    const size_t extension = i;
    for (; file[i]; ++i)
        if (!((file[i] >= '0' && file[i] <= '9') || (file[i] >= 'a' && file[i] <= 'z'))) return false;
    return i > extension && i - extension <= extension_limit;
}

// Compares pointers, not texts: attachment_extension returns `buffer` only after finding a dot in
// the name, so strrchr finds one too. The result points into `attachment.file` or to a constant,
// and in the first case lives no longer than the attachment.
const char* attachment_open_extension(const Attachment& attachment) {
    char buffer[extension_limit + 1];
    const char* extension = attachment_extension(attachment.type, attachment.file, buffer);
    // A known kind of text keeps its own: the stored name's, which outlives `buffer`.
    return extension == buffer ? strrchr(attachment.file, '.') + 1 : extension;
}

bool attachment_name_valid(const char* name) {
    const size_t length = strlen(name);
    if (length < 1 || length > attachment_name_limit || !utf8_valid(name, length)) return false;
    // Without the cast, bytes of multi-byte characters could be negative where char is signed and
    // be taken for control characters.
    for (const char* c = name; *c; ++c)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F || *c == '/' || *c == '\\') return false;
    return true;
}

bool attachment_name_from(const char* path, char (&name)[attachment_name_limit + 1]) {
    const char* last = path;
    for (const char* c = path; *c; ++c)
        if (*c == '/' || *c == '\\') last = c + 1;
    size_t length = strlen(last);
    if (length > attachment_name_limit) {
        length = attachment_name_limit;
        // last[length] is the first byte cut off. While it is a continuation byte the cut lies
        // inside a character, so it moves back to that character's lead byte. If two bytes of a
        // three-byte character fit, both are dropped.
        while (length > 0 && (static_cast<unsigned char>(last[length]) & 0xC0) == 0x80)
            --length;
    }
    memcpy(name, last, length);
    name[length] = '\0';
    for (size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(name[i]) < 0x20 || name[i] == 0x7F) name[i] = '_';
    // Refuses what replacing characters cannot mend: an empty name, as from a path ending in a
    // separator, or invalid UTF-8.
    return attachment_name_valid(name);
}

size_t attachment_fence_length(const char* text, size_t length) {
    size_t longest = 0, run = 0;
    for (size_t i = 0; i < length; ++i) {
        // Another character resets the run but not the longest: runs of 2 and 4 backticks give a
        // fence of 5, and a text without backticks gets 3.
        run = text[i] == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return std::max<size_t>(3, longest + 1);
}

bool attachment_text_block(const char* name, const char* text, size_t length, HeapText* out) {
    // A byte order mark tells the model nothing.
    if (length >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
        text += 3;
        length -= 3;
    }
    const size_t fence = attachment_fence_length(text, length);
    HeapText ticks;
    for (size_t i = 0; i < fence; ++i)
        if (!ticks.append("`", 1)) return false;
    // The closing fence must start a line, so a line break is added unless the text ends in one.
    // The length test keeps an empty text from being read before its start.
    const bool line_end = length > 0 && text[length - 1] == '\n';
    // The chain stops at the first failed append, and parts appended before it stay in `out`.
    return (out->size() == 0 || out->append("\n\n", 2)) && out->append("File: ", 6) &&
           out->append(name, strlen(name)) && out->append("\n", 1) && out->append(ticks.c_str(), fence) &&
           out->append("\n", 1) && out->append(text, length) && (line_end || out->append("\n", 1)) &&
           out->append(ticks.c_str(), fence);
}

bool base64_append(const unsigned char* bytes, size_t size, HeapText* out) {
    // Four characters come out for three bytes; this bound keeps the encoded length within size_t.
    if (size > SIZE_MAX / 4 * 3 - 3) return false;
    const size_t start = out->size();
    // In pieces of a few kilobytes: a picture of megabytes is never held twice over.
    constexpr size_t piece_bytes = 3 * 4096;
    char buffer[piece_bytes / 3 * 4];
    for (size_t at = 0; at < size; at += piece_bytes) {
        // A piece is a multiple of 3 bytes, so padding can occur only in the last one; 12288 bytes
        // fill the 16384-character buffer exactly.
        const size_t end = std::min(size, at + piece_bytes);
        size_t used = 0;
        for (size_t i = at; i < end; i += 3) {
            // Bytes missing from the last group count as zero and their digits become "=". The
            // single byte 0x4D makes 0x4D0000, digits 19 and 16, so "TQ==".
            const uint32_t triple = static_cast<uint32_t>(bytes[i]) << 16 |
                                    (i + 1 < end ? static_cast<uint32_t>(bytes[i + 1]) << 8 : 0) |
                                    (i + 2 < end ? bytes[i + 2] : 0u);
            buffer[used++] = base64_digits[triple >> 18 & 63];
            buffer[used++] = base64_digits[triple >> 12 & 63];
            buffer[used++] = i + 1 < end ? base64_digits[triple >> 6 & 63] : '=';
            buffer[used++] = i + 2 < end ? base64_digits[triple & 63] : '=';
        }
        if (!out->append(buffer, used)) {
            // Takes back the pieces already appended, so a failure leaves the text as it was
            // before the call.
            out->truncate(start);
            return false;
        }
    }
    return true;
}

// Earlier contents of `out` are dropped even on failure, and a refusal midway leaves the bytes
// decoded so far; use `out` only after true.
bool base64_decode(const char* text, size_t length, HeapArray<unsigned char>* out) {
    out->clear();
    if (length % 4 != 0 || !out->reserve(length / 4 * 3)) return false;
    for (size_t i = 0; i < length; i += 4) {
        const bool last = i + 4 == length;
        // Padding counts only at the end of the last group. Elsewhere "=" reaches base64_value and
        // is refused, as in "TQ=A".
        const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
        int v[4];
        for (int k = 0; k < 4 - pad; ++k)
            if ((v[k] = base64_value(text[i + k])) < 0) return false;
        for (int k = 4 - pad; k < 4; ++k)
            v[k] = 0;
        // "TQ==" gives 0x4D0000 and decodes to one byte; "TR==" gives 0x4D1000, whose leftover
        // bits refuse it below.
        const uint32_t triple = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        // Bits that padding leaves over must be zero, so each text has one decoding.
        if ((pad == 1 && (triple & 0xFF)) || (pad == 2 && (triple & 0xFFFF))) return false;
        const unsigned char three[3] = {static_cast<unsigned char>(triple >> 16),
                                        static_cast<unsigned char>(triple >> 8),
                                        static_cast<unsigned char>(triple)};
        out->append(three, 3 - static_cast<size_t>(pad));  // reserved: cannot fail
    }
    return true;
}
