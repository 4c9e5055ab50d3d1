// The test engine as its clients see it: the exact bytes on the wire, read with a raw socket, and
// the request record the tests rely on.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fake_engine/pictures.h"
#include "tests/fake_engine/reply.h"
#include "tests/fake_engine/settings.h"
#include "tests/fake_engine/tokens.h"
#include "tests/support/test_support.h"
#include "tests/support/unique_socket.h"

namespace {

// Bounds every wait that could otherwise hang: the socket receive timeout, the polling loops and
// the runs of the engine's process. A passing test is not slowed by it, since each wait ends as
// soon as the awaited thing happens. When it does run out, the read or the process run reports a
// failure and the test's own checks fail.
constexpr DWORD safety_timeout_ms = 30000;

// The machine's performance counter, which the engine's noted moments are counts of.
int64_t counter() {
    // The counter belongs to the machine, not to the process, so a count written by the engine and
    // one taken here can be compared directly. The tests compare only the order of counts, so
    // nothing is converted to seconds.
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}
constexpr std::string_view json_type = "application/json; charset=utf-8";
constexpr std::string_view default_reply = "Hello from the test engine.";

// Strict on purpose of comparison: the whole text must be digits of the given base, so a sign, a
// space or anything after the digits makes it fail. "1a" in base 16 gives 26, while "12x" in base
// 10 returns false although 12 has already been written to *size. Callers must therefore use the
// size only after a true result.
bool parse_size(std::string_view text, int base, size_t* size) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *size, base);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Filled step by step by Connection::read_head and read_chunk, so a response that breaks off keeps
// what had arrived. A status of 0 means that no valid head was read, which is how the tests
// recognise a connection that was dropped without an answer.
struct HttpResponse {
    int status = 0;
    std::string head;  // status line and headers, blank line included
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;                 // Content-Length body, or the chunks joined
    std::vector<std::string> chunks;  // chunk payloads in order
    bool last_chunk = false;          // the chunked body ended properly

    // Compares names without regard to case, as HTTP header names require, and gives the first
    // match when a name is repeated. The pointer leads into `headers`, so it is valid only while
    // the response lives and its headers are unchanged.
    const std::string* header(std::string_view name) const {
        for (const auto& [key, value] : headers)
            if (_stricmp(key.c_str(), std::string(name).c_str()) == 0) return &value;
        return nullptr;
    }
    // Gives a printable value for a missing header, so that a failed comparison shows "(none)" and
    // no caller has to check a null pointer first. Where a header must be absent, the tests
    // compare header() with nullptr instead.
    std::string header_or_none(std::string_view name) const {
        const std::string* value = header(name);
        return value ? *value : "(none)";
    }
};

