#include "app/engine/engine.h"
#include "protocol/context.h"
#include "protocol/protocol.h"
#include "win/winhttp_handle.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <memory>
#include <new>
#include <string>

namespace {

constexpr wchar_t user_agent[] = L"qel-ai/0.4.0";
constexpr wchar_t json_headers[] = L"Content-Type: application/json\r\n";
constexpr wchar_t stream_headers[] = L"Content-Type: application/json\r\nAccept: text/event-stream\r\n";
constexpr DWORD status_unauthorized = 401;
// Either set of headers above and the key's.
constexpr size_t request_headers_capacity = std::size(stream_headers) + engine_key_header_capacity;
constexpr DWORD callback_notifications = 0x017E0C00;  // every completion, and handle creation and closing
constexpr DWORD read_size = 8192;
// A templated prompt, or its tokens with their pieces (some 40 bytes a token), for the longest request
// the window sends: what can fit a context of a million tokens. A longer answer is left unread, and
// the request is estimated instead.
constexpr size_t count_answer_limit = 64 * 1024 * 1024;
// Per send, besides the request itself: counting (two) and sending again after a refusal.
constexpr uint32_t max_extra_requests = 3;

volatile LONG live_requests = 0;

// Shared by the worker and WinHTTP's callback threads for one request. The callback writes `count`
// or `error` before it signals `completion`, and the worker reads them after its wait returns.
struct AsyncWait {
    HANDLE completion;  // auto-reset
    HANDLE closed;      // manual-reset: the request handle is closing, no callback follows
    DWORD error;        // of a failed step; never reset
    DWORD count;        // bytes available, or bytes read
};

void CALLBACK stream_status_callback(HINTERNET, DWORD_PTR context, DWORD status, void* information,
                                     DWORD length) {
    auto* wait = reinterpret_cast<AsyncWait*>(context);
    if (!wait) return;
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
            SetEvent(wait->closed);
            break;
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            SetEvent(wait->completion);
            break;
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
            wait->count = *static_cast<DWORD*>(information);
            SetEvent(wait->completion);
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            wait->count = length;
            SetEvent(wait->completion);
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            wait->error = static_cast<WINHTTP_ASYNC_RESULT*>(information)->dwError;
            SetEvent(wait->completion);
            break;
        default:
            break;
    }
}

// True when the step that `started` began completed without error. The stop event is listed first,
// so a stop wins over a completion that arrives with it.
bool async_wait(AsyncWait* wait, HANDLE stop_event, BOOL started, DWORD timeout) {
    if (!started && GetLastError() != ERROR_IO_PENDING) return false;
    HANDLE handles[] = {stop_event, wait->completion};
    return WaitForMultipleObjects(2, handles, FALSE, timeout) == WAIT_OBJECT_0 + 1 && wait->error == 0;
}

void write_error(char* error, size_t size, const char* text) {
    snprintf(error, size, "%s", text);
}

// One request to the engine with asynchronous WinHTTP, each step waited for together with the stop
// event. The request handle is closed only by waiting for its closing notification.
struct Exchange {
    HINTERNET session = nullptr;
    HINTERNET connection = nullptr;
    HINTERNET request = nullptr;
    bool callback_installed = false;
    AsyncWait wait{};

    Exchange() = default;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange() { close(); }

    void close() {
        if (request) {
            // A callback can run inside the close; the wait for `closed` keeps `wait` alive until the
            // last one has returned.
            HINTERNET closing = request;
            request = nullptr;
            WinHttpCloseHandle(closing);
            if (callback_installed) WaitForSingleObject(wait.closed, INFINITE);
        }
        if (connection) WinHttpCloseHandle(connection);
        if (session) WinHttpCloseHandle(session);
        if (wait.completion) CloseHandle(wait.completion);
        if (wait.closed) CloseHandle(wait.closed);
        connection = session = nullptr;
        wait.completion = wait.closed = nullptr;
    }

