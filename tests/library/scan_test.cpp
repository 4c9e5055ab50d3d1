// The folder scan on real files: what is read, skipped and ignored, the limits, the sort, the
// worker's message, and the qel-scan tool.
#include "app/library/scan.h"
#include "app/messages.h"
#include "tests/library/gguf_builder.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Builds the smallest header these tests need: architecture, name, size label and file type. Tests
// call it again with the same arguments to learn the size a file on disk should have, so its
// output must depend on nothing but them. File type 15 is the one the tests expect to read as
// Q4_K_M, 7 as Q8_0.
std::string model_file(const std::string& name, uint32_t file_type = 15) {
    return GgufBuilder()
        .string("general.architecture", "llama")
        .string("general.name", name)
        .string("general.size_label", "8B")
        .u32("general.file_type", file_type)
        .bytes();
}

// Takes only the first `count` entries, since whatever lies beyond them in the array is no part of
// the result. The order is kept, so comparing with a list checks the sort as well.
std::vector<std::string> names(const ScanResult& result) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < result.count; ++i)
        out.push_back(utf8(result.entries[i].name));
    return out;
}

std::string summary(const ScanResult& result) {
    wchar_t text[scan_summary_capacity];
    scan_summary(result, text);
    return utf8(text);
}

// GoogleTest builds a new fixture for each test, so the folder starts empty and a `cancel` set by
// one test does not reach the next. Within a test the same `result` serves several scans, which
// also checks that each scan starts its counts afresh.
struct ScanTest : testing::Test {
    TempFolder folder;
    std::unique_ptr<ScanResult> result = std::make_unique<ScanResult>();
    volatile LONG cancel = 0;

    // An ASSERT in a helper returns from the helper only. The test itself runs on after a failed
    // write, though it is marked as failed.
    void put(const std::wstring& name, const std::string& bytes) {
        ASSERT_TRUE(write_file(folder.file(name.c_str()), bytes));
    }
    void mkdir(const std::wstring& name) {
        ASSERT_TRUE(CreateDirectoryW(folder.file(name.c_str()).c_str(), nullptr));
    }
    // An empty `where` stands for the fixture's own folder.
    void scan(bool recursive, const std::wstring& where = L"") {
        model_scan(result.get(), where.empty() ? folder.path().c_str() : where.c_str(), recursive, &cancel);
    }
};

TEST_F(ScanTest, ReadsGgufFilesSortedAndCountsWhatFails) {
    put(L"gamma.gguf", model_file("gamma"));
    put(L"b.GGUF", model_file("Beta"));
    put(L"a.gguf", model_file("alpha"));
    // Has the right extension and first four bytes but no complete header. It is the one file here
    // that counts as skipped. The `.part` file, README and notes.txt do not end in .gguf, so they
    // are ignored without being counted.
    put(L"damaged.gguf", "GGUF but nothing after");
    put(L"model.gguf.part", model_file("partial"));
    put(L"README", "no extension");
    put(L"notes.txt", "text");
    mkdir(L"sub");
    put(L"sub\\delta.gguf", model_file("delta"));

    scan(false);
    // The names come from the headers and are sorted without regard to case. In plain byte order
    // "Beta" would come first, as 'B' is 66 and 'a' is 97.
    EXPECT_EQ(names(*result), (std::vector<std::string>{"alpha", "Beta", "gamma"}));
    EXPECT_EQ(result->skipped, 1u);
    // The start folder counts as a listed folder, so a flat scan gives 1 and the recursive scan
    // below, with `sub`, gives 2.
    EXPECT_EQ(result->folders_listed, 1u);
    EXPECT_EQ(result->limit_reached, 0);
    EXPECT_EQ(summary(*result), "3 local files. 1 unreadable or skipped.");
    const ModelEntry& alpha = result->entries[0];
    EXPECT_EQ(utf8(alpha.path), utf8(folder.file(L"a.gguf")));
    EXPECT_EQ(utf8(alpha.architecture), "llama");
    EXPECT_EQ(utf8(alpha.size_label), "8B");
    EXPECT_STREQ(gguf_file_type_label(alpha.file_type), "Q4_K_M");
    EXPECT_EQ(alpha.file_size, model_file("alpha").size());

    scan(true);
    // "delta" stands before "gamma" although its file is in a subfolder: the sort goes over the
    // whole result by model name, not folder by folder or by path. Four names, not seven, show
    // that the second scan replaced the first.
    EXPECT_EQ(names(*result), (std::vector<std::string>{"alpha", "Beta", "delta", "gamma"}));
    EXPECT_EQ(result->folders_listed, 2u);
}

