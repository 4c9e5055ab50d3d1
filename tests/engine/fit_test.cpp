// The worker against the test engine's context window: the prompt counted with the engine's own
// template and tokenizer, the oldest exchanges left out until the request fits, a shorter request
// after a refusal, a message too long on its own, the engine's own words for a failure, and replies
// ended by the response-token limit or a full context. Also the engine's context size read once it is
// ready.
#include "tests/engine/engine_support.h"
#include "tests/fake_engine/tokens.h"

#include "protocol/context.h"
#include "protocol/protocol.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr StreamTimeouts test_timeouts = {3000, 3000, 10000, 10000, 10000, 40};
constexpr int32_t reply_room = 256;
const GenerationSettings generation = {reply_room, 0.7, 0.95, thinking_off};
const NamedPrompt workspace = {"General", "You are a helpful local assistant."};
constexpr char message[] = "And what comes next?";

std::string take(char* text) {
    std::string copy = text ? text : "";
    free(text);
    return copy;
}

std::string filler(const std::string& head, size_t bytes) {
    std::string text = head;
    while (text.size() < bytes)
        text += " and so on";
    text.resize(bytes);
    return text;
}

// A chat of `exchanges` exchanges of the given sizes.
struct Chat {
    ChatHistory history{};
    Chat(size_t exchanges, size_t user_bytes, size_t assistant_bytes) {
        for (size_t i = 0; i < exchanges; ++i) {
            std::string n = std::to_string(i + 1);
            history_append(&history, role_user, filler("Question " + n, user_bytes).c_str());
            history_append(&history, role_assistant, filler("Answer " + n, assistant_bytes).c_str());
        }
    }
    ~Chat() { history_clear(&history); }
    Chat(const Chat&) = delete;
    Chat& operator=(const Chat&) = delete;
    std::string body(const char* text = message) const {
        return take(request_build_streamed(&history, 0, &workspace, text, &generation));
    }
};

// The engine's count of a request document's prompt.
size_t engine_count(const std::string& body) {
    UniqueJson request(json_parse_alone(body.data(), body.size()));
    std::vector<fake_engine::ChatMessage> messages;
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(request.get(), "messages");
    for (const cJSON* m = list ? list->child : nullptr; m; m = m->next)
        messages.push_back({cJSON_GetObjectItemCaseSensitive(m, "role")->valuestring,
                            cJSON_GetObjectItemCaseSensitive(m, "content")->valuestring});
    return fake_engine::prompt_tokens(messages, true).size();
}

std::string left_out(const std::string& body, uint32_t exchanges) {
    UniqueJson request(json_parse_alone(body.data(), body.size()));
    return exchanges ? take(request_leave_out(request.get(), exchanges)) : body;
}

struct Outcome {
    int32_t status;
    std::string reply, error;
    uint32_t sent, total, context_size, extra;
    bool context_learned, finish_length, context_full;
    ReplyTimings timings;
    std::vector<ReplyFit> fits;  // posted while it ran
};

struct FitTest : testing::Test {
    TestHost host;
    FakeEngine engine;

    // A fresh engine with these settings and an empty record.
    testing::AssertionResult start(const std::vector<std::string>& settings) {
        engine.stop();
        DeleteFileW(engine.record_file().c_str());
        if (engine.start(settings)) return testing::AssertionSuccess();
        return testing::AssertionFailure() << engine.output();
    }

