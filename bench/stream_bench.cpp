// stream_bench.exe: a long reply streamed by the test engine at full speed into the real qel-ai
// window. For a reply of many short events with line breaks and for one paragraph without any, it
// measures the delay from the engine's last event (a QueryPerformanceCounter count the engine
// writes, one clock for the whole machine) to the turn stored in the chat file, and the longest
// stall of the window's message loop (a WM_NULL round trip every 10 ms) while the reply streams and
// while it is stored. A separate run of each samples the transcript to show that streaming only
// appends: the text above the reply never changes and every sample of the reply begins the next.
// First, the cost of storing a reply, shown formatted, for the reply with line breaks and for 64 KiB
// of Markdown: the longest stall of a ping still waiting when the turn reached the chat file, for
// the first exchange of a new chat, for the 16th exchange of a chat of Markdown replies (the most a
// chat holds), and the floor: building the reply's RTF and handing it to an empty rich edit control
// of the transcript's size in this process.
// Then a reply of as many events of thinking (the engine's own field) before a short answer: the
// window shows the thinking as it streams, so its longest stall is measured the same way.
// Prints figures; the targets are no stall over 100 ms while streaming, answer or thinking, and
// storing at the end of the long chat within 1.2x the first exchange and 1.5x the floor. Needs a
// display (under Wine, Xvfb).
//   stream_bench [--events N] [--paragraph-bytes B] [--repeat R]
//     N 4..4096 content events (default 4000), B 16..65536 (default 65536), R 1..6 runs (default 3)
// Exit codes: 0 figures printed, 1 a run failed (program, engine, reply not stored as sent, or the
// transcript rebuilt while streaming), 2 usage.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include <richedit.h>

#include "app/ui/transcript/rtf.h"
#include "bench/bench_util.h"
#include "tests/support/test_support.h"
#include "tests/ui/chat_driver.h"
#include "tests/ui/ui_driver.h"

