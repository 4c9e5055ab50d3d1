// qel-cli as scripts see it: the exit code, the exact bytes on standard output and standard error,
// and the exact request the engine receives.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The comparison with the recorded request is exact, so this text has to match the program's own
// byte for byte. It is pasted between JSON quotes unescaped, so a quote or backslash added here
// would need its JSON escape.
constexpr char general_prompt[] = "You are a helpful local assistant. Answer clearly and concisely.";

// prompt_json is a finished JSON string literal, outer quotes included, because the template puts
// none around it. The result is compared as text, not as parsed JSON, so key order and the absence
// of spaces count too.
std::string expected_body(const std::string& prompt_json) {
    return std::string(R"({"messages":[{"role":"system","content":")") + general_prompt +
           R"("},{"role":"user","content":)" + prompt_json +
           R"(}],"chat_template_kwargs":{"enable_thinking":false},"reasoning_effort":"none","model":"local",)"
           R"("stream":false,"max_tokens":1024})";
}

// The EXPECT macros let the result be returned even after a failed start or a timeout, so the
// caller's own comparisons still run and add their details.
ProcessResult run_cli(const std::vector<std::wstring>& args) {
    ProcessResult result = run_process(product_binary(L"qel-cli.exe"), args);
    EXPECT_TRUE(result.started) << "Windows error " << result.start_error;
    EXPECT_FALSE(result.timed_out);
    return result;
}

struct Outcome {
    DWORD exit_code;
    std::string out;
    std::string err;
};

// In a loop over cases, the text in what is the only thing in a failure message that tells which
// case failed.
void expect_outcome(const ProcessResult& result, const Outcome& expected, const std::string& what = "") {
    EXPECT_EQ(result.exit_code, expected.exit_code) << what;
    EXPECT_EQ(result.out, expected.out) << what;
    EXPECT_EQ(result.err, expected.err) << what;
}

// googletest builds a new fixture for each test, so the engine starts with no requests from
// another test. Tests that need an engine per case create their own and leave this one unstarted.
struct CliTest : testing::Test {
    FakeEngine engine;
    std::wstring port;

    // A failed ASSERT leaves only this function: the test body goes on, with port still empty.
    void start_engine(const std::vector<std::string>& settings = {}) {
        ASSERT_TRUE(engine.start(settings));
        port = std::to_wstring(engine.port());
    }
};

