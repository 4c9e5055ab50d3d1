// storage_bench.exe: storage figures on real files. Fills a fresh storage folder with 64 workspaces
// and N chats of 32 turns (about 30 KB each) through the program's own saves, then times
// storage_open against the floor of merely listing, reading and parsing the same files, and storing
// a reply in a chat of 10 MB (one save of the whole chat file). Prints figures; asserts nothing.
//   storage_bench [--chats N] [--repeat R]    N 1..20000 (default 1024), R 1..1000 (default 5)
// Exit codes: 0 figures printed, 1 a storage operation failed, 2 usage.
#include "app/storage/storage.h"
#include "bench/bench_util.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;
constexpr size_t default_chats = 1024;
constexpr size_t max_chats = 20000;
constexpr int default_repeat = 5;
constexpr int max_repeat = 1000;
// Each timed open must load exactly this many workspaces, or the run ends as a failure.
constexpr size_t bench_workspaces = 64;
constexpr size_t bench_turns = 32;
// An average, not a limit: prose adds whole sentences until it has at least 900 bytes, so a turn
// may end a little under or over 940.
constexpr size_t turn_target = 940;      // 32 turns: about 30 KB of text per chat
constexpr size_t big_turns = 4000;       // 2,000 exchanges
constexpr size_t big_turn_bytes = 2500;  // of them: 10 MB
constexpr int big_save_repeat = 20;
// Decides only the word printed beside the ratio. A missed target still exits with 0.
constexpr double open_target_ratio = 2.0;

// Works depth first, because RemoveDirectoryW only removes an empty folder. Results of the
// deletions are ignored, so a folder that does not exist is simply a call with no effect, which
// wmain relies on when it clears the path before creating it.
void remove_tree(const std::wstring& folder) {
    WIN32_FIND_DATAW found;
    qel::UniqueFind find(FindFirstFileW((folder + L"\\*").c_str(), &found));
    if (find) {
        do {
            // Every listing contains these two entries. Following them would recurse into the same
            // folder without end, or climb into its parent.
            if (!wcscmp(found.cFileName, L".") || !wcscmp(found.cFileName, L"..")) continue;
            std::wstring full = folder + L"\\" + found.cFileName;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                remove_tree(full);
            } else {
                DeleteFileW(full.c_str());
            }
        } while (FindNextFileW(find.get(), &found));
    }
    // The search handle keeps the folder open, so it has to be closed before the folder itself can
    // go.
    find.reset();
    RemoveDirectoryW(folder.c_str());
}

// The bench's storage folder under the temp folder, removed with all it holds.
struct BenchFolder {
    // Stays empty until wmain has created the folder, so an earlier return deletes nothing.
    std::wstring path;
    ~BenchFolder() {
        if (!path.empty()) remove_tree(path);
    }
};

// Each sentence ends with a space so that they can be joined as they are. Some hold UTF-8
// characters of two or three bytes, which is why prose_exact has to look for a character boundary.
constexpr const char* sentences[] = {
    "Start the dough the evening before, so the yeast has the whole night to work slowly in the fridge. ",
    "A quantised model trades a little accuracy for a much smaller file and far less memory. ",
    "The train from Z\xc3\xbcrich to Milan climbs through the Gotthard base tunnel in about twenty minutes. ",
    "When you profile the loop, look first at allocations: they often cost more than the arithmetic. ",
    "Tomatoes want full sun, deep watering twice a week and a stake before the plants grow heavy. ",
    "The treaty ended the war on paper, but the border disputes it left behind lasted for decades. ",
    "Try writing the opening paragraph last, once you know what the essay actually argues. ",
    "A context window of 4096 tokens holds roughly three thousand words of English conversation. ",
    "If the caf\xc3\xa9 is closed on Mondays, the bakery across the square opens at seven. ",
    "Use a lower temperature when you want the answer to stay close to the facts you supplied. ",
    "The function returns early when the buffer is empty, which keeps the main path easy to read. ",
    "Interest compounds: a small monthly saving started early outgrows a large one started late. ",
    "Her letters from the expedition describe the cold in more detail than the mountains themselves. ",
    "Rename the file only after the new contents are flushed; then a crash leaves one whole version. ",
    "For the sauce, soften the onions slowly \xe2\x80\x94 browning them quickly makes it bitter. ",
    "The naive approach compares every pair, which is fine for a hundred items and hopeless for a million. ",
    "Keep the meeting notes short: decisions, owners and dates are what people look for later. ",
    "Most of the museum's collection is in storage; only a tenth is ever on display at once. ",
    "Stretch before the run, not after, and increase the distance by no more than a tenth each week. ",
    "A good test names the behaviour it protects, so a failure explains itself without the code. ",
};
constexpr size_t sentence_count = sizeof sentences / sizeof sentences[0];

