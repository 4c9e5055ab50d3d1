// startup_bench.exe: the start-up time qel-ai reports ("Interface ready in %.1f ms.") with an empty
// storage folder and with a full one: 64 workspaces and N chats of 16 exchanges (about 30 KB each),
// saved through the program's own storage functions. Also storage_open on the same full folder,
// measured in this process, since loading the storage is the part of start-up that grows with it.
// Both folders get the same settings.ini with usable engine and model paths, so no setup screen
// opens. Prints figures; asserts nothing. Needs a display (under Wine, Xvfb).
//   startup_bench [--chats N] [--repeat R]    N 1..1024 (default 1024), R 1..100 (default 5)
// Exit codes: 0 figures printed, 1 a storage operation or a run of the program failed, 2 usage.
#include "app/storage/storage.h"
#include "bench/bench_util.h"
#include "tests/support/test_support.h"
#include "tests/ui/ui_driver.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;
constexpr unsigned long default_repeat = 5;
constexpr unsigned long max_repeat = 100;
// A short question and a long answer make an exchange; 16 of them come to about 30 KB.
constexpr size_t question_bytes = 300;
constexpr size_t answer_bytes = 1580;
constexpr double target_ratio = 1.5;
constexpr std::wstring_view ready_prefix = L"Interface ready in ";

uint64_t next_random(uint64_t* state) {
    const uint64_t value = mix(*state);
    *state += 0x9e3779b97f4a7c15u;
    return value;
}

constexpr const char* questions[] = {
    "How long should I let a sourdough starter rest before baking with it? ",
    "Can you explain why my loop gets slower when the list grows? ",
    "What is a good way to plan a three-day walk in the Jura in early autumn? ",
    "Which of these two contract clauses protects the tenant better, and why? ",
    "Summarise the main causes of the 1929 crash in plain words. ",
    "How do I keep tomato seedlings from growing tall and weak indoors? ",
    "Is a quantised 7B model good enough for summarising meeting notes? ",
    "Why does the caf\xc3\xa9 near the station close so early on Sundays? ",
};

constexpr const char* answers[] = {
    "A young starter is ready when it doubles within six to eight hours of a feed and smells pleasantly "
    "sour. ",
    "Each pass over the list compares every element with every other one, so the work grows with the square "
    "of its length. ",
    "Keep the first day short, about fifteen kilometres, so you learn how the ridge paths and your boots get "
    "on together. ",
    "The second clause names a fixed notice period, while the first leaves the date to the landlord's "
    "discretion. ",
    "Credit had grown faster than incomes for years, and many shares were bought with borrowed money "
    "\xe2\x80\x94 when prices fell, the loans were called in. ",
    "Seedlings stretch toward weak light; a lamp a hand's width above the leaves and a cooler room at night "
    "keep them compact. ",
    "For notes of a few pages it usually is: the summary keeps the decisions and owners, though it may miss "
    "a subtle point. ",
    "Many small businesses there are family-run and keep Sunday afternoons free, which the town council "
    "allows. ",
    "If you want a firmer rule of thumb, weigh the starter before and after a feed and note the times. ",
    "Sorting once and then walking the list in order turns the same job into one that grows only a little "
    "faster than the list. ",
};

// Text of about `target` bytes made of whole sentences from `pool`, different for every seed.
template <size_t N>
std::string sentences(const char* const (&pool)[N], uint64_t seed, size_t target) {
    std::string text;
    uint64_t state = seed;
    while (text.size() + 60 < target)
        text += pool[next_random(&state) % N];
    return text;
}

int storage_failure(const char* what, const StorageRoot& storage) {
    fprintf(stderr, "startup_bench: %s: %ls\n", what, storage.message);
    return exit_failure;
}

