/*
 * Checks the JSON bodies sent to the engine for complete, streamed and continued requests. Each
 * builder takes the history and a prompt and returns a heap string, or null when it refuses its
 * input; take turns that into an optional and frees the string. Several tests compare the whole
 * text, so member order and number format are part of what is fixed. The others cover the limits
 * on user text and settings, and which exchanges of a long chat are sent.
 */
#include "protocol/context.h"
#include "protocol/protocol.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

const NamedPrompt& general = prompt_presets[0];
// In order: max_tokens, temperature, top_p and the thinking mode.
constexpr GenerationSettings usual = {512, 0.7, 0.95, thinking_off};

// Takes ownership of a builder's result. Null becomes nullopt, so a test can tell a refusal from
// an empty string.
std::optional<std::string> take(char* text) {
    if (!text) return std::nullopt;
    std::string copy = text;
    free(text);
    return copy;
}

struct RequestTest : testing::Test {
    ChatHistory history{};
    ~RequestTest() override { history_clear(&history); }

    // Even turns are the user's and odd ones the assistant's, so two turns make one exchange and
    // each exchange starts at an even index. The function returns void because ASSERT_EQ needs
    // that; a failure ends only this helper, not the calling test.
    void fill(int turns, size_t bytes_each = 1) {
        std::string content(bytes_each, 'h');
        for (int i = 0; i < turns; ++i)
            ASSERT_EQ(history_append(&history, i % 2 ? role_assistant : role_user, content.c_str()), 1);
    }
};

TEST_F(RequestTest, CompleteRequestIsTheExactCompactDocument) {
    // This builder takes no settings: thinking off, no streaming and 1024 tokens are fixed in the
    // request.
    EXPECT_EQ(
        take(request_build_complete(&history, &general, "What is GGUF?")),
        R"({"messages":[{"role":"system","content":"You are a helpful local assistant. Answer clearly and )"
        R"(concisely."},{"role":"user","content":"What is GGUF?"}],"chat_template_kwargs":)"
        R"({"enable_thinking":false},"reasoning_effort":"none","model":"local","stream":false,)"
        R"("max_tokens":1024})");
}

TEST_F(RequestTest, StreamedRequestCarriesHistoryInOrderAndSettingsLast) {
    ASSERT_EQ(history_append(&history, role_user, "Hi"), 1);
    // The reply's thinking stays with the chat: sent back it would only fill the context.
    ASSERT_EQ(history_append(&history, role_assistant, "Hello!", "The user greets me."), 1);
    NamedPrompt workspace = {"Notes", ""};
    // The 0 is the index of the first turn to send. The workspace prompt is empty, yet the system
    // message is still sent with empty content.
    EXPECT_EQ(take(request_build_streamed(&history, 0, &workspace, "And now?", &usual)),
              R"({"messages":[{"role":"system","content":""},{"role":"user","content":"Hi"},)"
              R"({"role":"assistant","content":"Hello!"},{"role":"user","content":"And now?"}],)"
              R"("chat_template_kwargs":{"enable_thinking":false},"reasoning_effort":"none",)"
              R"("model":"local","stream":true,"max_tokens":512,"temperature":0.7,"top_p":0.95,)"
              R"("reasoning_control":true,"return_progress":true})");
}

TEST_F(RequestTest, ThinkingIsAskedForAsSet) {
    struct Case {
        int32_t thinking;
        const char* members;  // between "messages" and "model"
    } cases[] = {
        {thinking_off, R"("chat_template_kwargs":{"enable_thinking":false},"reasoning_effort":"none",)"},
        {thinking_on, R"("chat_template_kwargs":{"enable_thinking":true},)"},
        {thinking_model, ""},
    };
    for (const Case& c : cases) {
        GenerationSettings settings = usual;
        settings.thinking = c.thinking;
        auto body = take(request_build_streamed(&history, 0, &general, "Hi", &settings));
        ASSERT_TRUE(body);
        // The pattern runs from the end of the messages to "model" without a gap, so for
        // thinking_model, where members is empty, it proves that no thinking member was added at
        // all.
        EXPECT_NE(body->find(std::string(R"("content":"Hi"}],)") + c.members + R"("model":"local")"),
                  std::string::npos)
            << *body;
    }
}

