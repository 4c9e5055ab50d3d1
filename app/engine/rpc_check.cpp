// Whether each computer of the RPC backend answers: llama-server drops one that does not without a
// word and runs the model on this computer alone, so the program says so itself.
#include "app/engine/engine.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cwchar>
#include <new>

namespace {

// The next endpoint of a comma-separated list, as [*list, *list + length); moves the list past it.
bool next_endpoint(const wchar_t** list, const wchar_t** endpoint, size_t* length) {
    if (**list == L'\0') return false;
    const wchar_t* comma = wcschr(*list, L',');
    *endpoint = *list;
    *length = comma ? static_cast<size_t>(comma - *list) : wcslen(*list);
    *list += *length + (comma ? 1 : 0);
    return true;
}

// The host (without brackets) and the port of a checked "host:port".
bool endpoint_split(const wchar_t* endpoint, size_t length, wchar_t (&host)[engine_rpc_endpoint_limit + 1],
                    wchar_t (&port)[8]) {
    const wchar_t* colon = nullptr;
    for (const wchar_t* p = endpoint + length; p > endpoint; --p)
        if (p[-1] == L':') {
            colon = p - 1;
            break;
        }
    if (!colon || static_cast<size_t>(endpoint + length - colon - 1) >= 8) return false;
    const wchar_t* begin = endpoint;
    const wchar_t* end = colon;
    if (*begin == L'[' && end > begin && end[-1] == L']') {
        ++begin;
        --end;
    }
    wmemcpy(host, begin, static_cast<size_t>(end - begin));
    host[end - begin] = L'\0';
    wmemcpy(port, colon + 1, static_cast<size_t>(endpoint + length - colon - 1));
    port[endpoint + length - colon - 1] = L'\0';
    return true;
}

// A TCP connection to any address of the endpoint within `timeout_ms`; closed at once, before a
// byte is sent, so the server only sees a client come and go.
bool endpoint_answers(const wchar_t* host, const wchar_t* port, DWORD timeout_ms) {
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOW* found = nullptr;
    if (GetAddrInfoW(host, port, &hints, &found) != 0) return false;
    bool answered = false;
    for (ADDRINFOW* a = found; a && !answered; a = a->ai_next) {
        SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) continue;
        u_long non_blocking = 1;
        ioctlsocket(s, FIONBIO, &non_blocking);
        if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) {
            answered = true;
        } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(s, &writable);
            FD_SET(s, &failed);
            timeval wait{static_cast<long>(timeout_ms / 1000), static_cast<long>(timeout_ms % 1000 * 1000)};
            answered = select(0, nullptr, &writable, &failed, &wait) == 1 && FD_ISSET(s, &writable);
        }
        closesocket(s);
    }
    FreeAddrInfoW(found);
    return answered;
}

DWORD WINAPI rpc_check_thread(void* parameter) {
    auto* check = static_cast<RpcCheck*>(parameter);
    WSADATA data;
    bool started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    check->count = 0;
    for (const wchar_t* p = check->rpc; *p && check->count < engine_rpc_limit;) {
        const wchar_t* end = wcschr(p, L',');
        size_t length = end ? static_cast<size_t>(end - p) : wcslen(p);
        wchar_t host[engine_rpc_endpoint_limit + 1], port[8];
        check->answered[check->count++] = started && endpoint_split(p, length, host, port) &&
                                          endpoint_answers(host, port, check->timeout_ms);
        p += length + (end ? 1 : 0);
    }
    if (started) WSACleanup();
    if (!PostMessageW(check->owner, msg_rpc_check, 0, reinterpret_cast<LPARAM>(check))) delete check;
    return 0;
}

}  // namespace

void rpc_check_start(EngineMonitor* monitor, EngineHost& host, const wchar_t* rpc) {
    if (!*rpc) return;
    auto* check = new (std::nothrow) RpcCheck{};
    if (!check) return;  // the engine still runs; only the warning is lost
    check->owner = host.window();
    check->generation = monitor->generation;
    check->timeout_ms = monitor->rpc_timeout_ms;
    wcscpy(check->rpc, rpc);
    qel::UniqueHandle thread(CreateThread(nullptr, 0, rpc_check_thread, check, 0, nullptr));
    if (!thread) delete check;
}

void engine_rpc_checked(EngineMonitor* monitor, EngineHost& host, RpcCheck* check) {
    // Only for the engine that was started with these computers, while it still runs.
    if (check->generation == monitor->generation && monitor->engine.process) {
        const wchar_t* list = check->rpc;
        const wchar_t* endpoint = nullptr;
        size_t length = 0;
        for (uint32_t index = 0; index < check->count && next_endpoint(&list, &endpoint, &length); ++index) {
            if (check->answered[index]) continue;
            wchar_t line[engine_message_capacity];
            swprintf(line, engine_message_capacity, engine_text_rpc_silent, static_cast<int>(length),
                     endpoint);
            host.log_line(line);
        }
    }
    delete check;
}
