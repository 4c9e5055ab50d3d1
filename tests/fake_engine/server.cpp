/*
 * Answers HTTP requests as a chat completion engine would, with replies, delays and failures taken
 * from EngineSettings. serve_connection reads one request at a time and answer routes it to a
 * handler, which sends the response itself and returns an After value that decides whether the
 * connection goes on, closes, breaks off or hangs. Connections share one Server: its settings are
 * only read here, while the cached prompt, the record file, the kept pictures and the list of
 * running streams each have their own lock. A stream being sent puts itself in that list, so that
 * a control request on another connection can find it and ask it to cut its thinking short.
 */
#include "tests/fake_engine/server.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "tests/fake_engine/http.h"
#include "tests/fake_engine/pictures.h"
#include "tests/fake_engine/reply.h"

namespace fake_engine {

// A stream being sent, which a control request finds by its id. Guarded by the server's streams_lock.
struct ActiveStream {
    // Set, like armed, before the stream is registered and not changed afterwards; only the two
    // flags below move while it is being sent.
    std::string id;
    bool armed = false;     // its request asked for reasoning control and the model's thinking is split out
    bool thinking = false;  // some of its thinking is still to be sent
    bool end_thinking = false;  // a client asked to end the thinking
};

namespace {

constexpr std::string_view json_type = "application/json; charset=utf-8";
// The code inside has to match the status that answer sends with it, 503.
constexpr std::string_view loading_body =
    "{\"error\":{\"message\":\"Loading model\",\"type\":\"unavailable_error\",\"code\":503}}";
constexpr size_t id_length = 32;
constexpr std::string_view chat_path = "/v1/chat/completions";
constexpr std::string_view control_path = "/v1/chat/completions/control";
constexpr std::string_view input_tokens_path = "/v1/chat/completions/input_tokens";
constexpr std::string_view control_done = R"({"success":true})";
constexpr std::string_view control_no_completion =
    R"({"success":false,"message":"no active completion for this id"})";
constexpr std::string_view control_not_enabled =
    R"({"success":false,"message":"reasoning control not enabled for this completion"})";
constexpr std::string_view pictures_unsupported =
    "image input is not supported - hint: if this is unexpected, you may need to provide the mmproj";
constexpr std::string_view picture_unreadable = "Failed to load image or audio file";
constexpr std::string_view bad_message = "Each message needs a string role and a content of text or of parts";
constexpr std::string_view bad_part =
    "Each content part needs the type \"text\" with a string \"text\", or \"image_url\" with an object "
    "\"image_url\" holding a string \"url\"";
// A JSON number arrives as a double, so a request may say 1e300. Capping it at a value that
// int64_t holds easily keeps the cast in answer_chat defined.
constexpr double max_tokens_limit = 1e15;
// With the pause below this bounds the wait in write_file_whole: 200 tries have 199 pauses of 5 ms
// between them, so about a second at the least.
constexpr int replace_attempts = 200;
constexpr DWORD replace_retry_ms = 5;

// Lets qel::Unique own a parsed tree. Deleting the root frees every item under it, so pointers got
// through member are valid only as long as the UniqueJson they came from.
struct JsonTraits {
    using Type = cJSON*;
    static Type invalid() { return nullptr; }
    static void close(Type json) { cJSON_Delete(json); }
};
using UniqueJson = qel::Unique<JsonTraits>;

// What happens to the connection once a response has gone out (or has been given up).
enum class After { keep_alive, close, abort, stall };

// One request and where its answer goes. The pointers and the socket are borrowed from one pass of
// serve_connection's loop, so an Exchange must not be kept beyond it.
struct Exchange {
    Server* server;
    SOCKET socket;
    const Request* request;
    LARGE_INTEGER received;  // when the request had been read whole
};

// cJSON gives null for a null object as well as for an absent name, so calls can be nested, as for
// "stream_options" and "include_usage", without a check in between.
const cJSON* member(const cJSON* object, const char* name) {
    return cJSON_GetObjectItemCaseSensitive(object, name);
}

// Only a JSON true or false counts; 1, "true" or an absent member gives the fallback.
bool flag(const cJSON* object, const char* name, bool fallback) {
    const cJSON* value = member(object, name);
    return cJSON_IsBool(value) ? cJSON_IsTrue(value) : fallback;
}

// Appends a line with the byte count, the raw request and a line break. The count tells a reader
// where a request ends even when its body holds line breaks or a line that looks like a header of
// this kind.
void record(Server* server, std::string_view raw) {
    if (server->record_path.empty()) return;
    char line[64];
    snprintf(line, sizeof line, "--- request %llu\n", static_cast<unsigned long long>(raw.size()));
    std::string block = line;
    block += raw;
    block += "\n";

    // One writer at a time, so the blocks of concurrent connections follow one another whole.
    std::lock_guard<std::mutex> lock(server->record_lock);
    // Opened per request so that the test can read, and finally delete, the file at any time.
    qel::UniqueFile file(CreateFileW(server->record_path.c_str(), FILE_APPEND_DATA,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    // A short write counts as a failure too. It is only reported: the request is still answered.
    if (!file || !WriteFile(file.get(), block.data(), static_cast<DWORD>(block.size()), &written, nullptr) ||
        written != block.size()) {
        fprintf(stderr, "fake_engine: cannot append to the record file (error %lu)\n", GetLastError());
    }
}

// A moment on the machine's counter, for a client that times what happens around it.
void note_moment(const std::wstring& path, const LARGE_INTEGER& moment, const char* what) {
    if (path.empty()) return;
    // The number is in ticks of QueryPerformanceCounter, not in milliseconds. The file is replaced
    // each time, so it holds the latest moment only.
    if (!write_file_whole(path, std::to_string(moment.QuadPart)))
        fprintf(stderr, "fake_engine: cannot write the %s file (error %lu)\n", what, GetLastError());
}

// A negative loading_ms means that loading never ends. With 0 the engine is ready at once, since
// no elapsed time is below 0.
bool loading(const Server& server) {
    if (server.settings.loading_ms < 0) return true;
    return GetTickCount64() - server.start_tick < static_cast<ULONGLONG>(server.settings.loading_ms);
}

// Sends head and body in one call. A status of 300 or more closes the connection even if the
// client would have kept it, and a failed send gives abort, as there is nobody left to close
// gracefully for.
After send_response(const Exchange& x, int64_t status, std::string_view body,
                    std::string_view location = {}) {
    bool close = status >= 300 || x.request->close;
    ResponseHead head;
    head.status = status;
    if (!body.empty()) head.content_type = json_type;
    head.content_length = static_cast<int64_t>(body.size());
    head.location = location;
    head.close = close;
    std::string bytes = response_head(head);
    bytes += body;
    if (!send_all(x.socket, bytes)) return After::abort;
    return close ? After::close : After::keep_alive;
}

// Takes the reply's number with an atomic add, so two connections cannot draw the same one. The
// same add raises the count that answer_chat reads afterwards.
std::string next_id(Server* server) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // splitmix64: distinct ids for every reply of every engine run.
    uint64_t state = server->seed + 0x9E3779B97F4A7C15ull * (server->replies.fetch_add(1) + 1);
    std::string id = "chatcmpl-";
    for (size_t i = 0; i < id_length; ++i) {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The array's size includes its terminating zero, so one less leaves the 62 letters and
        // digits: a z of 63 picks index 1, 'B'.
        id.push_back(alphabet[z % (sizeof alphabet - 1)]);
    }
    return id;
}

// Sends a reply in one piece or in dribbles, and may cut it short. An error status from
// complete_reply goes through send_response instead, untouched by the cutting and dribbling.
After send_complete(const Exchange& x, const ReplyIds& ids) {
    const EngineSettings& settings = x.server->settings;
    auto [status, body] = complete_reply(settings, ids);
    if (status != 200) return send_response(x, status, body);
    bool close = x.request->close;
    ResponseHead head;
    head.content_type = json_type;
    // The whole length is announced even when the body is cut below; that is how the client can
    // tell that bytes are missing.
    head.content_length = static_cast<int64_t>(body.size());
    head.close = close;
    std::string bytes = response_head(head);

    size_t limit = body.size();
    After after = close ? After::close : After::keep_alive;
    // Stalling wins when both are set. With a body of 500 bytes and an abort_after of 100, 100
    // bytes go out and the connection is dropped. A value beyond the body's size sends all of it,
    // but the stall or abort still follows.
    if (settings.stall_after >= 0) {
        limit = std::min(limit, static_cast<size_t>(settings.stall_after));
        after = After::stall;
    } else if (settings.abort_after >= 0) {
        limit = std::min(limit, static_cast<size_t>(settings.abort_after));
        after = After::abort;
    }
    std::string_view rest = std::string_view(body).substr(0, limit);
    // Without a delay the body joins the head and the loop below has nothing to do; with one, the
    // head goes out alone first.
    if (settings.dribble_ms == 0) {
        bytes += rest;
        rest = {};
    }
    if (!send_all(x.socket, bytes)) return After::abort;
    // The settings table accepts no piece below 1 byte; with 0 the loop would never end. Pieces of
    // 40 send a body of 100 bytes as 40, 40 and 20, with a pause before each.
    auto piece = static_cast<size_t>(settings.dribble_bytes);
    while (!rest.empty()) {
        Sleep(static_cast<DWORD>(settings.dribble_ms));
        if (!send_all(x.socket, rest.substr(0, piece))) return After::abort;
        // substr clips a piece that is too long, but remove_prefix does not, so the last, shorter
        // piece needs the min.
        rest.remove_prefix(std::min(piece, rest.size()));
    }
    return after;
}

// Ties a stream's place in the server's list to a scope, so that each way out of send_stream,
// failed sends included, takes it off again.
class StreamRegistration {
public:
    StreamRegistration(Server* server, ActiveStream* stream) : server_(server), stream_(stream) {
        std::lock_guard<std::mutex> lock(server_->streams_lock);
        server_->streams.push_back(stream_);
    }
    // Waits for the lock, so a control request that has found this stream is done with it before
    // the stream goes away.
    ~StreamRegistration() {
        std::lock_guard<std::mutex> lock(server_->streams_lock);
        std::erase(server_->streams, stream_);
    }
    // A copy would add nothing to the list, yet its destructor would remove the stream early.
    StreamRegistration(const StreamRegistration&) = delete;
    StreamRegistration& operator=(const StreamRegistration&) = delete;

private:
    Server* server_;
    ActiveStream* stream_;
};

// Notes whether the stream is still thinking once `sent` bytes of its plan are out; true when a
// client has asked to end the thinking and some of it is still to come.
bool end_thinking_now(Server* server, ActiveStream* stream, const StreamPlan& plan, size_t sent) {
    std::lock_guard<std::mutex> lock(server->streams_lock);
    // thinking_end is an offset into the plan's bytes: if it is 900, the stream still thinks with
    // 899 bytes sent and no longer with 900.
    stream->thinking = sent < plan.thinking_end;
    bool end = stream->thinking && stream->end_thinking;
    // Cleared whatever the outcome, so a request is acted on once, and one that came while the
    // last of the thinking was going out is dropped.
    stream->end_thinking = false;
    return end;
}

// Sends the plan chunk by chunk, then ends the response as the plan says. start counts the plan's
// bytes already sent, and a chunk reaches from there to its own end. ids is a copy because ending
// the thinking changes its limit.
After send_stream(const Exchange& x, ReplyIds ids, bool usage_event, bool reasoning_control) {
    const EngineSettings& settings = x.server->settings;
    StreamPlan plan = stream_plan(settings, ids, usage_event);
    // Thinking is marked from the outset if the plan has any, so a control request that arrives
    // before the first chunk is taken.
    ActiveStream active{
        .id = ids.id, .armed = reasoning_control && plan.reasoning, .thinking = plan.thinking_end > 0};
    // Declared after active and so destroyed before it: the pointer leaves the list while the
    // object still exists.
    StreamRegistration registration(x.server, &active);
    ResponseHead head;
    head.content_type = "text/event-stream";
    head.event_stream = true;
    head.close = x.request->close;
    if (!send_all(x.socket, response_head(head))) return After::abort;
    size_t start = 0;
    for (size_t next = 0; next < plan.chunks.size(); ++next) {
        // Asked before the chunk's own delay, so a request that comes during the Sleep below takes
        // effect one chunk later.
        if (end_thinking_now(x.server, &active, plan, start)) {
            // Thinking events already begun are finished (with `split` one may be under way): up to
            // their end the plan without the rest of the thinking has the same bytes.
            ids.thinking_limit =
                std::ranges::count_if(plan.thinking_starts, [&](size_t at) { return at < start; });
            // With thinking events that start at 0, 100 and 200 and 150 bytes sent, the limit is
            // 2: the second event is under way and is finished, the third is left out.
            plan = stream_plan(settings, ids, usage_event);
            // Finds the first chunk of the new plan that is not wholly sent. Sending goes on from
            // start, even if that chunk begins before it.
            next = 0;
            while (next < plan.chunks.size() && plan.chunks[next].end <= start)
                ++next;
            // The new plan has nothing beyond what is already out, so only the ending remains.
            if (next == plan.chunks.size()) break;
        }
        // Bound only after a possible rebuild, since assigning a new plan leaves references to the
        // old chunks dangling.
        const StreamChunk& chunk = plan.chunks[next];
        if (chunk.delay_ms > 0) Sleep(static_cast<DWORD>(chunk.delay_ms));
        if (!send_all(x.socket, chunk_frame(std::string_view(plan.bytes).substr(start, chunk.end - start))))
            return After::abort;
        start = chunk.end;
    }
    // The moment is read as soon as the last event is out, but written to the file only further
    // down.
    LARGE_INTEGER last_event;
    QueryPerformanceCounter(&last_event);
    // Stays in force when sending the terminating chunk fails.
    After after = After::abort;
    switch (plan.end) {
        case StreamEnd::finish:
            // With close_after_stream_ms at 0 or more the connection closes after a complete
            // response, even for a client that asked to keep it open.
            if (send_all(x.socket, last_chunk))
                after = x.request->close || settings.close_after_stream_ms >= 0 ? After::close
                                                                                : After::keep_alive;
            break;
        case StreamEnd::finish_and_close:
            if (send_all(x.socket, last_chunk)) after = After::close;
            break;
        // No terminating chunk goes out, so the client sees the response break off.
        case StreamEnd::abort:
            break;
        case StreamEnd::stall:
            after = After::stall;
            break;
    }
    // Only once the response has ended, so that noting it never delays the stream's last bytes (a
    // client that stops reading at "[DONE]" may close before a late terminating chunk).
    note_moment(x.server->stream_end_path, last_event, "stream end");
    // Waits only when the setting is what closes the connection, not when the client asked for it
    // or the plan ends in finish_and_close.
    if (plan.end == StreamEnd::finish && after == After::close && !x.request->close &&
        settings.close_after_stream_ms > 0)
        Sleep(static_cast<DWORD>(settings.close_after_stream_ms));
    return after;
}

// A JSON object, or null when the body is anything else (trailing bytes other than space included).
UniqueJson parse_object(std::string_view body) {
    const char* end = nullptr;
    // The last argument tells cJSON not to insist on a terminating zero after the JSON, as the
    // body is a view with a length. What follows the object is checked below instead: a line break
    // after it passes, a letter does not.
    UniqueJson json(cJSON_ParseWithLengthOpts(body.data(), body.size(), &end, false));
    if (!json || !cJSON_IsObject(json.get())) return {};
    for (size_t at = static_cast<size_t>(end - body.data()); at < body.size(); ++at)
        if (std::string_view(" \t\r\n").find(body[at]) == std::string_view::npos) return {};
    return json;
}

// Why a request was refused: its status and error body. Status 0: it was taken.
struct Refusal {
    int64_t status = 0;
    std::string body;
};

Refusal invalid_request(std::string_view message) {
    return {400, error_json(400, message, "invalid_request_error")};
}

// A chat request's messages, and the subtypes of their pictures in the order they came.
struct Conversation {
    std::vector<ChatMessage> messages;
    // One flat list over all messages. keep_pictures pairs it with the pictures by counting, so
    // read_parts has to add to both together.
    std::vector<std::string> picture_types;
};

// Text parts are joined by line breaks, as the engine joins them for a template that takes text;
// pictures are kept apart. Without vision a picture is refused before its URI is looked at.
Refusal read_parts(const cJSON* parts, bool vision, ChatMessage* message, Conversation* conversation) {
    const cJSON* part;
    cJSON_ArrayForEach(part, parts) {
        // A part that is no object, or whose type is missing or not a string, gives null here,
        // then an empty kind, and so ends in the refusal at the bottom.
        const char* type = cJSON_GetStringValue(member(part, "type"));
        std::string_view kind = type ? type : "";
        if (kind == "text") {
            const char* text = cJSON_GetStringValue(member(part, "text"));
            if (!text) return invalid_request(bad_part);
            // The break is added only after existing text: "a" and "b" give "a\nb", while an empty
            // first part leaves no break in front.
            if (!message->content.empty()) message->content += '\n';
            message->content += text;
        } else if (kind == "image_url") {
            if (!vision) return {500, error_json(500, pictures_unsupported, "server_error")};
            const cJSON* image_url = member(part, "image_url");
            // Looked up before image_url is known to be an object; if it is missing or a string,
            // this is null and the check below refuses the part.
            const char* url = cJSON_GetStringValue(member(image_url, "url"));
            if (!cJSON_IsObject(image_url) || !url) return invalid_request(bad_part);
            Picture picture;
            if (!picture_from_data_uri(url, &picture)) return invalid_request(picture_unreadable);
            message->pictures.push_back(std::move(picture.bytes));
            conversation->picture_types.push_back(std::move(picture.subtype));
        } else {
            return invalid_request(bad_part);
        }
    }
    return {};
}

// A missing "messages" is an empty conversation. A content is a text or an array of parts.
Refusal read_messages(const cJSON* request, bool vision, Conversation* conversation) {
    const cJSON* list = member(request, "messages");
    if (!list) return {};
    if (!cJSON_IsArray(list)) return invalid_request(bad_message);
    const cJSON* message;
    cJSON_ArrayForEach(message, list) {
        const char* role = cJSON_GetStringValue(member(message, "role"));
        const cJSON* content = member(message, "content");
        // Any string will do as a role, but a content of null is refused just as a missing one is.
        if (!cJSON_IsObject(message) || !role || !(cJSON_IsString(content) || cJSON_IsArray(content)))
            return invalid_request(bad_message);
        // For an array the content starts out empty and read_parts builds it up.
        ChatMessage read{role, cJSON_IsString(content) ? content->valuestring : ""};
        if (cJSON_IsArray(content)) {
            Refusal refusal = read_parts(content, vision, &read, conversation);
            if (refusal.status) return refusal;
        }
        conversation->messages.push_back(std::move(read));
    }
    return {};
}

// Gives broken JSON the same status 500 on the chat, template, token count and tokenize paths;
// answer_control has its own 400.
After refuse_unparsable(const Exchange& x) {
    return send_response(x, 500, error_json(500, "Failed to parse the request body as JSON", "server_error"));
}

// The request document and its conversation; false when the request has been refused instead.
bool read_chat_request(const Exchange& x, UniqueJson* json, Conversation* conversation, After* after) {
    *json = parse_object(x.request->body());
    // The caller's after is written only on the paths that return false and must not be read
    // otherwise.
    if (!*json) {
        *after = refuse_unparsable(x);
        return false;
    }
    Refusal refusal = read_messages(json->get(), x.server->settings.vision != 0, conversation);
    // Absent is fine, at either level, but null or the string "false" is refused. An error in the
    // messages takes precedence, as it was found first.
    const cJSON* enable_thinking = member(member(json->get(), "chat_template_kwargs"), "enable_thinking");
    if (!refusal.status && enable_thinking && !cJSON_IsBool(enable_thinking))
        refusal = invalid_request("\"enable_thinking\" must be a boolean");
    if (refusal.status) {
        *after = send_response(x, refusal.status, refusal.body);
        return false;
    }
    return true;
}

// Shared by the chat and token count paths, so the count a client asks for is the one its chat
// request is measured by.
std::vector<Token> request_prompt(const Server& server, const Conversation& conversation) {
    return prompt_tokens(conversation.messages, server.settings.bos != 0, server.settings.image_tokens);
}

// Each picture is written whole before the reply goes out, so a client that has seen the reply
// finds them all.
void keep_pictures(Server* server, const Conversation& conversation) {
    if (server->image_dir.empty()) return;
    // Held over the whole loop, so the pictures of one request get consecutive numbers.
    std::lock_guard<std::mutex> lock(server->pictures_lock);
    // Runs on across messages: with two pictures in the first message and one in the next it takes
    // the values 0, 1 and 2.
    size_t next = 0;
    for (const ChatMessage& m : conversation.messages) {
        for (const std::string& bytes : m.pictures) {
            const std::string& type = conversation.picture_types[next++];
            // Numbers start at 1 and move on even when a write fails. The subtype is widened
            // character by character, so a first picture of subtype "png" becomes image-1.png.
            std::wstring path = server->image_dir + L"\\image-" + std::to_wstring(++server->pictures_kept) +
                                L"." + std::wstring(type.begin(), type.end());
            if (!write_file_whole(path, bytes))
                fprintf(stderr, "fake_engine: cannot write a picture file (error %lu)\n", GetLastError());
        }
    }
}

// Either switch is enough. An absent enable_thinking is not false to cJSON, so it leaves the
// thinking on.
bool thinking_turned_off(const cJSON* request) {
    const char* effort = cJSON_GetStringValue(member(request, "reasoning_effort"));
    return cJSON_IsFalse(member(member(request, "chat_template_kwargs"), "enable_thinking")) ||
           (effort && std::string_view(effort) == "none");
}

// How much of this prompt the previous one leaves in the cache; at least one token is processed.
int64_t reuse_cache(Server* server, std::vector<Token> prompt) {
    // Comparing and replacing happen under one lock, so each prompt is measured against the one
    // stored just before it.
    std::lock_guard<std::mutex> lock(server->cache_lock);
    size_t reused = common_prefix(server->cached_prompt, prompt);
    // Sending the same 50 tokens again reuses 49. The empty prompt is set apart because 0 - 1
    // would wrap around in size_t.
    if (reused >= prompt.size()) reused = prompt.empty() ? 0 : prompt.size() - 1;
    server->cached_prompt = std::move(prompt);
    return static_cast<int64_t>(reused);
}

After answer_chat(const Exchange& x) {
    const EngineSettings& settings = x.server->settings;
    // Nothing is sent and the body is not even parsed, so the client is left waiting for a status
    // line.
    if (settings.stall_headers) return After::stall;
    if (!settings.redirect.empty()) return send_response(x, 302, "", settings.redirect);

    UniqueJson json;
    Conversation conversation;
    After refused;
    if (!read_chat_request(x, &json, &conversation, &refused)) return refused;
    // Comes after the request's own checks, so a malformed body gets its own error rather than the
    // configured one.
    if (settings.chat_status != 200) return send_response(x, settings.chat_status, chat_error_body(settings));

    // Refused before anything is generated, streamed or not, as the engine does.
    std::vector<Token> prompt = request_prompt(*x.server, conversation);
    // Counted now because the prompt is moved into the cache further down.
    auto prompt_count = static_cast<int64_t>(prompt.size());
    // A prompt that just fills the context passes: with a ctx_size of 4096, 4096 tokens are taken
    // and 4097 refused.
    if (prompt_count > settings.ctx_size)
        return send_response(x, 400, context_exceeded_json(prompt_count, settings.ctx_size));
    // Placed after the last refusal, so a refused request leaves no pictures behind and does not
    // touch the cached prompt.
    keep_pictures(x.server, conversation);

    ReplyIds ids{.created = static_cast<int64_t>(time(nullptr)),
                 .id = next_id(x.server),
                 .model = x.server->model,
                 .prompt_tokens = prompt_count,
                 .cached_tokens = reuse_cache(x.server, std::move(prompt)),
                 .thinking_off = thinking_turned_off(json.get()),
                 .return_progress = cJSON_IsTrue(member(json.get(), "return_progress")) != 0,
                 .continued = {}};
    // Has to follow next_id, which raises the count; with one request at a time the first reply is
    // number 1.
    ids.number = x.server->replies.load();
    // A conversation that ends with the assistant's own message is to be carried on. The flag is
    // separate from the text because that message may be empty.
    if (!conversation.messages.empty() && conversation.messages.back().role == "assistant") {
        ids.continuing = true;
        ids.continued = conversation.messages.back().content;
    }
    // A missing, negative or non-numeric value leaves the default in place, and a fraction is cut
    // off, 12.9 to 12.
    const cJSON* max_tokens = member(json.get(), "max_tokens");
    if (cJSON_IsNumber(max_tokens) && max_tokens->valuedouble >= 0)
        ids.max_tokens = static_cast<int64_t>(std::min(max_tokens->valuedouble, max_tokens_limit));
    // Only a JSON true asks for a stream; 1 or "true" gets the whole reply at once.
    if (!cJSON_IsTrue(member(json.get(), "stream"))) return send_complete(x, ids);
    bool include_usage = cJSON_IsTrue(member(member(json.get(), "stream_options"), "include_usage"));
    return send_stream(x, ids, settings.usage_event || include_usage,
                       cJSON_IsTrue(member(json.get(), "reasoning_control")));
}

// Once a stream's thinking is over there is nothing left to end, as when it has finished.
After answer_control(const Exchange& x) {
    // A body that cannot be parsed leaves both strings null, so it gets the same 400 as one that
    // lacks them.
    UniqueJson json = parse_object(x.request->body());
    const char* id = cJSON_GetStringValue(member(json.get(), "id"));
    const char* action = cJSON_GetStringValue(member(json.get(), "action"));
    if (!id || !action) {
        return send_response(x, 400,
                             error_json(400, "The request needs a string \"id\" and a string \"action\"",
                                        "invalid_request_error"));
    }
    if (std::string_view(action) != "reasoning_end") {
        return send_response(
            x, 400, error_json(400, "Unknown action: " + std::string(action), "invalid_request_error"));
    }
    // Stands for an id that matches no stream and also for an armed stream that is past its
    // thinking.
    std::string_view answer = control_no_completion;
    {
        Server* server = x.server;
        // Held while the stream is used, since its own thread may otherwise remove and destroy it.
        // The response goes out after the lock is released, so a slow client does not hold up the
        // streams.
        std::lock_guard<std::mutex> lock(server->streams_lock);
        auto found =
            std::ranges::find_if(server->streams, [&](const ActiveStream* s) { return s->id == id; });
        ActiveStream* stream = found == server->streams.end() ? nullptr : *found;
        // Checked before the thinking, so a stream without reasoning control is reported as such
        // even when its thinking is over.
        if (stream && !stream->armed) {
            answer = control_not_enabled;
        } else if (stream && stream->thinking) {
            // This only leaves a request; the thread sending the stream acts on it before its next
            // chunk.
            stream->end_thinking = true;
            answer = control_done;
        }
    }
    // Status 200 also goes with the two failures above, so a client has to look at "success".
    return send_response(x, 200, answer);
}

// A missing "content" gives no tokens, as the engine answers.
After answer_tokenize(const Exchange& x) {
    UniqueJson json = parse_object(x.request->body());
    const cJSON* content = member(json.get(), "content");
    // A content that is not a string is answered like broken JSON.
    if (!json || (content && !cJSON_IsString(content))) return refuse_unparsable(x);
    std::vector<Token> tokens;
    if (content) {
        tokens = tokenize(content->valuestring, flag(json.get(), "add_special", false),
                          flag(json.get(), "parse_special", true), x.server->settings.bos != 0);
    }
    return send_response(x, 200, tokenize_json(tokens, flag(json.get(), "with_pieces", false)));
}

// Applies the chat path's checks to the body, but has no context limit, keeps no pictures and
// leaves the cached prompt alone.
After answer_apply_template(const Exchange& x) {
    UniqueJson json;
    Conversation conversation;
    After refused;
    if (!read_chat_request(x, &json, &conversation, &refused)) return refused;
    return send_response(x, 200, template_json(chat_template(conversation.messages)));
}

// The prompt the same body would have on the chat path, whatever the context can hold.
After answer_input_tokens(const Exchange& x) {
    UniqueJson json;
    Conversation conversation;
    After refused;
    if (!read_chat_request(x, &json, &conversation, &refused)) return refused;
    // The cached prompt is not touched, so asking for a count does not change what the next chat
    // request reuses.
    auto count = static_cast<int64_t>(request_prompt(*x.server, conversation).size());
    return send_response(x, 200, input_tokens_json(count));
}

// The engine writes this refusal by hand, its members in another order than its other errors.
constexpr std::string_view key_refused_body =
    R"({"error":{"message":"Invalid API Key","type":"authentication_error","code":401}})";

// With a key, every path but the health and model lists needs it, as a bearer token or X-Api-Key.
bool key_accepted(const Server& server, const Request& request, std::string_view path) {
    if (server.api_key.empty() || path == "/health" || path == "/v1/health" || path == "/models" ||
        path == "/v1/models")
        return true;
    const std::string* bearer = request.header("Authorization");
    const std::string* plain = request.header("X-Api-Key");
    // Either header is enough, so a matching X-Api-Key passes beside a bearer token that differs.
    // The comparison is exact, down to the capital B and the single space.
    return (bearer && *bearer == "Bearer " + server.api_key) || (plain && *plain == server.api_key);
}

After answer(const Exchange& x) {
    const Server& server = *x.server;
    std::string_view target = x.request->target;
    // Drops the query, so "/props?a=1" is routed as "/props". Without a question mark find gives
    // npos and the whole target is kept.
    std::string_view path = target.substr(0, target.find('?'));
    bool get = x.request->method == "GET";
    bool post = x.request->method == "POST";
    // Noted ahead of the checks below, so a chat request refused while loading or for its key is
    // noted too.
    if (post && path == chat_path) note_moment(server.request_time_path, x.received, "request time");

    // Comes before the routing, so the health path also answers 503 until loading is over.
    if (loading(server)) return send_response(x, 503, loading_body);
    if (!key_accepted(server, *x.request, path)) return send_response(x, 401, key_refused_body);
    if (get && path == "/health")
        return send_response(x, server.settings.health_status, server.settings.health_body);
    if (post && path == chat_path) return answer_chat(x);
    // From here on a path whose setting is off falls through to the 404 at the end, just like an
    // unknown path or the wrong method.
    if (post && path == control_path && server.settings.control) return answer_control(x);
    if (post && path == input_tokens_path && server.settings.input_tokens) return answer_input_tokens(x);
    if (get && path == "/props" && server.settings.props) {
        if (server.settings.props_delay_ms > 0) Sleep(static_cast<DWORD>(server.settings.props_delay_ms));
        return send_response(x, 200,
                             props_json(server.settings.ctx_size, server.model, server.model_path,
                                        server.settings.vision != 0));
    }
    if (post && path == "/tokenize" && server.settings.tokenize) return answer_tokenize(x);
    if (post && path == "/apply-template" && server.settings.tokenize) return answer_apply_template(x);
    return send_response(x, 404, error_json(404, "File Not Found", "not_found_error"));
}

// A closed connection does not get here, as serve_connection returns first; the default takes the
// remaining failures.
After refuse(const Exchange& x, ReadResult failure) {
    switch (failure) {
        case ReadResult::head_too_large:
            return send_response(x, 431,
                                 error_json(431, "Request headers too large", "invalid_request_error"));
        case ReadResult::body_too_large:
            return send_response(x, 413, error_json(413, "Request body too large", "invalid_request_error"));
        default:
            return send_response(x, 400, error_json(400, "Malformed request", "invalid_request_error"));
    }
}

}  // namespace

bool write_file_whole(const std::wstring& path, const std::string& text) {
    // Beside the target and so on the same volume, which lets the move be a plain rename.
    std::wstring temporary = path + L".tmp";
    {
        // Opened without any sharing, so the handle has to be closed, at the end of this block,
        // before the file can be moved.
        qel::UniqueFile file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD written = 0;
        if (!file || !WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
            return false;
    }
    // A reader that has the old file open makes the replace fail for a moment (error 5 under Wine,
    // even when it shares delete access).
    for (int attempt = 1;; ++attempt) {
        if (MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
        DWORD error = GetLastError();
        // Only the two errors that a reader can cause are worth another try; anything else, such
        // as a missing directory, fails at once.
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt == replace_attempts)
            return false;
        Sleep(replace_retry_ms);
    }
}

void serve_connection(Server* server, qel::UniqueSocket socket) {
    // Handed to each read_request on this connection, so it has to outlive the single Request.
    std::string pending;
    for (;;) {
        Request request;
        ReadResult read = read_request(socket.get(), &pending, &request);
        LARGE_INTEGER received;
        // Read before the request is recorded, so the time of that file write is not part of the
        // moment noted.
        QueryPerformanceCounter(&received);
        if (read == ReadResult::closed) return;
        // Comes before the refusal, so a request that could not be read properly is recorded as
        // well.
        record(server, request.raw);
        // After a failed read it is unknown where the next request would start, so the connection
        // cannot be reused.
        if (read != ReadResult::request) request.close = true;
        Exchange x{server, socket.get(), &request, received};
        switch (read == ReadResult::request ? answer(x) : refuse(x, read)) {
            case After::keep_alive:
                // Applies to the loop, not the switch: the next request is read from the same
                // socket.
                continue;
            case After::close:
                close_gracefully(&socket);
                return;
            case After::abort:
                // The socket goes with its owner as the function returns, without the graceful
                // steps of the case above.
                return;
            case After::stall:
                // Nothing more is sent, but the socket stays open for as long as this waits.
                wait_for_close(socket.get());
                return;
        }
    }
}

}  // namespace fake_engine
