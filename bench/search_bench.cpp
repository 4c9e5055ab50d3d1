// search_bench.exe: Find in chats over a full storage folder (64 workspaces and N chats of about
// 30 KB, saved through the program's own storage functions). In this process, the search the
// window's worker runs for a query that matches nothing, against the floor of opening and reading
// the same chat files the same way (target: at most 1.5x), and for a query that matches nearly
// every chat. Then in the real window: from Enter in the search box to the first result row on
// screen, for both queries. Prints figures; asserts nothing. Needs a display (under Wine, Xvfb).
//   search_bench [--chats N] [--repeat R]    N 1..20000 (default 1024), R 1..100 (default 5)
// Exit codes: 0 figures printed, 1 a storage operation or a run of the program failed, 2 usage.
#include "app/search/search.h"
#include "bench/bench_chats.h"
#include "tests/ui/library_driver.h"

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
constexpr wchar_t no_match_query[] = L"zeppelin";
constexpr wchar_t common_query[] = L"Starter";  // in one question of eight: nearly every chat

// The snapshot the window hands its worker, from the index storage_open builds.
bool snapshot(const std::wstring& root, SearchJob* job) {
    std::unique_ptr<StorageRoot> storage(new StorageRoot());
    if (!storage_open(storage.get(), root.c_str())) {
        storage_failure("storage_open", *storage);
        return false;
    }
    wcsncpy(job->root, storage->root, search_root_capacity - 1);
    job->entries.resize(storage->chats.size());
    for (uint64_t i = 0; i < storage->chats.size(); ++i) {
        SearchEntry& entry = job->entries[i];
        memcpy(entry.id, storage->chats[i].id, storage_id_capacity);
        memcpy(entry.workspace, storage->chats[i].workspace, storage_id_capacity);
        entry.title = wide(storage->chats[i].title);
    }
    storage_close(storage.get());
    return true;
}

// The floor: each chat file opened, its size and time taken and its bytes read, as the search does.
bool read_floor(const SearchJob& job, uint64_t* bytes) {
    std::vector<char> buffer;
    *bytes = 0;
    for (const SearchEntry& entry : job.entries) {
        const std::wstring path = std::wstring(job.root) + L"\\chats\\" + wide(entry.id) + L".json";
        qel::UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        BY_HANDLE_FILE_INFORMATION information;
        if (!file || !GetFileInformationByHandle(file.get(), &information)) return false;
        const DWORD size = information.nFileSizeLow;
        if (buffer.size() < size + 1) buffer.resize(size + 1);
        DWORD read = 0;
        if (!ReadFile(file.get(), buffer.data(), size, &read, nullptr) || read != size) return false;
        *bytes += size;
    }
    return true;
}

// Enter in the box with `query` typed, until the first row shows in the tree's place; then Escape.
bool time_to_rows(QelApp& app, const wchar_t* query, double* ms, int* rows) {
    HWND box = app.control(id_search_box), list = app.control(id_search_results);
    if (!app.command(id_find_in_chats) || !set_text(box, query)) return false;
    const double start = now_ms();
    if (!post_key(box, VK_RETURN)) return false;
    const double end = start + ui_wait_timeout_ms;
    for (;;) {
        if (IsWindowVisible(list) && (*rows = list_row_count(list)) > 0) break;
        if (now_ms() > end) return false;
        Sleep(1);
    }
    *ms = now_ms() - start;
    return post_key(box, VK_ESCAPE) &&
           wait_until([&] { return !IsWindowVisible(list) && IsWindowVisible(app.control(100)); });
}

int usage() {
    fprintf(stderr, "usage: search_bench [--chats 1..%lu] [--repeat 1..%lu]\n", bench_most_chats, max_repeat);
    return exit_usage;
}

