// Crash reports by name: "qel-ai-YYYYMMDD-HHMMSS.dmp" in local time, with "-N" before ".dmp" for the
// Nth report of one second, so no report is written over another; their order, and which go so
// that only the newest are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr size_t crash_reports_kept = 10;
inline constexpr unsigned crash_same_second_limit = 99;  // the highest N of one second
inline constexpr size_t crash_name_capacity = 32;        // "qel-ai-YYYYMMDD-HHMMSS-99.dmp" and its NUL
inline constexpr size_t crash_path_capacity = 260;

struct CrashStamp {
    unsigned year, month, day, hour, minute, second;
};

// The name of report `number` (1 to crash_same_second_limit) of that second; false for a number or a
// stamp out of range. Allocates nothing: a dying process calls it.
bool crash_report_name(const CrashStamp& stamp, unsigned number, wchar_t (&name)[crash_name_capacity]);

// Orders reports from the oldest to the newest.
struct CrashReportKey {
    uint64_t stamp;  // YYYYMMDDHHMMSS as a number
    unsigned number;
    auto operator<=>(const CrashReportKey&) const = default;
};
// True only for a name that crash_report_name makes, exactly; anything else in the folder is the
// user's and never touched.
bool crash_report_parse(std::wstring_view name, CrashReportKey* key);

// Of the file names in the reports' folder, the indexes of the reports to delete so that the newest
// `kept` remain.
std::vector<size_t> crash_reports_to_delete(std::span<const std::wstring> names,
                                            size_t kept = crash_reports_kept);
