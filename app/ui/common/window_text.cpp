/*
 * Converts stored UTF-8 into text that Windows controls show with proper line breaks, and puts
 * plain text on the clipboard. A Shown keeps the converted text, or falls back to the caller's.
 */
#include "app/ui/common/window_text.h"

#include "win/utf.h"

#include <cstring>
#include <cwchar>

namespace {

constexpr int clipboard_attempts = 10;
constexpr DWORD clipboard_retry_ms = 10;

}  // namespace

qel::UniqueMalloc<wchar_t> to_display_text(const char* utf8) {
    qel::UniqueMalloc<wchar_t> wide(qel::wide_from_utf8(utf8, strlen(utf8)));
    if (!wide) return nullptr;
    const size_t length = wcslen(wide.get());
    // Sized for the worst case, in which every character is an LF that gains a CR, plus the
    // terminator.
    qel::UniqueMalloc<wchar_t> out(static_cast<wchar_t*>(malloc((2 * length + 1) * sizeof(wchar_t))));
    if (!out) return nullptr;
    size_t n = 0;
    for (size_t i = 0; i < length; ++i) {
        // An LF at the very start has no character before it, so the index is tested first. "a\nb"
        // becomes four characters, and an existing CR LF stays as it is.
        if (wide.get()[i] == L'\n' && (i == 0 || wide.get()[i - 1] != L'\r')) out.get()[n++] = L'\r';
        out.get()[n++] = wide.get()[i];
    }
    out.get()[n] = L'\0';
    return out;
}

// Only the pointer to the fallback is kept, so that text must outlive this object.
Shown::Shown(const char* utf8, const wchar_t* fallback) : fallback_(fallback) {
    if (auto shown = to_display_text(utf8)) text_ = shown.get();
}

bool clipboard_put(HWND owner, const std::wstring& text) {
    const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    // The clipboard takes only movable memory, hence the lock around the copy.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!block) return false;
    void* locked = GlobalLock(block);
    if (!locked) {
        GlobalFree(block);
        return false;
    }
    memcpy(locked, text.c_str(), bytes);
    GlobalUnlock(block);
    // Another program (a clipboard manager, say) may hold the clipboard for a moment.
    bool open = false;
    // Ten attempts, each failure followed by a 10 ms sleep, hold up the calling thread for roughly
    // a tenth of a second at least before giving up.
    for (int attempt = 0; attempt < clipboard_attempts && !(open = OpenClipboard(owner)); ++attempt)
        Sleep(clipboard_retry_ms);
    bool handed_over = false;
    if (open) {
        handed_over = EmptyClipboard() && SetClipboardData(CF_UNICODETEXT, block);
        CloseClipboard();
    }
    // After a successful SetClipboardData the system owns the block, and freeing it here would
    // damage the clipboard. In every other case it is still ours.
    if (!handed_over) GlobalFree(block);
    return handed_over;
}
