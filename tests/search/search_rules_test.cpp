/*
 * Checks the rules of chat search on strings and chats built in memory, with no files involved.
 * They are the cutting of a snippet around a match, the trimming of a query, substring search, a
 * quick verdict from a chat file's raw bytes, the search of versions not shown, and the order and
 * wording of results. Tables of cases drive most of the tests. The tests on versions share a
 * fixture whose chat is rebuilt before each one: a search gives a turn and the choices that lead
 * to it, making those choices shows the turn, and the choices handed back undo them.
 */
#include "app/search/search_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const std::wstring ellipsis(1, search_ellipsis);
// U+1F600 as UTF-16 units, as window text holds it (wchar_t is wider on the host).
const std::wstring face = {static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};

// A high unit must be followed at once by a low one, so a high unit at the very end counts as
// lone, and so does a low unit met without a high one before it.
bool has_lone_surrogate(const std::wstring& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return true;
            // Steps over the low unit of a whole pair, which the next round would otherwise report
            // as lone.
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return true;
        }
    }
    return false;
}

// Neighbouring characters differ, so a snippet window that is off by one to nine places compares
// unequal to the expected one.
std::wstring digits(size_t count) {
    std::wstring text;
    for (size_t i = 0; i < count; ++i)
        text += static_cast<wchar_t>(L'0' + i % 10);
    return text;
}

TEST(SearchSnippet, ShowsAboutSixtyCharactersAroundTheMatch) {
    const std::wstring hundred = digits(100);
    // The window is 60 units and the room left by the match is split around it. For "cut on both
    // sides" the match of 3 leaves 57, so 28 go before it and the window starts at 50 - 28 = 22.
    // Near the end it slides back to 100 - 60 = 40 rather than getting shorter. An ellipsis stands
    // only on a side where text was cut.
    struct Case {
        const char* name;
        std::wstring text;
        size_t at, length;
        std::wstring expected;
    } cases[] = {
        {"short text whole", L"Pack light for the Alps trip", 19, 4, L"Pack light for the Alps trip"},
        {"cut on both sides", hundred, 50, 3, ellipsis + hundred.substr(22, 60) + ellipsis},
        {"match at the start", hundred, 0, 5, hundred.substr(0, 60) + ellipsis},
        {"match at the end slides the window back", hundred, 97, 3, ellipsis + hundred.substr(40)},
        {"a match longer than the window is shown whole", hundred, 10, 70,
         ellipsis + hundred.substr(10, 70) + ellipsis},
        {"line breaks and tabs become single spaces", L"one\r\ntwo\nthree\rfour\vfive\tsix", 8, 5,
         L"one two three four five six"},
        {"no match: the start of the text", hundred, 0, 0, hundred.substr(0, 60) + ellipsis},
    };
    for (const Case& c : cases)
        EXPECT_EQ(search_snippet(c.text, c.at, c.length), c.expected) << c.name;
}

TEST(SearchSnippet, KeepsCharactersOutsideTheBasicPlaneWhole) {
    // The window would start on the pair's second unit: the pair is left out.
    const std::wstring before =
        std::wstring(10, L'a') + face + std::wstring(26, L'b') + L"needle" + std::wstring(60, L'c');
    // The pair is at 10 and 11 and the match at 38. Half of the 54 units left over is 27, so the
    // window would start at 11, inside the pair. It starts at 12 instead and still ends at 71,
    // which leaves 27 of the c's and a snippet one unit short of 60.
    const std::wstring start_cut = search_snippet(before, 38, 6);
    EXPECT_EQ(start_cut, ellipsis + std::wstring(26, L'b') + L"needle" + std::wstring(27, L'c') + ellipsis);
    // The window would end on the pair's first unit: the pair is taken in.
    const std::wstring after =
        std::wstring(20, L'a') + L"needle" + std::wstring(33, L'b') + face + std::wstring(20, L'c');
    // The match at 20 has fewer than 27 units before it, so the window runs from 0 to 60. The pair
    // is at 59 and 60, so the end moves to 61 and the snippet is one unit longer than usual.
    const std::wstring end_cut = search_snippet(after, 20, 6);
    EXPECT_EQ(end_cut, std::wstring(20, L'a') + L"needle" + std::wstring(33, L'b') + face + ellipsis);
    for (const std::wstring* snippet : {&start_cut, &end_cut})
        EXPECT_FALSE(has_lone_surrogate(*snippet));
}