TEST_F(ScanTest, AtMost512Entries) {
    for (int i = 0; i < 512; ++i)
        put(L"m" + std::to_wstring(i) + L".gguf", GgufBuilder().bytes());
    scan(false);
    // Exactly 512 files fill the list without reaching the limit. Only a file that no longer fits
    // sets it, as the 513th does below, and that file is not counted as skipped.
    EXPECT_EQ(result->count, 512u);
    EXPECT_EQ(summary(*result), "512 local files. 0 unreadable or skipped.");

    put(L"one-more.gguf", GgufBuilder().bytes());
    scan(false);
    EXPECT_EQ(result->count, 512u);
    EXPECT_EQ(summary(*result), "512 local files. 0 unreadable or skipped. Scan limit reached.");
}

TEST_F(ScanTest, MissingFolderIsOneSkippedItem) {
    // A folder that cannot be opened still counts as listed, and its failure counts as one skipped
    // item. The scan reports this in its counts instead of failing as a whole.
    scan(true, folder.file(L"not-there"));
    EXPECT_EQ(summary(*result), "0 local files. 1 unreadable or skipped.");
    EXPECT_EQ(result->folders_listed, 1u);
}

TEST_F(ScanTest, DepthLimitIs24LevelsBelowTheStart) {
    std::wstring path = folder.path();
    // Builds one chain of nested folders, 25 deep. The one-letter names add only 50 characters,
    // which keeps the path length limit out of this test.
    for (int depth = 1; depth <= 25; ++depth) {
        path += L"\\d";
        ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
        // One model sits on the last level that is read and one on the first that is not, so a
        // limit off by one in either direction changes the list of names.
        if (depth == 24 || depth == 25) {
            ASSERT_TRUE(write_file(path + L"\\level" + std::to_wstring(depth) + L".gguf",
                                   model_file("L" + std::to_string(depth))));
        }
    }
    scan(true);
    EXPECT_EQ(names(*result), (std::vector<std::string>{"L24"}));
    // The start folder plus 24 levels below it. The folder at level 25 is not listed, and leaving
    // it out is what sets `limit_reached`.
    EXPECT_EQ(result->folders_listed, 25u);
    EXPECT_EQ(result->limit_reached, 1);
}

TEST_F(ScanTest, AtMost4096FoldersAreListed) {
    // With the start folder this makes 4097 folders, one more than may be listed. The start and
    // 4095 of these are listed, and the one left over sets the limit without counting as skipped.
    for (int i = 0; i < 4096; ++i)
        mkdir(L"f" + std::to_wstring(i));
    scan(true);
    EXPECT_EQ(result->folders_listed, 4096u);
    EXPECT_EQ(result->limit_reached, 1);
    EXPECT_EQ(summary(*result), "0 local files. 0 unreadable or skipped. Scan limit reached.");
}

TEST_F(ScanTest, OverlongPathsAreSkipped) {
    // `base` includes the trailing backslash, so the subtractions below give folder paths of
    // exactly the wanted length. They are unsigned, so the temporary folder's path must be well
    // under 240 characters.
    std::wstring base = folder.path() + L"\\";
    // A folder whose path is 257 characters is skipped as a whole.
    std::wstring deep = base + std::wstring(257 - base.size(), L'd');
    ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr));
    // In a folder of 240 characters, a file name of 17 characters still joins (a path of 258), 18 do not.
    std::wstring mid = base + std::wstring(240 - base.size(), L'm');
    ASSERT_TRUE(CreateDirectoryW(mid.c_str(), nullptr));
    // 12 letters and ".gguf" make 17 characters: 240 + 1 + 17 = 258. The next file has one letter
    // more and comes to 259, the first length refused.
    ASSERT_TRUE(write_file(mid + L"\\" + std::wstring(12, L'a') + L".gguf", model_file("fits")));
    ASSERT_TRUE(write_file(mid + L"\\" + std::wstring(13, L'b') + L".gguf", model_file("too long")));
    scan(true);
    EXPECT_EQ(names(*result), (std::vector<std::string>{"fits"}));
    // One for the folder of 257 characters and one for the file name that does not join.
    EXPECT_EQ(result->skipped, 2u);
}