    bool open(uint16_t port, const wchar_t* verb, const wchar_t* path, const StreamTimeouts& limits) {
        wait.completion = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        wait.closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!wait.completion || !wait.closed) return false;
        session = WinHttpOpen(user_agent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
        if (!session ||
            !WinHttpSetTimeouts(session, limits.resolve, limits.connect, limits.send, limits.receive))
            return false;
        connection = WinHttpConnect(session, L"127.0.0.1", port, 0);
        if (!connection) return false;
        request = WinHttpOpenRequest(connection, verb, path, nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
        if (!request) return false;
        DWORD_PTR wait_address = reinterpret_cast<DWORD_PTR>(&wait);
        if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &wait_address, sizeof wait_address) ||
            WinHttpSetStatusCallback(request, stream_status_callback, callback_notifications, 0) ==
                WINHTTP_INVALID_STATUS_CALLBACK)
            return false;
        callback_installed = true;
        return qel::winhttp_local_request_options(request, static_cast<DWORD>(limits.receive));
    }

    // Sends the body with `headers` and the key's, and waits for the response headers; false when a
    // step failed or was stopped.
    bool send(HANDLE stop, const wchar_t* headers, const char* key, const char* body, size_t body_length,
              DWORD step, DWORD* status) {
        wchar_t key_header[engine_key_header_capacity];
        engine_key_header(key, key_header);
        wchar_t all[request_headers_capacity];
        swprintf(all, std::size(all), L"%ls%ls", headers, key_header);
        SecureZeroMemory(key_header, sizeof key_header);
        const auto length = static_cast<DWORD>(body_length);
        DWORD_PTR wait_address = reinterpret_cast<DWORD_PTR>(&wait);
        const bool sent =
            async_wait(&wait, stop,
                       WinHttpSendRequest(request, all, static_cast<DWORD>(-1), const_cast<char*>(body),
                                          length, length, wait_address),
                       step);
        // WinHTTP has copied the headers once the call returns, pending or not.
        SecureZeroMemory(all, sizeof all);
        if (!sent || !async_wait(&wait, stop, WinHttpReceiveResponse(request, nullptr), step)) return false;
        DWORD size = sizeof *status;
        return WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                   WINHTTP_HEADER_NAME_BY_INDEX, status, &size, WINHTTP_NO_HEADER_INDEX) != 0;
    }

    // One read of what is there, at most `size` bytes; `*got` is 0 at the end of the body.
    bool read(HANDLE stop, DWORD step, char* buffer, DWORD size, DWORD* got) {
        *got = 0;
        if (!async_wait(&wait, stop, WinHttpQueryDataAvailable(request, nullptr), step)) return false;
        if (wait.count == 0) return true;
        if (!async_wait(&wait, stop, WinHttpReadData(request, buffer, std::min(wait.count, size), nullptr),
                        step))
            return false;
        *got = wait.count;
        return true;
    }

    // The body up to `limit` bytes; what lies beyond is not read. False when a read failed.
    bool read_all(HANDLE stop, DWORD step, size_t limit, std::string* body) {
        body->clear();
        char buffer[read_size];
        while (body->size() < limit) {
            DWORD got = 0;
            if (!read(stop, step, buffer,
                      static_cast<DWORD>(std::min<size_t>(read_size, limit - body->size())), &got))
                return false;
            if (got == 0) return true;
            body->append(buffer, got);
        }
        return true;
    }
};

// A request whose whole answer is wanted (up to `limit` bytes); false when there is none to read.
bool engine_call(uint16_t port, const char* key, const wchar_t* path, const char* body, HANDLE stop,
                 const StreamTimeouts& limits, size_t limit, DWORD* status, std::string* answer) {
    Exchange x;
    return x.open(port, L"POST", path, limits) &&
           x.send(stop, json_headers, key, body, strlen(body), limits.step, status) &&
           x.read_all(stop, limits.step, limit, answer);
}

