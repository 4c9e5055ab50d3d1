// Owner type for Winsock sockets, shared by the test engine and the tests' raw HTTP clients.
#pragma once

#include <winsock2.h>

#include "win/unique.h"

namespace qel {

struct SocketTraits {
    using Type = SOCKET;
    static Type invalid() { return INVALID_SOCKET; }
    static void close(Type s) { closesocket(s); }
};

using UniqueSocket = Unique<SocketTraits>;

}  // namespace qel
