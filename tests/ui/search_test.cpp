// Find in chats in the real qel-ai window, driven from outside: the box over the Workspace
// Explorer, the result list that stands in for the tree, opening a result at its first match in any
// workspace or version, and the tree coming back. A screenshot of results goes to build/screenshots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/ui/chat_driver.h"
#include "tests/ui/library_driver.h"
#include "tests/ui/ui_driver.h"

namespace {

// Stands between title and excerpt in a result row. Being an array, it has to be wrapped in
// std::wstring before + can join it to a literal.
constexpr wchar_t dash[] = L" \x2014 ";

// Each test writes its workspaces and chats first, then calls start, which launches the program on
// the same temporary folder. From there the tests act through window messages and commands and
// read the outcome from the controls, the settings file and the chat files. Since the program runs
// on its own, outcomes are waited for rather than read once.
class SearchTest : public testing::Test {
protected:
    std::wstring root() const { return local.path() + L"\\qel-ai"; }

    // A chat of one exchange whose file last changed `age_minutes` ago.
    void seed(unsigned n, const std::string& workspace, const std::string& title, const std::string& question,
              const std::string& answer, int age_minutes) {
        ASSERT_TRUE(write_chat(
            root(), {numbered_id(n), workspace, title, "", {{"user", question}, {"assistant", answer}}}));
        const std::wstring path = root() + L"\\chats\\" + wide(numbered_id(n)) + L".json";
        // Access to the attributes is enough to set the time, and the content stays as write_chat
        // left it.
        qel::UniqueFile file(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(file);
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        // A FILETIME is two 32-bit halves. Joining them in one 64-bit value lets the subtraction
        // borrow from the high half.
        ULARGE_INTEGER time{{now.dwLowDateTime, now.dwHighDateTime}};
        // File times count units of 100 ns, 10,000,000 to the second. Five minutes are
        // 3,000,000,000 units, already too many for an int, so the cast has to come before the
        // multiplication.
        time.QuadPart -= static_cast<ULONGLONG>(age_minutes) * 60 * 10000000;
        FILETIME changed{time.LowPart, time.HighPart};
        ASSERT_TRUE(SetFileTime(file.get(), nullptr, nullptr, &changed));
    }

    // A failed ASSERT in here returns from start alone. The tests therefore wrap the call in
    // ASSERT_NO_FATAL_FAILURE, which ends the test as well.
    void start(const std::string& current) {
        ASSERT_TRUE(write_chat_settings(local.path(), current, {current}));
        ASSERT_TRUE(app.start(local.path())) << utf8(app.failure());
    }

    HWND box() const { return app.control(id_search_box); }
    HWND results() const { return app.control(id_search_results); }
    // Takes the first column of each row. A row without columns becomes an empty string, so the
    // count and the positions still match the list.
    std::vector<std::wstring> rows() const {
        std::vector<std::wstring> texts;
        for (const std::vector<std::wstring>& row : list_rows(results()))
            texts.push_back(row.empty() ? L"" : row[0]);
        return texts;
    }

    // Types `query` into the box and waits until the list stands in for the tree showing `expected`.
    testing::AssertionResult search(const std::wstring& query, const std::vector<std::wstring>& expected) {
        if (!set_text(box(), query)) return testing::AssertionFailure() << "the box did not take the text";
        // Kept outside the lambda so that, after a timeout, the failure message can show the rows
        // seen at the last attempt.
        std::vector<std::wstring> last;
        // The rows and the swap of the two controls have to hold in the same attempt. Comparing
        // the whole vector checks order and count too, so an extra row fails the search.
        if (wait_until([&] {
                last = rows();
                return app.visible(id_search_results) && !app.visible(id_tree) && last == expected;
            }))
            return testing::AssertionSuccess();
        testing::AssertionResult failure = testing::AssertionFailure();
        failure << "rows for " << utf8(query) << ":";
        for (const std::wstring& row : last)
            failure << "\n  " << utf8(row);
        return failure;
    }

    // The transcript's selection as text.
    std::wstring selected_text() const {
        // The reply packs the start into the low word and the end into the high word, 16 bits
        // each, so this suits transcripts shorter than 65,536 characters.
        LRESULT range = 0;
        if (!send_to(find_child(app.window(), L"RichEdit50W"), EM_GETSEL, 0, 0, &range))
            return L"<no answer>";
        const std::wstring text = transcript_text(app);
        const size_t from = LOWORD(range), to = HIWORD(range);
        // The range is checked first because substr throws when the start lies past the end of the
        // text.
        return from <= to && to <= text.size() ? text.substr(from, to - from) : L"<out of range>";
    }

    // Requires an empty box besides the visible tree, so it fits the ways of ending a search that
    // clear the query.
    bool tree_back() const {
        return wait_until([&] {
            return app.visible(id_tree) && !app.visible(id_search_results) && window_text(box()).empty();
        });
    }

    const std::string home = numbered_id(0xA1);
    const std::string work = numbered_id(0xA2);

    TempFolder local;  // declared first: removed after the program has ended
    QelApp app;
};

TEST_F(SearchTest, TitlesAndTextOfEveryWorkspaceAreFoundNewestFirst) {
    ASSERT_TRUE(write_workspace(root(), {home, "Home", ""}));
    ASSERT_TRUE(write_workspace(root(), {work, "Work", ""}));
    // The chats are written in another order than their ages: 30, 5, 10 and 20 minutes. Rows that
    // come newest first therefore follow the file times and not the order of creation or the ids.
    seed(1, home, "Sourdough starter", "How do I keep it alive?", "Feed it flour and water daily.", 30);
    seed(2, work, "Weekend plans", "Anything to prepare?",
         "Feed the SOURDOUGH at night, then bake in the morning.", 5);
    seed(3, home, "Tomatoes", "When do I water them?", "Twice a week, deeply.", 10);
    // The literals are split after each accented letter because a hex escape takes in all hex
    // digits that follow: \xa9 directly before an e or a c would be read as one longer number.
    seed(4, work,
         "Rentr\xc3\xa9"
         "e",
         "O\xc3\xb9 est l'\xc3\xa9"
         "cole ?",
         "Au bout de la rue.", 20);
    ASSERT_NO_FATAL_FAILURE(start(numbered_id(3)));

    // The newest match first; a chat found by its title shows the start of its text.
    ASSERT_TRUE(search(
        L"sourdough",
        {L"Weekend plans" + std::wstring(dash) + L"Feed the SOURDOUGH at night, then bake in the morning.",
         L"Sourdough starter" + std::wstring(dash) + L"How do I keep it alive?"}));
    Picture picture;
    ASSERT_TRUE(app.capture(&picture));
    EXPECT_TRUE(write_png(screenshot_folder() + L"\\search-results.png", picture));
    // Case folds beyond ASCII, in titles and text alike.
    ASSERT_TRUE(
        search(L"  \x00C9"
               L"COLE ",
               {L"Rentr\x00E9"
                L"e" +
                std::wstring(dash) +
                L"O\x00F9 est l'\x00E9"
                L"cole ?"}));
    // This word is in the title alone, so the excerpt is the chat's first message. In the search
    // before, the same message was shown because it held the match.
    ASSERT_TRUE(search(L"RENTR\x00C9", {L"Rentr\x00E9"
                                        L"e" +
                                        std::wstring(dash) +
                                        L"O\x00F9 est l'\x00E9"
                                        L"cole ?"}));
    // Keys and values of the file that are not text are not searched; a row that opens nothing says so.
    ASSERT_TRUE(search(L"assistant", {L"No chats match."}));
    ASSERT_TRUE(search(L"zeppelin", {L"No chats match."}));
    ASSERT_TRUE(list_double_click(results(), 0));
    // A newer query takes over from one still being searched.
    ASSERT_TRUE(set_text(box(), L"tomatoes"));
    // Enter is posted without waiting for the rows of this query, and search replaces the text
    // right after. The wait then accepts nothing but the rows for the newer query.
    ASSERT_TRUE(post_key(box(), VK_RETURN));
    // Tomatoes is 10 minutes old and Sourdough starter 30. The latter now shows its reply, where
    // the match is, while the search by its title showed the question.
    ASSERT_TRUE(
        search(L"water", {L"Tomatoes" + std::wstring(dash) + L"When do I water them?",
                          L"Sourdough starter" + std::wstring(dash) + L"Feed it flour and water daily."}));
    // The program was started on this chat. A single tab shows that the double-click on the row
    // without matches opened nothing.
    EXPECT_EQ(read_tabs(app).labels, std::vector<std::wstring>{L"Tomatoes"});
}

TEST_F(SearchTest, AResultOpensItsChatInItsWorkspaceAtTheFirstMatch) {
    ASSERT_TRUE(write_workspace(root(), {home, "Home", ""}));
    ASSERT_TRUE(write_workspace(root(), {work, "Work", ""}));
    seed(1, home, "Garden", "Which roses climb?", "Rambler roses climb well on a north wall.", 10);
    // The word occurs twice, first with a capital and then without, so the selected text tells
    // which occurrence was taken.
    seed(2, work, "Quarterly notes", "Summarise the quarter.",
         "Revenue grew.\n\nThe new Hiring plan starts in March; hiring stays slow until then.", 5);
    ASSERT_NO_FATAL_FAILURE(start(numbered_id(1)));

    // The two line breaks appear as two spaces. The excerpt is cut after 60 characters, in the
    // middle of "stays", and an ellipsis is added.
    ASSERT_TRUE(search(L"hiring", {L"Quarterly notes" + std::wstring(dash) +
                                   L"Revenue grew.  The new Hiring plan starts in March; hiring s" +
                                   std::wstring(1, L'\x2026')}));
    ASSERT_TRUE(list_double_click(results(), 0));
    // The settings file naming the chat is the sign that the opening got through. The tabs,
    // selection and tree are read after it.
    ASSERT_TRUE(wait_until([&] { return session_chat(app.settings_path()) == numbered_id(2); }));
    const TabStrip tabs = read_tabs(app);
    // The index is negative when no tab is selected, and the cast below would turn that into a
    // huge subscript, so the test has to stop here.
    ASSERT_GE(tabs.selected, 0);
    EXPECT_EQ(tabs.labels[static_cast<size_t>(tabs.selected)], L"Quarterly notes");
    EXPECT_EQ(selected_text(), L"Hiring");
    // The results stay until the search ends; the tree behind them follows the chat opened.
    EXPECT_TRUE(app.visible(id_search_results));
    EXPECT_EQ(tree_selection(read_tree(app)),
              (std::pair<std::wstring, std::wstring>{L"Quarterly notes", L"Work"}));

    // Enter on a row opens it too.
    ASSERT_TRUE(search(L"ROSES", {L"Garden" + std::wstring(dash) + L"Which roses climb?"}));
    // One click selects the row and moves the focus without opening the chat. The key is posted
    // once the focus has arrived, so that the list is ready to act on it.
    ASSERT_TRUE(list_click(results(), 0));
    ASSERT_TRUE(wait_until([&] { return focus_of(app.window()) == results(); }));
    ASSERT_TRUE(post_key(results(), VK_RETURN));
    ASSERT_TRUE(wait_until([&] { return session_chat(app.settings_path()) == numbered_id(1); }));
    EXPECT_EQ(selected_text(), L"roses");
}

TEST_F(SearchTest, AMatchInAnExchangeNotYetShownIsShownAndSelected) {
    ASSERT_TRUE(write_workspace(root(), {home, "Home", ""}));
    // 120 exchanges of 4,100 characters, shown 50 at a time; the match is in the 11th.
    std::vector<StoredTurn> turns = sample_turns(120, 100, 4000);
    // Each exchange takes two turns, so exchange 11 has its question at index 20 and its answer at
    // 21. Counting back from the newest in batches of 50, the first shows 71 to 120 and the second
    // 21 to 70, so a third is needed to reach it.
    turns[21].content = "Answer 11: the zebracorn lives here. " + turns[21].content;
    ASSERT_TRUE(write_chat(root(), {numbered_id(1), home, "Long talk", "", turns}));
    ASSERT_TRUE(write_chat(root(), {numbered_id(2), home, "Short talk", "", sample_turns(1, 10, 10)}));
    ASSERT_NO_FATAL_FAILURE(start(numbered_id(2)));

    // Not done through search, which needs the full row text: here the title and the single row
    // are enough, and the excerpt is left open.
    ASSERT_TRUE(set_text(box(), L"zebracorn"));
    ASSERT_TRUE(wait_until([&] {
        const std::vector<std::wstring> found = rows();
        return found.size() == 1 && found[0].starts_with(L"Long talk" + std::wstring(dash));
    }));
    ASSERT_TRUE(list_double_click(results(), 0));
    ASSERT_TRUE(wait_until([&] { return session_chat(app.settings_path()) == numbered_id(1); }));
    const std::wstring text = transcript_text(app);
    EXPECT_TRUE(text.starts_with(L"You\rQuestion 1: ")) << "every batch down to the match is shown";
    // Comparing positions proves that the word is selected where it stands in the transcript,
    // which the selected text alone would not. The 9 is the length of "zebracorn".
    const CHARRANGE selection = transcript_selection(app);
    EXPECT_EQ(selection.cpMin, static_cast<LONG>(text.find(L"zebracorn")));
    EXPECT_EQ(selection.cpMax - selection.cpMin, 9);
}

TEST_F(SearchTest, AMatchInAVersionNotShownOpensThatVersion) {
    ASSERT_TRUE(write_workspace(root(), {home, "Home", ""}));
    ASSERT_TRUE(write_chat(root(), {numbered_id(2), home, "Short talk", "", sample_turns(1, 10, 10)}));
    // The second message was edited: what it was, with its reply, is kept as a version not shown.
    const std::string id = numbered_id(1);
    // The message list holds the version shown, and "versions" holds the others. "chosen" is the
    // place of the shown one among them all: with one other version stored, 1 means that the shown
    // one comes second.
    const std::string stored =
        R"({"messages":[{"role":"user","content":"Plan a trip"},)"
        R"({"role":"assistant","content":"Go to Oslo."},)"
        R"({"role":"user","content":"What should we eat there?","versions":[{"messages":[)"
        R"({"role":"user","content":"And the food?"},)"
        R"({"role":"assistant","content":"Take the ferry to the fish market."}]}],"chosen":1},)"
        R"({"role":"assistant","content":"Try brunost."}],"version":2,"id":")" +
        id + R"(","workspace":")" + home + R"(","title":"Trip","draft":""})";
    const std::wstring path = root() + L"\\chats\\" + wide(id) + L".json";
    ASSERT_TRUE(write_file(path, stored));
    ASSERT_NO_FATAL_FAILURE(start(numbered_id(2)));

    ASSERT_TRUE(search(L"ferry", {L"Trip" + std::wstring(dash) + L"Take the ferry to the fish market."}));
    ASSERT_TRUE(list_double_click(results(), 0));
    ASSERT_TRUE(wait_until([&] { return session_chat(app.settings_path()) == id; }));
    EXPECT_EQ(selected_text(), L"ferry");
    const std::wstring text = transcript_text(app);
    // Both turns after the edit point have to change together: the older question appears, and the
    // reply to the newer one is gone.
    EXPECT_NE(text.find(L"And the food?"), std::wstring::npos);
    EXPECT_EQ(text.find(L"brunost"), std::wstring::npos);
    // The file's turns are the version shown; the one shown before is kept as a version.
    const std::vector<StoredTurn> shown = {{"user", "Plan a trip"},
                                           {"assistant", "Go to Oslo."},
                                           {"user", "And the food?"},
                                           {"assistant", "Take the ferry to the fish market."}};
    StoredChat saved;
    // The chat file may be written later than the settings, so it is read again until its turns
    // match.
    ASSERT_TRUE(wait_until([&] { return read_chat(root(), id, &saved) && saved.turns == shown; }));
    // The raw bytes are searched because the turns compared above cover just the version shown.
    // "chosen" going from 1 to 0 records that the first version is now the one in the message
    // list.
    std::string bytes;
    ASSERT_TRUE(read_file(path, &bytes));
    EXPECT_NE(bytes.find("Try brunost."), std::string::npos);
    EXPECT_NE(bytes.find(R"("chosen":0)"), std::string::npos);
}

