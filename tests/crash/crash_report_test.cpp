// The report file of a crash, made beside earlier reports of the same second.
#include "app/crash/crash.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CrashReportFiles, ACrashInTheSameSecondAsEarlierOnesTakesTheNextNumber) {
    TempFolder folder;
    const CrashStamp stamp{2025, 1, 2, 3, 4, 5};
    ASSERT_TRUE(write_file(folder.file(L"qel-ai-20250102-030405.dmp"), "first"));
    ASSERT_TRUE(write_file(folder.file(L"qel-ai-20250102-030405-2.dmp"), "second"));

    wchar_t path[crash_path_capacity];
    qel::UniqueFile file = crash_report_create(folder.path().c_str(), stamp, path);
    ASSERT_TRUE(file);
    EXPECT_EQ(std::wstring(path), folder.file(L"qel-ai-20250102-030405-3.dmp"));
    file.reset();

    std::string bytes;
    ASSERT_TRUE(read_file(folder.file(L"qel-ai-20250102-030405.dmp"), &bytes));
    EXPECT_EQ(bytes, "first");
    ASSERT_TRUE(read_file(folder.file(L"qel-ai-20250102-030405-2.dmp"), &bytes));
    EXPECT_EQ(bytes, "second");

    // A folder that cannot take the file gives none, rather than a report somewhere else.
    EXPECT_FALSE(crash_report_create(folder.file(L"missing").c_str(), stamp, path));
    EXPECT_EQ(path[0], L'\0');
}

}  // namespace
