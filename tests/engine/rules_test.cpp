/*
 * Checks the engine's rule functions by calling them directly with literal inputs; no engine
 * process, connection or window takes part. The tests share no state, so they can run in any
 * order. Where a rule has many cases, a local table holds one row per case and a loop passes each
 * row to the function, going on after a failed row. The result codes checked for a health response
 * body are the same codes that the transition table takes as input, so the two tests together lead
 * from the body's bytes to the next engine state and the line to show.
 */
#include "app/engine/rules.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Zero is the result for refused text, so "0" and "65536" look the same to the caller. A leading
// space or plus sign is accepted, but anything after the digits is not. In the last row the
// sixteenth character, 9, is dropped, which leaves 8080; read whole, 80809 would be above 65535
// and give 0.
TEST(PortBox, ReadsAWholeNumberFrom1To65535) {
    struct Case {
        const wchar_t* text;
        uint16_t port;
    } cases[] = {
        {L"8080", 8080},
        {L"1", 1},
        {L"65535", 65535},
        {L"0", 0},
        {L"65536", 0},
        {L"70000", 0},
        {L"", 0},
        {L"80x", 0},
        {L"8080 ", 0},
        {L" 8080", 8080},
        {L"+8080", 8080},
        {L"-1", 0},
        {L"0x50", 0},
        {L"00008080", 8080},
        // Only the first 15 characters are read.
        {L"000000000008080", 8080},
        {L"0000000000080809", 8080},
    };
    for (const Case& c : cases)
        EXPECT_EQ(port_box_parse(c.text), c.port) << std::wstring(c.text).size();
}

// The extension must end the path and is compared without regard to case, so ".gguf.part" and
// ".exe2" do not match.
TEST(EnginePaths, ExtensionAndWorkingFolder) {
    EXPECT_TRUE(path_has_extension(L"C:\\llama\\llama-server.exe", L".exe"));
    EXPECT_TRUE(path_has_extension(L"C:\\llama\\LLAMA-SERVER.EXE", L".exe"));
    EXPECT_TRUE(path_has_extension(L"C:\\m\\model.GgUf", L".gguf"));
    EXPECT_FALSE(path_has_extension(L"C:\\m\\model.gguf.part", L".gguf"));
    EXPECT_FALSE(path_has_extension(L"C:\\m\\model", L".gguf"));
    EXPECT_FALSE(path_has_extension(L"C:\\m\\model.exe2", L".exe"));

    wchar_t folder[engine_path_limit];
    ASSERT_TRUE(engine_working_folder(L"C:\\Program Files\\llama\\llama-server.exe", folder));
    EXPECT_STREQ(folder, L"C:\\Program Files\\llama");
    // The path is cut just before its last backslash, so a file in the root leaves only the drive
    // and colon.
    ASSERT_TRUE(engine_working_folder(L"C:\\llama-server.exe", folder));
    EXPECT_STREQ(folder, L"C:");
    // The buffer still holds "C:" from the call before, so the empty string expected next proves
    // that a failed call clears it.
    EXPECT_FALSE(engine_working_folder(L"llama-server.exe", folder));
    EXPECT_STREQ(folder, L"");
}

// The whole line is compared, so a changed option, order or space fails here. Both paths are
// quoted: without quotes, the space in "Qwen 7B.gguf" would split it into two arguments.
TEST(EngineCommandLine, IsTheFixedTemplate) {
    wchar_t line[engine_command_capacity];
    ASSERT_TRUE(engine_command_line(L"C:\\llama\\llama-server.exe", L"D:\\Models\\Qwen 7B.gguf", 8080,
                                    EngineOptions{}, line));
    EXPECT_STREQ(line,
                 L"\"C:\\llama\\llama-server.exe\" --model \"D:\\Models\\Qwen 7B.gguf\" --alias local --host "
                 L"127.0.0.1 "
                 L"--port 8080 --ctx-size 4096 --parallel 1 --fit on --gpu-layers auto --cache-type-k q8_0 "
                 L"--cache-type-v q8_0 --no-webui --no-agent --no-ui-mcp-proxy --cors-origins localhost "
                 L"--no-cors-credentials");
    std::wstring huge(3900, L'p');
    // Only the refusal is checked; what the buffer holds afterwards is left open.
    EXPECT_FALSE(engine_command_line(huge.c_str(), L"m.gguf", 1, EngineOptions{}, line));
}

