/*
 * Decodes UTF-8 strictly, checks whole texts and converts them to UTF-16. The decoding rules sit
 * in utf8_character alone, which gives a size of 0 for a bad or cut-off sequence. utf8_valid walks
 * a text by those sizes, and utf8_to_utf16 runs it over the whole input first, so its own loop can
 * advance without testing for 0.
 */
#include "protocol/utf8.h"

#include <cstdint>
#include <cstring>

size_t utf8_character(const char* text, size_t length, uint32_t* code) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    if (length == 0) return 0;
    unsigned char lead = bytes[0];
    if (lead < 0x80) {
        *code = lead;
        return 1;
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
        return 0;
    }
    // The length test comes first, so bytes[1] is read only when the whole sequence fits.
    if (length <= extra || bytes[1] < low || bytes[1] > high) return 0;
    // The mask drops the length marker from the lead byte: E2 82 AC has extra 2, so 0x0F keeps 2,
    // and the loop makes 0x82, then 0x20AC.
    uint32_t value = lead & (0x3F >> extra);
    for (size_t k = 1; k <= extra; ++k) {
        if ((bytes[k] & 0xC0) != 0x80) return 0;
        value = (value << 6) | (bytes[k] & 0x3F);
    }
    *code = value;
    return extra + 1;
}

bool utf8_valid(const char* text, size_t length) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < length) {
        // Plain ASCII, eight bytes at a time.
        if (length - i >= 8) {
            uint64_t word;
            // Copying into a word avoids an unaligned read.
            memcpy(&word, bytes + i, sizeof word);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        uint32_t code;
        size_t size = utf8_character(text + i, length - i, &code);
        if (size == 0) return false;
        i += size;
    }
    return true;
}

bool utf8_to_utf16(const char* text, size_t length, utf16_unit* out, size_t capacity) {
    if (capacity == 0) return false;
    out[0] = 0;
    if (!utf8_valid(text, length)) return false;
    size_t units = 0;
    for (size_t i = 0; i < length;) {
        uint32_t code = 0;
        i += utf8_character(text + i, length - i, &code);
        size_t needed = code >= 0x10000 ? 2 : 1;
        // The extra 1 keeps room for the terminator.
        if (units + needed + 1 > capacity) {
            out[0] = 0;
            return false;
        }
        if (needed == 2) {
            // U+1F600 leaves 0xF600 here, which gives the pair D83D DE00.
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
