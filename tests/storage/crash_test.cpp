// Crash safety of chat saves, measured: storage_child.exe saves one chat again and again with new
// content and is killed at a random moment, over and over. After every kill the chat file must be
// whole and hold the last completed save, and the storage must open again (its lock released).
// QEL_CRASH_SEED=N repeats a run's kill timings.
#include "app/storage/storage.h"
#include "tests/storage/crash_content.h"
#include "tests/support/test_support.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <string_view>

namespace {

constexpr int kill_count = 220;
constexpr int max_kill_delay_ms = 40;
constexpr UINT killed_exit_code = 0xdead;
// Safety nets only: a healthy child saves within milliseconds and dies at once.
constexpr DWORD first_save_timeout_ms = 60000;
constexpr DWORD exit_timeout_ms = 30000;

// Starts `storage_child save-loop` with both outputs going to `log`.
bool start_save_loop(const std::wstring& root, const std::wstring& event_name, const std::wstring& log,
                     ChildProcess* child) {
    DeleteFileW(log.c_str());
    return start_logged_child(test_binary(L"storage_child.exe"), {L"save-loop", root, event_name}, log,
                              child);
}

std::string child_log(const std::wstring& log) {
    std::string text;
    return read_file(log, &text) ? text : "(no log)";
}

int count_files(const std::wstring& pattern) {
    WIN32_FIND_DATAW found;
    qel::UniqueFind find(FindFirstFileW(pattern.c_str(), &found));
    if (!find) return 0;
    int count = 0;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) ++count;
    } while (FindNextFileW(find.get(), &found));
    return count;
}

// Equal texts, or where they part, without printing 100 KB on failure.
testing::AssertionResult same_text(const char* got, const std::string& want) {
    std::string_view text = got;
    if (text == want) return testing::AssertionSuccess();
    size_t at = 0;
    while (at < text.size() && at < want.size() && text[at] == want[at])
        ++at;
    return testing::AssertionFailure()
           << "lengths " << text.size() << " and " << want.size() << ", first difference at byte " << at
           << ": got \"" << text.substr(at, 60) << "\", want \"" << want.substr(at, 60) << "\"";
}

void expect_content(const Chat& chat, const CrashContent& want, const char* source) {
    SCOPED_TRACE(source);
    EXPECT_STREQ(chat.title, want.title.c_str());
    EXPECT_TRUE(same_text(chat.draft.c_str(), want.draft)) << "draft";
    ASSERT_EQ(chat.history.count, want.turns.size());
    uint64_t bytes = 0;
    for (size_t i = 0; i < want.turns.size(); ++i) {
        EXPECT_STREQ(chat.history.turns[i].role, i % 2 ? role_assistant : role_user) << "turn " << i;
        EXPECT_TRUE(same_text(chat.history.turns[i].content, want.turns[i])) << "turn " << i;
        bytes += want.turns[i].size();
    }
    EXPECT_EQ(chat.history.bytes, bytes);
}

struct Verified {
    uint64_t save = 0;  // K of the content found
    std::string chat_id;
};

