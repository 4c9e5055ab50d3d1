// The conversation as the user sees it: sending, the reply growing in the transcript, storing or
// dropping it when it ends, the transcript of the current chat, and the draft saving itself.
#include "app/ui/transcript/transcript.h"

#include "app/ui/shell/window_internal.h"
#include "win/utf.h"

#include <richedit.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

constexpr wchar_t text_limit[] = L"Message or conversation limit reached. Shorten the message or choose New.";
constexpr wchar_t text_cannot_create[] = L"Cannot create request.";
constexpr wchar_t text_waiting[] = L"Waiting for reply...";
constexpr wchar_t text_no_worker[] = L"Cannot start the local request worker.";
constexpr wchar_t text_stopped_kept[] = L"Generation stopped. Your draft was retained.";
constexpr wchar_t text_cannot_store[] = L"Cannot store answer: invalid UTF-8 or out of memory.";
constexpr wchar_t text_request_failed[] = L"Request failed.";
constexpr wchar_t text_draft_memory[] = L"Cannot save draft: out of memory.";
constexpr wchar_t text_draft_invalid[] = L"Cannot save draft: invalid or oversized text.";
constexpr wchar_t text_worker_lost[] = L"The local request ended without a reply.";
constexpr size_t title_limit = chat_title_limit;

struct Free {
    void operator()(void* p) const { free(p); }
};
using Text = std::unique_ptr<wchar_t, Free>;
using Bytes = std::unique_ptr<char, Free>;

// The message box's whole text.
Text input_text(const App& app) {
    int length = GetWindowTextLengthW(app.controls.input);
    auto* text = static_cast<wchar_t*>(malloc((static_cast<size_t>(length) + 1) * sizeof(wchar_t)));
    if (text) GetWindowTextW(app.controls.input, text, length + 1);
    return Text(text);
}

LONG transcript_end(const App& app) {
    return static_cast<LONG>(SendMessageW(app.controls.transcript, WM_GETTEXTLENGTH, 0, 0));
}

void scroll_to_end(const App& app) {
    SendMessageW(app.controls.transcript, EM_SCROLLCARET, 0, 0);
}

// The first exchange names a new chat: at most 240 bytes, cut before a continuation byte, line
// breaks as spaces.
void title_from(const char* user_text, char (&title)[chat_title_limit + 1]) {
    size_t cut = std::min(strlen(user_text), title_limit);
    while (cut > 0 && (static_cast<unsigned char>(user_text[cut]) & 0xC0) == 0x80)
        --cut;
    memcpy(title, user_text, cut);
    title[cut] = '\0';
    for (char* c = title; *c; ++c)
        if (*c == '\r' || *c == '\n') *c = ' ';
}

// The window's end of an exchange: idle again, its own handle to the stop event closed.
void end_exchange(App& app) {
    app.busy = false;
    app.active_request = nullptr;
    if (app.stop_event) CloseHandle(app.stop_event);
    app.stop_event = nullptr;
    if (app.worker) CloseHandle(app.worker);
    app.worker = nullptr;
    controls_refresh(app);
}

void log_converted(App& app, const char* text) {
    Text shown(to_display_text(text));
    log_line(app, shown ? shown.get() : text_request_failed);
}

}  // namespace

wchar_t* to_display_text(const char* utf8) {
    Text wide(qel::wide_from_utf8(utf8, strlen(utf8)));
    if (!wide) return nullptr;
    size_t length = wcslen(wide.get());
    auto* out = static_cast<wchar_t*>(malloc((2 * length + 1) * sizeof(wchar_t)));
    if (!out) return nullptr;
    size_t n = 0;
    for (size_t i = 0; i < length; ++i) {
        if (wide.get()[i] == L'\n' && (i == 0 || wide.get()[i - 1] != L'\r')) out[n++] = L'\r';
        out[n++] = wide.get()[i];
    }
    out[n] = L'\0';
    return out;
}