    // Runs the worker's whole exchange on this thread, as the worker thread would.
    Outcome run(const std::string& body, uint32_t context_tokens, const char* key = "") {
        StreamRequest* r = stream_request_new();
        strcpy(r->key, key);
        r->owner = host.window();
        r->body = text_duplicate(body.c_str());
        r->user_text = text_duplicate(message);
        r->port = engine.port();
        r->stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        r->timeouts = test_timeouts;
        r->context_tokens = context_tokens;
        Outcome out{};
        out.status = stream_fitted(r);
        out.reply = r->reply ? r->reply : "";
        out.error = r->error;
        out.sent = r->sent_exchanges;
        out.total = r->total_exchanges;
        out.context_size = r->context_size;
        out.extra = r->extra_requests;
        out.context_learned = r->context_learned;
        out.finish_length = r->finish_length;
        out.context_full = r->context_full;
        out.timings = r->timings;
        stream_request_free(r);
        MSG posted;
        while (PeekMessageW(&posted, host.window(), msg_reply_text, msg_reply_fitted, PM_REMOVE)) {
            if (posted.message == msg_reply_fitted) {
                auto* fit = reinterpret_cast<ReplyFit*>(posted.lParam);
                out.fits.push_back(*fit);
                delete fit;
            } else if (posted.message == msg_reply_text) {
                reply_snapshot_free(reinterpret_cast<ReplySnapshot*>(posted.lParam));
            }
        }
        return out;
    }

    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const RecordedRequest& r : engine.requests())
            out.push_back(r.method + " " + r.path);
        return out;
    }
    std::vector<std::string> chat_bodies() const {
        std::vector<std::string> out;
        for (const RecordedRequest& r : engine.requests())
            if (r.path == "/v1/chat/completions") out.push_back(r.body);
        return out;
    }
};

const std::vector<std::string> counted_and_sent = {"POST /apply-template", "POST /tokenize",
                                                   "POST /v1/chat/completions"};

