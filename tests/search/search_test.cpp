// The search a worker runs over chat files on disk: what counts as a match, the snippet and turn it
// reports, matches in versions not shown, files it cannot read, files written with escapes the
// program itself never writes, and a search that a newer one has replaced.
#include "app/search/search.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr char workspace[] = "a0000000000000000000000000000000";

std::string numbered(unsigned n) {
    char id[storage_id_capacity];
    snprintf(id, sizeof id, "%032x", n);
    return id;
}

// A chat file as the program writes it, with the JSON of its messages given as is.
std::string chat_file(unsigned n, const std::string& title, const std::string& messages,
                      const std::string& draft = "") {
    return R"({"messages":[)" + messages + R"(],"version":1,"id":")" + numbered(n) + R"(","workspace":")" +
           workspace + R"(","title":")" + title + R"(","draft":")" + draft + R"("})";
}

std::string exchange(const std::string& question, const std::string& answer) {
    return R"({"role":"user","content":")" + question + R"("},{"role":"assistant","content":")" + answer +
           R"("})";
}

struct SearchRun : testing::Test {
    TempFolder folder;
    SearchJob job;

    SearchRun() {
        CreateDirectoryW(folder.file(L"chats").c_str(), nullptr);
        wcsncpy(job.root, folder.path().c_str(), search_root_capacity - 1);
    }
    // `bytes` stored as chat `n`, listed in the snapshot under `title`; no bytes: listed, no file.
    void add(unsigned n, const std::wstring& title, const std::string& bytes) {
        if (!bytes.empty()) {
            const std::wstring path = folder.file(L"chats") + L"\\" + wide(numbered(n)) + L".json";
            ASSERT_TRUE(write_file(path, bytes));
        }
        SearchEntry entry{};
        snprintf(entry.id, sizeof entry.id, "%s", numbered(n).c_str());
        snprintf(entry.workspace, sizeof entry.workspace, "%s", workspace);
        entry.title = title;
        job.entries.push_back(entry);
    }
    struct Found {
        uint32_t entry;
        int32_t turn;
        std::wstring snippet;
        std::vector<VersionChoice> path = {};
        bool operator==(const Found&) const = default;
        friend void PrintTo(const Found& f, std::ostream* out) {
            *out << "{" << f.entry << ", " << f.turn << ", " << utf8(f.snippet);
            for (const VersionChoice& choice : f.path)
                *out << ", " << choice.position << ":" << choice.version;
            *out << "}";
        }
    };
    std::vector<Found> run(const std::wstring& query) {
        job.query = query;
        search_run(&job);
        std::vector<Found> found;
        for (const SearchHit& hit : job.hits)
            found.push_back({hit.entry, hit.turn, hit.snippet, hit.path});
        // In snapshot order: files written moments apart, and the order by time is tested apart.
        std::sort(found.begin(), found.end(),
                  [](const Found& a, const Found& b) { return a.entry < b.entry; });
        return found;
    }
};

TEST_F(SearchRun, FindsTitlesAndMessagesButNotKeysDraftsOrIdentifiers) {
    add(1, L"Garden", chat_file(1, "Garden", exchange("Which roses climb?", "Ramblers do."), "roses again"));
    add(2, L"Roses", chat_file(2, "Roses", exchange("Pruning?", "In March.")));
    add(3, L"Notes", chat_file(3, "Notes", exchange("Line one\\nline two", "Noted.")));
    // By title alone: the start of the first message; by text: the turn that holds it.
    EXPECT_EQ(run(L"ROSES"), (std::vector<Found>{{0, 0, L"Which roses climb?"}, {1, -1, L"Pruning?"}}));
    EXPECT_EQ(run(L"ramblers"), (std::vector<Found>{{0, 1, L"Ramblers do."}}));
    EXPECT_EQ(run(L"one line"), (std::vector<Found>{}));
    EXPECT_EQ(run(L"one\nline"), (std::vector<Found>{{2, 0, L"Line one line two"}}));
    for (const wchar_t* not_text : {L"again", L"assistant", L"messages", L"0000002", L"version"})
        EXPECT_EQ(run(not_text), (std::vector<Found>{})) << utf8(not_text);
    EXPECT_EQ(job.unreadable, 0u);
}

