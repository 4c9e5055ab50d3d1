// The storage folder on real files: layout and lock, choosing the root, loading with its skips,
// atomic saves that never lose the previous file, and the workspace and chat operations.
#include "app/storage/storage.h"
#include "tests/support/test_support.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Exercises the storage library on real files in a temporary folder and checks both of its faces:
// the return value, message and rows held in StorageRoot, and the bytes left on disk. A typical
// test writes files with put(), calls open(), runs one operation, then calls reopen() to see what
// the disk alone brings back. Close has to come before the next open, because an open storage
// holds a lock that refuses a second one even within the same process. The ChatIndex fixture
// builds on StorageTest with numbered chats and looks at index.txt, which spares the chat files
// from being read again. The last test adds a second thread that reads a chat file while it is
// being saved.
constexpr char general_prompt[] = "You are a helpful local assistant. Answer clearly and concisely.";
// Identifiers are 32 lower-case hexadecimal digits. id_c is the same text as make_id(1), so a test
// that uses both for one kind of item would write the same file twice. Several tests use id_c as a
// well-formed workspace identifier that no loaded workspace has.
constexpr char id_a[] = "0123456789abcdef0123456789abcdef";
constexpr char id_b[] = "fedcba9876543210fedcba9876543210";
constexpr char id_c[] = "00000000000000000000000000000001";

std::string message_of(const StorageRoot& storage) {
    return utf8(storage.message);
}

// "<text> (Windows error N)."; the code is checked where it is the platform's own, stable one.
void expect_message(const StorageRoot& storage, const std::string& text, long code = -1) {
    std::string message = message_of(storage);
    std::string head = text + " (Windows error ";
    // Searching backwards from position 0 can match only at position 0, so this is a prefix test:
    // the result is 0 or npos.
    EXPECT_EQ(message.rfind(head, 0), 0u) << message;
    // The length is compared first because an empty message would make size() - 2 wrap round, and
    // substr would then throw instead of reporting a failed check.
    EXPECT_TRUE(message.size() > head.size() && message.substr(message.size() - 2) == ").") << message;
    // With the default of -1 only the shape of the message is checked. With a code the whole text
    // must match, for example code 32 requires the ending "(Windows error 32).".
    if (code >= 0) {
        EXPECT_EQ(message, head + std::to_string(code) + ").");
    }
}

bool exists(const std::wstring& path) {
    // Files and folders both count as existing, so the tests use this for the layout's folders as
    // well as for single files.
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string contents(const std::wstring& path) {
    std::string bytes;
    // The function returns a value, so an ASSERT macro, which returns from a void function, cannot
    // be used here. A failed read is recorded and the caller goes on with whatever bytes holds.
    EXPECT_TRUE(read_file(path, &bytes)) << utf8(path);
    return bytes;
}

std::vector<std::wstring> files_matching(const std::wstring& pattern) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(pattern.c_str(), &entry);
    // A pattern without a match and a folder that is not there both end here with an empty list,
    // so a count of 0 does not prove that the folder exists.
    if (find == INVALID_HANDLE_VALUE) return names;
    // FindFirstFileW has already filled in the first entry, so the name is stored before the next
    // one is asked for. A bare "*" also yields "." and "..", which a caller has to count in.
    do
        names.push_back(entry.cFileName);
    while (FindNextFileW(find, &entry));
    FindClose(find);
    return names;
}

std::string workspace_json(const char* id, const char* name = "Notes", const char* version = "1") {
    // The fields come in the order and without the spaces that a save uses. The version goes in
    // unquoted, so passing "2" gives a file of another version; the id and name are not escaped,
    // so a name may carry raw bad bytes but must not hold a quote by accident.
    return std::string(R"({"version":)") + version + R"(,"id":")" + id + R"(","name":")" + name +
           R"(","master_prompt":"Be brief."})";
}

std::string chat_json(const char* id, const char* workspace, const char* title = "Trip") {
    // The two turns make one complete exchange, which is what loading and saving require. Title
    // and workspace are put in unescaped, as in workspace_json.
    return std::string(
               R"({"messages":[{"role":"user","content":"Where?"},{"role":"assistant","content":"Lisbon."}],)") +
           R"("version":1,"id":")" + id + R"(","workspace":")" + workspace + R"(","title":")" + title +
           R"(","draft":""})";
}

// The shared fixture: a root path inside a temporary folder, one StorageRoot and one chat in
// memory. Member order matters, since root is computed from folder. The destructor body runs
// before the members are destroyed, so the storage gives up its lock file before the temporary
// folder goes.
struct StorageTest : testing::Test {
    TempFolder folder;
    // Only the path is made here. The folder itself appears with the first put() or
    // storage_open(), which lets a test start with no root at all.
    std::wstring root = folder.file(L"qel-ai");
    StorageRoot storage{};
    UniqueChat current = chat_allocate();

    ~StorageTest() override {
        chat_clear(current.get());
        // This also runs for tests that never opened the storage or have already closed it, so
        // storage_close has to accept a zeroed and a closed StorageRoot.
        storage_close(&storage);
    }

    std::wstring item(const char* kind, const std::string& name) {
        return root + L"\\" + wide(kind) + L"\\" + wide(name);
    }
    void put(const char* kind, const std::string& name, const std::string& bytes) {
        // CreateDirectoryW makes one level at a time, so the root comes before the subfolder. The
        // results are ignored because the folders usually exist by the second call; if one really
        // is missing, the write below fails and reports it.
        CreateDirectoryW(root.c_str(), nullptr);
        CreateDirectoryW((root + L"\\" + wide(kind)).c_str(), nullptr);
        // A failed ASSERT leaves only put(), not the test that called it; the test is marked as
        // failed but runs on. The same holds for open() below.
        ASSERT_TRUE(write_file(item(kind, name), bytes));
    }
    void open() { ASSERT_EQ(storage_open(&storage, root.c_str()), 1) << message_of(storage); }
    void reopen() {
        // Without the close, open() would meet the lock this same StorageRoot still holds. Closing
        // also writes an index that has gone stale, so the pair stands for the end of one run and
        // the start of the next.
        storage_close(&storage);
        open();
    }
    // Saves build their temporary file directly in the root, so the root is the one place to look
    // for what a failed save forgot to remove.
    std::vector<std::wstring> leftovers() { return files_matching(root + L"\\*.tmp"); }
};