void print_row(const char* label, const Figures& f) {
    printf("  %-50s %9.1f ms %9.1f ms\n", label, f.median, f.min);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    unsigned long chats = 1024;
    unsigned long repeat = default_repeat;
    if (!parse_chats_and_repeat(argc, argv, bench_most_chats, max_repeat, &chats, &repeat)) return usage();

    TempFolder full;
    if (full.path().empty() || !write_bench_settings(full.path())) {
        fprintf(stderr, "search_bench: cannot prepare a storage folder (Windows error %lu)\n",
                GetLastError());
        return exit_failure;
    }
    const std::wstring root = full.path() + L"\\qel-ai";
    uint64_t text_bytes = 0;
    if (int failed = fill_storage(root, chats, &text_bytes)) return failed;

    SearchJob job;
    if (!snapshot(root, &job)) return exit_failure;
    // Search and floor take turns, so both see the same state of the file cache.
    std::vector<double> none_runs, common_runs, floor_runs;
    uint64_t file_bytes = 0;
    size_t none_hits = 0, common_hits = 0;
    for (unsigned long r = 0; r < repeat; ++r) {
        double start = now_ms();
        if (!read_floor(job, &file_bytes)) {
            fprintf(stderr, "search_bench: reading the chat files failed (Windows error %lu)\n",
                    GetLastError());
            return exit_failure;
        }
        floor_runs.push_back(now_ms() - start);
        job.query = no_match_query;
        start = now_ms();
        search_run(&job);
        none_runs.push_back(now_ms() - start);
        none_hits = job.hits.size();
        job.query = common_query;
        start = now_ms();
        search_run(&job);
        common_runs.push_back(now_ms() - start);
        common_hits = job.hits.size();
        if (job.unreadable != 0) {
            fprintf(stderr, "search_bench: the search could not read %u chat files\n", job.unreadable);
            return exit_failure;
        }
    }

    // The window: the same folder, the same queries, seen from outside.
    std::vector<double> none_shown, common_shown;
    int none_rows = 0, common_rows = 0;
    {
        QelApp app;
        if (!app.start(full.path())) {
            fprintf(stderr, "search_bench: qel-ai did not start: %ls\n", app.failure().c_str());
            return exit_failure;
        }
        for (unsigned long r = 0; r < repeat; ++r) {
            double ms = 0;
            if (!time_to_rows(app, no_match_query, &ms, &none_rows)) {
                fprintf(stderr, "search_bench: no result row showed for \"%ls\"\n", no_match_query);
                return exit_failure;
            }
            none_shown.push_back(ms);
            if (!time_to_rows(app, common_query, &ms, &common_rows)) {
                fprintf(stderr, "search_bench: no result row showed for \"%ls\"\n", common_query);
                return exit_failure;
            }
            common_shown.push_back(ms);
        }
        DWORD exit_code = 0;
        if (!app.close(&exit_code) || exit_code != 0) {
            fprintf(stderr, "search_bench: qel-ai did not close cleanly\n");
            return exit_failure;
        }
    }

    const Figures none_figures = summarise(none_runs), floor_figures = summarise(floor_runs);
    const double ratio = none_figures.median / floor_figures.median;
    // Each search beside the floor read just before it: on a busy machine both see the same load.
    std::vector<double> pair_ratios;
    for (size_t r = 0; r < none_runs.size(); ++r)
        pair_ratios.push_back(none_runs[r] / floor_runs[r]);
    const Figures pairs = summarise(pair_ratios);
    printf("search_bench: %zu chat files, %.1f MB (%.1f KB each, %.1f KB of text)\n", job.entries.size(),
           static_cast<double>(file_bytes) / 1e6,
           static_cast<double>(file_bytes) / 1e3 / static_cast<double>(job.entries.size()),
           static_cast<double>(text_bytes) / 1e3 / static_cast<double>(chats));
    printf("  %-50s %9s    %9s    (%lu runs)\n", "", "median", "min", repeat);
    print_row("floor: open and read every chat file", floor_figures);
    char label[96];
    snprintf(label, sizeof label, "search \"%ls\" (%zu chats match)", no_match_query, none_hits);
    print_row(label, none_figures);
    snprintf(label, sizeof label, "search \"%ls\" (%zu chats match)", common_query, common_hits);
    print_row(label, summarise(common_runs));
    printf("  %-50s %9.2fx   target at most %.1fx: %s\n", "no match / floor (medians)", ratio, target_ratio,
           ratio <= target_ratio ? "holds" : "MISSED");
    printf("  %-50s %9.2fx %9.2fx\n", "no match / floor, run by run (median, min)", pairs.median, pairs.min);
    snprintf(label, sizeof label, "window: Enter to first row, \"%ls\" (%d rows)", no_match_query, none_rows);
    print_row(label, summarise(none_shown));
    snprintf(label, sizeof label, "window: Enter to first row, \"%ls\" (%d rows)", common_query, common_rows);
    print_row(label, summarise(common_shown));
    return 0;
}
