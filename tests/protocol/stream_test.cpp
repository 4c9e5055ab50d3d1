/*
 * Checks the parser that turns the engine's event stream into a reply and its thinking. Bytes go
 * in through feed in chunks of any size; the parser assembles lines, reads the data lines as JSON,
 * and collects text in reply and reasoning until the [DONE] line sets done or bad input sets
 * failed. A stream that breaks off before [DONE] needs stream_settle before its texts are final.
 * The helpers build events from JSON fragments, and the tests cover chunk borders, accepted and
 * refused events, the size limits, think tags and prompt progress.
 */
#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Wraps a delta, given as raw JSON, in a complete event with the blank line that ends it.
std::string event(std::string_view delta) {
    return R"(data: {"choices":[{"finish_reason":null,"index":0,"delta":)" + std::string(delta) +
           R"(}],"created":1765800000,"id":"chatcmpl-1","model":"local","object":"chat.completion.chunk"})"
           "\n\n";
}

// Takes a JSON value, quotes included, so that tests can also send null, a number or an object as
// content.
std::string content(std::string_view json_string) {
    return event(R"({"content":)" + std::string(json_string) + "}");
}

// What llama-server sends for "Hello, world", with a usage-only event before the end.
std::string engine_stream() {
    // The quote and the é arrive as JSON escapes, so cutting this stream also cuts inside escape
    // sequences.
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

// What must not depend on how the bytes were cut. The defaulted comparison covers all three
// members.
struct Outcome {
    std::string reply;
    bool done;
    bool failed;
    bool operator==(const Outcome&) const = default;
};

Outcome outcome(const StreamParser& parser) {
    // Copying by size rather than up to the terminator would show a stray NUL inside the reply.
    return {std::string(parser.reply.c_str(), parser.reply.size()), parser.done, parser.failed};
}

// The cuts are ascending offsets into the stream. The return values of feed are not looked at,
// because a refusal shows up as failed in the outcome.
Outcome feed_in_pieces(const std::string& stream, const std::vector<size_t>& cuts) {
    auto parser = new_parser();
    size_t from = 0;
    for (size_t cut : cuts) {
        feed(parser.get(), std::string_view(stream).substr(from, cut - from));
        from = cut;
    }
    // Sends what is left after the last cut: the whole stream if there are no cuts, or an empty
    // chunk if the last cut is at the end.
    feed(parser.get(), std::string_view(stream).substr(from));
    return outcome(*parser);
}

TEST(StreamFeed, AssemblesTheEngineStream) {
    auto parser = new_parser();
    EXPECT_EQ(feed(parser.get(), engine_stream()), 1);
    EXPECT_EQ(outcome(*parser), (Outcome{"Hello, \"world\xc3\xa9", true, false}));
    // Counted in bytes: 13 for the text up to "world", with its comma, space and quote, and 2 for
    // the é.
    EXPECT_EQ(parser->reply.size(), 15u);
    EXPECT_EQ(parser->received, engine_stream().size());
}

TEST(StreamFeed, SplittingAnywhereGivesTheSameResult) {
    for (const std::string& stream : {engine_stream(), with_crlf(engine_stream())}) {
        Outcome whole = feed_in_pieces(stream, {});
        // Without this check, streams that all failed alike would also compare equal.
        ASSERT_TRUE(whole.done);
        // Cuts at 0 and at the full size are included, so an empty chunk before or after the
        // stream must change nothing.
        for (size_t cut = 0; cut <= stream.size(); ++cut)
            ASSERT_EQ(feed_in_pieces(stream, {cut}), whole) << cut;
        std::vector<size_t> every_byte;
        // Cuts at 1, 2 and so on up to size - 1 make every piece one byte long.
        for (size_t i = 1; i < stream.size(); ++i)
            every_byte.push_back(i);
        EXPECT_EQ(feed_in_pieces(stream, every_byte), whole);
    }
}

TEST(StreamFeed, EventsAreAcceptedOrRefusedByTheirContent) {
    // Several lines end in a single LF and still yield their text, so an event is handled when its
    // line ends, without waiting for the blank line. An error member refuses the event even when
    // it is null and stands beside valid choices, and that event's text is not taken. Lines with
    // other field names, comments and a bare "data" are skipped without failing.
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
    // At most one space may follow the colon and nothing may follow the marker except the line
    // end, as LF or CR LF. Without the LF the line is still incomplete, so the last two cases are
    // accepted but not done.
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
    // The explicit length keeps the NULs, at which a plain conversion would stop: 15 bytes of text
    // and LF, the two written NULs and the literal's own terminator make 18.
    std::string tail("data: not json\n\0\0", 18);
    EXPECT_EQ(feed(parser.get(), content(R"("a")") + "data: [DONE]\n" + tail), 1);
    EXPECT_TRUE(parser->done);
    EXPECT_FALSE(parser->failed);
    // A finished parser also accepts later chunks, here one with a bad event and NULs, and leaves
    // the reply as it was.
    EXPECT_EQ(feed(parser.get(), tail), 1);
    EXPECT_STREQ(parser->reply.c_str(), "a");
}

TEST(StreamFeed, RefusalIsFinalAndKeepsTheTextSoFar) {
    // The lengths are given so that the NULs are part of the input. The single NUL has no LF after
    // it, which shows that it is refused at once and not when the line ends.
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
        // Valid events and even an empty chunk are refused after a failure, and "more" must not
        // reach the reply.
        EXPECT_EQ(feed(parser.get(), content(R"("more")") + "data: [DONE]\n"), 0) << c.what;
        EXPECT_EQ(feed(parser.get(), ""), 0) << c.what;
        EXPECT_FALSE(parser->done);
        EXPECT_STREQ(parser->reply.c_str(), "kept") << c.what;
    }
}