TEST_F(StorageTest, OpenMakesTheLayoutAndHoldsTheLockUntilClosed) {
    open();
    EXPECT_TRUE(exists(root + L"\\workspaces"));
    EXPECT_TRUE(exists(root + L"\\chats"));
    EXPECT_EQ(storage.workspaces.size(), 0u);
    EXPECT_EQ(storage.chats.size(), 0u);
    EXPECT_EQ(storage.skipped_count, 0u);

    // This open offers to share reading, writing and deleting, so a refusal can come only from the
    // sharing mode of the handle the storage holds.
    HANDLE other = CreateFileW((root + L"\\session.lock").c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               0, nullptr);
    EXPECT_EQ(other, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

    StorageRoot second{};
    EXPECT_EQ(storage_open(&second, root.c_str()), 0);
    // 32 is the sharing violation seen above: the second StorageRoot reports the platform's reason
    // for not getting the lock file.
    expect_message(second, "Storage is in use or unavailable; close the other qel-ai window", 32);
    EXPECT_FALSE(second.lock);
    EXPECT_TRUE(second.workspaces.empty());

    storage_close(&storage);
    EXPECT_FALSE(storage.lock);
    // The empty lock file stays behind after a close. What locks the storage is the open handle,
    // not the presence of the file, which is why the open() that follows succeeds.
    EXPECT_EQ(contents(root + L"\\session.lock"), "");
    open();
}

TEST_F(StorageTest, AnotherProcessHoldingTheStorageKeepsItLocked) {
    open();
    // The first open and close lay out the folders, so the child meets an ordinary existing
    // storage and this process holds nothing when the child starts.
    storage_close(&storage);
    // The process id in the name keeps two test runs at the same time from signalling each other's
    // event.
    std::wstring event_name = L"Local\\qel-storage-test-" + std::to_wstring(GetCurrentProcessId());
    // The event is created before the child starts, so the name the child is given already exists.
    // It is manual-reset and starts unsignalled.
    qel::UniqueHandle ready(CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
    ChildProcess child;
    ASSERT_TRUE(start_logged_child(test_binary(L"storage_child.exe"), {L"hold", root, event_name},
                                   folder.file(L"child.log"), &child));
    HANDLE waits[] = {ready.get(), child.process.get()};
    // The wait covers the event and the child's process together. If the child dies before it is
    // ready, the second handle ends the wait at once with WAIT_OBJECT_0 + 1 and the test fails
    // without sitting out the full minute.
    ASSERT_EQ(WaitForMultipleObjects(2, waits, FALSE, 60000), WAIT_OBJECT_0)
        << "the child did not open the storage";

    EXPECT_EQ(storage_open(&storage, root.c_str()), 0);
    expect_message(storage, "Storage is in use or unavailable; close the other qel-ai window", 32);

    // The lock goes with the process, however it ends.
    TerminateProcess(child.process.get(), 1);
    // TerminateProcess only starts the ending of the child. The process handle is waited on so
    // that the open() below does not race with the release of the child's lock.
    WaitForSingleObject(child.process.get(), 10000);
    open();
}

TEST_F(StorageTest, RootOf180CharactersOpensAnd181DoNot) {
    std::wstring base = folder.path() + L"\\";
    // The subtractions from 180 below are unsigned, so a temporary path that is too long would
    // wrap to a huge count. The bound also leaves more than ten characters of padding.
    ASSERT_LT(base.size(), 170u);
    std::wstring longest = base + std::wstring(180 - base.size(), L'r');
    ASSERT_EQ(longest.size(), 180u);
    ASSERT_EQ(storage_open(&storage, longest.c_str()), 1) << message_of(storage);
    Workspace* created = nullptr;
    // Opening the root is not enough: files below it are longer still. With a root of 180,
    // "\workspaces\", 32 digits and ".json" make 180 + 12 + 32 + 5 = 229 characters, and the saves
    // must still work.
    ASSERT_EQ(workspace_create_default(&storage), 1) << message_of(storage);
    created = &storage.workspaces[0];
    ASSERT_EQ(chat_new(&storage, created->id, current.get()), 1) << message_of(storage);
    storage_close(&storage);

    std::wstring too_long = longest + L"r";
    EXPECT_EQ(storage_open(&storage, too_long.c_str()), 0);
    expect_message(storage, "Storage path is too long");
    // The length is refused before anything is created, so no folder is left at the overlong path.
    EXPECT_FALSE(exists(too_long));
}

// Folders that are directory links: a linked root, and roots whose "workspaces" or "chats" is a link.
// Windows makes them with CreateSymbolicLinkW (a privilege or developer mode). Wine cannot make a
// usable one, so under ctest a fixture makes them on the host side and names its folder in
// QEL_TEST_LINK_FIXTURE.
struct LinkedFolders {
    std::wstring root, workspaces_linked, chats_linked;
};

bool is_link(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    // GetFileAttributesW describes the link itself and not its target, so the reparse bit shows.
    // The failure value has all bits set, so without the first test a missing path would pass for
    // a link.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool make_linked_folders(const TempFolder& folder, LinkedFolders* out) {
    wchar_t fixture[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(L"QEL_TEST_LINK_FIXTURE", fixture, MAX_PATH);
    // The call returns 0 when the variable is not set and the needed size when the buffer is too
    // small, so both ends are checked before the text is used.
    if (length > 0 && length < MAX_PATH) {
        std::wstring base = fixture;
        *out = {base + L"\\linked-root", base + L"\\workspaces-root", base + L"\\chats-root"};
    } else {
        std::wstring target = folder.file(L"target");
        CreateDirectoryW(target.c_str(), nullptr);
        *out = {folder.file(L"linked-root"), folder.file(L"workspaces-root"), folder.file(L"chats-root")};
        const DWORD flags = SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
        // These two roots are real folders and must exist before a link can be placed inside them;
        // only linked-root is a link itself.
        CreateDirectoryW(out->workspaces_linked.c_str(), nullptr);
        CreateDirectoryW(out->chats_linked.c_str(), nullptr);
        CreateSymbolicLinkW(out->root.c_str(), target.c_str(), flags);
        CreateSymbolicLinkW((out->workspaces_linked + L"\\workspaces").c_str(), target.c_str(), flags);
        CreateSymbolicLinkW((out->chats_linked + L"\\chats").c_str(), target.c_str(), flags);
    }
    // The results of the creating calls are not looked at. Whether the links exist is decided
    // here, for the fixture's folders and the ones made above alike, and a false result makes the
    // test skip.
    return is_link(out->root) && is_link(out->workspaces_linked + L"\\workspaces") &&
           is_link(out->chats_linked + L"\\chats");
}

TEST_F(StorageTest, LinkedFoldersAreRefused) {
    LinkedFolders links;
    if (!make_linked_folders(folder, &links)) GTEST_SKIP() << "directory links cannot be made here";

    EXPECT_EQ(storage_open(&storage, links.root.c_str()), 0);
    expect_message(storage, "Cannot open qel-ai storage folder");
    // The path runs through the link, so a lock file created in the target would be found here.
    // Its absence shows that the root is checked before the lock is taken.
    EXPECT_FALSE(exists(links.root + L"\\session.lock"));

    // Here the root is a real folder, so the open gets as far as creating session.lock and stops
    // only at the linked subfolder. That explains the other message, and it is why the release of
    // the lock has to be checked as well.
    for (const std::wstring& linked : {links.workspaces_linked, links.chats_linked}) {
        EXPECT_EQ(storage_open(&storage, linked.c_str()), 0) << utf8(linked);
        expect_message(storage, "Cannot initialize local storage");
        EXPECT_FALSE(storage.lock);
        // Nothing is held after a failed open: the lock file can be opened exclusively.
        qel::UniqueFile lock(CreateFileW((linked + L"\\session.lock").c_str(), GENERIC_READ, 0, nullptr,
                                         OPEN_EXISTING, 0, nullptr));
        EXPECT_TRUE(lock) << utf8(linked);
    }
}

TEST_F(StorageTest, RootIsChosenAmongTheCurrentAndLegacyNames) {
    struct Case {
        // The cases spell out the order of preference: qel-ai wins when it exists, then wum-ai,
        // then pav-ai, and with none of them present the answer is qel-ai again.
        std::vector<const wchar_t*> present;
        const wchar_t* chosen;
    } cases[] = {
        {{}, L"qel-ai"},
        {{L"wum-ai"}, L"wum-ai"},
        {{L"pav-ai"}, L"pav-ai"},
        {{L"wum-ai", L"pav-ai"}, L"wum-ai"},
        {{L"qel-ai", L"wum-ai", L"pav-ai"}, L"qel-ai"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets its own parent folder, "0", "1" and so on, because the folders of an
        // earlier case would otherwise change the choice in a later one.
        std::wstring app_data = folder.file(std::to_wstring(n++).c_str());
        ASSERT_TRUE(CreateDirectoryW(app_data.c_str(), nullptr));
        for (const wchar_t* name : c.present)
            ASSERT_TRUE(CreateDirectoryW((app_data + L"\\" + name).c_str(), nullptr));
        wchar_t chosen[storage_path_capacity];
        ASSERT_TRUE(storage_choose_root(app_data.c_str(), chosen));
        EXPECT_EQ(std::wstring(chosen), app_data + L"\\" + c.chosen);
    }

    // The buffer starts with a character in it, so the check below proves that a refused call
    // empties it and does not merely leave it alone.
    wchar_t chosen[storage_path_capacity] = L"x";
    EXPECT_FALSE(storage_choose_root(L"", chosen));
    EXPECT_EQ(chosen[0], L'\0');
    std::wstring base = folder.path() + L"\\";
    // The limit counts the parent path alone, before the folder name is added: 180 characters pass
    // and 181 do not. Neither path exists on disk, so choosing a root does not require the parent
    // to be there.
    EXPECT_TRUE(storage_choose_root((base + std::wstring(180 - base.size(), L'a')).c_str(), chosen));
    EXPECT_FALSE(storage_choose_root((base + std::wstring(181 - base.size(), L'a')).c_str(), chosen));
}

TEST_F(StorageTest, LegacyFolderIsUsedInPlace) {
    std::wstring app_data = folder.file(L"appdata");
    ASSERT_TRUE(CreateDirectoryW(app_data.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((app_data + L"\\wum-ai").c_str(), nullptr));
    wchar_t chosen[storage_path_capacity];
    ASSERT_TRUE(storage_choose_root(app_data.c_str(), chosen));
    ASSERT_EQ(storage_open(&storage, chosen), 1);
    ASSERT_EQ(workspace_create_default(&storage), 1);
    EXPECT_TRUE(exists(app_data + L"\\wum-ai\\session.lock"));
    EXPECT_EQ(files_matching(app_data + L"\\wum-ai\\workspaces\\*.json").size(), 1u);
    // The old folder is opened where it is: nothing is moved or copied, and no folder with the
    // current name appears beside it.
    EXPECT_FALSE(exists(app_data + L"\\qel-ai"));
}

TEST_F(StorageTest, PlainFileNamedLikeTheRootIsChosenThenRefused) {
    std::wstring app_data = folder.file(L"appdata");
    ASSERT_TRUE(CreateDirectoryW(app_data.c_str(), nullptr));
    ASSERT_TRUE(write_file(app_data + L"\\qel-ai", "not a folder"));
    wchar_t chosen[storage_path_capacity];
    ASSERT_TRUE(storage_choose_root(app_data.c_str(), chosen));
    // Choosing does not turn the plain file down or pick another name; the refusal comes from
    // storage_open below. A caller therefore has to check the open as well as the choice.
    EXPECT_EQ(std::wstring(chosen), app_data + L"\\qel-ai");
    EXPECT_EQ(storage_open(&storage, chosen), 0);
    expect_message(storage, "Cannot open qel-ai storage folder");
}

TEST_F(StorageTest, LocalAppDataMustBe1To200Characters) {
    wchar_t saved[storage_path_capacity];
    // The variable belongs to the whole process, so its value is kept here and put back at the end
    // for the tests that run afterwards.
    DWORD saved_length = GetEnvironmentVariableW(L"LOCALAPPDATA", saved, storage_path_capacity);
    wchar_t value[storage_path_capacity];
    for (size_t length : {1u, 200u}) {
        ASSERT_TRUE(SetEnvironmentVariableW(L"LOCALAPPDATA", std::wstring(length, L'c').c_str()));
        EXPECT_TRUE(storage_local_app_data(value)) << length;
        EXPECT_EQ(wcslen(value), length);
    }
    // 201 is the first length past the limit and 300 lies well beyond it; both must be refused
    // rather than cut to fit.
    for (const std::wstring& bad : {std::wstring(201, L'c'), std::wstring(300, L'c')}) {
        ASSERT_TRUE(SetEnvironmentVariableW(L"LOCALAPPDATA", bad.c_str()));
        EXPECT_FALSE(storage_local_app_data(value)) << bad.size();
    }
    // A null value removes the variable, so this covers the case where it is not set at all.
    SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
    EXPECT_FALSE(storage_local_app_data(value));
    // The length returned is 0 when the variable was not set, and at least the capacity when it
    // did not fit. In both cases saved holds nothing usable and the variable stays removed.
    if (saved_length > 0 && saved_length < storage_path_capacity)
        SetEnvironmentVariableW(L"LOCALAPPDATA", saved);
}

TEST_F(StorageTest, EmptyStorageGetsTheGeneralWorkspaceOnce) {
    open();
    ASSERT_EQ(workspace_create_default(&storage), 1) << message_of(storage);
    ASSERT_EQ(storage.workspaces.size(), 1u);
    // This reference points into the storage's own rows. It is used only up to reopen(), which
    // closes the storage and loads the rows afresh.
    const Workspace& general = storage.workspaces[0];
    EXPECT_TRUE(storage_is_id(general.id));
    EXPECT_STREQ(general.name, "General");
    EXPECT_STREQ(general.master_prompt, general_prompt);
    // The comparison is byte for byte, so field order and the absence of spaces are part of the
    // file format this test holds fixed.
    EXPECT_EQ(contents(item("workspaces", std::string(general.id) + ".json")),
              std::string(R"({"version":1,"id":")") + general.id + R"(","name":"General","master_prompt":")" +
                  general_prompt + R"("})");
    EXPECT_EQ(message_of(storage), "");

    reopen();
    ASSERT_EQ(storage.workspaces.size(), 1u);
    // With a workspace already present the call still reports success but adds nothing, so a
    // program may call it at each start.
    ASSERT_EQ(workspace_create_default(&storage), 1);
    EXPECT_EQ(storage.workspaces.size(), 1u);
    EXPECT_EQ(files_matching(root + L"\\workspaces\\*").size(), 3u);  // ".", ".." and the one file
}

TEST_F(StorageTest, RefusedFilesAreCountedAndLeftAlone) {
    put("workspaces", std::string(id_a) + ".json", workspace_json(id_a));
    put("chats", std::string(id_b) + ".json", chat_json(id_b, id_a));
    // The oversized files are valid JSON followed by storage_document_limit spaces; JSON allows
    // trailing white space, so size is the only thing against them. The zero byte in the "3000..."
    // file is added as a single character, because a string literal would end there. The "7000..."
    // and "c000..." files are well formed but hold an identifier other than their file name, and
    // chat "a000..." names a workspace that does not exist.
    struct Case {
        const char* kind;
        std::string name;
        std::string bytes;
    } refused[] = {
        {"workspaces", "10000000000000000000000000000000.json", ""},
        {"workspaces", "20000000000000000000000000000000.json",
         workspace_json("20000000000000000000000000000000") + std::string(storage_document_limit, ' ')},
        {"workspaces", "30000000000000000000000000000000.json",
         std::string(R"({"version":1,"id":"30000000000000000000000000000000","name":"N)") + '\0' +
             R"(","master_prompt":""})"},
        {"workspaces", "40000000000000000000000000000000.json",
         workspace_json("40000000000000000000000000000000", "bad \xff")},
        {"workspaces", "50000000000000000000000000000000.json",
         workspace_json("50000000000000000000000000000000") + " trailing"},
        {"workspaces", "60000000000000000000000000000000.json",
         workspace_json("60000000000000000000000000000000", "N", "2")},
        {"workspaces", "70000000000000000000000000000000.json",
         workspace_json("70000000000000000000000000000001")},
        {"workspaces", "8000000000000000000000000000000A.json",
         workspace_json("8000000000000000000000000000000a")},
        {"workspaces", "9000.json", workspace_json("90000000000000000000000000000000")},
        {"chats", "a0000000000000000000000000000000.json",
         chat_json("a0000000000000000000000000000000", "b0000000000000000000000000000000")},
        {"chats", "c0000000000000000000000000000000.json",
         chat_json("c0000000000000000000000000000001", id_a)},
        {"chats", "d0000000000000000000000000000000.json", "{}"},
        {"chats", "d1000000000000000000000000000000.json",
         chat_json("d1000000000000000000000000000000", id_a) + std::string(storage_document_limit, ' ')},
    };
    for (const Case& c : refused)
        put(c.kind, c.name, c.bytes);
    // A folder whose name looks like a chat file is passed over and counted like a bad file; it is
    // the extra 1 in the count below.
    ASSERT_TRUE(CreateDirectoryW(item("chats", "e0000000000000000000000000000000.json").c_str(), nullptr));
    // An interrupted save leaves its temporary file in the root; it is neither read nor removed.
    ASSERT_TRUE(write_file(root + L"\\f0000000000000000000000000000000.tmp", "{\"version\":"));

    open();
    EXPECT_EQ(storage.workspaces.size(), 1u);
    EXPECT_EQ(storage.chats.size(), 1u);
    EXPECT_STREQ(storage.chats[0].title, "Trip");
    // The thirteen files above and the one folder make 14. The temporary file in the root is not
    // part of the count.
    EXPECT_EQ(storage.skipped_count, std::size(refused) + 1);
    // Skipping must not repair, truncate or remove: each refused file still has exactly the bytes
    // it was given.
    for (const Case& c : refused)
        EXPECT_EQ(contents(item(c.kind, c.name)), c.bytes) << c.name;
    EXPECT_EQ(contents(root + L"\\f0000000000000000000000000000000.tmp"), "{\"version\":");
}

TEST_F(StorageTest, NewItemNeverReplacesAnExistingFile) {
    put("workspaces", std::string(id_a) + ".json", workspace_json(id_a));
    // Both files have good names but do not load: the workspace has version 2, and the chat
    // belongs to that unloaded workspace. Their identifiers are therefore taken on disk while the
    // rows in memory know nothing of them, which is the situation the saves below run into.
    const std::string skipped_workspace = workspace_json(id_c, "Old", "2");
    const std::string skipped_chat = chat_json(id_b, id_c);
    put("workspaces", std::string(id_c) + ".json", skipped_workspace);
    put("chats", std::string(id_b) + ".json", skipped_chat);
    open();
    ASSERT_EQ(storage.skipped_count, 2u);

    // make_unique zeroes the structure, so text fields that are not filled in are empty strings.
    auto workspace = std::make_unique<Workspace>();
    strcpy(workspace->id, id_c);
    strcpy(workspace->name, "New");
    EXPECT_EQ(workspace_save(&storage, workspace.get()), 0);
    // Since the identifier has no row, the save treats the workspace as new and refuses to write
    // over a file that is already there. Going by the rows alone would destroy a file this run
    // merely could not read.
    expect_message(storage, "Could not save; previous file retained", ERROR_ALREADY_EXISTS);
    EXPECT_EQ(storage.workspaces.size(), 1u);

    strcpy(current->id, id_b);
    strcpy(current->workspace, id_a);
    strcpy(current->title, "Mine");
    EXPECT_EQ(chat_save(&storage, current.get()), 0);
    expect_message(storage, "Could not save; previous file retained", ERROR_ALREADY_EXISTS);
    EXPECT_EQ(storage.chats.size(), 0u);

    EXPECT_EQ(contents(item("workspaces", std::string(id_c) + ".json")), skipped_workspace);
    EXPECT_EQ(contents(item("chats", std::string(id_b) + ".json")), skipped_chat);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(StorageTest, FailedReplaceKeepsThePreviousFileAndTheIndex) {
    open();
    ASSERT_EQ(workspace_create_default(&storage), 1);
    ASSERT_EQ(chat_new(&storage, storage.workspaces[0].id, current.get()), 1);
    std::wstring file = item("chats", std::string(current->id) + ".json");
    const std::string before = contents(file);

    // A reader without delete sharing makes the replacing rename fail.
    qel::UniqueFile reader(
        CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(reader);
    strcpy(current->title, "Renamed");
    EXPECT_EQ(chat_save(&storage, current.get()), 0);
    // The failure is reported with the platform's code for a rename onto a file that is held open
    // without delete sharing.
    expect_message(storage, "Could not save; previous file retained", ERROR_ACCESS_DENIED);
    reader.reset();

    EXPECT_EQ(contents(file), before);
    // The row still has the old title, so it is changed only once the new file is in place.
    // Changing it earlier would show a title the disk does not have.
    EXPECT_STREQ(storage.chats[0].title, "New chat");
    EXPECT_TRUE(leftovers().empty());

    // The chat in memory kept its new title through the failure, so repeating the same call is all
    // a retry takes, and its success clears the message.
    EXPECT_EQ(chat_save(&storage, current.get()), 1) << message_of(storage);
    EXPECT_EQ(message_of(storage), "");
    EXPECT_STREQ(storage.chats[0].title, "Renamed");
}

std::string make_id(int n) {
    char id[storage_id_capacity];
    // Zero padding to 32 hexadecimal digits gives a valid identifier: make_id(10) ends in "0a".
    // Padding also makes text order follow number order, which the tests that look at row
    // positions depend on.
    snprintf(id, sizeof id, "%032x", n);
    return id;
}

TEST_F(StorageTest, HundredsOfWorkspacesLoadAndTakeMore) {
    for (int i = 1; i <= 200; ++i)
        put("workspaces", make_id(i) + ".json", workspace_json(make_id(i).c_str()));
    open();
    EXPECT_EQ(storage.workspaces.size(), 200u);
    EXPECT_EQ(storage.skipped_count, 0u);

    auto fresh = std::make_unique<Workspace>();
    // The identifier is left empty, which asks the save to make one. The save writes it back into
    // this structure, and the lookup after reopen() uses it.
    strcpy(fresh->name, "One more");
    // The prompt is filled to the exact limit, with the terminator one place after it, so the
    // largest allowed text has to survive the save and the load.
    memset(fresh->master_prompt, 'p', master_prompt_limit);
    fresh->master_prompt[master_prompt_limit] = '\0';
    ASSERT_EQ(workspace_save(&storage, fresh.get()), 1) << message_of(storage);
    EXPECT_EQ(storage.workspaces.size(), 201u);

    // Editing keeps the identifier, the row and the file name; the file is replaced.
    auto edited = std::make_unique<Workspace>(storage.workspaces[10]);
    strcpy(edited->name, "Renamed");
    // A workspace may have an empty prompt, whereas an empty name is refused, as
    // WorkspaceSaveRefusals shows.
    strcpy(edited->master_prompt, "");
    ASSERT_EQ(workspace_save(&storage, edited.get()), 1) << message_of(storage);
    EXPECT_EQ(storage.workspaces.size(), 201u);
    EXPECT_STREQ(storage.workspaces[10].name, "Renamed");
    EXPECT_STREQ(storage.workspaces[10].id, edited->id);
    EXPECT_EQ(
        contents(item("workspaces", std::string(edited->id) + ".json")),
        std::string(R"({"version":1,"id":")") + edited->id + R"(","name":"Renamed","master_prompt":""})");
    reopen();
    EXPECT_EQ(storage.workspaces.size(), 201u);
    EXPECT_EQ(strlen(workspace_find(&storage, fresh->id)->master_prompt), master_prompt_limit);
}

TEST_F(StorageTest, WorkspaceSaveRefusals) {
    open();
    struct Case {
        const char* id;
        std::string name;
        const char* message;
    } cases[] = {
        {"", "", "Invalid workspace text"},
        {"", "bad \xc3", "Invalid workspace text"},
        {"0123456789ABCDEF0123456789abcdef", "N", "Invalid workspace identifier"},
        {"short", "N", "Invalid workspace identifier"},
    };
    for (const Case& c : cases) {
        auto workspace = std::make_unique<Workspace>();
        strcpy(workspace->id, c.id);
        strcpy(workspace->name, c.name.c_str());
        EXPECT_EQ(workspace_save(&storage, workspace.get()), 0) << c.message;
        expect_message(storage, c.message);
    }
    EXPECT_EQ(storage.workspaces.size(), 0u);
    EXPECT_TRUE(files_matching(root + L"\\workspaces\\*.json").empty());
}

TEST_F(StorageTest, ThousandsOfChatsLoadAndTakeMore) {
    put("workspaces", std::string(id_a) + ".json", workspace_json(id_a));
    for (int i = 1; i <= 3000; ++i)
        put("chats", make_id(i) + ".json", chat_json(make_id(i).c_str(), id_a));
    open();
    EXPECT_EQ(storage.chats.size(), 3000u);
    EXPECT_EQ(storage.skipped_count, 0u);

    ASSERT_EQ(chat_new(&storage, id_a, current.get()), 1) << message_of(storage);
    EXPECT_EQ(storage.chats.size(), 3001u);
    ASSERT_EQ(chat_open(&storage, storage.chats[2500].id, current.get()), 1) << message_of(storage);
    ASSERT_TRUE(history_append(&current->history, role_user, "And after that?"));
    ASSERT_TRUE(history_append(&current->history, role_assistant, "Porto."));
    EXPECT_EQ(chat_save(&storage, current.get()), 1) << message_of(storage);
    // Saving a chat that already has a row updates that row, so the count stays at 3001.
    EXPECT_EQ(storage.chats.size(), 3001u);

    // A workspace of thousands of chats goes with them.
    put("workspaces", std::string(id_b) + ".json", workspace_json(id_b));
    reopen();
    // The second workspace written above is what makes this possible, since the last remaining
    // workspace cannot be deleted.
    ASSERT_EQ(workspace_delete(&storage, id_a), 1) << message_of(storage);
    EXPECT_EQ(storage.chats.size(), 0u);
    EXPECT_EQ(files_matching(root + L"\\chats\\*.json").size(), 0u);
    // The 3000 chats from disk, the one made by chat_new and the file of the workspace itself make
    // 3002.
    EXPECT_EQ(files_matching(root + L"\\deleted\\*.json").size(), 3002u);
}

// --- The index of chat heads ------------------------------------------------------------------------

struct ChatIndex : StorageTest {
    // Filled by make_chats in order, so ids[0] belongs to "Chat 1" and ids[7] to "Chat 8".
    std::vector<std::string> ids;

    // `count` chats "Chat N" in one workspace, saved as the program saves them.
    void make_chats(int count) {
        // The workspace file has to be there before the storage opens, since a chat whose
        // workspace is unknown is skipped.
        put("workspaces", std::string(id_a) + ".json", workspace_json(id_a));
        for (int i = 1; i <= count; ++i) {
            ids.push_back(make_id(i));
            put("chats", ids.back() + ".json",
                chat_json(ids.back().c_str(), id_a, ("Chat " + std::to_string(i)).c_str()));
        }
    }
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (const ChatIndexEntry& row : storage_chats(storage))
            out.push_back(row.title);
        return out;
    }
    std::string index() { return contents(root + L"\\index.txt"); }
    // A write time a minute later than the file has, however coarse the clock.
    void touch_later(const char* kind, const std::string& name) {
        qel::UniqueFile file(CreateFileW(item(kind, name).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        FILETIME written{};
        ASSERT_TRUE(file && GetFileTime(file.get(), nullptr, nullptr, &written));
        ULARGE_INTEGER time{{written.dwLowDateTime, written.dwHighDateTime}};
        // File times count units of 100 nanoseconds, 10,000,000 to the second, so 60 times that is
        // one minute. The 64-bit sum carries from the low half into the high half, which adding to
        // dwLowDateTime alone would lose.
        time.QuadPart += 60ull * 10000000;
        written = {time.LowPart, time.HighPart};
        ASSERT_TRUE(SetFileTime(file.get(), nullptr, nullptr, &written));
    }
};

TEST_F(ChatIndex, IsWrittenWhenStaleAndSparesEveryReadAfterwards) {
    make_chats(50);
    open();
    EXPECT_EQ(storage.chats_read, 50u) << "no index yet: every chat is read";
    const std::vector<std::string> first = titles();
    ASSERT_EQ(first.size(), 50u);
    // The index is written as part of the open that had to read the chats, not put off until
    // close.
    EXPECT_FALSE(storage.index_stale);
    EXPECT_TRUE(exists(root + L"\\index.txt"));

    reopen();
    EXPECT_EQ(storage.chats_read, 0u);
    EXPECT_EQ(titles(), first) << "the same heads in the same order";
    EXPECT_EQ(storage.skipped_count, 0u);

    // A save of this run is in the index written at close: the next start reads nothing.
    ASSERT_EQ(chat_open(&storage, ids[7].c_str(), current.get()), 1);
    strcpy(current->title, "Renamed here");
    ASSERT_EQ(chat_save(&storage, current.get()), 1);
    ASSERT_EQ(chat_delete(&storage, ids[8].c_str()), 1);
    reopen();
    // The renamed chat has a file of a new size, so a zero here means the index holds its fresh
    // details and not those of the first open. The deleted chat has left it too: 50 - 1 = 49.
    EXPECT_EQ(storage.chats_read, 0u);
    EXPECT_EQ(storage.chats.size(), 49u);
    EXPECT_STREQ(chat_index_find(&storage, ids[7].c_str())->title, "Renamed here");
    EXPECT_EQ(chat_index_find(&storage, ids[8].c_str()), nullptr);
}

TEST_F(ChatIndex, NeverLosesOrMisnamesAChat) {
    make_chats(20);
    open();
    storage_close(&storage);
    const std::string written = index();

    // The expected numbers start from 20 chats and 20 index lines. An index that is missing, cut
    // or of another version is worth nothing, so all 20 files are read. One altered or added file
    // costs one read. A vanished file costs none: its line is dropped, and "Chat 3" moves up to
    // second place. Without the workspace the index lines are not accepted, so 20 files are read
    // and none is shown.
    struct Case {
        const char* what;
        // The lambdas capture nothing, so they convert to this plain function pointer; the fixture
        // they work on is passed in.
        void (*change)(ChatIndex& t);
        uint64_t read;      // chats read in full at the next start
        size_t chats;       // shown
        const char* title;  // of the second chat
    } cases[] = {
        {"the index deleted", [](ChatIndex& t) { DeleteFileW((t.root + L"\\index.txt").c_str()); }, 20, 20,
         "Chat 2"},
        {"the index cut short",
         [](ChatIndex& t) { write_file(t.root + L"\\index.txt", t.index().substr(0, t.index().size() - 9)); },
         20, 20, "Chat 2"},
        {"the index of another version",
         [](ChatIndex& t) { write_file(t.root + L"\\index.txt", "qel-ai chat index 9\n"); }, 20, 20,
         "Chat 2"},
        {"a chat changed behind its back, another size",
         [](ChatIndex& t) {
             // This title is longer than "Chat 2", so the file size alone shows that the index
             // line is out of date.
             t.put("chats", t.ids[1] + ".json", chat_json(t.ids[1].c_str(), id_a, "Edited elsewhere"));
         },
         1, 20, "Edited elsewhere"},
        {"a chat changed behind its back, the same size",
         [](ChatIndex& t) {
             // "Chat X" is as long as "Chat 2", so the size stays the same and only the write time
             // can give the change away. A fast test could rewrite the file within one tick of the
             // clock, hence the explicit shift to a later time.
             t.put("chats", t.ids[1] + ".json", chat_json(t.ids[1].c_str(), id_a, "Chat X"));
             t.touch_later("chats", t.ids[1] + ".json");
         },
         1, 20, "Chat X"},
        {"a chat added",
         [](ChatIndex& t) { t.put("chats", make_id(99) + ".json", chat_json(make_id(99).c_str(), id_a)); }, 1,
         21, "Chat 2"},
        {"a chat file gone", [](ChatIndex& t) { DeleteFileW(t.item("chats", t.ids[0] + ".json").c_str()); },
         0, 19, "Chat 3"},
        {"a chat broken behind its back",
         [](ChatIndex& t) { t.put("chats", t.ids[1] + ".json", "{\"version\":1}"); }, 1, 19, "Chat 3"},
        {"its workspace gone",
         [](ChatIndex& t) { DeleteFileW(t.item("workspaces", std::string(id_a) + ".json").c_str()); }, 20, 0,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from the chats and the index as first written.
        storage_close(&storage);
        for (int i = 0; i < 20; ++i)
            put("chats", ids[i] + ".json",
                chat_json(ids[i].c_str(), id_a, ("Chat " + std::to_string(i + 1)).c_str()));
        // Removes what the "a chat added" case leaves behind. In the other cases there is no such
        // file and the call simply fails.
        DeleteFileW(item("chats", make_id(99) + ".json").c_str());
        put("workspaces", std::string(id_a) + ".json", workspace_json(id_a));
        // Rewriting the files has changed their write times, so this extra open and close brings
        // the index back into step with them. Without it the reads counted below would include
        // those of the reset itself.
        open();
        storage_close(&storage);

        c.change(*this);
        open();
        EXPECT_EQ(storage.chats_read, c.read);
        ASSERT_EQ(storage.chats.size(), c.chats);
        // The case without a workspace shows no chats, so there is no second row to look at and
        // its title is null.
        if (c.title) {
            EXPECT_STREQ(storage.chats[1].title, c.title);
        }
        // The next start finds the same again, reading only the files it passes over.
        const std::vector<std::string> shown = titles();
        reopen();
        // Files that were passed over get no line in the index, so they are read again at each
        // start: 1 and 1 for the broken chat, 20 and 20 without the workspace, 0 and 0 where
        // nothing was skipped.
        EXPECT_EQ(storage.chats_read, storage.skipped_count);
        EXPECT_EQ(titles(), shown);
    }
}

TEST_F(ChatIndex, AChatNamedTwiceInTheIndexIsReadFromItsFile) {
    make_chats(3);
    open();
    storage_close(&storage);
    // The index names the first chat twice, once with another title: neither is trusted.
    std::string doubled = index();
    // The first line of the index is its version line, so the first chat begins just after the
    // first newline.
    const size_t first_line = doubled.find('\n') + 1;
    // The copied piece includes its closing newline, so inserting it gives one more complete line.
    std::string line = doubled.substr(first_line, doubled.find('\n', first_line) + 1 - first_line);
    // Both titles have six characters, so the forged line keeps its length and differs from the
    // real one only in the title.
    line.replace(line.find("Chat 1"), 6, "Chat 9");
    doubled.insert(first_line, line);
    ASSERT_TRUE(write_file(root + L"\\index.txt", doubled));
    open();
    // All three files are read, not only the one named twice: a repeated identifier discredits the
    // index as a whole.
    EXPECT_EQ(storage.chats_read, 3u);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Chat 1", "Chat 2", "Chat 3"}));
}

TEST_F(ChatIndex, TheIndexOfTheVersionBeforeGivesWayToTheNewOne) {
    make_chats(3);
    const std::string json_index = "{\"version\":1,\"chats\":[]}";
    ASSERT_TRUE(write_file(root + L"\\index.json", json_index));
    open();
    // The old index claims that there are no chats, yet all three are read and shown, so its
    // content plays no part. It is removed once the new index has been written.
    EXPECT_EQ(storage.chats_read, 3u);
    EXPECT_TRUE(exists(root + L"\\index.txt"));
    EXPECT_FALSE(exists(root + L"\\index.json"));
}

TEST_F(ChatIndex, ReadingManyChatsSaysHowFarItHasGot) {
    make_chats(2500);
    std::vector<std::pair<uint64_t, uint64_t>> steps;
    // The callback is a plain function pointer, so the lambda cannot capture the vector; it
    // receives it through the context pointer handed to storage_open.
    auto note = [](void* context, uint64_t done, uint64_t total) {
        static_cast<std::vector<std::pair<uint64_t, uint64_t>>*>(context)->push_back({done, total});
    };
    ASSERT_EQ(storage_open(&storage, root.c_str(), note, &steps), 1);
    // Progress is told after each full thousand and once more at the end, so 2500 chats give steps
    // at 1000, 2000 and 2500.
    EXPECT_EQ(steps, (std::vector<std::pair<uint64_t, uint64_t>>{{1000, 2500}, {2000, 2500}, {2500, 2500}}));
    steps.clear();
    storage_close(&storage);
    ASSERT_EQ(storage_open(&storage, root.c_str(), note, &steps), 1);
    // The second open takes its rows from the index written by the first, so the callback is not
    // called even once.
    EXPECT_TRUE(steps.empty()) << "nothing to read";
}

TEST_F(StorageTest, ChatLifecycle) {
    open();
    ASSERT_EQ(workspace_create_default(&storage), 1);
    const std::string workspace = storage.workspaces[0].id;

    ASSERT_EQ(chat_new(&storage, workspace.c_str(), current.get()), 1) << message_of(storage);
    // The identifier is copied out because chat_new further down overwrites the chat it came from.
    const std::string first = current->id;
    EXPECT_TRUE(storage_is_id(first.c_str()));
    // A new chat is on disk at once, with an empty list of messages, before anything has been said
    // in it.
    EXPECT_EQ(contents(item("chats", first + ".json")), R"({"messages":[],"version":1,"id":")" + first +
                                                            R"(","workspace":")" + workspace +
                                                            R"(","title":"New chat","draft":""})");
    ASSERT_EQ(storage.chats.size(), 1u);
    EXPECT_EQ(std::string(storage.chats[0].id), first);
    EXPECT_STREQ(storage.chats[0].title, "New chat");

    ASSERT_TRUE(history_append(&current->history, role_user, "Plan a day in Lisbon"));
    ASSERT_TRUE(history_append(&current->history, role_assistant, "Start at Bel\xc3\xa9m."));
    strcpy(current->title, "Plan a day in Lisbon");
    ASSERT_TRUE(current->draft.assign("And Porto?", 10));
    ASSERT_EQ(chat_save(&storage, current.get()), 1) << message_of(storage);
    EXPECT_EQ(
        contents(item("chats", first + ".json")),
        R"({"messages":[{"role":"user","content":"Plan a day in Lisbon"},{"role":"assistant","content":)"
        "\"Start at Bel\xc3\xa9m.\"}],\"version\":1,\"id\":\"" +
            first + R"(","workspace":")" + workspace +
            R"(","title":"Plan a day in Lisbon","draft":"And Porto?"})");
    EXPECT_STREQ(storage.chats[0].title, "Plan a day in Lisbon");

    ASSERT_EQ(chat_new(&storage, workspace.c_str(), current.get()), 1);
    EXPECT_NE(std::string(current->id), first);
    // chat_new resets the structure it is given, so no turns of the earlier chat carry over. That
    // chat is already saved and keeps its own row.
    EXPECT_EQ(current->history.count, 0u);
    EXPECT_EQ(storage.chats.size(), 2u);

    // The next run finds both chats and opens the first with its turns and draft.
    reopen();
    EXPECT_EQ(storage.chats.size(), 2u);
    EXPECT_EQ(storage.skipped_count, 0u);
    ASSERT_EQ(chat_open(&storage, first.c_str(), current.get()), 1) << message_of(storage);
    EXPECT_STREQ(current->draft.c_str(), "And Porto?");
    ASSERT_EQ(current->history.count, 2u);
    EXPECT_STREQ(current->history.turns[1].content, "Start at Bel\xc3\xa9m.");
}

TEST_F(StorageTest, ChatSaveRefusalsLeaveFileAndIndex) {
    open();
    ASSERT_EQ(workspace_create_default(&storage), 1);
    ASSERT_EQ(chat_new(&storage, storage.workspaces[0].id, current.get()), 1);
    const std::wstring file = item("chats", std::string(current->id) + ".json");
    const std::string before = contents(file);

    // The messages show the order of the checks: fields first, then an even number of turns, then
    // the turns themselves while the document is built. The invalid draft is a surrogate code
    // point in three bytes, which UTF-8 does not allow.
    struct Case {
        const char* what;
        void (*change)(Chat*);
        const char* message;
    } cases[] = {
        {"upper-case id", [](Chat* c) { c->id[0] = 'A'; }, "Invalid chat"},
        {"unknown workspace", [](Chat* c) { strcpy(c->workspace, id_c); }, "Invalid chat"},
        {"empty title", [](Chat* c) { c->title[0] = '\0'; }, "Invalid chat"},
        {"invalid draft", [](Chat* c) { c->draft.assign("\xed\xa0\x80", 3); }, "Invalid chat"},
        {"odd turns", [](Chat* c) { history_append(&c->history, role_user, "unanswered"); },
         "Incomplete conversation"},
        {"empty turn",
         [](Chat* c) {
             // Two turns are added so that the count is even and the save gets past the check for
             // an incomplete conversation to the empty text. The swapped roles below use a pair
             // for the same reason.
             history_append(&c->history, role_user, "");
             history_append(&c->history, role_assistant, "reply");
         },
         "Cannot prepare chat save"},
        {"roles swapped",
         [](Chat* c) {
             history_append(&c->history, role_assistant, "first");
             history_append(&c->history, role_user, "second");
         },
         "Cannot prepare chat save"},
    };
    for (const Case& c : cases) {
        // Each case loads its own copy from the file, so one change cannot leak into the next, and
        // the load itself shows that the previous refusal left the file readable.
        UniqueChat changed = chat_allocate();
        ASSERT_EQ(chat_open(&storage, current->id, changed.get()), 1);
        c.change(changed.get());
        EXPECT_EQ(chat_save(&storage, changed.get()), 0) << c.what;
        expect_message(storage, c.message);
        EXPECT_EQ(contents(file), before) << c.what;
        EXPECT_EQ(storage.chats.size(), 1u);
        EXPECT_STREQ(storage.chats[0].title, "New chat");
    }

    // A turn and a draft of 262,144 characters each, 256 KiB, are accepted, so the refusals above
    // are not a matter of size.
    ASSERT_TRUE(history_append(&current->history, role_user, std::string(262144, 'd').c_str()));
    ASSERT_TRUE(current->draft.assign(std::string(262144, 'd').c_str(), 262144));
    ASSERT_TRUE(history_append(&current->history, role_assistant, "ok"));
    EXPECT_EQ(chat_save(&storage, current.get()), 1) << message_of(storage);
}

TEST_F(StorageTest, ARecoveryFileKeepsTheChatAsInMemoryBesideItsFile) {
    open();
    ASSERT_EQ(workspace_create_default(&storage), 1);
    ASSERT_EQ(chat_new(&storage, storage.workspaces[0].id, current.get()), 1);
    const std::string id = current->id;
    const std::wstring file = item("chats", id + ".json");
    const std::string saved = contents(file);
    // A copy and not a reference, so that it still shows the row as it was before the recovery
    // saves.
    const ChatIndexEntry row = storage.chats[0];

    // Turns, a version and a draft that the chat file does not have yet.
    ASSERT_TRUE(history_append(&current->history, role_user, "First \"question\""));
    ASSERT_TRUE(history_append(&current->history, role_assistant, "First answer", "Thought it over"));
    ChatHistory other{};
    ASSERT_TRUE(history_append(&other, role_user, "Second question"));
    ASSERT_TRUE(history_append(&other, role_assistant, "Second answer"));
    // After the branch at turn 0 the visible conversation is the second question and its answer,
    // and the first exchange lives on as another version. The checks on the file read back look
    // for both.
    ASSERT_TRUE(history_branch(&current->history, 0, &other));
    ASSERT_TRUE(current->draft.assign("Half typed", 10));
    UniqueJson document(chat_document(*current));
    ASSERT_TRUE(document);
    char* printed = cJSON_PrintUnformatted(document.get());
    // cJSON allocates the printed text, so it is copied into a string and freed at once.
    const std::string expected = printed;
    free(printed);

    // Three in one second, and a fourth name already taken by a file of the user's.
    const SYSTEMTIME when{2025, 1, 4, 2, 3, 4, 5, 0};
    // In SYSTEMTIME the third number is the day of the week and the fourth the day, so 2025, 1, 4,
    // 2, 3, 4, 5 is 2 January at 03:04:05 and gives the stamp 20250102-030405.
    const std::wstring stem = root + L"\\unsaved\\" + wide(id) + L"-20250102-030405";
    // With "-3" taken in advance, the three saves must land on the plain name, "-2" and "-4".
    // Going past a taken name instead of replacing it is the rule being tested.
    put("unsaved", id + "-20250102-030405-3.json", "the user's");
    const std::wstring names[] = {stem + L".json", stem + L"-2.json", stem + L"-4.json"};
    for (const std::wstring& name : names) {
        wchar_t path[storage_path_capacity];
        ASSERT_EQ(chat_save_recovery(&storage, current.get(), when, path), 1) << message_of(storage);
        EXPECT_EQ(std::wstring(path), name);
        EXPECT_EQ(contents(name), expected);
        EXPECT_EQ(message_of(storage), "");
    }
    EXPECT_EQ(contents(stem + L"-3.json"), "the user's");
    // Read as a chat file, it is the chat in memory.
    UniqueChat read = chat_allocate();
    UniqueJson parsed(storage_parse_document(expected.c_str(), expected.size()));
    ASSERT_TRUE(parsed && chat_read(parsed.get(), read.get()));
    EXPECT_EQ(read->history.count, 2u);
    EXPECT_STREQ(read->history.turns[0].content, "Second question");
    EXPECT_STREQ(read->draft.c_str(), "Half typed");
    ASSERT_NE(history_versions_at(&read->history, 0), nullptr);

    // The chat's own file and its row are as last saved, and nothing else was added.
    EXPECT_EQ(contents(file), saved);
    ASSERT_EQ(storage.chats.size(), 1u);
    EXPECT_EQ(storage.chats[0].size, row.size);
    EXPECT_EQ(files_matching(root + L"\\chats\\*.json").size(), 1u);
    EXPECT_TRUE(leftovers().empty());

    // A file where the recovery folder would be: nothing is written, and the failure says so.
    ASSERT_TRUE(DeleteFileW((stem + L".json").c_str()) && DeleteFileW((stem + L"-2.json").c_str()) &&
                DeleteFileW((stem + L"-3.json").c_str()) && DeleteFileW((stem + L"-4.json").c_str()) &&
                RemoveDirectoryW((root + L"\\unsaved").c_str()));
    ASSERT_TRUE(write_file(root + L"\\unsaved", "a file"));
    wchar_t path[storage_path_capacity];
    EXPECT_EQ(chat_save_recovery(&storage, current.get(), when, path), 0);
    expect_message(storage, "Could not save; previous file retained");
    // A failed save also empties the returned path, so a caller cannot tell the user about a file
    // that was not written.
    EXPECT_EQ(std::wstring(path), L"");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(StorageTest, AChatPastTheFileLimitIsRefusedWithItsSizeAndKeptInARecoveryFile) {
    open();
    ASSERT_EQ(workspace_create_default(&storage), 1);
    ASSERT_EQ(chat_new(&storage, storage.workspaces[0].id, current.get()), 1);
    const std::wstring file = item("chats", std::string(current->id) + ".json");
    const std::string saved = contents(file);
    const std::string text(turn_content_limit, 't');
    // The division rounds down, so one more turn already takes the text past the limit. Adding 2
    // instead of 1 keeps an even count even; an odd one would be refused as an incomplete
    // conversation before its size mattered.
    for (size_t i = 0; i < storage_document_limit / turn_content_limit + 2; ++i)
        ASSERT_TRUE(history_append(&current->history, i % 2 ? role_assistant : role_user, text.c_str()));

    uint64_t bytes = 0;
    // The optional third argument receives the size the file would have had, also when the save is
    // refused.
    EXPECT_EQ(chat_save(&storage, current.get(), &bytes), 0);
    expect_message(storage, "The file would be larger than 64 MiB; previous file retained",
                   ERROR_FILE_TOO_LARGE);
    EXPECT_GT(bytes, storage_document_limit);
    EXPECT_EQ(contents(file), saved);
    EXPECT_TRUE(leftovers().empty());

    wchar_t path[storage_path_capacity];
    SYSTEMTIME now;
    GetLocalTime(&now);
    ASSERT_EQ(chat_save_recovery(&storage, current.get(), now, path), 1) << message_of(storage);
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExW(path, GetFileExInfoStandard, &data));
    // The recovery save is not held to the file limit, and the file it writes has exactly the size
    // the refused save reported. That size comes in two 32-bit halves, which are joined here.
    EXPECT_EQ((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow, bytes);
}

TEST_F(StorageTest, ChatOpenRefusalsKeepTheCurrentChat) {
    put("workspaces", std::string(id_a) + ".json", workspace_json(id_a));
    put("chats", std::string(id_b) + ".json", chat_json(id_b, id_a, "Current"));
    // Named as one chat but holding another.
    put("chats", std::string(id_c) + ".json", chat_json(id_b, id_a, "Impostor"));
    // Three turns: skipped at load, and refused when asked for by name.
    const std::string odd = "00000000000000000000000000000002";
    put("chats", odd + ".json",
        R"({"messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"},{"role":"user",)"
        R"("content":"c"}],"version":1,"id":")" +
            odd + R"(","workspace":")" + id_a + R"(","title":"Odd","draft":""})");
    open();
    // The chat opened here is what the refusals below must leave standing in current.
    ASSERT_EQ(chat_open(&storage, id_b, current.get()), 1);

    struct Case {
        std::string id;
        const char* message;
    } cases[] = {
        {"0123456789ABCDEF0123456789ABCDEF", "Invalid chat identifier"},
        {"", "Invalid chat identifier"},
        {id_a, "Cannot read chat; file left unchanged"},
        {id_c, "Cannot read chat; file left unchanged"},
        {odd, "Cannot read chat; file left unchanged"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chat_open(&storage, c.id.c_str(), current.get()), 0) << c.id;
        expect_message(storage, c.message);
        // The same structure is passed to each failing call, so its title and turns show that a
        // chat is replaced only after the requested one has been read and accepted.
        EXPECT_STREQ(current->title, "Current");
        EXPECT_EQ(current->history.count, 2u);
    }

    // Text that is not an identifier is refused while the chat is being prepared; a well-formed
    // identifier without a workspace gets further and fails the check of the chat itself, hence
    // the two messages.
    EXPECT_EQ(chat_new(&storage, "not an id", current.get()), 0);
    expect_message(storage, "Cannot prepare new chat");
    EXPECT_EQ(chat_new(&storage, id_c, current.get()), 0);
    expect_message(storage, "Invalid chat");
    EXPECT_STREQ(current->title, "Current");
    // Only the current chat has a row: the impostor and the chat with three turns were both
    // skipped at load.
    EXPECT_EQ(storage.chats.size(), 1u);
}

TEST_F(StorageTest, IdentifiersAreFreshEachTime) {
    char first[storage_id_capacity], second[storage_id_capacity];
    ASSERT_EQ(storage_make_id(first), 1);
    ASSERT_EQ(storage_make_id(second), 1);
    EXPECT_TRUE(storage_is_id(first));
    EXPECT_TRUE(storage_is_id(second));
    // Two calls in a row run within the same moment, so an identifier taken from the time alone
    // could come out the same twice.
    EXPECT_STRNE(first, second);
}

std::vector<std::string> index_ids(const StorageRoot& storage) {
    std::vector<std::string> ids;
    for (uint64_t i = 0; i < storage.chats.size(); ++i)
        ids.push_back(storage.chats[i].id);
    return ids;
}

TEST_F(StorageTest, DeletedChatsMoveAsideAndFreeTheirRow) {
    put("workspaces", std::string(id_a) + ".json", workspace_json(id_a));
    for (int i = 1; i <= 1024; ++i)
        put("chats", make_id(i) + ".json", chat_json(make_id(i).c_str(), id_a));
    // An earlier deletion of the same chat (restored since) holds its name in the deleted folder.
    put("deleted", make_id(2) + ".json", "earlier");
    open();
    ASSERT_EQ(storage.chats.size(), 1024u);
    const std::string second = make_id(2), third = make_id(3);
    const std::string bytes = contents(item("chats", second + ".json"));

    ASSERT_EQ(chat_delete(&storage, second.c_str()), 1) << message_of(storage);
    EXPECT_FALSE(exists(item("chats", second + ".json")));
    EXPECT_EQ(contents(item("deleted", second + ".json")), "earlier");
    // The name is taken in the deleted folder, so the newcomer gets " (2)" and the earlier file
    // keeps its content. Its bytes are those read before the deletion: the file is moved, not
    // rewritten.
    EXPECT_EQ(contents(item("deleted", second + " (2).json")), bytes);
    // The rows keep their order; the freed one is taken by the next new chat.
    ASSERT_EQ(storage.chats.size(), 1023u);
    EXPECT_EQ(std::string(storage.chats[0].id), make_id(1));
    EXPECT_EQ(std::string(storage.chats[1].id), third);
    ASSERT_EQ(chat_new(&storage, id_a, current.get()), 1) << message_of(storage);
    EXPECT_EQ(storage.chats.size(), 1024u);

    ASSERT_EQ(chat_delete(&storage, third.c_str()), 1) << message_of(storage);
    EXPECT_TRUE(exists(item("deleted", third + ".json")));

    // The deleted folder is neither loaded nor counted as skipped.
    reopen();
    // 1024 chats less the second, plus the new one, less the third, leaves 1023.
    EXPECT_EQ(storage.chats.size(), 1023u);
    EXPECT_EQ(storage.skipped_count, 0u);
    EXPECT_EQ(chat_index_find(&storage, second.c_str()), nullptr);
}

TEST_F(StorageTest, FailedDeleteKeepsTheFileAndTheIndex) {
    put("workspaces", std::string(id_a) + ".json", workspace_json(id_a));
    put("chats", std::string(id_b) + ".json", chat_json(id_b, id_a));
    put("chats", std::string(id_c) + ".json", chat_json(id_c, id_a));
    open();
    const std::vector<std::string> before = index_ids(storage);
    {
        // A reader without delete sharing makes the move fail.
        qel::UniqueFile reader(CreateFileW(item("chats", std::string(id_b) + ".json").c_str(), GENERIC_READ,
                                           FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(reader);
        EXPECT_EQ(chat_delete(&storage, id_b), 0);
        expect_message(storage, "The chat could not be deleted");
    }
    EXPECT_TRUE(exists(item("chats", std::string(id_b) + ".json")));
    // The row goes only after the file has moved, so a failed move leaves the identifiers and
    // their order as they were.
    EXPECT_EQ(index_ids(storage), before);

    // A file where the deleted folder belongs: nothing can be moved there.
    ASSERT_TRUE(RemoveDirectoryW((root + L"\\deleted").c_str()));
    // RemoveDirectoryW takes only an empty folder, so its success just above also shows that the
    // failed delete left nothing inside.
    ASSERT_TRUE(write_file(root + L"\\deleted", "not a folder"));
    EXPECT_EQ(chat_delete(&storage, id_b), 0);
    expect_message(storage, "The chat could not be deleted");
    EXPECT_EQ(index_ids(storage), before);
    EXPECT_EQ(chat_delete(&storage, id_a), 0);  // not a chat of the index
}

TEST_F(StorageTest, DeletedWorkspaceTakesItsChatsAlong) {
    put("workspaces", std::string(id_a) + ".json", workspace_json(id_a, "Kept"));
    put("workspaces", std::string(id_b) + ".json", workspace_json(id_b, "Gone"));
    put("chats", make_id(1) + ".json", chat_json(make_id(1).c_str(), id_b));
    put("chats", make_id(2) + ".json", chat_json(make_id(2).c_str(), id_a));
    put("chats", make_id(3) + ".json", chat_json(make_id(3).c_str(), id_b));
    open();
    ASSERT_EQ(storage.workspaces.size(), 2u);

    ASSERT_EQ(workspace_delete(&storage, id_b), 1) << message_of(storage);
    ASSERT_EQ(storage.workspaces.size(), 1u);
    EXPECT_STREQ(storage.workspaces[0].id, id_a);
    EXPECT_EQ(index_ids(storage), std::vector<std::string>{make_id(2)});
    std::vector<std::wstring> moved = files_matching(root + L"\\deleted\\*.json");
    // The order in which a folder is listed depends on the file system, so the names are sorted
    // before they are compared with a fixed list.
    std::sort(moved.begin(), moved.end());
    EXPECT_EQ(moved, (std::vector<std::wstring>{wide(make_id(1) + ".json"), wide(make_id(3) + ".json"),
                                                wide(std::string(id_b) + ".json")}));

    // The last workspace stays.
    EXPECT_EQ(workspace_delete(&storage, id_a), 0);
    // The whole text is compared because this refusal is a rule of the program: no Windows call
    // failed, so there is no error number for expect_message to look for.
    EXPECT_EQ(message_of(storage), "The last workspace cannot be deleted.");
    EXPECT_TRUE(exists(item("workspaces", std::string(id_a) + ".json")));

    reopen();
    EXPECT_EQ(storage.workspaces.size(), 1u);
    EXPECT_EQ(storage.chats.size(), 1u);
    EXPECT_EQ(storage.skipped_count, 0u);
}

}  // namespace

namespace {

// Reads the chat file again and again on its own thread, as a search does, until told to stop.
struct Reader {
    std::wstring path;
    volatile LONG stop = 0;
    LONG reads = 0;
    LONG failures = 0;  // reads that did not give a whole chat file
    // CreateThread takes a plain function with this calling convention, so it is static and gets
    // its object through the parameter.
    static DWORD WINAPI run(void* parameter) {
        auto* reader = static_cast<Reader*>(parameter);
        std::vector<char> bytes;
        // Exchanging 0 for 0 changes nothing and returns the current value, which makes this an
        // atomic read of a flag another thread sets.
        while (!InterlockedCompareExchange(&reader->stop, 0, 0)) {
            size_t size = 0;
            uint64_t changed = 0;
            // The size is tested before the last byte is looked at, since size - 1 would wrap for
            // an empty read. A chat file starts with "{" and ends with "}", so a file seen half
            // written would fail one of these tests. The byte after the content must be the
            // terminator that storage_read_bytes adds.
            bool whole = storage_read_bytes(reader->path.c_str(), &bytes, &size, &changed) && size > 0 &&
                         bytes[0] == '{' && bytes[size - 1] == '}' && bytes[size] == '\0' && changed != 0;
            InterlockedIncrement(&reader->reads);
            if (!whole) InterlockedIncrement(&reader->failures);
        }
        return 0;
    }
};

}  // namespace

TEST_F(StorageTest, SavesSucceedWhileAnotherThreadReadsTheSameFile) {
    open();
    ASSERT_EQ(workspace_create_default(&storage), 1);
    ASSERT_EQ(chat_new(&storage, storage.workspaces[0].id, current.get()), 1) << message_of(storage);
    Reader reader{item("chats", std::string(current->id) + ".json")};
    qel::UniqueHandle thread(CreateThread(nullptr, 0, Reader::run, &reader, 0, nullptr));
    ASSERT_TRUE(thread);
    // Saves until the reader has read many times over, so saves meet reads in every phase.
    int failed_saves = 0, saves = 0;
    for (; saves < 2000 && (saves < 100 || InterlockedCompareExchange(&reader.reads, 0, 0) < 200); ++saves) {
        // The draft differs at each save, so each one has new content to write.
        const std::string draft = "Draft " + std::to_string(saves);
        current->draft.assign(draft.data(), draft.size());
        if (!chat_save(&storage, current.get())) ++failed_saves;
    }
    // The stop flag is set and the thread waited for before its counters are read without
    // interlocked calls. The wait also keeps reader alive for as long as the thread holds a
    // pointer to it.
    InterlockedExchange(&reader.stop, 1);
    WaitForSingleObject(thread.get(), INFINITE);
    EXPECT_EQ(failed_saves, 0) << message_of(storage) << " after " << saves << " saves";
    EXPECT_EQ(reader.failures, 0) << "of " << reader.reads << " reads";
    // Without at least one read, the absence of failures would say nothing.
    EXPECT_GE(reader.reads, 1);
}
