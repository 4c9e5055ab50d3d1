// startup_bench.exe: the start-up time qel-ai reports ("Interface ready in %.1f ms.") with an empty
// storage folder and with a full one: 200 workspaces and N chats of 16 exchanges (about 50 KB each;
// 20,000 of them are about 1 GB), saved through the program's own storage functions, which leave the
// index of chat heads behind as the program does. Also, in this process, listing the full folder of
// chats and storage_open on it: start-up must cost little more than an empty start and the listing.
// Both folders get the same settings.ini with usable engine and model paths, so no setup screen
// opens, and both starts open an empty chat; a third start opens a chat of 16 exchanges, for what
// showing one adds. Prints figures; asserts nothing. Needs a display (under Wine, Xvfb).
//   startup_bench [--chats N] [--repeat R] [--folder DIR]    N 1..20000 (default 20000), R 1..100
// (default 5). With --folder the full storage is made in DIR and kept; a later run with the same DIR
// measures it again without filling it (the fill takes minutes).
// Exit codes: 0 figures printed, 1 a storage operation or a run of the program failed, 2 usage.
#include "bench/bench_chats.h"
#include "tests/support/test_support.h"
#include "tests/ui/ui_driver.h"

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int exit_usage = 2;
constexpr unsigned long default_repeat = 5;
constexpr unsigned long max_repeat = 100;
constexpr double target_ratio = 1.5;
constexpr size_t startup_workspaces = 200;
constexpr size_t startup_answer_bytes = 2800;  // 16 exchanges: about 50 KB a chat

