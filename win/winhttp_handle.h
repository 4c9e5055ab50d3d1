// WinHTTP handles; kept apart from the other Windows headers because <winhttp.h> clashes with
// <wininet.h> under MinGW.
#pragma once

#include "win/unique.h"

#include <winhttp.h>

namespace qel {

struct InternetHandleTraits {
    using Type = HINTERNET;
    static Type invalid() { return nullptr; }
    static void close(Type h) { WinHttpCloseHandle(h); }
};

using UniqueInternet = Unique<InternetHandleTraits>;

// What every request to the engine sets: redirects never followed, no cookies, no authentication,
// a connection of its own, and the wait for the response headers bounded by the receive timeout
// (WinHttpSetTimeouts alone does not bound it everywhere). The engine closes a connection after a
// streamed reply without saying so, and a request that WinHTTP sends on a kept connection the
// engine is closing is lost (under Wine, even one of another session); a new connection on
// loopback costs next to nothing.
inline bool winhttp_local_request_options(HINTERNET request, DWORD receive_timeout_ms) {
    auto set = [request](DWORD option, DWORD value) {
        return WinHttpSetOption(request, option, &value, sizeof value);
    };
    return set(WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER) &&
           set(WINHTTP_OPTION_DISABLE_FEATURE,
               WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION | WINHTTP_DISABLE_KEEP_ALIVE) &&
           set(WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, receive_timeout_ms);
}

}  // namespace qel