TEST_F(RequestTest, TextIsEscapedAsJsonAndNonAsciiStaysRawUtf8) {
    auto body =
        take(request_build_complete(&history, &general, "say \"hi\"\\\n\t\x01 caf\xc3\xa9 \xf0\x9f\x98\x80"));
    ASSERT_TRUE(body);
    EXPECT_NE(body->find(R"("content":"say \"hi\"\\\n\t\u0001 café 😀"})"), std::string::npos) << *body;
}

TEST_F(RequestTest, UserTextMustBeOneTo262144BytesAndOneTo16384ForACompleteRequest) {
    EXPECT_FALSE(take(request_build_streamed(&history, 0, &general, "", &usual)));
    // The longest message matches the longest turn the history accepts, 262144 bytes, so a message
    // that can be sent can also be stored.
    EXPECT_TRUE(
        take(request_build_streamed(&history, 0, &general, std::string(262144, 'u').c_str(), &usual)));
    EXPECT_FALSE(
        take(request_build_streamed(&history, 0, &general, std::string(262145, 'u').c_str(), &usual)));
    EXPECT_FALSE(take(request_build_complete(&history, &general, "")));
    EXPECT_TRUE(take(request_build_complete(&history, &general, std::string(16384, 'u').c_str())));
    EXPECT_FALSE(take(request_build_complete(&history, &general, std::string(16385, 'u').c_str())));
}

TEST_F(RequestTest, CarriesTheTurnsFromTheFirstGivenExchangeOfAChatOfAnyLength) {
    fill(10000, 300);  // 5,000 exchanges, 3 MB
    const std::string message(200000, 'm');
    auto whole = take(request_build_streamed(&history, 0, &general, message.c_str(), &usual));
    ASSERT_TRUE(whole);
    // A lower bound is enough here: 10000 turns of 300 bytes and a message of 200000 give 3200000
    // bytes before any JSON around them.
    EXPECT_GT(whole->size(), 10000u * 300 + message.size());

    // From the 4,990th exchange on: its ten and the new message.
    auto newest = take(request_build_streamed(&history, 9980, &general, "q", &usual));
    ASSERT_TRUE(newest);
    size_t messages = 0;
    for (size_t at = newest->find(R"("role":)"); at != std::string::npos;
         at = newest->find(R"("role":)", at + 1))
        ++messages;
    // The system message, 20 turns from index 9980 to 9999, and the new message make 22 roles. The
    // texts in this request do not contain the searched key, so each hit is a message.
    EXPECT_EQ(messages, 1u + 20u + 1u);
    // A start equal to the turn count is valid and sends no history, only the prompt and the new
    // message.
    auto none = take(request_build_streamed(&history, 10000, &general, "q", &usual));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->find(std::string(300, 'h')), std::string::npos);

    // Only the start of an exchange within the history.
    EXPECT_FALSE(take(request_build_streamed(&history, 9981, &general, "q", &usual)));
    EXPECT_FALSE(take(request_build_streamed(&history, 10002, &general, "q", &usual)));
}