TEST_F(CliTest, AnswerGoesToStandardOutputAndTheRequestIsExact) {
    start_engine();
    expect_outcome(run_cli({port, L"What is GGUF?"}), {0, "Hello from the test engine.\r\n", ""});

    std::vector<RecordedRequest> requests = engine.requests();
    // An ASSERT, because requests[0] is read next and must exist.
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/chat/completions");
    EXPECT_EQ(request.body, expected_body(R"("What is GGUF?")"));
    ASSERT_NE(request.header("User-Agent"), nullptr);
    EXPECT_EQ(*request.header("User-Agent"), "qel-ai/0.4.0");
    // Counted apart from the value check below, since looking up one header would not reveal a
    // second copy of it.
    EXPECT_EQ(request.header_count("Content-Type"), 1);
    ASSERT_NE(request.header("Content-Type"), nullptr);
    EXPECT_EQ(*request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Cookie"), nullptr);
    EXPECT_EQ(request.header("Authorization"), nullptr);
}

TEST_F(CliTest, NonAsciiTravelsAsUtf8BothWays) {
    // The doubled backslashes hand the engine the escapes as plain text, and it turns them into
    // bytes. The \n inside the reply comes out as \r\n, like the line end added after the answer.
    start_engine({"reply=Gr\\xc3\\xbc\\xc3\\x9fe \\xf0\\x9f\\x91\\x8b\\nzweite Zeile"});
    // The expected literal is split after \x9f because a hex escape takes in every hex digit that
    // follows, and the next letter, e, is one.
    expect_outcome(run_cli({port, L"h\u00e9llo \u65e5\u672c\u8a9e \U0001F600 \"quoted\" \\ end"}),
                   {0,
                    "Gr\xc3\xbc\xc3\x9f"
                    "e \xf0\x9f\x91\x8b\r\nzweite Zeile\r\n",
                    ""});
    ASSERT_EQ(engine.requests().size(), 1u);
    EXPECT_EQ(engine.requests()[0].body, expected_body("\"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e "
                                                       "\xf0\x9f\x98\x80 \\\"quoted\\\" \\\\ end\""));
}

TEST_F(CliTest, WrongArgumentCountPrintsUsage) {
    for (const std::vector<std::wstring>& args :
         {std::vector<std::wstring>{}, {L"8080"}, {L"8080", L"one", L"two"}}) {
        expect_outcome(run_cli(args), {2, "", "usage: qel-cli PORT PROMPT\r\n"}, std::to_string(args.size()));
    }
}

TEST_F(CliTest, InvalidPortExitsSilently) {
    // 0 and 65536 lie just outside the range 1 to 65535. A trailing space is refused although a
    // leading one is accepted by the next test, and the last entry consists of Arabic-Indic
    // digits, which are not ASCII digits.
    for (const wchar_t* bad : {L"0", L"65536", L"80x", L"", L" ", L"-8080", L"8080 ", L"0x1F90",
                               L"99999999999", L"\u0668\u0660"}) {
        std::string what(bad, bad + wcslen(bad));
        expect_outcome(run_cli({bad, L"hello"}), {2, "", ""}, what);
    }
}

// Leading white space, a plus sign and a leading zero are accepted. The zero does not switch to
// octal, as the request still reaches the same decimal port.
TEST_F(CliTest, PortIsReadLikeStrtol) {
    start_engine();
    for (const std::wstring& spelling : {L" " + port, L"+" + port, L"\t0" + port})
        expect_outcome(run_cli({spelling, L"hi"}), {0, "Hello from the test engine.\r\n", ""});
    EXPECT_EQ(engine.requests().size(), 3u);
}

TEST_F(CliTest, RefusedPromptExitsSilentlyAndSendsNothing) {
    start_engine({"ctx_size=8192"});  // the longest prompt is about 4,100 tokens
    // Split so that the c and d after the lone surrogate are not read as more digits of the \x
    // escape.
    const std::wstring unpaired_surrogate =
        L"ab\xD800"
        L"cd";
    // The limit is 16,384 bytes of UTF-8, not characters: 16,385 letters are one byte over, while
    // 5,462 euro signs at three bytes each make 16,386. An unpaired surrogate has no valid UTF-8
    // form.
    for (const std::wstring& prompt :
         {std::wstring(), std::wstring(16385, L'p'), std::wstring(5462, L'\u20ac'), unpaired_surrogate})
        expect_outcome(run_cli({port, prompt}), {2, "", ""}, std::to_string(prompt.size()));
    // Checked before the accepted prompts below, which go to the same engine. The count of two
    // after them therefore belongs to those prompts alone.
    EXPECT_TRUE(engine.requests().empty());

    // 5,461 euro signs are 16,383 bytes, one short of the limit; 16,384 ASCII bytes are exactly on it.
    for (const std::wstring& prompt : {std::wstring(5461, L'\u20ac'), std::wstring(16384, L'p')})
        expect_outcome(run_cli({port, prompt}), {0, "Hello from the test engine.\r\n", ""});
    ASSERT_EQ(engine.requests().size(), 2u);
    EXPECT_EQ(engine.requests()[1].body, expected_body('"' + std::string(16384, 'p') + '"'));
}

// Exit code 1 means the exchange failed, unlike 2 for refused input. Copying the port from wide to
// narrow characters loses nothing, because it holds only digits.
TEST_F(CliTest, NoEngineListening) {
    std::wstring free_port = std::to_wstring(free_loopback_port());
    expect_outcome(run_cli({free_port, L"hi"}),
                   {1, "",
                    "Cannot reach local engine on 127.0.0.1:" +
                        std::string(free_port.begin(), free_port.end()) + " (Windows error 12029).\r\n"});
}

TEST_F(CliTest, EngineRefusals) {
    // A count of one request shows that no failure is retried; for the redirect, following it
    // would make a second. The sizes sit one past the accepted limits: 65,537 repeats of one
    // letter against 65,536, and a body of 1,048,577 bytes against 1 MiB, which is 1,048,576.
    struct Case {
        std::vector<std::string> settings;
        std::string err;
        size_t requests;
    } cases[] = {
        {{"loading_ms=-1"}, "Local engine returned HTTP 503. Check that the model is ready.\r\n", 1},
        {{"chat_status=500"}, "Local engine returned HTTP 500. Check that the model is ready.\r\n", 1},
        {{"chat_status=400"}, "Local engine returned HTTP 400. Check that the model is ready.\r\n", 1},
        // A redirect is reported, never followed.
        {{"redirect=/v1/chat/completions"},
         "Local engine returned HTTP 302. Check that the model is ready.\r\n",
         1},
        {{"reply="}, "Local engine returned an invalid or oversized text answer.\r\n", 1},
        {{"reply=x", "reply_repeat=65537"},
         "Local engine returned an invalid or oversized text answer.\r\n",
         1},
        {{"trailing={}"}, "Local engine returned an invalid or oversized text answer.\r\n", 1},
        {{"body=Loading model"}, "Local engine returned an invalid or oversized text answer.\r\n", 1},
        {{"body={\"choices\":[{\"message\":{\"content\":5}}]}"},
         "Local engine returned an invalid or oversized text answer.\r\n",
         1},
        {{"body={\"choices\":[{\"message\":{\"content\":\"a\\0b\"}}]}"},
         "Local engine returned an invalid or oversized text answer.\r\n",
         1},
        {{"body_pad=1048577"}, "Local engine response exceeds 1 MiB.\r\n", 1},
        {{"body_pad=3000000"}, "Local engine response exceeds 1 MiB.\r\n", 1},
    };
    for (const Case& c : cases) {
        std::string what = c.settings[0];
        // Settings are given at start, so each case needs its own engine; this also starts its
        // request count at zero.
        FakeEngine refusing;
        ASSERT_TRUE(refusing.start(c.settings)) << what;
        expect_outcome(run_cli({std::to_wstring(refusing.port()), L"hi"}), {1, "", c.err}, what);
        EXPECT_EQ(refusing.requests().size(), c.requests) << what;
    }
}

TEST_F(CliTest, TheEnginesKeyComesFromQelApiKey) {
    const std::string key = "s3cret/KEY+~";
    start_engine({"api_key=" + key});
    const std::string refused =
        "Local engine returned HTTP 401: it refused the API key. Set QEL_API_KEY to the engine's key.\r\n";
    const std::string usage = "QEL_API_KEY can hold at most 256 characters from ! to ~, without spaces.\r\n";
    // sent is null both when a request goes out without the header and when none goes out. Exit
    // code 2 tells the second case from the first. The 257-letter key is one over the limit, and
    // the space and the é lie outside the range from ! to ~.
    struct Case {
        std::wstring environment;  // empty: not set
        Outcome outcome;
        const char* sent;  // the Authorization header the engine got; null: none, or no request
    } cases[] = {
        {L"", {1, "", refused}, nullptr},
        {L"other", {1, "", refused}, "Bearer other"},
        {wide(key), {0, "Hello from the test engine.\r\n", ""}, "Bearer s3cret/KEY+~"},
        {L"two words", {2, "", usage}, nullptr},
        {std::wstring(257, L'k'), {2, "", usage}, nullptr},
        {L"cl\u00e9", {2, "", usage}, nullptr},
    };
    // One engine serves all the rows, so its count accumulates: it reaches 3 after the first three
    // rows and stays there for the refused keys.
    size_t requests = 0;
    for (const Case& c : cases) {
        const std::string what = utf8(c.environment);
        ProcessOptions options;
        options.environment = {{L"QEL_API_KEY", c.environment}};
        ProcessResult result = run_process(product_binary(L"qel-cli.exe"), {port, L"hi"}, options);
        ASSERT_TRUE(result.started);
        expect_outcome(result, c.outcome, what);
        std::vector<RecordedRequest> recorded = engine.requests();
        const bool sent = c.outcome.exit_code != 2;
        // sent adds 1 or 0. This must hold before recorded.back() is read, or the header checked
        // below could be that of an earlier row.
        ASSERT_EQ(recorded.size(), requests + sent) << what;
        requests = recorded.size();
        if (!sent) continue;
        const std::string* header = recorded.back().header("Authorization");
        // A missing header and a null expectation both become an empty string, so the first row
        // passes only if no key text was sent.
        EXPECT_EQ(header ? *header : std::string(), c.sent ? c.sent : "") << what;
    }
}

TEST_F(CliTest, OnlyTheAnswerIsPrintedWhateverTheModelThinks) {
    // Told not to think, a model that thinks anyway has the engine leave it in the text, in tags.
    struct Case {
        std::vector<std::string> settings;
        Outcome outcome;
    } cases[] = {
        {{"thinking=Two and two.", "reply=Four."}, {0, "Four.\r\n", ""}},
        {{"thinking=Two and two.", "thinking_off=none", "reply=Four."}, {0, "Four.\r\n", ""}},
        {{"thinking=Two and two.", "reply="},
         {1, "", "Local engine returned an invalid or oversized text answer.\r\n"}},
    };
    for (const Case& c : cases) {
        FakeEngine thinking;
        // The first setting is the same in all three rows, so the second one serves as the label.
        // In the last row an empty reply is an error: the thinking is not printed in its place.
        ASSERT_TRUE(thinking.start(c.settings)) << c.settings[1];
        expect_outcome(run_cli({std::to_wstring(thinking.port()), L"2+2?"}), c.outcome, c.settings[1]);
    }
}

// The accepted side of the limits in EngineRefusals: exactly 65,536 letters of text and exactly 1
// MiB of body. White space after the JSON is allowed, where a second JSON value was refused.
TEST_F(CliTest, LargestAcceptedAnswers) {
    struct Case {
        std::vector<std::string> settings;
        std::string out;
    } cases[] = {
        {{"reply=y", "reply_repeat=65536"}, std::string(65536, 'y') + "\r\n"},
        {{"reply=z", "body_pad=1048576"}, "z\r\n"},
        {{"reply=w", "trailing=\\r\\n"}, "w\r\n"},
    };
    for (const Case& c : cases) {
        FakeEngine answering;
        ASSERT_TRUE(answering.start(c.settings)) << c.settings.back();
        expect_outcome(run_cli({std::to_wstring(answering.port()), L"hi"}), {0, c.out, ""},
                       c.settings.back());
    }
}

}  // namespace
