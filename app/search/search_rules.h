// The rules of searching chats apart from any window or file: the query as searched, finding folded
// text, the turns of every version of a chat, the snippet shown around a match, the order of the
// results and their cap. Portable.
#pragma once

#include "protocol/protocol.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr size_t search_query_limit = 256;    // UTF-16 units kept of what the box holds
inline constexpr size_t search_snippet_length = 60;  // characters around a match, before ellipses
inline constexpr size_t search_row_limit = 500;      // result rows before "N more chats match."
inline constexpr wchar_t search_ellipsis = L'\x2026';

// The box's text as searched: white space at either end dropped, at most search_query_limit units,
// never half a surrogate pair. Empty means "show the tree".
std::wstring search_query_trim(std::wstring_view text);

// Where `query` first occurs in `text` (both already folded the same way), or npos.
size_t search_find(std::wstring_view text, std::wstring_view query);

// What a chat file's stored bytes tell of a folded query before they are parsed. A stored file
// escapes only quotes, backslashes and control characters and holds every other character as
// itself, so unless the file escapes more (\u, \/) or the query holds such a character, a query
// missing from the file's whole text is missing from each of its strings:
//   absent        not in the file, by ASCII case folding of an ASCII query;
//   maybe         found in the file, perhaps in a key or an identifier: the parse decides (also
//                 when the file escapes more further on);
//   fold_needed   only the file's text folded in full can tell (a query beyond ASCII, or a file with
//                 a character whose lower case is ASCII in some locale: U+0130, U+0131, U+212A);
//   parse_needed  only the parsed strings can tell.
enum class RawVerdict { absent, maybe, fold_needed, parse_needed };
RawVerdict search_raw_verdict(std::string_view bytes, std::wstring_view folded_query);

// About search_snippet_length whole characters of `text` around the match at `at` of `length` units,
// every line break (CR LF, CR, LF, U+000B) and tab as one space, an ellipsis where the text was cut.
std::wstring search_snippet(std::wstring_view text, size_t at, size_t length);

// One step on the way to a version not shown: version `version` of those at turn `position`.
struct VersionChoice {
    uint64_t position;
    uint32_t version;
    bool operator==(const VersionChoice&) const = default;
};

// The first turn of any version of `history` that `holds`: the shown turns first, then, point by
// point, each version not shown with the versions within it. Gives the turn's place among the turns
// shown once the choices of `*path` are made in order (none for a shown turn).
bool search_versions(const ChatHistory& history, const std::function<bool(const Turn&)>& holds,
                     uint64_t* turn, std::vector<VersionChoice>* path);

// Makes the choices of `path` in order, so the version they lead to is shown. When one cannot be made
// (the chat changed since it was searched, or memory is short), those made are undone and false is
// given. `back`, when given, receives the choices that show again what was shown before.
bool search_versions_choose(ChatHistory* history, std::span<const VersionChoice> path,
                            std::vector<VersionChoice>* back);

// One chat that matched: where it is in the snapshot searched, and when its file last changed.
struct SearchHit {
    uint32_t entry;    // index into the snapshot searched
    uint64_t changed;  // the file's last-write time, FILETIME units
    int32_t turn;      // the turn of the first match in the text, -1 for none
    std::wstring snippet;
    std::vector<VersionChoice> path = {};  // what shows `turn` when it is in a version not shown
};

// Most recently changed first; equal times keep the snapshot's order.
void search_order(std::vector<SearchHit>* hits);

// How many of `hits` results get a row, and the line after them ("" when all are shown).
size_t search_rows_shown(size_t hits);
std::wstring search_more_line(size_t hits);

// "TITLE — snippet", or the title alone when there is no snippet.
std::wstring search_row_text(std::wstring_view title, std::wstring_view snippet);