// Lists the chats folder as start-up does, without reading a file; the files listed.
size_t list_chats(const std::wstring& root) {
    WIN32_FIND_DATAW entry;
    size_t files = 0;
    HANDLE find = FindFirstFileW((root + L"\\chats\\*.json").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return 0;
    do
        ++files;
    while (FindNextFileW(find, &entry));
    FindClose(find);
    return files;
}
constexpr std::wstring_view ready_prefix = L"Interface ready in ";

// The chats a full start opens as the last run's: an empty one (made when the folder has none), as the empty
// storage's start opens, so the two differ only in what the other chats cost; and one of 16 exchanges, for
// what showing it adds. Empty ids when the storage failed.
struct LastChats {
    char empty[storage_id_capacity] = "";
    char full[storage_id_capacity] = "";
};

LastChats last_chats(const std::wstring& root) {
    LastChats last;
    std::unique_ptr<StorageRoot> storage(new StorageRoot());
    UniqueChat chat = chat_allocate();
    if (!chat || !storage_open(storage.get(), root.c_str()) || storage->workspaces.empty()) return last;
    const ChatIndexEntry* filled = nullptr;
    for (const ChatIndexEntry& entry : storage_chats(*storage)) {
        const bool empty = strcmp(entry.title, chat_default_title) == 0;
        if (empty && !last.empty[0]) memcpy(last.empty, entry.id, storage_id_capacity);
        if (!empty && !filled) filled = &entry;
    }
    char workspace[storage_id_capacity] = "";
    if (filled) {
        memcpy(last.full, filled->id, storage_id_capacity);
        memcpy(workspace, filled->workspace, storage_id_capacity);  // the table grows below
    }
    // In the filled chat's workspace: with fewer chats than workspaces, others have none.
    if (filled && !last.empty[0] && chat_new(storage.get(), workspace, chat.get()))
        memcpy(last.empty, chat->id, storage_id_capacity);
    storage_close(storage.get());
    return last;
}

bool set_last_chat(const std::wstring& local_app_data, const char* id) {
    const std::wstring ini = local_app_data + L"\\qel-ai\\settings.ini";
    return WritePrivateProfileStringW(L"session", L"chat", wide(id).c_str(), ini.c_str()) != 0;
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
    fprintf(stderr, "usage: startup_bench [--chats 1..%lu] [--repeat 1..%lu] [--folder DIR]\n",
            bench_most_chats, max_repeat);
    return exit_usage;
}

void print_row(const char* label, const Figures& f) {
    printf("  %-46s %9.1f ms %9.1f ms\n", label, f.median, f.min);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    unsigned long chats = bench_most_chats;
    unsigned long repeat = default_repeat;
    const wchar_t* kept = nullptr;
    if (argc >= 3 && !wcscmp(argv[argc - 2], L"--folder")) {
        kept = argv[argc - 1];
        argc -= 2;
    }
    if (!parse_chats_and_repeat(argc, argv, bench_most_chats, max_repeat, &chats, &repeat)) return usage();

    TempFolder temporary;
    const std::wstring full_path = kept ? std::wstring(kept) : temporary.path();
    const std::wstring full_root = full_path + L"\\qel-ai";
    const bool filled = kept && list_chats(full_root) >= chats;
    if (full_path.empty() ||
        (kept && !CreateDirectoryW(kept, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) ||
        !write_bench_settings(full_path)) {
        fprintf(stderr, "startup_bench: cannot prepare a storage folder (Windows error %lu)\n",
                GetLastError());
        return exit_failure;
    }
    uint64_t text_bytes = 0;
    double fill_start = now_ms();
    if (!filled)
        if (int failed =
                fill_storage(full_root, chats, &text_bytes, startup_workspaces, startup_answer_bytes))
            return failed;
    double fill_ms = now_ms() - fill_start;
    const LastChats last = last_chats(full_root);
    if (!last.empty[0] || !last.full[0]) {
        fprintf(stderr, "startup_bench: cannot choose the chats a start opens\n");
        return exit_failure;
    }

    // Empty and full runs take turns, so both see the same state of the machine.
    std::vector<double> empty_reported, empty_seen, full_reported, full_seen, shown_reported, open_runs,
        list_runs;
    for (unsigned long r = 0; r < repeat; ++r) {
        TempFolder empty;  // a fresh one each time: the program fills it on its first start
        Run run{};
        if (empty.path().empty() || !write_bench_settings(empty.path()) || !run_once(empty.path(), &run))
            return exit_failure;
        empty_reported.push_back(run.reported_ms);
        empty_seen.push_back(run.seen_ms);
        if (!set_last_chat(full_path, last.empty) || !run_once(full_path, &run)) return exit_failure;
        full_reported.push_back(run.reported_ms);
        full_seen.push_back(run.seen_ms);
        if (!set_last_chat(full_path, last.full) || !run_once(full_path, &run)) return exit_failure;
        shown_reported.push_back(run.reported_ms);

        double start = now_ms();
        const size_t listed = list_chats(full_root);
        list_runs.push_back(now_ms() - start);
        if (listed < chats) {
            fprintf(stderr, "startup_bench: listed %zu chat files of %lu\n", listed, chats);
            return exit_failure;
        }

        std::unique_ptr<StorageRoot> storage(new StorageRoot());
        start = now_ms();
        int opened = storage_open(storage.get(), full_root.c_str());
        open_runs.push_back(now_ms() - start);
        if (!opened) return storage_failure("storage_open", *storage);
        // The empty chat a start opens is one more than the filled ones.
        if (storage->workspaces.size() != startup_workspaces || storage->chats.size() < chats ||
            storage->chats.size() > chats + 1 || storage->skipped_count != 0 || storage->chats_read > 1) {
            fprintf(
                stderr,
                "startup_bench: the full folder loaded %llu workspaces and %llu chats, skipped %llu, read "
                "%llu in full\n",
                static_cast<unsigned long long>(storage->workspaces.size()),
                static_cast<unsigned long long>(storage->chats.size()),
                static_cast<unsigned long long>(storage->skipped_count),
                static_cast<unsigned long long>(storage->chats_read));
            return exit_failure;
        }
        storage_close(storage.get());
    }

    Figures empty_figures = summarise(empty_reported), full_figures = summarise(full_reported);
    Figures open_figures = summarise(open_runs), list_figures = summarise(list_runs);
    double budget = target_ratio * (empty_figures.median + list_figures.median);
    printf(
        "startup_bench: qel-ai start-up, empty storage folder against %zu workspaces and %lu chats of %zu "
        "turns",
        startup_workspaces, chats, bench_chat_turns);
    if (filled)
        printf(" (kept from an earlier run)\n");
    else
        printf(" (%.1f KB of text per chat; fill took %.0f ms)\n",
               static_cast<double>(text_bytes) / 1e3 / static_cast<double>(chats), fill_ms);
    printf("  %-46s %9s    %9s    (%lu runs)\n", "", "median", "min", repeat);
    print_row("empty: reported (Interface ready in)", empty_figures);
    print_row("full: reported (Interface ready in)", full_figures);
    printf("  %-46s %9.1f ms\n", "full - empty (medians)", full_figures.median - empty_figures.median);
    print_row("full, its last chat of 16 exchanges: reported", summarise(shown_reported));
    print_row("listing the full folder of chats (in process)", list_figures);
    print_row("storage_open of the full folder (in process)", open_figures);
    print_row("empty: process start to ready, seen from here", summarise(empty_seen));
    print_row("full: process start to ready, seen from here", summarise(full_seen));
    printf("  full %.1f ms within %.1fx (empty + listing) = %.1f ms: %s\n", full_figures.median, target_ratio,
           budget, full_figures.median <= budget ? "holds" : "MISSED");
    return 0;
}
