#include "app/engine/engine.h"
#include "win/winhttp_handle.h"

namespace {

constexpr wchar_t user_agent[] = L"qel-ai/0.4.0";
constexpr size_t body_capacity = 2048;  // at most 2,047 bytes and a terminator

}  // namespace

int32_t health_probe(uint16_t port, const HealthTimeouts& timeouts) {
    const ULONGLONG start = GetTickCount64();
    qel::UniqueInternet session(WinHttpOpen(user_agent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                            WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session || !WinHttpSetTimeouts(session.get(), timeouts.resolve, timeouts.connect, timeouts.send,
                                        timeouts.receive))
        return health_no_answer;
    qel::UniqueInternet connection(WinHttpConnect(session.get(), L"127.0.0.1", port, 0));
    if (!connection) return health_no_answer;
    qel::UniqueInternet request(WinHttpOpenRequest(connection.get(), L"GET", L"/health", nullptr,
                                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
    if (!request ||
        !qel::winhttp_local_request_options(request.get(), static_cast<DWORD>(timeouts.receive)) ||
        !WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                            0) ||
        !WinHttpReceiveResponse(request.get(), nullptr))
        return health_no_answer;

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return health_other;
    if (status == 503) return health_loading;
    if (status != 200) return health_other;

    char body[body_capacity];
    size_t length = 0;
    for (;;) {
        if (GetTickCount64() - start > timeouts.overall || length >= body_capacity - 1) return health_other;
        DWORD got = 0;
        if (!WinHttpReadData(request.get(), body + length, static_cast<DWORD>(body_capacity - 1 - length),
                             &got))
            return health_other;
        if (got == 0) break;
        length += got;
    }
    body[length] = '\0';
    return health_body_result(body, length);
}