// A plain socket client, so that every byte the engine sends can be checked.
class Connection {
public:
    // Opens the connection at once and does not throw on failure; the outcome is kept in
    // connected_. A caller that skips connected() learns of a failed connection from send_bytes,
    // which then returns false.
    explicit Connection(uint16_t port) {
        // Winsock must be started before the first socket call in the process. It counts its
        // startups, so repeating the call for each connection is allowed.
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        socket_.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        // On Windows this option takes a DWORD of milliseconds. With it, a recv that gets nothing
        // in time returns an error, fill() returns false and the reading methods give up, where
        // they would otherwise block for good on an engine that never answers.
        DWORD timeout = safety_timeout_ms;
        setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                   sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        // The test of socket_ comes first, so connect is not tried when the socket could not be
        // created.
        connected_ =
            socket_ && connect(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

    bool connected() const { return connected_; }

    // send may take only part of the bytes, so the loop drops what was taken and offers the rest
    // again. On false an unknown part of the request may already have gone out, so the connection
    // is of no further use for a well-formed request. An empty text succeeds without sending.
    bool send_bytes(std::string_view bytes) {
        while (!bytes.empty()) {
            int sent = send(socket_.get(), bytes.data(), static_cast<int>(bytes.size()), 0);
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(sent));
        }
        return true;
    }

    // Reads the status line and headers.
    bool read_head(HttpResponse* r) {
        // head_end is found in buffer_, but after take() has moved the head to the front of
        // r->head, it is also the offset of the blank line there. Whatever arrived behind the
        // head, such as the body or a second response, stays in buffer_ for the next read.
        size_t head_end;
        while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return false;
        r->head = take(head_end + 4);
        std::string_view head = r->head;
        // "HTTP/1.1 " is nine characters long, so the status digits start at offset 9, and atoi
        // stops at the space after them: "HTTP/1.1 404 Not Found" gives 404. Any other protocol
        // version counts as a fault and leaves the status at 0.
        if (head.substr(0, 9) != "HTTP/1.1 ") return false;
        r->status = atoi(r->head.c_str() + 9);
        // Starts behind the status line and goes from line end to line end. In "HTTP/1.1 200
        // OK\r\nA: b\r\n\r\n" the first header starts at 17 and head_end is 21, so the next start
        // is 23 and the loop ends. A head without headers begins past head_end and is skipped
        // entirely.
        for (size_t at = head.find("\r\n") + 2; at < head_end; at = head.find("\r\n", at) + 2) {
            std::string_view line = head.substr(at, head.find("\r\n", at) - at);
            size_t colon = line.find(':');
            std::string_view value = line.substr(colon + 1);
            // Only spaces in front of the value are dropped. The headers are kept in the order
            // they came, repeated ones included.
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            r->headers.emplace_back(line.substr(0, colon), value);
        }
        return true;
    }

    // Reads the next chunk of a chunked body; false at its end (see last_chunk) or on a fault.
    bool read_chunk(HttpResponse* r) {
        // A chunk is a size in hexadecimal on its own line, the payload, and a line break that the
        // size does not count. For "5\r\nhello\r\n" line_end is 1, three bytes are taken as the
        // size line, and seven more must be in the buffer before the payload is cut out.
        size_t line_end;
        size_t size = 0;
        while ((line_end = buffer_.find("\r\n")) == std::string::npos)
            if (!fill()) return false;
        // The order of these tests matters. take() removes the size line first, so the payload
        // starts at offset 0 of buffer_; fill_to then makes sure that the payload and its two
        // closing bytes are there; only then may compare look at offset `size`. A size line with
        // anything but hexadecimal digits is a fault.
        if (!parse_size(take(line_end + 2).substr(0, line_end), 16, &size) || !fill_to(size + 2) ||
            buffer_.compare(size, 2, "\r\n") != 0)
            return false;
        std::string payload = take(size + 2);
        // Cuts off the closing line break that was taken together with the payload.
        payload.resize(size);
        // The chunk of size 0 ends the body and is not stored. It returns false just as a fault
        // does, so last_chunk is the only sign by which a caller can tell a complete body from one
        // that broke off. Trailer lines after this chunk would count as a fault.
        if (size == 0) {
            r->last_chunk = true;
            return false;
        }
        // Each payload is kept twice: joined in `body` for checks of the content, and apart in
        // `chunks` for checks of how the engine divided it.
        r->body += payload;
        r->chunks.push_back(payload);
        return true;
    }

    // Reads exactly one response and leaves later bytes in the buffer, so two calls in a row give
    // the answers to two requests sent together. A failure is not reported apart: the status stays
    // 0 without a valid head, and last_chunk stays false when a chunked body breaks off.
    HttpResponse read_response() {
        HttpResponse r;
        if (!read_head(&r)) return r;
        const std::string* length = r.header("Content-Length");
        size_t size = 0;
        // A Content-Length is used before any Transfer-Encoding. If the connection ends before
        // that many bytes have come, the body stays empty rather than short. A response with
        // neither header gets an empty body, without waiting for the connection to close.
        if (length) {
            if (parse_size(*length, 10, &size) && fill_to(size)) r.body = take(size);
        } else if (r.header_or_none("Transfer-Encoding") == "chunked") {
            // The loop needs no body, since read_chunk itself appends each payload to the
            // response.
            while (read_chunk(&r)) {
            }
        }
        return r;
    }

    // True when bytes have arrived that nobody has read yet.
    bool bytes_waiting() {
        // Bytes already moved from the socket to buffer_ are invisible to select, so the buffer
        // has to be checked first. The zero timeout makes select a mere look without waiting. It
        // also reports a closed connection as readable, so a false result shows both that nothing
        // came and that the connection is still open.
        if (!buffer_.empty()) return true;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(socket_.get(), &readable);
        timeval now{};
        return select(0, &readable, nullptr, nullptr, &now) == 1;
    }

    // True when the engine has closed its side: nothing more comes, only the end.
    bool closed_by_engine() {
        // Unread bytes mean that more came than the end. Otherwise recv waits, up to the safety
        // timeout, and its result decides: 0 is an orderly close, a positive count is a byte too
        // many, and a reset or a timeout gives an error and so false. Call it last, because a byte
        // received here is lost.
        if (!buffer_.empty()) return false;
        char byte;
        return recv(socket_.get(), &byte, 1, 0) == 0;
    }

private:
    // Appends one recv's worth to the buffer, however little that is. False covers an orderly
    // close, an error and a timeout alike; the bytes received earlier stay in the buffer.
    bool fill() {
        char block[16 * 1024];
        int n = recv(socket_.get(), block, sizeof block, 0);
        if (n <= 0) return false;
        buffer_.append(block, static_cast<size_t>(n));
        return true;
    }
    // Makes sure that at least `size` bytes are buffered; there may be more, since fill() takes
    // whatever has come. A size of 0 succeeds without touching the socket, as an empty body needs.
    bool fill_to(size_t size) {
        while (buffer_.size() < size)
            if (!fill()) return false;
        return true;
    }
    // Removes the bytes from the front of the buffer, which keeps it starting at the first unread
    // byte. It would return fewer bytes than asked for if the buffer were shorter, so callers
    // first find or fill what they take.
    std::string take(size_t size) {
        std::string bytes = buffer_.substr(0, size);
        buffer_.erase(0, size);
        return bytes;
    }

    qel::UniqueSocket socket_;
    // Received bytes that no method has consumed yet. It outlives each read, because one recv can
    // bring the end of one part and the beginning of the next.
    std::string buffer_;
    bool connected_ = false;
};

// Builds the request byte for byte. A POST gets a Content-Length even when the body is empty,
// while a body given with another method would be sent without one. No Connection header is
// written, so under HTTP/1.1 the connection stays open unless the engine closes it, which several
// tests check.
std::string http_request(std::string_view method, std::string_view path, std::string_view body = {}) {
    std::string text = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (method == "POST") {
        text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return text + "\r\n" + std::string(body);
}

// The shortest chat that the engine answers: without messages the prompt is just the beginning
// token, the assistant marker and a line break. Some tests compare a case's request with this
// constant to see whether it asks for a complete reply.
const std::string chat_request = http_request("POST", "/v1/chat/completions", R"({"messages":[]})");
const std::string stream_request =
    http_request("POST", "/v1/chat/completions", R"({"messages":[],"stream":true})");

// Each call uses a connection of its own, which is closed on return. Tests that look at what
// happens to the connection afterwards therefore use Connection directly. If the request cannot be
// sent, the result has status 0.
HttpResponse exchange(uint16_t port, const std::string& request) {
    Connection c(port);
    EXPECT_TRUE(c.connected());
    if (!c.send_bytes(request)) return {};
    return c.read_response();
}

// Tells qel::Unique how to release a parsed tree. Only the root of a tree may be put in a Json,
// because cJSON_Delete frees everything below it; the pointers given by member() and
// first_choice() are borrowed from that root.
struct JsonTraits {
    using Type = cJSON*;
    static Type invalid() { return nullptr; }
    static void close(Type json) { cJSON_Delete(json); }
};
using Json = qel::Unique<JsonTraits>;

// Gives an empty Json when the text is not JSON, as for the closing "[DONE]" of a stream. cJSON
// stops after the first value, so a valid beginning followed by other text still parses; a test
// that cares about the end must look at the bytes.
Json parse(std::string_view text) {
    return Json(cJSON_ParseWithLength(text.data(), text.size()));
}

// Gives the names in the order in which they were written, so that a comparison also checks the
// order of the members. A null pointer or an empty object gives an empty list. The argument must
// not be an array with elements, since those have no names.
std::vector<std::string> keys(const cJSON* object) {
    std::vector<std::string> names;
    for (const cJSON* item = object ? object->child : nullptr; item; item = item->next)
        names.push_back(item->string);
    return names;
}

// cJSON returns null for a null object as well as for a name that is not there, so calls can be
// nested without a check at each level: one missing step makes the whole chain null. The result
// lives only as long as the tree it points into.
const cJSON* member(const cJSON* object, const char* name) {
    return cJSON_GetObjectItemCaseSensitive(object, name);
}

// Null when there is no "choices" or when it is empty, as in a usage event. The helpers that take
// its result accept null.
const cJSON* first_choice(const cJSON* chunk) {
    return cJSON_GetArrayItem(member(chunk, "choices"), 0);
}

// The events of an event stream, each without its "data: " and its blank line; bytes after the
// last blank line come as one more event.
std::vector<std::string> events(std::string_view stream, std::string_view eol = "\n") {
    // An event ends with two line ends in a row, so the separator is "\n\n" or, for a stream with
    // CRLF, "\r\n\r\n".
    std::string end = std::string(eol) + std::string(eol);
    std::vector<std::string> out;
    while (!stream.empty()) {
        size_t at = stream.find(end);
        // When no separator is left, `at` is npos, the rest of the stream becomes the last event
        // and the loop ends below. "data: a\n\ndata: b" thus gives "a" and "b". Tests that need
        // the last event to be properly finished check the stream's ending separately.
        std::string_view event = stream.substr(0, at);
        // "data: " is six characters. An event that starts otherwise, such as a comment line, is
        // kept whole and so can still be seen by the test.
        out.emplace_back(event.substr(0, 6) == "data: " ? event.substr(6) : event);
        if (at == std::string_view::npos) break;
        stream.remove_prefix(at + end.size());
    }
    return out;
}

// The sizes are compared first, since the subtraction would wrap around for a text shorter than
// the ending.
bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Joins one member of the deltas over all events. Events that have no such text add nothing: the
// role event, whose content is null, the finish event with its empty delta, and "[DONE]", which
// does not parse. The name chooses between the answer and the thinking.
std::string streamed_content(const std::vector<std::string>& stream_events, const char* name = "content") {
    std::string content;
    for (const std::string& event : stream_events) {
        Json json = parse(event);
        const cJSON* text = member(member(first_choice(json.get()), "delta"), name);
        if (cJSON_IsString(text)) content += text->valuestring;
    }
    return content;
}

// A token of a stream: an event whose delta holds one text, thinking or content.
struct Delta {
    std::string member;  // "reasoning_content" or "content"
    std::string text;
};

// Finds the tokens by the first member of each delta. The role event is left out by its name, the
// finish event because its delta has no member, and events that do not parse because the chain of
// lookups gives null. The number of entries is thus the number of tokens that the stream carried.
std::vector<Delta> token_deltas(const std::vector<std::string>& stream_events) {
    std::vector<Delta> deltas;
    for (const std::string& event : stream_events) {
        Json json = parse(event);
        const cJSON* delta = member(first_choice(json.get()), "delta");
        const cJSON* text = delta ? delta->child : nullptr;
        if (cJSON_IsString(text) && std::string_view(text->string) != "role") {
            // A token's delta may hold one text and nothing beside it. Without this check a second
            // member would go unnoticed, as only the first is read.
            EXPECT_EQ(keys(delta).size(), 1u) << event;
            // The strings are copied here, because the tree they belong to is freed at the end of
            // this turn of the loop.
            deltas.push_back({text->string, text->valuestring});
        }
    }
    return deltas;
}

// Both arguments are put into the JSON as they stand. `messages` must be a complete value and
// `extra`, unless empty, must begin with a comma: "[]" and ,"stream":true give
// {"messages":[],"stream":true}.
std::string chat(std::string_view messages, std::string_view extra = "") {
    return http_request("POST", "/v1/chat/completions",
                        R"({"messages":)" + std::string(messages) + std::string(extra) + "}");
}

// The response's head and body exactly as an error with Content-Length and close must be.
std::string error_response(std::string_view status_line, std::string_view body) {
    // The result is compared with a response's head and body joined, so the order of the headers
    // counts and no further header is allowed. The status line is given without its line end.
    return std::string(status_line) +
           "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// "(none)" stands for a member that is missing or not a string, which keeps a null pointer out of
// the comparisons and shows up plainly in a failure. The text is a copy, so it may outlive the
// tree.
std::string text(const cJSON* object, const char* name) {
    const char* value = cJSON_GetStringValue(member(object, name));
    return value ? value : "(none)";
}

// Gives -1 for a member that is missing or not a number. The figures compared here are counts,
// sizes and times, which are not negative, so -1 cannot pass for an expected one.
int64_t number(const cJSON* object, const char* name) {
    const cJSON* value = member(object, name);
    return cJSON_IsNumber(value) ? static_cast<int64_t>(value->valuedouble) : -1;
}

// A reply, complete or streamed, as its figures and text.
struct ReplySeen {
    std::string content;
    std::string reasoning;  // empty when there is none
    std::string finish_reason;
    // A copy with its own lifetime, since the tree of the whole reply is freed when reply_seen
    // returns. It is null when the reply has no such object, and number() then gives -1.
    Json timings;
    Json usage;  // complete replies only
};

// Brings both forms of a reply to the same figures, so that one set of expectations can serve a
// complete and a streamed request. It does not check the status or the framing; the tests do that
// themselves.
ReplySeen reply_seen(const HttpResponse& r, bool stream) {
    ReplySeen seen;
    if (!stream) {
        Json json = parse(r.body);
        const cJSON* choice = first_choice(json.get());
        seen.content = text(member(choice, "message"), "content");
        // Reads the pointer directly instead of through text(), so that a reply without reasoning
        // gives an empty string, the same as a stream without thinking deltas, and not "(none)".
        const char* reasoning = cJSON_GetStringValue(member(member(choice, "message"), "reasoning_content"));
        seen.reasoning = reasoning ? reasoning : "";
        seen.finish_reason = text(choice, "finish_reason");
        seen.timings.reset(cJSON_Duplicate(member(json.get(), "timings"), true));
        seen.usage.reset(cJSON_Duplicate(member(json.get(), "usage"), true));
        return seen;
    }
    std::vector<std::string> stream_events = events(r.body);
    seen.content = streamed_content(stream_events);
    seen.reasoning = streamed_content(stream_events, "reasoning_content");
    // In an ordinary stream the last event is "[DONE]" and the one before it carries the finish
    // reason and the timings. When a stream ends with an error, the event before it is a token or
    // the role event, so finish_reason becomes "(none)" and the timings stay null.
    if (stream_events.size() >= 2) {
        Json finish = parse(stream_events[stream_events.size() - 2]);
        seen.finish_reason = text(first_choice(finish.get()), "finish_reason");
        seen.timings.reset(cJSON_Duplicate(member(finish.get(), "timings"), true));
    }
    return seen;
}

// The inputs are raw strings, so the backslashes reach unescape as typed. Accepted are a few
// letter escapes, the zero, the doubled backslash and \x with exactly two hexadecimal digits; an
// unknown letter, a short or wrong \x and a lone backslash at the end are refused.
TEST(EngineSettingsTest, EscapesGiveAnyByteAndRejectTheRest) {
    struct Case {
        std::string_view text;
        bool ok;
        std::string_view bytes;
    } cases[] = {
        {R"(plain "text")", true, "plain \"text\""},
        {R"(a\nb\rc\td)", true, "a\nb\rc\td"},
        {R"(back\\slash\\n)", true, "back\\slash\\n"},
        {R"(\0\x00\x7f\xFF)", true, std::string_view("\0\0\x7f\xff", 4)},
        {R"(\xC3\xA9)", true, "\xC3\xA9"},
        {R"(\q)", false, ""},
        {R"(\x4)", false, ""},
        {R"(\xg0)", false, ""},
        {R"(ends\)", false, ""},
    };
    for (const Case& c : cases) {
        std::string bytes;
        EXPECT_EQ(fake_engine::unescape(c.text, &bytes), c.ok) << c.text;
        // What `bytes` holds after a refusal is left open, so it is compared only on success. The
        // case with zero bytes gives its length, four, because a plain literal would end at the
        // first zero.
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
}

// Runs each list on fresh settings and expects one verdict for the whole list. The cases show that
// limits differ by setting: -1 is accepted for loading_ms and stall_after but refused for split
// and image_tokens, and the words for thinking_off are matched with their case.
TEST(EngineSettingsTest, SettingsAreCheckedAndAppliedInOrder) {
    struct Case {
        std::vector<std::string_view> settings;
        bool ok;
    } cases[] = {
        {{"reply=a", "reply=b", "reply_repeat=3"}, true},
        {{"no_such_setting=1"}, false},
        {{"reply"}, false},
        {{"token_bytes=0"}, false},
        {{"split=-1"}, false},
        {{"stall_after=2x"}, false},
        {{"stall_after="}, false},
        {{"loading_ms=-1", "stall_after=-1", "body="}, true},
        {{"thinking_off=none", "thinking_off=inline", "thinking=\\n"}, true},
        {{"thinking_off=None"}, false},
        {{"control=2"}, false},
        {{"vision=2"}, false},
        {{"image_tokens=-1"}, false},
        {{"vision=1", "image_tokens=0", "input_tokens=0"}, true},
    };
    for (const Case& c : cases) {
        fake_engine::EngineSettings settings;
        std::string error;
        bool ok = true;
        // Once a setting is refused, the later ones are not applied, so `error` keeps the message
        // of the first refusal.
        for (std::string_view s : c.settings)
            ok = ok && fake_engine::setting_apply(&settings, s, &error);
        EXPECT_EQ(ok, c.ok) << c.settings[0] << ": " << error;
        if (!ok) {
            // The message must name the setting, which is the part before the equals sign, or the
            // whole text when there is none. The check looks at the first entry, so a refused case
            // has to put its faulty setting there.
            EXPECT_NE(error.find(c.settings[0].substr(0, c.settings[0].find('='))), std::string::npos)
                << error;
        }
    }

    // The second half looks at the values: a repeated setting keeps the last one, so "reply=a" and
    // then "reply=b" leave "b".
    fake_engine::EngineSettings settings;
    std::string error;
    ASSERT_TRUE(fake_engine::setting_apply(&settings, "reply=a", &error));
    ASSERT_TRUE(fake_engine::setting_apply(&settings, "reply=b", &error));
    ASSERT_TRUE(fake_engine::setting_apply(&settings, R"(record=C:\temp\new\x.txt)", &error));
    ASSERT_TRUE(fake_engine::setting_apply(&settings, "body=", &error));
    ASSERT_TRUE(fake_engine::setting_apply(&settings, R"(image_dir=C:\temp\new)", &error));
    EXPECT_EQ(settings.reply, "b");
    EXPECT_EQ(settings.record, R"(C:\temp\new\x.txt)");  // a path: backslashes are not escapes
    EXPECT_EQ(settings.image_dir, R"(C:\temp\new)");
    // An empty body is a setting of its own. The string alone could not tell it from a body that
    // was never set, so has_body carries the difference.
    EXPECT_TRUE(settings.has_body);
    EXPECT_EQ(settings.body, "");
}

TEST(EngineReplyTest, StreamedDeltasNeverCutAUtf8Character) {
    // The text mixes characters of one, two, three and four bytes, sixteen bytes in all. The
    // literal is divided after \x9F because the following "e" is a hexadecimal digit and would
    // otherwise be read as part of the escape.
    const std::string text =
        "Gr\xC3\xBC\xC3\x9F"
        "e \xE2\x82\xAC\xF0\x9D\x84\x9E!";  // Grüße €𝄞!
    // Runs from sizes smaller than the widest character to sizes that hold several characters, so
    // cuts are asked for at many places inside a character.
    for (int64_t token_bytes = 1; token_bytes <= 7; ++token_bytes) {
        std::string joined;
        for (std::string_view delta : fake_engine::content_deltas(text, token_bytes)) {
            ASSERT_FALSE(delta.empty());
            // A byte of the form 10xxxxxx continues a character. If no delta begins with one and
            // the deltas joined give the text again, then no delta can end in the middle of a
            // character either.
            EXPECT_NE(static_cast<unsigned char>(delta[0]) & 0xC0, 0x80) << "token_bytes=" << token_bytes;
            // A character is kept whole even when it is longer than token_bytes, so the limit is
            // the larger of the two: with token_bytes 1 a delta may still have four bytes, with 7
            // it may have seven.
            EXPECT_LE(delta.size(), static_cast<size_t>(std::max<int64_t>(token_bytes, 4)));
            joined += delta;
        }
        EXPECT_EQ(joined, text);
    }
}

// Drops the ids, so that a test can state the expected cut of a text without knowing the numbers.
std::vector<std::string> pieces(const std::vector<fake_engine::Token>& tokens) {
    std::vector<std::string> out;
    for (const fake_engine::Token& t : tokens)
        out.push_back(t.piece);
    return out;
}

// The table has three switches. parse_special decides whether markers are recognised: without it
// "<|user|>" is cut into "<|us" and "er|>" like any text. The beginning token "<s>" is put in
// front only when both add_special and bos are set. A marker ends the text run before it, so
// counting by fours starts anew behind it.
TEST(EngineTokensTest, MarkersAreOneTokenAndTextComesInPiecesOfFourBytes) {
    struct Case {
        std::string_view text;
        bool add_special;
        bool parse_special;
        bool bos;
        std::vector<std::string> pieces;
    } cases[] = {
        // clang-format off
        {"hello world", false, true, true, {"hell", "o wo", "rld"}},
        {"<|user|>\nhi<|end|>\n", false, true, true, {"<|user|>", "\nhi", "<|end|>", "\n"}},
        {"<|user|>hi", false, false, true, {"<|us", "er|>", "hi"}},
        // Only lower case letters and underscores make a marker.
        {"<|User|><||><|a b|>x", false, true, true, {"<|Us", "er|>", "<||>", "<|a ", "b|>x"}},
        {"<|<|end_of_turn|>|>", false, true, true, {"<|", "<|end_of_turn|>", "|>"}},
        {"ab\xE2\x82\xAC", false, true, true, {"ab\xE2\x82", "\xAC"}},  // the euro sign cut in two
        {"hi", true, true, true, {"<s>", "hi"}},
        {"hi", true, true, false, {"hi"}},
        {"<s>", true, true, true, {"<s>", "<s>"}},
        {"", true, false, true, {"<s>"}},
        {"", false, true, true, {}},
        // clang-format on
    };
    // Collects the tokens of all cases, not just of one, so that ids are also compared between
    // different texts.
    std::vector<fake_engine::Token> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<fake_engine::Token> tokens =
            fake_engine::tokenize(c.text, c.add_special, c.parse_special, c.bos);
        EXPECT_EQ(pieces(tokens), c.pieces);
        // The token put in front is checked by its place and its fixed id 1, and it is kept out of
        // `seen`. The case "<s>" shows why: there the same piece also comes from the text and has
        // an ordinary id, so the rule of one id for one piece would fail.
        bool has_bos = c.add_special && c.bos;
        for (size_t i = 0; i < tokens.size(); ++i) {
            const fake_engine::Token& t = tokens[i];
            if (i == 0 && has_bos) {
                EXPECT_EQ(t.id, 1);
                continue;
            }
            bool marker = t.piece.size() > 4;  // no text piece is longer than four bytes
            // Text ids lie from 3 to 32002 and marker ids from 100000 up, so the kind of a token
            // can be told from its id. The four-byte "<||>" is text by this rule, as the table
            // expects.
            EXPECT_EQ(t.id >= 100000, marker) << t.piece;
            EXPECT_TRUE(marker || (t.id >= 3 && t.id < 32003)) << t.piece << " " << t.id;
            // Equal ids must mean equal pieces and the other way round. This compares each token
            // with all earlier ones, so two pieces of the table that shared an id would be found.
            for (const fake_engine::Token& other : seen)
                EXPECT_EQ(t.id == other.id, t.piece == other.piece) << t.piece << " " << other.piece;
            seen.push_back(t);
        }
    }
    // Tests of the product may count with these ids: they stay the same from build to build.
    EXPECT_EQ(fake_engine::tokenize("hell<|user|>", false, true, true),
              (std::vector<fake_engine::Token>{{14313, "hell"}, {104636, "<|user|>"}}));
}

// Each message becomes a marker with its role, a line break, the content, the end marker and a
// line break; an open assistant marker follows for the reply. Later tests count their prompts by
// this rule, so a change of the template changes their numbers too.
TEST(EngineTokensTest, TemplateFramesEachMessageAndThePromptCountsItsBos) {
    using fake_engine::ChatMessage;
    EXPECT_EQ(fake_engine::chat_template({}), "<|assistant|>\n");
    EXPECT_EQ(fake_engine::chat_template({{"system", "Be brief."}, {"user", "hi"}}),
              "<|system|>\nBe brief.<|end|>\n<|user|>\nhi<|end|>\n<|assistant|>\n");

    // The line break after the marker is part of the text run: "\nabcdefgh" has nine bytes and
    // gives pieces of 4, 4 and 1. With the markers and the two single line breaks that makes eight
    // tokens, and the beginning token makes nine. An empty list still needs three.
    const std::vector<ChatMessage> one = {{"user", "abcdefgh"}};
    EXPECT_EQ(pieces(fake_engine::prompt_tokens(one, true)),
              (std::vector<std::string>{"<s>", "<|user|>", "\nabc", "defg", "h", "<|end|>", "\n",
                                        "<|assistant|>", "\n"}));
    EXPECT_EQ(fake_engine::prompt_tokens(one, false).size(), 8u);
    EXPECT_EQ(fake_engine::prompt_tokens({}, true).size(), 3u);
}

TEST(EngineTokensTest, PicturesTakeTheirTokensAfterTheirMessagesText) {
    const std::string png("\x89PNG\r\n\x1A\n", 8), gif = "GIF89a";
    // "User" is no marker, so the text before the second picture runs on from the first message.
    const std::vector<fake_engine::ChatMessage> messages = {
        {"user", "ab", {png, gif}}, {"User", "c", {png}}, {"assistant", "d"}};
    // With 0 tokens for a picture the pictures leave no trace, and the result must equal the
    // tokens of the templated text cut in one go.
    std::vector<fake_engine::Token> text = fake_engine::prompt_tokens(messages, true, 0);
    EXPECT_EQ(text, fake_engine::tokenize(fake_engine::chat_template(messages), true, true, true));
    // With two tokens for a picture, each picture adds two tokens with empty pieces, in front of
    // the place where its message's end marker stands. Tokens 3 and 4 belong to the first picture,
    // 5 and 6 to the second, and 11 and 12 to the first picture's bytes used again.
    std::vector<fake_engine::Token> tokens = fake_engine::prompt_tokens(messages, true, 2);
    std::vector<std::string> expected = {"<s>",   "<|user|>", "\nab", "",
                                         "",      "",         "",     "<|end|>",
                                         "\n<|U", "ser|",     ">\nc", "",
                                         "",      "<|end|>",  "\n",   "<|assistant|>",
                                         "\nd",   "<|end|>",  "\n",   "<|assistant|>",
                                         "\n"};
    // Fatal on a mismatch, because the checks below use fixed positions in the list.
    ASSERT_EQ(pieces(tokens), expected);
    // One id for each picture's tokens, the same for the same bytes, none a text or marker id.
    EXPECT_EQ(tokens[3].id, tokens[4].id);
    EXPECT_NE(tokens[4].id, tokens[5].id);
    EXPECT_EQ(tokens[5].id, tokens[6].id);
    EXPECT_EQ(tokens[3].id, tokens[11].id);
    EXPECT_GE(tokens[3].id, 200000);
    EXPECT_GE(tokens[5].id, 200000);
    // Without a third argument a picture takes 256 tokens. Three pictures therefore add 768 to the
    // count of the text alone.
    EXPECT_EQ(fake_engine::prompt_tokens(messages, true).size(), text.size() + 3 * 256);
}

// An accepted URI gives the decoded bytes and the subtype in lower case. The subtype is taken from
// the URI even when the bytes are of another kind, as the case with "PNG" and GIF bytes shows, but
// the bytes must begin like a picture of a known kind. Each refused case departs from a good one
// in one respect.
TEST(EnginePicturesTest, DataUrisGivePicturesOnlyWhenStrictlyWellFormed) {
    struct Case {
        std::string_view uri;
        std::string_view subtype;  // empty: refused
        std::string_view bytes = "";
    } cases[] = {
        // clang-format off
        {"data:image/png;base64,iVBORw0KGgo=", "png", std::string_view("\x89PNG\r\n\x1A\n", 8)},
        {"data:image/png;base64,iVBORw0KGgoA", "png", std::string_view("\x89PNG\r\n\x1A\n\0", 9)},
        {"data:image/jpeg;base64,/9j/", "jpeg", "\xFF\xD8\xFF"},
        {"data:image/bmp;base64,Qk0A/w==", "bmp", std::string_view("BM\0\xFF", 4)},
        {"data:image/gif;base64,R0lGODdh", "gif", "GIF87a"},
        {"data:image/PNG;name=a.png;base64,R0lGODlh", "png", "GIF89a"},  // the bytes decide, not the name
        {"data:image/png,iVBORw0KGgo=", ""},
        {"data:image/png;base64iVBORw0KGgo=", ""},
        {"data:image/png;base64;x,iVBORw0KGgo=", ""},
        {"data:text/plain;base64,iVBORw0KGgo=", ""},
        {"data:image/;base64,iVBORw0KGgo=", ""},
        {"data:image/p g;base64,iVBORw0KGgo=", ""},
        {"https://example.com/a.png", ""},
        {" data:image/png;base64,iVBORw0KGgo=", ""},
        {"data:image/png;base64,iVBORw0KGgo", ""},
        {"data:image/png;base64,iVBORw0KGgo==", ""},
        {"data:image/png;base64,iVBORw0K=Ggo", ""},
        {"data:image/png;base64,iVBORw0K\r\nGgo=", ""},
        {"data:image/jpeg;base64,_9j_", ""},
        {"data:image/bmp;base64,Qk0A/x==", ""},  // bits after the last byte
        {"data:image/png;base64,", ""},
        {"data:image/png;base64,====", ""},
        {"data:image/webp;base64,UklGRiQAAABXRUJQVlA4IA==", ""},
        {"data:image/png;base64,AAAA", ""},
        // clang-format on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        fake_engine::Picture picture;
        bool ok = fake_engine::picture_from_data_uri(c.uri, &picture);
        // An empty subtype in the table stands for a refusal. Among those is "/x==": two digits
        // carry twelve bits for one byte, and the four left over must be zero. The digit w is 48,
        // or 110000, and passes; x is 49, or 110001, and does not.
        EXPECT_EQ(ok, !c.subtype.empty());
        if (ok) {
            EXPECT_EQ(picture.subtype, c.subtype);
            EXPECT_EQ(picture.bytes, c.bytes);
        }
    }
}

TEST(FakeEngineTest, HealthAnswersOnceLoaded) {
    FakeEngine loading;
    // With -1 the engine stays in its loading state for the whole test, so the three requests
    // cannot race with its getting ready.
    ASSERT_TRUE(loading.start({"loading_ms=-1"})) << loading.output();
    const std::string loading_body =
        R"({"error":{"message":"Loading model","type":"unavailable_error","code":503}})";
    // The loading answer comes before the path is looked at: even "/x", which does not exist, gets
    // 503 and not 404.
    for (const std::string& request :
         {http_request("GET", "/health"), chat_request, http_request("GET", "/x")}) {
        Connection c(loading.port());
        ASSERT_TRUE(c.send_bytes(request));
        HttpResponse r = c.read_response();
        EXPECT_EQ(r.status, 503) << request;
        EXPECT_EQ(r.header_or_none("Connection"), "close");
        EXPECT_EQ(r.body, loading_body);
        EXPECT_TRUE(c.closed_by_engine());
    }

    // Every answer is "loading" until the first "ok"; after it, all are "ok".
    FakeEngine engine;
    ASSERT_TRUE(engine.start({"loading_ms=1500"})) << engine.output();
    int answers_ok = 0;
    // Each round asks once. While the engine loads, the loop sleeps between rounds; once it has
    // loaded, three answers in a row end the loop. The count of waited time only keeps a broken
    // engine from holding the test.
    for (DWORD waited = 0; answers_ok < 3 && waited < safety_timeout_ms; waited += 50) {
        HttpResponse r = exchange(engine.port(), http_request("GET", "/health"));
        if (r.status == 503) {
            // A "loading" answer after an "ok" would mean that the state went back, so it ends the
            // test at once. Seeing no loading answer at all is accepted, since a slow machine may
            // ask too late.
            ASSERT_EQ(answers_ok, 0);
            EXPECT_EQ(r.body, loading_body);
            Sleep(50);
            continue;
        }
        // Compares the complete head, so a Connection header or any other addition would be
        // noticed. The body {"status":"ok"} has the fifteen bytes that Content-Length names.
        EXPECT_EQ(
            r.head,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 15\r\n\r\n");
        EXPECT_EQ(r.body, R"({"status":"ok"})");
        ++answers_ok;
    }
    EXPECT_EQ(answers_ok, 3);
}

TEST(FakeEngineTest, CompleteReplyHasTheEnginesShape) {
    FakeEngine engine;
    // The reply is given with the setting's own escapes, which the engine first turns into bytes:
    // a quote, a backslash, a line feed, a tab, the byte 1 and a two-byte character. The check
    // below then looks at how those bytes are escaped again for JSON.
    ASSERT_TRUE(engine.start({R"(reply=q"b\\c\nd\te\x01\xC3\xA9)", "finish_reason=length"}))
        << engine.output();
    HttpResponse r = exchange(engine.port(), chat_request);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header_or_none("Content-Type"), json_type);
    EXPECT_EQ(r.header_or_none("Content-Length"), std::to_string(r.body.size()));
    // A complete reply is measured by Content-Length and not sent in chunks, and the missing
    // Connection header leaves the connection open for another request.
    EXPECT_EQ(r.header("Transfer-Encoding"), nullptr);
    EXPECT_EQ(r.header("Connection"), nullptr);
    // Raw UTF-8; only the quote, the backslash and control bytes are escaped.
    EXPECT_NE(r.body.find("\"content\":\"q\\\"b\\\\c\\nd\\te\\u0001\xC3\xA9\"}"), std::string::npos)
        << r.body;

    Json json = parse(r.body);
    ASSERT_TRUE(json);
    // Compares the names in their written order, so moving a member is a failure here even though
    // JSON gives the order no meaning.
    EXPECT_EQ(keys(json.get()), (std::vector<std::string>{"choices", "created", "model", "system_fingerprint",
                                                          "object", "usage", "id", "timings"}));
    const cJSON* choice = first_choice(json.get());
    EXPECT_EQ(keys(choice), (std::vector<std::string>{"finish_reason", "index", "message"}));
    EXPECT_STREQ(cJSON_GetStringValue(member(choice, "finish_reason")), "length");
    EXPECT_STREQ(cJSON_GetStringValue(member(member(choice, "message"), "role")), "assistant");
    EXPECT_STREQ(cJSON_GetStringValue(member(json.get(), "object")), "chat.completion");
    EXPECT_STREQ(cJSON_GetStringValue(member(json.get(), "model")), "local");
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The same form is used for prefixes throughout these tests.
    EXPECT_EQ(std::string(cJSON_GetStringValue(member(json.get(), "id"))).rfind("chatcmpl-", 0), 0u);
}

TEST(FakeEngineTest, AFinalAssistantMessageIsContinued) {
    FakeEngine engine;
    ASSERT_TRUE(engine.start({"reply=Once upon a time", "thinking=Hmm"})) << engine.output();
    // `last` is the final message of the request. When it is an assistant message whose text is
    // the beginning of the reply, only the rest is sent: after "Once upon" that is " a time". A
    // text that is not such a beginning gets the whole reply.
    const struct {
        const char* last;
        const char* content;
        bool thinks;  // a continued reply thinks again only when it had no answer yet
    } cases[] = {
        {R"({"role":"assistant","content":"Once upon"})", " a time", false},
        {R"({"role":"assistant","content":"Elsewhere"})", "Once upon a time", false},
        {R"({"role":"assistant","content":""})", "Once upon a time", true},
        {R"({"role":"user","content":"Go on"})", "Once upon a time", true},
    };
    // Each {n} in the reply is replaced by the number of the chat, counted from 1 for each engine,
    // so two equal requests get different answers. Both places in the text get the same number.
    FakeEngine numbered;
    ASSERT_TRUE(numbered.start({"reply=Reply {n} of {n}"})) << numbered.output();
    for (const char* wanted : {"Reply 1 of 1", "Reply 2 of 2"}) {
        Json json = parse(exchange(numbered.port(), chat(R"([{"role":"user","content":"Again"}])")).body);
        EXPECT_STREQ(cJSON_GetStringValue(member(member(first_choice(json.get()), "message"), "content")),
                     wanted);
    }
    for (const auto& c : cases) {
        HttpResponse r = exchange(engine.port(),
                                  chat(std::string(R"([{"role":"user","content":"Tell"},)") + c.last + "]"));
        Json json = parse(r.body);
        ASSERT_TRUE(json) << r.body;
        const cJSON* message = member(first_choice(json.get()), "message");
        EXPECT_STREQ(cJSON_GetStringValue(member(message, "content")), c.content) << c.last;
        EXPECT_EQ(member(message, "reasoning_content") != nullptr, c.thinks) << c.last;
    }
}

TEST(FakeEngineTest, CompleteReplyVariants) {
    // Each case starts its own engine and checks one header, the beginning and the end of the body
    // and, where given, its size and a part of it. `contains` is empty by default, and an empty
    // text is found in any body, so such cases pass that check without saying anything.
    struct Case {
        std::vector<std::string> settings;
        int status;
        std::string_view header;  // must have this value
        std::string_view value;
        std::string_view body_start;
        std::string_view body_end;
        size_t body_size;  // 0: any
        std::string_view contains = "";
    } cases[] = {
        // clang-format off
        {{"reply="}, 200, "Content-Type", json_type, R"({"choices":)", "}", 0, R"("content":""}}])"},
        {{R"(body={"x":1})"}, 200, "Content-Length", "7", R"({"x":1})", R"({"x":1})", 7},
        {{"body="}, 200, "Content-Length", "0", "", "", 0},
        {{R"(trailing=\n\0junk)"}, 200, "Content-Type", json_type, R"({"choices":)",
         std::string_view("}\n\0junk", 7), 0},
        {{"body_pad=1048577", "trailing=!"}, 200, "Content-Length", "1048577", R"({"choices":)", "   !",
         1048577},
        {{"chat_status=400"}, 400, "Connection", "close", R"({"error":{"code":400,)",
         R"("type":"exceed_context_size_error"}})", 0},
        {{"chat_status=503", "chat_error_message=busy", "chat_error_type=x"}, 503, "Connection", "close",
         R"({"error":{"code":503,"message":"busy","type":"x"}})", "}}", 0},
        {{"redirect=http://127.0.0.1:1/x"}, 302, "Location", "http://127.0.0.1:1/x", "", "", 0},
        {{"dribble_ms=1", "dribble_bytes=100"}, 200, "Content-Type", json_type, R"({"choices":)", "}}", 0},
        // clang-format on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings[0]);
        FakeEngine engine;
        ASSERT_TRUE(engine.start(c.settings)) << engine.output();
        HttpResponse r = exchange(engine.port(), chat_request);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header_or_none(c.header), c.value);
        // Must hold in every case, also for the redirect with its empty body and for a reply that
        // is sent in small portions. The variants may change the content but not the agreement of
        // length and body.
        EXPECT_EQ(r.header_or_none("Content-Length"), std::to_string(r.body.size()));
        EXPECT_EQ(r.body.substr(0, c.body_start.size()), c.body_start);
        // Fatal when the body is shorter than the expected end, since the subtraction in the next
        // check would wrap around.
        ASSERT_GE(r.body.size(), c.body_end.size());
        EXPECT_EQ(r.body.substr(r.body.size() - c.body_end.size()), c.body_end);
        // The padded case shows what body_pad measures: the body has 1048577 bytes including the
        // "!" of `trailing`, with the padding spaces in front of it. An expected size of 0 means
        // that the size is not checked here.
        if (c.body_size) {
            EXPECT_EQ(r.body.size(), c.body_size);
        }
        EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body.substr(0, 300);
    }
}

TEST(FakeEngineTest, StreamIsFramedAsTheEngineFramesIt) {
    const std::string reply =
        "Gr\xC3\xBC\xC3\x9F"
        "e, \xE2\x82\xAC\xF0\x9D\x84\x9E!";
    FakeEngine engine;
    // With two bytes for a token, the characters of three and four bytes are longer than a token,
    // so the stream shows that whole characters are kept on the wire too.
    ASSERT_TRUE(engine.start({"reply=" + reply, "token_bytes=2"})) << engine.output();
    Connection c(engine.port());
    ASSERT_TRUE(c.send_bytes(stream_request));
    HttpResponse r = c.read_response();

    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header_or_none("Content-Type"), "text/event-stream");
    EXPECT_EQ(r.header_or_none("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r.header_or_none("X-Accel-Buffering"), "no");
    EXPECT_EQ(r.header("Content-Length"), nullptr);
    EXPECT_TRUE(r.last_chunk);

    // The role event and the first token share the first chunk; then one event per chunk.
    ASSERT_GE(r.chunks.size(), 4u);
    // The counts of chunks in other tests rest on this: after one chunk two events have been read,
    // and after two chunks three.
    EXPECT_EQ(events(r.chunks[0]).size(), 2u);
    for (size_t i = 1; i < r.chunks.size(); ++i) {
        const std::string& chunk = r.chunks[i];
        // A chunk holds exactly one event when it begins with "data: " and its first blank line is
        // also its end. A second event in the chunk would put the first blank line earlier.
        EXPECT_EQ(chunk.rfind("data: ", 0), 0u) << chunk;
        EXPECT_EQ(chunk.find("\n\n"), chunk.size() - 2) << chunk;
    }
    EXPECT_EQ(r.chunks.back(), "data: [DONE]\n\n");

    EXPECT_TRUE(ends_with(r.body, "\n\n"));
    std::vector<std::string> stream = events(r.body);
    for (const std::string& event : stream)
        EXPECT_LT(event.size(), 600u);
    EXPECT_EQ(streamed_content(stream), reply);

    // The first event only announces the role. Its content is present but null, which differs both
    // from an empty text and from a missing member, and its finish_reason is null as in every
    // event before the finish.
    Json role = parse(stream.front());
    EXPECT_EQ(keys(role.get()), (std::vector<std::string>{"choices", "created", "id", "model",
                                                          "system_fingerprint", "object"}));
    EXPECT_TRUE(cJSON_IsNull(member(first_choice(role.get()), "finish_reason")));
    EXPECT_STREQ(cJSON_GetStringValue(member(member(first_choice(role.get()), "delta"), "role")),
                 "assistant");
    EXPECT_TRUE(cJSON_IsNull(member(member(first_choice(role.get()), "delta"), "content")));
    EXPECT_STREQ(cJSON_GetStringValue(member(role.get(), "object")), "chat.completion.chunk");

    // The event before "[DONE]" closes the reply: it has an empty delta, the finish reason and the
    // timings. reply_seen relies on this position.
    Json finish = parse(stream[stream.size() - 2]);
    EXPECT_STREQ(cJSON_GetStringValue(member(first_choice(finish.get()), "finish_reason")), "stop");
    EXPECT_EQ(keys(member(first_choice(finish.get()), "delta")), std::vector<std::string>{});
    EXPECT_TRUE(cJSON_IsObject(member(finish.get(), "timings")));
    EXPECT_EQ(stream.back(), "[DONE]");

    // Then the engine closes the connection, though no header said it would.
    EXPECT_EQ(r.header("Connection"), nullptr);
    EXPECT_TRUE(c.closed_by_engine());
}

TEST(FakeEngineTest, AfterAStreamTheConnectionStaysOpenOrClosesLaterUnannounced) {
    // Both engines send the same complete stream without a Connection header; they differ only in
    // what happens afterwards. A client cannot see the difference from the response, only from the
    // fate of its next request.
    struct Case {
        const char* setting;
        bool answered;  // a request sent on the connection right after the stream
    } cases[] = {
        {"close_after_stream_ms=-1", true},
        {"close_after_stream_ms=300", false},  // taken, then dropped when the connection closes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        FakeEngine engine;
        ASSERT_TRUE(engine.start({c.setting})) << engine.output();
        Connection connection(engine.port());
        ASSERT_TRUE(connection.send_bytes(stream_request));
        HttpResponse r = connection.read_response();
        EXPECT_TRUE(r.last_chunk);
        EXPECT_EQ(r.header("Connection"), nullptr);
        ASSERT_TRUE(connection.send_bytes(http_request("GET", "/health")));
        // When the engine closes without answering, read_response finds no head and gives status
        // 0.
        EXPECT_EQ(connection.read_response().status, c.answered ? 200 : 0);
    }
}

TEST(FakeEngineTest, StreamEndings) {
    // Declared before the table because the table keeps only a view of it. It is what the raw
    // settings must produce: the prefix, 70000 times "x", and the suffix.
    const std::string long_line = "data: " + std::string(70000, 'x') + "\n\n";
    // last_chunk tells whether the chunked body was ended by the rules, and last_event tells how
    // far the reply got. close_after stops after a token but still ends the body properly,
    // abort_after cuts the connection within the body, and error_after sends an error event first.
    struct Case {
        std::vector<std::string> settings;
        std::string request;
        std::string_view last_event;  // how the last event starts
        bool last_chunk;
        bool closed;  // the engine closes the connection
        std::string_view contains;
        size_t event_count = 0;  // 0: any
    } cases[] = {
        // clang-format off
        {{"error_after=1"}, stream_request, R"({"error":{"code":500,)", true, true, ""},
        {{"close_after=1"}, stream_request, R"({"choices":[{"finish_reason":null,)", true, false, ""},
        {{"abort_after=1"}, stream_request, R"({"choices":[{"finish_reason":null,)", false, true, ""},
        {{"raw_after=1", "raw_prefix=data: ", "raw=x", "raw_repeat=70000", R"(raw_suffix=\n\n)"},
         stream_request, "[DONE]", true, false, long_line},
        {{"raw_after=0", R"(raw=: keep-alive\n\n)"}, stream_request, "[DONE]", true, false,
         "\n\n: keep-alive\n\ndata: {"},
        {{"usage_event=1"}, stream_request, "[DONE]", true, false, R"({"choices":[],)"},
        {{}, http_request("POST", "/v1/chat/completions",
                          R"({"stream":true,"stream_options":{"include_usage":true}})"),
         "[DONE]", true, false, R"("usage":{"completion_tokens":7,)"},
        {{"reply="}, stream_request, "[DONE]", true, false, R"("delta":{}}])", 3},
        // clang-format on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings.empty() ? "include_usage" : c.settings[0]);
        FakeEngine engine;
        ASSERT_TRUE(engine.start(c.settings)) << engine.output();
        Connection connection(engine.port());
        ASSERT_TRUE(connection.send_bytes(c.request));
        HttpResponse r = connection.read_response();
        EXPECT_EQ(r.last_chunk, c.last_chunk);
        EXPECT_TRUE(ends_with(r.body, "\n\n"));
        std::vector<std::string> stream = events(r.body);
        ASSERT_FALSE(stream.empty());
        EXPECT_EQ(stream.back().rfind(c.last_event, 0), 0u) << stream.back();
        EXPECT_NE(r.body.find(c.contains), std::string::npos);
        // With an empty reply there are three events: the role, the finish and "[DONE]". The seven
        // completion_tokens of the usage case come from the default reply, whose 27 bytes make
        // seven tokens of up to four bytes.
        if (c.event_count) {
            EXPECT_EQ(stream.size(), c.event_count);
        }
        // False in the table does not claim that the connection stays open, it only leaves the
        // matter unchecked; an ordinary stream is followed by a close as well.
        if (c.closed) {
            EXPECT_TRUE(connection.closed_by_engine());
        }
    }
}

TEST(FakeEngineTest, StalledRepliesHoldTheirConnectionWhileOthersAreServed) {
    // `chunks` is how much can be read before the engine falls silent; asking for more would block
    // until the safety timeout. With stall_after=2 the first chunk brings the role and one token
    // and the second another token: two chunks, three events and the eight bytes "Hello fr".
    struct Case {
        std::vector<std::string> settings;
        std::string request;
        bool head;      // the status line and headers arrive
        size_t chunks;  // then this many chunks, then nothing
        size_t events;
        std::string_view content;
    } cases[] = {
        {{"stall_headers=1"}, stream_request, false, 0, 0, ""},
        {{"stall_after=0"}, chat_request, true, 0, 0, ""},
        {{"stall_after=0"}, stream_request, true, 1, 1, ""},
        {{"stall_after=2"}, stream_request, true, 2, 3, "Hello fr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings[0] + (c.request == chat_request ? " complete" : " stream"));
        FakeEngine engine;
        ASSERT_TRUE(engine.start(c.settings)) << engine.output();
        Connection stalled(engine.port());
        ASSERT_TRUE(stalled.send_bytes(c.request));
        HttpResponse r;
        // Skipped for stall_headers, where not even the status line comes and read_head would wait
        // in vain.
        if (c.head) {
            ASSERT_TRUE(stalled.read_head(&r));
            EXPECT_EQ(r.status, 200);
        }
        for (size_t i = 0; i < c.chunks; ++i)
            ASSERT_TRUE(stalled.read_chunk(&r));
        std::vector<std::string> stream = events(r.body);
        EXPECT_EQ(stream.size(), c.events);
        EXPECT_EQ(streamed_content(stream), c.content);

        // Another connection is served meanwhile, once the stalled request has been taken.
        for (DWORD waited = 0; engine.requests().empty() && waited < safety_timeout_ms; waited += 10)
            Sleep(10);
        // Shows that a stalled request does not hold up the engine as a whole. The wait above is
        // needed for that: without it the health request could be answered before the engine had
        // even reached the stalled one.
        EXPECT_EQ(exchange(engine.port(), http_request("GET", "/health")).status, 200);
        // Checked after the other answer has come, so the engine had time in which it might have
        // sent more. A false result also shows that the stalled connection has not been closed.
        EXPECT_FALSE(stalled.bytes_waiting());
    }
}

TEST(FakeEngineTest, SplitStreamComesInPiecesOfTheGivenSize) {
    // Splitting cuts the stream without regard to events or characters. With pieces of one byte
    // and CRLF line ends, the CR and the LF of each pair arrive in different chunks, and so do the
    // two line ends that close an event.
    struct Case {
        const char* split;
        bool crlf;
        size_t piece;
    } cases[] = {{"split=1", true, 1}, {"split=7", false, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.split);
        FakeEngine engine;
        ASSERT_TRUE(engine.start({c.split, c.crlf ? "crlf=1" : "crlf=0", "split_delay_ms=0"}))
            << engine.output();
        HttpResponse r = exchange(engine.port(), stream_request);
        ASSERT_TRUE(r.last_chunk);
        ASSERT_GE(r.chunks.size(), 2u);
        // All pieces but the last must have exactly the given size. The last one holds what is
        // left over and may be shorter.
        for (size_t i = 0; i + 1 < r.chunks.size(); ++i)
            ASSERT_EQ(r.chunks[i].size(), c.piece);
        EXPECT_LE(r.chunks.back().size(), c.piece);

        std::string_view eol = c.crlf ? "\r\n" : "\n";
        EXPECT_TRUE(ends_with(r.body, std::string(eol) + std::string(eol)));
        // The separator must match the line ends in use, since a stream with CRLF contains no
        // "\n\n".
        std::vector<std::string> stream = events(r.body, eol);
        EXPECT_EQ(stream.back(), "[DONE]");
        EXPECT_EQ(streamed_content(stream), default_reply);
        if (c.crlf) {
            // Looks for a line feed without its carriage return anywhere in the joined body. Line
            // breaks inside the JSON are escaped, so each raw line feed belongs to the framing.
            for (size_t i = 0; i < r.body.size(); ++i) {
                if (r.body[i] == '\n') {
                    ASSERT_TRUE(i > 0 && r.body[i - 1] == '\r') << "bare LF at " << i;
                }
            }
        }
    }
}

TEST(FakeEngineTest, StreamEndIsNotedOnTheMachinesCounter) {
    TempFolder folder;
    const std::wstring file = folder.file(L"stream-end.txt");
    FakeEngine engine;
    ASSERT_TRUE(engine.start({"stream_end_file=" + utf8(file)})) << engine.output();
    // Gives 0 when the file is not there yet or holds no number, so a caller can wait for a larger
    // count without telling those states apart. A count from the machine's counter is above 0.
    auto noted = [&] {
        std::string text;
        long long value = 0;
        if (read_file(file, &text)) std::from_chars(text.data(), text.data() + text.size(), value);
        return value;
    };

    // A complete reply is no stream.
    EXPECT_EQ(exchange(engine.port(), chat_request).status, 200);
    // The complete reply has been read by now, and still no file may exist: creating it empty
    // would also be a failure.
    EXPECT_EQ(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);

    // Each stream replaces the count with its own, taken between the request and the answer's end
    // (the note may follow the last byte by a moment).
    long long previous = 0;
    for (int stream = 0; stream < 2; ++stream) {
        SCOPED_TRACE(stream);
        const long long before = counter();
        HttpResponse r = exchange(engine.port(), stream_request);
        ASSERT_TRUE(r.last_chunk);
        // Waits for a count above the last one, because the file still holds the earlier stream's
        // count until the engine replaces it. For the first stream any count will do.
        for (DWORD waited = 0; noted() <= previous && waited < safety_timeout_ms; waited += 10)
            Sleep(10);
        // The two values are taken in this order within the one declaration, so `after` is
        // certainly later than the reading of the file. The noted moment must then lie between
        // `before` and `after`.
        const long long end = noted(), after = counter();
        EXPECT_GE(end, before);
        EXPECT_LE(end, after);
        previous = end;
    }
}

TEST(FakeEngineTest, RecordHoldsEveryRequestExactlyAsSent) {
    FakeEngine engine;
    ASSERT_TRUE(engine.start({})) << engine.output();
    // Bytes that could confuse a reader of the record: its own block marker, raw UTF-8, CRLF pairs.
    const std::string body =
        "{\"messages\":[{\"role\":\"user\",\"content\":\"\\n--- request 12\\n\xC3\xA9\"}]}";
    const std::string first =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Twice: 1\r\n"
        "x-twice: 2\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string second = http_request("GET", "/health");
    // The length is given because the body holds a zero byte, at which a plain literal would end.
    // It adds up as 24 bytes for the request line, 19 for the header, 2 for the blank line and 5
    // for the body.
    const std::string third = std::string("POST /nowhere HTTP/1.1\r\nContent-Length: 5\r\n\r\na\0b\r\n", 50);

    // Two requests in one write on one connection: both answered, in order, on that connection.
    Connection c(engine.port());
    // The engine may receive both requests in a single read and must keep the bytes behind the
    // first body for the second request. Here too the second response may already be in the buffer
    // when the first has been read, and read_response leaves it there.
    ASSERT_TRUE(c.send_bytes(first + second));
    EXPECT_EQ(c.read_response().status, 200);
    EXPECT_EQ(c.read_response().status, 200);

    Connection other(engine.port());
    ASSERT_TRUE(other.send_bytes(third));
    HttpResponse not_found = other.read_response();
    EXPECT_EQ(not_found.status, 404);
    EXPECT_EQ(not_found.header_or_none("Connection"), "close");
    EXPECT_NE(not_found.body.find(R"("code":404)"), std::string::npos);
    EXPECT_TRUE(other.closed_by_engine());

    // All three answers have been read, so the order of the record is settled: the two requests of
    // the first connection, then the third. The count is fatal because the lines below use fixed
    // positions.
    std::vector<RecordedRequest> requests = engine.requests();
    ASSERT_EQ(requests.size(), 3u);
    // `raw` must equal the bytes sent, from the request line to the last byte of the body. The
    // body contains a text that looks like the start of a record entry, so a reader that searched
    // for such marks instead of using lengths would cut it here.
    EXPECT_EQ(requests[0].raw, first);
    EXPECT_EQ(requests[1].raw, second);
    EXPECT_EQ(requests[2].raw, third);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");
    EXPECT_EQ(requests[0].body, body);
    // Header names are matched without regard to case, so "X-Twice" and "x-twice" count as one
    // name sent twice; asking for the header gives the value that came first.
    EXPECT_EQ(requests[0].header_count("X-TWICE"), 2);
    ASSERT_NE(requests[0].header("x-twice"), nullptr);
    EXPECT_EQ(*requests[0].header("x-twice"), "1");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].body, "");
    EXPECT_EQ(requests[2].body, std::string("a\0b\r\n", 5));
}

TEST(FakeEngineTest, AKeyGuardsEveryPathButHealth) {
    FakeEngine engine;
    ASSERT_TRUE(engine.start({"api_key=k3y-of-test"})) << engine.output();
    // A request with one more header line, put before the blank line.
    auto with = [](std::string request, std::string_view header) {
        return request.insert(request.find("\r\n") + 2, std::string(header) + "\r\n");
    };
    const std::string refused =
        R"({"error":{"message":"Invalid API Key","type":"authentication_error","code":401}})";
    // The key is accepted after "Bearer " in Authorization or alone in X-Api-Key, and the header's
    // name may be written in any case. The key alone in Authorization is refused. /health needs no
    // key, so a client can wait for the engine without one.
    struct Case {
        std::string request;
        int status;
    } cases[] = {
        {http_request("GET", "/health"), 200},
        {http_request("GET", "/props"), 401},
        {chat_request, 401},
        {with(chat_request, "Authorization: Bearer other"), 401},
        {with(chat_request, "Authorization: k3y-of-test"), 401},
        {with(chat_request, "Authorization: Bearer k3y-of-test"), 200},
        {with(http_request("GET", "/props"), "authorization: Bearer k3y-of-test"), 200},
        {with(http_request("GET", "/props"), "X-Api-Key: k3y-of-test"), 200},
    };
    for (const Case& c : cases) {
        HttpResponse r = exchange(engine.port(), c.request);
        EXPECT_EQ(r.status, c.status) << c.request;
        if (c.status == 401) {
            EXPECT_EQ(r.body, refused);
        }
    }
}

TEST(FakeEngineTest, MalformedRequestsAreRefusedAndClosed) {
    FakeEngine engine;
    ASSERT_TRUE(engine.start({})) << engine.output();
    // Each kind of fault has its own status. A body that is not a JSON object gives 500; a broken
    // request line, a length that is no number and a chunked body give 400. The length of 9000000
    // is refused with 413 from the header alone, as the test never sends such a body.
    struct Case {
        std::string request;
        int status;
    } cases[] = {
        {http_request("POST", "/v1/chat/completions", "{not json"), 500},
        {http_request("POST", "/v1/chat/completions", "[1]"), 500},
        {"GET /health\r\n\r\n", 400},
        {"GET /health HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
        {"POST /v1/chat/completions HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 9000000\r\n\r\n", 413},
        {"GET /health HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
        {"DELETE /health HTTP/1.1\r\n\r\n", 404},
    };
    for (const Case& c : cases) {
        // The trace is cut to 60 characters, because one of the requests has a header of 70000
        // bytes.
        SCOPED_TRACE(c.request.substr(0, 60));
        // Each request has its own connection, since a refusal ends it. Behind a request that
        // could not be understood, the engine could not tell where the next one begins.
        Connection connection(engine.port());
        ASSERT_TRUE(connection.send_bytes(c.request));
        HttpResponse r = connection.read_response();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header_or_none("Connection"), "close");
        EXPECT_EQ(r.body.rfind(R"({"error":{)", 0), 0u) << r.body;
        EXPECT_TRUE(connection.closed_by_engine());
    }
}

TEST(FakeEngineTest, ModelFileConfiguresTheEngineUnderTheProductsCommandLine) {
    TempFolder folder;
    // `reply` is the text as it stands in the JSON of the response, with its escapes, because it
    // is searched for in the raw body. An empty `content` means that no file is written, so that
    // case starts the engine with a model path that leads nowhere and expects the defaults.
    struct Case {
        const wchar_t* file_name;
        std::string content;  // empty: no file at all
        std::vector<std::wstring> extra;
        std::string_view reply;
        std::string_view finish_reason;
    } cases[] = {
        // clang-format off
        {L"ours.gguf",
         "# fake-engine\r\n# a comment\r\n\r\nreply=From \"the\" file\\n\r\nfinish_reason=length\r\n", {},
         R"(From \"the\" file\n)", "length"},
        {L"override.gguf", engine_model({"reply=From the file", "finish_reason=length"}),
         {L"--set", L"reply=From the command line"}, "From the command line", "length"},
        {L"real.gguf", std::string("GGUF\x03\0\0\0reply=no\n", 17), {}, default_reply, "stop"},
        {L"marker-later.gguf", "\n# fake-engine\nreply=no\n", {}, default_reply, "stop"},
        {L"missing.gguf", "", {}, default_reply, "stop"},
        // clang-format on
    };
    // Only a file that begins with the marker line is read as settings. One with the signature of
    // a real model, or with the marker on a later line, is ignored and the defaults remain. In the
    // override case the command line replaces the reply, while the finish reason from the file
    // stays in force.
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.file_name));
        std::wstring model = folder.file(c.file_name);
        if (!c.content.empty()) {
            ASSERT_TRUE(write_file(model, c.content));
        }
        // The port has to be known before the engine starts, as it is part of the command line.
        // The check of engine.port() below then shows that the engine uses the port it was given.
        uint16_t port = free_loopback_port();
        ASSERT_NE(port, 0);
        // clang-format off
        std::vector<std::wstring> args = {
            L"--model", model, L"--alias", L"local", L"--host", L"127.0.0.1",
            L"--port", std::to_wstring(port), L"--ctx-size", L"4096", L"--parallel", L"1",
            L"--fit", L"on", L"--gpu-layers", L"auto", L"--cache-type-k", L"q8_0", L"--cache-type-v", L"q8_0",
            L"--no-webui", L"--no-agent", L"--no-ui-mcp-proxy", L"--cors-origins", L"localhost",
            L"--no-cors-credentials"};
        // clang-format on
        args.insert(args.end(), c.extra.begin(), c.extra.end());

        FakeEngine engine;
        ASSERT_TRUE(engine.start_with_args(args)) << engine.output();
        EXPECT_EQ(engine.port(), port);
        HttpResponse r = exchange(port, chat_request);
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find("\"content\":\"" + std::string(c.reply) + "\""), std::string::npos) << r.body;
        EXPECT_NE(r.body.find("\"finish_reason\":\"" + std::string(c.finish_reason) + "\""),
                  std::string::npos);
    }
}

TEST(FakeEngineTest, CommandLineErrorsAndCrashesEndTheProcess) {
    TempFolder folder;
    std::wstring bad_model = folder.file(L"bad.gguf");
    // The marker line makes the engine read the file as settings, and the last line has no equals
    // sign. A faulty settings file must stop the engine with a message that quotes the line, and
    // must not be passed over like a file without the marker.
    ASSERT_TRUE(write_file(bad_model, "# fake-engine\nreply=fine\nno equals sign\n"));

    // A port someone else listens on.
    WSADATA data;
    // This test creates a socket itself and has no Connection that would have started Winsock
    // before it.
    WSAStartup(MAKEWORD(2, 2), &data);
    // Must live until the end of the test: the port counts as taken only while this socket listens
    // on it.
    qel::UniqueSocket taken(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    // The zeroed address asks for port 0, so the system chooses a free one, and getsockname then
    // tells which. A fixed number could be in use on the machine.
    ASSERT_EQ(bind(taken.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken.get(), 1), 0);
    ASSERT_EQ(getsockname(taken.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::wstring taken_port = std::to_wstring(ntohs(address.sin_port));

    // Exit code 2 stands for a command line or settings that the engine does not accept, 1 for a
    // port that it cannot listen on, and 3 for the end that exit_after_ms asks for. In the last
    // kind no message is expected, and the empty text is found in any output.
    struct Case {
        std::vector<std::wstring> args;
        DWORD exit_code;
        std::string_view message;
    } cases[] = {
        {{L"--host", L"192.168.1.10"}, 2, "127.x.x.x"},
        {{L"--host", L"localhost"}, 2, "127.x.x.x"},
        {{L"--port", L"65536"}, 2, "--port"},
        {{L"--port", L"0", L"--set", L"no_such=1"}, 2, "no_such"},
        {{L"--port", L"0", L"--set"}, 2, "--set"},
        {{L"--port", L"0", L"--model", bad_model}, 2, "no equals sign"},
        {{L"--port", taken_port}, 1, "cannot listen"},
        {{L"--port", L"0", L"--set", L"exit_after_ms=100"}, 3, ""},
        {{L"--port", L"0", L"--ctx-size", L"1048577"}, 2, "--ctx-size"},
        {{L"--port", L"0", L"--ctx-size", L"4k"}, 2, "--ctx-size"},
        {{L"--port", L"0", L"--set", L"ctx_size=0"}, 2, "ctx_size"},
    };
    // Runs the program directly instead of through FakeEngine, because here the end of the process
    // and its error output are the result. A process that kept running would be reported as timed
    // out.
    for (const Case& c : cases) {
        ProcessResult result = run_process(test_binary(L"fake_engine.exe"), c.args, safety_timeout_ms);
        ASSERT_TRUE(result.started) << "Windows error " << result.start_error;
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}

TEST(FakeEngineTest, TokenizeCountsAndShowsPiecesAsTheEngineDoes) {
    FakeEngine engine;
    ASSERT_TRUE(engine.start({})) << engine.output();
    // Asks the same tokenizer for the id, so the table shows pieces and no bare numbers. The piece
    // must come out as one token, since only the first id is used. Markers are recognised, so
    // "<|user|>" gives the marker's id.
    auto id = [](std::string_view piece) {
        return std::to_string(fake_engine::tokenize(piece, false, true, true).at(0).id);
    };
    // By default no beginning token is added and markers are recognised; each can be changed in
    // the request. A piece that is not valid UTF-8 by itself is given as a list of byte values:
    // the euro sign E2 82 AC cut after two bytes leaves 226 and 130 at the end of one piece and
    // 172 at the start of the next.
    struct Case {
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        // clang-format off
        {R"({"content":"hello world"})", 200,
         "{\"tokens\":[" + id("hell") + "," + id("o wo") + "," + id("rld") + "]}"},
        {R"({"content":"<|user|>hi","add_special":true})", 200,
         "{\"tokens\":[1," + id("<|user|>") + "," + id("hi") + "]}"},
        {R"({"content":"<|user|>\"","parse_special":false,"with_pieces":true})", 200,
         "{\"tokens\":[{\"id\":" + id("<|us") + ",\"piece\":\"<|us\"},{\"id\":" + id("er|>") +
         ",\"piece\":\"er|>\"},{\"id\":" + id("\"") + ",\"piece\":\"\\\"\"}]}"},
        // A piece that ends or starts inside a character comes as its bytes.
        {"{\"content\":\"ab\xE2\x82\xAC\xC3\xA9\",\"with_pieces\":true}", 200,
         "{\"tokens\":[{\"id\":" + id("ab\xE2\x82") + ",\"piece\":[97,98,226,130]},{\"id\":" +
         id("\xAC\xC3\xA9") + ",\"piece\":[172,195,169]}]}"},
        {"{\"content\":\"\xE2\x82\xACok\",\"with_pieces\":true}", 200,
         "{\"tokens\":[{\"id\":" + id("\xE2\x82\xACo") + ",\"piece\":\"\xE2\x82\xACo\"},{\"id\":" + id("k") +
         ",\"piece\":\"k\"}]}"},
        {R"({"with_pieces":true})", 200, R"({"tokens":[]})"},
        {R"({"content":5})", 500, R"({"error":{"code":500,"message":"Failed to parse the request body as JSON","type":"server_error"}})"},
        {"{not json", 500, R"({"error":{"code":500,"message":"Failed to parse the request body as JSON","type":"server_error"}})"},
        // clang-format on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Connection connection(engine.port());
        ASSERT_TRUE(connection.send_bytes(http_request("POST", "/tokenize", c.body)));
        HttpResponse r = connection.read_response();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer);
        EXPECT_EQ(r.header_or_none("Content-Type"), json_type);
        // After a good answer the same connection must take another request, which also shows that
        // the body was read to its end. For the refused requests this test makes no claim about
        // the connection.
        if (c.status == 200) {
            EXPECT_EQ(r.header("Connection"), nullptr);
            ASSERT_TRUE(connection.send_bytes(http_request("GET", "/health")));
            EXPECT_EQ(connection.read_response().status, 200);
        }
    }
}

TEST(FakeEngineTest, ApplyTemplateGivesTheChatPromptOfTextsAndTextParts) {
    FakeEngine engine;
    ASSERT_TRUE(engine.start({})) << engine.output();
    const std::string messages =
        R"([{"role":"system","content":"Be \"brief\"."},{"role":"user","content":"hi\n\u00e9"}])";
    // The additional members belong to a chat request. They must not change the prompt, and
    // "stream" must not turn the answer into an event stream.
    HttpResponse r = exchange(
        engine.port(),
        http_request(
            "POST", "/apply-template",
            R"({"messages":)" + messages +
                R"(,"stream":true,"max_tokens":5,"chat_template_kwargs":{"enable_thinking":false}})"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              "{\"prompt\":\"<|system|>\\nBe \\\"brief\\\".<|end|>\\n<|user|>\\nhi\\n\xC3\xA9<|end|>\\n"
              "<|assistant|>\\n\"}");

    // Text parts are joined by line breaks; an empty first one adds none.
    struct Parts {
        std::string_view content;
        std::string_view prompt;
    } parts[] = {
        {R"([{"type":"text","text":"hi"},{"type":"text","text":"there"}])", R"(hi\nthere)"},
        {R"([{"type":"text","text":""},{"type":"text","text":"a"},{"type":"text","text":""}])", R"(a\n)"},
        {"[]", ""},
    };
    for (const Parts& p : parts) {
        SCOPED_TRACE(p.content);
        HttpResponse joined = exchange(
            engine.port(),
            http_request("POST", "/apply-template",
                         R"({"messages":[{"role":"user","content":)" + std::string(p.content) + "}]}"));
        EXPECT_EQ(joined.body,
                  R"({"prompt":"<|user|>\n)" + std::string(p.prompt) + R"(<|end|>\n<|assistant|>\n"})");
    }

    // Both endpoints refuse what the template cannot take, and neither counts it as a chat.
    const std::string refusal = error_response(
        "HTTP/1.1 400 Bad Request",
        R"({"error":{"code":400,"message":"Each message needs a string role and a content of text or of parts","type":"invalid_request_error"}})");
    // The refused shapes are a content that is a single part instead of a list, a null content, a
    // missing content, a role that is no string, an element that is no object, and messages that
    // are no list. Each goes to both endpoints, and both must give the same bytes.
    for (std::string_view bad :
         {R"([{"role":"user","content":{"type":"text","text":"hi"}}])", R"([{"role":"user","content":null}])",
          R"([{"role":"user"}])", R"([{"role":1,"content":"hi"}])", R"(["hi"])",
          R"({"role":"user","content":"hi"})"}) {
        for (std::string_view path : {"/apply-template", "/v1/chat/completions"}) {
            SCOPED_TRACE(std::string(path) + " " + std::string(bad));
            HttpResponse refused = exchange(
                engine.port(), http_request("POST", path, R"({"messages":)" + std::string(bad) + "}"));
            EXPECT_EQ(refused.head + refused.body, refusal);
        }
    }

    // Counting requests are recorded like any other.
    std::vector<RecordedRequest> requests = engine.requests();
    // The first request of this test went to /apply-template, so it must stand first in the
    // record. The thirteen characters compared are the beginning of its body up to the opening
    // bracket.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].path, "/apply-template");
    EXPECT_EQ(requests[0].body.substr(0, 13), R"({"messages":[)");
}