TEST(StreamFeed, LineHoldsAtMost263167Bytes) {
    auto parser = new_parser();
    // The colon and 266166 minus 3000 fillers make 263167 bytes, the most a line may hold before
    // its LF.
    std::string longest = ":" + std::string(263166, 'x');
    EXPECT_EQ(feed(parser.get(), longest), 1);
    EXPECT_EQ(feed(parser.get(), "\n"), 1);
    // A second line of full length is accepted because the count starts again after each LF; the
    // "x" that follows is byte 263168 and fails.
    EXPECT_EQ(feed(parser.get(), longest), 1);
    EXPECT_EQ(feed(parser.get(), "x"), 0);
    EXPECT_TRUE(parser->failed);

    // The CR before the LF still counts while the line is assembled.
    auto crlf = new_parser();
    EXPECT_EQ(feed(crlf.get(), longest + "\r\n"), 0);
}

TEST(StreamFeed, StreamHoldsAtMost64Mebibytes) {
    auto parser = new_parser();
    // The colon, 65534 fillers and the LF make 65536 bytes. Comment lines use up the stream's
    // limit without adding to the reply.
    std::string comment = ":" + std::string(65534, 'k') + "\n";  // 64 KiB
    for (int i = 0; i < 1023; ++i)
        ASSERT_EQ(feed(parser.get(), comment), 1);
    std::string last = content(R"("z")");
    // Pads the final event to 65536 bytes as well, the 2 being the colon and LF of the comment
    // before it. With the 1023 blocks already sent, the stream ends exactly on the limit.
    last = ":" + std::string(65536 - last.size() - 2, 'k') + "\n" + last;
    ASSERT_EQ(last.size() + 1023 * 65536u, stream_body_limit);
    EXPECT_EQ(feed(parser.get(), last), 1);
    EXPECT_EQ(parser->received, stream_body_limit);
    EXPECT_STREQ(parser->reply.c_str(), "z");
    EXPECT_EQ(feed(parser.get(), ""), 1);
    // The limit refuses the next byte, not the state of being full: the empty chunk above passed,
    // and the refused LF is not added to received.
    EXPECT_EQ(feed(parser.get(), "\n"), 0);
    EXPECT_TRUE(parser->failed);
    EXPECT_EQ(parser->received, stream_body_limit);
}