// Opens the storage as the program would after a crash and checks the chat against the content of
// the save named in its title, once through chat_open and once from the file's bytes.
void verify_after_kill(const std::wstring& root, Verified* last) {
    std::unique_ptr<StorageRoot> storage(new StorageRoot());
    ASSERT_EQ(storage_open(storage.get(), root.c_str()), 1) << utf8(storage->message);
    ASSERT_EQ(storage->skipped_count, 0u);
    ASSERT_EQ(storage->workspaces.size(), 1u);
    ASSERT_EQ(storage->chats.size(), 1u);
    const ChatIndexEntry& entry = storage->chats[0];
    EXPECT_STREQ(entry.workspace, storage->workspaces[0].id);
    if (!last->chat_id.empty()) {
        EXPECT_EQ(entry.id, last->chat_id);
    }
    uint64_t k = 0;
    ASSERT_TRUE(crash_save_number(entry.title, &k)) << entry.title;
    // Each child completes at least one save before it can be killed, so older content is a loss.
    ASSERT_GT(k, last->save);
    CrashContent want = crash_content(k);

    UniqueChat opened = chat_allocate();
    ASSERT_EQ(chat_open(storage.get(), entry.id, opened.get()), 1) << utf8(storage->message);
    EXPECT_STREQ(opened->id, entry.id);
    EXPECT_STREQ(opened->workspace, entry.workspace);
    expect_content(*opened, want, "chat_open");

    std::wstring folder = root + L"\\chats";
    EXPECT_EQ(count_files(folder + L"\\*"), 1) << "only the chat file belongs in the chats folder";
    std::string bytes;
    ASSERT_TRUE(read_file(folder + L"\\" + wide(entry.id) + L".json", &bytes));
    UniqueJson document(storage_parse_document(bytes.c_str(), bytes.size()));
    ASSERT_NE(document, nullptr) << bytes.size() << " bytes";
    UniqueChat read = chat_allocate();
    ASSERT_TRUE(chat_read(document.get(), read.get()));
    EXPECT_STREQ(read->id, entry.id);
    expect_content(*read, want, "file bytes");

    last->save = k;
    last->chat_id = entry.id;
}

unsigned crash_seed() {
    if (const char* fixed = getenv("QEL_CRASH_SEED"))
        return static_cast<unsigned>(strtoul(fixed, nullptr, 10));
    return static_cast<unsigned>(GetTickCount64() ^ (GetCurrentProcessId() << 16));
}

TEST(StorageCrash, KilledSavesLeaveThePreviousOrTheNewChatWhole) {
    TempFolder storage_folder;
    TempFolder log_folder;  // apart: nothing but the storage's own files in its root
    const std::wstring& root = storage_folder.path();
    const std::wstring log = log_folder.file(L"child.log");
    const std::wstring event_name = L"Local\\qel-storage-crash-" + std::to_wstring(GetCurrentProcessId()) +
                                    L"-" + std::to_wstring(GetTickCount64());
    qel::UniqueHandle saved(CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
    ASSERT_TRUE(saved);

    const unsigned seed = crash_seed();
    printf("kill timings: QEL_CRASH_SEED=%u\n", seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_ms(0, max_kill_delay_ms);

    ULONGLONG started = GetTickCount64();
    Verified last;
    int kills = 0;
    int checked = 0;
    int kills_mid_save = 0;
    int leftovers = 0;
    for (int round = 0; round < kill_count; ++round) {
        SCOPED_TRACE("kill " + std::to_string(round + 1) + ", seed " + std::to_string(seed));
        ASSERT_TRUE(ResetEvent(saved.get()));
        ChildProcess child;
        ASSERT_TRUE(start_save_loop(root, event_name, log, &child)) << GetLastError();
        HANDLE waits[] = {saved.get(), child.process.get()};
        DWORD woke = WaitForMultipleObjects(2, waits, FALSE, first_save_timeout_ms);
        ASSERT_EQ(woke, WAIT_OBJECT_0) << "the child did not save: " << child_log(log);

        Sleep(static_cast<DWORD>(delay_ms(random)));
        TerminateProcess(child.process.get(), killed_exit_code);
        ASSERT_EQ(WaitForSingleObject(child.process.get(), exit_timeout_ms), WAIT_OBJECT_0);
        DWORD exit_code = 0;
        GetExitCodeProcess(child.process.get(), &exit_code);
        ASSERT_EQ(exit_code, killed_exit_code) << "the child stopped by itself: " << child_log(log);
        ++kills;

        int now = count_files(root + L"\\*.tmp");
        if (now > leftovers) ++kills_mid_save;
        leftovers = now;

        verify_after_kill(root, &last);
        if (HasFatalFailure()) return;
        ++checked;
    }
    double seconds = static_cast<double>(GetTickCount64() - started) / 1000.0;
    printf("kills %d, files checked %d, kills that left a .tmp behind %d, saves completed %llu, %.1f s\n",
           kills, checked, kills_mid_save, static_cast<unsigned long long>(last.save), seconds);
    // Without kills inside saves this test would prove nothing about them.
    EXPECT_GT(kills_mid_save, 0);
}

}  // namespace