TEST(FakeEngineTest, CountingEndpointsCanBeMissingAsInOlderEngines) {
    // Each number is the status expected from that endpoint. The setting `tokenize` also governs
    // /apply-template, which is why both are compared with the same field.
    struct Case {
        std::vector<std::string> settings;
        int props;
        int tokenize;
        int input_tokens;
    } cases[] = {
        {{}, 200, 200, 200},
        {{"props=0"}, 404, 200, 200},
        {{"tokenize=0"}, 200, 404, 200},
        {{"input_tokens=0"}, 200, 200, 404},
        {{"props=0", "tokenize=0", "loading_ms=-1"}, 503, 503, 503},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings.empty() ? "defaults" : c.settings[0]);
        FakeEngine engine;
        ASSERT_TRUE(engine.start(c.settings)) << engine.output();
        EXPECT_EQ(exchange(engine.port(), http_request("GET", "/props")).status, c.props);
        EXPECT_EQ(exchange(engine.port(), http_request("POST", "/tokenize", R"({"content":"x"})")).status,
                  c.tokenize);
        EXPECT_EQ(
            exchange(engine.port(), http_request("POST", "/apply-template", R"({"messages":[]})")).status,
            c.tokenize);
        EXPECT_EQ(exchange(engine.port(),
                           http_request("POST", "/v1/chat/completions/input_tokens", R"({"messages":[]})"))
                      .status,
                  c.input_tokens);
        // /props can only be read: a POST gives 404 whether or not the endpoint is switched on,
        // unless the engine is still loading.
        EXPECT_EQ(exchange(engine.port(), http_request("POST", "/props", "{}")).status,
                  c.props == 503 ? 503 : 404);
    }
}