// The sentence for a status other than 200: the engine's own message when its body has one.
void refusal_text(Exchange& x, HANDLE stop, const StreamTimeouts& limits, DWORD status, char* error,
                  size_t error_size, StreamDetails* details) {
    std::string body;
    if (status == status_unauthorized) {
        // The engine's own words ("Invalid API Key") do not say what to do about it.
        details->refused = true;
        write_error(error, error_size, stream_text_key_refused);
        return;
    }
    if (x.read_all(stop, limits.step, engine_error_body_limit, &body) &&
        engine_error_parse(body.data(), body.size(), &details->engine_error)) {
        details->refused = true;
        if (details->engine_error.message[0]) {
            snprintf(error, error_size, stream_text_http_message, static_cast<unsigned long>(status),
                     details->engine_error.message);
            return;
        }
    }
    snprintf(error, error_size, stream_text_http_status, static_cast<unsigned long>(status));
}

// From opening the request to the end of the stream; true when the answer is complete.
bool exchange(Exchange& x, uint16_t port, const char* key, const char* body, HANDLE stop,
              StreamParser* parser, StreamFragment fragment, void* context, char* error, size_t error_size,
              const StreamTimeouts& limits, StreamDetails* details) {
    size_t body_length = strlen(body);
    if (body_length > stream_body_limit || !x.open(port, L"POST", L"/v1/chat/completions", limits) ||
        !x.send(stop, stream_headers, key, body, body_length, limits.step, &details->http_status))
        return false;
    if (details->http_status != 200) {
        refusal_text(x, stop, limits, details->http_status, error, error_size, details);
        return false;
    }
    if (details->accepted) details->accepted(context);

    char buffer[read_size];
    uint64_t last_post = 0;
    for (;;) {
        const uint64_t before = parser->reply.size(), thought = parser->reasoning.size();
        const int64_t read_before = parser->progress ? parser->progress_processed : -1;
        DWORD got = 0;
        if (!x.read(stop, limits.step, buffer, read_size, &got)) return false;
        if (got == 0) break;
        if (!stream_feed(parser, buffer, got)) {
            if (parser->error_event && engine_message_context_full(parser->error_message)) {
                // The context filled as the reply was generated: what came is the reply.
                details->context_full = true;
                if (stream_settle(parser) && parser->reply.size() + parser->reasoning.size() > 0) return true;
                snprintf(error, error_size, stream_text_http_message,
                         static_cast<unsigned long>(parser->error_code ? parser->error_code : 500),
                         parser->error_message);
                return false;
            }
            write_error(error, error_size,
                        parser->out_of_memory ? stream_text_out_of_memory : stream_text_invalid);
            return false;
        }
        uint64_t now = GetTickCount64();
        const bool grew = parser->reply.size() > before || parser->reasoning.size() > thought ||
                          (parser->progress && parser->progress_processed != read_before);
        if (fragment && stream_should_post(grew, parser->done, now, last_post, limits.throttle)) {
            fragment(*parser, context);
            last_post = now;
        }
        if (parser->done) break;
    }
    // Bytes after "[DONE]" are never read. A reply that is all thinking is a reply.
    if (parser->done && parser->reply.size() + parser->reasoning.size() > 0) return true;
    write_error(error, error_size, stream_text_ended_early);
    return false;
}