TEST(StreamFeed, ReplyHoldsAtMost262144Bytes) {
    auto parser = new_parser();
    std::string piece(4096, 'r');
    // 63 pieces of 4096 give 258048 bytes and the next 4095 bring 262143, which leaves room for
    // one more. The empty content fits, "s" fills the last place and "t" is refused.
    for (int i = 0; i < 63; ++i)
        ASSERT_EQ(feed(parser.get(), content('"' + piece + '"')), 1);
    ASSERT_EQ(feed(parser.get(), content('"' + std::string(4095, 'r') + '"')), 1);
    EXPECT_EQ(feed(parser.get(), content(R"("")")), 1);
    EXPECT_EQ(feed(parser.get(), content(R"("s")")), 1);
    EXPECT_EQ(parser->reply.size(), 262144u);
    EXPECT_EQ(feed(parser.get(), content(R"("t")")), 0);
    EXPECT_EQ(parser->reply.size(), 262144u);
    EXPECT_EQ(parser->reply.c_str()[262143], 's');
    // The terminator sits after the 262144 bytes of text and is not counted in the limit.
    EXPECT_EQ(parser->reply.c_str()[262144], '\0');
}

TEST(StreamFeed, EmptyChunkIsAccepted) {
    auto parser = new_parser();
    // A null pointer is valid as long as the length is 0.
    EXPECT_EQ(stream_feed(parser.get(), nullptr, 0), 1);
    EXPECT_EQ(outcome(*parser), (Outcome{"", false, false}));
}

// The counterpart of content for the engine's separate thinking field; it too takes a raw JSON
// value.
std::string thinking(std::string_view json_string) {
    return event(R"({"reasoning_content":)" + std::string(json_string) + "}");
}

// `text` as a JSON string; only the line breaks and tabs these tests use are escaped.
std::string json_text(std::string_view text) {
    std::string out = "\"";
    for (char c : text)
        out += c == '\n' ? std::string("\\n") : c == '\t' ? std::string("\\t") : std::string(1, c);
    return out + "\"";
}

std::string finished() {
    return R"(data: {"choices":[{"finish_reason":"stop","index":0,"delta":{}}]})"
           "\n\ndata: [DONE]\n\n";
}

std::string text_of(const HeapText& text) {
    return std::string(text.c_str(), text.size());
}