void append_run(App& app, const wchar_t* text, RunStyle style) {
    HWND transcript = app.controls.transcript;
    CHARFORMAT2W format{};
    format.cbSize = sizeof format;
    format.dwMask = CFM_BOLD | CFM_COLOR | CFM_FACE | CFM_SIZE;
    struct Look {
        bool bold;
        LONG twips;
        COLORREF colour;
    };
    static constexpr Look looks[] = {
        {true, 200, RGB(0x31, 0x4C, 0x60)},   // title
        {false, 180, RGB(0x67, 0x71, 0x73)},  // hint
        {true, 180, RGB(0x67, 0x71, 0x73)},   // "You"
        {true, 180, RGB(0x31, 0x4C, 0x60)},   // "Assistant"
        {false, 200, RGB(0x2F, 0x37, 0x3A)},  // body
    };
    const Look& look = looks[static_cast<int>(style)];
    format.dwEffects = look.bold ? CFE_BOLD : 0;
    format.yHeight = look.twips;
    format.crTextColor = look.colour;
    wcscpy(format.szFaceName, L"Tahoma");
    SendMessageW(transcript, EM_SETSEL, static_cast<WPARAM>(-1), -1);
    SendMessageW(transcript, EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format));
    SendMessageW(transcript, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text));
}

void code_face_choose(App& app) {
    // Consolas comes with Windows since Vista; older or trimmed systems have Courier New.
    HDC dc = GetDC(nullptr);
    LOGFONTW wanted{};
    wanted.lfCharSet = DEFAULT_CHARSET;
    wcscpy(wanted.lfFaceName, L"Consolas");
    bool found = false;
    EnumFontFamiliesExW(
        dc, &wanted,
        [](const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM seen) -> int {
            *reinterpret_cast<bool*>(seen) = true;
            return 0;
        },
        reinterpret_cast<LPARAM>(&found), 0);
    ReleaseDC(nullptr, dc);
    strcpy(app.code_face, found ? "Consolas" : "Courier New");
}

namespace {

// Hands RTF to the transcript (the whole text, or the selection with ST_SELECTION). The control
// sizes points at the dpi the process started with, so on a monitor of another dpi the sizes are
// scaled to the window's.
void transcript_set_rtf(App& app, DWORD flags, const std::string& rtf) {
    const int started_dpi = screen_dpi();
    SETTEXTEX replace = {flags, CP_ACP};
    auto set = [&](const std::string& text) {
        SendMessageW(app.controls.transcript, EM_SETTEXTEX, reinterpret_cast<WPARAM>(&replace),
                     reinterpret_cast<LPARAM>(text.c_str()));
    };
    if (started_dpi == app.dpi)
        set(rtf);
    else
        set(rtf_scale_font_sizes(rtf, app.dpi, started_dpi));
}

// Replaces the transcript from character `first` to its end with an RTF document.
void transcript_replace(App& app, LONG first, const std::string& rtf) {
    SendMessageW(app.controls.transcript, EM_SETSEL, first, -1);
    transcript_set_rtf(app, ST_SELECTION, rtf);
}

// Turns [first, count) of the current chat into `rtf`, which starts at character `offset` of the
// transcript, and into the transcript map. User turns are shown as typed, replies as Markdown; the
// last reply's body begins at `*reply` and ends at `*after`.
void transcript_turns(App& app, RtfBuilder& rtf, uint64_t first, long offset, ParagraphMark* reply = nullptr,
                      ParagraphMark* after = nullptr) {
    const ChatHistory& history = app.current->history;
    TranscriptMap& map = app.transcript_map;
    for (uint64_t i = first; i < history.count; ++i) {
        bool user = i % 2 == 0;
        map.turn_starts.push_back(offset + rtf.position());
        rtf.run(user ? L"You\r\n" : L"Assistant\r\n",
                user ? RunStyle::label_user : RunStyle::label_assistant);
        const char* content = history.turns[i].content;
        if (user) {
            Text shown(to_display_text(content));
            if (shown) rtf.run(shown.get(), RunStyle::body);
            rtf.run(L"\r\n\r\n", RunStyle::body);
        } else {
            const size_t blocks = rtf.code_blocks().size();
            if (reply) *reply = rtf.mark();
            rtf.markdown(content, strlen(content));
            if (after) *after = rtf.mark();
            for (size_t b = blocks; b < rtf.code_blocks().size(); ++b) {
                CodeBlockSpan block = rtf.code_blocks()[b];
                block.first += offset;
                block.end += offset;
                map.code_blocks.push_back(std::move(block));
            }
            rtf.run(L"\r\n", RunStyle::body);
        }
    }
    map.turns_end = offset + rtf.position();
}

void transcript_shown(App& app) {
    SendMessageW(app.controls.transcript, EM_SETSEL, static_cast<WPARAM>(-1), -1);
    scroll_to_end(app);
    InvalidateRect(app.window, nullptr, FALSE);
    if (app.controls.tree) InvalidateRect(app.controls.tree, nullptr, TRUE);
}

// The transcript's last character: the end of the text, before the control's final mark.
LONG transcript_last(const App& app) {
    SendMessageW(app.controls.transcript, EM_SETSEL, static_cast<WPARAM>(-1), -1);
    CHARRANGE selection{};
    SendMessageW(app.controls.transcript, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&selection));
    return selection.cpMax;
}