TEST_F(ScanTest, LinkedFoldersAreNotFollowed) {
    wchar_t fixture[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(L"QEL_TEST_LINK_FIXTURE", fixture, MAX_PATH);
    // The call returns 0 when the variable is not set, and the size it needs when the buffer is
    // too small. In both cases `fixture` holds no usable path, so the test is skipped.
    if (length == 0 || length >= MAX_PATH) GTEST_SKIP() << "no directory links here";
    std::wstring base = fixture;
    ASSERT_TRUE(write_file(base + L"\\target\\linked.gguf", model_file("reached once")));
    scan(true, base);
    // The fixture folder is not a TempFolder and outlives the test, so the file is removed before
    // the check, whether or not that passes.
    DeleteFileW((base + L"\\target\\linked.gguf").c_str());
    // The file is seen in its real folder only, never again through the links to that folder.
    EXPECT_EQ(names(*result), (std::vector<std::string>{"reached once"}));
}

TEST_F(ScanTest, CancelStopsTheWalk) {
    put(L"a.gguf", model_file("alpha"));
    // Set before the walk begins, so not even the start folder may be listed.
    cancel = 1;
    scan(true);
    EXPECT_EQ(result->count, 0u);
    EXPECT_EQ(result->folders_listed, 0u);
}

TEST(ModelFile, ReadFromDisk) {
    TempFolder folder;
    std::wstring small = folder.file(L"small.gguf");
    // A GGUF header has 24 fixed bytes: magic, version and two 64-bit counts. Cut to 23, the last
    // count is incomplete and the read must fail.
    ASSERT_TRUE(write_file(small, GgufBuilder().bytes().substr(0, 23)));
    auto entry = std::make_unique<ModelEntry>();
    EXPECT_FALSE(gguf_read_header(small.c_str(), entry.get()));
    EXPECT_FALSE(gguf_read_header(folder.file(L"missing.gguf").c_str(), entry.get()));

    // A large model: metadata first, then gigabytes of tensors that are never read.
    std::wstring large = folder.file(L"Large_Model.gguf");
    ASSERT_TRUE(write_file(large, model_file("Large")));
    qel::UniqueFile file(CreateFileW(large.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    LARGE_INTEGER size;
    // Moving the end of the file makes it 5 GiB without writing any data. The size is past 32
    // bits, so a `file_size` cut to 32 bits would fail the check below.
    size.QuadPart = 5ll << 30;
    ASSERT_TRUE(SetFilePointerEx(file.get(), size, nullptr, FILE_BEGIN) && SetEndOfFile(file.get()));
    // The handle was opened with no sharing, so it must be closed before the header can be read
    // through another one.
    file.reset();
    ASSERT_TRUE(gguf_read_header(large.c_str(), entry.get()));
    EXPECT_EQ(entry->file_size, 5ull << 30);
    EXPECT_EQ(utf8(entry->name), "Large");
    EXPECT_EQ(utf8(entry->path), utf8(large));

    std::wstring too_long = folder.path() + L"\\" + std::wstring(260 - folder.path().size(), L'x');
    EXPECT_FALSE(gguf_read_header(too_long.c_str(), entry.get()));
}

// A message-only window's queue, to receive what the worker posts.
struct Receiver {
    HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ~Receiver() { DestroyWindow(window); }

    // Must run on the thread that created the window, because Windows queues posted messages to
    // that thread. A returned job belongs to the caller, who frees it with `scan_job_free`. Null
    // means nothing arrived in time.
    ScanJob* wait_for_result(DWORD timeout_ms) {
        ULONGLONG start = GetTickCount64();
        MSG message;
        while (GetTickCount64() - start < timeout_ms) {
            if (PeekMessageW(&message, window, msg_scan_finished, msg_scan_finished, PM_REMOVE))
                return reinterpret_cast<ScanJob*>(message.lParam);
            // Sleeps until something is posted, but 50 ms at most, so that the loop comes back to
            // its deadline even when the queue stays silent.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_POSTMESSAGE);
        }
        return nullptr;
    }
};

TEST(ScanWorker, PostsTheResultToTheWindow) {
    TempFolder folder;
    ASSERT_TRUE(write_file(folder.file(L"m.gguf"), model_file("Posted")));
    Receiver receiver;
    ASSERT_NE(receiver.window, nullptr);
    ScanControl control{};

    // A launch that is refused must leave `running` false, or the launch after it would be turned
    // away as already running.
    EXPECT_EQ(model_scan_launch(&control, receiver.window, L"", false), ScanLaunch::no_folder);
    EXPECT_FALSE(control.running);
    ASSERT_EQ(model_scan_launch(&control, receiver.window, folder.path().c_str(), true), ScanLaunch::started);
    EXPECT_TRUE(control.running);
    // `running` stays set until `model_scan_finished` is called below, so this second launch is
    // refused even if the worker has already posted its result.
    EXPECT_EQ(model_scan_launch(&control, receiver.window, folder.path().c_str(), true),
              ScanLaunch::already_running);

    ScanJob* job = receiver.wait_for_result(60000);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->window, receiver.window);
    EXPECT_EQ(job->recursive, 1);
    EXPECT_EQ(utf8(job->folder), utf8(folder.path()));
    ASSERT_EQ(job->result.count, 1u);
    EXPECT_EQ(utf8(job->result.entries[0].name), "Posted");
    // The receiver owns the posted job, so everything is read from it before it is freed. Freeing
    // it does not end the run: `model_scan_finished` does, by clearing `running`.
    scan_job_free(job);
    model_scan_finished(&control);
    EXPECT_FALSE(control.running);

    EXPECT_STREQ(scan_launch_text(ScanLaunch::started), L"Reading local model headers...");
    EXPECT_STREQ(scan_launch_text(ScanLaunch::no_folder), L"Enter a local model folder in Library settings.");
    EXPECT_STREQ(scan_launch_text(ScanLaunch::out_of_memory), L"Cannot scan: out of memory.");
    EXPECT_STREQ(scan_launch_text(ScanLaunch::no_thread), L"Cannot start model scan.");
    // This outcome has no text, so a caller must check for null before showing one.
    EXPECT_EQ(scan_launch_text(ScanLaunch::already_running), nullptr);
}

TEST(ScanWorker, CancelledOrUndeliverableResultsAreFreedByTheWorker) {
    TempFolder folder;
    Receiver receiver;
    ScanControl control{};
    model_scan_cancel(&control);
    // The worker routine itself, on this thread: cancelled, it must post nothing.
    auto* cancelled = new ScanJob();
    cancelled->window = receiver.window;
    wcscpy(cancelled->folder, folder.path().c_str());
    // The job only points at the control's flag, so the control must live as long as any worker
    // that uses it.
    cancelled->cancel = &control.cancel;
    // The worker takes over the job and frees it when it cannot be delivered, so the pointer is
    // not used again after this call.
    model_scan_worker(cancelled);
    EXPECT_EQ(receiver.wait_for_result(200), nullptr);

    // A window that is gone: the post fails and the worker frees the job.
    InterlockedExchange(&control.cancel, 0);
    HWND gone = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    DestroyWindow(gone);
    auto* undeliverable = new ScanJob();
    undeliverable->window = gone;
    wcscpy(undeliverable->folder, folder.path().c_str());
    undeliverable->cancel = &control.cancel;
    model_scan_worker(undeliverable);
    EXPECT_EQ(receiver.wait_for_result(200), nullptr);
}

TEST(QelScan, PrintsOneLinePerModelThenTheSummary) {
    TempFolder folder;
    ASSERT_TRUE(write_file(folder.file(L"b.gguf"), model_file("Beta \xc3\xa9", 7)));
    // Has neither size label nor file type, which gives an empty column and "Unspecified" in the
    // output. The architecture "clip" is what makes it a projector.
    ASSERT_TRUE(write_file(
        folder.file(L"a.gguf"),
        GgufBuilder().string("general.architecture", "clip").string("general.name", "alpha vision").bytes()));
    ASSERT_TRUE(CreateDirectoryW(folder.file(L"sub").c_str(), nullptr));
    ASSERT_TRUE(write_file(folder.file(L"sub\\c.gguf"), model_file("gamma")));

    ProcessResult flat = run_process(product_binary(L"qel-scan.exe"), {folder.path()});
    ASSERT_EQ(flat.exit_code, 0u) << flat.err;
    std::string a_path = utf8(folder.file(L"a.gguf")), b_path = utf8(folder.file(L"b.gguf"));
    // Seven columns parted by tabs: name, architecture, size label, size in bytes, file type, kind
    // and path. The accented name must come out as UTF-8.
    std::string expected = "alpha vision\tclip\t\t" +
                           std::to_string(GgufBuilder()
                                              .string("general.architecture", "clip")
                                              .string("general.name", "alpha vision")
                                              .bytes()
                                              .size()) +
                           "\tUnspecified\tprojector\t" + a_path + "\r\nBeta \xc3\xa9\tllama\t8B\t" +
                           std::to_string(model_file("Beta \xc3\xa9", 7).size()) + "\tQ8_0\tmodel\t" +
                           b_path + "\r\n2 local files. 0 unreadable or skipped.\r\n";
    // Must be an ASSERT: if the output were shorter than expected, the `substr` after it would
    // throw.
    ASSERT_EQ(flat.out.substr(0, expected.size()), expected);
    std::string elapsed = flat.out.substr(expected.size());
    ASSERT_GE(elapsed.size(), 3u);
    EXPECT_EQ(elapsed.substr(elapsed.size() - 2), "\r\n");
    // The last line is the elapsed time, which differs from run to run. Only its form is checked:
    // digits alone up to the line end, so the first character that is no digit is the carriage
    // return.
    EXPECT_EQ(elapsed.find_first_not_of("0123456789"), elapsed.size() - 2);

    ProcessResult deep = run_process(product_binary(L"qel-scan.exe"), {folder.path(), L"--recursive"});
    EXPECT_NE(deep.out.find("3 local files. 0 unreadable or skipped.\r\n"), std::string::npos) << deep.out;

    ProcessResult usage = run_process(product_binary(L"qel-scan.exe"), {});
    EXPECT_EQ(usage.exit_code, 2u);
    EXPECT_EQ(usage.err, "usage: qel-scan FOLDER [--recursive]\r\n");
}

}  // namespace
