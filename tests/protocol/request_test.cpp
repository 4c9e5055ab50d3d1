#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

const NamedPrompt& general = prompt_presets[0];
constexpr GenerationSettings usual = {512, 0.7, 0.95};

std::optional<std::string> take(char* text) {
    if (!text) return std::nullopt;
    std::string copy = text;
    free(text);
    return copy;
}

struct RequestTest : testing::Test {
    ChatHistory history{};
    ~RequestTest() override { history_clear(&history); }

    void fill(int turns, size_t bytes_each = 1) {
        std::string content(bytes_each, 'h');
        for (int i = 0; i < turns; ++i)
            ASSERT_EQ(history_append(&history, i % 2 ? role_assistant : role_user, content.c_str()), 1);
    }
};

TEST_F(RequestTest, CompleteRequestIsTheExactCompactDocument) {
    EXPECT_EQ(
        take(request_build_complete(&history, &general, "What is GGUF?")),
        R"({"messages":[{"role":"system","content":"You are a helpful local assistant. Answer clearly and )"
        R"(concisely."},{"role":"user","content":"What is GGUF?"}],"chat_template_kwargs":)"
        R"({"enable_thinking":false},"model":"local","stream":false,"max_tokens":1024})");
}

TEST_F(RequestTest, StreamedRequestCarriesHistoryInOrderAndSettingsLast) {
    ASSERT_EQ(history_append(&history, role_user, "Hi"), 1);
    ASSERT_EQ(history_append(&history, role_assistant, "Hello!"), 1);
    NamedPrompt workspace = {"Notes", ""};
    EXPECT_EQ(take(request_build_streamed(&history, &workspace, "And now?", &usual)),
              R"({"messages":[{"role":"system","content":""},{"role":"user","content":"Hi"},)"
              R"({"role":"assistant","content":"Hello!"},{"role":"user","content":"And now?"}],)"
              R"("chat_template_kwargs":{"enable_thinking":false},"model":"local","stream":true,)"
              R"("max_tokens":512,"temperature":0.7,"top_p":0.95})");
}

TEST_F(RequestTest, TextIsEscapedAsJsonAndNonAsciiStaysRawUtf8) {
    auto body =
        take(request_build_complete(&history, &general, "say \"hi\"\\\n\t\x01 caf\xc3\xa9 \xf0\x9f\x98\x80"));
    ASSERT_TRUE(body);
    EXPECT_NE(body->find(R"("content":"say \"hi\"\\\n\t\u0001 café 😀"})"), std::string::npos) << *body;
}

TEST_F(RequestTest, UserTextMustBeOneTo16384Bytes) {
    EXPECT_FALSE(take(request_build_complete(&history, &general, "")));
    EXPECT_TRUE(take(request_build_complete(&history, &general, std::string(16384, 'u').c_str())));
    EXPECT_FALSE(take(request_build_complete(&history, &general, std::string(16385, 'u').c_str())));
}

TEST_F(RequestTest, LeavesRoomForTheUserTurnAndTheReply) {
    fill(30);
    EXPECT_TRUE(take(request_build_complete(&history, &general, "q")));
    fill(1);
    EXPECT_FALSE(take(request_build_complete(&history, &general, "q")));
    fill(1);
    EXPECT_FALSE(take(request_build_complete(&history, &general, "q")));
}

TEST_F(RequestTest, HistoryBytesPlusUserTextStayWithin65536) {
    fill(4, 16000);  // 64,000 bytes stored
    EXPECT_TRUE(take(request_build_complete(&history, &general, std::string(1536, 'u').c_str())));
    EXPECT_FALSE(take(request_build_complete(&history, &general, std::string(1537, 'u').c_str())));
    EXPECT_FALSE(take(request_build_streamed(&history, &general, std::string(1537, 'u').c_str(), &usual)));
}

TEST_F(RequestTest, StreamedSettingsAreChecked) {
    struct Case {
        GenerationSettings settings;
        bool accepted;
    } cases[] = {
        {{1, 0.0, 1.0}, true},          {{16384, 2.0, 0.01}, true}, {{0, 0.7, 0.95}, false},
        {{16385, 0.7, 0.95}, false},    {{-1, 0.7, 0.95}, false},   {{512, 2.01, 0.95}, false},
        {{512, -0.01, 0.95}, false},    {{512, 0.7, 0.0}, false},   {{512, 0.7, -0.5}, false},
        {{512, 0.7, 1.01}, false},      {{512, NAN, 0.95}, false},  {{512, 0.7, NAN}, false},
        {{512, INFINITY, 0.95}, false},
    };
    for (const Case& c : cases) {
        auto body = take(request_build_streamed(&history, &general, "q", &c.settings));
        EXPECT_EQ(body.has_value(), c.accepted)
            << c.settings.max_tokens << " " << c.settings.temperature << " " << c.settings.top_p;
    }
    EXPECT_FALSE(take(request_build_streamed(&history, &general, "q", nullptr)));
}

TEST_F(RequestTest, NumbersPrintAsTheEngineExpects) {
    GenerationSettings whole = {16384, 2.0, 1.0};
    EXPECT_NE(take(request_build_streamed(&history, &general, "q", &whole))
                  ->find(R"("max_tokens":16384,"temperature":2,"top_p":1})"),
              std::string::npos);
}

}  // namespace
