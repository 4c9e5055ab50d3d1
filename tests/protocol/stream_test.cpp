#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::unique_ptr<StreamParser> new_parser() {
    return std::make_unique<StreamParser>();
}

int feed(StreamParser* parser, std::string_view bytes) {
    return stream_feed(parser, bytes.data(), bytes.size());
}

std::string event(std::string_view delta) {
    return R"(data: {"choices":[{"finish_reason":null,"index":0,"delta":)" + std::string(delta) +
           R"(}],"created":1765800000,"id":"chatcmpl-1","model":"local","object":"chat.completion.chunk"})"
           "\n\n";
}

std::string content(std::string_view json_string) {
    return event(R"({"content":)" + std::string(json_string) + "}");
}

// What llama-server sends for "Hello, world", with a usage-only event before the end.
std::string engine_stream() {
    return event(R"({"role":"assistant","content":null})") + content(R"("Hel")") + content(R"("lo, \"w")") +
           content(R"("orld\u00e9")") +
           R"(data: {"choices":[{"finish_reason":"stop","index":0,"delta":{}}],"timings":{"predicted_n":3}})"
           "\n\n"
           R"(data: {"choices":[],"usage":{"completion_tokens":3,"prompt_tokens":9,"total_tokens":12}})"
           "\n\n"
           "data: [DONE]\n\n";
}

std::string with_crlf(const std::string& stream) {
    std::string out;
    for (char c : stream)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

struct Outcome {
    std::string reply;
    bool done;
    bool failed;
    bool operator==(const Outcome&) const = default;
};

Outcome outcome(const StreamParser& parser) {
    return {std::string(parser.reply.c_str(), parser.reply.size()), parser.done, parser.failed};
}

Outcome feed_in_pieces(const std::string& stream, const std::vector<size_t>& cuts) {
    auto parser = new_parser();
    size_t from = 0;
    for (size_t cut : cuts) {
        feed(parser.get(), std::string_view(stream).substr(from, cut - from));
        from = cut;
    }
    feed(parser.get(), std::string_view(stream).substr(from));
    return outcome(*parser);
}

TEST(StreamFeed, AssemblesTheEngineStream) {
    auto parser = new_parser();
    EXPECT_EQ(feed(parser.get(), engine_stream()), 1);
    EXPECT_EQ(outcome(*parser), (Outcome{"Hello, \"world\xc3\xa9", true, false}));
    EXPECT_EQ(parser->reply.size(), 15u);
    EXPECT_EQ(parser->received, engine_stream().size());
}

TEST(StreamFeed, SplittingAnywhereGivesTheSameResult) {
    for (const std::string& stream : {engine_stream(), with_crlf(engine_stream())}) {
        Outcome whole = feed_in_pieces(stream, {});
        ASSERT_TRUE(whole.done);
        for (size_t cut = 0; cut <= stream.size(); ++cut)
            ASSERT_EQ(feed_in_pieces(stream, {cut}), whole) << cut;
        std::vector<size_t> every_byte;
        for (size_t i = 1; i < stream.size(); ++i)
            every_byte.push_back(i);
        EXPECT_EQ(feed_in_pieces(stream, every_byte), whole);
    }
}

TEST(StreamFeed, EventsAreAcceptedOrRefusedByTheirContent) {
    struct Case {
        const char* what;
        std::string line;
        int result;
        std::string reply;
    } cases[] = {
        {"text", content(R"("abc")"), 1, "abc"},
        {"null content", content("null"), 1, ""},
        {"no content", event("{}"), 1, ""},
        {"no delta",
         R"(data: {"choices":[{"index":0}]})"
         "\n",
         1, ""},
        {"empty choices",
         R"(data: {"choices":[],"usage":{}})"
         "\n",
         1, ""},
        {"no space after the colon",
         R"(data:{"choices":[{"delta":{"content":"x"}}]})"
         "\n",
         1, "x"},
        {"white space around the value", "data:  \t{\"choices\":[{\"delta\":{\"content\":\"x\"}}]} \r\r\n", 1,
         "x"},
        {"numeric content", content("5"), 0, ""},
        {"object content", content("{}"), 0, ""},
        {"error beside choices",
         R"(data: {"choices":[{"delta":{"content":"x"}}],"error":null})"
         "\n",
         0, ""},
        {"error only",
         R"(data: {"error":{"code":500,"message":"parse failure","type":"server_error"}})"
         "\n",
         0, ""},
        {"choices not an array",
         R"(data: {"choices":{"delta":{"content":"x"}}})"
         "\n",
         0, ""},
        {"no choices",
         R"(data: {"id":"x"})"
         "\n",
         0, ""},
        {"not JSON", "data: hello\n", 0, ""},
        {"empty payload", "data:\n", 0, ""},
        {"two values",
         R"(data: {"choices":[]} {"choices":[]})"
         "\n",
         0, ""},
        {"comment", ": keep-alive\n", 1, ""},
        {"other fields", "event: message\nid: 7\nretry: 10\n\n", 1, ""},
        {"field names are case-sensitive", "Data: hello\n", 1, ""},
        {"data without a colon", "data\n", 1, ""},
    };
    for (const Case& c : cases) {
        auto parser = new_parser();
        EXPECT_EQ(feed(parser.get(), c.line), c.result) << c.what;
        EXPECT_EQ(parser->failed, c.result == 0) << c.what;
        EXPECT_EQ(std::string(parser->reply.c_str(), parser->reply.size()), c.reply) << c.what;
        EXPECT_FALSE(parser->done) << c.what;
    }
}

TEST(StreamFeed, DoneMarkerEndsTheAnswer) {
    struct Case {
        std::string bytes;
        int result;
        bool done;
    } cases[] = {
        {"data:[DONE]\n", 1, true},    {"data: [DONE]\n", 1, true},   {"data: [DONE]\r\n", 1, true},
        {"data:  [DONE]\n", 0, false}, {"data: [DONE] \n", 0, false}, {"data: [DONE]", 1, false},
        {"data: [DONE]\r", 1, false},
    };
    for (const Case& c : cases) {
        auto parser = new_parser();
        EXPECT_EQ(feed(parser.get(), c.bytes), c.result) << c.bytes;
        EXPECT_EQ(parser->done, c.done) << c.bytes;
    }
}

TEST(StreamFeed, NothingAfterTheDoneLineIsExamined) {
    auto parser = new_parser();
    std::string tail("data: not json\n\0\0", 18);
    EXPECT_EQ(feed(parser.get(), content(R"("a")") + "data: [DONE]\n" + tail), 1);
    EXPECT_TRUE(parser->done);
    EXPECT_FALSE(parser->failed);
    EXPECT_EQ(feed(parser.get(), tail), 1);
    EXPECT_STREQ(parser->reply.c_str(), "a");
}

TEST(StreamFeed, RefusalIsFinalAndKeepsTheTextSoFar) {
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"NUL in a line", std::string("data: {\"choices\":[]}\0\n", 22)},
        {"NUL in a comment", std::string(": \0\n", 4)},
        {"NUL at a line start", std::string("\0", 1)},
        {"bad event", "data: [done]\n"},
    };
    for (const Case& c : cases) {
        auto parser = new_parser();
        ASSERT_EQ(feed(parser.get(), content(R"("kept")")), 1);
        EXPECT_EQ(feed(parser.get(), c.bytes), 0) << c.what;
        EXPECT_TRUE(parser->failed);
        EXPECT_EQ(feed(parser.get(), content(R"("more")") + "data: [DONE]\n"), 0) << c.what;
        EXPECT_EQ(feed(parser.get(), ""), 0) << c.what;
        EXPECT_FALSE(parser->done);
        EXPECT_STREQ(parser->reply.c_str(), "kept") << c.what;
    }
}

