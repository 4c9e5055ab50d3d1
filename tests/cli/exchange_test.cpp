// The exchange in-process, where the limits can be made short enough to test.
#include "cli/cli.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

constexpr char body[] = R"({"messages":[{"role":"user","content":"hi"}],"model":"local","stream":false})";
constexpr ExchangeTimeouts short_timeouts = {1000, 1000, 1000, 1500, 120000};

// Holds copies, so the results outlive the error buffer and the freed reply.
struct Exchange {
    int result;
    std::string reply;
    std::string error;
};

Exchange exchange(const ExchangeTimeouts& timeouts, uint32_t port, const char* request_body = body) {
    // Filled beforehand so that a success has to clear it: ReturnsTheReplyText expects an empty
    // error.
    char error[cli_error_capacity] = "untouched";
    // The initialisers in the braces run from left to right, so the call has filled error before
    // the third member copies it.
    char* reply = nullptr;
    Exchange out{cli_exchange_within(timeouts, port, nullptr, request_body, &reply, error, sizeof error), "",
                 error};
    if (reply) out.reply = reply;
    // A reply is handed over exactly when the result is 1. The caller then owns it and releases it
    // with free, which does nothing for null.
    EXPECT_EQ(reply != nullptr, out.result == 1);
    free(reply);
    return out;
}

TEST(Exchange, ReturnsTheReplyText) {
    FakeEngine engine;
    ASSERT_TRUE(engine.start({"reply=line one\\nline two"}));
    Exchange done = exchange(cli_timeouts, engine.port());
    EXPECT_EQ(done.result, 1);
    // The line break stays a bare \n here; qel-cli prints it as \r\n.
    EXPECT_EQ(done.reply, "line one\nline two");
    EXPECT_EQ(done.error, "");
}

TEST(Exchange, SilentEngineTimesOutInsteadOfHanging) {
    for (const char* silence : {"stall_headers=1", "stall_after=0"}) {
        FakeEngine engine;
        ASSERT_TRUE(engine.start({silence}));
        std::string expected =
            "Cannot reach local engine on 127.0.0.1:" + std::to_string(engine.port()) + " (Windows error ";
        Exchange failed = exchange(short_timeouts, engine.port());
        EXPECT_EQ(failed.result, 0) << silence;
        // rfind from position 0 tests for a prefix, which leaves the Windows error number open.
        EXPECT_EQ(failed.error.rfind(expected, 0), 0u) << silence << ": " << failed.error;
    }
}

TEST(Exchange, DeadlineCoversTheWholeBody) {
    FakeEngine engine;
    ASSERT_TRUE(engine.start({"dribble_ms=150", "dribble_bytes=40"}));
    // Pieces come every 150 ms, well inside the other limits of at least 1000, so only the
    // deadline for the whole exchange can end this one.
    ExchangeTimeouts tight = short_timeouts;
    tight.deadline = 600;
    Exchange late = exchange(tight, engine.port());
    EXPECT_EQ(late.result, 0);
    EXPECT_EQ(late.error, "Local engine response deadline exceeded.");
}

TEST(Exchange, InvalidRequestIsRefusedBeforeConnecting) {
    FakeEngine engine;
    ASSERT_TRUE(engine.start({}));
    std::string oversized = std::string(1048577, ' ');
    // 65536 has zero in its low 16 bits, so it counts as port 0. The oversized body is one byte
    // over 1 MiB.
    struct Case {
        uint32_t port;
        const char* request_body;
    } cases[] = {{0, body}, {65536, body}, {engine.port(), oversized.c_str()}};
    for (const Case& c : cases) {
        Exchange refused = exchange(cli_timeouts, c.port, c.request_body);
        EXPECT_EQ(refused.result, 0);
        EXPECT_EQ(refused.error, "Invalid local request.");
    }
    EXPECT_TRUE(engine.requests().empty());

    // Only the low 16 bits name the port.
    EXPECT_EQ(exchange(cli_timeouts, 65536 + engine.port()).result, 1);
}

TEST(Exchange, NoErrorRoomGivesNothing) {
    // A non-null start value, not to be dereferenced, shows that the call sets the reply to null
    // even with no room for an error.
    char* reply = reinterpret_cast<char*>(1);
    char untouched = 'u';
    EXPECT_EQ(cli_exchange(1, nullptr, body, &reply, &untouched, 0), 0);
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(untouched, 'u');
}

}  // namespace
