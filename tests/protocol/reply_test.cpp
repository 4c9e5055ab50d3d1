/*
 * Checks how the body of a non-streamed answer becomes reply text. Each test builds a body, mostly
 * with engine_reply, and passes it through parse, which wraps reply_parse_complete and turns a
 * refusal into nullopt. A body is accepted only as a single JSON document, within the size limit,
 * whose first choice has non-empty answer text once any thinking is removed.
 */
#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// The shape llama-server answers with.
std::string engine_reply(const std::string& content_json) {
    // content_json goes in as raw JSON, so a string must bring its own quotes; that also lets the
    // cases pass null or 5 as the content.
    return R"({"choices":[{"finish_reason":"stop","index":0,"message":{"role":"assistant","content":)" +
           content_json +
           R"(}}],"created":1765800000,"model":"local","system_fingerprint":"b10470-0c7f1a9e","object":)"
           R"("chat.completion","usage":{"completion_tokens":3,"prompt_tokens":30,"total_tokens":33},)"
           R"("id":"chatcmpl-1","timings":{"prompt_n":30,"predicted_n":3}})";
}

std::optional<std::string> parse(const std::string& body, size_t length) {
    // The pointer starts out non-null so that the check below proves a refusal writes null to it,
    // rather than leaving it untouched.
    char* reply = reinterpret_cast<char*>(1);
    int accepted = reply_parse_complete(body.data(), length, &reply);
    if (!accepted) {
        EXPECT_EQ(reply, nullptr);
        return std::nullopt;
    }
    std::string text = reply;
    // An accepted reply is a heap string owned by the caller and released with free.
    free(reply);
    return text;
}

std::optional<std::string> parse(const std::string& body) {
    return parse(body, body.size());
}

TEST(CompleteReply, AcceptsOneReplyDocument) {
    // A case without a reply must be refused. Around the document only JSON's own white space is
    // allowed: space, tab, CR and LF, so a form feed or a byte-order mark refuses the body. An
    // unclosed think tag makes the whole text thinking, which leaves an empty answer, refused just
    // like empty content.
    struct Case {
        const char* what;
        std::string body;
        std::optional<std::string> reply;
    } cases[] = {
        {"engine reply", engine_reply(R"("Hello there.")"), "Hello there."},
        {"escapes decoded", engine_reply(R"("caf\u00e9\nline \"two\" 😀")"), "caf\xc3\xa9\nline \"two\" 😀"},
        {"minimal", R"({"choices":[{"message":{"content":"x"}}]})", "x"},
        {"CR LF after", engine_reply(R"("ok")") + "\r\n", "ok"},
        {"white space around", " \t\r\n" + engine_reply(R"("ok")") + " \t\n\r ", "ok"},
        {"second value after", engine_reply(R"("ok")") + "{}", std::nullopt},
        {"other byte after", engine_reply(R"("ok")") + "\r\nx", std::nullopt},
        {"form feed after", engine_reply(R"("ok")") + "\f", std::nullopt},
        {"control byte before", "\x01" + engine_reply(R"("ok")"), std::nullopt},
        {"byte-order mark before", "\xef\xbb\xbf" + engine_reply(R"("ok")"), std::nullopt},
        {"empty content", engine_reply(R"("")"), std::nullopt},
        {"null content", engine_reply("null"), std::nullopt},
        {"number content", engine_reply("5"), std::nullopt},
        {"empty choices", R"({"choices":[]})", std::nullopt},
        {"choices not an array", R"({"choices":{"message":{"content":"x"}}})", std::nullopt},
        {"message not an object", R"({"choices":[{"message":"x"}]})", std::nullopt},
        {"no choices", R"({"error":{"code":500,"message":"boom"}})", std::nullopt},
        {"member names are case-sensitive", R"({"Choices":[{"message":{"content":"x"}}]})", std::nullopt},
        {"not JSON", "Loading model", std::nullopt},
        {"truncated", engine_reply(R"("ok")").substr(0, 40), std::nullopt},
        {"array root", R"([{"choices":[{"message":{"content":"x"}}]}])", std::nullopt},
        // Only the answer, whether the engine gave the thinking its own field or left it in the text.
        {"thinking in its own field",
         R"({"choices":[{"message":{"content":"Four.","reasoning_content":"2 and 2."}}]})", "Four."},
        {"thinking in the text", engine_reply(R"("<think>\n2 and 2.\n</think>\n\nFour.")"), "Four."},
        {"thinking and no answer", engine_reply(R"("<think>2 and 2 makes")"), std::nullopt},
        {"thinking and white space", engine_reply(R"("<think>x</think>\n\n")"), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse(c.body), c.reply) << c.what;
}

TEST(CompleteReply, ContentOf65536BytesIsTheCeiling) {
    // The quotes belong to the JSON and do not count: 65536 is the length of the decoded text.
    EXPECT_EQ(parse(engine_reply('"' + std::string(65536, 'a') + '"'))->size(), 65536u);
    EXPECT_FALSE(parse(engine_reply('"' + std::string(65537, 'a') + '"')));
}

TEST(CompleteReply, BodySizeAndNulAreCheckedFirst) {
    std::string body = engine_reply(R"("ok")");
    EXPECT_FALSE(parse(body, 0));
    // Trailing spaces are valid, so padding brings the body to exactly response_body_limit and it
    // still parses. One more space is refused for size alone.
    std::string padded = body + std::string(response_body_limit - body.size(), ' ');
    EXPECT_EQ(parse(padded), "ok");
    EXPECT_FALSE(parse(padded + " "));
    std::string with_nul = body;
    // The first "ok" in the body is the content itself, so the NUL lands inside the JSON string.
    with_nul[body.find("ok")] = '\0';
    EXPECT_FALSE(parse(with_nul));
}

TEST(CompleteReply, ReadsOnlyTheGivenLength) {
    std::string body = engine_reply(R"("ok")");
    std::string longer = body + "garbage that is not part of the body";
    // The bytes past the length would be refused as trailing text if the parser read on to the
    // terminator.
    EXPECT_EQ(parse(longer, body.size()), "ok");
}

}  // namespace
