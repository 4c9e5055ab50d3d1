/*
 * The rules of search that need no window or file: trimming a query, finding it, walking a chat's
 * versions, and shaping the snippets and rows. Matching is by exact unit, so search_find expects
 * text and query folded alike beforehand. search_raw_verdict judges a chat file's undecoded bytes,
 * and leans towards more work whenever an escape or a special letter could hide a match.
 * search_versions yields a path of version choices, outermost first, which search_versions_choose
 * can apply to a history and later take back.
 */
#include "app/search/search_rules.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

bool is_high_surrogate(wchar_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}

bool is_low_surrogate(wchar_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

bool is_space(wchar_t c) {
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\v' || c == L'\f' || c == 0x00A0 ||
           c == 0x3000;
}

bool is_break(wchar_t c) {
    return c == L'\r' || c == L'\n' || c == L'\v' || c == L'\t' || c == L'\f';
}

unsigned char ascii_lower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Queries this long are searched with a skip table; shorter ones are cheaper with a plain scan.
constexpr size_t skip_table_from = 4;

// The turns of `history`, which start at `base` of the chat once `*path` is chosen, then the versions
// not shown within it.
bool versions_walk(const ChatHistory& history, uint64_t base, const std::function<bool(const Turn&)>& holds,
                   uint64_t* turn, std::vector<VersionChoice>* path) {
    for (uint64_t i = 0; i < history.count; ++i) {
        if (!holds(history.turns[i])) continue;
        *turn = base + i;
        return true;
    }
    // Runs one past the last turn, since versions can also hang at the end of the history. The
    // shown turns were all tried before, so a match there wins over one in another version.
    for (uint64_t at = 0; at <= history.count; ++at) {
        const TurnVersions* versions = history_versions_at(&history, at);
        // With version 1 of three shown, others holds versions 0 and 2: i = 0 gives 0, and i = 1
        // gives 2. A version's turns count from where it branches, so its turn 2 at position 4 is
        // turn 6 of the chat.
        for (uint32_t i = 0; versions && i < versions->count; ++i) {
            // `others` leaves the shown version out; the numbers keep its place.
            path->push_back({base + at, i < versions->chosen ? i : i + 1});
            if (versions_walk(versions->others[i], base + at, holds, turn, path)) return true;
            // Taken back after a failed branch, so on success the path holds just the choices that
            // lead to the turn.
            path->pop_back();
        }
    }
    return false;
}

}  // namespace

std::wstring search_query_trim(std::wstring_view text) {
    size_t first = 0, end = text.size();
    while (first < end && is_space(text[first]))
        ++first;
    while (end > first && is_space(text[end - 1]))
        --end;
    size_t length = std::min(end - first, search_query_limit);
    // The cut must not part a surrogate pair, so a high half left at the end is dropped too.
    if (length < end - first && length > 0 && is_high_surrogate(text[first + length - 1])) --length;
    return std::wstring(text.substr(first, length));
}

size_t search_find(std::wstring_view text, std::wstring_view query) {
    // An empty query finds nothing, where find would report a match at 0.
    if (query.empty() || query.size() > text.size()) return std::wstring_view::npos;
    if (query.size() < skip_table_from) return text.find(query);
    auto found =
        std::search(text.begin(), text.end(), std::boyer_moore_horspool_searcher(query.begin(), query.end()));
    return found == text.end() ? std::wstring_view::npos : static_cast<size_t>(found - text.begin());
}

bool search_versions(const ChatHistory& history, const std::function<bool(const Turn&)>& holds,
                     uint64_t* turn, std::vector<VersionChoice>* path) {
    path->clear();
    return versions_walk(history, 0, holds, turn, path);
}

bool search_versions_choose(ChatHistory* history, std::span<const VersionChoice> path,
                            std::vector<VersionChoice>* back) {
    std::vector<VersionChoice> undo;  // latest first
    for (const VersionChoice& choice : path) {
        const TurnVersions* versions = history_versions_at(history, choice.position);
        // Read before history_choose changes it, as the way back needs the version shown until
        // now.
        const uint32_t shown = versions ? versions->chosen : 0;
        if (!versions || !history_choose(history, choice.position, choice.version)) {
            // Takes back the choices already made, so a path that fails midway does not leave the
            // history half switched.
            search_versions_choose(history, undo, nullptr);
            return false;
        }
        // Put in front, because a later choice may lie inside an earlier one and must be undone
        // while that one still shows. A path through positions 4 and 6 is undone at 6, then at 4.
        undo.insert(undo.begin(), {choice.position, shown});
    }
    if (back) *back = std::move(undo);
    return true;
}