// 64 workspaces and `chats` chats through the program's own saves; the chats take turns among the
// workspaces. Gives 0 on success, else the exit code.
int fill_storage(const std::wstring& root, unsigned long chats, uint64_t* text_bytes) {
    std::unique_ptr<StorageRoot> storage(new StorageRoot());
    if (!storage_open(storage.get(), root.c_str())) return storage_failure("storage_open", *storage);
    for (size_t i = 0; i < workspace_capacity; ++i) {
        auto workspace = std::make_unique<Workspace>();
        snprintf(workspace->name, sizeof workspace->name, "Project %zu", i + 1);
        std::string prompt = "You help with project " + std::to_string(i + 1) +
                             ". Answer clearly and briefly, and say when you are unsure. " +
                             sentences(answers, 1000 + i, 300);
        snprintf(workspace->master_prompt, sizeof workspace->master_prompt, "%s", prompt.c_str());
        if (!workspace_save(storage.get(), workspace.get()))
            return storage_failure("workspace_save", *storage);
    }
    UniqueChat chat = chat_allocate();
    if (!chat) return storage_failure("chat_allocate", *storage);
    for (unsigned long c = 0; c < chats; ++c) {
        chat_clear(chat.get());
        const char* workspace = storage->workspaces[c % storage->workspace_count].id;
        if (!chat_new(storage.get(), workspace, chat.get())) return storage_failure("chat_new", *storage);
        uint64_t seed = c * history_turn_capacity;
        std::string title = questions[c % (sizeof questions / sizeof questions[0])];
        title.resize(std::min<size_t>(title.size() - 1, 60));  // without its trailing space
        snprintf(chat->title, sizeof chat->title, "%s", title.c_str());
        for (size_t t = 0; t < history_turn_capacity; ++t) {
            bool question = t % 2 == 0;
            std::string text = question ? sentences(questions, seed + t, question_bytes)
                                        : sentences(answers, seed + t, answer_bytes);
            if (!history_append(&chat->history, question ? role_user : role_assistant, text.c_str())) {
                fprintf(stderr, "startup_bench: a chat of %zu turns does not fit the history\n",
                        history_turn_capacity);
                return exit_failure;
            }
        }
        if (!chat_save(storage.get(), chat.get())) return storage_failure("chat_save", *storage);
        *text_bytes += chat->history.bytes;
    }
    chat_clear(chat.get());
    storage_close(storage.get());
    return 0;
}

// The settings both folders share: usable paths (never started here), so no setup screen opens.
bool write_bench_settings(const std::wstring& local_app_data) {
    std::wstring root = local_app_data + L"\\qel-ai", ini = root + L"\\settings.ini";
    std::wstring model = local_app_data + L"\\bench-model.gguf";
    CreateDirectoryW(root.c_str(), nullptr);
    return write_file(model, "") && write_file(ini, "\xFF\xFE") &&
           WritePrivateProfileStringW(L"engine", L"executable", product_binary(L"qel-ai.exe").c_str(),
                                      ini.c_str()) &&
           WritePrivateProfileStringW(L"engine", L"model", model.c_str(), ini.c_str());
}

struct Run {
    double reported_ms;  // what the program logs
    double seen_ms;      // from starting the process until the log says so, polled from here
};

// One start of qel-ai on `local_app_data`, closed again; false when anything went wrong.
bool run_once(const std::wstring& local_app_data, Run* run) {
    QelApp app;
    double start = now_ms();
    if (!app.start(local_app_data)) {
        fprintf(stderr, "startup_bench: qel-ai did not start: %ls\n", app.failure().c_str());
        return false;
    }
    run->seen_ms = now_ms() - start;
    run->reported_ms = -1;
    for (const std::wstring& line : app.log_lines())
        if (line.starts_with(ready_prefix)) run->reported_ms = _wtof(line.c_str() + ready_prefix.size());
    DWORD exit_code = 0;
    if (run->reported_ms < 0 || !app.close(&exit_code) || exit_code != 0) {
        fprintf(stderr, "startup_bench: qel-ai did not report its start-up time or did not close cleanly\n");
        return false;
    }
    return true;
}

int usage() {
    fprintf(stderr, "usage: startup_bench [--chats 1..%zu] [--repeat 1..%lu]\n", chat_index_capacity,
            max_repeat);
    return exit_usage;
}

