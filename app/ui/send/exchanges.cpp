// Changing an exchange of the chat: a reply made again or continued, a message edited, an exchange
// deleted, and stepping through the versions that each of these keeps of what was there before.
#include "app/ui/send/send.h"

#include "app/ui/app.h"
#include "app/ui/common/window_text.h"
#include "app/ui/shell/shell.h"

#include <richedit.h>

#include <cstring>

namespace {

constexpr wchar_t text_delete_exchange[] =
    L"Delete this exchange? The chat goes on without it, and it is kept as a version: the arrows under "
    L"the chat at that point bring it back.";
constexpr wchar_t text_cannot_change[] = L"Cannot change the chat: out of memory.";

// The turn under the transcript's caret while the transcript has the focus; -1 otherwise.
long caret_turn(const App& app) {
    HWND transcript = app.controls.transcript;
    if (!transcript || GetFocus() != transcript) return -1;
    CHARRANGE selection{};
    SendMessageW(transcript, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&selection));
    return transcript_turn_at(app.transcript.map, selection.cpMin);
}

// The reply under the caret, or the last; -1 when the chat has none.
long target_reply(const App& app) {
    const long turn = caret_turn(app);
    if (turn >= 0 && turn % 2 == 1) return turn;
    const uint64_t count = app.current->history.count;
    return count >= 2 ? static_cast<long>(count - 1) : -1;
}

// The message under the caret, or the last; -1 when the chat has none.
long target_message(const App& app) {
    const long turn = caret_turn(app);
    if (turn >= 0 && turn % 2 == 0) return turn;
    const uint64_t count = app.current->history.count;
    return count >= 2 ? static_cast<long>(count - 2) : -1;
}

// The point with versions under the caret (its line, or the turn it is under), or the last one shown.
int64_t target_point(const App& app) {
    const ChatHistory& history = app.current->history;
    HWND transcript = app.controls.transcript;
    if (transcript && GetFocus() == transcript) {
        CHARRANGE selection{};
        SendMessageW(transcript, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&selection));
        if (const VersionSpan* span = transcript_versions_at(app.transcript.map, selection.cpMin))
            return static_cast<int64_t>(span->position);
        const long turn = transcript_turn_at(app.transcript.map, selection.cpMin);
        if (turn >= 0 && history_versions_at(&history, static_cast<uint64_t>(turn))) return turn;
    }
    for (uint64_t position = history.count + 1; position > 0; --position)
        if (history_versions_at(&history, position - 1)) return static_cast<int64_t>(position - 1);
    return -1;
}

// The chat changed by a command: saved with its draft, shown again. The context figure was of the
// turns shown before; the next reply tells the new one.
void chat_changed(App& app) {
    reply_figure_forget(&app.send.figures, app.current->id);
    transcript_other_turns(app);
    app.send.draft_unsaved = true;
    draft_save(app);
    render_transcript(app);
    controls_refresh(app);
}

bool uses_file(const ChatHistory& history, const char* file) {
    for (uint64_t i = 0; i <= history.count; ++i) {
        if (i < history.count) {
            const Turn& turn = history.turns[i];
            for (uint32_t f = 0; f < turn.attachment_count; ++f)
                if (strcmp(turn.attachments[f].file, file) == 0) return true;
        }
        if (const TurnVersions* versions = history_versions_at(&history, i))
            for (uint32_t v = 0; v < versions->count; ++v)
                if (uses_file(versions->others[v], file)) return true;
    }
    return false;
}

// The box shows `text` without it counting as typing.
void box_set(App& app, const wchar_t* text) {
    app.send.draft_loading = true;
    SetWindowTextW(app.controls.input, text);
    app.send.draft_loading = false;
    const int end = GetWindowTextLengthW(app.controls.input);
    SendMessageW(app.controls.input, EM_SETSEL, end, end);
}

// The edit over: the chips the edit left go (a file attached for it alone with its stored copy; the
// message's own stay the message's), and the draft's files come back.
void edit_close(App& app) {
    EditState& edit = app.send.edit;
    PendingFiles& pending = app.send.attach.pending;
    Attachment left[attachment_count_limit];
    const uint32_t count = pending_list(pending, edit.chat, left);
    pending_sent(&pending, edit.chat, std::span<const Attachment>(left, count));
    const bool here = strcmp(edit.chat, app.current->id) == 0;
    for (uint32_t i = 0; i < count; ++i)
        if (here && !chat_uses_file(app, left[i].file)) attachment_discard(app.storage.root, edit.chat, left[i]);
    for (const Attachment& file : edit.draft_files)
        pending_add(&pending, edit.chat, file);
    edit = EditState{};
    attach_refresh(app);
}

}  // namespace

bool chat_has_versions(const App& app) {
    const ChatHistory& history = app.current->history;
    for (uint64_t position = 0; position <= history.count; ++position)
        if (history_versions_at(&history, position)) return true;
    return false;
}