TEST_F(SearchRun, FilesWithEscapesOrCharactersThatFoldToAsciiAreReadInFull) {
    add(1, L"A", chat_file(1, "A", exchange("\\u00c9cole and\\/or", "Fine.")));
    add(2, L"B", chat_file(2, "B", exchange("\xC4\xB0stanbul in 300 \xE2\x84\xAA", "Cold.")));
    EXPECT_EQ(run(L"\x00E9"
                  L"cole and/or"),
              (std::vector<Found>{{0, 0,
                                   L"\x00C9"
                                   L"cole and/or"}}));
    EXPECT_EQ(run(L"300 k"), (std::vector<Found>{{1, 0, L"\x0130stanbul in 300 \x212A"}}));
}

TEST_F(SearchRun, MatchesInVersionsNotShownAreFoundWithTheVersionsThatShowThem) {
    // The first message edited: its first version had a text file; the reply then made again twice,
    // the second of those shown.
    const std::string recipe = "Cook the quinoa for 12 minutes.";
    const std::string recipe_file = numbered(0xF1) + ".md";
    const std::wstring files = folder.file(L"attachments") + L"\\" + wide(numbered(1));
    ASSERT_TRUE(CreateDirectoryW(folder.file(L"attachments").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(files.c_str(), nullptr));
    ASSERT_TRUE(write_file(files + L"\\" + wide(recipe_file), recipe));
    const std::string first_version =
        R"({"messages":[{"role":"user","content":"Dinner?","attachments":[{"name":"recipe.md","file":")" +
        recipe_file + R"(","type":"text/plain","bytes":)" + std::to_string(recipe.size()) +
        R"(}]},{"role":"assistant","content":"Nice."}]})";
    const std::string replies =
        R"(,"versions":[{"messages":[{"role":"assistant","content":"Go to Lisbon."}]},)"
        R"({"messages":[{"role":"assistant","content":"Go to \u00c9vora."}]}],"chosen":2})";
    std::string messages = R"({"role":"user","content":"Plan a trip","versions":[)" + first_version +
                           R"(],"chosen":1},{"role":"assistant","content":"Go to Oslo.")" + replies;
    std::string file = chat_file(1, "Trip", messages);
    file.replace(file.find(R"("version":1)"), 11, R"("version":2)");
    add(1, L"Trip", file);
    add(2, L"Other", chat_file(2, "Other", exchange("Lisbon or Porto?", "Porto.")));
    EXPECT_EQ(run(L"oslo"), (std::vector<Found>{{0, 1, L"Go to Oslo."}}));
    EXPECT_EQ(run(L"lisbon"),
              (std::vector<Found>{{0, 1, L"Go to Lisbon.", {{1, 0}}}, {1, 0, L"Lisbon or Porto?"}}));
    EXPECT_EQ(run(L"\x00E9vora"), (std::vector<Found>{{0, 1, L"Go to \x00C9vora.", {{1, 1}}}}));
    // Text files are not in the chat's own file, so its bytes cannot rule them out.
    EXPECT_EQ(run(L"quinoa"), (std::vector<Found>{{0, 0, L"Cook the quinoa for 12 minutes.", {{0, 0}}}}));
    EXPECT_EQ(job.unreadable, 0u);
}

TEST_F(SearchRun, UnreadableFilesAreCountedAndTheRestStillSearched) {
    add(1, L"Gone", "");
    add(2, L"Broken", "{\"messages\":[\"broken");
    add(3, L"Fine", chat_file(3, "Fine", exchange("Broken glass?", "Sweep it.")));
    EXPECT_EQ(run(L"broken"), (std::vector<Found>{{2, 0, L"Broken glass?"}}));
    EXPECT_EQ(job.unreadable, 1u);  // the missing file; the broken one is read, then refused by the parse
}

TEST_F(SearchRun, AJobANewerSearchReplacedStopsWithoutResults) {
    add(1, L"Garden", chat_file(1, "Garden", exchange("Which roses climb?", "Ramblers do.")));
    volatile LONG latest = 7;
    job.latest = &latest;
    job.generation = 7;
    EXPECT_EQ(run(L"roses").size(), 1u);
    EXPECT_FALSE(job.stopped);
    latest = 8;
    EXPECT_EQ(run(L"roses"), (std::vector<Found>{}));
    EXPECT_TRUE(job.stopped);
}

}  // namespace
