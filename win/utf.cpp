/*
 * Both directions call the Windows converter twice, once to size the output and once to fill it,
 * and treat a differing second count as failure; the caller owns the block returned.
 */
#include "win/utf.h"

#include <windows.h>

#include <climits>
#include <cstdlib>
#include <cwchar>

namespace qel {

char* utf8_from_wide(const wchar_t* text, size_t* length) {
    size_t units = wcslen(text);
    // Keeps the byte count within an int, since one UTF-16 unit takes at most 3 bytes in UTF-8.
    if (units > INT_MAX / 4) return nullptr;
    int bytes = 0;
    if (units > 0) {
        bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(units), nullptr, 0,
                                    nullptr, nullptr);
        if (bytes <= 0) return nullptr;
    }
    auto* out = static_cast<char*>(malloc(static_cast<size_t>(bytes) + 1));
    if (!out) return nullptr;
    if (units > 0 && WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(units), out,
                                         bytes, nullptr, nullptr) != bytes) {
        free(out);
        return nullptr;
    }
    out[bytes] = '\0';
    if (length) *length = static_cast<size_t>(bytes);
    return out;
}

wchar_t* wide_from_utf8(const char* text, size_t length) {
    if (length > INT_MAX) return nullptr;
    int units = 0;
    // The converter reports an error for a length of 0, so empty input skips both calls and comes
    // out as a lone terminator.
    if (length > 0) {
        units =
            MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, static_cast<int>(length), nullptr, 0);
        if (units <= 0) return nullptr;
    }
    auto* out = static_cast<wchar_t*>(malloc((static_cast<size_t>(units) + 1) * sizeof(wchar_t)));
    if (!out) return nullptr;
    if (length > 0 && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, static_cast<int>(length), out,
                                          units) != units) {
        free(out);
        return nullptr;
    }
    out[units] = L'\0';
    return out;
}

}  // namespace qel