namespace {

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;
constexpr unsigned long default_events = 4000, max_events = 4096;
constexpr unsigned long default_paragraph = 65536, max_paragraph = 65536;
constexpr unsigned long default_repeat = 3, max_repeat = 6;  // 2R long chats stay within the 32 tabs
constexpr double stall_target_ms = 100.0;
constexpr double long_chat_target = 1.2, floor_target = 1.5;
// The longest chat the program holds: 15 exchanges stored, the timed one the 16th; the stored text
// and the message stay within the 65,536 bytes a request may carry.
constexpr size_t long_chat_exchanges = 15;
constexpr size_t long_chat_reply_bytes = 4000;
constexpr size_t markdown_section_bytes = 2048;
constexpr DWORD ping_interval_ms = 10;
constexpr DWORD ping_timeout_ms = 30000;
constexpr DWORD sample_interval_ms = 15;
constexpr DWORD reply_timeout_ms = 180000;  // a safety net only
constexpr size_t event_bytes = 16;
constexpr size_t events_per_line = 4;
constexpr wchar_t text_received[] = L"Reply received";
constexpr wchar_t text_waiting[] = L"Waiting for reply...";

constexpr char thought_answer[] = "Done.";

struct Reply {
    const char* name;
    std::string piece;  // repeated; one event is `event_bytes` of it
    size_t repeat;
    bool thinking = false;  // the pieces are the model's thinking, before the answer `thought_answer`
    std::string repeated() const {
        std::string t;
        for (size_t i = 0; i < repeat; ++i)
            t += piece;
        return t;
    }
    // The answer as stored, and the thinking (without white space at its end).
    std::string text() const { return thinking ? thought_answer : repeated(); }
    std::string thought() const {
        if (!thinking) return {};
        std::string t = repeated();
        while (!t.empty() && (t.back() == '\n' || t.back() == ' '))
            t.pop_back();
        return t;
    }
    size_t events() const { return piece.size() * repeat / event_bytes; }
};

// The piece as a setting value: the engine reads \n as a line break.
std::string setting_text(const std::string& piece) {
    std::string out;
    for (char c : piece)
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

struct FileStamp {
    bool exists = false;
    uint64_t size = 0;
    FILETIME written{};
    bool operator==(const FileStamp& o) const {
        return exists == o.exists && size == o.size && CompareFileTime(&written, &o.written) == 0;
    }
};

FileStamp stamp(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    FileStamp s;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return s;
    s.exists = true;
    s.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    s.written = data.ftLastWriteTime;
    return s;
}

// WM_NULL round trips to the window every 10 ms on a thread of its own, each with its start.
class LoopPinger {
public:
    explicit LoopPinger(HWND window) : window_(window), thread_([this] { run(); }) {}
    ~LoopPinger() { stop(); }
    LoopPinger(const LoopPinger&) = delete;
    LoopPinger& operator=(const LoopPinger&) = delete;

    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    struct Ping {
        int64_t start;
        int64_t end;
        double ms;
        bool answered;
    };
    const std::vector<Ping>& pings() const { return pings_; }  // after stop()

private:
    void run() {
        while (!stopping_) {
            int64_t start = counter();
            DWORD_PTR ignored = 0;
            bool answered =
                SendMessageTimeoutW(window_, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, ping_timeout_ms, &ignored) != 0;
            int64_t end = counter();
            double ms = counter_ms(end - start);
            pings_.push_back({start, end, ms, answered});
            if (ms < ping_interval_ms) Sleep(static_cast<DWORD>(ping_interval_ms - ms));
        }
    }

    HWND window_;
    std::atomic<bool> stopping_{false};
    std::vector<Ping> pings_;
    std::thread thread_;  // last: starts once the rest is ready
};

struct RunFigures {
    double end_to_stored_ms = 0;
    double stall_streaming_ms = 0;  // pings started before the engine's last event
    double stall_overall_ms = 0;    // from Send until the stored turn has been shown
    double show_ms = 0;             // from the turn on disk until the window shows it (answers again)
    double stall_storing_ms = 0;    // pings still waiting when the turn reached the chat file, or later
    size_t pings = 0;
    std::wstring reply_line;
};

struct Bench {
    QelApp app;
    FakeEngine engine;
    std::wstring storage_root;
    std::wstring end_file;

    bool fail(const char* what) {
        fprintf(stderr, "stream_bench: %s\n  log: %ls\n", what, app.log().c_str());
        return false;
    }

    bool connect(const Reply& reply) {
        std::vector<std::string> settings = {"reply=" + setting_text(reply.piece),
                                             "reply_repeat=" + std::to_string(reply.repeat)};
        if (reply.thinking)
            settings = {"thinking=" + setting_text(reply.piece),
                        "thinking_repeat=" + std::to_string(reply.repeat),
                        std::string("reply=") + thought_answer};
        settings.push_back("token_bytes=" + std::to_string(event_bytes));
        settings.push_back("stream_end_file=" + utf8(end_file));
        if (!engine.start(settings)) {
            fprintf(stderr, "stream_bench: the test engine did not start: %s\n", engine.output().c_str());
            return false;
        }
        return (app.set_port(std::to_wstring(engine.port())) && app.wait_title(L"qel-ai: Connected")) ||
               fail("the window did not connect to the test engine");
    }

    static std::wstring long_chat_title(int n) { return L"Long chat " + std::to_wstring(n + 1); }

    // A new chat, or long chat `tab`, with the message typed; gives its file.
    bool chat_with_message(std::wstring* chat_file, int tab = -1) {
        if (tab < 0 && !app.command(id_new)) return fail("New failed");
        if (tab >= 0) {
            const std::vector<TreeItem> tree = read_tree(app);
            const int item = find_tree_item(tree, long_chat_title(tab), find_tree_item(tree, L"General"));
            if (item < 0 || !select_tree_item(app, tree[static_cast<size_t>(item)].handle))
                return fail("the long chat could not be opened");
        }
        if (!type_message(app, L"Please write a long answer."))
            return fail("the message box did not take the text");
        *chat_file = storage_root + L"\\chats\\" + wide(session_chat(app.settings_path())) + L".json";
        return true;
    }

    // Sends, then waits for the chat file to change. `while_waiting` runs between polls and is
    // given a test of whether the reply is still unstored.
    template <typename Poll>
    bool send_and_wait_stored(const std::wstring& chat_file, int64_t* stored_at, Poll while_waiting) {
        DeleteFileW(end_file.c_str());
        if (!app.command(id_send)) return fail("Send failed");
        const FileStamp before = stamp(chat_file);  // the draft was saved by the send itself
        if (log_lines_starting(app, text_waiting).empty()) return fail("the send was not accepted");
        auto unstored = [&] { return stamp(chat_file) == before; };
        const ULONGLONG give_up = GetTickCount64() + reply_timeout_ms;
        while (unstored()) {
            if (GetTickCount64() > give_up) return fail("the reply was not stored in time");
            while_waiting(unstored);
            Sleep(1);
        }
        *stored_at = counter();
        return true;
    }

    bool check_stored(const std::wstring& chat_file, const Reply& reply, size_t turns = 0) {
        std::string id = utf8(chat_file.substr(chat_file.find_last_of(L'\\') + 1));
        id.resize(id.size() - 5);
        StoredChat chat;
        if (!read_chat(storage_root, id, &chat) || chat.turns.size() % 2 != 0 || chat.turns.empty() ||
            chat.turns.back().content != reply.text() || chat.turns.back().reasoning != reply.thought() ||
            (turns && chat.turns.size() != turns))
            return fail("the stored turn is not the reply as sent");
        return true;
    }

    bool engine_end(int64_t* at) {
        std::string text;
        if (!wait_until([&] { return read_file(end_file, &text) && !text.empty(); }))
            return fail("the engine did not note the end of its stream");
        *at = _atoi64(text.c_str());
        return true;
    }

    bool timed_run(const Reply& reply, RunFigures* figures, int tab = -1) {
        std::wstring chat_file;
        if (!chat_with_message(&chat_file, tab)) return false;
        int64_t sent_at = counter(), stored_at = 0, ended_at = 0;
        LoopPinger pinger(app.window());
        if (!send_and_wait_stored(chat_file, &stored_at, [](auto&) {})) return false;
        // The turn is on disk inside the handler that then shows it; one more round trip waits for it.
        DWORD_PTR ignored = 0;
        SendMessageTimeoutW(app.window(), WM_NULL, 0, 0, SMTO_NORMAL, ping_timeout_ms, &ignored);
        figures->show_ms = counter_ms(counter() - stored_at);
        pinger.stop();
        const size_t turns = tab < 0 ? 2 : 2 * (long_chat_exchanges + 1);
        if (!engine_end(&ended_at) || !check_stored(chat_file, reply, turns)) return false;

        figures->end_to_stored_ms = counter_ms(stored_at - ended_at);
        for (const LoopPinger::Ping& p : pinger.pings()) {
            if (!p.answered) return fail("the window did not answer a WM_NULL");
            if (p.start < sent_at) continue;
            figures->stall_overall_ms = std::max(figures->stall_overall_ms, p.ms);
            if (p.start < ended_at) figures->stall_streaming_ms = std::max(figures->stall_streaming_ms, p.ms);
            // The turn is written inside the handler that stores and shows it: a ping waiting then waits
            // for that handler, not for the reply's last appends.
            if (p.end >= stored_at) figures->stall_storing_ms = std::max(figures->stall_storing_ms, p.ms);
            ++figures->pings;
        }
        std::vector<std::wstring> lines = log_lines_starting(app, text_received);
        figures->reply_line = lines.empty() ? L"(no reply line)" : lines.back();
        return true;
    }

    // Samples the transcript while the reply streams. Above the reply, the text never changes; the
    // reply part is the placeholder or a beginning of the reply, each sample's the start of the next.
    bool sampled_run(const Reply& reply, size_t* samples, size_t* growths) {
        std::wstring chat_file;
        if (!chat_with_message(&chat_file)) return false;
        const std::wstring head = L"You\rPlease write a long answer.\r\rAssistant\r";
        std::wstring reply_shown;
        for (char c : reply.text())
            reply_shown.push_back(c == '\n' ? L'\r' : static_cast<wchar_t>(c));
        // Shown formatted, a paragraph ends without the spaces it was written with.
        std::wstring reply_formatted = reply_shown;
        while (!reply_formatted.empty() && reply_formatted.back() == L' ')
            reply_formatted.pop_back();
        std::wstring previous;
        bool consistent = true;
        ULONGLONG next_sample = 0;
        *samples = *growths = 0;
        int64_t stored_at = 0;
        auto sample = [&](auto& unstored) {
            if (GetTickCount64() < next_sample || !consistent) return;
            next_sample = GetTickCount64() + sample_interval_ms;
            std::wstring text = transcript_text(app);
            // The turn is saved before it is shown: a sample taken after the save may be the stored turns.
            if (!unstored()) return;
            ++*samples;
            std::wstring part = text.starts_with(head) ? text.substr(head.size()) : L"<head changed>";
            if (part == text_waiting) return;
            if (!reply_shown.starts_with(part) || !part.starts_with(previous)) {
                consistent = false;
                fprintf(stderr, "stream_bench: transcript sample %zu of %zu units is no continuation\n",
                        *samples, text.size());
                return;
            }
            *growths += part.size() > previous.size();
            previous = part;
        };
        if (!send_and_wait_stored(chat_file, &stored_at, sample)) return false;
        if (!consistent) return fail("the transcript was rebuilt or changed while the reply streamed");
        return wait_until([&] { return transcript_text(app).starts_with(head + reply_formatted); }) ||
               fail("the stored reply is not shown");
    }
};

// A reply of the long chat: a few hundred words of the Markdown a model writes.
std::string markdown_reply(size_t n, size_t bytes) {
    std::string text = "## Step " + std::to_string(n) +
                       "\n\nKeep the dough at **24 to 26 C** and check it every `30` minutes. A few more "
                       "sentences explain why, in plain words, with *some emphasis* where it helps.\n\n";
    for (int i = 1; i <= 6; ++i)
        text += "- point " + std::to_string(i) + ": fold, rest, and look for bubbles at the edges\n";
    text += "\n```python\nfor fold in range(4):\n    stretch(dough)\n    rest(minutes=30)\n```\n\n";
    text += "| Stage | Time |\n|---|---:|\n| Bulk | 4 h |\n| Cold | 12 h |\n\n";
    while (text.size() < bytes)
        text += "Another paragraph of advice follows, so the reply is as long as a real one. ";
    return text;
}

// The floor of storing a reply: its RTF built and handed to an empty, visible rich edit control of
// the transcript's size in this process.
class FloorControl {
public:
    explicit FloorControl(HWND transcript) {
        library_ = LoadLibraryW(L"msftedit.dll");
        RECT r{};
        GetWindowRect(transcript, &r);
        host_ = CreateWindowExW(0, L"STATIC", L"", WS_POPUP | WS_VISIBLE, 0, 0, r.right - r.left,
                                r.bottom - r.top, nullptr, nullptr, nullptr, nullptr);
        style_ = static_cast<DWORD>(GetWindowLongW(transcript, GWL_STYLE));
        size_ = {r.right - r.left, r.bottom - r.top};
    }
    ~FloorControl() {
        if (host_) DestroyWindow(host_);
        if (library_) FreeLibrary(library_);
    }
    FloorControl(const FloorControl&) = delete;
    FloorControl& operator=(const FloorControl&) = delete;

    // Milliseconds for one reply, in a new control each time; negative when no control was made.
    double time(const std::string& reply) {
        HWND control = CreateWindowExW(0, MSFTEDIT_CLASS, L"", (style_ | WS_CHILD | WS_VISIBLE) & ~WS_POPUP,
                                       0, 0, size_.cx, size_.cy, host_, nullptr, nullptr, nullptr);
        if (!control) return -1;
        const int64_t start = counter();
        RtfBuilder rtf;
        rtf.run(L"Assistant\r\n", RunStyle::label_assistant);
        rtf.markdown(reply.data(), reply.size());
        SETTEXTEX replace = {ST_DEFAULT, CP_ACP};
        SendMessageW(control, EM_SETTEXTEX, reinterpret_cast<WPARAM>(&replace),
                     reinterpret_cast<LPARAM>(rtf.finish().c_str()));
        SendMessageW(control, EM_SETSEL, static_cast<WPARAM>(-1), -1);
        SendMessageW(control, EM_SCROLLCARET, 0, 0);
        const double ms = counter_ms(counter() - start);
        DestroyWindow(control);
        return ms;
    }

private:
    HMODULE library_ = nullptr;
    HWND host_ = nullptr;
    DWORD style_ = 0;
    SIZE size_{};
};

int usage() {
    fprintf(stderr, "usage: stream_bench [--events 4..%lu] [--paragraph-bytes 16..%lu] [--repeat 1..%lu]\n",
            max_events, max_paragraph, max_repeat);
    return exit_usage;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    unsigned long events = default_events, paragraph = default_paragraph, repeat = default_repeat;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) return usage();
        bool ok = !wcscmp(argv[i], L"--events") ? parse_count(argv[i + 1], 4, max_events, &events)
                  : !wcscmp(argv[i], L"--paragraph-bytes")
                      ? parse_count(argv[i + 1], 16, max_paragraph, &paragraph)
                  : !wcscmp(argv[i], L"--repeat") ? parse_count(argv[i + 1], 1, max_repeat, &repeat)
                                                  : false;
        if (!ok) return usage();
    }