TEST(FakeEngineTest, ContextSizeComesFromTheCommandLineUnlessASettingGivesIt) {
    TempFolder folder;
    const std::wstring model = folder.file(L"small-context.gguf");
    ASSERT_TRUE(write_file(model, engine_model({"ctx_size=300"})));
    // A ctx_size given as a setting wins over --ctx-size, whichever comes first on the command
    // line and also when it stands in the model file. Without either, and also for --ctx-size 0,
    // the size is 4096.
    struct Case {
        std::vector<std::wstring> args;
        int64_t n_ctx;
    } cases[] = {
        {{}, 4096},
        {{L"--ctx-size", L"2048"}, 2048},
        {{L"--ctx-size", L"0"}, 4096},
        {{L"--ctx-size", L"2048", L"--set", L"ctx_size=100"}, 100},
        {{L"--set", L"ctx_size=100", L"--ctx-size", L"2048"}, 100},
        {{L"--model", model, L"--alias", L"tiny \"one\"", L"--ctx-size", L"4096"}, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n_ctx);
        std::vector<std::wstring> args = {L"--port", L"0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        FakeEngine engine;
        ASSERT_TRUE(engine.start_with_args(args)) << engine.output();
        HttpResponse r = exchange(engine.port(), http_request("GET", "/props"));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header_or_none("Content-Type"), json_type);
        Json props = parse(r.body);
        ASSERT_TRUE(props) << r.body;
        EXPECT_EQ(number(member(props.get(), "default_generation_settings"), "n_ctx"), c.n_ctx);
        EXPECT_EQ(number(props.get(), "total_slots"), 1);
        EXPECT_EQ(text(props.get(), "build_info"), "b10470-34af94cd9");
        EXPECT_EQ(text(props.get(), "bos_token"), "<s>");
        EXPECT_EQ(text(props.get(), "eos_token"), "</s>");
        EXPECT_EQ(text(props.get(), "chat_template"), fake_engine::chat_template_source);
        // Only one case names a model and an alias. The others must report "local" and an empty
        // path.
        bool given_model = std::find(c.args.begin(), c.args.end(), L"--model") != c.args.end();
        EXPECT_EQ(text(props.get(), "model_alias"), given_model ? "tiny \"one\"" : "local");
        EXPECT_EQ(text(props.get(), "model_path"), given_model ? utf8(model) : "");

        // The size in force is the one that refuses: a prompt of n_ctx + 1 tokens is too long.
        std::string content((static_cast<size_t>(c.n_ctx) - 5) * 4 - 1, 'a');
        HttpResponse refused =
            exchange(engine.port(), chat(R"([{"role":"user","content":")" + content + "\"}]"));
        EXPECT_EQ(refused.status, 400);
        EXPECT_NE(refused.body.find("\"n_prompt_tokens\":" + std::to_string(c.n_ctx + 1) +
                                    ",\"n_ctx\":" + std::to_string(c.n_ctx) + "}"),
                  std::string::npos)
            << refused.body;
    }
}

