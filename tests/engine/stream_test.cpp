// The streaming worker against the test engine: the reply as it grows, every way a stream can end,
// stopping at any moment, and hundreds of exchanges in a row without a leak.
#include "tests/engine/engine_support.h"

#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

const GenerationSettings generation = {256, 0.7, 0.95, thinking_off};

std::string body_for(const char* message) {
    ChatHistory empty{};
    char* body = request_build_streamed(&empty, 0, &prompt_presets[0], message, &generation);
    std::string out = body ? body : "";
    free(body);
    return out;
}

struct Fragments {
    std::vector<std::string> texts;
};

void record_fragment(const StreamParser& parser, void* context) {
    static_cast<Fragments*>(context)->texts.push_back(parser.reply.c_str());
}

struct Outcome {
    int32_t status;
    std::string reply;  // "(none)" when no reply was returned
    std::string error;
    Fragments fragments;
};

// Short limits keep a stalled engine from holding a test for long; a closed request waits for its
// pending step to end under Wine.
constexpr StreamTimeouts test_timeouts = {3000, 3000, 3000, 3000, 3000, 40};

Outcome chat(uint16_t port, HANDLE stop, const StreamTimeouts& timeouts = test_timeouts,
             const char* message = "Hello?") {
    Outcome out;
    char* reply = nullptr;
    char error[stream_error_capacity];
    std::string body = body_for(message);
    out.status = stream_chat(port, nullptr, body.c_str(), stop, record_fragment, &out.fragments, &reply,
                             error, sizeof error, timeouts);
    out.reply = reply ? reply : "(none)";
    out.error = error;
    free(reply);
    return out;
}

