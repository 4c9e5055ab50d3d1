// The send flow: the request built from the chat and the message box, the reply growing in the
// transcript, and storing it (or dropping it and keeping the message) when it ends.
#include "app/ui/send/send.h"

#include "app/ui/app.h"
#include "app/ui/common/window_text.h"
#include "app/ui/shell/shell.h"
#include "protocol/attachment.h"
#include "protocol/context.h"
#include "protocol/utf8.h"
#include "win/utf.h"

#include <richedit.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <string>

namespace {

constexpr wchar_t text_too_long[] = L"This message is longer than 262,144 bytes. Shorten it or split it.";
constexpr wchar_t text_chat_full[] = L"This chat is full (64 MB). Start a new chat to go on.";
constexpr wchar_t text_cannot_create[] = L"Cannot create request.";
constexpr wchar_t text_out_of_memory[] = L"Cannot create request: invalid UTF-8 or out of memory.";
constexpr wchar_t text_waiting[] = L"Waiting for reply...";
constexpr wchar_t text_no_worker[] = L"Cannot start the local request worker.";
constexpr wchar_t text_stopped_kept[] = L"Generation stopped. Your draft was retained.";
constexpr wchar_t text_cannot_store[] = L"Cannot store answer: invalid UTF-8 or out of memory.";
constexpr wchar_t text_request_failed[] = L"Request failed.";
constexpr wchar_t text_worker_lost[] = L"The local request ended without a reply.";
constexpr wchar_t text_reading[] = L"Reading the conversation... %d%%";
constexpr wchar_t text_ended_thinking[] = L"The reply ended while the model was still thinking.";
constexpr wchar_t text_cannot_end_thinking[] = L"This engine cannot end thinking early.";
constexpr wchar_t text_stopped_unchanged[] = L"Generation stopped. The chat was left as it was.";
constexpr wchar_t text_resumed_too_long[] =
    L"The reply would be longer than 262,144 bytes with its new text, which was not kept.";

// The window's end of an exchange: idle again, its own handles to the stop event and the worker
// closed, every turn to be shown again.
void exchange_end(App& app) {
    SendState& send = app.send;
    send.busy = false;
    send.reply.request = nullptr;
    app.transcript.shown_end = UINT64_MAX;
    send.reply.stop_event.reset();
    send.reply.worker.reset();
    controls_refresh(app);
}

void log_converted(App& app, const char* text) {
    auto shown = to_display_text(text);
    log_line(app, shown ? shown.get() : text_request_failed);
}

// The transcript shows the chat as stored (every change of it ends that way); the exchange is added
// at its end, written as the stored chat will be, so storing the reply changes only what differs. A
// new chat's header gives way to a document of the exchange alone, whose last mark (which takes the
// look of the paragraph it ends) is written as a whole chat's is.
void exchange_show(App& app, const StreamRequest& request) {
    ReplyView& reply = app.send.reply;
    const bool first_exchange = std::min(app.current->history.count, app.transcript.shown_end) == 0 &&
                                !app.current->history.end_versions;
    transcript_actions_remove(app);
    reply.exchange_start = first_exchange ? 0 : transcript_last(app);
    RtfBuilder head(app.transcript.code_face);
    head.run(L"You\r\n", RunStyle::label_user);
    transcript_message(app, head, request.user_text, request.attachments, request.attachment_count,
                       reply.exchange_start, -1);
    head.run(L"Assistant\r\n", RunStyle::label_assistant);
    reply.section_start = reply.start = reply.plain_start = reply.exchange_start + head.position();
    if (first_exchange) {
        head.run(L"", RunStyle::body);
        transcript_set_rtf(app, ST_DEFAULT, head.finish());
    } else {
        transcript_replace(app, reply.exchange_start, head.fragment());
    }
    RtfBuilder waiting(app.transcript.code_face);
    waiting.run(text_waiting, RunStyle::hint);
    transcript_replace(app, reply.start, waiting.fragment());
    transcript_scroll_to_end(app);
}

// The lines that say how a stored reply went, and the chat's figures for the status bar.
void reply_report(App& app, const StreamRequest& request) {
    if (request.context_full) {
        log_line(app, reply_text_context_full);
        if (!request.reply[0] && request.reasoning) log_line(app, text_ended_thinking);
        reply_figure_set(&app.send.figures, app.current->id, request.context_size, request.context_size);
        return;
    }
    wchar_t line[reply_line_capacity];
    reply_line(request.status == stream_stopped, app.send.last_reply_seconds,
               app.send.reply.first_text_seconds, request.timings, line);
    log_line(app, line);
    if (request.finish_length && request.status == stream_complete) log_line(app, reply_text_length_limit);
    if (!request.reply[0] && request.reasoning) log_line(app, text_ended_thinking);
    if (request.timings.present)
        reply_figure_set(&app.send.figures, app.current->id, context_used(request.timings),
                         request.context_size);
    else
        reply_figure_forget(&app.send.figures, app.current->id);
}

// The encoded size of files in a request: base64 makes four bytes of three.
uint64_t encoded_bytes(const Attachment* files, uint32_t count) {
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < count; ++i)
        bytes += (files[i].bytes + 2) / 3 * 4 + 64;
    return bytes;
}

