#include "app/engine/engine.h"
#include "protocol/protocol.h"
#include "win/winhttp_handle.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr wchar_t user_agent[] = L"qel-ai/0.4.0";
constexpr wchar_t request_headers[] = L"Content-Type: application/json\r\nAccept: text/event-stream\r\n";
constexpr DWORD callback_notifications = 0x017E0C00;  // every completion, and handle creation and closing
constexpr DWORD read_size = 8192;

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

struct Exchange {
    HINTERNET session = nullptr;
    HINTERNET connection = nullptr;
    HINTERNET request = nullptr;
    bool callback_installed = false;
    AsyncWait wait{};
};

// From opening the session to the end of the stream; true when the answer is complete. Every way out
// leaves the handles in `x` for the caller to close.
bool exchange(Exchange& x, uint16_t port, const char* body, HANDLE stop, StreamParser* parser,
              StreamFragment fragment, void* context, char* error, size_t error_size,
              const StreamTimeouts& limits) {
    size_t body_length = strlen(body);
    if (body_length > response_body_limit) return false;
    x.wait.completion = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    x.wait.closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!x.wait.completion || !x.wait.closed) return false;

    x.session = WinHttpOpen(user_agent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (!x.session ||
        !WinHttpSetTimeouts(x.session, limits.resolve, limits.connect, limits.send, limits.receive))
        return false;
    x.connection = WinHttpConnect(x.session, L"127.0.0.1", port, 0);
    if (!x.connection) return false;
    x.request = WinHttpOpenRequest(x.connection, L"POST", L"/v1/chat/completions", nullptr,
                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
    if (!x.request) return false;
    DWORD_PTR wait_address = reinterpret_cast<DWORD_PTR>(&x.wait);
    if (!WinHttpSetOption(x.request, WINHTTP_OPTION_CONTEXT_VALUE, &wait_address, sizeof wait_address) ||
        WinHttpSetStatusCallback(x.request, stream_status_callback, callback_notifications, 0) ==
            WINHTTP_INVALID_STATUS_CALLBACK)
        return false;
    // From here the request handle is closed only by waiting for its closing notification.
    x.callback_installed = true;
    if (!qel::winhttp_local_request_options(x.request, static_cast<DWORD>(limits.receive))) return false;

    const auto length = static_cast<DWORD>(body_length);
    if (!async_wait(&x.wait, stop,
                    WinHttpSendRequest(x.request, request_headers, static_cast<DWORD>(-1),
                                       const_cast<char*>(body), length, length, wait_address),
                    limits.step) ||
        !async_wait(&x.wait, stop, WinHttpReceiveResponse(x.request, nullptr), limits.step))
        return false;
    DWORD status = 0;
    DWORD status_size = sizeof status;
    if (!WinHttpQueryHeaders(x.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX))
        return false;
    if (status != 200) {
        snprintf(error, error_size, stream_text_http_status, static_cast<unsigned long>(status));
        return false;
    }

    char buffer[read_size];
    uint64_t last_post = 0;
    for (;;) {
        uint64_t before = parser->reply_length;
        if (!async_wait(&x.wait, stop, WinHttpQueryDataAvailable(x.request, nullptr), limits.step))
            return false;
        if (x.wait.count == 0) break;
        DWORD want = std::min(x.wait.count, read_size);
        if (!async_wait(&x.wait, stop, WinHttpReadData(x.request, buffer, want, nullptr), limits.step))
            return false;
        if (x.wait.count == 0) break;
        if (!stream_feed(parser, buffer, x.wait.count)) {
            write_error(error, error_size, stream_text_invalid);
            return false;
        }
        uint64_t now = GetTickCount64();
        if (fragment && stream_should_post(parser->reply_length > before, parser->done, now, last_post,
                                           limits.throttle)) {
            fragment(parser->reply, context);
            last_post = now;
        }
        if (parser->done) break;
    }
    // Bytes after "[DONE]" are never read.
    if (parser->done && parser->reply_length > 0) return true;
    write_error(error, error_size, stream_text_ended_early);
    return false;
}

}  // namespace

int32_t stream_chat(uint16_t port, const char* body, HANDLE stop_event, StreamFragment fragment,
                    void* context, char** reply, char* error, size_t error_size,
                    const StreamTimeouts& timeouts) {
    std::unique_ptr<StreamParser> parser(new (std::nothrow) StreamParser());
    *reply = nullptr;
    if (error_size == 0) return stream_failed;
    error[0] = '\0';

    Exchange x;
    bool complete =
        port != 0 && stop_event && parser &&
        exchange(x, port, body, stop_event, parser.get(), fragment, context, error, error_size, timeouts);

    // Whatever happened, a stop that has been asked for decides.
    int32_t result = WaitForSingleObject(stop_event, 0) == WAIT_OBJECT_0 ? stream_stopped
                     : complete                                          ? stream_complete
                                                                         : stream_failed;
    if (x.request) {
        // A callback can run inside the close; the wait for `closed` keeps `x.wait` alive until the
        // last one has returned.
        HINTERNET request = x.request;
        x.request = nullptr;
        WinHttpCloseHandle(request);
        if (x.callback_installed) WaitForSingleObject(x.wait.closed, INFINITE);
    }
    if (x.connection) WinHttpCloseHandle(x.connection);
    if (x.session) WinHttpCloseHandle(x.session);
    if (x.wait.completion) CloseHandle(x.wait.completion);
    if (x.wait.closed) CloseHandle(x.wait.closed);

    if (result != stream_failed && parser->reply_length > 0) {
        *reply = static_cast<char*>(malloc(parser->reply_length + 1));
        if (*reply)
            memcpy(*reply, parser->reply, parser->reply_length + 1);
        else
            result = stream_failed;
    }
    if (result == stream_failed && error[0] == '\0') write_error(error, error_size, stream_text_failed);
    return result;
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
    free(request->body);
    free(request->user_text);
    free(request->reply);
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
    request->status =
        stream_chat(request->port, request->body, request->stop_event, stream_post_text, request,
                    &request->reply, request->error, sizeof request->error, request->timeouts);
    if (!PostMessageW(request->owner, msg_reply_finished, 0, reinterpret_cast<LPARAM>(request)))
        stream_request_free(request);
    return 0;
}

void stream_post_text(const char* reply, void* parameter) {
    auto* request = static_cast<StreamRequest*>(parameter);
    char* copy = text_duplicate(reply);
    if (copy && !PostMessageW(request->owner, msg_reply_text, 0, reinterpret_cast<LPARAM>(copy))) free(copy);
}

void stream_stop(EngineHost& host) {
    HANDLE stop = host.stop_event();
    if (!host.busy() || !stop) return;
    SetEvent(stop);
    host.stop_button_disable();
    host.log_line(engine_text_stopping);
}