TEST(FakeEngineTest, PromptLongerThanTheContextIsRefusedBeforeAnyReply) {
    // 9 tokens: BOS, <|user|>, "\nabc", "defg", "h", <|end|>, "\n", <|assistant|>, "\n".
    const std::string messages = R"([{"role":"user","content":"abcdefgh"}])";
    // The count and the size appear twice in the error, in the message for people and as members
    // of their own, and both places must agree. Streamed requests get the same plain JSON answer,
    // since no event has been sent yet.
    auto refusal = [](int n, int ctx) {
        return error_response("HTTP/1.1 400 Bad Request",
                              "{\"error\":{\"code\":400,\"message\":\"request (" + std::to_string(n) +
                                  " tokens) exceeds the available context size (" + std::to_string(ctx) +
                                  " tokens), try increasing it\",\"type\":\"exceed_context_size_error\","
                                  "\"n_prompt_tokens\":" +
                                  std::to_string(n) + ",\"n_ctx\":" + std::to_string(ctx) + "}}");
    };
    // The limit is exact: nine tokens fit a context of nine and are refused by one of eight.
    // Without the beginning token the same text needs eight. In the last case chat_status comes
    // before the check of the size, and only its status is looked at.
    struct Case {
        std::vector<std::string> settings;
        bool stream;
        int status;
        std::string response;  // empty: an ordinary reply with prompt_n + cache_n = `tokens`
        int64_t tokens = 0;
    } cases[] = {
        {{"ctx_size=8"}, false, 400, refusal(9, 8)},
        {{"ctx_size=8"}, true, 400, refusal(9, 8)},
        {{"ctx_size=9"}, false, 200, "", 9},
        {{"ctx_size=9"}, true, 200, "", 9},
        {{"ctx_size=8", "bos=0"}, true, 200, "", 8},
        {{"ctx_size=7", "bos=0"}, true, 400, refusal(8, 7)},
        {{"ctx_size=8", "chat_status=503"}, true, 503, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings[0] + (c.settings.size() > 1 ? " " + c.settings[1] : "") +
                     (c.stream ? " stream" : " complete"));
        FakeEngine engine;
        ASSERT_TRUE(engine.start(c.settings)) << engine.output();
        Connection connection(engine.port());
        ASSERT_TRUE(connection.send_bytes(chat(messages, c.stream ? R"(,"stream":true)" : "")));
        HttpResponse r = connection.read_response();
        EXPECT_EQ(r.status, c.status);
        if (!c.response.empty()) {
            EXPECT_EQ(r.head + r.body, c.response);
            EXPECT_TRUE(connection.closed_by_engine());
        }
        // The tokens of the prompt are divided between those processed and those taken from the
        // cache, so only their sum is the length of the prompt.
        if (c.tokens) {
            ReplySeen seen = reply_seen(r, c.stream);
            EXPECT_EQ(seen.content, default_reply);
            EXPECT_EQ(number(seen.timings.get(), "prompt_n") + number(seen.timings.get(), "cache_n"),
                      c.tokens);
        }
    }
}