RawVerdict search_raw_verdict(std::string_view bytes, std::wstring_view folded_query) {
    bool ascii = true;
    for (wchar_t c : folded_query) {
        // JSON writes these characters as escapes, so the raw bytes would not hold them as they
        // are in the query.
        if (c == L'"' || c == L'\\' || c < 0x20) return RawVerdict::parse_needed;
        if (c > 0x7F) ascii = false;
    }
    if (folded_query.empty()) return RawVerdict::parse_needed;

    // One pass over the bytes, a word at a time: only words holding a byte of interest (a backslash,
    // the lead byte of U+0130, U+0131 or U+212A, the query's first letter in either case) are looked
    // at byte by byte.
    const auto* text = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t size = bytes.size(), length = folded_query.size();
    // A query beyond ASCII is not compared byte by byte. The backslash stands in as its first
    // byte, so the pass looks only for escapes, and the verdict is at least fold_needed.
    const auto first = static_cast<unsigned char>(ascii ? folded_query[0] : '\\');
    const unsigned char first_upper = first >= 'a' && first <= 'z' ? first - 'a' + 'A' : first;
    bool folds = !ascii;
    size_t escaped = 0;  // a backslash before this byte is the second of a pair
    RawVerdict verdict = RawVerdict::absent;
    auto examine = [&](size_t i) {
        const unsigned char c = text[i];
        // For two backslashes at 10 and 11 and a u at 12, the first sets escaped to 12, so the one
        // at 11 starts no escape and the u is plain text.
        if (c == '\\' && i >= escaped) {
            // An escape with u can spell any character, and an escaped slash can split a query
            // that has one. A backslash as the last byte is left to the parser as well.
            if (i + 1 >= size || text[i + 1] == 'u' || text[i + 1] == '/') {
                verdict = RawVerdict::parse_needed;
                return true;
            }
            escaped = i + 2;
        } else if (c == 0xC4) {
            folds = folds || (i + 1 < size && (text[i + 1] == 0xB0 || text[i + 1] == 0xB1));
        } else if (c == 0xE2) {
            // U+212A, the Kelvin sign, lowers to a plain k, which a comparison of bytes would
            // miss.
            folds = folds || (i + 2 < size && text[i + 1] == 0x84 && text[i + 2] == 0xAA);
        }
        if (ascii && (c == first || c == first_upper) && i + length <= size) {
            size_t k = 1;
            while (k < length && ascii_lower(text[i + k]) == folded_query[k])
                ++k;
            // Only maybe, since the bytes also hold keys and other fields that are not the text of
            // a turn.
            if (k == length) {
                verdict = RawVerdict::maybe;
                return true;
            }
        }
        return false;
    };
    constexpr uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    const uint64_t backslashes = ones * '\\', leads_c4 = ones * 0xC4, leads_e2 = ones * 0xE2;
    const uint64_t firsts = ones * first, firsts_upper = ones * first_upper;
    // High bits where a byte of `word` is zero; or-ed for several patterns, still exact.
    auto zeros = [](uint64_t x) { return (x - ones) & ~x; };
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        memcpy(&word, text + i, 8);
        // The exclusive or turns each byte equal to the pattern into zero, which is what zeros
        // looks for.
        const uint64_t found = zeros(word ^ backslashes) | zeros(word ^ leads_c4) | zeros(word ^ leads_e2) |
                               zeros(word ^ firsts) | zeros(word ^ firsts_upper);
        if (!(found & highs)) continue;
        // A borrow out of a zero byte can also flag a 0x01 next to it, so the bits tell that the
        // word holds something, not where. All eight bytes are therefore examined, in order, which
        // escaped depends on.
        for (size_t k = i; k < i + 8; ++k)
            if (examine(k)) return verdict;
    }
    // The last bytes, fewer than eight, do not fill a word.
    for (; i < size; ++i)
        if (examine(i)) return verdict;
    // Decided only after the whole pass, as an escape further on would still call for a parse.
    return folds ? RawVerdict::fold_needed : RawVerdict::absent;
}

std::wstring search_snippet(std::wstring_view text, size_t at, size_t length) {
    at = std::min(at, text.size());
    length = std::min(length, text.size() - at);
    // The match centred in the window, or at its start when it fills it; the window slides back from
    // the end of the text.
    const size_t width = std::max(search_snippet_length, length);
    // With a window of 100 units, a match of 10 at 200 gets 45 units before it: start 155, end
    // 255.
    size_t start = at - std::min(at, (width - length) / 2);
    size_t end = std::min(text.size(), start + width);
    // Were that text only 230 units long, end would be 230 and start would move back to 130. A
    // text shorter than the window is taken whole.
    if (end - start < width) start = end > width ? end - width : 0;
    // An edge inside a surrogate pair moves forward: at the start the stray low half is dropped,
    // at the end the pair is completed, which can make the snippet one unit longer than the
    // window.
    if (start > 0 && start < text.size() && is_low_surrogate(text[start])) ++start;
    if (end < text.size() && end > 0 && is_high_surrogate(text[end - 1])) ++end;

    std::wstring snippet;
    snippet.reserve(end - start + 2);
    if (start > 0) snippet += search_ellipsis;
    for (size_t i = start; i < end; ++i) {
        if (is_break(text[i])) {
            // A CR LF pair becomes one space, not two.
            if (text[i] == L'\r' && i + 1 < end && text[i + 1] == L'\n') ++i;
            snippet += L' ';
        } else {
            snippet += text[i];
        }
    }
    if (end < text.size()) snippet += search_ellipsis;
    return snippet;
}

void search_order(std::vector<SearchHit>* hits) {
    // Stable, so chats changed at the same time keep the order in which they were found.
    std::stable_sort(hits->begin(), hits->end(),
                     [](const SearchHit& a, const SearchHit& b) { return a.changed > b.changed; });
}

size_t search_rows_shown(size_t hits) {
    return std::min(hits, search_row_limit);
}

std::wstring search_more_line(size_t hits) {
    // Empty when all hits fit. Three hits over the limit give "3 more chats match."
    if (hits <= search_row_limit) return {};
    const size_t more = hits - search_row_limit;
    return std::to_wstring(more) + (more == 1 ? L" more chat matches." : L" more chats match.");
}

std::wstring search_row_text(std::wstring_view title, std::wstring_view snippet) {
    std::wstring row(title);
    if (!snippet.empty()) {
        row += L" \x2014 ";
        row += snippet;
    }
    return row;
}