// Counts the whole request's prompt tokens with the engine's template and tokenizer, and where each
// earlier exchange lies among them; estimates what the engine cannot count. Gives the requests made.
uint32_t prompt_count(const StreamRequest& r, const cJSON* request, TokenMap* map) {
    if (!token_map_estimate(request, map)) return 0;
    DWORD status = 0;
    std::string answer;
    // The template and tokenizer see no pictures; the engine counts the whole request with them where
    // it can, and the texts' estimate tells what each picture cost.
    if (request_picture_count(request) > 0) {
        if (engine_call(r.port, r.key, L"/v1/chat/completions/input_tokens", r.body, r.stop_event, r.timeouts,
                        engine_error_body_limit, &status, &answer) &&
            status == 200)
            if (const uint32_t total = input_tokens_count(answer.data(), answer.size()))
                token_map_pictures(map, request, total);
        return 1;
    }
    if (!engine_call(r.port, r.key, L"/apply-template", r.body, r.stop_event, r.timeouts, count_answer_limit,
                     &status, &answer) ||
        status != 200)
        return 1;
    qel::UniqueMalloc<char> prompt(apply_template_prompt(answer.data(), answer.size()));
    qel::UniqueMalloc<char> tokenize(prompt ? tokenize_request(prompt.get()) : nullptr);
    if (!tokenize) return 1;
    const size_t prompt_length = strlen(prompt.get());
    HeapArray<size_t> starts;
    const bool placed = exchange_starts(prompt.get(), prompt_length, request, &starts);
    if (!engine_call(r.port, r.key, L"/tokenize", tokenize.get(), r.stop_event, r.timeouts,
                     count_answer_limit, &status, &answer) ||
        status != 200)
        return 2;
    TokenMap counted;
    if (token_map_from_pieces(answer.data(), answer.size(), prompt_length, starts.data(),
                              placed ? map->exchanges : 0, &counted)) {
        if (placed)
            *map = std::move(counted);
        else
            token_map_scale(map, counted.total);  // the total is the engine's, the parts estimated
    }
    return 2;
}

int32_t max_tokens_of(const cJSON* request) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(request, "max_tokens");
    return cJSON_IsNumber(item) && item->valuedouble >= 1 && item->valuedouble <= 1e9
               ? static_cast<int32_t>(item->valuedouble)
               : 0;
}

uint32_t clamp_tokens(int64_t tokens) {
    return tokens <= 0 ? 0 : tokens >= UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(tokens);
}

// The message, with the system prompt, is `tokens` long: too long for the context on its own.
void say_too_long(StreamRequest* r, uint32_t tokens) {
    snprintf(r->error, sizeof r->error, stream_text_too_long, static_cast<unsigned long>(tokens),
             static_cast<unsigned long>(r->context_size));
}

// The engine has accepted a request without some of the chat's exchanges.
void post_fit(void* parameter) {
    auto* request = static_cast<StreamRequest*>(parameter);
    auto* fit = new (std::nothrow) ReplyFit{request->sent_exchanges, request->total_exchanges};
    if (fit && !PostMessageW(request->owner, msg_reply_fitted, 0, reinterpret_cast<LPARAM>(fit))) delete fit;
}

}  // namespace

int32_t stream_chat(uint16_t port, const char* key, const char* body, HANDLE stop_event,
                    StreamFragment fragment, void* context, char** reply, char* error, size_t error_size,
                    const StreamTimeouts& timeouts, StreamDetails* details) {
    std::unique_ptr<StreamParser> parser(new (std::nothrow) StreamParser());
    *reply = nullptr;
    if (error_size == 0) return stream_failed;
    error[0] = '\0';
    StreamDetails own;
    if (!details) details = &own;

    Exchange x;
    bool complete = port != 0 && stop_event && parser &&
                    exchange(x, port, key, body, stop_event, parser.get(), fragment, context, error,
                             error_size, timeouts, details);

    // Whatever happened, a stop that has been asked for decides.
    int32_t result = WaitForSingleObject(stop_event, 0) == WAIT_OBJECT_0 ? stream_stopped
                     : complete                                          ? stream_complete
                                                                         : stream_failed;
    x.close();
    if (parser) {
        details->finish_length = parser->finish_length;
        details->timings = parser->timings;
    }
    // A reply broken off (Stop) keeps what it had, thinking it had not yet closed included.
    if (result != stream_failed && parser && stream_settle(parser.get()) &&
        parser->reply.size() + parser->reasoning.size() > 0) {
        *reply = text_duplicate(parser->reply.c_str());
        if (parser->reasoning.size() > 0) details->reasoning.reset(text_duplicate(parser->reasoning.c_str()));
        if (!*reply || (parser->reasoning.size() > 0 && !details->reasoning)) {
            free(*reply);
            *reply = nullptr;
            details->reasoning.reset();
            result = stream_failed;
            write_error(error, error_size, stream_text_out_of_memory);
        }
    }
    if (result == stream_failed && error[0] == '\0') write_error(error, error_size, stream_text_failed);
    return result;
}

