// The message box as the current chat's draft: saved 1.2 s after the last change, and before anything
// leaves or changes the chat.
#include "app/ui/send/send.h"

#include "app/ui/app.h"
#include "app/ui/common/window_text.h"
#include "app/ui/shell/shell.h"
#include "win/utf.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr UINT draft_delay_ms = 1200;
// A failed save is tried again after a pause that doubles with each failure up to a minute, until one
// works: a program that holds the file mostly lets go within moments, and a long chat (a save of 64 MB
// takes about a second) is not written over and over while the file stays held.
constexpr UINT save_retry_first_ms = 5000;
constexpr UINT save_retry_most_ms = 60000;

constexpr wchar_t text_draft_memory[] = L"Cannot save draft: out of memory.";
constexpr wchar_t text_draft_invalid[] = L"Cannot save draft: invalid or oversized text.";
constexpr wchar_t text_saved_again[] = L"The chat's unsaved changes are saved now.";

// The save failed for `why`: said once until a save works, and tried again later, unless the chat has
// grown past what a file may hold, which no retry mends (its next change tries again).
bool save_failed(App& app, const wchar_t* why) {
    SendState& send = app.send;
    send.save_error = why;
    if (!send.save_failing) log_line(app, why);
    send.save_failing = true;
    send.save_retry_ms =
        send.save_retry_ms ? std::min(2 * send.save_retry_ms, save_retry_most_ms) : save_retry_first_ms;
    if (send.unsaved_bytes <= storage_document_limit)
        SetTimer(app.window, timer_draft, send.save_retry_ms, nullptr);
    InvalidateRect(app.window, nullptr, FALSE);
    return false;
}

// Nothing of the current chat is waiting to be saved any more.
void save_settled(App& app) {
    SendState& send = app.send;
    send.draft_unsaved = false;
    send.save_failing = false;
    send.save_error.clear();
    send.unsaved_bytes = 0;
    send.save_retry_ms = 0;
    KillTimer(app.window, timer_draft);
}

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
    SendState& send = app.send;
    if (!send.draft_unsaved) return true;
    auto text = message_box_text(app);
    if (!text) return save_failed(app, text_draft_memory);
    // While a message is edited, the box holds it and the draft waits aside.
    const bool editing = message_editing(app);
    size_t size = 0;
    qel::UniqueMalloc<char> utf8(qel::utf8_from_wide(editing ? send.edit.draft.c_str() : text.get(), &size));
    if (!utf8 || size > chat_draft_limit) return save_failed(app, text_draft_invalid);
    if (!app.current->draft.assign(utf8.get(), size)) return save_failed(app, text_draft_memory);
    if (!chat_save(&app.storage, app.current.get(), &send.unsaved_bytes))
        return save_failed(app, app.storage.message);
    if (send.save_failing) log_line(app, text_saved_again);
    save_settled(app);
    InvalidateRect(app.window, nullptr, FALSE);
    return true;
}

void draft_forget(App& app) {
    save_settled(app);
}

void draft_show(App& app) {
    auto draft = to_display_text(app.current->draft.c_str());
    app.send.draft_loading = true;
    SetWindowTextW(app.controls.input, draft ? draft.get() : L"");
    app.send.draft_loading = false;
    save_settled(app);
}
