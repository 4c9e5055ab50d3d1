// Strict UTF-8, as the platform's strict decoder (MultiByteToWideChar with MB_ERR_INVALID_CHARS)
// takes it: no invalid or overlong sequence, no encoded surrogate, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>

// One UTF-16 code unit: wchar_t where the windows take it, char16_t elsewhere.
#ifdef _WIN32
using utf16_unit = wchar_t;
#else
using utf16_unit = char16_t;
#endif

// The length of the valid character at the start of `length` bytes, with its code point; 0 when the
// bytes start with none.
size_t utf8_character(const char* text, size_t length, uint32_t* code);

// The empty text is valid.
bool utf8_valid(const char* text, size_t length);

// Converts `length` bytes into `out` with a terminator. Gives false, with `out` empty, when the bytes
// are not valid UTF-8 or need more than `capacity` units with the terminator.
bool utf8_to_utf16(const char* text, size_t length, utf16_unit* out, size_t capacity);