struct StreamTest : testing::Test {
    qel::UniqueHandle stop{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    FakeEngine engine;
    uint16_t start_engine(const std::vector<std::string>& settings) {
        EXPECT_TRUE(engine.start(settings)) << engine.output();
        return engine.port();
    }
};

TEST_F(StreamTest, CompleteReplyGrowsAndTheRequestIsExact) {
    uint16_t port = start_engine({"reply=Streaming replies arrive piece by piece.", "event_delay_ms=50"});
    // Every read that brings text is shown: a busy worker that reads two pieces within the usual
    // throttle would otherwise hold one back, the last one too.
    StreamTimeouts every_read = test_timeouts;
    every_read.throttle = 0;
    Outcome out = chat(port, stop.get(), every_read);
    EXPECT_EQ(out.status, stream_complete);
    EXPECT_EQ(out.reply, "Streaming replies arrive piece by piece.");
    EXPECT_EQ(out.error, "");
    ASSERT_GE(out.fragments.texts.size(), 2u);
    for (size_t i = 1; i < out.fragments.texts.size(); ++i) {
        // Each post is the whole reply so far, and it only grows.
        EXPECT_EQ(out.fragments.texts[i].rfind(out.fragments.texts[i - 1], 0), 0u);
        EXPECT_GT(out.fragments.texts[i].size(), out.fragments.texts[i - 1].size());
    }
    EXPECT_EQ(out.fragments.texts.back(), out.reply);

    std::vector<RecordedRequest> requests = engine.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");
    EXPECT_EQ(requests[0].body, body_for("Hello?"));
    ASSERT_NE(requests[0].header("Accept"), nullptr);
    EXPECT_EQ(*requests[0].header("Accept"), "text/event-stream");
    ASSERT_NE(requests[0].header("Content-Type"), nullptr);
    EXPECT_EQ(*requests[0].header("Content-Type"), "application/json");
    ASSERT_NE(requests[0].header("User-Agent"), nullptr);
    EXPECT_EQ(*requests[0].header("User-Agent"), "qel-ai/0.4.0");
}

TEST_F(StreamTest, WholeReplyInOneReadIsPostedOnce) {
    uint16_t port = start_engine({"reply=All at once.", "split=100000"});
    Outcome out = chat(port, stop.get());
    EXPECT_EQ(out.status, stream_complete);
    EXPECT_EQ(out.fragments.texts, (std::vector<std::string>{"All at once."}));
}

TEST_F(StreamTest, TextIsShownAtOnceThenNoMoreOftenThanTheThrottleAllows) {
    // A hundred text events; how they fall into reads changes none of what must hold.
    uint16_t port = start_engine({"reply=0123456789", "reply_repeat=20", "token_bytes=2"});
    std::string whole;
    for (int i = 0; i < 20; ++i)
        whole += "0123456789";
    // Far longer than the whole exchange, yet shorter than any machine running this has been up: the
    // first text is due once the throttle has passed since the system started.
    constexpr uint64_t longer_than_the_exchange = 60000;

    struct Case {
        const char* what;
        uint64_t throttle;
    } cases[] = {
        {"every read that brings text shows it", 0},
        {"the first text at once, then nothing before the finish", longer_than_the_exchange},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StreamTimeouts timeouts = test_timeouts;
        timeouts.throttle = c.throttle;
        Outcome out = chat(port, stop.get(), timeouts);
        EXPECT_EQ(out.status, stream_complete);
        EXPECT_EQ(out.reply, whole);
        const std::vector<std::string>& shown = out.fragments.texts;
        ASSERT_FALSE(shown.empty());
        EXPECT_TRUE(!shown[0].empty() && whole.starts_with(shown[0])) << shown[0];
        for (size_t i = 1; i < shown.size(); ++i) {
            // Each showing is the reply so far, and a read without new text (the finish) shows nothing.
            EXPECT_TRUE(shown[i].starts_with(shown[i - 1]) && shown[i].size() > shown[i - 1].size())
                << i << ": " << shown[i];
        }
        if (c.throttle == 0) {
            EXPECT_EQ(shown.back(), whole) << "the last text read was not shown";
        } else {
            // Held back until the read that finished; shown then only when that read brought text.
            EXPECT_LE(shown.size(), 2u);
            if (shown.size() == 2) {
                EXPECT_EQ(shown[1], whole);
            }
        }
    }
}

TEST_F(StreamTest, FailuresSayWhatHappened) {
    struct Case {
        std::vector<std::string> settings;
        std::string error;
    } cases[] = {
        {{"chat_status=503"}, "Local engine returned HTTP 503: Loading model"},
        {{"loading_ms=-1"}, "Local engine returned HTTP 503: Loading model"},
        {{"redirect=/v1/chat/completions"}, "Local engine returned HTTP 302."},
        {{"close_after=2"}, "The engine ended the stream before a complete answer arrived."},
        {{"abort_after=2"}, "The engine ended the stream before a complete answer arrived."},
        {{"reply="}, "The engine ended the stream before a complete answer arrived."},
        {{"error_after=2"}, "Invalid or oversized streaming response."},
        {{"raw_after=1", "raw=\\0"}, "Invalid or oversized streaming response."},
        {{"raw_after=1", "raw=x", "raw_repeat=263168", "raw_prefix=:", "raw_suffix=\\n"},
         "Invalid or oversized streaming response."},
        {{"reply=x", "reply_repeat=262145", "token_bytes=4096"}, "Invalid or oversized streaming response."},
        {{"stall_after=1"}, "The local streaming request failed or timed out."},
        {{"stall_headers=1"}, "The local streaming request failed or timed out."},
    };
    for (const Case& c : cases) {
        FakeEngine failing;
        ASSERT_TRUE(failing.start(c.settings)) << failing.output();
        Outcome out = chat(failing.port(), stop.get());
        EXPECT_EQ(out.status, stream_failed) << c.settings[0];
        EXPECT_EQ(out.error, c.error) << c.settings[0];
        EXPECT_EQ(out.reply, "(none)") << c.settings[0];
    }

    Outcome nobody = chat(free_loopback_port(), stop.get());
    EXPECT_EQ(nobody.status, stream_failed);
    EXPECT_EQ(nobody.error, "The local streaming request failed or timed out.");

    char* reply = nullptr;
    char error[stream_error_capacity];
    std::string oversized(1048577, ' ');
    EXPECT_EQ(stream_chat(1, nullptr, oversized.c_str(), stop.get(), nullptr, nullptr, &reply, error,
                          sizeof error, test_timeouts),
              stream_failed);
    EXPECT_STREQ(error, "The local streaming request failed or timed out.");
    char untouched = 'u';
    EXPECT_EQ(
        stream_chat(1, nullptr, "{}", stop.get(), nullptr, nullptr, &reply, &untouched, 0, test_timeouts),
        stream_failed);
    EXPECT_EQ(untouched, 'u');
    EXPECT_EQ(reply, nullptr);
}

// A reply that never ends: its first `text_events` pieces of text, then keep-alive comments a few
// milliseconds apart for some forty seconds, then silence. A stop always lands before the reply could
// be done, and takes effect at once: under Wine, closing a request waits for its pending read, which
// the next comment ends (after silence, only the receive timeout would).
std::vector<std::string> text_then_keep_alives(int text_events) {
    const std::string after = std::to_string(text_events);
    return {"raw_after=" + after, "stall_after=" + after, "raw=: keep-alive\\n\\n", "raw_repeat=20000",
            "split=32",           "split_delay_ms=5"};
}

// Signals the stop event once the reply has grown to `after` fragments (0: after `delay_ms`).
struct Stopper {
    HANDLE stop;
    size_t after;
    Fragments fragments;
};

void stop_after_fragments(const StreamParser& parser, void* context) {
    auto* stopper = static_cast<Stopper*>(context);
    stopper->fragments.texts.push_back(parser.reply.c_str());
    if (stopper->fragments.texts.size() >= stopper->after) SetEvent(stopper->stop);
}

DWORD WINAPI stop_later(void* event) {
    Sleep(300);
    SetEvent(event);
    return 0;
}

TEST_F(StreamTest, StopBeforeAnyTextKeepsNoReply) {
    // The role event arrives, then only keep-alive comments: the stop ends the wait for text.
    uint16_t port = start_engine(text_then_keep_alives(0));
    qel::UniqueHandle stopper(CreateThread(nullptr, 0, stop_later, stop.get(), 0, nullptr));
    Outcome out = chat(port, stop.get());
    EXPECT_EQ(out.status, stream_stopped);
    EXPECT_EQ(out.reply, "(none)");
    WaitForSingleObject(stopper.get(), INFINITE);

    // Stopped before it began: nothing is returned either.
    Outcome early = chat(port, stop.get());
    EXPECT_EQ(early.status, stream_stopped);
    EXPECT_EQ(early.reply, "(none)");
}

TEST_F(StreamTest, StopAfterTextKeepsThePartialReply) {
    uint16_t port = start_engine({"reply=aaaabbbbccccdddd", "stall_after=2"});
    Stopper stopper{stop.get(), 1, {}};
    char* reply = nullptr;
    char error[stream_error_capacity];
    std::string body = body_for("x");
    int32_t status = stream_chat(port, nullptr, body.c_str(), stop.get(), stop_after_fragments, &stopper,
                                 &reply, error, sizeof error, stream_timeouts);
    EXPECT_EQ(status, stream_stopped);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(std::string(reply), stopper.fragments.texts.back());
    EXPECT_EQ(std::string(reply).rfind("aaaa", 0), 0u);
    free(reply);
}

TEST_F(StreamTest, StalledStreamTimesOut) {
    uint16_t port = start_engine({"reply=aaaabbbb", "stall_after=1"});
    StreamTimeouts quick = test_timeouts;
    quick.receive = 1000;
    quick.step = 1000;
    Outcome out = chat(port, stop.get(), quick);
    EXPECT_EQ(out.status, stream_failed);
    EXPECT_EQ(out.error, "The local streaming request failed or timed out.");
    EXPECT_EQ(out.reply, "(none)");
}

TEST_F(StreamTest, WorkerPostsTheTextAndTheFinishedRequest) {
    uint16_t port = start_engine({"reply=Posted to the window.", "event_delay_ms=50"});
    TestHost host;
    long live = stream_request_live_count();
    StreamRequest* request = stream_request_new();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->timeouts.throttle, 40u);
    request->owner = host.window();
    request->body = text_duplicate(body_for("Say it.").c_str());
    request->user_text = text_duplicate("Say it.");
    request->port = port;
    request->stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(stream_start(request));

