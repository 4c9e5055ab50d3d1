/*
 * Turns a crash's time and number into a report file name, reads such names back into sortable
 * keys, and picks the oldest reports for deletion. The writer and the parser share the prefix, the
 * suffix and the range check, so a change to the format must be made in both. Nothing here touches
 * the disk: deletion is answered as indexes into the caller's own list.
 */
#include "app/crash/crash_rules.h"

#include <algorithm>
#include <utility>

namespace {

constexpr std::wstring_view name_prefix = L"qel-ai-";
constexpr std::wstring_view name_suffix = L".dmp";

// Writes `value` as exactly `digits` decimal digits at `out`.
wchar_t* put_digits(wchar_t* out, unsigned value, int digits) {
    // Filled from the last digit backwards, so 7 in two digits gives 07. Higher digits that do not
    // fit are dropped, so callers check ranges first.
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = static_cast<wchar_t>(L'0' + value % 10);
        value /= 10;
    }
    return out + digits;
}

// `digits` decimal digits at the front of `text`, consumed; false when they are not all there.
bool take_digits(std::wstring_view* text, size_t digits, unsigned* value) {
    if (text->size() < digits) return false;
    *value = 0;
    for (size_t i = 0; i < digits; ++i) {
        const wchar_t c = (*text)[i];
        if (c < L'0' || c > L'9') return false;
        *value = *value * 10 + static_cast<unsigned>(c - L'0');
    }
    // The text moves on only on success; after a failure `*value` may hold a partial number.
    text->remove_prefix(digits);
    return true;
}

bool take(std::wstring_view* text, std::wstring_view expected) {
    if (!text->starts_with(expected)) return false;
    text->remove_prefix(expected.size());
    return true;
}

bool stamp_valid(const CrashStamp& s) {
    return s.year <= 9999 && s.month >= 1 && s.month <= 12 && s.day >= 1 && s.day <= 31 && s.hour <= 23 &&
           s.minute <= 59 && s.second <= 60;  // 60: a leap second
}

}  // namespace

bool crash_report_name(const CrashStamp& stamp, unsigned number, wchar_t (&name)[crash_name_capacity]) {
    if (!stamp_valid(stamp) || number < 1 || number > crash_same_second_limit) return false;
    wchar_t* at = std::copy(name_prefix.begin(), name_prefix.end(), name);
    at = put_digits(at, stamp.year, 4);
    at = put_digits(at, stamp.month, 2);
    at = put_digits(at, stamp.day, 2);
    *at++ = L'-';
    at = put_digits(at, stamp.hour, 2);
    at = put_digits(at, stamp.minute, 2);
    at = put_digits(at, stamp.second, 2);
    if (number > 1) {
        *at++ = L'-';
        at = put_digits(at, number, number < 10 ? 1 : 2);
    }
    at = std::copy(name_suffix.begin(), name_suffix.end(), at);
    *at = L'\0';
    return true;
}

bool crash_report_parse(std::wstring_view name, CrashReportKey* key) {
    CrashStamp s{};
    if (!take(&name, name_prefix) || !take_digits(&name, 4, &s.year) || !take_digits(&name, 2, &s.month) ||
        !take_digits(&name, 2, &s.day) || !take(&name, L"-") || !take_digits(&name, 2, &s.hour) ||
        !take_digits(&name, 2, &s.minute) || !take_digits(&name, 2, &s.second) || !stamp_valid(s))
        return false;
    unsigned number = 1;
    if (take(&name, L"-")) {
        // As crash_report_name writes it: 2 to 99, no leading zero.
        const size_t digits = std::min(name.find(L'.'), name.size());
        // Without a dot, `digits` is all that remains. The length test comes first, so `name[0]`
        // is never read from an empty view.
        if (digits < 1 || digits > 2 || name[0] == L'0' || !take_digits(&name, digits, &number) || number < 2)
            return false;
    }
    if (name != name_suffix) return false;
    // Two digits for each part after the year keep numeric order equal to time order: 2025-03-07
    // 14:05:09 becomes 20250307140509.
    uint64_t stamp = 0;
    for (unsigned part : {s.year, s.month, s.day, s.hour, s.minute, s.second})
        stamp = stamp * 100 + part;
    key->stamp = stamp;
    key->number = number;
    return true;
}

std::vector<size_t> crash_reports_to_delete(std::span<const std::wstring> names, size_t kept) {
    std::vector<std::pair<CrashReportKey, size_t>> reports;
    for (size_t i = 0; i < names.size(); ++i) {
        CrashReportKey key;
        // A name that does not parse is neither counted towards `kept` nor chosen.
        if (crash_report_parse(names[i], &key)) reports.push_back({key, i});
    }
    if (reports.size() <= kept) return {};
    // By stamp, then by number as a value: report 10 of a second follows report 2, though as text
    // "-10" sorts before "-2".
    std::sort(reports.begin(), reports.end());
    std::vector<size_t> doomed;
    // With 12 reports and 10 kept, this takes positions 0 and 1, the two oldest.
    for (size_t i = 0; i + kept < reports.size(); ++i)
        doomed.push_back(reports[i].second);
    return doomed;
}