    // A line is four events; the paragraph has none.
    const std::string line = "Four pieces of sixteen bytes make one line of this reply, done.\n";
    static_assert(sizeof "Four pieces of sixteen bytes make one line of this reply, done.\n" - 1 ==
                  event_bytes * events_per_line);
    const Reply replies[] = {
        {"events with line breaks", line, events / events_per_line},
        {"one paragraph", "paragraph text, ", paragraph / event_bytes},
        {"thinking with line breaks", line, events / events_per_line, true},
    };
    // 64 KiB of the Markdown a model writes: 32 sections of 2 KiB.
    std::string section = markdown_reply(1, markdown_section_bytes);
    section.resize(markdown_section_bytes - 2);
    section += "\n\n";
    const Reply markdown = {"Markdown", section, 32};
    const Reply* stored_replies[] = {&replies[0], &markdown};

    TempFolder local;
    Bench bench;
    bench.storage_root = local.path() + L"\\qel-ai";
    bench.end_file = local.file(L"stream-end.txt");
    // One long chat of Markdown replies per timed run, open in tabs 0.. at the start.
    const std::string workspace = numbered_id(0xA0);
    std::vector<StoredTurn> long_turns;
    for (size_t i = 0; i < long_chat_exchanges; ++i) {
        long_turns.push_back({"user", "What is step " + std::to_string(i + 1) + "?"});
        long_turns.push_back({"assistant", markdown_reply(i + 1, long_chat_reply_bytes)});
    }
    std::vector<std::string> long_chats;
    bool prepared = !local.path().empty() && write_workspace(bench.storage_root, {workspace, "General", ""});
    for (unsigned long r = 0; prepared && r < 2 * repeat; ++r) {
        long_chats.push_back(numbered_id(static_cast<unsigned>(r + 1)));
        prepared = write_chat(bench.storage_root,
                              {long_chats.back(), workspace,
                               utf8(Bench::long_chat_title(static_cast<int>(r))), "", long_turns});
    }
    // Thinking asked for, so the engine streams it in its own field.
    if (!prepared || !write_chat_settings(local.path(), long_chats.front(), long_chats) ||
        !WritePrivateProfileStringW(L"generation", L"thinking", L"on",
                                    (bench.storage_root + L"\\settings.ini").c_str())) {
        fprintf(stderr, "stream_bench: cannot prepare a storage folder (Windows error %lu)\n",
                GetLastError());
        return exit_failure;
    }
    if (!bench.app.start(local.path())) {
        fprintf(stderr, "stream_bench: qel-ai did not start: %ls\n", bench.app.failure().c_str());
        return exit_failure;
    }