TEST(SearchQuery, TrimsWhiteSpaceAndKeepsWholeCharacters) {
    // The literals are split after \x00E9 because a hex escape takes every hex digit that follows,
    // and the c of "cole" is one. In the last case the pair takes the units just before and just
    // after the limit, so a plain cut would leave half of it; the result is one unit shorter than
    // the limit instead.
    struct Case {
        const char* name;
        std::wstring text, expected;
    } cases[] = {
        {"spaces around",
         L"  \x00E9"
         L"cole \t",
         L"\x00E9"
         L"cole"},
        {"only spaces", L" \r\n\t\x3000 ", L""},
        {"inner spaces kept", L"sourdough  starter", L"sourdough  starter"},
        {"over the limit", std::wstring(300, L'q'), std::wstring(search_query_limit, L'q')},
        {"a pair across the limit is dropped whole", std::wstring(search_query_limit - 1, L'q') + face,
         std::wstring(search_query_limit - 1, L'q')},
    };
    for (const Case& c : cases)
        EXPECT_EQ(search_query_trim(c.text), c.expected) << c.name;
}

TEST(SearchFind, FindsTheFirstOccurrence) {
    // In "aaaab" the match at 2 overlaps the attempts that failed at 0 and 1, so a search must not
    // skip ahead too far after a partial match. "brown dog" first matches as far as "brown " at 4,
    // then fully at 22. An empty query is not found, unlike with std::wstring::find, which would
    // return 0.
    struct Case {
        std::wstring text, query;
        size_t expected;
    } cases[] = {
        {L"hello world", L"world", 6},
        {L"aaaab", L"aab", 2},
        {L"the brown fox and the brown dog", L"brown dog", 22},
        {L"the brown fox", L"brown cat", std::wstring::npos},
        {L"abc", L"abcd", std::wstring::npos},
        {L"", L"a", std::wstring::npos},
        {L"abc", L"", std::wstring::npos},
    };
    for (const Case& c : cases)
        EXPECT_EQ(search_find(c.text, c.query), c.expected) << std::string(c.query.begin(), c.query.end());
}

TEST(SearchRawVerdict, DecidesFromTheStoredBytesOnlyWhenThatIsSound) {
    const std::string file =
        R"({"messages":[{"role":"user","content":"Which roses climb?\nRamblers do."}],"version":1,)"
        R"("title":"Garden","draft":"C:\\users\\me"})";
    struct Case {
        const char* name;
        std::string bytes;
        std::wstring query;
        RawVerdict expected;
    } cases[] = {
        {"missing", file, L"tulip", RawVerdict::absent},
        {"found whatever its case", file, L"ramblers", RawVerdict::maybe},
        {"a key is found too: the parse decides", file, L"role", RawVerdict::maybe},
        {"an escaped backslash before u is no escape", file, L"users\\me", RawVerdict::parse_needed},
        {"an escaped backslash before u, other query", file, L"tulip", RawVerdict::absent},
        {"a query with a quote", file, L"say \"hi\"", RawVerdict::parse_needed},
        {"a query with a line break", file, L"climb?\nramblers", RawVerdict::parse_needed},
        {"a file with \\u escapes", R"({"content":"\u00e9cole"})", L"tulip", RawVerdict::parse_needed},
        {"a file with \\/ escapes", R"({"content":"and\/or"})", L"tulip", RawVerdict::parse_needed},
        {"a query beyond ASCII", file,
         L"\x00E9"
         L"cole",
         RawVerdict::fold_needed},
        {"a file with a dotted capital I", "{\"content\":\"\xC4\xB0stanbul\"}", L"istanbul",
         RawVerdict::fold_needed},
        {"a file with the Kelvin sign", "{\"content\":\"300 \xE2\x84\xAA\"}", L"k", RawVerdict::fold_needed},
        {"a query longer than the file", R"({"a":1})", L"much longer than the file", RawVerdict::absent},
    };
    for (const Case& c : cases)
        EXPECT_EQ(search_raw_verdict(c.bytes, c.query), c.expected) << c.name;
}