// The control's text from character `first` to its end.
std::wstring transcript_text_from(const App& app, LONG first) {
    const LONG end = transcript_last(app);
    if (end <= first) return {};
    std::wstring text(static_cast<size_t>(end - first) + 1, L'\0');
    TEXTRANGEW range = {{first, end}, text.data()};
    auto copied = SendMessageW(app.controls.transcript, EM_GETTEXTRANGE, 0, reinterpret_cast<LPARAM>(&range));
    text.resize(static_cast<size_t>(std::max<LRESULT>(copied, 0)));
    return text;
}

// Where the reply just stored, as `rtf` writes it, first differs from what the transcript shows: a
// paragraph mark, and in a plain paragraph the characters of it that are right (`*kept`). The blocks
// shown formatted while it streamed came from the same writer; the text of the block that was still
// being written shows plain, which is right for plain paragraphs. So the transcript is right up to
// the first difference in text, except for paragraphs after the formatted blocks that are not plain.
ParagraphMark first_to_replace(const App& app, const RtfBuilder& rtf, const ParagraphMark& reply,
                               const ParagraphMark& after, long* kept) {
    const std::wstring shown = transcript_text_from(app, app.reply_start);
    const std::wstring wanted = rtf.text_from(reply.offset);
    const long same = static_cast<long>(
        std::mismatch(shown.begin(), shown.end(), wanted.begin(), wanted.end()).first - shown.begin());
    const long formatted = app.reply_plain_start - app.reply_start;
    ParagraphMark keep = reply;
    *kept = 0;
    auto passes = [&](const ParagraphMark& mark) {
        const long at = mark.position - reply.position;
        if (at > same) return false;
        keep = mark;
        const bool plain = at >= formatted && mark.plain;
        *kept = plain ? same - at : 0;
        return at < formatted || plain;
    };
    for (const ParagraphMark& mark : rtf.paragraphs())
        if (mark.position >= reply.position && !passes(mark)) return keep;
    passes(after);
    return keep;
}

// Shows turns from `first` on in place of the transcript from character `start` to its end, leaving
// the turns above as they are, and of the reply just stored what is shown right already: storing a
// reply then costs about what its last block holds, in a long chat as in a short one.
void transcript_show_from(App& app, uint64_t first, LONG start) {
    if (start < 0 || first != app.transcript_map.turn_starts.size()) {
        render_transcript(app);
        return;
    }
    transcript_map_truncate(&app.transcript_map, first);
    RtfBuilder rtf(app.code_face);
    ParagraphMark reply, after;
    transcript_turns(app, rtf, first, start, &reply, &after);
    if (first + 2 == app.current->history.count && start + reply.position == app.reply_start) {
        long kept = 0;
        const ParagraphMark from = first_to_replace(app, rtf, reply, after, &kept);
        transcript_replace(app, start + from.position + kept, rtf.fragment_from(from, kept));
    } else {
        transcript_replace(app, start, rtf.fragment());
    }
    transcript_shown(app);
}

}  // namespace

void render_transcript(App& app) {
    HWND transcript = app.controls.transcript;
    if (!transcript) return;
    RtfBuilder rtf(app.code_face);
    app.transcript_map = {};
    const ChatHistory& history = app.current->history;
    if (history.count == 0) {
        rtf.run(L"New conversation\r\n\r\n", RunStyle::title);
        rtf.run(app.engine.state == engine_ready ? L"Ready. Enter a message below.\r\n\r\n"
                                                 : L"Select a local model, then choose Load.\r\n\r\n",
                RunStyle::hint);
        rtf.run(L"Chats and drafts are saved locally.\r\n", RunStyle::hint);
    }
    transcript_turns(app, rtf, 0, 0);
    // One document in one call: appending run by run costs far more in a long chat.
    transcript_set_rtf(app, ST_DEFAULT, rtf.finish());
    transcript_shown(app);
}