TEST_F(SearchTest, EscapeOrAnEmptyBoxBringsTheTreeBack) {
    ASSERT_TRUE(write_workspace(root(), {home, "Home", ""}));
    seed(1, home, "Garden", "Which roses climb?", "Ramblers.", 10);
    ASSERT_NO_FATAL_FAILURE(start(numbered_id(1)));

    // Ctrl+F's command shows the Explorer when hidden and puts the caret in the box.
    ASSERT_TRUE(app.command(id_toggle_left));
    // The command toggles, so this confirms that the Explorer is really hidden. Otherwise the
    // visibility check after the find command would prove nothing.
    ASSERT_FALSE(app.visible(id_search_box));
    ASSERT_TRUE(app.command(id_find_in_chats));
    EXPECT_TRUE(app.visible(id_search_box));
    EXPECT_EQ(focus_of(app.window()), box());

    ASSERT_TRUE(search(L"roses", {L"Garden" + std::wstring(dash) + L"Which roses climb?"}));
    // The key is tried from the box here and from the list further down, since either can hold the
    // focus during a search.
    ASSERT_TRUE(post_key(box(), VK_ESCAPE));
    ASSERT_TRUE(tree_back());

    ASSERT_TRUE(search(L"roses", {L"Garden" + std::wstring(dash) + L"Which roses climb?"}));
    ASSERT_TRUE(list_click(results(), 0));
    ASSERT_TRUE(wait_until([&] { return focus_of(app.window()) == results(); }));
    ASSERT_TRUE(post_key(results(), VK_ESCAPE));
    ASSERT_TRUE(tree_back());

    ASSERT_TRUE(search(L"roses", {L"Garden" + std::wstring(dash) + L"Which roses climb?"}));
    // Blanks alone count as no query. The box keeps its two spaces, so tree_back, which wants it
    // empty, cannot be used and the two controls are checked directly.
    ASSERT_TRUE(set_text(box(), L"  "));
    ASSERT_TRUE(wait_until([&] { return app.visible(id_tree) && !app.visible(id_search_results); }));
}

