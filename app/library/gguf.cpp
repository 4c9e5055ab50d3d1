/*
 * Turns the metadata at the front of a model file into a ModelEntry. The entry points wrap a path,
 * an open stream or a memory block in a GgufSource and meet in gguf_read_source, which checks the
 * fixed header, then has a Walker step through the key/value pairs one by one. The Walker owns the
 * buffer, the source position and a byte budget; the budget must be set after the header is taken
 * and before the first pair. A handful of keys are copied into the entry, other values are stepped
 * over, and a missing name is filled in once the pairs are done.
 */
#include "app/library/gguf.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

constexpr uint32_t gguf_magic = 0x46554747;  // "GGUF" read little-endian
constexpr uint64_t header_size = 24;
// Caps both the bytes readable from the source and the budget, so a key/value section reaching
// past 64 MiB makes the read fail rather than end early.
constexpr uint64_t walk_limit = 64ull << 20;
constexpr uint64_t tensor_limit = 1000000;
constexpr uint64_t pair_limit = 100000;
constexpr uint64_t array_limit = 1000000;
constexpr size_t key_capacity = 128;
constexpr size_t value_capacity = 1024;
constexpr size_t basename_limit = 256;
constexpr size_t buffer_size = 65536;
constexpr size_t file_name_limit = 255;

enum : uint32_t { type_uint32 = 4, type_string = 8, type_array = 9, type_count = 13 };
// Bytes per value, indexed by type number. The zeros at 8 and 9 are string and array, which carry
// their own lengths; pass_value handles both before it looks here.
constexpr uint8_t scalar_size[type_count] = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};

// Indexed directly by the file type number, so position matters: 15 gives "Q4_K_M". An entry
// removed or inserted in the middle shifts every later label.
constexpr const char* file_type_labels[] = {
    "F32",   "F16",     "Q4_0",   "Q4_1",   "Legacy", "Legacy",  "Legacy", "Q8_0",   "Q5_0",
    "Q5_1",  "Q2_K",    "Q3_K_S", "Q3_K_M", "Q3_K_L", "Q4_K_S",  "Q4_K_M", "Q5_K_S", "Q5_K_M",
    "Q6_K",  "IQ2_XXS", "IQ2_XS", "Q2_K_S", "IQ3_XS", "IQ3_XXS", "IQ1_S",  "IQ4_NL", "IQ3_S",
    "IQ3_M", "IQ2_S",   "IQ2_M",  "IQ4_XS", "IQ1_M",  "BF16",
};
constexpr char label_unspecified[] = "Unspecified";

// Keys whose string values are kept.
enum class StringKey { none, name, basename, architecture, size_label, type };

StringKey string_key(const char* key) {
    static constexpr struct {
        const char* text;
        StringKey key;
    } keys[] = {
        {"general.name", StringKey::name},
        {"general.basename", StringKey::basename},
        {"general.architecture", StringKey::architecture},
        {"general.size_label", StringKey::size_label},
        {"general.type", StringKey::type},
    };
    for (const auto& k : keys)
        if (strcmp(key, k.text) == 0) return k.key;
    return StringKey::none;
}

// The walk through an own 64 KiB buffer: skips that land inside it only move a position, longer ones
// seek once. Nothing beyond the first `readable` bytes of the source is ever read, and every read
// or skip of the key/value section is first taken from the walk budget.
class Walker {
public:
    Walker(GgufSource& source, uint64_t readable) : source_(source), readable_(readable) {}

    // The budget starts at zero, so until this is called get and pass refuse any non-zero size;
    // only take works.
    void set_budget(uint64_t budget) { budget_ = budget; }

    // Raw bytes of the fixed header, outside the budget.
    bool take(void* out, size_t size) {
        auto* to = static_cast<unsigned char*>(out);
        // A request may span several refills, and a source may return less than asked. On false,
        // `out` can already be partly written.
        while (size > 0) {
            if (begin_ == end_ && !refill()) return false;
            size_t part = std::min(size, end_ - begin_);
            memcpy(to, buffer_ + begin_, part);
            begin_ += part;
            to += part;
            size -= part;
        }
        return true;
    }

    bool get(void* out, size_t size) { return spend(size) && take(out, size); }

    bool get_u32(uint32_t* value) {
        unsigned char bytes[4];
        if (!get(bytes, sizeof bytes)) return false;
        *value = load_u32(bytes);
        return true;
    }

    bool get_u64(uint64_t* value) {
        unsigned char bytes[8];
        if (!get(bytes, sizeof bytes)) return false;
        *value = load_u64(bytes);
        return true;
    }

