// Window text from stored UTF-8 text, and plain text onto the clipboard.
#pragma once

#include "win/unique.h"

#include <windows.h>

#include <string>

// Strict UTF-8 to UTF-16 with every LF not preceded by a CR turned into CR LF; null when the text is
// not valid UTF-8 or memory is short.
qel::UniqueMalloc<wchar_t> to_display_text(const char* utf8);

// A stored text for display, or `fallback` when it cannot be converted or is empty.
class Shown {
public:
    Shown(const char* utf8, const wchar_t* fallback);
    const wchar_t* text() const { return text_.empty() ? fallback_ : text_.c_str(); }

private:
    std::wstring text_;
    const wchar_t* fallback_;
};

// `text` on the clipboard as CF_UNICODETEXT; false when it could not be handed over.
bool clipboard_put(HWND owner, const std::wstring& text);