bool chat_uses_file(const App& app, const char* file) {
    return uses_file(app.current->history, file);
}

void reply_regenerate(App& app) {
    const long reply = target_reply(app);
    if (reply < 0 || reply_running(app)) return;
    message_edit_end(app);
    send_start(app, SendKind::regenerate, static_cast<uint64_t>(reply));
}

void reply_continue(App& app) {
    const long reply = target_reply(app);
    if (reply < 0 || reply_running(app)) return;
    message_edit_end(app);
    send_start(app, SendKind::resume, static_cast<uint64_t>(reply));
}

bool message_editing(const App& app) {
    const EditState& edit = app.send.edit;
    return edit.chat[0] && strcmp(edit.chat, app.current->id) == 0 && edit.turn < app.current->history.count;
}

void message_edit(App& app) {
    const long turn = target_message(app);
    if (turn < 0 || reply_running(app)) return;
    const Turn& message = app.current->history.turns[turn];
    auto shown = to_display_text(message.content);
    if (!shown) return;
    // Another message edited in its place: the draft from before the first comes back first.
    message_edit_end(app);
    auto draft = message_box_text(app);
    if (!draft) return;
    EditState& edit = app.send.edit;
    edit.draft = draft.get();
    memcpy(edit.chat, app.current->id, sizeof edit.chat);
    edit.turn = static_cast<uint64_t>(turn);
    // The draft's files wait aside; the message's go with it unless their chips are removed, and stay
    // the old message's too.
    PendingFiles& pending = app.send.attach.pending;
    Attachment waiting[attachment_count_limit];
    const uint32_t waiting_count = pending_list(pending, app.current->id, waiting);
    edit.draft_files.assign(waiting, waiting + waiting_count);
    pending_sent(&pending, app.current->id, std::span<const Attachment>(waiting, waiting_count));
    for (uint32_t i = 0; i < message.attachment_count; ++i)
        pending_add(&pending, app.current->id, message.attachments[i]);
    box_set(app, shown.get());
    attach_refresh(app);
    SetFocus(app.controls.input);
}

bool message_edit_last(App& app) {
    if (GetWindowTextLengthW(app.controls.input) != 0 || app.current->history.count < 2 || reply_running(app))
        return false;
    // The focus is in the box: the last message is the one edited.
    message_edit(app);
    return true;
}

bool message_edit_leave(App& app) {
    if (!message_editing(app)) return false;
    message_edit_end(app);
    return true;
}

void message_edit_end(App& app) {
    if (app.send.edit.chat[0]) {
        const std::wstring draft = app.send.edit.draft;
        const bool here = message_editing(app);
        edit_close(app);
        if (here) box_set(app, draft.c_str());
    }
}

void message_edit_sent(App& app) {
    // The edit's files went with the message; the draft's come back with its text.
    const std::wstring draft = app.send.edit.draft;
    edit_close(app);
    box_set(app, draft.c_str());
}

void version_step(App& app, int step) {
    if (reply_running(app)) return;
    const int64_t position = target_point(app);
    ChatHistory& history = app.current->history;
    const TurnVersions* versions =
        position >= 0 ? history_versions_at(&history, static_cast<uint64_t>(position)) : nullptr;
    if (!versions) return;
    const int64_t wanted = static_cast<int64_t>(versions->chosen) + step;
    if (wanted < 0 || wanted > static_cast<int64_t>(versions->count)) return;
    message_edit_end(app);
    if (!history_choose(&history, static_cast<uint64_t>(position), static_cast<uint32_t>(wanted))) {
        log_line(app, text_cannot_change);
        return;
    }
    chat_changed(app);
    // The caret stays on the point's line, so that the next step is of the same point.
    const long line = transcript_show_versions(app, static_cast<uint64_t>(position));
    HWND transcript = app.controls.transcript;
    if (line < 0 || !transcript) return;
    SetFocus(transcript);
    SendMessageW(transcript, EM_SETSEL, line, line);
    SendMessageW(transcript, EM_SCROLLCARET, 0, 0);
}

void exchange_delete_ask(App& app) {
    const long turn = caret_turn(app);
    const uint64_t count = app.current->history.count;
    if (reply_running(app) || count < 2) return;
    // A reply goes with its message: a message without its reply could not be sent or stored.
    const uint64_t exchange = turn >= 0 ? static_cast<uint64_t>(turn - turn % 2) : count - 2;
    ChatHistory& history = app.current->history;
    if (history_branch_points(&history) >= versions_nesting_limit) {
        log_line(app, versions_text_full);
        return;
    }
    if (MessageBoxW(app.window, text_delete_exchange, L"qel-ai", MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) !=
        IDYES)
        return;
    message_edit_end(app);
    ChatHistory rest{};
    const bool changed =
        history_copy(&history, exchange + 2, &rest) && history_branch(&history, exchange, &rest);
    history_clear(&rest);
    if (!changed) {
        log_line(app, text_cannot_change);
        return;
    }
    chat_changed(app);
}
