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

}  // namespace qel