    MSG finished = host.wait_for(msg_reply_finished, 30000);
    ASSERT_EQ(finished.message, msg_reply_finished);
    auto* done = reinterpret_cast<StreamRequest*>(finished.lParam);
    EXPECT_EQ(done, request);
    EXPECT_EQ(done->status, stream_complete);
    EXPECT_STREQ(done->reply, "Posted to the window.");
    EXPECT_STREQ(done->error, "");
    std::vector<std::string> texts;
    for (MSG text = host.wait_for(msg_reply_text, 0); text.message; text = host.wait_for(msg_reply_text, 0)) {
        auto* snapshot = reinterpret_cast<ReplySnapshot*>(text.lParam);
        texts.push_back(snapshot->text);
        reply_snapshot_free(snapshot);
    }
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "Post");
    stream_request_free(done);
    EXPECT_EQ(stream_request_live_count(), live);
}

TEST_F(StreamTest, StopCommandSignalsOnlyWhileBusy) {
    TestHost host;
    host.stop = stop.get();
    stream_stop(host);
    EXPECT_EQ(WaitForSingleObject(stop.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(host.lines.empty());

    host.is_busy = true;
    stream_stop(host);
    EXPECT_EQ(WaitForSingleObject(stop.get(), 0), WAIT_OBJECT_0);
    EXPECT_TRUE(host.stop_disabled);
    EXPECT_EQ(host.lines, (std::vector<std::string>{"Stopping generation..."}));

    host.stop = nullptr;
    stream_stop(host);
    EXPECT_EQ(host.lines.size(), 1u);
}

TEST_F(StreamTest, RequestsRightAfterAStreamAreAnsweredThoughTheEngineClosesItsConnection) {
    // The engine closes a stream's connection once the stream has ended, without saying so first, at
    // once or a moment later. A request sent on that connection again would be lost.
    for (const char* close : {"close_after_stream_ms=0", "close_after_stream_ms=300"}) {
        SCOPED_TRACE(close);
        FakeEngine closing;
        ASSERT_TRUE(closing.start({"reply=Short reply.", close})) << closing.output();
        const uint16_t port = closing.port();
        for (int i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(chat(port, stop.get()).status, stream_complete);
            EXPECT_EQ(chat(port, stop.get()).status, stream_complete) << "a stream right after a stream";
            EXPECT_EQ(health_probe(port), health_ok) << "a health probe right after a stream";
            EXPECT_EQ(chat(port, stop.get()).status, stream_complete);
            EXPECT_EQ(props_probe(port, nullptr).context_tokens, 4096u)
                << "a props probe right after a stream";
        }
    }
}

// The handles this process holds, counted in the system's list of every process's handles: under
// Wine, GetProcessHandleCount always says 0. 0 when the list cannot be had.
size_t handle_count() {
    struct Entry {  // SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX
        void* object;
        ULONG_PTR process_id;
        ULONG_PTR value;
        ULONG access;
        USHORT back_trace;
        USHORT type;
        ULONG attributes;
        ULONG reserved;
    };
    struct Table {
        ULONG_PTR count;
        ULONG_PTR reserved;
        Entry entries[1];
    };
    using Query = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
    constexpr ULONG extended_handle_information = 64;
    constexpr LONG length_mismatch = static_cast<LONG>(0xC0000004);
    static const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (!query) return 0;
    std::vector<Table> buffer(1024);
    ULONG needed = 0;
    LONG status;
    while ((status = query(extended_handle_information, buffer.data(),
                           static_cast<ULONG>(buffer.size() * sizeof(Table)), &needed)) == length_mismatch)
        buffer.resize(std::max<size_t>(buffer.size() * 2, needed / sizeof(Table) + 1));
    if (status != 0) return 0;
    const Table& table = buffer.front();
    const ULONG_PTR self = GetCurrentProcessId();
    size_t count = 0;
    for (ULONG_PTR i = 0; i < table.count; ++i)
        count += table.entries[i].process_id == self;
    return count;
}

// Hundreds of exchanges through the worker, each left to complete, stopped at a random moment (before
// or after its reply has ended), or stopped during a reply that never ends: nothing hangs, every
// request comes back once and is freed once, and no handle is left behind.
TEST_F(StreamTest, EnduranceOfStoppedAndCompletedExchanges) {
    constexpr int exchanges = 300;
    // Safety nets only: each wait ends as soon as what it waits for has happened.
    constexpr DWORD exchange_timeout_ms = 60000;
    constexpr DWORD handles_timeout_ms = 60000;
    uint16_t port = start_engine({"reply=Endurance text streamed fast. ", "reply_repeat=8", "token_bytes=3"});
    FakeEngine endless;
    ASSERT_TRUE(endless.start(text_then_keep_alives(4))) << endless.output();
    TestHost host;
    std::mt19937 random(20261215);
    std::string body = body_for("Go.");
    const long live = stream_request_live_count();

    // The status, or -1 when no worker started, -2 when it did not finish in time.
    auto one_exchange = [&](uint16_t engine_port, bool stop_it, DWORD stop_after_ms) -> int32_t {
        StreamRequest* request = stream_request_new();
        if (!request) return -1;
        request->owner = host.window();
        request->body = text_duplicate(body.c_str());
        request->port = engine_port;
        request->stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE stop_event = request->stop_event;
        HANDLE thread = nullptr;
        if (!stream_start(request, &thread)) {
            stream_request_free(request);
            return -1;
        }
        qel::UniqueHandle worker(thread);
        if (stop_it) {
            Sleep(stop_after_ms);
            SetEvent(stop_event);  // the worker only waits on it; the window still owns the request
        }
        MSG finished = host.wait_for(msg_reply_finished, exchange_timeout_ms);
        if (finished.message != msg_reply_finished) return -2;
        for (MSG text = host.wait_for(msg_reply_text, 0); text.message;
             text = host.wait_for(msg_reply_text, 0))
            reply_snapshot_free(reinterpret_cast<ReplySnapshot*>(text.lParam));
        auto* done = reinterpret_cast<StreamRequest*>(finished.lParam);
        int32_t status = done->status;
        stream_request_free(done);
        // Posting is the worker's last act; its thread ends right after.
        if (WaitForSingleObject(worker.get(), exchange_timeout_ms) != WAIT_OBJECT_0) return -2;
        return status;
    };

    // WinHTTP sets itself up once, for a stopped request as for a completed one.
    ASSERT_EQ(one_exchange(port, false, 0), stream_complete);
    ASSERT_EQ(one_exchange(endless.port(), true, 0), stream_stopped);
    const size_t handles_before = handle_count();
    ASSERT_GT(handles_before, 0u) << "the system's list of handles cannot be read";

    enum Kind { left_to_complete, stopped_any_time, stopped_before_the_end };
    int counts[3] = {};
    for (int i = 0; i < exchanges; ++i) {
        const auto kind = static_cast<Kind>(random() % 3);
        const auto stop_after_ms = static_cast<DWORD>(random() % 25);
        const int32_t status = one_exchange(kind == stopped_before_the_end ? endless.port() : port,
                                            kind != left_to_complete, stop_after_ms);
        ASSERT_GE(status, 0) << "exchange " << i;
        ++counts[status];
        if (kind == left_to_complete) {
            EXPECT_EQ(status, stream_complete) << "exchange " << i;
        } else if (kind == stopped_before_the_end) {
            EXPECT_EQ(status, stream_stopped) << "exchange " << i;
        }
    }
    printf("exchanges %d: completed %d, stopped %d, failed %d\n", exchanges, counts[1], counts[2], counts[0]);
    EXPECT_EQ(counts[stream_failed], 0);
    EXPECT_EQ(stream_request_live_count(), live);

    // WinHTTP's own threads and waits let go of their handles in their own time.
    size_t handles_after = handle_count();
    for (const ULONGLONG end = GetTickCount64() + handles_timeout_ms;
         handles_after > handles_before && GetTickCount64() < end; handles_after = handle_count())
        Sleep(20);
    EXPECT_LE(handles_after, handles_before);
}

}  // namespace