TEST(StreamFeed, LineHoldsAtMost263167Bytes) {
    auto parser = new_parser();
    std::string longest = ":" + std::string(263166, 'x');
    EXPECT_EQ(feed(parser.get(), longest), 1);
    EXPECT_EQ(feed(parser.get(), "\n"), 1);
    EXPECT_EQ(feed(parser.get(), longest), 1);
    EXPECT_EQ(feed(parser.get(), "x"), 0);
    EXPECT_TRUE(parser->failed);

    // The CR before the LF still counts while the line is assembled.
    auto crlf = new_parser();
    EXPECT_EQ(feed(crlf.get(), longest + "\r\n"), 0);
}

TEST(StreamFeed, StreamHoldsAtMost64Mebibytes) {
    auto parser = new_parser();
    std::string comment = ":" + std::string(65534, 'k') + "\n";  // 64 KiB
    for (int i = 0; i < 1023; ++i)
        ASSERT_EQ(feed(parser.get(), comment), 1);
    std::string last = content(R"("z")");
    last = ":" + std::string(65536 - last.size() - 2, 'k') + "\n" + last;
    ASSERT_EQ(last.size() + 1023 * 65536u, stream_body_limit);
    EXPECT_EQ(feed(parser.get(), last), 1);
    EXPECT_EQ(parser->received, stream_body_limit);
    EXPECT_STREQ(parser->reply.c_str(), "z");
    EXPECT_EQ(feed(parser.get(), ""), 1);
    EXPECT_EQ(feed(parser.get(), "\n"), 0);
    EXPECT_TRUE(parser->failed);
    EXPECT_EQ(parser->received, stream_body_limit);
}

TEST(StreamFeed, ReplyHoldsAtMost262144Bytes) {
    auto parser = new_parser();
    std::string piece(4096, 'r');
    for (int i = 0; i < 63; ++i)
        ASSERT_EQ(feed(parser.get(), content('"' + piece + '"')), 1);
    ASSERT_EQ(feed(parser.get(), content('"' + std::string(4095, 'r') + '"')), 1);
    EXPECT_EQ(feed(parser.get(), content(R"("")")), 1);
    EXPECT_EQ(feed(parser.get(), content(R"("s")")), 1);
    EXPECT_EQ(parser->reply.size(), 262144u);
    EXPECT_EQ(feed(parser.get(), content(R"("t")")), 0);
    EXPECT_EQ(parser->reply.size(), 262144u);
    EXPECT_EQ(parser->reply.c_str()[262143], 's');
    EXPECT_EQ(parser->reply.c_str()[262144], '\0');
}

TEST(StreamFeed, EmptyChunkIsAccepted) {
    auto parser = new_parser();
    EXPECT_EQ(stream_feed(parser.get(), nullptr, 0), 1);
    EXPECT_EQ(outcome(*parser), (Outcome{"", false, false}));
}

}  // namespace
