/*
 * Reads HTTP/1.x requests from a blocking Winsock socket and builds and sends the replies.
 * read_request gathers bytes in the caller's `pending` buffer until the head is complete, has
 * parse_head check and split it, then waits for the body that Content-Length announces. Bytes
 * beyond that body stay in `pending`, so the same buffer must be passed for each request of a
 * connection. A reply goes out as response_head followed by the body, plain or cut by chunk_frame,
 * through send_all.
 */
#include "tests/fake_engine/http.h"

#include <charconv>
#include <cstdio>

namespace fake_engine {

namespace {

// Applies to each recv of the drain, not to the drain as a whole.
constexpr DWORD drain_timeout_ms = 1000;

struct StatusText {
    int64_t status;
    const char* reason;
};

constexpr StatusText status_texts[] = {
    {200, "OK"},
    {302, "Found"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {413, "Payload Too Large"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
};

const char* reason_phrase(int64_t status) {
    for (const StatusText& s : status_texts)
        if (s.status == status) return s.reason;
    return "Unknown";
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
        if (x != y) return false;
    }
    return true;
}

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // A string_view leaves out the literal's final NUL, so a NUL byte is not taken for a token
    // character, as it would be with strchr.
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!is_token_char(c)) return false;
    return true;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// True when the comma-separated header value lists `token`.
bool lists_token(std::string_view value, std::string_view token) {
    // For "keep-alive, Close" and "close", the first piece does not match, the rest is " Close",
    // and trimming and case folding make it match. An empty value lists nothing.
    while (!value.empty()) {
        size_t comma = value.find(',');
        if (equal_ignoring_case(trim(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// Parses the request line and headers (without the blank line). Fills everything but raw.
ReadResult parse_head(std::string_view head, Request* request, size_t* content_length) {
    size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    size_t first = line.find(' ');
    // Passes npos on when there is no first space, so the one check below covers a line with too
    // few spaces.
    size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) return ReadResult::bad_request;
    std::string_view method = line.substr(0, first);
    std::string_view target = line.substr(first + 1, second - first - 1);
    std::string_view version = line.substr(second + 1);
    // Two spaces in a row give an empty target; an extra space later ends up in `version` and
    // fails the comparison there.
    if (!is_token(method) || target.empty() || target.find_first_of(" \t") != std::string_view::npos)
        return ReadResult::bad_request;
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return ReadResult::bad_request;
    request->method = std::string(method);
    request->target = std::string(target);

    bool keep_alive = false;
    bool has_length = false;
    *content_length = 0;
    // line_end is the end of the line just handled. The last header has no CRLF after it, because
    // the caller cuts the head before the blank line, so npos ends the loop once that header is
    // done.
    while (line_end != std::string_view::npos) {
        head.remove_prefix(line_end + 2);
        line_end = head.find("\r\n");
        line = head.substr(0, line_end);
        size_t colon = line.find(':');
        // The token check also turns away a space before the colon and a continuation line that
        // starts with a blank.
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon)))
            return ReadResult::bad_request;
        std::string_view name = line.substr(0, colon);
        std::string_view value = trim(line.substr(colon + 1));
        request->headers.emplace_back(name, value);

        if (equal_ignoring_case(name, "Content-Length")) {
            size_t length = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
            // The whole value must be digits that fit size_t: "12x" stops early, "+5" does not
            // parse, and an oversized number sets ec.
            if (ec != std::errc() || end != value.data() + value.size() || value.empty())
                return ReadResult::bad_request;
            // Repeats of the same length are harmless; different ones would leave the end of the
            // body undecided.
            if (has_length && length != *content_length) return ReadResult::bad_request;
            has_length = true;
            *content_length = length;
        } else if (equal_ignoring_case(name, "Transfer-Encoding")) {
            return ReadResult::bad_request;  // clients of the engine always send Content-Length
        } else if (equal_ignoring_case(name, "Connection")) {
            request->close = request->close || lists_token(value, "close");
            keep_alive = keep_alive || lists_token(value, "keep-alive");
        }
    }
    // HTTP/1.0 closes unless keep-alive is asked for, HTTP/1.1 stays open unless close is. If both
    // are listed, close wins.
    if (version == "HTTP/1.0" && !keep_alive) request->close = true;
    return ReadResult::request;
}

// Receives more bytes into `buffer`; false when the connection ended.
bool receive_more(SOCKET s, std::string* buffer) {
    char block[16 * 1024];
    int n = recv(s, block, sizeof block, 0);
    if (n <= 0) return false;
    buffer->append(block, static_cast<size_t>(n));
    return true;
}

}  // namespace

const std::string* Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equal_ignoring_case(key, name)) return &value;
    return nullptr;
}