TEST_F(FitTest, OldestExchangesAreLeftOutUntilTheRequestFitsAndTheChatKeepsAll) {
    Chat chat(6, 200, 400);
    const std::string body = chat.body();
    // 3,654 bytes of text: a request that might not fit by its bytes is counted first.
    struct Case {
        uint32_t context;
        bool leaves_out, counted;
    } cases[] = {{1024, true, true}, {4096, false, true}, {8192, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("context " + std::to_string(c.context));
        ASSERT_TRUE(start({"ctx_size=" + std::to_string(c.context)}));
        const uint32_t budget = context_prompt_budget(c.context, reply_room);
        // The fewest oldest exchanges whose leaving out makes the engine's count fit.
        uint32_t want = 0;
        while (engine_count(left_out(body, want)) > budget)
            ++want;
        ASSERT_EQ(want > 0, c.leaves_out);
        ASSERT_LT(want, 6u);

        Outcome out = run(body, c.context);
        EXPECT_EQ(out.status, stream_complete) << out.error;
        EXPECT_EQ(out.reply, "Hello from the test engine.");
        if (c.counted) {
            EXPECT_EQ(paths(), counted_and_sent);
            EXPECT_EQ(engine.requests()[0].body, body) << "the whole request is counted";
        } else {
            EXPECT_EQ(paths(), (std::vector<std::string>{"POST /v1/chat/completions"}));
        }
        EXPECT_EQ(chat_bodies(), (std::vector<std::string>{left_out(body, want)}));
        EXPECT_EQ(out.total, 6u);
        EXPECT_EQ(out.sent, 6u - want);
        EXPECT_EQ(out.extra, c.counted ? 2u : 0u);
        EXPECT_EQ(out.context_size, c.context);
        EXPECT_FALSE(out.context_learned);
        if (c.leaves_out) {
            ASSERT_EQ(out.fits.size(), 1u);
            EXPECT_EQ(out.fits[0].sent, 6u - want);
            EXPECT_EQ(out.fits[0].total, 6u);
        } else {
            EXPECT_TRUE(out.fits.empty());
        }
        // The engine's figures: the whole prompt (processed or reused) and the reply.
        EXPECT_TRUE(out.timings.present);
        EXPECT_EQ(out.timings.prompt_n + out.timings.cache_n,
                  static_cast<int64_t>(engine_count(left_out(body, want))));
    }
}

TEST_F(FitTest, EveryRequestOfAnExchangeCarriesTheKey) {
    const std::string body = Chat(6, 200, 400).body();
    ASSERT_TRUE(start({"ctx_size=1024", "api_key=k3y"}));
    Outcome out = run(body, 1024, "k3y");
    EXPECT_EQ(out.status, stream_complete) << out.error;
    EXPECT_EQ(paths(), counted_and_sent);
    for (const RecordedRequest& r : engine.requests()) {
        ASSERT_NE(r.header("Authorization"), nullptr) << r.path;
        EXPECT_EQ(*r.header("Authorization"), "Bearer k3y") << r.path;
    }
    // Refused counting falls back on the estimate; the refused chat request says why.
    ASSERT_TRUE(start({"ctx_size=1024", "api_key=k3y"}));
    out = run(body, 1024, "other");
    EXPECT_EQ(out.status, stream_failed);
    EXPECT_EQ(out.error, "The local engine refused the API key. Set it in Engine options.");
    EXPECT_EQ(paths().back(), "POST /v1/chat/completions");
}

TEST_F(FitTest, ARefusalIsAnsweredWithAShorterRequestAndTellsTheContext) {
    Chat chat(8, 300, 600);
    const std::string body = chat.body();
    struct Case {
        const char* name;
        std::vector<std::string> settings;
        uint32_t extra;  // counting requests and requests sent again
    } cases[] = {
        {"counted against the assumed 4,096", {"ctx_size=1024"}, 3},
        {"estimated: the engine cannot count", {"ctx_size=1024", "tokenize=0"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(start(c.settings));
        ASSERT_GT(engine_count(body), 1024u);
        Outcome out = run(body, 0);
        EXPECT_EQ(out.status, stream_complete) << out.error;
        EXPECT_EQ(out.error, "");
        EXPECT_TRUE(out.context_learned);
        EXPECT_EQ(out.context_size, 1024u);
        EXPECT_EQ(out.extra, c.extra);
        std::vector<std::string> sent = chat_bodies();
        ASSERT_EQ(sent.size(), 2u) << "refused once, then accepted";
        EXPECT_GT(engine_count(sent[0]), 1024u);
        EXPECT_LE(engine_count(sent[1]), context_prompt_budget(1024, reply_room));
        EXPECT_EQ(sent[1], left_out(body, 8 - out.sent));
        ASSERT_EQ(out.fits.size(), 1u) << "only the accepted request says what it left out";
        EXPECT_EQ(out.fits[0].sent, out.sent);
    }
}

TEST_F(FitTest, AMessageTooLongForTheContextIsNotSentAndSaysItsSize) {
    Chat chat(2, 100, 100);
    const std::string body = chat.body(filler("A long message", 2000).c_str());
    const size_t alone = engine_count(left_out(body, 2));
    ASSERT_TRUE(start({"ctx_size=256"}));
    ASSERT_GT(alone, 256u);

    // The engine's context is known: counted, and nothing sent.
    Outcome known = run(body, 256);
    EXPECT_EQ(known.status, stream_failed);
    EXPECT_EQ(known.error, "This message is too long for the model's context (" + std::to_string(alone) +
                               " of 256 tokens). Shorten it or start a new chat.");
    EXPECT_EQ(paths(), (std::vector<std::string>{"POST /apply-template", "POST /tokenize"}));

    // Neither counted nor known: the 4,096 assumed would hold it, so it is sent; the refusal tells the
    // context, and the message sent alone is refused with its own size.
    ASSERT_TRUE(start({"ctx_size=256", "tokenize=0"}));
    Outcome guessed = run(body, 0);
    EXPECT_EQ(guessed.status, stream_failed);
    EXPECT_EQ(guessed.error, known.error);
    EXPECT_TRUE(guessed.context_learned);
    EXPECT_EQ(chat_bodies(), (std::vector<std::string>{body, left_out(body, 2)}));
    EXPECT_TRUE(guessed.fits.empty());
}

TEST_F(FitTest, FailuresSayWhatTheEngineSaid) {
    Chat chat(0, 0, 0);
    const std::string body = chat.body();
    struct Case {
        std::vector<std::string> settings;
        std::string error;
    } cases[] = {
        {{"chat_status=500", "chat_error_message=Slot 0 crashed:\\n\\tout of memory"},
         "Local engine returned HTTP 500: Slot 0 crashed:  out of memory"},
        {{"chat_status=503"}, "Local engine returned HTTP 503: Loading model"},
        {{"chat_status=500", "chat_error_message="}, "Local engine returned HTTP 500: Internal server error"},
        {{"chat_status=500", "chat_error_message=\\x01 \\x02"}, "Local engine returned HTTP 500."},
        {{"redirect=http://127.0.0.1:1/"}, "Local engine returned HTTP 302."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings[0]);
        ASSERT_TRUE(start(c.settings));
        Outcome out = run(body, 0);
        EXPECT_EQ(out.status, stream_failed);
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(chat_bodies().size(), 1u) << "only a refusal for the context is sent again";
    }
    // A message of 500 characters is cut to 300.
    ASSERT_TRUE(start({"chat_status=500", "chat_error_message=" + std::string(500, 'x')}));
    EXPECT_EQ(run(body, 0).error, "Local engine returned HTTP 500: " + std::string(297, 'x') + "...");
}

TEST_F(FitTest, RepliesEndedByALimitAreCompleteAndSaySo) {
    Chat chat(0, 0, 0);
    const std::string body = chat.body();
    const size_t prompt = engine_count(body);
    const std::string reply = "0123456789abcdef";  // 4 tokens of 4 bytes

    // More than 256 tokens asked for, at most 256 given.
    ASSERT_TRUE(start({"limits=1", "reply=" + reply, "reply_repeat=100"}));
    Outcome length = run(body, 0);
    EXPECT_EQ(length.status, stream_complete) << length.error;
    EXPECT_TRUE(length.finish_length);
    EXPECT_FALSE(length.context_full);
    EXPECT_EQ(length.reply.size(), 4u * reply_room);
    EXPECT_EQ(length.timings.predicted_n, reply_room);
    EXPECT_DOUBLE_EQ(length.timings.predicted_per_second, 50.0);

    // The context fills after 40 tokens of the reply: what came is kept.
    ASSERT_TRUE(
        start({"limits=1", "reply=" + reply, "reply_repeat=100", "ctx_size=" + std::to_string(prompt + 40)}));
    Outcome full = run(body, static_cast<uint32_t>(prompt + 40 + reply_room));
    EXPECT_EQ(full.status, stream_complete) << full.error;
    EXPECT_TRUE(full.context_full);
    EXPECT_FALSE(full.finish_length);
    EXPECT_EQ(full.reply.size(), 4u * 40);
    EXPECT_FALSE(full.timings.present);

    // No room for a single token: nothing to keep, and the engine's words.
    ASSERT_TRUE(start({"limits=1", "reply=" + reply, "ctx_size=" + std::to_string(prompt)}));
    Outcome none = run(body, static_cast<uint32_t>(prompt + reply_room));
    EXPECT_EQ(none.status, stream_failed);
    EXPECT_EQ(none.error, "Local engine returned HTTP 500: Context size has been exceeded.");
    EXPECT_TRUE(none.context_full);
}

// --- The engine's context size ---------------------------------------------------------------------

TEST(EngineContext, IsAskedOnceWhenTheEngineBecomesReady) {
    struct Case {
        std::vector<std::string> settings;
        uint32_t context;
        bool vision = false;
    } cases[] = {{{"ctx_size=8192"}, 8192}, {{}, 4096}, {{"props=0"}, 0}, {{"vision=1"}, 4096, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.context);
        TestHost host;
        EngineMonitor monitor;
        FakeEngine engine;
        ASSERT_TRUE(engine.start(c.settings)) << engine.output();
        host.port = std::to_wstring(engine.port());
        tick_and_handle(&monitor, host);
        ASSERT_EQ(monitor.state, engine_ready);
        MSG props = host.wait_for(msg_props_result, 30000);
        ASSERT_EQ(props.message, msg_props_result);
        engine_props_result(&monitor, host, reinterpret_cast<PropsProbe*>(props.lParam));
        EXPECT_EQ(engine_context_tokens(monitor), c.context);
        // Pictures only from an engine with a vision projector that says so.
        EXPECT_EQ(engine_vision(monitor), c.vision);

        // Staying ready asks nothing more; going away forgets the figure.
        tick_and_handle(&monitor, host);
        EXPECT_FALSE(host.has_message(msg_props_result));
        size_t asked = 0;
        for (const RecordedRequest& r : engine.requests())
            asked += r.path == "/props";
        EXPECT_EQ(asked, 1u);
        engine.stop();
        tick_and_handle(&monitor, host);
        EXPECT_EQ(monitor.state, engine_offline);
        EXPECT_FALSE(engine_vision(monitor));
        EXPECT_EQ(engine_context_tokens(monitor), 0u);
    }
}

TEST(EngineContext, VisionCountsOnlyWhileTheEngineThatSaidItIsReady) {
    TestHost host;
    host.port = L"8080";
    EngineMonitor monitor;
    monitor.state = engine_ready;
    // A /props answer as the probe posts it; true when it refreshed the controls.
    auto answer = [&](uint32_t of_engine, PropsAnswer said, uint16_t port = 8080) {
        const int before = host.refreshes;
        engine_props_result(&monitor, host,
                            new PropsProbe{host.window(), port, "", of_engine, said, health_timeouts});
        return host.refreshes > before;
    };
    EXPECT_FALSE(engine_vision(monitor));
    EXPECT_TRUE(answer(monitor.generation, {4096, true, true}));
    EXPECT_TRUE(engine_vision(monitor));
    EXPECT_FALSE(answer(monitor.generation, {4096, true, true})) << "nothing changed";
    // An engine that does not give its context can still read pictures, and stop doing so.
    EXPECT_TRUE(answer(monitor.generation, {0, false, true}));
    EXPECT_FALSE(engine_vision(monitor));
    EXPECT_EQ(engine_context_tokens(monitor), 4096u);
    EXPECT_TRUE(answer(monitor.generation, {0, true, true}));
    EXPECT_TRUE(engine_vision(monitor));

    // Only while ready.
    monitor.state = engine_loading;
    EXPECT_FALSE(engine_vision(monitor));
    EXPECT_FALSE(answer(monitor.generation, {4096, false, true}));
    monitor.state = engine_ready;
    EXPECT_TRUE(engine_vision(monitor));

    // Another engine since (a Load, an Unload, a port edited): what the last one said no longer counts,
    // nor does an answer that comes late from it, or one for another port.
    ++monitor.generation;
    EXPECT_FALSE(engine_vision(monitor));
    EXPECT_FALSE(answer(monitor.generation - 1, {4096, true, true}));
    EXPECT_FALSE(answer(monitor.generation, {4096, true, true}, 8081));
    EXPECT_FALSE(engine_vision(monitor));
    EXPECT_TRUE(answer(monitor.generation, {8192, true, true}));
    EXPECT_TRUE(engine_vision(monitor));

    // No answer at all leaves what the engine reads unknown, so that a send waits and it is asked
    // again, until it has been asked three times.
    ++monitor.generation;
    for (int miss = 1; miss <= 2; ++miss) {
        EXPECT_FALSE(answer(monitor.generation, {}));
        EXPECT_FALSE(engine_props_known(monitor)) << miss;
    }
    EXPECT_FALSE(answer(monitor.generation, {}));
    EXPECT_TRUE(engine_props_known(monitor));
    EXPECT_FALSE(engine_vision(monitor));
}

}  // namespace