bool draft_save(App& app) {
    if (!app.draft_unsaved) return true;
    Text text = input_text(app);
    if (!text) {
        log_line(app, text_draft_memory);
        return false;
    }
    size_t length = 0;
    Bytes utf8(qel::utf8_from_wide(text.get(), &length));
    if (!utf8 || length > chat_draft_limit) {
        log_line(app, text_draft_invalid);
        return false;
    }
    memcpy(app.current->draft, utf8.get(), length + 1);
    if (!chat_save(&app.storage, app.current.get())) {
        log_line(app, app.storage.message);
        return false;
    }
    app.draft_unsaved = false;
    KillTimer(app.window, timer_draft);
    InvalidateRect(app.window, nullptr, FALSE);
    return true;
}

void send_message(App& app) {
    if (app.busy || app.engine.state != engine_ready) return;
    generation_edit_commit(app);
    if (!draft_save(app)) return;
    uint16_t port = port_box_value(app);
    if (port == 0) {
        log_line(app, engine_text_enter_port);
        return;
    }
    if (GetWindowTextLengthW(app.controls.input) == 0) return;
    Text text = input_text(app);
    StreamRequest* request = text ? stream_request_new() : nullptr;
    if (!request) return;
    request->user_text = qel::utf8_from_wide(text.get());
    const Workspace& workspace = app.storage.workspaces[app.workspace_index];
    NamedPrompt prompt = {workspace.name, workspace.master_prompt};
    request->body = request->user_text ? request_build_streamed(&app.current->history, &prompt,
                                                                request->user_text, &app.settings.generation)
                                       : nullptr;
    if (!request->body) {
        log_line(app, text_limit);
        stream_request_free(request);
        return;
    }
    request->port = port;
    request->owner = app.window;
    request->context_tokens = engine_context_tokens(app.engine);
    request->stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE own_stop = nullptr;
    if (!request->stop_event ||
        !DuplicateHandle(GetCurrentProcess(), request->stop_event, GetCurrentProcess(), &own_stop, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        stream_request_free(request);
        log_line(app, text_cannot_create);
        return;
    }

    // The window keeps its own handle to the stop event: the worker may free the request (and close
    // the request's handle) before the window hears of it.
    app.stop_event = own_stop;
    app.active_request = request;
    app.first_text_seconds = 0;
    app.send_time = GetTickCount64();
    app.busy = true;
    engine_reply_started(&app.engine);
    controls_refresh(app);
    log_line(app, text_waiting);

    // The transcript shows the chat as stored (every change of it ends that way); the exchange is
    // added at its end, written as the stored chat will be, so storing the reply changes only what
    // differs. A new chat's header gives way to a document of the exchange alone, whose last mark
    // (which takes the look of the paragraph it ends) is written as a whole chat's is.
    const bool first_exchange = app.current->history.count == 0;
    app.exchange_start = first_exchange ? 0 : transcript_last(app);
    RtfBuilder head(app.code_face);
    head.run(L"You\r\n", RunStyle::label_user);
    Text shown(to_display_text(request->user_text));
    if (shown) head.run(shown.get(), RunStyle::body);
    head.run(L"\r\n\r\n", RunStyle::body);
    head.run(L"Assistant\r\n", RunStyle::label_assistant);
    app.reply_start = app.reply_plain_start = app.exchange_start + head.position();
    if (first_exchange) {
        head.run(L"", RunStyle::body);
        transcript_set_rtf(app, ST_DEFAULT, head.finish());
    } else {
        transcript_replace(app, app.exchange_start, head.fragment());
    }
    RtfBuilder waiting(app.code_face);
    waiting.run(text_waiting, RunStyle::hint);
    transcript_replace(app, app.reply_start, waiting.fragment());
    app.reply_text_shown = false;
    app.reply_blocks = {};
    app.reply_formatted = app.reply_plain_shown = 0;
    scroll_to_end(app);

    if (!stream_start(request, &app.worker)) {
        end_exchange(app);
        render_transcript(app);
        log_line(app, text_no_worker);
        stream_request_free(request);
    }
}

void on_reply_text(App& app, char* text) {
    Bytes owned(text);
    if (!app.busy || !app.active_request) return;
    if (app.first_text_seconds == 0) app.first_text_seconds = (GetTickCount64() - app.send_time) / 1000.0;
    HWND transcript = app.controls.transcript;
    if (!app.reply_text_shown) {
        SendMessageW(transcript, EM_SETSEL, app.reply_start, transcript_end(app));
        SendMessageW(transcript, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(L""));
        app.reply_text_shown = true;
    }
    // Blocks complete by now show formatted in place of their plain text: each costs what it holds,
    // and storing the reply later leaves them as they are.
    const size_t size = strlen(text);
    reply_blocks_scan(&app.reply_blocks, text, size);
    if (app.reply_blocks.end > app.reply_formatted) {
        RtfBuilder rtf(app.code_face);
        rtf.markdown(text + app.reply_formatted, app.reply_blocks.end - app.reply_formatted,
                     app.reply_formatted > 0);
        transcript_replace(app, app.reply_plain_start, rtf.fragment());
        app.reply_plain_start += rtf.position();
        app.reply_formatted = app.reply_blocks.end;
        app.reply_plain_shown = 0;
    }
    // The block still being written, as plain text after the blank line that will part it from the
    // blocks before it.
    Text tail(to_display_text(text + app.reply_formatted));
    if (!tail) return;
    std::wstring shown = app.reply_formatted > 0 ? L"\r\n" : L"";
    shown += tail.get();
    if (shown.size() > app.reply_plain_shown)
        append_run(app, shown.c_str() + app.reply_plain_shown, RunStyle::body);
    app.reply_plain_shown = shown.size();
    scroll_to_end(app);
}

void on_reply_finished(App& app, StreamRequest* request) {
    Text reply(request->status != stream_failed && request->reply ? to_display_text(request->reply)
                                                                  : nullptr);
    ChatHistory& history = app.current->history;
    const uint64_t turns = history.count, bytes = history.bytes;
    // A refusal that named the engine's context holds for the next send too.
    if (request->context_learned) engine_context_learned(&app.engine, request->context_size);
    end_exchange(app);

    bool stored = reply && history_append(&history, role_user, request->user_text) &&
                  history_append(&history, role_assistant, request->reply);
    if (stored) {
        app.last_reply_seconds = (GetTickCount64() - app.send_time) / 1000.0;
        if (request->context_full) {
            log_line(app, reply_text_context_full);
            reply_figure_set(&app.figures, app.current->id, request->context_size, request->context_size);
        } else {
            wchar_t line[reply_line_capacity];
            reply_line(request->status == stream_stopped, app.last_reply_seconds, app.first_text_seconds,
                       request->timings, line);
            log_line(app, line);
            if (request->finish_length && request->status == stream_complete)
                log_line(app, reply_text_length_limit);
            if (request->timings.present)
                reply_figure_set(&app.figures, app.current->id, context_used(request->timings),
                                 request->context_size);
        }
        SetWindowTextW(app.controls.input, L"");
        // Only the first exchange names the chat, and only one the user has not named; later ones
        // leave the tree and the tabs as they are.
        const bool named = turns == 0 && strcmp(app.current->title, chat_default_title) == 0;
        if (named) title_from(request->user_text, app.current->title);
        app.draft_unsaved = true;
        draft_save(app);
        if (named) {
            tree_rebuild(app);
            tabs_rebuild(app);
        }
        transcript_show_from(app, turns, app.exchange_start);
    } else {
        while (history.count > turns) {
            --history.count;
            free(history.turns[history.count].content);
            history.turns[history.count] = Turn{};
        }
        history.bytes = bytes;
        render_transcript(app);
        if (request->status == stream_stopped)
            log_line(app, text_stopped_kept);
        else if (request->error[0])
            log_converted(app, request->error);
        else
            log_line(app, text_cannot_store);
    }
    stream_request_free(request);
    SetFocus(app.controls.input);
}

void on_reply_fitted(App& app, ReplyFit* fit) {
    std::unique_ptr<ReplyFit> owned(fit);
    if (!app.busy || !app.active_request) return;
    wchar_t line[reply_line_capacity];
    left_out_line(fit->sent, fit->total, line);
    log_line(app, line);
}

void reply_worker_check(App& app) {
    // A worker that could not post its result has freed it and ended: the window must not wait for
    // it, and its own stop-event handle is still its own to close.
    if (!app.busy || !app.worker || WaitForSingleObject(app.worker, 0) != WAIT_OBJECT_0) return;
    MSG pending;
    if (PeekMessageW(&pending, app.window, msg_reply_finished, msg_reply_finished, PM_NOREMOVE)) return;
    end_exchange(app);
    render_transcript(app);
    log_line(app, text_worker_lost);
}