// Pass a fresh Request: headers are appended and `close` is only ever set, so a reused one would
// keep values from before. After a refused head, `pending` still holds it, and another call would
// meet the same bytes.
ReadResult read_request(SOCKET s, std::string* pending, Request* request) {
    size_t head_end;
    size_t searched = 0;
    while ((head_end = pending->find("\r\n\r\n", searched)) == std::string::npos) {
        if (pending->size() > max_head_bytes) {
            request->raw = pending->substr(0, max_head_bytes);
            return ReadResult::head_too_large;
        }
        // The blank line may be split between two receives, so the last three bytes are searched
        // again. With 100 bytes ending in "\r\n\r", the search resumes at 97 and finds the match
        // once "\n" arrives.
        searched = pending->size() < 3 ? 0 : pending->size() - 3;
        if (!receive_more(s, pending)) {
            // Ending between requests is a normal close; ending inside one is a bad request.
            if (pending->empty()) return ReadResult::closed;
            request->raw = std::move(*pending);
            return ReadResult::bad_request;
        }
    }
    size_t body_offset = head_end + 4;
    // One receive can both pass the limit and bring the blank line, in which case the check in the
    // loop never saw the excess.
    if (head_end > max_head_bytes) {
        request->raw = pending->substr(0, body_offset);
        return ReadResult::head_too_large;
    }

    size_t content_length = 0;
    ReadResult parsed = parse_head(std::string_view(*pending).substr(0, head_end), request, &content_length);
    // Checked before the body is awaited, so an oversized one is not collected in memory.
    if (parsed == ReadResult::request && content_length > max_body_bytes) parsed = ReadResult::body_too_large;
    if (parsed != ReadResult::request) {
        request->raw = pending->substr(0, body_offset);
        return parsed;
    }
    while (pending->size() - body_offset < content_length) {
        if (!receive_more(s, pending)) {
            request->raw = std::move(*pending);
            return ReadResult::bad_request;
        }
    }
    // Copy first, then erase. With body_offset 50, content_length 10 and 75 bytes pending, raw
    // takes 60 and 15 remain as the start of the next request.
    request->raw = pending->substr(0, body_offset + content_length);
    request->body_offset = body_offset;
    pending->erase(0, body_offset + content_length);
    return ReadResult::request;
}

std::string response_head(const ResponseHead& head) {
    char line[128];
    snprintf(line, sizeof line, "HTTP/1.1 %lld %s\r\n", static_cast<long long>(head.status),
             reason_phrase(head.status));
    std::string text = line;
    if (!head.content_type.empty()) {
        text += "Content-Type: ";
        text += head.content_type;
        text += "\r\n";
    }
    if (!head.location.empty()) {
        text += "Location: ";
        text += head.location;
        text += "\r\n";
    }
    // Zero is a real length and is sent as such; only a negative one selects chunked.
    if (head.content_length < 0) {
        text += "Transfer-Encoding: chunked\r\n";
    } else {
        snprintf(line, sizeof line, "Content-Length: %lld\r\n", static_cast<long long>(head.content_length));
        text += line;
    }
    // Asks a proxy such as nginx to pass events on at once instead of buffering them.
    if (head.event_stream) text += "X-Accel-Buffering: no\r\n";
    if (head.close) text += "Connection: close\r\n";
    text += "\r\n";
    return text;
}

// The size is in hex: 26 bytes give "1a". An empty payload would produce the same bytes as
// last_chunk and end the body early.
std::string chunk_frame(std::string_view payload) {
    char size[24];
    snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(payload.size()));
    std::string frame = size;
    frame += payload;
    frame += "\r\n";
    return frame;
}

bool send_all(SOCKET s, std::string_view bytes) {
    while (!bytes.empty()) {
        // send takes an int length, so larger data goes out in pieces of at most 1 GiB. It may
        // also accept less than asked, hence the loop.
        int piece = bytes.size() > 1 << 30 ? 1 << 30 : static_cast<int>(bytes.size());
        int sent = send(s, bytes.data(), piece, 0);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

void close_gracefully(qel::UniqueSocket* socket) {
    // Must come before the drain: the client then sees the end of the response and can close its
    // side, which ends the loop below.
    shutdown(socket->get(), SD_SEND);
    DWORD timeout = drain_timeout_ms;
    setsockopt(socket->get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
               sizeof timeout);
    char block[16 * 1024];
    // Stops when the client closes, on an error, or when a receive times out.
    while (recv(socket->get(), block, sizeof block, 0) > 0) {
    }
    socket->reset();
}

// Sets no timeout itself, so it can block for as long as the client keeps the connection open; an
// error ends it too.
void wait_for_close(SOCKET s) {
    char block[16 * 1024];
    while (recv(s, block, sizeof block, 0) > 0) {
    }
}

}  // namespace fake_engine
