// Strict conversion between window text (UTF-16) and program text (UTF-8): unpaired surrogates and
// invalid sequences are errors, never replaced.
#pragma once

#include <cstddef>

namespace qel {

// Heap UTF-8 copy of a NUL-terminated UTF-16 text, freed with free(); null when the text holds an
// unpaired surrogate or memory is short. `length` (optional) receives the byte count.
char* utf8_from_wide(const wchar_t* text, size_t* length = nullptr);

// Heap UTF-16 copy of `length` bytes of UTF-8, NUL-terminated, freed with free(); null when the
// bytes are not valid UTF-8 or memory is short.
wchar_t* wide_from_utf8(const char* text, size_t length);

}  // namespace qel