TEST(SearchRawVerdict, SeesMatchesAndEscapesAtEveryOffset) {
    // The bytes are read a word at a time: every place in and across words.
    for (size_t at = 0; at < 24; ++at) {
        // Each replacement is as long as what it replaces, so the text stays 40 bytes. It changes
        // the string in place, hence the fresh assign before each next check.
        std::string text(40, 'x');
        EXPECT_EQ(search_raw_verdict(text.replace(at, 5, "RoSeS"), L"roses"), RawVerdict::maybe) << at;
        text.assign(40, 'x');
        // Two backslashes and a u: the first escapes the second, so the u is an ordinary letter
        // and the bytes can still be trusted to rule the query out.
        EXPECT_EQ(search_raw_verdict(text.replace(at, 3, "\\\\u"), L"roses"), RawVerdict::absent) << at;
        text.assign(40, 'x');
        EXPECT_EQ(search_raw_verdict(text.replace(at, 2, "\\u"), L"roses"), RawVerdict::parse_needed) << at;
        text.assign(40, 'x');
        // These two bytes are U+0131, the dotless i. The query has no i, yet the verdict is still
        // fold_needed: it depends on the file holding such a character, not on the query using it.
        EXPECT_EQ(search_raw_verdict(text.replace(at, 2, "\xC4\xB1"), L"roses"), RawVerdict::fold_needed)
            << at;
    }
    // The bytes end one letter before the query would be complete, so a partial match at the end
    // must not count.
    EXPECT_EQ(search_raw_verdict(std::string(40, 'x') + "rose", L"roses"), RawVerdict::absent);
}

// A chat of two exchanges whose versions nest: the second reply made again and the first version of it
// shown again, then the first reply made again, then the second exchange of the version shown
// deleted.
struct ChatVersions : testing::Test {
    ChatHistory history{};
    ~ChatVersions() override { history_clear(&history); }

    // Leaves "Plan a trip", "Go to Oslo." shown, with versions at two points. At 1, version 0 is
    // the Lisbon branch, which itself has the pastel reply shown at 3 and bacalhau as version 1
    // there. At 2, where the shown turns end, version 0 is the deleted "And food?" and "Try
    // brunost.".
    void SetUp() override {
        append(&history, 0, {"Plan a trip", "Go to Lisbon.", "And food?", "Try pastel de nata."});
        branch(3, {"Try bacalhau."});
        ASSERT_TRUE(history_choose(&history, 3, 0));
        branch(1, {"Go to Oslo.", "And food?", "Try brunost."});
        branch(2, {});
    }
    // `position` is where the first turn of `to` will stand in the whole chat. Roles follow from
    // it, even for the user and odd for the assistant, so a tail that starts at 3 begins with a
    // reply.
    static void append(ChatHistory* to, uint64_t position, std::initializer_list<const char*> contents) {
        for (const char* content : contents)
            ASSERT_TRUE(history_append(to, (position + to->count) % 2 ? role_assistant : role_user, content));
    }
    // With no contents the tail is empty, which deletes everything from `position` on and keeps it
    // as a version.
    void branch(uint64_t position, std::initializer_list<const char*> contents) {
        ChatHistory tail{};
        append(&tail, position, contents);
        ASSERT_TRUE(history_branch(&history, position, &tail));
        history_clear(&tail);
    }
    static bool find(const ChatHistory& in, const char* text, uint64_t* turn,
                     std::vector<VersionChoice>* path) {
        return search_versions(
            in, [&](const Turn& t) { return strstr(t.content, text) != nullptr; }, turn, path);
    }
    std::vector<std::string> shown() const {
        std::vector<std::string> contents;
        for (uint64_t i = 0; i < history.count; ++i)
            contents.push_back(history.turns[i].content);
        return contents;
    }
};

