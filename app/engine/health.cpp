#include "app/engine/engine.h"
#include "protocol/context.h"
#include "win/winhttp_handle.h"

#include <algorithm>
#include <string>

namespace {

constexpr wchar_t user_agent[] = L"qel-ai/0.4.0";
constexpr size_t health_body_limit = 2047;        // a body that reaches it is no health answer
constexpr size_t props_body_limit = 1024 * 1024;  // /props holds the chat template: tens of kilobytes

// A GET request to the engine with the probe's limits; null when it could not be sent or answered.
qel::UniqueInternet local_get(const qel::UniqueInternet& connection, const wchar_t* path,
                              const HealthTimeouts& timeouts, const char* key = nullptr) {
    wchar_t header[engine_key_header_capacity];
    engine_key_header(key, header);
    qel::UniqueInternet request(WinHttpOpenRequest(connection.get(), L"GET", path, nullptr,
                                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
    if (!request ||
        !qel::winhttp_local_request_options(request.get(), static_cast<DWORD>(timeouts.receive)) ||
        !WinHttpSendRequest(request.get(), header[0] ? header : WINHTTP_NO_ADDITIONAL_HEADERS,
                            header[0] ? static_cast<DWORD>(-1) : 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request.get(), nullptr))
        return {};
    return request;
}

// Closed in the reverse order: the connection, then the session (a request made on it goes first).
struct LocalConnection {
    qel::UniqueInternet session;
    qel::UniqueInternet connection;
};

bool local_connect(uint16_t port, const HealthTimeouts& timeouts, LocalConnection* local) {
    local->session.reset(WinHttpOpen(user_agent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0));
    if (!local->session || !WinHttpSetTimeouts(local->session.get(), timeouts.resolve, timeouts.connect,
                                               timeouts.send, timeouts.receive))
        return false;
    local->connection.reset(WinHttpConnect(local->session.get(), L"127.0.0.1", port, 0));
    return bool(local->connection);
}

DWORD status_of(const qel::UniqueInternet& request) {
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return 0;
    return status;
}

// The whole body, in the probe's overall time from `start`; false when a read fails, the time runs
// out, or `limit` bytes come and the body goes on.
bool read_body(const qel::UniqueInternet& request, ULONGLONG start, const HealthTimeouts& timeouts,
               size_t limit, std::string* body) {
    char block[8192];
    for (;;) {
        if (GetTickCount64() - start > timeouts.overall || body->size() >= limit) return false;
        DWORD got = 0;
        DWORD want = static_cast<DWORD>(std::min(sizeof block, limit - body->size()));
        if (!WinHttpReadData(request.get(), block, want, &got)) return false;
        if (got == 0) return true;
        body->append(block, got);
    }
}

}  // namespace

int32_t health_probe(uint16_t port, const HealthTimeouts& timeouts) {
    const ULONGLONG start = GetTickCount64();
    LocalConnection local;
    if (!local_connect(port, timeouts, &local)) return health_no_answer;
    qel::UniqueInternet request = local_get(local.connection, L"/health", timeouts);
    if (!request) return health_no_answer;

    DWORD status = status_of(request);
    if (status == 0) return health_other;
    if (status == 503) return health_loading;
    if (status != 200) return health_other;

    std::string body;
    if (!read_body(request, start, timeouts, health_body_limit, &body)) return health_other;
    return health_body_result(body.data(), body.size());
}

PropsAnswer props_probe(uint16_t port, const char* key, const HealthTimeouts& timeouts) {
    const ULONGLONG start = GetTickCount64();
    LocalConnection local;
    if (!local_connect(port, timeouts, &local)) return {};
    qel::UniqueInternet request = local_get(local.connection, L"/props", timeouts, key);
    if (!request) return {};
    // An engine without /props, or one that refuses the key, has answered all it will; one still
    // loading has not.
    const DWORD status = status_of(request);
    if (status == 0 || status == 503) return {};
    if (status != 200) return {0, false, true};
    std::string body;
    if (!read_body(request, start, timeouts, props_body_limit, &body)) return {};
    return {props_context_tokens(body.data(), body.size()), props_vision(body.data(), body.size()), true};
}