int32_t stream_fitted(StreamRequest* r) {
    r->context_size = r->context_tokens ? r->context_tokens : context_default_tokens;
    UniqueJson request(json_parse_alone(r->body, strlen(r->body)));
    const uint32_t total = request_exchange_count(request.get());
    r->total_exchanges = r->earlier_exchanges + total;
    r->sent_exchanges = total;
    if (!request)  // not a request the window builds: sent as it is
        return stream_chat(r->port, r->key, r->body, r->stop_event, stream_post_text, r, &r->reply, r->error,
                           sizeof r->error, r->timeouts);

    TokenMap map;
    const int32_t max_tokens = max_tokens_of(request.get());
    // Counting costs one or two requests; a request without pictures that fits even by the byte count
    // needs none.
    if (request_picture_count(request.get()) == 0 &&
        token_upper_bound(request.get()) <= context_prompt_budget(r->context_size, max_tokens)) {
        if (!token_map_estimate(request.get(), &map)) {
            write_error(r->error, sizeof r->error, stream_text_request_memory);
            return stream_failed;
        }
    } else {
        r->extra_requests = prompt_count(*r, request.get(), &map);
        if (r->extra_requests == 0) {
            write_error(r->error, sizeof r->error, stream_text_request_memory);
            return stream_failed;
        }
    }
    for (;;) {
        if (r->stop_event && WaitForSingleObject(r->stop_event, 0) == WAIT_OBJECT_0) return stream_stopped;
        const FitChoice choice = fit_choose(map, context_prompt_budget(r->context_size, max_tokens));
        const bool context_known = r->context_tokens != 0 || r->context_learned;
        if (!choice.fits && map.exact && context_known) {
            // Counted against the engine's own context, not guessed: nothing is sent.
            say_too_long(r, choice.tokens);
            return stream_failed;
        }
        const uint32_t left_out = choice.fits ? choice.left_out : total;
        qel::UniqueMalloc<char> shorter(left_out ? request_leave_out(request.get(), left_out) : nullptr);
        if (left_out && !shorter) {
            write_error(r->error, sizeof r->error, stream_text_failed);
            return stream_failed;
        }
        r->sent_exchanges = total - left_out;

        StreamDetails details;
        if (r->sent_exchanges < r->total_exchanges) details.accepted = post_fit;
        int32_t status =
            stream_chat(r->port, r->key, left_out ? shorter.get() : r->body, r->stop_event, stream_post_text,
                        r, &r->reply, r->error, sizeof r->error, r->timeouts, &details);
        r->finish_length = details.finish_length;
        r->context_full = details.context_full;
        r->timings = details.timings;
        free(r->reasoning);
        r->reasoning = details.reasoning.release();
        if (status != stream_failed || !details.refused || !details.engine_error.exceeds_context)
            return status;

        // Refused as too long: the refusal tells the engine's real figures.
        const EngineError& said = details.engine_error;
        if (uint32_t context = clamp_tokens(said.context_tokens)) {
            r->context_size = context;
            r->context_learned = true;
        }
        const uint32_t tokens = clamp_tokens(said.prompt_tokens);
        if (left_out == total) {
            if (tokens) say_too_long(r, tokens);
            return status;
        }
        if (r->extra_requests >= max_extra_requests) return status;  // the engine's own words stand
        ++r->extra_requests;
        // Without a figure, take the request for just over the budget, so the next leaves out more.
        const uint32_t budget = context_prompt_budget(r->context_size, max_tokens);
        token_map_correct(&map, left_out, tokens ? tokens : std::max(choice.tokens, budget) + 1);
    }
}