TEST_F(SearchTest, EscapeInTheBoxStillStopsAReplyAndTheResultsStay) {
    ASSERT_TRUE(write_workspace(root(), {home, "Home", ""}));
    seed(1, home, "Garden", "Which roses climb?", "Ramblers.", 10);
    ASSERT_NO_FATAL_FAILURE(start(numbered_id(1)));
    // The engine takes the request and sends keep-alives but no text, so the reply stays in progress.
    FakeEngine engine;
    // The doubled backslashes pass \n to the engine as two characters. A line that starts with a
    // colon is a comment in an event stream and so adds no text to the reply.
    ASSERT_TRUE(engine.start({"raw_after=0", "raw=: keep-alive\\n\\n", "raw_repeat=50", "stall_after=0",
                              "split=32", "split_delay_ms=150"}))
        << engine.output();
    ASSERT_TRUE(app.set_port(std::to_wstring(engine.port())));
    ASSERT_TRUE(app.wait_title(L"qel-ai: Connected")) << utf8(app.title());

    ASSERT_TRUE(search(L"roses", {L"Garden" + std::wstring(dash) + L"Which roses climb?"}));
    ASSERT_TRUE(type_message(app, L"And which need shade?"));
    ASSERT_TRUE(app.command(id_send));
    // Escape must not be posted before the reply is under way. With nothing to stop, the same key
    // in the box ends the search, as the test above shows.
    ASSERT_TRUE(app.wait_log(L"Waiting for reply..."));
    ASSERT_TRUE(post_key(box(), VK_ESCAPE));
    ASSERT_TRUE(app.wait_log(L"Generation stopped. Your draft was retained.")) << utf8(app.log());
    // The one key press went to the reply, so the query and its rows are untouched.
    EXPECT_EQ(window_text(box()), L"roses");
    EXPECT_TRUE(app.visible(id_search_results));
    EXPECT_FALSE(app.visible(id_tree));
}