TEST(FakeEngineTest, LimitsEndTheReplyAtMaxTokensOrWhenTheContextIsFull) {
    // The prompt of {"messages":[]} is 3 tokens; the reply 10 deltas of one byte.
    struct Case {
        bool limits;
        int ctx_size;
        int max_tokens;  // -1: not in the request
        std::string_view content;
        const char* finish_reason;  // null: the context filled
    } cases[] = {
        {true, 4096, 3, "012", "length"},       {true, 4096, 10, "0123456789", "stop"},
        {true, 4096, -1, "0123456789", "stop"}, {true, 7, -1, "0123", nullptr},
        {true, 7, 5, "0123", nullptr},          {true, 7, 4, "0123", "length"},
        {true, 13, -1, "0123456789", "stop"},   {true, 3, -1, "", nullptr},
        {false, 7, 3, "0123456789", "stop"},
    };
    const std::string context_full =
        R"({"error":{"code":500,"message":"Context size has been exceeded.","type":"server_error"}})";
    for (const Case& c : cases) {
        // One engine serves both forms of the request, so the prompt of the second one comes
        // mostly from the cache. That must not change how much room it takes.
        FakeEngine engine;
        ASSERT_TRUE(engine.start({"reply=0123456789", "token_bytes=1", c.limits ? "limits=1" : "limits=0",
                                  "ctx_size=" + std::to_string(c.ctx_size)}))
            << engine.output();
        std::string max_tokens = c.max_tokens < 0 ? "" : R"(,"max_tokens":)" + std::to_string(c.max_tokens);
        for (bool stream : {false, true}) {
            SCOPED_TRACE("limits=" + std::to_string(c.limits) + " ctx_size=" + std::to_string(c.ctx_size) +
                         " max_tokens=" + std::to_string(c.max_tokens) + (stream ? " stream" : " complete"));
            Connection connection(engine.port());
            ASSERT_TRUE(connection.send_bytes(chat("[]", max_tokens + (stream ? R"(,"stream":true)" : ""))));
            HttpResponse r = connection.read_response();
            // A complete reply is sent only when it is finished, so a context that fills up on the
            // way turns the whole answer into an error and the deltas made so far are not shown.
            if (!c.finish_reason && !stream) {
                EXPECT_EQ(r.head + r.body,
                          error_response("HTTP/1.1 500 Internal Server Error", context_full));
                EXPECT_TRUE(connection.closed_by_engine());
                continue;
            }
            EXPECT_EQ(r.status, 200);
            ReplySeen seen = reply_seen(r, stream);
            EXPECT_EQ(seen.content, c.content);
            if (!c.finish_reason) {
                // The deltas that fit, then the error event, the last chunk and the close.
                std::vector<std::string> stream_events = events(r.body);
                // The two events beside the deltas are the role event at the beginning and the
                // error at the end.
                EXPECT_EQ(stream_events.size(), c.content.size() + 2);
                EXPECT_EQ(stream_events.back(), context_full);
                EXPECT_EQ(r.body.find("[DONE]"), std::string::npos);
                // The pattern includes the opening quote of a value, so it finds only a finish
                // reason that is a text. The null ones in the token events do not match.
                EXPECT_EQ(r.body.find("finish_reason\":\""), std::string::npos);
                EXPECT_TRUE(r.last_chunk);
                EXPECT_TRUE(connection.closed_by_engine());
                continue;
            }
            EXPECT_EQ(seen.finish_reason, c.finish_reason);
            EXPECT_EQ(number(seen.timings.get(), "predicted_n"), static_cast<int64_t>(c.content.size()));
            if (stream) {
                EXPECT_EQ(events(r.body).back(), "[DONE]");
            } else {
                EXPECT_EQ(number(seen.usage.get(), "completion_tokens"),
                          static_cast<int64_t>(c.content.size()));
            }
        }
    }
}

TEST(FakeEngineTest, TimingsCountThePromptAndWhatThePreviousPromptLeftInTheCache) {
    FakeEngine engine;
    ASSERT_TRUE(engine.start({})) << engine.output();
    // The steps build on each other, as each prompt is compared with the one before it, so their
    // order must not be changed. prompt_n and cache_n always add up to the length of the prompt.
    struct Step {
        std::string_view messages;
        bool stream;
        int64_t prompt_n;
        int64_t cache_n;
    } steps[] = {
        // 9 tokens, the first request: nothing cached.
        {R"([{"role":"user","content":"abcdefgh"}])", false, 9, 0},
        // 17 tokens; the first 8 are the previous prompt's, up to its "<|assistant|>".
        {R"([{"role":"user","content":"abcdefgh"},{"role":"assistant","content":"xy"},)"
         R"({"role":"user","content":"z"}])",
         true, 9, 8},
        // The same again: all but the last token come from the cache.
        {R"([{"role":"user","content":"abcdefgh"},{"role":"assistant","content":"xy"},)"
         R"({"role":"user","content":"z"}])",
         false, 1, 16},
        // 7 tokens sharing BOS and "<|user|>".
        {R"([{"role":"user","content":"zzz"}])", true, 5, 2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.messages);
        // Each on its own connection: the cache belongs to the engine.
        HttpResponse r = exchange(engine.port(), chat(step.messages, step.stream ? R"(,"stream":true)" : ""));
        ASSERT_EQ(r.status, 200);
        ReplySeen seen = reply_seen(r, step.stream);
        const cJSON* timings = seen.timings.get();
        ASSERT_TRUE(timings);
        EXPECT_EQ(number(timings, "prompt_n"), step.prompt_n);
        EXPECT_EQ(number(timings, "cache_n"), step.cache_n);
        EXPECT_EQ(number(timings, "predicted_n"), 7);  // the default reply in deltas of 4 bytes
        // The times are calculated and not measured, so they can be compared exactly: 2.5 ms for
        // each prompt token that is not cached, such as 22.5 ms for nine, and 20 ms for each token
        // of the reply. Seven tokens in 140 ms are 50 in a second.
        EXPECT_DOUBLE_EQ(cJSON_GetNumberValue(member(timings, "prompt_ms")), 2.5 * step.prompt_n);
        EXPECT_DOUBLE_EQ(cJSON_GetNumberValue(member(timings, "predicted_ms")), 140.0);
        EXPECT_DOUBLE_EQ(cJSON_GetNumberValue(member(timings, "predicted_per_second")), 50.0);
        if (!step.stream) {
            // The usage counts the whole prompt, cached part included, and names that part once
            // more in its details.
            EXPECT_EQ(number(seen.usage.get(), "prompt_tokens"), step.prompt_n + step.cache_n);
            EXPECT_EQ(number(seen.usage.get(), "total_tokens"), step.prompt_n + step.cache_n + 7);
            EXPECT_EQ(number(member(seen.usage.get(), "prompt_tokens_details"), "cached_tokens"),
                      step.cache_n);
        }
    }
}

TEST(FakeEngineTest, RequestTimeIsNotedBeforeTheAnswer) {
    TempFolder folder;
    const std::wstring file = folder.file(L"request-time.txt");
    FakeEngine engine;
    ASSERT_TRUE(engine.start({"request_time_file=" + utf8(file)})) << engine.output();

    // Requests that are not chats are answered without a note, so no file exists up to this point.
    EXPECT_EQ(exchange(engine.port(), http_request("GET", "/health")).status, 200);
    EXPECT_EQ(exchange(engine.port(), http_request("POST", "/tokenize", "{}")).status, 200);
    EXPECT_EQ(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);

    // The file is there as soon as the answer is, and each request replaces the count with its own.
    long long previous = 0;
    for (const std::string& request : {chat_request, stream_request}) {
        // The last 20 characters are enough to tell the two requests apart, because only the
        // streamed one ends with the "stream" member.
        SCOPED_TRACE(request.substr(request.size() - 20));
        const long long before = counter();
        EXPECT_EQ(exchange(engine.port(), request).status, 200);
        const long long after = counter();
        std::string text;
        // Read once and without polling: the note must already be in place when the answer has
        // been read. This differs from the note of a stream's end, which may come a little after
        // the last byte.
        ASSERT_TRUE(read_file(file, &text));
        long long noted = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), noted);
        // The file must hold the number and nothing else, not even a line end. This also rules out
        // a file that was only partly written.
        ASSERT_TRUE(ec == std::errc() && end == text.data() + text.size()) << text;
        EXPECT_GE(noted, before);
        EXPECT_LE(noted, after);
        EXPECT_GT(noted, previous);
        previous = noted;
    }
}

TEST(FakeEngineTest, ThinkingComesAsReasoningBeforeTheContentUnlessTheRequestTurnsItOff) {
    const std::string thinking =
        "Hmm, caf\xC3\xA9 \xE2\x82\xAC? "
        "Hmm, caf\xC3\xA9 \xE2\x82\xAC? ";
    // When the request turns thinking off and the engine is not set to drop it, the thinking comes
    // inside the content, between tags, with the answer after it. The repeated text counts as one
    // block and has one pair of tags.
    const std::string inline_tags = "<think>\n" + thinking + "\n</think>\n\nYes.";
    const std::string off = R"(,"chat_template_kwargs":{"enable_thinking":false})";
    // `settings` are added to those common to all cases, and a repeated one replaces the earlier
    // value: "thinking=" takes the thinking away again. `request` holds further members for the
    // chat and so starts with a comma unless it is empty.
    struct Case {
        std::vector<std::string> settings;
        std::string request;
        std::string reasoning;
        std::string content;
    } cases[] = {
        {{}, "", thinking, "Yes."},
        {{}, R"(,"chat_template_kwargs":{"enable_thinking":true})", thinking, "Yes."},
        {{}, R"(,"reasoning_effort":"high")", thinking, "Yes."},
        {{}, off, "", inline_tags},
        {{}, R"(,"reasoning_effort":"none")", "", inline_tags},
        {{"thinking_off=none"}, off, "", "Yes."},
        {{"thinking_off=none"}, R"(,"reasoning_effort":"none")", "", "Yes."},
        {{"thinking_off=none"}, "", thinking, "Yes."},
        {{"thinking="}, off, "", "Yes."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.settings.empty() ? "" : c.settings[0] + " ") + c.request);
        // The doubled backslashes leave single ones in the setting, which the engine turns into
        // the bytes of the characters. With three bytes for a token the euro sign just fits into
        // one.
        std::vector<std::string> settings = {"thinking=Hmm, caf\\xC3\\xA9 \\xE2\\x82\\xAC? ",
                                             "thinking_repeat=2", "reply=Yes.", "token_bytes=3"};
        settings.insert(settings.end(), c.settings.begin(), c.settings.end());
        FakeEngine engine;
        ASSERT_TRUE(engine.start(settings)) << engine.output();

        HttpResponse streamed = exchange(engine.port(), chat("[]", c.request + R"(,"stream":true)"));
        ASSERT_EQ(streamed.status, 200);
        std::vector<std::string> stream = events(streamed.body);
        ReplySeen seen = reply_seen(streamed, true);
        EXPECT_EQ(seen.reasoning, c.reasoning);
        EXPECT_EQ(seen.content, c.content);
        // Every thinking delta comes before the first content delta, each in the envelope of a content
        // delta and cut like one, tags and all.
        std::vector<Delta> deltas = token_deltas(stream);
        size_t thinking_deltas = 0;
        for (const Delta& delta : deltas) {
            if (delta.member == "reasoning_content") {
                // The count of thinking deltas so far must equal the position of this delta in the
                // list. That holds only as long as no content delta has come before it.
                EXPECT_EQ(thinking_deltas++, static_cast<size_t>(&delta - deltas.data()));
            } else {
                EXPECT_EQ(delta.member, "content");
            }
            // Three is the token size of this test, and the widest character used here also has
            // three bytes, so no delta may be longer. The next check refuses a delta that starts
            // inside a character.
            EXPECT_LE(delta.text.size(), 3u) << delta.text;
            EXPECT_NE(static_cast<unsigned char>(delta.text[0]) & 0xC0, 0x80) << delta.text;
        }
        // The id of the role event; all events of one reply must carry the same one, whether they
        // bring thinking or content.
        const std::string id = text(Json(parse(stream.front())).get(), "id");
        for (size_t i = 0; i + 2 < stream.size(); ++i) {  // all but the finish and [DONE]
            Json event = parse(stream[i]);
            EXPECT_EQ(keys(event.get()), (std::vector<std::string>{"choices", "created", "id", "model",
                                                                   "system_fingerprint", "object"}));
            EXPECT_EQ(keys(first_choice(event.get())),
                      (std::vector<std::string>{"finish_reason", "index", "delta"}));
            EXPECT_EQ(text(event.get(), "id"), id);
        }
        EXPECT_EQ(number(seen.timings.get(), "predicted_n"), static_cast<int64_t>(deltas.size()));

        HttpResponse complete = exchange(engine.port(), chat("[]", c.request));
        ASSERT_EQ(complete.status, 200);
        ReplySeen whole = reply_seen(complete, false);
        EXPECT_EQ(whole.reasoning, c.reasoning);
        EXPECT_EQ(whole.content, c.content);
        Json json = parse(complete.body);
        // The member for the reasoning comes last, and it is left out altogether when there is
        // none, not sent empty.
        std::vector<std::string> message = {"role", "content"};
        if (!c.reasoning.empty()) message.push_back("reasoning_content");
        EXPECT_EQ(keys(member(first_choice(json.get()), "message")), message);
        // Thinking counts as generated text, so the complete reply must report as many tokens as
        // the stream had deltas of both kinds.
        EXPECT_EQ(number(whole.timings.get(), "predicted_n"), static_cast<int64_t>(deltas.size()));
        EXPECT_EQ(number(whole.usage.get(), "completion_tokens"), static_cast<int64_t>(deltas.size()));
    }
}

TEST(FakeEngineTest, ThinkingSwitchThatIsNotABooleanIsRefused) {
    FakeEngine engine;
    ASSERT_TRUE(engine.start({"thinking=Hmm."})) << engine.output();
    const std::string refusal = error_response(
        "HTTP/1.1 400 Bad Request",
        R"({"error":{"code":400,"message":"\"enable_thinking\" must be a boolean","type":"invalid_request_error"}})");
    // Even an explicit null is refused, although leaving the member out is allowed, and so is the
    // word "false" in quotes. A client that sends the wrong type thus gets an error and not a
    // reply with thinking unexpectedly on.
    for (std::string_view value : {R"("false")", "0", "null"}) {
        for (std::string_view path : {"/v1/chat/completions", "/apply-template"}) {
            // A streamed request gets the same complete error response, because the refusal comes
            // before the first event.
            for (std::string_view stream : {"", R"(,"stream":true)"}) {
                SCOPED_TRACE(std::string(path) + " " + std::string(value) + std::string(stream));
                Connection connection(engine.port());
                ASSERT_TRUE(connection.send_bytes(
                    http_request("POST", path,
                                 R"({"messages":[],"chat_template_kwargs":{"enable_thinking":)" +
                                     std::string(value) + "}" + std::string(stream) + "}")));
                HttpResponse r = connection.read_response();
                EXPECT_EQ(r.head + r.body, refusal);
                EXPECT_TRUE(connection.closed_by_engine());
            }
        }
    }
}