StreamRequest* stream_request_new() {
    auto* request = new (std::nothrow) StreamRequest();
    if (!request) return nullptr;
    request->timeouts = stream_timeouts;
    InterlockedIncrement(&live_requests);
    return request;
}

void stream_request_free(StreamRequest* request) {
    if (!request) return;
    if (request->stop_event) CloseHandle(request->stop_event);
    SecureZeroMemory(request->key, sizeof request->key);
    free(request->body);
    free(request->user_text);
    free(request->attachments);
    free(request->reply);
    free(request->reasoning);
    delete request;
    InterlockedDecrement(&live_requests);
}

long stream_request_live_count() {
    return InterlockedCompareExchange(&live_requests, 0, 0);
}

bool stream_start(StreamRequest* request, HANDLE* thread) {
    qel::UniqueHandle worker(CreateThread(nullptr, 0, stream_thread, request, 0, nullptr));
    if (!worker) return false;
    if (thread) *thread = worker.release();
    return true;
}

DWORD WINAPI stream_thread(void* parameter) {
    auto* request = static_cast<StreamRequest*>(parameter);
    request->status = stream_fitted(request);
    if (!PostMessageW(request->owner, msg_reply_finished, 0, reinterpret_cast<LPARAM>(request)))
        stream_request_free(request);
    return 0;
}

void reply_snapshot_free(ReplySnapshot* snapshot) {
    if (!snapshot) return;
    free(snapshot->text);
    free(snapshot->thinking);
    delete snapshot;
}

void stream_post_text(const StreamParser& parser, void* parameter) {
    auto* request = static_cast<StreamRequest*>(parameter);
    auto* snapshot = new (std::nothrow) ReplySnapshot{};
    if (!snapshot) return;
    // The thinking is shown only until the answer begins, so only until then is it copied: the first
    // snapshot with answer text carries it whole, to be folded.
    const bool answering = parser.reply.size() > 0;
    const bool thinking = !request->answer_posted && parser.reasoning.size() > 0;
    request->answer_posted = request->answer_posted || answering;
    snapshot->text = text_duplicate(parser.reply.c_str());
    snapshot->thinking = thinking ? text_duplicate(parser.reasoning.c_str()) : nullptr;
    snapshot->progress =
        !answering && parser.reasoning.size() == 0 && parser.progress
            ? progress_percent(parser.progress_total, parser.progress_cache, parser.progress_processed)
            : -1;
    memcpy(snapshot->id, parser.id, sizeof snapshot->id);
    if (!snapshot->text || (thinking && !snapshot->thinking) ||
        !PostMessageW(request->owner, msg_reply_text, 0, reinterpret_cast<LPARAM>(snapshot)))
        reply_snapshot_free(snapshot);
}

bool thinking_end(uint16_t port, const char* key, const char* id, const StreamTimeouts& timeouts) {
    qel::UniqueMalloc<char> body(reasoning_end_request(id));
    // Never signalled: the request is short, and its timeouts bound it.
    qel::UniqueHandle never(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    DWORD status = 0;
    std::string answer;
    return body && never &&
           engine_call(port, key, L"/v1/chat/completions/control", body.get(), never.get(), timeouts,
                       engine_error_body_limit, &status, &answer) &&
           status == 200 && reasoning_end_accepted(answer.data(), answer.size());
}

bool thinking_end_start(ThinkingEnd* request) {
    auto thread = [](void* parameter) -> DWORD {
        auto* end = static_cast<ThinkingEnd*>(parameter);
        end->accepted = thinking_end(end->port, end->key, end->id);
        if (!PostMessageW(end->owner, msg_thinking_ended, 0, reinterpret_cast<LPARAM>(end))) delete end;
        return 0;
    };
    qel::UniqueHandle worker(CreateThread(nullptr, 0, thread, request, 0, nullptr));
    return bool(worker);
}

void stream_stop(EngineHost& host) {
    HANDLE stop = host.stop_event();
    if (!host.busy() || !stop) return;
    SetEvent(stop);
    host.stop_button_disable();
    host.log_line(engine_text_stopping);
}