    bool pass(uint64_t size) { return spend(size) && skip(size); }

    // A string into `out` of `capacity` bytes; one that does not fit is passed over and read as empty.
    bool get_string(char* out, size_t capacity) {
        uint64_t length;
        // A length beyond the remaining budget cannot be satisfied, so it is refused before
        // anything is stored or skipped.
        if (!get_u64(&length) || length > budget_) return false;
        out[0] = '\0';
        // The capacity includes the terminator: with 128 bytes, a 127-byte string is kept and a
        // 128-byte one is passed over. An overlong key thus reads as empty, matches no known key,
        // and has its value skipped.
        if (length >= capacity) return pass(length);
        // An embedded NUL fails the walk, because the callers treat the result as a C string and
        // would see only its first part.
        if (!get(out, static_cast<size_t>(length)) || memchr(out, '\0', static_cast<size_t>(length)))
            return false;
        out[length] = '\0';
        return true;
    }

    bool pass_value(uint32_t type) {
        // The size of an unknown type is unknown too, so the start of the next pair could not be
        // found.
        if (type >= type_count) return false;
        if (type == type_string) {
            uint64_t length;
            return get_u64(&length) && pass(length);
        }
        if (type != type_array) return pass(scalar_size[type]);
        uint32_t element;
        uint64_t count;
        // Arrays of arrays are refused, which keeps this free of recursion. The count limit also
        // keeps the product below small: at most 1,000,000 * 8 bytes, far from overflowing.
        if (!get_u32(&element) || !get_u64(&count) || count > array_limit || element >= type_count ||
            element == type_array)
            return false;
        if (element != type_string) return pass(count * scalar_size[element]);
        return pass_strings(count);
    }

private:
    // Assembled byte by byte, so `p` needs no alignment; pass_strings loads lengths from arbitrary
    // buffer positions.
    static uint32_t load_u32(const unsigned char* p) {
        return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    }
    static uint64_t load_u64(const unsigned char* p) {
        return static_cast<uint64_t>(load_u32(p + 4)) << 32 | load_u32(p);
    }

    // Vocabularies and merges are hundreds of thousands of short strings.
    bool pass_strings(uint64_t count) {
        while (count > 0) {
            // Within the buffer and the budget, stepping over a string is one load and one add.
            size_t at = begin_;
            // The nearer of the buffer's end and the budget's end, so the inner loop needs a
            // single bound for both.
            const size_t stop = budget_ < end_ - at ? at + static_cast<size_t>(budget_) : end_;
            while (count > 0 && stop - at >= 8) {
                uint64_t length = load_u64(buffer_ + at);
                // The loop condition guarantees 8 bytes, so the subtraction cannot wrap. With 20
                // bytes left, a length of 12 fits exactly and 13 breaks out, leaving `at` on the
                // length prefix for the general path to read again.
                if (length > stop - at - 8) break;
                at += 8 + static_cast<size_t>(length);
                --count;
            }
            // Charges all strings stepped over at once; `stop` ensures this never exceeds the
            // budget.
            budget_ -= at - begin_;
            begin_ = at;
            if (count == 0) break;
            // Across the buffer's end, or refused: the general path decides.
            uint64_t length;
            if (!get_u64(&length) || !pass(length)) return false;
            --count;
        }
        return true;
    }

    bool spend(uint64_t size) {
        // Compared before subtracting, since the unsigned budget would otherwise wrap to a huge
        // value.
        if (size > budget_) return false;
        budget_ -= size;
        return true;
    }

    bool skip(uint64_t size) {
        if (size <= end_ - begin_) {
            begin_ += static_cast<size_t>(size);
            return true;
        }
        // The source already stands past the buffered bytes, so only the remainder is added. With
        // position_ at 65536 and 100 bytes unread, skipping 1000 seeks to 66436.
        uint64_t target = position_ + (size - (end_ - begin_));
        begin_ = end_ = 0;
        if (target > readable_ || !source_.seek(target)) return false;
        position_ = target;
        return true;
    }

    bool refill() {
        // Called only with the buffer used up, as it overwrites the contents. At the readable
        // limit `want` becomes 0 and the refill fails without touching the source.
        size_t want = static_cast<size_t>(std::min<uint64_t>(buffer_size, readable_ - position_));
        size_t got = want > 0 ? source_.read(buffer_, want) : 0;
        if (got == 0) return false;
        begin_ = 0;
        end_ = got;
        position_ += got;
        return true;
    }

