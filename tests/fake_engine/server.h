// The engine's request handling: one thread per connection, all sharing one Server.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fake_engine/settings.h"
#include "tests/fake_engine/tokens.h"
#include "tests/support/unique_socket.h"

namespace fake_engine {

struct ActiveStream;

struct Server {
    EngineSettings settings;  // fixed once the engine listens
    std::string model = "local";
    std::string model_path;  // as given on the command line, UTF-8
    ULONGLONG start_tick = 0;
    std::wstring record_path;        // empty: no record
    std::wstring stream_end_path;    // empty: the end of a stream is not noted
    std::wstring request_time_path;  // empty: the arrival of a chat request is not noted
    std::wstring image_dir;          // empty: pictures are not kept
    // From --api-key, the setting or LLAMA_API_KEY in the environment; empty: none.
    std::string api_key;
    std::mutex record_lock;
    std::mutex cache_lock;
    std::vector<Token> cached_prompt;  // the previous chat prompt, whose prefix the next one may reuse
    std::mutex pictures_lock;
    int64_t pictures_kept = 0;  // numbers the files in image_dir
    std::mutex streams_lock;
    std::vector<ActiveStream*> streams;  // those being sent, each owned by its connection's thread
    std::atomic<uint64_t> replies{0};
    uint64_t seed = 0;
};

// Answers requests on one connection until either side closes it.
void serve_connection(Server* server, qel::UniqueSocket socket);

// Written beside and moved into place, so a reader never sees half a file.
bool write_file_whole(const std::wstring& path, const std::string& text);

}  // namespace fake_engine