void print_row(const char* label, const Figures& f) {
    printf("  %-46s %9.1f ms %9.1f ms\n", label, f.median, f.min);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    unsigned long chats = chat_index_capacity;
    unsigned long repeat = default_repeat;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) return usage();
        bool ok = !wcscmp(argv[i], L"--chats")    ? parse_count(argv[i + 1], 1, chat_index_capacity, &chats)
                  : !wcscmp(argv[i], L"--repeat") ? parse_count(argv[i + 1], 1, max_repeat, &repeat)
                                                  : false;
        if (!ok) return usage();
    }

    TempFolder full;
    if (full.path().empty() || !write_bench_settings(full.path())) {
        fprintf(stderr, "startup_bench: cannot prepare a storage folder (Windows error %lu)\n",
                GetLastError());
        return exit_failure;
    }
    const std::wstring full_root = full.path() + L"\\qel-ai";
    uint64_t text_bytes = 0;
    double fill_start = now_ms();
    if (int failed = fill_storage(full_root, chats, &text_bytes)) return failed;
    double fill_ms = now_ms() - fill_start;

    // Empty and full runs take turns, so both see the same state of the machine.
    std::vector<double> empty_reported, empty_seen, full_reported, full_seen, open_runs;
    for (unsigned long r = 0; r < repeat; ++r) {
        TempFolder empty;  // a fresh one each time: the program fills it on its first start
        Run run{};
        if (empty.path().empty() || !write_bench_settings(empty.path()) || !run_once(empty.path(), &run))
            return exit_failure;
        empty_reported.push_back(run.reported_ms);
        empty_seen.push_back(run.seen_ms);
        if (!run_once(full.path(), &run)) return exit_failure;
        full_reported.push_back(run.reported_ms);
        full_seen.push_back(run.seen_ms);

        std::unique_ptr<StorageRoot> storage(new StorageRoot());
        double start = now_ms();
        int opened = storage_open(storage.get(), full_root.c_str());
        open_runs.push_back(now_ms() - start);
        if (!opened) return storage_failure("storage_open", *storage);
        // The program adds a chat at its first start when its first workspace (in listing order) has
        // none, which happens with fewer chats than workspaces.
        if (storage->workspace_count != workspace_capacity || storage->chat_count < chats ||
            storage->chat_count > chats + 1 || storage->skipped_count != 0) {
            fprintf(stderr,
                    "startup_bench: the full folder loaded %llu workspaces and %llu chats, skipped %llu\n",
                    static_cast<unsigned long long>(storage->workspace_count),
                    static_cast<unsigned long long>(storage->chat_count),
                    static_cast<unsigned long long>(storage->skipped_count));
            return exit_failure;
        }
        storage_close(storage.get());
    }

    Figures empty_figures = summarise(empty_reported), full_figures = summarise(full_reported);
    Figures open_figures = summarise(open_runs);
    double budget = target_ratio * (empty_figures.median + open_figures.median);
    printf(
        "startup_bench: qel-ai start-up, empty storage folder against %zu workspaces and %lu chats of %zu "
        "turns (%.1f KB of text per chat; fill took %.0f ms)\n",
        workspace_capacity, chats, history_turn_capacity,
        static_cast<double>(text_bytes) / 1e3 / static_cast<double>(chats), fill_ms);
    printf("  %-46s %9s    %9s    (%lu runs)\n", "", "median", "min", repeat);
    print_row("empty: reported (Interface ready in)", empty_figures);
    print_row("full: reported (Interface ready in)", full_figures);
    printf("  %-46s %9.1f ms\n", "full - empty (medians)", full_figures.median - empty_figures.median);
    print_row("storage_open of the full folder (in process)", open_figures);
    print_row("empty: process start to ready, seen from here", summarise(empty_seen));
    print_row("full: process start to ready, seen from here", summarise(full_seen));
    printf("  full %.1f ms within %.1fx (empty + storage_open) = %.1f ms: %s\n", full_figures.median,
           target_ratio, budget, full_figures.median <= budget ? "holds" : "MISSED");
    return 0;
}