    GgufSource& source_;
    uint64_t readable_;
    uint64_t position_ = 0;  // source offset just after the buffered bytes
    size_t begin_ = 0;
    size_t end_ = 0;
    uint64_t budget_ = 0;
    unsigned char buffer_[buffer_size];
};

size_t unit_length(const utf16_unit* text) {
    size_t length = 0;
    while (text[length])
        ++length;
    return length;
}

// Compares five units and then requires the terminator. A shorter text mismatches at its own
// terminator, so nothing beyond it is read.
bool is_gguf_extension(const utf16_unit* text) {
    static constexpr char extension[] = ".gguf";
    for (size_t i = 0; i < 5; ++i) {
        utf16_unit c = text[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<utf16_unit>(c - u'A' + u'a');
        if (c != static_cast<utf16_unit>(extension[i])) return false;
    }
    return text[5] == 0;
}

// The file name without ".gguf", at most 255 characters, with every '_' as a space.
void name_from_path(const utf16_unit* path, utf16_unit* name) {
    const utf16_unit* start = path;
    for (const utf16_unit* p = path; *p; ++p)
        if (*p == u'\\') start = p + 1;
    size_t length = std::min(unit_length(start), file_name_limit);
    std::copy(start, start + length, name);
    name[length] = 0;
    // Only the last dot is considered, so "My_Model.Q4_K.gguf" becomes "My Model.Q4 K" while
    // "model.v1" keeps its ending. The cut to 255 units comes first, so a longer file name loses
    // its extension there.
    for (size_t i = length; i-- > 0;) {
        if (name[i] != u'.') continue;
        if (is_gguf_extension(name + i)) name[i] = 0;
        break;
    }
    for (utf16_unit* p = name; *p; ++p)
        if (*p == u'_') *p = u' ';
}

// Held outside the entry because it matters only if no general.name turns up, and pairs may come
// in any order.
struct Facts {
    char basename[basename_limit];
};

void keep_string(StringKey key, const char* value, ModelEntry* entry, Facts* facts) {
    size_t length = strlen(value);
    switch (key) {
        case StringKey::name:
            utf8_to_utf16(value, length, entry->name, model_name_capacity);
            break;
        case StringKey::basename:
            // A basename of 256 bytes or more is dropped, not shortened, leaving the file name as
            // the next fallback.
            if (length < basename_limit) memcpy(facts->basename, value, length + 1);
            break;
        case StringKey::architecture:
            utf8_to_utf16(value, length, entry->architecture, model_architecture_capacity);
            // Either this or the "mmproj" type below marks a projector; no later pair clears the
            // mark.
            if (strcmp(value, "clip") == 0) entry->is_projector = 1;
            break;
        case StringKey::size_label:
            utf8_to_utf16(value, length, entry->size_label, model_size_label_capacity);
            break;
        case StringKey::type:
            if (strcmp(value, "mmproj") == 0) entry->is_projector = 1;
            break;
        case StringKey::none:
            break;
    }
}

// Each successful path consumes exactly one key, type and value; otherwise the next call would
// start in the middle of a value. A known key with an unexpected type is skipped like an unknown
// one.
bool read_pair(Walker& walker, ModelEntry* entry, Facts* facts) {
    char key[key_capacity];
    uint32_t type;
    if (!walker.get_string(key, sizeof key) || !walker.get_u32(&type)) return false;
    if (type == type_uint32 && strcmp(key, "general.file_type") == 0)
        return walker.get_u32(&entry->file_type);
    StringKey which = string_key(key);
    if (type != type_string || which == StringKey::none) return walker.pass_value(type);
    char value[value_capacity];
    if (!walker.get_string(value, sizeof value)) return false;
    keep_string(which, value, entry, facts);
    return true;
}

class MemorySource final : public GgufSource {
public:
    MemorySource(const void* data, size_t size)
        : data_(static_cast<const unsigned char*>(data)), size_(size) {}
    size_t read(void* into, size_t size) override {
        // offset_ never exceeds size_, so the subtraction cannot wrap; at the end the read yields
        // 0.
        size_t part = std::min(size, size_ - offset_);
        memcpy(into, data_ + offset_, part);
        offset_ += part;
        return part;
    }
    bool seek(uint64_t offset) override {
        if (offset > size_) return false;
        offset_ = static_cast<size_t>(offset);
        return true;
    }

private:
    const unsigned char* data_;
    size_t size_;
    size_t offset_ = 0;
};

#ifdef _WIN32
// Plain fseek takes a long, which is 32 bits on Windows, too small for offsets in multi-gigabyte
// files.
int seek64(FILE* stream, int64_t offset, int origin) {
    return _fseeki64(stream, offset, origin);
}
int64_t tell64(FILE* stream) {
    return _ftelli64(stream);
}
#else
int seek64(FILE* stream, int64_t offset, int origin) {
    return fseeko(stream, offset, origin);
}
int64_t tell64(FILE* stream) {
    return ftello(stream);
}
#endif

// Borrows the stream; closing it is left to whoever opened it.
class StreamSource final : public GgufSource {
public:
    explicit StreamSource(FILE* stream) : stream_(stream) {}
    size_t read(void* into, size_t size) override { return fread(into, 1, size, stream_); }
    bool seek(uint64_t offset) override {
        return seek64(stream_, static_cast<int64_t>(offset), SEEK_SET) == 0;
    }

private:
    FILE* stream_;
};

}  // namespace