    printf(
        "stream_bench: replies streamed at full speed by the test engine into the qel-ai window, %lu timed "
        "run(s) each\n",
        repeat);
    bool within_target = true;

    // Storing a reply: first exchange, 16th exchange, floor.
    for (size_t which = 0; which < std::size(stored_replies); ++which) {
        const Reply& reply = *stored_replies[which];
        if (!bench.connect(reply)) return exit_failure;
        std::vector<double> first, long_chat, floor;
        RunFigures figures;
        for (unsigned long r = 0; r < repeat; ++r) {
            figures = {};
            if (!bench.timed_run(reply, &figures, static_cast<int>(which * repeat + r))) return exit_failure;
            long_chat.push_back(figures.stall_storing_ms);
            figures = {};
            if (!bench.timed_run(reply, &figures)) return exit_failure;
            first.push_back(figures.stall_storing_ms);
        }
        FloorControl control(find_child(bench.app.window(), L"RichEdit50W"));
        for (unsigned long r = 0; r < repeat; ++r) {
            double ms = control.time(reply.text());
            if (ms < 0) {
                fprintf(stderr, "stream_bench: no rich edit control for the floor\n");
                return exit_failure;
            }
            floor.push_back(ms);
        }
        const double m_first = summarise(first).median, m_long = summarise(long_chat).median;
        const double m_floor = summarise(floor).median;
        const bool long_ok = m_long <= long_chat_target * m_first,
                   floor_ok = m_long <= floor_target * m_floor;
        within_target = within_target && long_ok && floor_ok;
        printf("\n  storing a reply of %s (%zu bytes, %zu events):\n", reply.name, reply.text().size(),
               reply.events());
        printf("    %-52s median %8.1f ms  max %8.1f ms\n", "longest stall, first exchange of a new chat",
               m_first, *std::max_element(first.begin(), first.end()));
        printf("    %-52s median %8.1f ms  max %8.1f ms\n",
               "longest stall, 16th exchange of a full Markdown chat", m_long,
               *std::max_element(long_chat.begin(), long_chat.end()));
        printf("    %-52s median %8.1f ms  max %8.1f ms\n", "floor: its RTF into an empty control", m_floor,
               *std::max_element(floor.begin(), floor.end()));
        printf("    16th / first exchange: %.2fx (target %.1fx) %s; 16th / floor: %.2fx (target %.1fx) %s\n",
               m_long / m_first, long_chat_target, long_ok ? "holds" : "MISSED", m_long / m_floor,
               floor_target, floor_ok ? "holds" : "MISSED");
    }