TEST(StreamThinking, EventSequencesSplitTheThinkingFromTheAnswer) {
    // A tag counts only at the start of the text, after optional white space. Thinking loses the
    // white space around it, and so does the gap between the closing tag and the answer, but an
    // answer without a tag keeps its leading line breaks. A partial tag at the end goes back to
    // the text it stands in: "abc</thi" stays thinking and "  <th" stays answer.
    struct Case {
        const char* what;
        std::string events;  // followed by the finish event and [DONE], or by an end without them
        const char* reasoning;
        const char* reply;
    } cases[] = {
        {"the engine's own field first",
         thinking(R"("\nLet me")") + thinking(R"(" think.\n")") + content(R"("Yes.")"), "Let me think.",
         "Yes."},
        {"both members in one event", event(R"({"reasoning_content":"a","content":"b"})"), "a", "b"},
        {"all thinking", thinking(R"("only this")"), "only this", ""},
        {"thinking and answer taking turns", thinking(R"("a")") + content(R"("b")") + thinking(R"("c")"),
         "ac", "b"},
        {"tags in the text", content(R"("<think>\nPlan it.\n</think>\n\nDone.")"), "Plan it.", "Done."},
        {"tags cut between events",
         content(R"("<thi")") + content(R"("nk>Pl")") + content(R"("an</th")") + content(R"("ink>  \n")") +
             content(R"("Ans")") + content(R"("wer")"),
         "Plan", "Answer"},
        {"white space before the tag", content(R"("\n  <think>x</think>y")"), "x", "y"},
        {"a tag that never closes", content(R"("<think>still going")"), "still going", ""},
        {"a closing tag cut off at the end", content(R"("<think>abc</thi")"), "abc</thi", ""},
        {"a second opening tag is thinking", content(R"("<think>a<think>b</think>c")"), "a<think>b", "c"},
        {"text that only looks like a tag", content(R"("<thinking> is fun")"), "", "<thinking> is fun"},
        {"an opening tag cut off at the end", content(R"("  <th")"), "", "  <th"},
        {"a tag later in the answer", content(R"("Hi <think>x</think>")"), "", "Hi <think>x</think>"},
        {"white space before an answer is the answer's", content(R"("\n\n")") + content(R"("Hi")"), "",
         "\n\nHi"},
        {"the engine reading the prompt",
         "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":null}}],"
         "\"prompt_progress\":{\"total\":40,\"cache\":10,\"processed\":25,\"time_ms\":12.5}}\n\n" +
             std::string(":\n\n") + content(R"("ok")"),
         "", "ok"},
    };
    for (const Case& c : cases) {
        for (bool whole : {true, false}) {
            // Whole: the stream ends as the engine ends it. Otherwise it breaks off (Stop, a lost
            // connection) and is settled as it stands.
            auto parser = new_parser();
            const std::string stream = c.events + (whole ? finished() : "");
            // Feeding single bytes puts a chunk border at every position, on top of the borders
            // between events that the cases set up.
            for (char byte : stream)
                ASSERT_EQ(feed(parser.get(), std::string_view(&byte, 1)), 1) << c.what;
            EXPECT_EQ(parser->done, whole);
            if (!whole) {
                // Without [DONE] the parser cannot know that a held-back piece such as "<thi" will
                // not be completed, so the caller has to say that the stream is over.
                EXPECT_EQ(stream_settle(parser.get()), 1);
            }
            EXPECT_EQ(text_of(parser->reasoning), c.reasoning) << c.what << (whole ? "" : ", broken off");
            EXPECT_EQ(text_of(parser->reply), c.reply) << c.what << (whole ? "" : ", broken off");
        }
    }
}

TEST(StreamThinking, TaggedTextSplitsAlikeWholeAndInAnyPieces) {
    for (std::string_view text :
         {"<think>\nA plan.\n</think>\n\nThe answer.", "  <think></think>x", "<think>a</think", "<think>",
          "plain <think>", "\t\n", "<think>a</think>\n", "<thi", "</think>x", "<think>é</think>ü"}) {
        // think_split on the whole text gives the expected result, so the streamed and the
        // unstreamed way of splitting are held to the same rules.
        const ThinkParts parts = think_split(text.data(), text.size());
        // This local hides the helper of the same name, so the test builds its events with content
        // alone.
        const std::string_view thinking = text.substr(parts.thinking_start, parts.thinking_length);
        const std::string_view answer = text.substr(parts.answer_start, parts.answer_length);
        for (size_t piece = 1; piece <= text.size(); ++piece) {
            auto parser = new_parser();
            for (size_t at = 0; at < text.size();) {
                // Characters stay whole: each piece is a JSON string of its own.
                size_t end = std::min(at + piece, text.size());
                // Bytes of the form 10xxxxxx continue a UTF-8 character. If a piece would end
                // between C3 and A9 of é, the end moves past A9, since A9 & C0 is 80.
                while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
                    ++end;
                ASSERT_EQ(feed(parser.get(), content(json_text(text.substr(at, end - at)))), 1) << text;
                at = end;
            }
            ASSERT_EQ(stream_settle(parser.get()), 1);
            EXPECT_EQ(text_of(parser->reasoning), thinking) << text << " in pieces of " << piece;
            EXPECT_EQ(text_of(parser->reply), answer) << text << " in pieces of " << piece;
        }
    }
}