constexpr const char* topics[] = {
    "Overnight bread",  "Model sizes",     "Alpine trains",      "Profiling a loop", "Tomato plants",
    "The old treaty",   "Essay structure", "Context length",     "Weekend plans",    "Sampling settings",
    "Early returns",    "Saving early",    "Expedition letters", "Safe file writes", "Onion sauce",
    "Pairwise compare", "Meeting notes",   "Museum storage",     "Running plan",     "Naming tests",
};

// Varied English prose of about `target` bytes, whole sentences, different for every seed.
std::string prose(uint64_t seed, size_t target) {
    std::string text;
    uint64_t state = mix(seed);
    // The 40 is added on the left because the sizes are unsigned: target - 40 would wrap to a huge
    // number for a target below 40. As written, a target of 40 or less gives an empty text.
    while (text.size() + 40 < target) {  // ends within half a sentence of the target
        state = mix(state);
        text += sentences[state % sentence_count];
    }
    return text;
}

// Exactly `length` bytes of prose, cut at a character boundary.
std::string prose_exact(uint64_t seed, size_t length) {
    // The extra 200 bytes guarantee enough text to cut: prose stops no earlier than 160 bytes past
    // length, so text[length] exists and the resize only ever shortens. For 2500 there are at
    // least 2660 bytes.
    std::string text = prose(seed, length + 200);
    size_t end = length;
    // text[end] is the first byte to be dropped. If it has the form 10xxxxxx, it continues a
    // character that began earlier, so the cut moves back to that character's first byte. With a
    // three-byte dash at 2498 to 2500, end goes from 2500 to 2498 and the whole dash is dropped,
    // leaving the text two bytes short of length.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

// Replaces the chat's turns and touches no other field, so an opened chat keeps its identity and
// title. On false the history holds the turns appended so far; both callers then give up.
bool fill_chat(Chat* chat, uint64_t seed, size_t turns, size_t turn_bytes, bool exact) {
    history_clear(&chat->history);
    for (size_t i = 0; i < turns; ++i) {
        // Gives each chat its own block of seeds: with 32 turns, chat 2 uses 64 to 95. Even 20000
        // chats stay below 640000, clear of the workspace prompts, which start at 1000000.
        uint64_t turn_seed = seed * turns + i;
        std::string text = exact ? prose_exact(turn_seed, turn_bytes) : prose(turn_seed, turn_bytes);
        // Even turns are the user's and odd ones the assistant's, so an even number of turns ends
        // with a reply.
        if (!history_append(&chat->history, i % 2 ? role_assistant : role_user, text.c_str())) return false;
    }
    return true;
}

// Returns the exit code so that a caller can report and leave in one statement, while the storage
// that owns the message is still alive.
int storage_failure(const char* what, const StorageRoot& storage) {
    fprintf(stderr, "storage_bench: %s: %ls\n", what, storage.message);
    return exit_failure;
}

struct Stored {
    // Both arrays are indexed by the loop variable kind in read_floor, so the order here must
    // match the folders chosen there.
    size_t files[2];  // workspaces, chats
    uint64_t bytes[2];
};

// The floor under storage_open: list the same files, read each with one ReadFile, parse it once.
bool read_floor(const std::wstring& root, Stored* stored) {
    // Shared by all files and grown only when a larger one turns up, which keeps repeated
    // allocation out of the floor. The totals are reset on entry, so after several rounds they
    // describe one pass, not the sum.
    std::vector<char> buffer;
    *stored = {};
    for (size_t kind = 0; kind < 2; ++kind) {
        std::wstring folder = root + (kind == 0 ? L"\\workspaces\\" : L"\\chats\\");
        WIN32_FIND_DATAW found;
        qel::UniqueFind find(FindFirstFileW((folder + L"*.json").c_str(), &found));
        // A folder without a single .json file counts as a failure. The first match is already in
        // found here, hence the do-while below.
        if (!find) return false;
        do {
            // The size comes from the listing itself, which saves a separate query for each file.
            DWORD size = found.nFileSizeLow;
            if (buffer.size() < size) buffer.resize(size);
            qel::UniqueFile file(CreateFileW((folder + found.cFileName).c_str(), GENERIC_READ,
                                             FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                             nullptr));
            DWORD got = 0;
            if (!file || !ReadFile(file.get(), buffer.data(), size, &got, nullptr) || got != size)
                return false;
            // The length is passed because the buffer has no terminating zero and may still hold
            // the tail of a larger file read before.
            cJSON* document = cJSON_ParseWithLength(buffer.data(), size);
            if (!document) return false;
            cJSON_Delete(document);
            stored->files[kind] += 1;
            stored->bytes[kind] += size;
        } while (FindNextFileW(find.get(), &found));
    }
    return true;
}

int usage() {
    fprintf(stderr, "usage: storage_bench [--chats 1..%zu] [--repeat 1..%d]\n", max_chats, max_repeat);
    return exit_usage;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    unsigned long chats = default_chats;
    unsigned long repeat = default_repeat;
    if (!parse_chats_and_repeat(argc, argv, max_chats, max_repeat, &chats, &repeat)) return usage();

    wchar_t temp[MAX_PATH];
    DWORD temp_length = GetTempPathW(MAX_PATH, temp);
    // GetTempPathW returns 0 on failure and the length it needs when the buffer is too small, so
    // both cases are refused. On success the path ends with a backslash, and the folder name can
    // follow directly.
    if (temp_length == 0 || temp_length >= MAX_PATH) {
        fprintf(stderr, "storage_bench: GetTempPathW failed (Windows error %lu).\n", GetLastError());
        return exit_failure;
    }
    BenchFolder folder;
    // The process id keeps two benches running at once out of each other's folder. Ids are reused,
    // though, so leftovers of an earlier run are removed first; CreateDirectoryW fails if the
    // folder exists.
    std::wstring root = std::wstring(temp) + L"qel-storage-bench-" + std::to_wstring(GetCurrentProcessId());
    remove_tree(root);
    if (!CreateDirectoryW(root.c_str(), nullptr)) {
        fprintf(stderr, "storage_bench: cannot create %ls (Windows error %lu).\n", root.c_str(),
                GetLastError());
        return exit_failure;
    }
    // Set only now, so the destructor removes the folder on every later return. The storage
    // objects live in inner scopes and are destroyed before it.
    folder.path = root;

    // Fill through the program's own saves.
    double fill_start = now_ms();
    uint64_t fill_text_bytes = 0;
    {
        // The scope ends this storage before timing starts, so the timed opens have to load
        // everything from the files.
        std::unique_ptr<StorageRoot> storage(new StorageRoot());
        if (!storage_open(storage.get(), root.c_str())) return storage_failure("storage_open", *storage);
        for (size_t i = 0; i < bench_workspaces; ++i) {
            auto workspace = std::make_unique<Workspace>();
            snprintf(workspace->name, sizeof workspace->name, "Workspace %zu", i + 1);
            std::string prompt =
                "You help with project " + std::to_string(i + 1) + ". " + prose(1000000 + i, 400);
            // Cuts the prompt to the size of the field and always terminates it. The text goes in
            // as an argument, not as the format, so a percent sign in it would do no harm.
            snprintf(workspace->master_prompt, sizeof workspace->master_prompt, "%s", prompt.c_str());
            if (!workspace_save(storage.get(), workspace.get()))
                return storage_failure("workspace_save", *storage);
        }
        // One chat object serves all rounds; chat_clear empties it before each chat_new.
        UniqueChat chat = chat_allocate();
        for (size_t c = 0; c < chats; ++c) {
            chat_clear(chat.get());
            // Deals the chats out in turn: with 64 workspaces, chats 0 and 64 share the first one,
            // and the default 1024 chats make 16 in each.
            const char* workspace = storage->workspaces[c % storage->workspaces.size()].id;
            if (!chat_new(storage.get(), workspace, chat.get())) return storage_failure("chat_new", *storage);
            // The topic may repeat, but the number after it keeps every title different.
            snprintf(chat->title, sizeof chat->title, "%s %zu",
                     topics[mix(c) % (sizeof topics / sizeof topics[0])], c + 1);
            if (!fill_chat(chat.get(), c, bench_turns, turn_target, false)) {
                fprintf(stderr, "storage_bench: out of memory\n");
                return exit_failure;
            }
            if (!chat_save(storage.get(), chat.get())) return storage_failure("chat_save", *storage);
            fill_text_bytes += chat->history.bytes;
        }
    }
    double fill_ms = now_ms() - fill_start;

    // Open and floor take turns, so both see the same state of the file cache.
    std::vector<double> open_runs;
    std::vector<double> floor_runs;
    Stored stored{};
    for (unsigned long r = 0; r < repeat; ++r) {
        // A new object each round, so no round starts with what the last one loaded.
        std::unique_ptr<StorageRoot> storage(new StorageRoot());
        double start = now_ms();
        // The result is kept and tested only after the clock has stopped, as in the other timed
        // steps.
        int opened = storage_open(storage.get(), root.c_str());
        open_runs.push_back(now_ms() - start);
        if (!opened) return storage_failure("storage_open", *storage);
        // An open that skipped or lost files would have done less work and looked faster, so its
        // time counts only if everything saved was loaded.
        if (storage->workspaces.size() != bench_workspaces || storage->chats.size() != chats ||
            storage->skipped_count != 0) {
            fprintf(stderr,
                    "storage_bench: storage_open loaded %" PRIu64 " workspaces and %" PRIu64
                    " chats, skipped %" PRIu64 "; %zu and %lu were saved\n",
                    storage->workspaces.size(), storage->chats.size(), storage->skipped_count,
                    bench_workspaces, chats);
            return exit_failure;
        }
        // Released between the two timings, so freeing the loaded data is charged to neither.
        storage.reset();

        start = now_ms();
        bool read = read_floor(root, &stored);
        floor_runs.push_back(now_ms() - start);
        if (!read) {
            fprintf(stderr, "storage_bench: reading the stored files failed\n");
            return exit_failure;
        }
    }

    // One chat of 10 MB, saved again and again as a reply stored in it is.
    std::vector<double> save_runs;
    uint64_t big_bytes = 0;
    {
        // Has to come after the rounds above: it turns one of the stored chats into a 10 MB file,
        // which would change what the open and the floor read.
        std::unique_ptr<StorageRoot> storage(new StorageRoot());
        if (!storage_open(storage.get(), root.c_str())) return storage_failure("storage_open", *storage);
        UniqueChat chat = chat_allocate();
        // At least one chat exists, since the count was checked in every round. Opening it means
        // the saves below go to a chat that is already stored; its text is replaced next.
        if (!chat_open(storage.get(), storage->chats[0].id, chat.get()))
            return storage_failure("chat_open", *storage);
        if (!fill_chat(chat.get(), 2000000, big_turns, big_turn_bytes, true)) {
            fprintf(stderr, "storage_bench: out of memory\n");
            return exit_failure;
        }
        // Taken from the history rather than computed, because cuts at character boundaries can
        // leave it slightly under 10,000,000.
        big_bytes = chat->history.bytes;
        // Nothing in the chat changes between the saves, so all the runs handle the same text.
        for (int r = 0; r < big_save_repeat; ++r) {
            double start = now_ms();
            int saved = chat_save(storage.get(), chat.get());
            save_runs.push_back(now_ms() - start);
            if (!saved) return storage_failure("chat_save", *storage);
        }
    }

    Figures open_figures = summarise(open_runs);
    Figures floor_figures = summarise(floor_runs);
    Figures save_figures = summarise(save_runs);
    // Medians keep one slow run from deciding the result. An open of 30 ms over a floor of 20 ms
    // gives 1.50x, which holds.
    double ratio = open_figures.median / floor_figures.median;
    uint64_t total_bytes = stored.bytes[0] + stored.bytes[1];
    // The average divides by all turns written, 32768 for the default 1024 chats; it cannot be
    // zero, as there is at least one chat.
    printf("storage_bench: %zu workspaces and %lu chats of %zu turns (%.0f bytes of text per turn)\n",
           bench_workspaces, chats, bench_turns,
           static_cast<double>(fill_text_bytes) / static_cast<double>(chats * bench_turns));
    // Totals of the last floor pass, taken before the 10 MB chat was written. MB and KB are
    // decimal here, 1e6 and 1e3 bytes.
    printf("  stored: %zu files, %.1f MB; %.1f KB per chat file\n", stored.files[0] + stored.files[1],
           static_cast<double>(total_bytes) / 1e6,
           static_cast<double>(stored.bytes[1]) / 1e3 / static_cast<double>(stored.files[1]));
    printf("  %-44s %9.1f ms\n", "fill (workspace_save, chat_new, chat_save)", fill_ms);
    printf("  %-44s %9s    %9s    (%lu runs)\n", "", "median", "min", repeat);
    printf("  %-44s %9.1f ms %9.1f ms\n", "storage_open (list, read, validate)", open_figures.median,
           open_figures.min);
    printf("  %-44s %9.1f ms %9.1f ms\n", "floor (list, ReadFile, cJSON parse)", floor_figures.median,
           floor_figures.min);
    // The target is printed without decimals, so a fractional one would appear rounded although
    // the comparison uses its full value.
    printf("  %-44s %9.2fx   target within %.0fx: %s\n", "open / floor (medians)", ratio, open_target_ratio,
           ratio <= open_target_ratio ? "holds" : "MISSED");
    // Built separately so that the whole label can be padded to the 44 columns of the other rows.
    // "chat_save of 10.0 MB in 4000 turns" takes 34.
    char save_label[64];
    snprintf(save_label, sizeof save_label, "chat_save of %.1f MB in %zu turns",
             static_cast<double>(big_bytes) / 1e6, big_turns);
    // The last figure divides the median by the size: 50 ms for 10 MB would print 5.00 ms per MB.
    printf("  %-44s %9.2f ms %9.2f ms   (%d runs): %.2f ms per MB\n", save_label, save_figures.median,
           save_figures.min, big_save_repeat, save_figures.median / (static_cast<double>(big_bytes) / 1e6));
    return 0;
}
