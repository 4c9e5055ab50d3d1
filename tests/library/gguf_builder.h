// Builds GGUF files byte by byte for tests, seeds and benchmarks: the fixed header, then key/value
// pairs in the order added. Counts can be overridden and raw bytes appended to make damaged files.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// The values count up from 0 and are written to the file as type words, so the order matters:
// gguf_string is 8, gguf_array 9, gguf_float64 12. A new one in the middle would shift those after
// it.
enum GgufType : uint32_t {
    gguf_uint8 = 0,
    gguf_int8,
    gguf_uint16,
    gguf_int16,
    gguf_uint32,
    gguf_int32,
    gguf_float32,
    gguf_bool,
    gguf_string,
    gguf_array,
    gguf_uint64,
    gguf_int64,
    gguf_float64,
};

// Each adding method appends to body_ at once and returns the builder for chaining. The header is
// put in front only in bytes(), so the pair count can still change until then.
class GgufBuilder {
public:
    explicit GgufBuilder(uint32_t version = 3, uint64_t tensors = 0) : version_(version), tensors_(tensors) {}

    GgufBuilder& string(std::string_view key, std::string_view value) {
        put_key(key, gguf_string);
        put_string(value);
        return *this;
    }
    GgufBuilder& u32(std::string_view key, uint32_t value) { return scalar(key, gguf_uint32, value, 4); }
    GgufBuilder& i32(std::string_view key, int32_t value) {
        return scalar(key, gguf_int32, static_cast<uint32_t>(value), 4);
    }
    GgufBuilder& f32(std::string_view key, float value) {
        uint32_t bits;
        // Copies the bit pattern; a plain conversion to an integer would store 500000.0f as the
        // number 500000.
        memcpy(&bits, &value, 4);
        return scalar(key, gguf_float32, bits, 4);
    }
    GgufBuilder& u64(std::string_view key, uint64_t value) { return scalar(key, gguf_uint64, value, 8); }
    GgufBuilder& boolean(std::string_view key, bool value) {
        return scalar(key, gguf_bool, value ? 1 : 0, 1);
    }

    GgufBuilder& strings(std::string_view key, const std::vector<std::string>& values) {
        put_key(key, gguf_array);
        // An array value is the element type in 4 bytes, the count in 8, then the elements without
        // types of their own.
        put(gguf_string, 4);
        put(values.size(), 8);
        for (const std::string& v : values)
            put_string(v);
        return *this;
    }
    // `count` elements of `size` bytes each, all zero.
    GgufBuilder& scalars(std::string_view key, uint32_t element_type, uint64_t count, size_t size) {
        put_key(key, gguf_array);
        put(element_type, 4);
        put(count, 8);
        body_.append(count * size, '\0');
        return *this;
    }
    // A pair with any type word, followed by `value` as it is.
    GgufBuilder& pair(std::string_view key, uint32_t type, std::string_view value) {
        put_key(key, type);
        body_ += value;
        return *this;
    }
    GgufBuilder& raw(std::string_view bytes) {
        // No pair is counted here, so bytes that form a pair need pairs() to be seen as one.
        body_ += bytes;
        return *this;
    }
    GgufBuilder& pairs(uint64_t count) {
        pairs_override_ = count;
        return *this;
    }

    // Leaves the builder unchanged, so it can be called again or after more pairs. The header
    // takes 4 + 4 + 8 + 8 = 24 bytes.
    std::string bytes() const {
        std::string out = "GGUF";
        append(&out, version_, 4);
        append(&out, tensors_, 8);
        append(&out, pairs_override_ != no_override ? pairs_override_ : pairs_, 8);
        return out + body_;
    }

    static void append(std::string* out, uint64_t value, size_t size) {
        // Lowest byte first whatever the host's byte order: 15 in 4 bytes is 0F 00 00 00. The
        // shift needs `size` to be at most 8.
        for (size_t i = 0; i < size; ++i)
            out->push_back(static_cast<char>(value >> (8 * i)));
    }
    static std::string length_prefixed(std::string_view text) {
        std::string out;
        append(&out, text.size(), 8);
        return out + std::string(text);
    }

private:
    static constexpr uint64_t no_override = ~0ull;

    GgufBuilder& scalar(std::string_view key, uint32_t type, uint64_t value, size_t size) {
        put_key(key, type);
        put(value, size);
        return *this;
    }
    void put(uint64_t value, size_t size) { append(&body_, value, size); }
    void put_string(std::string_view text) { body_ += length_prefixed(text); }
    void put_key(std::string_view key, uint32_t type) {
        // Every pair passes through here, repeated keys included, which keeps the count in step
        // with the body.
        ++pairs_;
        put_string(key);
        put(type, 4);
    }

    uint32_t version_;
    uint64_t tensors_;
    uint64_t pairs_ = 0;
    uint64_t pairs_override_ = no_override;
    std::string body_;
};