// The oldest exchange a request may start at so that its files, with the new message's, stay
// within what one request body may hold; later than `first` when older pictures would not fit.
uint64_t first_within_body(const ChatHistory& history, uint64_t first, uint64_t room) {
    uint64_t start = history.count - history.count % 2;
    while (start > first) {
        const Turn& message = history.turns[start - 2];
        const uint64_t bytes = encoded_bytes(message.attachments, message.attachment_count);
        if (bytes > room) break;
        room -= bytes;
        start -= 2;
    }
    return start;
}

// The turns of `history` before `count`, to read as a history of their own.
ChatHistory history_before(const ChatHistory& history, uint64_t count) {
    ChatHistory view = history;
    view.count = count;
    view.end_versions = nullptr;
    return view;
}

// The request built and its worker started; every refusal says why and leaves the chat and the message
// as they were. A message or an edit sends the message box and its files; a reply made again or
// continued sends its own message again.
void send_begin(App& app, SendKind kind, uint64_t position) {
    SendState& send = app.send;
    const uint16_t port = port_box_value(app);
    if (port == 0) {
        log_line(app, engine_text_enter_port);
        return;
    }
    const ChatHistory& history = app.current->history;
    const bool from_box = kind == SendKind::message || kind == SendKind::edit;
    // The turns before the exchange the request ends with.
    const uint64_t before = kind == SendKind::message ? history.count
                            : kind == SendKind::edit  ? position
                                                      : position - 1;
    // Every change but a new exchange (or the last reply continued) keeps a version.
    const bool versioned =
        kind != SendKind::message && !(kind == SendKind::resume && position + 1 == history.count);
    if (versioned && history_branch_points(&history) >= versions_nesting_limit) {
        log_line(app, versions_text_full);
        return;
    }
    Attachment files[attachment_count_limit];
    const Turn* message = from_box ? nullptr : &history.turns[before];
    const uint32_t file_count =
        message ? message->attachment_count : pending_list(send.attach.pending, app.current->id, files);
    if (message && file_count) memcpy(files, message->attachments, file_count * sizeof(Attachment));
    if (from_box && GetWindowTextLengthW(app.controls.input) == 0 && file_count == 0) return;
    bool pictures = false;
    for (uint32_t i = 0; i < file_count; ++i)
        pictures = pictures || attachment_kind_of(files[i].type) == AttachmentKind::picture;
    if (pictures && !engine_vision(app.engine)) {
        log_line(app, attach_text_no_vision);
        return;
    }
    // Text, the chat's texts and the message's files share one request body.
    const uint64_t body_room = stream_body_limit - 4 * user_text_limit;
    if (encoded_bytes(files, file_count) > body_room / 2) {
        log_line(app, attach_text_too_large_together);
        return;
    }
    auto text = from_box ? message_box_text(app) : qel::UniqueMalloc<wchar_t>();
    StreamRequest* request = !from_box || text ? stream_request_new() : nullptr;
    if (!request) {
        log_line(app, text_out_of_memory);
        return;
    }
    size_t user_length = 0;
    request->user_text =
        from_box ? qel::utf8_from_wide(text.get(), &user_length) : text_duplicate(message->content);
    if (request->user_text && !from_box) user_length = strlen(request->user_text);
    if (request->user_text && user_length > user_text_limit) {
        log_line(app, text_too_long);
        stream_request_free(request);
        return;
    }
    // A reply the chat file could not take could not be saved: the file, as saved or as the last save
    // that failed made it, keeps room for the exchange.
    const ChatIndexEntry* row = chat_index_find(&app.storage, app.current->id);
    const uint64_t chat_bytes = std::max(row ? row->size : 0, send.unsaved_bytes);
    const char* added = from_box                   ? request->user_text
                        : kind == SendKind::resume ? history.turns[position].content
                                                   : "";
    if (added && !chat_room_for_exchange(chat_bytes, added, from_box ? file_count : 0,
                                         app.settings.generation.max_tokens)) {
        log_line(app, text_chat_full);
        stream_request_free(request);
        return;
    }
    const Workspace& workspace = current_workspace(app);
    NamedPrompt prompt = {workspace.name, workspace.master_prompt};
    // Only the newest exchanges that can fit the context at all go into the request: its cost follows
    // the context, not the chat's length. A reply continued goes with its message whatever is left out.
    request->context_tokens = engine_context_tokens(app.engine);
    const ChatHistory earlier = history_before(history, before);
    const size_t resumed_length = kind == SendKind::resume ? strlen(history.turns[position].content) : 0;
    uint64_t first =
        request->user_text
            ? fit_first_candidate(earlier, strlen(workspace.master_prompt) + user_length + resumed_length,
                                  context_prompt_budget(request->context_tokens ? request->context_tokens
                                                                                : context_default_tokens,
                                                        app.settings.generation.max_tokens))
            : 0;
    first = first_within_body(earlier, first, body_room / 2 - encoded_bytes(files, file_count));
    request->earlier_exchanges = static_cast<uint32_t>(first / 2);
    if (file_count) {
        request->attachments = static_cast<Attachment*>(malloc(file_count * sizeof(Attachment)));
        if (request->attachments) {
            memcpy(request->attachments, files, file_count * sizeof(Attachment));
            request->attachment_count = file_count;
        }
    }
    // The files are read from the chat's folder as the request is built; an engine without vision gets
    // the chat's earlier pictures left out, as it could not read them.
    const AttachmentPlace place{app.storage.root, app.current->id, engine_vision(app.engine)};
    const AttachmentSource source{attachment_load_from, const_cast<AttachmentPlace*>(&place)};
    const RequestFiles request_files{&source, request->attachments, request->attachment_count};
    const ChatHistory through = history_before(history, position + 1);
    const bool ready = request->user_text && request->attachment_count == file_count;
    request->body = !ready ? nullptr
                    : kind == SendKind::resume
                        ? request_build_continue(&through, first, &prompt, &app.settings.generation, &source)
                        : request_build_streamed(&earlier, first, &prompt, request->user_text,
                                                 &app.settings.generation, &request_files);
    if (!request->body) {
        log_line(app, text_out_of_memory);
        stream_request_free(request);
        return;
    }
    request->port = port;
    strcpy(request->key, engine_request_key(app.engine, port, app.settings.engine));
    request->owner = app.window;
    request->stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The window keeps its own handle to the stop event: the worker may free the request (and close
    // the request's handle) before the window hears of it.
    HANDLE own_stop = nullptr;
    if (!request->stop_event ||
        !DuplicateHandle(GetCurrentProcess(), request->stop_event, GetCurrentProcess(), &own_stop, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        stream_request_free(request);
        log_line(app, text_cannot_create);
        return;
    }

    send.reply = ReplyView{};
    send.reply.request = request;
    send.reply.stop_event.reset(own_stop);
    send.reply.send_time = GetTickCount64();
    send.reply.kind = kind;
    send.reply.position = position;
    if (kind == SendKind::resume) send.reply.resumed = history.turns[position].content;
    send.busy = true;
    engine_reply_started(&app.engine);
    controls_refresh(app);
    log_line(app, text_waiting);
    // The exchange streams in place of the turns it will change.
    if (kind != SendKind::message) {
        app.transcript.shown_end = before;
        render_transcript(app);
    }
    exchange_show(app, *request);

    HANDLE worker = nullptr;
    if (!stream_start(request, &worker)) {
        exchange_end(app);
        render_transcript(app);
        log_line(app, text_no_worker);
        stream_request_free(request);
        return;
    }
    send.reply.worker.reset(worker);
    // The files went with the message (the worker's request holds them from now on): taken away now,
    // they could not be stored with it.
    if (from_box)
        pending_sent(&send.attach.pending, app.current->id, std::span<const Attachment>(files, file_count));
    attach_refresh(app);
}

// A continued reply's thinking: the earlier request's, then this one's, parted by a blank line.
std::string resumed_thinking(const char* before, const char* now) {
    std::string thought = before ? before : "";
    if (now && now[0]) {
        if (!thought.empty()) thought += "\n\n";
        thought += now;
    }
    return thought;
}

// The turns the send made, stored in the chat: 0, the chat as it was, when they cannot be.
bool reply_store(ChatHistory* history, const StreamRequest& request, SendKind kind, uint64_t position,
                 double thinking_seconds) {
    const char* reply = request.reply;
    const char* reasoning = request.reasoning;
    if (kind == SendKind::resume) {
        // The new text after the reply so far, and what the model thought in this request after what
        // it thought before.
        const Turn& cut = history->turns[position];
        std::string joined = std::string(cut.content) + reply;
        std::string thought = resumed_thinking(cut.reasoning, reasoning);
        if (joined.size() > turn_content_limit || thought.size() > turn_content_limit) return false;
        ChatHistory tail{};
        bool stored = history_append(&tail, role_assistant, joined.c_str(), thought.c_str());
        if (stored) tail.turns[0].thinking_seconds = cut.thinking_seconds + (reasoning ? thinking_seconds : 0);
        if (stored && position + 1 == history->count) {
            // The last reply grows in place: what it said before is all still there.
            Turn& grown = history->turns[position];
            std::swap(grown.content, tail.turns[0].content);
            std::swap(grown.reasoning, tail.turns[0].reasoning);
            grown.thinking_seconds = tail.turns[0].thinking_seconds;
            history->bytes += strlen(grown.content) - strlen(tail.turns[0].content);
        } else {
            stored = stored && history_branch(history, position, &tail);
        }
        history_clear(&tail);
        return stored;
    }
    const uint64_t turns = history->count;
    ChatHistory tail{};
    ChatHistory* into = kind == SendKind::message ? history : &tail;
    bool stored =
        (kind == SendKind::regenerate || history_append(into, role_user, request.user_text, nullptr,
                                                        request.attachments, request.attachment_count)) &&
        history_append(into, role_assistant, reply, reasoning);
    if (stored) into->turns[into->count - 1].thinking_seconds = reasoning ? thinking_seconds : 0;
    if (kind == SendKind::message) {
        if (!stored) history_truncate(history, turns);
    } else {
        stored = stored && history_branch(history, position, &tail);
        history_clear(&tail);
    }
    return stored;
}

bool wait_for_props(App& app, bool message, SendKind kind, uint64_t position) {
    if (engine_props_known(app.engine)) return false;
    SendWaiting& waiting = app.send.waiting;
    waiting = {true, message, kind, position, app.current->history.count, {}};
    memcpy(waiting.chat, app.current->id, sizeof waiting.chat);
    engine_props_ask(&app.engine, app.host);
    return true;
}

}  // namespace

void send_waiting_check(App& app) {
    const SendWaiting waiting = app.send.waiting;
    if (!waiting.waiting) return;
    const bool same = !app.send.busy && app.engine.state == engine_ready &&
                      strcmp(waiting.chat, app.current->id) == 0 && waiting.turns == app.current->history.count;
    if (same && !engine_props_known(app.engine)) return;
    app.send.waiting = SendWaiting{};
    if (!same) return;
    if (waiting.message)
        send_message(app);
    else
        send_start(app, waiting.kind, waiting.position);
}

void send_start(App& app, SendKind kind, uint64_t position) {
    if (app.send.busy || app.engine.state != engine_ready || wait_for_props(app, false, kind, position)) return;
    pending_edits_commit(app);
    send_begin(app, kind, position);
    // The message is kept as the draft once the request has gone, while the engine reads it: the save
    // rewrites the whole chat file, which in a long chat takes longer than sending. A failure is logged
    // and a reply goes on; storing it saves the chat again.
    draft_save(app);
}

void send_message(App& app) {
    if (app.send.busy || app.engine.state != engine_ready || wait_for_props(app, true, SendKind::message, 0))
        return;
    pending_edits_commit(app);
    if (message_editing(app))
        send_begin(app, SendKind::edit, app.send.edit.turn);
    else
        send_begin(app, SendKind::message, 0);
    // The message is kept as the draft once the request has gone, while the engine reads it: the save
    // rewrites the whole chat file, which in a long chat takes longer than sending. A failure is logged
    // and a reply goes on; storing it saves the chat again.
    draft_save(app);
}

void reply_stop(App& app) {
    stream_stop(app.host);
}

namespace {

// The line in the reply's place while the engine reads the prompt.
void progress_show(App& app, int percent) {
    ReplyView& reply = app.send.reply;
    if (percent == reply.progress_shown) return;
    wchar_t line[64];
    swprintf(line, sizeof line / sizeof line[0], text_reading, percent);
    RtfBuilder rtf(app.transcript.code_face);
    rtf.run(line, RunStyle::hint);
    transcript_replace(app, reply.section_start, rtf.fragment());
    reply.progress_shown = percent;
}

// How long the reply has thought, from its first thinking until now (a tenth of a second at least, so
// its heading gives a time); 0 for thinking never shown on its own, which came with the answer and
// was not timed: its heading just names it.
double thinking_time(const ReplyView& reply) {
    return reply.thinking_shown ? std::max(0.05, (GetTickCount64() - reply.thinking_tick) / 1000.0) : 0;
}

// The thinking so far under "Thinking...", written as it grows.
void thinking_grow(App& app, const char* thinking) {
    ReplyView& reply = app.send.reply;
    if (!reply.thinking_shown) {
        RtfBuilder rtf(app.transcript.code_face);
        long heading_end = 0;
        transcript_thinking_section(rtf, -1, nullptr, &heading_end);
        transcript_replace(app, reply.section_start, rtf.fragment());
        reply.thinking_shown = true;
        reply.thinking_tick = GetTickCount64();
    }
    // Only what is new is converted and added: the thinking can be as long as a reply. Snapshots hold
    // whole characters, and a line break cut between CR and LF is already shown by the CR.
    const size_t size = strlen(thinking);
    if (size <= reply.thinking_bytes) return;
    size_t from = reply.thinking_bytes;
    if (from > 0 && thinking[from - 1] == '\r' && thinking[from] == '\n') ++from;
    reply.thinking_bytes = size;
    if (from == size) return;
    auto shown = to_display_text(thinking + from);
    if (!shown) return;
    transcript_append(app, shown.get(), RunStyle::thinking);
    transcript_scroll_to_end(app);
}

// The thinking is over: its heading says how long it took, and its text is folded away unless the view
// shows every reply's thinking. The answer starts after it.
void thinking_fold(App& app, const char* thinking) {
    ReplyView& reply = app.send.reply;
    reply.answering = true;
    if (!thinking) return;  // the model did not think
    reply.thinking_seconds = thinking_time(reply);
    RtfBuilder rtf(app.transcript.code_face);
    long heading_end = 0;
    transcript_thinking_section(rtf, reply.thinking_seconds, app.settings.show_thinking ? thinking : nullptr,
                                &heading_end);
    transcript_replace(app, reply.section_start, rtf.fragment());
    reply.start = reply.plain_start = reply.section_start + rtf.position();
    reply.text_shown = true;
}

}  // namespace

bool reply_thinking(const App& app) {
    const ReplyView& reply = app.send.reply;
    return app.send.busy && reply.thinking_shown && !reply.answering && reply.id[0] && !reply.answer_asked;
}

bool reply_answer_now(App& app) {
    ReplyView& reply = app.send.reply;
    HANDLE stop = reply.stop_event.get();
    if (!reply_thinking(app) || !stop || WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return false;
    const uint16_t port = port_box_value(app);
    auto* end = new (std::nothrow) ThinkingEnd{app.window, port, {}, {}, false};
    if (!end) return false;
    strcpy(end->key, engine_request_key(app.engine, port, app.settings.engine));
    memcpy(end->id, reply.id, sizeof end->id);
    if (!thinking_end_start(end)) {
        delete end;
        log_line(app, text_cannot_end_thinking);
        return true;
    }
    reply.answer_asked = true;
    controls_refresh(app);
    return true;
}

void on_thinking_ended(App& app, ThinkingEnd* end) {
    std::unique_ptr<ThinkingEnd> owned(end);
    // Only while the reply it was for still streams: an answer that came anyway needs no line.
    const ReplyView& reply = app.send.reply;
    if (end->accepted || !app.send.busy || strcmp(reply.id, end->id) != 0) return;
    log_line(app, text_cannot_end_thinking);
}

void on_reply_text(App& app, ReplySnapshot* snapshot) {
    std::unique_ptr<ReplySnapshot, decltype(&reply_snapshot_free)> owned(snapshot, reply_snapshot_free);
    ReplyView& reply = app.send.reply;
    if (!app.send.busy || !reply.request) return;
    if (snapshot->id[0] && !reply.id[0]) memcpy(reply.id, snapshot->id, sizeof reply.id);
    const char* text = snapshot->text;
    // A reply continued shows what it said before the new text.
    std::string joined;
    if (!reply.resumed.empty() && text[0]) {
        joined = reply.resumed + text;
        text = joined.c_str();
    }
    const bool answer = text[0] != '\0';
    if (!answer && !snapshot->thinking) {
        if (snapshot->progress >= 0 && !reply.thinking_shown && !reply.text_shown)
            progress_show(app, snapshot->progress);
        return;
    }
    if (reply.first_text_seconds == 0)
        reply.first_text_seconds = (GetTickCount64() - reply.send_time) / 1000.0;
    if (!answer) {
        if (!reply.answering) thinking_grow(app, snapshot->thinking);
        return;
    }
    if (!reply.answering) {
        thinking_fold(app, snapshot->thinking);
        controls_refresh(app);  // Answer now is over
    }
    if (!reply.text_shown) {
        transcript_clear_from(app, reply.start);
        reply.text_shown = true;
    }
    // Blocks complete by now show formatted in place of their plain text: each costs what it holds,
    // and storing the reply later leaves them as they are.
    const size_t size = strlen(text);
    reply_blocks_scan(&reply.blocks, text, size);
    if (reply.blocks.end > reply.formatted) {
        RtfBuilder rtf(app.transcript.code_face);
        rtf.markdown(text + reply.formatted, reply.blocks.end - reply.formatted, reply.formatted > 0);
        transcript_replace(app, reply.plain_start, rtf.fragment());
        reply.plain_start += rtf.position();
        reply.formatted = reply.blocks.end;
        reply.plain_shown = 0;
    }
    // The block still being written, as plain text after the blank line that will part it from the
    // blocks before it.
    auto tail = to_display_text(text + reply.formatted);
    if (!tail) return;
    std::wstring shown = reply.formatted > 0 ? L"\r\n" : L"";
    shown += tail.get();
    if (shown.size() > reply.plain_shown)
        transcript_append(app, shown.c_str() + reply.plain_shown, RunStyle::body);
    reply.plain_shown = shown.size();
    transcript_scroll_to_end(app);
}

void on_reply_finished(App& app, StreamRequest* request) {
    const bool text_valid =
        request->status != stream_failed && request->reply &&
        utf8_valid(request->reply, strlen(request->reply)) &&
        (!request->reasoning || utf8_valid(request->reasoning, strlen(request->reasoning)));
    // The thinking's time, as its heading said; a reply that ended while thinking thought until now.
    ReplyView& reply = app.send.reply;
    const double thinking_seconds = reply.answering ? reply.thinking_seconds : thinking_time(reply);
    const SendKind kind = reply.kind;
    const bool from_box = kind == SendKind::message || kind == SendKind::edit;
    ChatHistory& history = app.current->history;
    const uint64_t turns = history.count;
    // A refusal that named the engine's context holds for the next send too.
    if (request->context_learned) engine_context_learned(&app.engine, request->context_size);
    exchange_end(app);

    const bool too_long = kind == SendKind::resume && text_valid &&
                          (strlen(history.turns[reply.position].content) + strlen(request->reply) >
                               turn_content_limit ||
                           resumed_thinking(history.turns[reply.position].reasoning, request->reasoning).size() >
                               turn_content_limit);
    // Versions kept where the chat ended go with the new message: its line moves under it.
    const bool ended_with_versions = history.end_versions != nullptr;
    const bool stored = text_valid && reply_store(&history, *request, kind, reply.position, thinking_seconds);
    if (stored) {
        app.send.last_reply_seconds = (GetTickCount64() - app.send.reply.send_time) / 1000.0;
        reply_report(app, *request);
        // Cut short, it can be continued; whatever else changed the chat, the last reply is another.
        app.current->reply_cut =
            request->finish_length || request->context_full || request->status == stream_stopped;
        if (kind == SendKind::message) {
            SetWindowTextW(app.controls.input, L"");
        } else if (kind == SendKind::edit) {
            message_edit_sent(app);
        }
        // Only the first exchange names the chat, and only one the user has not named; later ones
        // leave the tree and the tabs as they are. A message of files alone is named by its first.
        const char* naming = request->user_text[0] || request->attachment_count == 0
                                 ? request->user_text
                                 : request->attachments[0].name;
        const bool named = kind == SendKind::message && turns == 0 &&
                           strcmp(app.current->title, chat_default_title) == 0 &&
                           chat_title_from_message(naming, app.current->title);
        app.send.draft_unsaved = true;
        draft_save(app);
        if (named) chat_titled(app);
        if (app.transcript.render_pending || kind != SendKind::message || ended_with_versions)
            render_transcript(app);
        else
            transcript_show_from(app, turns, reply.exchange_start, reply.start, reply.plain_start);
    } else {
        // The message stays to be sent again, and its files with it.
        if (from_box) {
            for (uint32_t i = 0; i < request->attachment_count; ++i)
                pending_add(&app.send.attach.pending, app.current->id, request->attachments[i]);
        }
        attach_refresh(app);
        render_transcript(app);
        if (request->status == stream_stopped && !too_long)
            log_line(app, from_box ? text_stopped_kept : text_stopped_unchanged);
        else if (too_long)
            log_line(app, text_resumed_too_long);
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
    if (!app.send.busy || !app.send.reply.request) return;
    wchar_t line[reply_line_capacity];
    left_out_line(fit->sent, fit->total, line);
    log_line(app, line);
}

void reply_worker_check(App& app) {
    // A worker that could not post its result has freed it and ended: the window must not wait for
    // it, and its own stop-event handle is still its own to close.
    const ReplyView& reply = app.send.reply;
    if (!app.send.busy || !reply.worker || WaitForSingleObject(reply.worker.get(), 0) != WAIT_OBJECT_0)
        return;
    MSG pending;
    if (PeekMessageW(&pending, app.window, msg_reply_finished, msg_reply_finished, PM_NOREMOVE)) return;
    exchange_end(app);
    render_transcript(app);
    log_line(app, text_worker_lost);
}