// Ready needs an object whose "status" is exactly the string "ok", with the key in lower case.
// Outer whitespace and further members are allowed, but text after the object is not.
TEST(HealthBody, OnlyStatusOkIsReady) {
    struct Case {
        std::string body;
        int32_t result;
    } cases[] = {
        {R"({"status":"ok"})", health_ok},
        {" \r\n{\"status\":\"ok\",\"slots_idle\":1}\n", health_ok},
        {R"({"status":"OK"})", health_other},
        {R"({"status":"ok "})", health_other},
        {R"({"status":1})", health_other},
        {R"({"status":"loading"})", health_other},
        {R"({"Status":"ok"})", health_other},
        {R"(["ok"])", health_other},
        {R"({"status":"ok"} x)", health_other},
        {"ok", health_other},
        {"", health_other},
    };
    for (const Case& c : cases)
        EXPECT_EQ(health_body_result(c.body.data(), c.body.size()), c.result) << c.body;
}

TEST(HealthTransition, EveryRowOfTheTable) {
    struct Case {
        int32_t old_state;
        int32_t result;
        // Decides what silence means: without an overlap, no answer leads to engine_loading when
        // true and to engine_offline when false.
        bool own;
        bool overlapped;  // the probe overlapped a reply
        int32_t state;
        // Null means nothing is announced. A repeated result stays silent: going offline gives a
        // line once, and the next unanswered probe gives none.
        const wchar_t* line;
    } cases[] = {
        {engine_ready, health_no_answer, false, false, engine_offline, L"Engine offline."},
        {engine_offline, health_no_answer, false, false, engine_offline, nullptr},
        {engine_ready, health_no_answer, true, false, engine_loading, nullptr},
        {engine_loading, health_no_answer, true, false, engine_loading, nullptr},
        {engine_offline, health_loading, false, false, engine_loading, nullptr},
        {engine_ready, health_loading, true, false, engine_loading, nullptr},
        {engine_loading, health_ok, true, false, engine_ready, L"Model loaded. Ready."},
        {engine_ready, health_ok, true, false, engine_ready, nullptr},
        {engine_offline, health_ok, false, false, engine_ready, L"Connected to an external local engine."},
        {engine_not_engine, health_ok, false, false, engine_ready, L"Connected to an external local engine."},
        {engine_offline, health_other, false, false, engine_not_engine,
         L"The selected port is not a ready local engine."},
        {engine_loading, health_other, true, false, engine_not_engine,
         L"The selected port is not a ready local engine."},
        {engine_not_engine, health_other, false, false, engine_not_engine, nullptr},
        {engine_not_engine, health_no_answer, false, false, engine_offline, L"Engine offline."},
        // A probe that overlapped a reply says nothing about the engine: the state stays, silently.
        {engine_ready, health_no_answer, true, true, engine_ready, nullptr},
        {engine_ready, health_no_answer, false, true, engine_ready, nullptr},
        {engine_ready, health_loading, true, true, engine_ready, nullptr},
        {engine_ready, health_other, false, true, engine_ready, nullptr},
        {engine_ready, health_ok, true, true, engine_ready, nullptr},
        {engine_offline, health_ok, false, true, engine_offline, nullptr},
    };
    for (const Case& c : cases) {
        HealthOutcome outcome = health_transition(c.old_state, c.result, c.own, c.overlapped);
        const auto row = testing::Message()
                         << c.old_state << " " << c.result << " " << c.own << " " << c.overlapped;
        EXPECT_EQ(outcome.state, c.state) << row;
        if (c.line)
            EXPECT_STREQ(outcome.line, c.line) << row;
        else
            EXPECT_EQ(outcome.line, nullptr) << row;
    }
}

// New text is required in every case, so a finish without it posts nothing. The interval is
// inclusive: 5040 - 5000 = 40 posts, while 39 does not.
TEST(StreamThrottle, FirstTextAtOnceThenEvery40msAndTheLastWithDone) {
    struct Case {
        bool grew;
        bool done;
        uint64_t now;
        uint64_t last_post;
        bool post;
    } cases[] = {
        {true, false, 5000, 0, true},      // the first text: the last post is at 0
        {true, false, 5039, 5000, false},  // too soon
        {true, false, 5040, 5000, true},
        {true, true, 5001, 5000, true},    // "[DONE]" in the same read: at once
        {false, true, 6000, 5000, false},  // nothing new, nothing to show
        {false, false, 6000, 5000, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stream_should_post(c.grew, c.done, c.now, c.last_post, 40), c.post)
            << c.now << " " << c.last_post;
}

}  // namespace
