/*
 * Sends one prompt body to the engine's chat endpoint over WinHTTP and hands back the parsed
 * answer. cli_exchange supplies the default limits; cli_exchange_within opens session, connection
 * and request in that order, sends, checks the status, reads the body into one fixed buffer and
 * parses it. Failures pass through fail_with, which fills the caller's error buffer, and return 0.
 */
#include "app/engine/options.h"
#include "cli/cli.h"
#include "protocol/protocol.h"
#include "win/winhttp_handle.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

constexpr wchar_t user_agent[] = L"qel-ai/0.4.0";
constexpr wchar_t request_headers[] = L"Content-Type: application/json\r\n";
constexpr DWORD read_size = 8192;
constexpr size_t body_capacity = response_body_limit + 1;  // one byte more shows an oversized body

// The first sentence written wins.
void fail_with(char* error, size_t size, const char* format, ...) {
    // Needs a terminated buffer: cli_exchange_within empties it before the first call here.
    if (error[0] != '\0') return;
    va_list args;
    va_start(args, format);
    vsnprintf(error, size, format, args);
    va_end(args);
}

}  // namespace

int cli_exchange(uint32_t port, const char* key, const char* body, char** reply, char* error,
                 size_t error_size) {
    return cli_exchange_within(cli_timeouts, port, key, body, reply, error, error_size);
}

int cli_exchange_within(const ExchangeTimeouts& timeouts, uint32_t port, const char* key, const char* body,
                        char** reply, char* error, size_t error_size) {
    // Taken before any network work, so resolving, connecting and sending also use up the
    // deadline.
    const ULONGLONG start = GetTickCount64();
    *reply = nullptr;
    // Not even a terminator would fit. The reply is already null, so a caller may free it whatever
    // the outcome.
    if (error_size == 0) return 0;
    error[0] = '\0';

    const auto port16 = static_cast<INTERNET_PORT>(port & 0xFFFF);
    const size_t body_length = strlen(body);
    if (port16 == 0 || body_length > response_body_limit) {
        fail_with(error, error_size, "Invalid local request.");
        return 0;
    }

    // Any failed call without its own sentence means the engine could not be reached; the code is the
    // one the failing call left.
    auto unreachable = [&] {
        // Read first, before formatting the message can change it. The handles close only after
        // this lambda returns, so their cleanup cannot replace the code either.
        DWORD code = GetLastError();
        fail_with(error, error_size, "Cannot reach local engine on 127.0.0.1:%u (Windows error %lu).",
                  static_cast<unsigned>(port16), static_cast<unsigned long>(code));
        return 0;
    };

    qel::UniqueInternet session(WinHttpOpen(user_agent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                            WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session || !WinHttpSetTimeouts(session.get(), timeouts.resolve, timeouts.connect, timeouts.send,
                                        timeouts.receive))
        return unreachable();
    qel::UniqueInternet connection(WinHttpConnect(session.get(), L"127.0.0.1", port16, 0));
    if (!connection) return unreachable();
    qel::UniqueInternet request(WinHttpOpenRequest(connection.get(), L"POST", L"/v1/chat/completions",
                                                   nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                   0));
    if (!request || !qel::winhttp_local_request_options(request.get(), static_cast<DWORD>(timeouts.receive)))
        return unreachable();

    wchar_t key_header[engine_key_header_capacity];
    engine_key_header(key, key_header);
    // The fixed header ends in CRLF, so the key header can follow as its own line.
    const std::wstring headers = std::wstring(request_headers) + key_header;
    const auto length = static_cast<DWORD>(body_length);
    DWORD status = 0;
    DWORD status_size = sizeof status;
    // A header length of -1 makes WinHTTP count up to the terminator. Passing the body length as
    // both optional and total length sends the whole body in this call.
    if (!WinHttpSendRequest(request.get(), headers.c_str(), static_cast<DWORD>(-1), const_cast<char*>(body),
                            length, length, 0) ||
        !WinHttpReceiveResponse(request.get(), nullptr) ||
        !WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX))
        return unreachable();
    // Tested ahead of the general case, which would point the user to the model instead of the
    // key.
    if (status == 401) {
        fail_with(
            error, error_size,
            "Local engine returned HTTP 401: it refused the API key. Set QEL_API_KEY to the engine's key.");
        return 0;
    }
    if (status != 200) {
        fail_with(error, error_size, "Local engine returned HTTP %lu. Check that the model is ready.",
                  static_cast<unsigned long>(status));
        return 0;
    }

    qel::UniqueMalloc<char> buffer(static_cast<char*>(malloc(body_capacity)));
    if (!buffer) {
        fail_with(error, error_size, "Out of memory.");
        return 0;
    }
    size_t received = 0;
    for (;;) {
        // Checked only between reads, so a read that blocks can still end after the deadline.
        if (GetTickCount64() - start > timeouts.deadline) {
            fail_with(error, error_size, "Local engine response deadline exceeded.");
            return 0;
        }
        // With response_body_limit - 100 bytes received, this asks for 101. It is never 0, because
        // a full buffer has already returned below, so a read of 0 bytes means the body ended.
        DWORD want = static_cast<DWORD>(std::min<size_t>(read_size, body_capacity - received));
        DWORD got = 0;
        if (!WinHttpReadData(request.get(), buffer.get() + received, want, &got)) return unreachable();
        received += got;
        if (received >= body_capacity) {
            fail_with(error, error_size, "Local engine response exceeds 1 MiB.");
            return 0;
        }
        if (got == 0) break;
    }
    // At most response_body_limit bytes get here, which leaves the last byte of the buffer for the
    // terminator.
    buffer.get()[received] = '\0';
    if (!reply_parse_complete(buffer.get(), received, reply)) {
        fail_with(error, error_size, "Local engine returned an invalid or oversized text answer.");
        return 0;
    }
    return 1;
}
