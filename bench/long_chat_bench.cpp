// long_chat_bench.exe: what a chat's length costs in the real qel-ai window against the test engine.
// Chats of 20, 50 and 5,000 exchanges of 4,000 bytes (200 asked, 3,800 answered; the long one's file
// is about 20 MB) open in tabs, with a 4,096-token context:
//   - a send: from Send to the chat request on the wire, in the 5,000-exchange chat against the
//     20-exchange one (both are counted and fitted; only the newest exchanges that can fit at all
//     are looked at);
//   - opening a chat: a click on its tab until its newest batch is shown, the 5,000-exchange chat
//     against the 50-exchange one (each shows 50 exchanges).
// The engine writes the performance counter once the chat request has arrived whole. Prints figures;
// needs a display (under Wine, Xvfb).
//   long_chat_bench [--repeat R] [--exchanges N]   R 1..50 (default 5), N 50..20000 (default 5000)
// Exit codes: 0 figures printed, 1 a run failed, 2 usage.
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
constexpr unsigned long default_repeat = 5, max_repeat = 50;
constexpr unsigned long default_exchanges = 5000, least_exchanges = 50, most_exchanges = 20000;
constexpr size_t user_bytes = 200, assistant_bytes = 3800;
constexpr double send_target = 1.2, open_target = 1.5;
constexpr wchar_t text_received[] = L"Reply received";

// The tabs, in order.
enum Tab : int { tab_home, tab_twenty, tab_fifty, tab_long };

int fail(const QelApp& app, const char* what) {
    fprintf(stderr, "long_chat_bench: %s\n  log: %ls\n", what, app.log().c_str());
    return exit_failure;
}

int usage() {
    fprintf(stderr, "usage: long_chat_bench [--repeat 1..%lu] [--exchanges %lu..%lu]\n", max_repeat,
            least_exchanges, most_exchanges);
    return exit_usage;
}

void print_pair(const char* what, const Figures& short_chat, const Figures& long_chat, double target) {
    const double ratio = long_chat.median / short_chat.median;
    printf("  %s\n", what);
    printf("    %-34s median %8.1f ms  min %8.1f ms\n", "short chat", short_chat.median, short_chat.min);
    printf("    %-34s median %8.1f ms  min %8.1f ms\n", "long chat", long_chat.median, long_chat.min);
    printf("    long / short (medians): %.2fx, target within %.1fx: %s\n", ratio, target,
           ratio <= target ? "holds" : "MISSED");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    unsigned long repeat = default_repeat, exchanges = default_exchanges;
    for (int i = 1; i < argc; i += 2) {
        const bool known =
            i + 1 < argc &&
            ((wcscmp(argv[i], L"--repeat") == 0 && parse_count(argv[i + 1], 1, max_repeat, &repeat)) ||
             (wcscmp(argv[i], L"--exchanges") == 0 &&
              parse_count(argv[i + 1], least_exchanges, most_exchanges, &exchanges)));
        if (!known) return usage();
    }

    TempFolder local;
    const std::wstring root = local.path() + L"\\qel-ai", wire_file = local.file(L"request-time.txt");
    const std::string workspace = numbered_id(0xA0);
    const size_t sizes[] = {1, 20, 50, exchanges};
    std::vector<std::string> tabs;
    bool prepared = !local.path().empty() &&
                    write_workspace(root, {workspace, "General", "You are a helpful assistant."});
    for (size_t t = 0; prepared && t < 4; ++t) {
        tabs.push_back(numbered_id(static_cast<unsigned>(t + 1)));
        prepared = write_chat(root, {tabs.back(), workspace, std::to_string(sizes[t]) + " exchanges", "",
                                     sample_turns(sizes[t], user_bytes, assistant_bytes)});
    }
    if (!prepared || !write_chat_settings(local.path(), tabs[0], tabs)) {
        fprintf(stderr, "long_chat_bench: cannot prepare a storage folder (Windows error %lu)\n",
                GetLastError());
        return exit_failure;
    }
    QelApp app;
    if (!app.start(local.path())) {
        fprintf(stderr, "long_chat_bench: qel-ai did not start: %ls\n", app.failure().c_str());
        return exit_failure;
    }
    FakeEngine engine;
    if (!engine.start({"ctx_size=4096", "reply=Noted.", "request_time_file=" + utf8(wire_file)})) {
        fprintf(stderr, "long_chat_bench: the test engine did not start: %s\n", engine.output().c_str());
        return exit_failure;
    }
    if (!app.set_port(std::to_wstring(engine.port())) || !app.wait_title(L"qel-ai: Connected") ||
        !wait_until(
            [&] { return generation_hint(app).find(L"Context: 4,096 tokens.") != std::wstring::npos; }))
        return fail(app, "the window did not connect to the test engine and learn its context");

    // Opening: from the small chat, a click on the tab, which returns once the chat is shown.
    std::vector<double> open_fifty, open_long;
    for (unsigned long r = 0; r < repeat; ++r) {
        for (Tab tab : {tab_fifty, tab_long}) {
            if (!click_tab(app, tab_home)) return fail(app, "cannot open the small chat");
            const double start = now_ms();
            if (!click_tab(app, tab)) return fail(app, "cannot open the chat");
            (tab == tab_fifty ? open_fifty : open_long).push_back(now_ms() - start);
            if (!transcript_text(app).starts_with(tab == tab_long ? L"Show earlier messages (" : L"You\r"))
                return fail(app, "the chat is not shown from its newest batch");
        }
    }

    // Sending: Send to the request on the wire, taking turns.
    const std::string message = sample_turns(1, user_bytes, 0)[0].content;
    std::vector<double> send_twenty, send_long;
    size_t received = 0;
    for (unsigned long r = 0; r < repeat; ++r) {
        for (Tab tab : {tab_twenty, tab_long}) {
            if (!click_tab(app, tab)) return fail(app, "cannot open the chat");
            if (!type_message(app, wide(message))) return fail(app, "the message box did not take the text");
            DeleteFileW(wire_file.c_str());
            const int64_t sent_at = counter();
            if (!app.command(id_send)) return fail(app, "Send failed");
            std::string text;
            if (!wait_until([&] { return read_file(wire_file, &text) && !text.empty(); }))
                return fail(app, "the chat request never reached the engine");
            (tab == tab_twenty ? send_twenty : send_long)
                .push_back(counter_ms(_atoi64(text.c_str()) - sent_at));
            if (wait_log_starting(app, text_received, received++).empty()) return fail(app, "no reply");
        }
    }
    DWORD exit_code = 0;
    if (!app.close(&exit_code) || exit_code != 0) return fail(app, "qel-ai did not close cleanly");

    printf("long_chat_bench: exchanges of %zu + %zu bytes, a 4,096-token context, %lu run(s) each\n\n",
           user_bytes, assistant_bytes, repeat);
    char what[96];
    snprintf(what, sizeof what, "Send to the request on the wire: 20 against %lu exchanges", exchanges);
    print_pair(what, summarise(send_twenty), summarise(send_long), send_target);
    snprintf(what, sizeof what, "Opening a chat (click to shown): 50 against %lu exchanges", exchanges);
    print_pair(what, summarise(open_fifty), summarise(open_long), open_target);
    return 0;
}