TEST(StreamThinking, TheIdProgressAndRefusalsAreKept) {
    auto parser = new_parser();
    const std::string progress_event =
        R"(data: {"choices":[{"finish_reason":null,"index":0,"delta":{"role":"assistant","content":null}}],)"
        R"("id":"chatcmpl-7","prompt_progress":{"total":4096,"cache":96,"processed":2096,"time_ms":800}})"
        "\n\n";
    ASSERT_EQ(feed(parser.get(), progress_event), 1);
    EXPECT_STREQ(parser->id, "chatcmpl-7");
    EXPECT_TRUE(parser->progress);
    // Work done over work to do, both without the cached part: (2096 - 96) / (4096 - 96) is 2000 /
    // 4000, or 50 percent.
    EXPECT_EQ(progress_percent(parser->progress_total, parser->progress_cache, parser->progress_processed),
              50);
    EXPECT_EQ(parser->reply.size() + parser->reasoning.size(), 0u);
    // The helper's events carry the id chatcmpl-1, so this one would replace chatcmpl-7 if later
    // ids were taken.
    ASSERT_EQ(feed(parser.get(), thinking(R"("hmm")")), 1);
    EXPECT_STREQ(parser->id, "chatcmpl-7");  // every chunk names it; the first is kept

    // The thinking so far stays when a later event refuses the stream.
    EXPECT_EQ(feed(parser.get(), thinking("5")), 0);
    EXPECT_TRUE(parser->failed);
    EXPECT_EQ(text_of(parser->reasoning), "hmm");

    auto error = new_parser();
    ASSERT_EQ(feed(error.get(), thinking(R"("part")")), 1);
    EXPECT_EQ(feed(error.get(), R"(data: {"error":{"code":500,"message":"Context size has been exceeded."}})"
                                "\n"),
              0);
    // error_event marks a failure that the engine itself reported; the thinking received before it
    // is kept.
    EXPECT_TRUE(error->error_event);
    EXPECT_EQ(text_of(error->reasoning), "part");
}

TEST(StreamThinking, ThinkingHoldsAtMost262144BytesOfItsOwn) {
    auto parser = new_parser();
    const std::string piece(65536, 't');
    // Four pieces of 65536 bytes fill the thinking to exactly 262144. The answer is still accepted
    // after that, so the two texts do not share one limit; one more byte of thinking fails the
    // stream but leaves both texts in place.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(feed(parser.get(), thinking('"' + piece + '"')), 1);
    ASSERT_EQ(feed(parser.get(), content(R"("answer")")), 1);
    EXPECT_EQ(feed(parser.get(), thinking(R"("t")")), 0);
    EXPECT_EQ(parser->reasoning.size(), 262144u);
    EXPECT_EQ(text_of(parser->reply), "answer");
}

TEST(PromptProgress, IsTheShareOfTheWorkLeftAtTheStart) {
    // The percentage is (processed - cache) / (total - cache), rounded down: 70 of 100 with 40
    // cached is 30 / 60, or 50, and 2 of 3 is 66. If everything is cached or the total is 0 there
    // is nothing left to divide by, and the result is 100. Counts below the cache give 0 and
    // counts above the total give 100. The last case needs 64-bit arithmetic.
    struct Case {
        int64_t total, cache, processed;
        int percent;
    } cases[] = {
        {100, 0, 0, 0},     {100, 0, 50, 50},
        {100, 40, 70, 50},  {3, 0, 2, 66},
        {100, 0, 100, 100}, {50, 50, 50, 100},
        {0, 0, 0, 100},     {100, 40, 10, 0},
        {100, 0, 250, 100}, {9000000000000000, 0, 4500000000000000, 50},
    };
    for (const Case& c : cases)
        EXPECT_EQ(progress_percent(c.total, c.cache, c.processed), c.percent)
            << c.total << " " << c.cache << " " << c.processed;
}

}  // namespace