TEST_F(ChatVersions, EveryVersionIsSearchedAndItsChoicesShowTheMatch) {
    ASSERT_EQ(shown(), (std::vector<std::string>{"Plan a trip", "Go to Oslo."}));
    // A path is a list of position and version pairs made in order. For "bacalhau", version 0 at 1
    // must be chosen first, since only that branch has versions at 3.
    struct Case {
        const char* text;
        uint64_t turn;
        std::vector<VersionChoice> path;
    } cases[] = {
        {"trip", 0, {}},
        {"Oslo", 1, {}},
        // Found in the shown turns before any version, then point by point: the version of the first
        // reply comes before the exchange deleted after the second.
        {"And food?", 2, {{1, 0}}},
        {"brunost", 3, {{2, 0}}},
        {"pastel", 3, {{1, 0}}},
        {"bacalhau", 3, {{1, 0}, {3, 1}}},
    };
    for (const Case& c : cases) {
        uint64_t turn = 99;
        // Filled with values no case expects, so a search that leaves its outputs untouched fails,
        // even where the path should be empty.
        std::vector<VersionChoice> path = {{7, 7}};
        ASSERT_TRUE(find(history, c.text, &turn, &path)) << c.text;
        EXPECT_EQ(turn, c.turn) << c.text;
        EXPECT_EQ(path, c.path) << c.text;

        std::vector<VersionChoice> back;
        ASSERT_TRUE(search_versions_choose(&history, path, &back)) << c.text;
        ASSERT_LT(turn, history.count) << c.text;
        EXPECT_NE(strstr(history.turns[turn].content, c.text), nullptr) << c.text;
        // Shown now, it is found without choosing.
        ASSERT_TRUE(find(history, c.text, &turn, &path)) << c.text;
        EXPECT_EQ(path, std::vector<VersionChoice>{}) << c.text;

        // By now `path` has been emptied by the second search, so `back` alone leads to the
        // starting state. The next case relies on that, as the cases share one chat.
        ASSERT_TRUE(search_versions_choose(&history, back, nullptr)) << c.text;
        EXPECT_EQ(shown(), (std::vector<std::string>{"Plan a trip", "Go to Oslo."})) << c.text;
        ASSERT_TRUE(find(history, c.text, &turn, &path)) << c.text;
        EXPECT_EQ(path, c.path) << c.text << ": every version is where it was";
    }
    uint64_t turn = 0;
    std::vector<VersionChoice> path;
    EXPECT_FALSE(find(history, "Paris", &turn, &path));
}

TEST_F(ChatVersions, ChoicesThatNoLongerFitChangeNothing) {
    // In the first, the point at 3 has only versions 0 and 1, so choice 5 fails once the Lisbon
    // branch is already shown, and that first choice has to be undone.
    const std::vector<VersionChoice> stale[] = {
        {{1, 0}, {3, 5}},  // the second fails after the first was made
        {{0, 0}},          // no versions there
        {{9, 0}},          // past the end
    };
    for (const std::vector<VersionChoice>& path : stale) {
        std::vector<VersionChoice> back = {{7, 7}};
        EXPECT_FALSE(search_versions_choose(&history, path, &back));
        // A failed call leaves the caller's list as it was.
        EXPECT_EQ(back, (std::vector<VersionChoice>{{7, 7}}));
        EXPECT_EQ(shown(), (std::vector<std::string>{"Plan a trip", "Go to Oslo."}));
        uint64_t turn = 0;
        std::vector<VersionChoice> found;
        ASSERT_TRUE(find(history, "bacalhau", &turn, &found));
        // Finding the same path again shows that the versions not shown kept their places too,
        // which the shown turns alone would not reveal.
        EXPECT_EQ(found, (std::vector<VersionChoice>{{1, 0}, {3, 1}}));
    }
}

TEST(SearchResults, NewestFirstThenTheIndexOrder) {
    // The second value decides, highest first: 9, then the two 5s, then 1. Entries 0 and 2 tie and
    // stay in index order.
    std::vector<SearchHit> hits = {{0, 5, 0, L"a"}, {1, 9, 0, L"b"}, {2, 5, 0, L"c"}, {3, 1, 0, L"d"}};
    search_order(&hits);
    std::vector<uint32_t> order;
    for (const SearchHit& hit : hits)
        order.push_back(hit.entry);
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 0, 2, 3}));
}

TEST(SearchResults, ShowAtMostFiveHundredRowsThenSayHowManyMore) {
    // The extra line starts at 501, with its own singular wording, and counts only the rows left
    // out: 1024 - 500 = 524.
    struct Case {
        size_t hits, shown;
        std::wstring more;
    } cases[] = {
        {0, 0, L""},
        {1, 1, L""},
        {500, 500, L""},
        {501, 500, L"1 more chat matches."},
        {1024, 500, L"524 more chats match."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(search_rows_shown(c.hits), c.shown) << c.hits;
        EXPECT_EQ(search_more_line(c.hits), c.more) << c.hits;
    }
}

TEST(SearchResults, RowShowsTitleThenSnippet) {
    EXPECT_EQ(search_row_text(L"Alps trip", ellipsis + L"pack light" + ellipsis),
              L"Alps trip \x2014 " + ellipsis + L"pack light" + ellipsis);
    // Without a snippet the dash goes too, so the row does not end in a bare separator.
    EXPECT_EQ(search_row_text(L"Alps trip", L""), L"Alps trip");
}

}  // namespace