TEST(FakeEngineTest, MaxTokensCountThinkingDeltasSoAReplyCanEndWhileThinking) {
    // Six deltas of thinking, then the reply's, one byte each.
    struct Case {
        std::string reply;
        int max_tokens;  // -1: not in the request
        std::string reasoning;
        std::string content;
        std::string finish_reason;
    } cases[] = {
        {"xyz", 4, "abcd", "", "length"},     {"xyz", 6, "abcdef", "", "length"},
        {"xyz", 8, "abcdef", "xy", "length"}, {"xyz", -1, "abcdef", "xyz", "stop"},
        {"", -1, "abcdef", "", "stop"},       {"", 3, "abc", "", "length"},
    };
    for (const Case& c : cases) {
        FakeEngine engine;
        ASSERT_TRUE(engine.start({"thinking=abcdef", "reply=" + c.reply, "token_bytes=1", "limits=1"}))
            << engine.output();
        std::string max_tokens = c.max_tokens < 0 ? "" : R"(,"max_tokens":)" + std::to_string(c.max_tokens);
        for (bool stream : {false, true}) {
            SCOPED_TRACE("reply=" + c.reply + " max_tokens=" + std::to_string(c.max_tokens) +
                         (stream ? " stream" : " complete"));
            HttpResponse r =
                exchange(engine.port(), chat("[]", max_tokens + (stream ? R"(,"stream":true)" : "")));
            ASSERT_EQ(r.status, 200);
            ReplySeen seen = reply_seen(r, stream);
            EXPECT_EQ(seen.reasoning, c.reasoning);
            EXPECT_EQ(seen.content, c.content);
            EXPECT_EQ(seen.finish_reason, c.finish_reason);
            // One byte is one token here, so the sizes of the two texts give the expected count
            // directly.
            const auto tokens = static_cast<int64_t>(c.reasoning.size() + c.content.size());
            EXPECT_EQ(number(seen.timings.get(), "predicted_n"), tokens);
            if (stream) {
                EXPECT_EQ(static_cast<int64_t>(token_deltas(events(r.body)).size()), tokens);
            } else {
                EXPECT_EQ(number(seen.usage.get(), "completion_tokens"), tokens);
            }
        }
    }
}

TEST(FakeEngineTest, PromptProgressFollowsTheRoleEventWhenTheRequestAsksForIt) {
    FakeEngine engine;
    ASSERT_TRUE(engine.start({"progress_batches=4", "thinking=Hmm."})) << engine.output();
    // 9 tokens; the second time all but the last come from the cache.
    const std::string messages = R"([{"role":"user","content":"abcdefgh"}])";
    const std::string asking = R"(,"stream":true,"return_progress":true)";
    // Four batches give five events, the first one before any work. The numbers are cache + (9 -
    // cache) * i / 4 rounded down: with nothing cached 0, 2, 4, 6 and 9, and with eight cached
    // tokens 8 until the last event. The cached tokens therefore count as processed from the
    // start.
    struct Step {
        int64_t cache;
        std::vector<int64_t> processed;
    } steps[] = {{0, {0, 2, 4, 6, 9}}, {8, {8, 8, 8, 8, 9}}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.cache);
        HttpResponse r = exchange(engine.port(), chat(messages, asking));
        ASSERT_EQ(r.status, 200);
        std::vector<std::string> stream = events(r.body);
        // Fatal when there are too few events, since the checks below read the role event, the
        // progress events and the event after them by position.
        ASSERT_GT(stream.size(), step.processed.size() + 1);
        EXPECT_EQ(events(r.chunks[0]).size(), 2u);  // the role event and the first progress event

        Json role = parse(stream[0]);
        EXPECT_EQ(keys(role.get()), (std::vector<std::string>{"choices", "created", "id", "model",
                                                              "system_fingerprint", "object"}));
        // Takes the id and the time of creation from the role event and spells out the rest. A
        // progress event is thus held to the same envelope as the role event, with an additional
        // member at its end.
        const std::string envelope =
            R"({"choices":[{"finish_reason":null,"index":0,"delta":{"role":"assistant","content":null}}],"created":)" +
            std::to_string(number(role.get(), "created")) + R"(,"id":")" + text(role.get(), "id") +
            R"(","model":"local","system_fingerprint":"b10470-34af94cd9","object":"chat.completion.chunk",)";
        // Starts below zero so that a first time of 0 passes. After that the time must grow with
        // each event, even while the number of processed tokens stays the same.
        double time_ms = -1;
        for (size_t i = 0; i < step.processed.size(); ++i) {
            const std::string& event = stream[i + 1];
            size_t time_at = event.find(R"(,"time_ms":)");
            ASSERT_NE(time_at, std::string::npos) << event;
            // Compares everything up to the time, which is the one value that the test does not
            // predict here; it is parsed from the event and checked below.
            EXPECT_EQ(event.substr(0, time_at), envelope + R"("prompt_progress":{"total":9,"cache":)" +
                                                    std::to_string(step.cache) + R"(,"processed":)" +
                                                    std::to_string(step.processed[i]));
            EXPECT_TRUE(ends_with(event, "}}")) << event;
            Json json = parse(event);
            double now = cJSON_GetNumberValue(member(member(json.get(), "prompt_progress"), "time_ms"));
            EXPECT_GT(now, time_ms);
            time_ms = now;
        }
        // The thinking follows, and the last progress has taken as long as the prompt.
        EXPECT_EQ(token_deltas({stream[step.processed.size() + 1]}).at(0).member, "reasoning_content");
        // Searches from the first token on, so a progress event between or after the tokens would
        // be found.
        EXPECT_EQ(r.body.find("prompt_progress", r.body.find(stream[step.processed.size() + 1])),
                  std::string::npos);
        ReplySeen seen = reply_seen(r, true);
        EXPECT_DOUBLE_EQ(time_ms, cJSON_GetNumberValue(member(seen.timings.get(), "prompt_ms")));
        EXPECT_EQ(seen.content, default_reply);
    }

    // Nothing changes without the request's flag, for a complete reply, or without the setting.
    FakeEngine plain;
    // An engine without progress_batches, for the last case. The three cases each lack one of the
    // conditions: the flag in the request, the stream, or the setting.
    ASSERT_TRUE(plain.start({})) << plain.output();
    struct Case {
        uint16_t port;
        std::string request;
    } cases[] = {
        {engine.port(), chat(messages, R"(,"stream":true)")},
        {engine.port(), chat(messages, R"(,"return_progress":true)")},
        {plain.port(), chat(messages, asking)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        HttpResponse r = exchange(c.port, c.request);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body.find("prompt_progress"), std::string::npos) << r.body;
    }
}

// Reads a stream until its first `whole_events` events are whole, and gives the chunks' id.
std::string stream_id(Connection* connection, HttpResponse* r, size_t whole_events) {
    if (!connection->read_head(r)) return "";
    // Each event ends with two line feeds, and those inside the JSON are escaped, so counting line
    // feeds counts events even when a chunk holds only a piece of one. Two whole events need four.
    // The loop also ends when the stream does.
    while (static_cast<size_t>(std::count(r->body.begin(), r->body.end(), '\n')) < 2 * whole_events &&
           connection->read_chunk(r)) {
    }
    return text(parse(events(r->body).at(0)).get(), "id");
}

// Names the completion by the id that its stream carries. The request goes over another
// connection, since the stream's own is busy with the reply.
std::string control_request(std::string_view id) {
    return http_request("POST", "/v1/chat/completions/control",
                        R"({"id":")" + std::string(id) + R"(","action":"reasoning_end"})");
}

TEST(FakeEngineTest, ControlEndsAStreamsThinkingWhenItsRequestAllowsIt) {
    const std::string no_completion = R"({"success":false,"message":"no active completion for this id"})";
    const std::string not_enabled =
        R"({"success":false,"message":"reasoning control not enabled for this completion"})";
    // Thinking that would take minutes: only the control request can end it in time.
    constexpr int thinking_repeat = 20000;
    // The control succeeds only when three things hold: the request set reasoning_control, the
    // thinking is sent as reasoning, and it is still under way. The answers tell the first two
    // apart from the last: "not enabled" against "no active completion".
    struct Case {
        std::vector<std::string> settings;
        std::string request;
        std::string answer;
        size_t whole_events = 2;  // read before the control request: the role event and a token
    } cases[] = {
        {{"event_delay_ms=20"}, R"(,"reasoning_control":true)", R"({"success":true})"},
        // Pieces that cut events in two: the event under way is finished first.
        {{"split=64", "split_delay_ms=5"}, R"(,"reasoning_control":true)", R"({"success":true})"},
        {{"event_delay_ms=20"}, "", not_enabled},
        // Thinking left in the content is not the engine's to end.
        {{"event_delay_ms=20"},
         R"(,"reasoning_control":true,"chat_template_kwargs":{"enable_thinking":false})",
         not_enabled},
        // Once the answer has begun there is no thinking left to end.
        {{"event_delay_ms=20", "thinking_repeat=1", "reply_repeat=10000"},
         R"(,"reasoning_control":true)",
         no_completion,
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings[0] + c.request);
        // The settings of a case come after these, so thinking_repeat=1 in the last case replaces
        // the long thinking, and a long reply keeps that stream busy instead.
        std::vector<std::string> settings = {
            "thinking=Hmm. ", "thinking_repeat=" + std::to_string(thinking_repeat), "token_bytes=5"};
        settings.insert(settings.end(), c.settings.begin(), c.settings.end());
        FakeEngine engine;
        ASSERT_TRUE(engine.start(settings)) << engine.output();
        Connection connection(engine.port());
        ASSERT_TRUE(connection.send_bytes(chat("[]", R"(,"stream":true)" + c.request)));
        HttpResponse r;
        // Reading up to a given event fixes the moment of the control request. After two events
        // the first thinking token has come; after three, with a single thinking token, the answer
        // has begun.
        const std::string id = stream_id(&connection, &r, c.whole_events);
        ASSERT_EQ(id.rfind("chatcmpl-", 0), 0u) << r.body;

        HttpResponse answer = exchange(engine.port(), control_request(id));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.header_or_none("Content-Type"), json_type);
        EXPECT_EQ(answer.body, c.answer);
        // After a refusal the stream would run on for minutes, so it is left here and its
        // connection is closed with the objects of this case.
        if (c.answer != R"({"success":true})") continue;

        // The thinking stops and the answer follows, counted with the thinking that was sent.
        while (connection.read_chunk(&r)) {
        }
        ASSERT_TRUE(r.last_chunk);
        std::vector<std::string> stream = events(r.body);
        EXPECT_EQ(stream.back(), "[DONE]");
        // All events but "[DONE]" must parse. An event that had been cut off when the thinking was
        // ended, which could happen with pieces of 64 bytes, would fail here.
        for (size_t i = 0; i + 1 < stream.size(); ++i)
            EXPECT_TRUE(Json(parse(stream[i]))) << stream[i];
        std::vector<Delta> deltas = token_deltas(stream);
        ReplySeen seen = reply_seen(r, true);
        // Shorter than the full thinking, which proves that it was ended early. The exact length
        // depends on timing and is not checked.
        EXPECT_LT(seen.reasoning.size(), std::string("Hmm. ").size() * thinking_repeat);
        EXPECT_EQ(seen.content, default_reply);
        EXPECT_EQ(seen.finish_reason, "stop");
        EXPECT_EQ(number(seen.timings.get(), "predicted_n"), static_cast<int64_t>(deltas.size()));

        // A stream that has ended is no longer found, and the record holds the control request.
        EXPECT_EQ(exchange(engine.port(), control_request(id)).body, no_completion);
        std::vector<RecordedRequest> requests = engine.requests();
        // The chat, the control request that succeeded and the one that came too late. The two on
        // their own connections are recorded although the stream was still running when the first
        // of them arrived.
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[1].path, "/v1/chat/completions/control");
        EXPECT_EQ(requests[1].body, R"({"id":")" + id + R"(","action":"reasoning_end"})");
    }
}

TEST(FakeEngineTest, ControlRefusesWhatItCannotTakeAndIsMissingInOlderEngines) {
    FakeEngine engine;
    ASSERT_TRUE(engine.start({})) << engine.output();
    // An id that is not known is an ordinary answer with status 200 and success false, because a
    // stream may have ended in the meantime. A body that is no JSON, lacks a member, has an id of
    // the wrong type or names another action is an error with 400.
    struct Case {
        std::string request;
        int status;
        std::string body_start;
    } cases[] = {
        {control_request("chatcmpl-nosuchid"), 200,
         R"({"success":false,"message":"no active completion for this id"})"},
        {http_request("POST", "/v1/chat/completions/control", "{not json"), 400, R"({"error":{"code":400,)"},
        {http_request("POST", "/v1/chat/completions/control", R"({"id":"x"})"), 400,
         R"({"error":{"code":400,)"},
        {http_request("POST", "/v1/chat/completions/control", R"({"id":1,"action":"reasoning_end"})"), 400,
         R"({"error":{"code":400,)"},
        {http_request("POST", "/v1/chat/completions/control", R"({"id":"x","action":"stop"})"), 400,
         R"({"error":{"code":400,)"},
    };
    for (const Case& c : cases) {
        // Shows only the body, which begins four characters after the start of the blank line; the
        // heads of the cases hardly differ.
        SCOPED_TRACE(c.request.substr(c.request.find("\r\n\r\n") + 4));
        Connection connection(engine.port());
        ASSERT_TRUE(connection.send_bytes(c.request));
        HttpResponse r = connection.read_response();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body.rfind(c.body_start, 0), 0u) << r.body;
        if (c.status == 400) {
            EXPECT_NE(r.body.find(R"("type":"invalid_request_error")"), std::string::npos) << r.body;
            EXPECT_TRUE(connection.closed_by_engine());
        }
    }

    FakeEngine older;
    // With control=0 the path answers like one that does not exist. A client can tell this 404
    // from an unknown id, which gives 200.
    ASSERT_TRUE(older.start({"control=0", "thinking=Hmm."})) << older.output();
    HttpResponse r = exchange(older.port(), control_request("chatcmpl-x"));
    EXPECT_EQ(
        r.head + r.body,
        error_response("HTTP/1.1 404 Not Found",
                       R"({"error":{"code":404,"message":"File Not Found","type":"not_found_error"}})"));
}

// Written out here so that the pictures sent do not depend on the decoder under test. Empty input
// gives an empty text.
std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t at = 0; at < bytes.size(); at += 3) {
        // Three bytes form a group of 24 bits, filled up with zeros at the end of the input. The
        // cast to unsigned char is needed, since a byte above 127 could otherwise be extended with
        // one bits and spoil the group.
        uint32_t group = 0;
        for (size_t i = 0; i < 3; ++i)
            group = group << 8 | (at + i < bytes.size() ? static_cast<unsigned char>(bytes[at + i]) : 0u);
        // One byte needs two digits, two need three and three need four; the rest of the group
        // becomes "=". The single byte FF gives the group FF0000, whose first two digits are 63
        // and 48, and so "/w==".
        size_t digits = std::min<size_t>(bytes.size() - at, 3) + 1;
        for (size_t i = 0; i < 4; ++i)
            text.push_back(i < digits ? alphabet[group >> (18 - 6 * i) & 63] : '=');
    }
    return text;
}

// A picture file's signature and every byte value after it, `extra` more to vary the padding.
std::string picture_bytes(std::string_view signature, size_t extra) {
    std::string bytes(signature);
    // Counts down from 255 to 0, so zero bytes, line ends, quotes and bytes above 127 all occur. A
    // picture that went through text handling anywhere on its way would not come back the same.
    for (int b = 0; b < 256; ++b)
        bytes.push_back(static_cast<char>(255 - b));
    bytes.append(extra, '\x3B');
    return bytes;
}

// The sizes leave remainders of 0, 2, 2 and 1 when divided by 3, so the encoded texts end with no,
// one, one and two padding characters.
const std::string png_bytes = picture_bytes(std::string_view("\x89PNG\r\n\x1A\n", 8), 0);  // 264 bytes
const std::string jpeg_bytes = picture_bytes("\xFF\xD8\xFF\xE0", 0);                       // 260
const std::string gif_bytes = picture_bytes("GIF89a", 1);                                  // 263
const std::string bmp_bytes = picture_bytes("BM", 1);                                      // 259