TEST_F(RequestTest, AContinueEndsWithTheReplyToGoOnWithAndKeepsItWhenExchangesAreLeftOut) {
    ASSERT_EQ(history_append(&history, role_user, "Hi"), 1);
    ASSERT_EQ(history_append(&history, role_assistant, "Hello!"), 1);
    ASSERT_EQ(history_append(&history, role_user, "Count to ten"), 1);
    ASSERT_EQ(history_append(&history, role_assistant, "1 2 3", "Counting."), 1);
    NamedPrompt workspace = {"Notes", ""};
    // Starts at turn 2, the second exchange. No new user message is added: the stored reply "1 2
    // 3" comes last, and its thinking, "Counting.", is not sent.
    auto body = take(request_build_continue(&history, 2, &workspace, &usual, nullptr));
    EXPECT_EQ(body, R"({"messages":[{"role":"system","content":""},{"role":"user","content":"Count to ten"},)"
                    R"({"role":"assistant","content":"1 2 3"}],)"
                    R"("chat_template_kwargs":{"enable_thinking":false},"reasoning_effort":"none",)"
                    R"("model":"local","stream":true,"max_tokens":512,"temperature":0.7,"top_p":0.95,)"
                    R"("reasoning_control":true,"return_progress":true})");
    // Fitting to the context leaves out earlier exchanges, never the reply or its message.
    auto whole = take(request_build_continue(&history, 0, &workspace, &usual, nullptr));
    ASSERT_TRUE(whole);
    cJSON* request = cJSON_Parse(whole->c_str());
    // The history has two exchanges, but the count is 1, because the one being continued cannot be
    // left out.
    EXPECT_EQ(request_exchange_count(request), 1u);
    auto shorter = take(request_leave_out(request, 1));
    cJSON_Delete(request);
    // Leaving out the older exchange gives byte for byte the body built from turn 2 directly.
    EXPECT_EQ(shorter, body);
    // Only a chat that ends with a reply, from an exchange's start before it.
    EXPECT_FALSE(take(request_build_continue(&history, 4, &workspace, &usual, nullptr)));
    EXPECT_FALSE(take(request_build_continue(&history, 1, &workspace, &usual, nullptr)));
    // Three turns end with a user message, so there is no reply to go on with, and the empty
    // history below has none either.
    history_truncate(&history, 3);
    EXPECT_FALSE(take(request_build_continue(&history, 0, &workspace, &usual, nullptr)));
    history_truncate(&history, 0);
    EXPECT_FALSE(take(request_build_continue(&history, 0, &workspace, &usual, nullptr)));
}

TEST_F(RequestTest, StreamedSettingsAreChecked) {
    // Accepted are 1 to 16384 tokens, a temperature from 0 to 2 with both ends, and a top_p above
    // 0 up to 1. NaN has its own cases because each ordered comparison with it is false, so a
    // check that only looks for values outside the range would let it through.
    struct Case {
        GenerationSettings settings;
        bool accepted;
    } cases[] = {
        {{1, 0.0, 1.0, thinking_off}, true},
        {{16384, 2.0, 0.01, thinking_off}, true},
        {{0, 0.7, 0.95, thinking_off}, false},
        {{16385, 0.7, 0.95, thinking_off}, false},
        {{-1, 0.7, 0.95, thinking_off}, false},
        {{512, 2.01, 0.95, thinking_off}, false},
        {{512, -0.01, 0.95, thinking_off}, false},
        {{512, 0.7, 0.0, thinking_off}, false},
        {{512, 0.7, -0.5, thinking_off}, false},
        {{512, 0.7, 1.01, thinking_off}, false},
        {{512, NAN, 0.95, thinking_off}, false},
        {{512, 0.7, NAN, thinking_off}, false},
        {{512, INFINITY, 0.95, thinking_off}, false},
        {{512, 0.7, 0.95, 3}, false},
        {{512, 0.7, 0.95, -1}, false},
    };
    for (const Case& c : cases) {
        auto body = take(request_build_streamed(&history, 0, &general, "q", &c.settings));
        EXPECT_EQ(body.has_value(), c.accepted)
            << c.settings.max_tokens << " " << c.settings.temperature << " " << c.settings.top_p;
    }
    EXPECT_FALSE(take(request_build_streamed(&history, 0, &general, "q", nullptr)));
}

TEST_F(RequestTest, NumbersPrintAsTheEngineExpects) {
    GenerationSettings whole = {16384, 2.0, 1.0, thinking_off};
    EXPECT_NE(take(request_build_streamed(&history, 0, &general, "q", &whole))
                  ->find(R"("max_tokens":16384,"temperature":2,"top_p":1,)"),
              std::string::npos);
}

}  // namespace
