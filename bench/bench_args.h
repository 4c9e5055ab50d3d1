// Command-line numbers of the Windows bench programs.
#pragma once

#include <cwchar>

// A whole decimal number from `low` to `high`; false for anything else.
inline bool parse_count(const wchar_t* text, unsigned long low, unsigned long high, unsigned long* out) {
    wchar_t* end = nullptr;
    unsigned long value = wcstoul(text, &end, 10);
    if (end == text || *end || value < low || value > high) return false;
    *out = value;
    return true;
}
