// The engine's request handling: one thread per connection, all sharing one Server.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "tests/fake_engine/settings.h"
#include "tests/support/unique_socket.h"

namespace fake_engine {

struct Server {
    EngineSettings settings;  // fixed once the engine listens
    std::string model = "local";
    ULONGLONG start_tick = 0;
    std::wstring record_path;      // empty: no record
    std::wstring stream_end_path;  // empty: the end of a stream is not noted
    std::mutex record_lock;
    std::atomic<uint64_t> replies{0};
    uint64_t seed = 0;
};

// Answers requests on one connection until either side closes it.
void serve_connection(Server* server, qel::UniqueSocket socket);

// Written beside and moved into place, so a reader never sees half a file.
bool write_file_whole(const std::wstring& path, const std::string& text);

}  // namespace fake_engine