    double answer_stall = 0;  // the worst while the reply with line breaks streams its answer
    for (const Reply& reply : replies) {
        if (!bench.connect(reply)) return exit_failure;
        std::vector<double> delays, streaming, overall, showing;
        RunFigures figures;
        for (unsigned long r = 0; r < repeat; ++r) {
            figures = {};
            if (!bench.timed_run(reply, &figures)) return exit_failure;
            delays.push_back(figures.end_to_stored_ms);
            streaming.push_back(figures.stall_streaming_ms);
            overall.push_back(figures.stall_overall_ms);
            showing.push_back(figures.show_ms);
        }
        // The thinking folds once the answer begins: the transcript is not one growing text.
        size_t samples = 0, growths = 0;
        if (!reply.thinking && !bench.sampled_run(reply, &samples, &growths)) return exit_failure;

        const double worst_streaming = *std::max_element(streaming.begin(), streaming.end());
        if (&reply == &replies[0]) answer_stall = worst_streaming;
        const double worst_overall = *std::max_element(overall.begin(), overall.end());
        within_target = within_target && worst_streaming <= stall_target_ms;
        printf("\n  %s: %zu events, %zu bytes\n", reply.name, reply.events(), reply.repeated().size());
        printf("    %-52s median %8.1f ms  max %8.1f ms\n",
               "engine's last event to the turn in the chat file", summarise(delays).median,
               *std::max_element(delays.begin(), delays.end()));
        printf("    %-52s median %8.1f ms  max %8.1f ms\n", "longest message-loop stall while streaming",
               summarise(streaming).median, worst_streaming);
        printf("    %-52s median %8.1f ms  max %8.1f ms\n", "longest stall including storing and showing it",
               summarise(overall).median, worst_overall);
        printf("    %-52s median %8.1f ms  max %8.1f ms\n",
               "turn in the chat file to the window answering again", summarise(showing).median,
               *std::max_element(showing.begin(), showing.end()));
        printf("    no stall over %.0f ms while streaming: %s\n", stall_target_ms,
               worst_streaming <= stall_target_ms ? "holds" : "MISSED");
        printf("    last run: %zu pings; the window logged \"%ls\"\n", figures.pings,
               figures.reply_line.c_str());
        if (reply.thinking) {
            printf("    thinking / answer text of as many events: worst stall %.1f ms / %.1f ms\n",
                   worst_streaming, answer_stall);
            continue;
        }
        printf(
            "    transcript: %zu samples while streaming, %zu of them longer than the one before, all "
            "continuing it; never rebuilt\n",
            samples, growths);
    }
    printf("\n  all targets: %s\n", within_target ? "hold" : "MISSED");
    DWORD exit_code = 0;
    if (!bench.app.close(&exit_code) || exit_code != 0) {
        fprintf(stderr, "stream_bench: qel-ai did not close cleanly\n");
        return exit_failure;
    }
    return 0;
}
