// send_bench.exe: the time from Send to the chat request on the wire, in the real qel-ai window
// against the test engine, for a chat of 15 long exchanges (800 bytes asked, 3,000 answered: about
// 950 tokens each) and a new message of 800 bytes. Three engines:
//   - a 4,096-token context: the prompt is counted with the engine's template and tokenizer
//     (/apply-template, /tokenize) and all but the last two exchanges are left out;
//   - a 20,000-token context: by its 58,000 bytes the chat might not fit, so it is counted the same
//     way, and everything fits;
//   - a 65,536-token context: it fits even by its bytes, so nothing is counted.
// The engine writes the performance counter (one clock for every process on the machine) once the
// chat request has arrived whole; the bench notes it just before it sends the Send command. Prints
// figures; needs a display (under Wine, Xvfb).
//   send_bench [--repeat R]   R 1..15 sends per engine (default 9)
// Exit codes: 0 figures printed, 1 a run failed (program, engine, or a request not as expected),
// 2 usage.
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "tests/support/test_support.h"
#include "tests/ui/chat_driver.h"
#include "tests/ui/ui_driver.h"

namespace {

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;
constexpr unsigned long default_repeat = 9, max_repeat = 15;
constexpr size_t exchanges = 15;
constexpr size_t user_bytes = 800, assistant_bytes = 3000;
constexpr wchar_t text_received[] = L"Reply received";

struct Engine {
    const char* name;
    std::vector<std::string> settings;
    const wchar_t* context;  // as the Generation page names it once the engine has said
    size_t exchanges_sent;
};

struct Result {
    std::vector<double> ms;         // Send to the request on the wire
    std::vector<double> worker_ms;  // the send flow done (Send returned) to the request on the wire
    size_t counting_requests = 0;   // per send
};

bool fail(const QelApp& app, const char* what) {
    fprintf(stderr, "send_bench: %s\n  log: %ls\n", what, app.log().c_str());
    return false;
}

// One window with `repeat` chats of 15 exchanges open in tabs, one send from each.
bool run_engine(const Engine& e, unsigned long repeat, Result* result) {
    TempFolder local;
    const std::wstring root = local.path() + L"\\qel-ai", wire_file = local.file(L"request-time.txt");
    const std::string workspace = numbered_id(0xA0);
    std::vector<std::string> tabs;
    bool prepared = !local.path().empty() &&
                    write_workspace(root, {workspace, "General", "You are a helpful assistant."});
    for (unsigned long n = 1; prepared && n <= repeat; ++n) {
        tabs.push_back(numbered_id(n));
        prepared = write_chat(root, {numbered_id(n), workspace, "Chat " + std::to_string(n), "",
                                     sample_turns(exchanges, user_bytes, assistant_bytes)});
    }
    if (!prepared || !write_chat_settings(local.path(), tabs[0], tabs)) {
        fprintf(stderr, "send_bench: cannot prepare a storage folder (Windows error %lu)\n", GetLastError());
        return false;
    }
    QelApp app;
    if (!app.start(local.path())) {
        fprintf(stderr, "send_bench: qel-ai did not start: %ls\n", app.failure().c_str());
        return false;
    }
    FakeEngine engine;
    std::vector<std::string> settings = e.settings;
    settings.push_back("reply=Noted.");
    settings.push_back("request_time_file=" + utf8(wire_file));
    if (!engine.start(settings)) {
        fprintf(stderr, "send_bench: the test engine did not start: %s\n", engine.output().c_str());
        return false;
    }
    const std::wstring said = std::wstring(L"Context: ") + e.context + L" tokens.";
    if (!app.set_port(std::to_wstring(engine.port())) || !app.wait_title(L"qel-ai: Connected") ||
        !wait_until([&] { return generation_hint(app).find(said) != std::wstring::npos; }))
        return fail(app, "the window did not connect to the test engine and learn its context");

    const std::string message = sample_turns(1, user_bytes, 0)[0].content;
    for (unsigned long r = 0; r < repeat; ++r) {
        if (r > 0 && !click_tab(app, static_cast<int>(r))) return fail(app, "cannot open the next chat");
        if (!type_message(app, wide(message))) return fail(app, "the message box did not take the text");
        const size_t requests_before = engine.requests().size();
        DeleteFileW(wire_file.c_str());
        const int64_t sent_at = counter();
        if (!app.command(id_send)) return fail(app, "Send failed");
        const int64_t returned_at = counter();
        std::string text;
        if (!wait_until([&] { return read_file(wire_file, &text) && !text.empty(); }))
            return fail(app, "the chat request never reached the engine");
        result->ms.push_back(counter_ms(_atoi64(text.c_str()) - sent_at));
        result->worker_ms.push_back(counter_ms(_atoi64(text.c_str()) - returned_at));
        if (wait_log_starting(app, text_received, r).empty()) return fail(app, "no reply");

        std::vector<RecordedRequest> requests = engine.requests();
        size_t chat_requests = 0, counting = 0;
        std::string body;
        for (size_t i = requests_before; i < requests.size(); ++i) {
            bool chat = requests[i].path == "/v1/chat/completions";
            chat_requests += chat;
            counting += !chat && requests[i].method == "POST";
            if (chat) body = requests[i].body;
        }
        if (chat_requests != 1 || request_messages(body).size() != 2 + 2 * e.exchanges_sent)
            return fail(app, "the chat request is not the one expected");
        result->counting_requests = counting;
    }
    DWORD exit_code = 0;
    if (!app.close(&exit_code) || exit_code != 0) return fail(app, "qel-ai did not close cleanly");
    return true;
}

int usage() {
    fprintf(stderr, "usage: send_bench [--repeat 1..%lu]\n", max_repeat);
    return exit_usage;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    unsigned long repeat = default_repeat;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc || wcscmp(argv[i], L"--repeat") != 0 ||
            !parse_count(argv[i + 1], 1, max_repeat, &repeat))
            return usage();
    }
    const Engine engines[] = {
        {"4,096-token context: counted, the oldest 13 exchanges left out", {"ctx_size=4096"}, L"4,096", 2},
        {"20,000-token context: counted, everything fits", {"ctx_size=20000"}, L"20,000", exchanges},
        {"65,536-token context: fits by its bytes, not counted", {"ctx_size=65536"}, L"65,536", exchanges},
    };
    printf(
        "send_bench: Send to the chat request on the wire, a chat of %zu exchanges of %zu + %zu bytes and a "
        "%zu-byte message, %lu send(s) per engine\n\n",
        exchanges, user_bytes, assistant_bytes, user_bytes, repeat);
    std::vector<double> medians, worker_medians;
    for (const Engine& e : engines) {
        Result result;
        if (!run_engine(e, repeat, &result)) return exit_failure;
        Figures f = summarise(result.ms), w = summarise(result.worker_ms);
        medians.push_back(f.median);
        worker_medians.push_back(w.median);
        printf("  %s: %zu counting requests, %zu exchanges sent\n", e.name, result.counting_requests,
               e.exchanges_sent);
        printf("    %-50s median %7.1f ms  min %7.1f ms\n", "Send to the request on the wire", f.median,
               f.min);
        printf("    %-50s median %7.1f ms  min %7.1f ms\n", "the window's send flow done to the request",
               w.median, w.min);
    }
    printf(
        "\n  near the context's end / everything fits: %.2fx (%+.1f ms a send; the worker's part %+.1f ms)\n",
        medians[0] / medians[2], medians[0] - medians[2], worker_medians[0] - worker_medians[2]);
    printf("  counted and fitting / not counted: %.2fx (%+.1f ms a send; the worker's part %+.1f ms)\n",
           medians[1] / medians[2], medians[1] - medians[2], worker_medians[1] - worker_medians[2]);
    return 0;
}
