// The message box as the current chat's draft: saved 1.2 s after the last change, and before anything
// leaves or changes the chat.
#include "app/ui/send/send.h"

#include "app/ui/app.h"
#include "app/ui/common/window_text.h"
#include "app/ui/shell/shell.h"
#include "win/utf.h"

#include <cstring>

namespace {

constexpr UINT draft_delay_ms = 1200;

constexpr wchar_t text_draft_memory[] = L"Cannot save draft: out of memory.";
constexpr wchar_t text_draft_invalid[] = L"Cannot save draft: invalid or oversized text.";

}  // namespace

qel::UniqueMalloc<wchar_t> message_box_text(const App& app) {
    const int length = GetWindowTextLengthW(app.controls.input);
    qel::UniqueMalloc<wchar_t> text(
        static_cast<wchar_t*>(malloc((static_cast<size_t>(length) + 1) * sizeof(wchar_t))));
    if (text) GetWindowTextW(app.controls.input, text.get(), length + 1);
    return text;
}

void draft_edited(App& app) {
    if (app.send.draft_loading || !app.controls.output) return;
    app.send.draft_unsaved = true;
    SetTimer(app.window, timer_draft, draft_delay_ms, nullptr);
    InvalidateRect(app.window, nullptr, FALSE);
}

bool draft_save(App& app) {
    if (!app.send.draft_unsaved) return true;
    auto text = message_box_text(app);
    if (!text) {
        log_line(app, text_draft_memory);
        return false;
    }
    // While a message is edited, the box holds it and the draft waits aside.
    const bool editing = message_editing(app);
    size_t size = 0;
    qel::UniqueMalloc<char> utf8(
        qel::utf8_from_wide(editing ? app.send.edit.draft.c_str() : text.get(), &size));
    if (!utf8 || size > chat_draft_limit) {
        log_line(app, text_draft_invalid);
        return false;
    }
    if (!app.current->draft.assign(utf8.get(), size)) {
        log_line(app, text_draft_memory);
        return false;
    }
    if (!chat_save(&app.storage, app.current.get())) {
        log_line(app, app.storage.message);
        return false;
    }
    app.send.draft_unsaved = false;
    KillTimer(app.window, timer_draft);
    InvalidateRect(app.window, nullptr, FALSE);
    return true;
}

void draft_forget(App& app) {
    app.send.draft_unsaved = false;
    KillTimer(app.window, timer_draft);
}

void draft_show(App& app) {
    auto draft = to_display_text(app.current->draft.c_str());
    app.send.draft_loading = true;
    SetWindowTextW(app.controls.input, draft ? draft.get() : L"");
    app.send.draft_loading = false;
    app.send.draft_unsaved = false;
    KillTimer(app.window, timer_draft);
}
