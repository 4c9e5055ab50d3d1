/*
 * Checks how crash report files are named, recognised and chosen for deletion, working on strings
 * alone without touching a disk. Names built from a time stamp and a number are passed back to the
 * parser, so the two have to agree on one spelling. The parser is then tried on near misses, and
 * the pruning test mixes such names with real reports to show that they are neither counted nor
 * deleted.
 */
#include "app/crash/crash_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// The buffer is read only when a name was made. The marker for a refusal cannot be mistaken for a
// report name.
std::wstring name_of(const CrashStamp& stamp, unsigned number) {
    wchar_t name[crash_name_capacity];
    return crash_report_name(stamp, number, name) ? std::wstring(name) : L"<none>";
}

// Numbers run from 1 to 99, and 1 adds no suffix. The year is padded to four digits, so 987 gives
// 0987 and 10000 does not fit. Second 60, a leap second, is valid.
TEST(CrashReportNames, TellTheLocalSecondAndWhichReportOfIt) {
    struct Case {
        CrashStamp stamp;
        unsigned number;
        const wchar_t* expected;
    } cases[] = {
        {{2025, 1, 2, 3, 4, 5}, 1, L"qel-ai-20250102-030405.dmp"},
        {{2025, 12, 31, 23, 59, 59}, 2, L"qel-ai-20251231-235959-2.dmp"},
        {{2025, 12, 31, 23, 59, 60}, 10, L"qel-ai-20251231-235960-10.dmp"},
        {{987, 6, 7, 0, 0, 0}, crash_same_second_limit, L"qel-ai-09870607-000000-99.dmp"},
        {{2025, 1, 2, 3, 4, 5}, 0, L"<none>"},
        {{2025, 1, 2, 3, 4, 5}, crash_same_second_limit + 1, L"<none>"},
        {{10000, 1, 2, 3, 4, 5}, 1, L"<none>"},
        {{2025, 13, 2, 3, 4, 5}, 1, L"<none>"},
        {{2025, 1, 2, 24, 4, 5}, 1, L"<none>"},
    };
    for (const Case& c : cases) {
        const std::wstring name = name_of(c.stamp, c.number);
        EXPECT_EQ(name, c.expected);
        if (name == L"<none>") continue;
        CrashReportKey key;
        EXPECT_TRUE(crash_report_parse(name, &key)) << "a made name is a report";
    }
}

// The whole name must match, including letter case, with no folder in front. Each report has one
// spelling: -02 is refused because -2 already names it.
TEST(CrashReportNames, OnlyNamesTheProgramMakesAreReports) {
    struct Case {
        const wchar_t* name;
        bool report;
    } cases[] = {
        {L"qel-ai-20250102-030405.dmp", true},
        {L"qel-ai-20250102-030405-2.dmp", true},
        {L"qel-ai-20250102-030405-99.dmp", true},
        {L"qel-ai-20250102-030405-1.dmp", false},  // the first of a second has no number
        {L"qel-ai-20250102-030405-02.dmp", false},
        {L"qel-ai-20250102-030405-100.dmp", false},
        {L"qel-ai-20250102-030405-.dmp", false},
        {L"qel-ai-20250102-030405 (2).dmp", false},
        {L"qel-ai-2025012-030405.dmp", false},
        {L"qel-ai-20251302-030405.dmp", false},
        {L"qel-ai-20250102-030405.dmp.txt", false},
        {L"qel-ai-20250102-030405.DMP", false},
        {L"qel-ai-copy.dmp", false},
        {L"..\\qel-ai-20250102-030405.dmp", false},
        {L"new-report.txt", false},
        {L"", false},
    };
    for (const Case& c : cases) {
        CrashReportKey key;
        EXPECT_EQ(crash_report_parse(c.name, &key), c.report) << std::string(c.name, c.name + wcslen(c.name));
    }
}

// Sorting the names as text would give a wrong age: -10 would come before -2, and both before the
// unnumbered first report, since a hyphen sorts before a dot.
TEST(CrashReportPruning, KeepsTheNewestReportsAndNothingElseIsTouched) {
    // Oldest first, as their names say: later seconds, later numbers within a second (10 after 9).
    const std::vector<std::wstring> by_age = {
        L"qel-ai-20231231-235959.dmp",   L"qel-ai-20240101-000000.dmp",    L"qel-ai-20240101-000000-2.dmp",
        L"qel-ai-20240101-000000-9.dmp", L"qel-ai-20240101-000000-10.dmp", L"qel-ai-20240101-000001.dmp",
        L"qel-ai-20240102-000000.dmp",   L"qel-ai-20240201-000000.dmp",    L"qel-ai-20250101-000000.dmp",
        L"qel-ai-20250101-120000.dmp",   L"qel-ai-20250101-120000-3.dmp",  L"qel-ai-20250101-120001.dmp",
    };
    // The 1999 name would be the oldest of all, so it would be deleted first if its upper-case
    // ending were accepted.
    const std::vector<std::wstring> others = {L"qel-ai-copy.dmp", L"new-report.txt",
                                              L"qel-ai-19990101-000000.DMP"};
    // Interleaved and reversed, as a folder listing may give them.
    std::vector<std::wstring> folder;
    // The test comes before the decrement, so the unsigned index runs from 11 down to 0 without
    // wrapping. The other names follow the three oldest reports.
    for (size_t i = by_age.size(); i-- > 0;) {
        folder.push_back(by_age[i]);
        if (i < others.size()) folder.push_back(others[i]);
    }

    // Keeping 3 of the 12 deletes 9, keeping 12 deletes none and keeping 0 deletes all. No value
    // may exceed 12, or the end of oldest would fall before its beginning.
    for (size_t kept : {crash_reports_kept, size_t{3}, by_age.size(), size_t{0}}) {
        std::vector<std::wstring> deleted;
        for (size_t index : crash_reports_to_delete(folder, kept))
            deleted.push_back(folder[index]);
        // Both lists are sorted the same way because only the set of deleted names matters, not
        // the order of the indexes.
        std::sort(deleted.begin(), deleted.end());
        std::vector<std::wstring> oldest(by_age.begin(), by_age.end() - static_cast<ptrdiff_t>(kept));
        std::sort(oldest.begin(), oldest.end());
        EXPECT_EQ(deleted, oldest) << "keeping " << kept;
    }
}

}  // namespace