bool gguf_read_source(GgufSource& source, uint64_t size, const utf16_unit* path, ModelEntry* entry) {
    *entry = ModelEntry{};
    entry->file_type = gguf_file_type_absent;
    size_t path_length = unit_length(path);
    if (path_length >= model_path_capacity || size < header_size) return false;
    entry->file_size = size;

    Walker walker(source, std::min(size, walk_limit));
    unsigned char header[header_size];
    if (!walker.take(header, sizeof header)) return false;
    uint32_t magic, version;
    uint64_t tensors, pairs;
    memcpy(&magic, header, 4);
    memcpy(&version, header + 4, 4);
    memcpy(&tensors, header + 8, 8);
    memcpy(&pairs, header + 16, 8);
    // The format is little-endian, as is every platform this builds for.
    if (magic != gguf_magic || (version != 2 && version != 3)) return false;
    // What is left after the header: 976 for a 1000-byte file. The size check above keeps this
    // from wrapping.
    walker.set_budget(std::min(size, walk_limit) - header_size);
    // The tensor count is only checked for plausibility; the tensors themselves are not walked.
    if (pairs > pair_limit || tensors > tensor_limit) return false;

    // Zeroed so that an empty basename means none was found.
    Facts facts{};
    for (uint64_t i = 0; i < pairs; ++i)
        if (!read_pair(walker, entry, &facts)) return false;

    std::copy(path, path + path_length + 1, entry->path);
    // Runs after all pairs, giving general.name precedence over the basename, and the basename
    // over the file name.
    if (entry->name[0] == 0 && facts.basename[0] != '\0')
        utf8_to_utf16(facts.basename, strlen(facts.basename), entry->name, model_name_capacity);
    if (entry->name[0] == 0) name_from_path(path, entry->name);
    return true;
}

bool gguf_read_memory(const void* data, size_t size, const utf16_unit* path, ModelEntry* entry) {
    MemorySource source(data, size);
    return gguf_read_source(source, size, path, entry);
}

bool gguf_read_stream(FILE* stream, const utf16_unit* path, ModelEntry* entry) {
    // The C library requires setvbuf before any other operation on the stream, so it precedes the
    // seeks.
    setvbuf(stream, nullptr, _IONBF, 0);
    int64_t size = -1;
    if (seek64(stream, 0, SEEK_END) == 0) size = tell64(stream);
    if (size < 0 || seek64(stream, 0, SEEK_SET) != 0) {
        *entry = ModelEntry{};
        return false;
    }
    StreamSource source(stream);
    return gguf_read_source(source, static_cast<uint64_t>(size), path, entry);
}

#ifdef _WIN32
bool gguf_read_header(const wchar_t* path, ModelEntry* entry) {
    *entry = ModelEntry{};
    entry->file_type = gguf_file_type_absent;
    // Rejects an overlong path before the file is opened; gguf_read_source repeats the check for
    // the other entry points.
    if (wcslen(path) >= model_path_capacity) return false;
    FILE* stream = _wfopen(path, L"rb");
    if (!stream) return false;
    bool read = gguf_read_stream(stream, path, entry);
    fclose(stream);
    return read;
}
#endif

bool gguf_file_name(const utf16_unit* name) {
    size_t length = unit_length(name);
    // The length test keeps the pointer from landing before the start of a short name.
    return length >= 5 && is_gguf_extension(name + length - 5);
}

const char* gguf_file_type_label(uint32_t file_type) {
    return file_type < std::size(file_type_labels) ? file_type_labels[file_type] : label_unspecified;
}