// `type` is only the subtype written in the URI; the bytes are encoded as they are, even when they
// are no picture of that type or no picture at all. The refused cases are made this way.
std::string picture_part(std::string_view type, std::string_view bytes) {
    return R"({"type":"image_url","image_url":{"url":"data:image/)" + std::string(type) + ";base64," +
           base64(bytes) + R"("}})";
}

// The text is put between the quotes unchanged, so a caller has to escape it for JSON itself.
std::string text_part(std::string_view text) {
    return R"({"type":"text","text":")" + std::string(text) + R"("})";
}

std::string user_parts(const std::vector<std::string>& parts) {
    std::string json = R"({"role":"user","content":[)";
    // The first part is recognised by its address in the vector, and each later one gets a comma
    // in front.
    for (const std::string& part : parts)
        json += (&part == parts.data() ? "" : ",") + part;
    return json + "]}";
}

// The names are sorted, because the order in which Windows lists them depends on the file system.
// It is an order by characters, in which "image-10" would come before "image-2". A folder that
// cannot be listed gives the same empty result as an empty one.
std::vector<std::wstring> files_in(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

std::string modalities(const HttpResponse& props) {
    // Cuts out the member up to the first closing brace, which is its own as long as the object
    // holds no other. The text is compared as written, so the order and the spacing count.
    size_t at = props.body.find(R"("modalities":)");
    return at == std::string::npos ? "(none)" : props.body.substr(at, props.body.find('}', at) + 1 - at);
}

TEST(FakeEngineTest, VisionComesFromTheProjectorOnTheCommandLineUnlessASettingSaysOtherwise) {
    TempFolder folder;
    const std::wstring projector = folder.file(L"vision projector.gguf");
    ASSERT_TRUE(write_file(projector, std::string("GGUF\x03\0\0\0", 8)));
    const std::wstring started = folder.file(L"started.txt");
    const std::string vision = R"("modalities":{"vision":true,"audio":false})";
    const std::string no_vision = R"("modalities":{"vision":false,"audio":false})";
    struct Case {
        std::vector<std::wstring> args;
        // Refers to one of the two strings above, which therefore have to be declared before the
        // table and outlive it.
        const std::string& modalities;
    } cases[] = {
        {{}, no_vision},
        {{L"--mmproj", projector}, vision},
        {{L"-mm", projector}, vision},
        {{L"--mmproj", projector, L"--set", L"vision=0"}, no_vision},
        {{L"--set", L"vision=1"}, vision},
    };
    for (const Case& c : cases) {
        // Each run writes the process file anew at the same path, so what is read below belongs to
        // the engine just started.
        std::vector<std::wstring> args = {L"--port", L"0", L"--set", L"process_file=" + started};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(utf8(command_line(L"fake_engine.exe", args)));
        FakeEngine engine;
        ASSERT_TRUE(engine.start_with_args(args)) << engine.output();
        HttpResponse props = exchange(engine.port(), http_request("GET", "/props"));
        EXPECT_EQ(props.status, 200);
        EXPECT_EQ(modalities(props), c.modalities);
        EXPECT_TRUE(Json(parse(props.body))) << props.body;
        // The command line as the engine got it, the projector's path quoted as given.
        std::string process;
        ASSERT_TRUE(read_file(started, &process));
        // Only the cases that begin with the projector's option have something to look for. The
        // path contains a space, so it must have been quoted to arrive as one argument.
        if (!c.args.empty() && c.args[0] != L"--set") {
            const std::wstring given = command_line(L"x", {c.args[0], projector}).substr(4);
            EXPECT_NE(process.find(utf8(given)), std::string::npos) << process;
        }
    }

    // A projector that is not there ends the engine before it listens, whatever the settings say.
    const std::wstring missing = folder.file(L"no such projector.gguf");
    for (const wchar_t* vision_setting : {L"vision=1", L"vision=0"}) {
        SCOPED_TRACE(utf8(vision_setting));
        // The file of the earlier runs has to go first, or the check below could be satisfied by
        // an old one.
        DeleteFileW(started.c_str());
        const std::wstring ready = folder.file(L"ready.txt");
        ProcessResult result =
            run_process(test_binary(L"fake_engine.exe"),
                        {L"--port", L"0", L"--mmproj", missing, L"--set", L"process_file=" + started,
                         L"--set", vision_setting, L"--ready-file", ready},
                        safety_timeout_ms);
        ASSERT_TRUE(result.started) << "Windows error " << result.start_error;
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, 1u) << result.err;
        EXPECT_NE(result.err.find("error: failed to load multimodal model '" + utf8(missing) + "'"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(result.err.find("listening"), std::string::npos) << result.err;
        // The ready file must not exist: whoever waits for it would otherwise take an engine that
        // has failed for one that is running.
        EXPECT_EQ(GetFileAttributesW(ready.c_str()), INVALID_FILE_ATTRIBUTES);
        std::string process;
        // The command line is noted although the engine then ends, so the note is made before the
        // projector is looked for. A test can thus see how the engine was started even when the
        // start fails.
        EXPECT_TRUE(read_file(started, &process));
        EXPECT_NE(process.find(utf8(command_line(L"x", {L"--mmproj", missing}).substr(4))), std::string::npos)
            << process;
    }
}

TEST(FakeEngineTest, PicturesTheEngineCannotTakeAreRefusedBeforeAnyReply) {
    // Both engines would keep their pictures in this one folder, so a single look at the end shows
    // whether any refused request left something behind.
    TempFolder pictures;
    FakeEngine blind;
    ASSERT_TRUE(blind.start({"image_dir=" + utf8(pictures.path())})) << blind.output();
    FakeEngine seeing;
    ASSERT_TRUE(seeing.start({"vision=1", "image_dir=" + utf8(pictures.path())})) << seeing.output();

    const std::string unsupported = error_response(
        "HTTP/1.1 500 Internal Server Error",
        R"({"error":{"code":500,"message":"image input is not supported - hint: if this is unexpected, you may need to provide the mmproj","type":"server_error"}})");
    const std::string unreadable = error_response(
        "HTTP/1.1 400 Bad Request",
        R"({"error":{"code":400,"message":"Failed to load image or audio file","type":"invalid_request_error"}})");
    const std::string bad_part = error_response(
        "HTTP/1.1 400 Bad Request",
        R"({"error":{"code":400,"message":"Each content part needs the type \"text\" with a string \"text\", or \"image_url\" with an object \"image_url\" holding a string \"url\"","type":"invalid_request_error"}})");
    const std::string good = picture_part("png", png_bytes);
    const std::string uri = "data:image/png;base64," + base64(png_bytes);
    // The engine and the expected response are held by reference to the objects above. The cases
    // fall into three groups: an engine without vision, a picture that cannot be read, and a part
    // with the wrong shape. Each group has its own error.
    struct Case {
        const FakeEngine& engine;
        std::string message;
        const std::string& response;
    } cases[] = {
        {blind, user_parts({text_part("Look."), good}), unsupported},
        // Without vision the picture is refused before its URI is read.
        {blind, user_parts({R"({"type":"image_url","image_url":{"url":"nonsense"}})"}), unsupported},
        {seeing, user_parts({good, R"({"type":"image_url","image_url":{"url":"data:image/png,x"}})"}),
         unreadable},
        {seeing, user_parts({picture_part("png", "not a picture")}), unreadable},
        {seeing, user_parts({picture_part("webp", std::string_view("RIFF\x24\0\0\0WEBPVP8 ", 16))}),
         unreadable},
        {seeing,
         user_parts({R"({"type":"image_url","image_url":{"url":")" + uri.substr(0, 100) + "\\n" +
                     uri.substr(100) + R"("}})"}),
         unreadable},
        {seeing, user_parts({R"({"type":"image_url","image_url":")" + uri + R"("})"}), bad_part},
        {seeing, user_parts({R"({"type":"text","content":"hi"})"}), bad_part},
        {seeing, user_parts({R"({"type":"video_url","video_url":{"url":"x"}})"}), bad_part},
    };
    for (const Case& c : cases) {
        // Counting and answering read the messages by the same rules, so both paths must refuse
        // with the same bytes. The flag for streaming must make no difference either.
        for (std::string_view path : {"/v1/chat/completions", "/v1/chat/completions/input_tokens"}) {
            for (std::string_view stream : {"", R"(,"stream":true)"}) {
                SCOPED_TRACE(std::string(path) + std::string(stream) + " " + c.message.substr(0, 120));
                Connection connection(c.engine.port());
                ASSERT_TRUE(connection.send_bytes(http_request(
                    "POST", path, R"({"messages":[)" + c.message + "]" + std::string(stream) + "}")));
                HttpResponse r = connection.read_response();
                EXPECT_EQ(r.head + r.body, c.response);
                EXPECT_TRUE(connection.closed_by_engine());
            }
        }
    }
    // Nothing may have been written, not even the good pictures that stood beside a faulty one.
    EXPECT_EQ(files_in(pictures.path()), std::vector<std::wstring>{});

    // Text parts alone need no vision.
    HttpResponse r =
        exchange(blind.port(), chat("[" + user_parts({text_part("Hi.")}) + "]", R"(,"stream":true)"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(reply_seen(r, true).content, default_reply);
}

TEST(FakeEngineTest, PicturesOfAcceptedRequestsAreKeptByteForByteInTheOrderTheyCame) {
    TempFolder pictures;
    FakeEngine engine;
    // Up to seven pictures fit the context with their text.
    ASSERT_TRUE(
        engine.start({"vision=1", "image_dir=" + utf8(pictures.path()), "image_tokens=100", "ctx_size=750"}))
        << engine.output();
    const std::string png = picture_part("png", png_bytes), jpeg = picture_part("jpeg", jpeg_bytes);
    // `files` is the complete content of the folder after the step, not only what the step added.
    // The names must be listed in sorted order, since they are compared with the sorted list from
    // files_in.
    struct Step {
        std::string messages;
        bool stream;
        int status;
        std::vector<std::pair<std::wstring, const std::string*>> files;  // all kept so far
    } steps[] = {
        {"[" + user_parts({text_part("What is this?"), png, jpeg}) + "]",
         true,
         200,
         {{L"image-1.png", &png_bytes}, {L"image-2.jpeg", &jpeg_bytes}}},
        // Refused requests keep nothing, not even their good pictures.
        {"[" + user_parts({png, picture_part("png", "no picture")}) + "]",
         false,
         400,
         {{L"image-1.png", &png_bytes}, {L"image-2.jpeg", &jpeg_bytes}}},
        {"[" + user_parts({png, png, png, png, png, png, png, png}) + "]",
         true,
         400,
         {{L"image-1.png", &png_bytes}, {L"image-2.jpeg", &jpeg_bytes}}},
        {"[" + user_parts({picture_part("gif", gif_bytes)}) + R"(,{"role":"assistant","content":"A cat."},)" +
             user_parts({text_part("And this?"), picture_part("bmp", bmp_bytes)}) + "]",
         false,
         200,
         {{L"image-1.png", &png_bytes},
          {L"image-2.jpeg", &jpeg_bytes},
          {L"image-3.gif", &gif_bytes},
          {L"image-4.bmp", &bmp_bytes}}},
    };
    // The engine lives through all steps, so the numbering runs on: refused requests use up no
    // number, and the first picture of the last step is the third. In the step with eight pictures
    // these alone take 800 tokens, more than the context of 750. The name's ending is the subtype
    // from the URI.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.messages.substr(0, 120));
        HttpResponse r = exchange(engine.port(), chat(step.messages, step.stream ? R"(,"stream":true)" : ""));
        ASSERT_EQ(r.status, step.status) << r.body;
        if (step.status == 200) {
            EXPECT_EQ(reply_seen(r, step.stream).content, default_reply);
        }
        // Whole as soon as the reply has been seen, and nothing else in the folder.
        std::vector<std::wstring> names;
        for (const auto& [name, bytes] : step.files) {
            names.push_back(name);
            std::string kept;
            EXPECT_TRUE(read_file(pictures.file(name.c_str()), &kept)) << utf8(name);
            // Compares with == inside EXPECT_TRUE, so a failure prints the two facts that help,
            // the name and the size, and not the raw bytes of both pictures.
            EXPECT_TRUE(kept == *bytes) << utf8(name) << " holds " << kept.size() << " bytes";
        }
        EXPECT_EQ(files_in(pictures.path()), names);
    }
}

TEST(FakeEngineTest, InputTokensCountThePromptAsTheContextCheckDoes) {
    constexpr int64_t picture_tokens = 100;
    const std::string png = picture_part("png", png_bytes);
    const std::string messages =
        R"([{"role":"system","content":"Be brief."},)" +
        user_parts({text_part("Compare"), png, text_part("with"), picture_part("gif", gif_bytes)}) +
        R"(,{"role":"assistant","content":"Alike."},)" + user_parts({text_part("And now?"), png}) + "]";
    // The text parts of a message are joined by line breaks.
    const std::vector<fake_engine::ChatMessage> counted = {{"system", "Be brief."},
                                                           {"user", "Compare\nwith", {png_bytes, gif_bytes}},
                                                           {"assistant", "Alike."},
                                                           {"user", "And now?", {png_bytes}}};
    // Calculated with the functions that the unit tests above check, so the expected number
    // follows the template and needs no change here when the template does.
    const auto tokens =
        static_cast<int64_t>(fake_engine::prompt_tokens(counted, true, picture_tokens).size());

    FakeEngine engine;
    // The context is exactly as large as the prompt, so that one more picture must be refused
    // while the prompt itself is still taken.
    ASSERT_TRUE(engine.start(
        {"vision=1", "image_tokens=" + std::to_string(picture_tokens), "ctx_size=" + std::to_string(tokens)}))
        << engine.output();
    // Asks for the count with "stream" set, which must have no effect: the answer is plain JSON.
    // The checks of status and type run on each call, and the body is returned for an exact
    // comparison.
    auto input_tokens = [&](const std::string& list) {
        HttpResponse r =
            exchange(engine.port(), http_request("POST", "/v1/chat/completions/input_tokens",
                                                 R"({"messages":)" + list + R"(,"stream":true})"));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header_or_none("Content-Type"), json_type);
        return r.body;
    };
    EXPECT_EQ(input_tokens(messages), "{\"input_tokens\":" + std::to_string(tokens) + "}");

    // The engine's own template and tokenizer give the same count, the pictures leaving no text.
    Json prompt = parse(
        exchange(engine.port(), http_request("POST", "/apply-template", R"({"messages":)" + messages + "}"))
            .body);
    EXPECT_EQ(text(prompt.get(), "prompt"), fake_engine::chat_template(counted));
    // The beginning token has to be asked for here, since /tokenize leaves it out by default while
    // a chat's prompt has it. The prompt contains line breaks, so it is escaped again before it
    // goes into the request.
    std::string tokenize = R"({"add_special":true,"content":)";
    fake_engine::append_json_string(&tokenize, text(prompt.get(), "prompt"));
    Json tokenized = parse(exchange(engine.port(), http_request("POST", "/tokenize", tokenize + "}")).body);
    // The pictures stand between a message's text and its end marker, where a run of text ends
    // anyway. They therefore change no other piece, and three times their tokens can simply be
    // added.
    EXPECT_EQ(cJSON_GetArraySize(member(tokenized.get(), "tokens")) + 3 * picture_tokens, tokens);

    // Exactly full: taken, and counted as much.
    HttpResponse taken = exchange(engine.port(), chat(messages));
    ASSERT_EQ(taken.status, 200) << taken.body;
    ReplySeen seen = reply_seen(taken, false);
    EXPECT_EQ(number(seen.timings.get(), "prompt_n") + number(seen.timings.get(), "cache_n"), tokens);
    EXPECT_EQ(number(seen.usage.get(), "prompt_tokens"), tokens);

    // One picture more: both count it, and the chat is refused with that count.
    const std::string more = messages.substr(0, messages.size() - 3) + "," + png + "]}]";
    const std::string over = std::to_string(tokens + picture_tokens);
    EXPECT_EQ(input_tokens(more), "{\"input_tokens\":" + over + "}");
    HttpResponse refused = exchange(engine.port(), chat(more, R"(,"stream":true)"));
    EXPECT_EQ(refused.status, 400);
    // The refusal must name the same count as the counting endpoint did just before, so a client
    // may rely on that count to decide whether a request will fit.
    EXPECT_NE(refused.body.find("\"n_prompt_tokens\":" + over + ",\"n_ctx\":" + std::to_string(tokens) + "}"),
              std::string::npos)
        << refused.body;
}

}  // namespace
