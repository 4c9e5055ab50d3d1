// HTTP/1.1 on a Winsock socket, as much as the engine's clients need: requests with Content-Length
// bodies; responses with Content-Length or chunked bodies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/unique_socket.h"

namespace fake_engine {

constexpr size_t max_head_bytes = 64 * 1024;
constexpr size_t max_body_bytes = 8 * 1024 * 1024;

struct Request {
    std::string raw;  // exactly as received: request line, headers, blank line, body
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    size_t body_offset = 0;  // into raw
    bool close = false;      // the client asked to close after this request

    std::string_view body() const { return std::string_view(raw).substr(body_offset); }
    // The first header of that name, whatever its case; null when there is none.
    const std::string* header(std::string_view name) const;
};

enum class ReadResult { request, closed, bad_request, head_too_large, body_too_large };

// Reads the next request. `pending` carries bytes already received beyond the previous request.
// On a failure other than `closed`, `request->raw` holds what was received of the bad request.
ReadResult read_request(SOCKET s, std::string* pending, Request* request);

struct ResponseHead {
    int64_t status = 200;
    std::string_view content_type;  // empty: no Content-Type
    int64_t content_length = -1;    // -1: chunked
    std::string_view location;
    bool event_stream = false;
    bool close = false;
};

std::string response_head(const ResponseHead& head);
std::string chunk_frame(std::string_view payload);
constexpr std::string_view last_chunk = "0\r\n\r\n";

bool send_all(SOCKET s, std::string_view bytes);

// Ends our side, drops whatever the client still sends for a moment, then closes: closing with
// unread bytes would reset the connection and could destroy the response in flight.
void close_gracefully(qel::UniqueSocket* socket);

// Reads and drops until the client closes the connection.
void wait_for_close(SOCKET s);

}  // namespace fake_engine
