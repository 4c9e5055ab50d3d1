#include "protocol/utf8.h"

#include <cstdint>
#include <cstring>

namespace {

bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

}  // namespace

bool utf8_valid(const char* text, size_t length) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < length) {
        // Plain ASCII, eight bytes at a time.
        if (length - i >= 8) {
            uint64_t word;
            memcpy(&word, bytes + i, sizeof word);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t extra;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            if (lead == 0xE0) low = 0xA0;   // overlong
            if (lead == 0xED) high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            if (lead == 0xF0) low = 0x90;   // overlong
            if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (length - i <= extra) return false;
        if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
        for (size_t k = 2; k <= extra; ++k)
            if (!is_continuation(bytes[i + k])) return false;
        i += extra + 1;
    }
    return true;
}

bool utf8_to_utf16(const char* text, size_t length, utf16_unit* out, size_t capacity) {
    if (capacity == 0) return false;
    out[0] = 0;
    if (!utf8_valid(text, length)) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t units = 0;
    for (size_t i = 0; i < length;) {
        unsigned char lead = bytes[i];
        uint32_t code;
        size_t extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
        code = extra == 0 ? lead : extra == 1 ? lead & 0x1F : extra == 2 ? lead & 0x0F : lead & 0x07;
        for (size_t k = 1; k <= extra; ++k)
            code = (code << 6) | (bytes[i + k] & 0x3F);
        i += extra + 1;
        size_t needed = code >= 0x10000 ? 2 : 1;
        if (units + needed + 1 > capacity) {
            out[0] = 0;
            return false;
        }
        if (needed == 2) {
            code -= 0x10000;
            out[units++] = static_cast<utf16_unit>(0xD800 + (code >> 10));
            out[units++] = static_cast<utf16_unit>(0xDC00 + (code & 0x3FF));
        } else {
            out[units++] = static_cast<utf16_unit>(code);
        }
    }
    out[units] = 0;
    return true;
}