TEST_F(SearchTest, DeletingOrRenamingAChatFollowsInTheResults) {
    ASSERT_TRUE(write_workspace(root(), {home, "Home", ""}));
    seed(1, home, "Garden", "Which roses climb?", "Ramblers.", 10);
    seed(2, home, "Shade", "Roses for shade?", "Albas.", 20);
    ASSERT_NO_FATAL_FAILURE(start(numbered_id(1)));
    ASSERT_TRUE(search(L"roses", {L"Garden" + std::wstring(dash) + L"Which roses climb?",
                                  L"Shade" + std::wstring(dash) + L"Roses for shade?"}));

    // The current chat deleted from the Edit menu leaves the results; the search stays.
    ASSERT_TRUE(app.post_command(id_delete_chat));
    // The command is posted because it raises a message box and does not finish until that is
    // answered, which this same thread does next.
    std::wstring question;
    ASSERT_TRUE(answer_message_box(app, &question, IDYES));
    ASSERT_TRUE(wait_until([&] {
        return rows() == std::vector<std::wstring>{L"Shade" + std::wstring(dash) + L"Roses for shade?"};
    }));
    EXPECT_EQ(window_text(box()), L"roses");

    // Renaming edits the tree's label, so the tree comes back for it.
    ASSERT_TRUE(app.post_command(id_rename_chat));
    // With Garden deleted, Shade is the current chat, so the rename applies to the chat with id 2.
    ASSERT_TRUE(tree_back());
    HWND edit = wait_tree_edit(app);
    ASSERT_NE(edit, nullptr);
    ASSERT_TRUE(send_to(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"Shade roses")));
    // FALSE ends the edit by keeping the new text, where TRUE would cancel it. The title is then
    // awaited in the chat file, which shows that the rename was stored and not just displayed.
    ASSERT_TRUE(send_to(app.control(id_tree), TVM_ENDEDITLABELNOW, FALSE, 0));
    StoredChat renamed;
    ASSERT_TRUE(wait_until(
        [&] { return read_chat(root(), numbered_id(2), &renamed) && renamed.title == "Shade roses"; }));
}

}  // namespace
