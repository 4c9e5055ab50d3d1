/*
 * Checks the rules behind open chat tabs, the workspace tree, the choice of chat after a delete,
 * and the wording of questions and refusals. Small integers stand for chats and workspaces: id_of
 * turns a number into a stored id, the builders fill tabs, index entries and workspace tables with
 * such ids, and numbers_of or atoi turns results back into numbers to compare. Several tests walk
 * a table of cases. Fixtures are local to each test, so the tests share no state and can run in
 * any order.
 */
#include "app/ui/chats/chats_rules.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Pads with zeros to 32 digits, so 7 becomes 31 zeros and a 7. storage_id_capacity has to hold
// those digits and the terminator; a shorter buffer would cut off the last digits and different
// numbers would end up with the same id.
std::string id_of(int n) {
    char id[storage_id_capacity];
    snprintf(id, sizeof id, "%032d", n);
    return id;
}

OpenTabs tabs_of(std::initializer_list<int> numbers) {
    OpenTabs tabs{};
    for (int n : numbers)
        tabs_add(&tabs, id_of(n).c_str());
    return tabs;
}

// Undoes id_of in strip order. atoi reads base ten, so the leading zeros do not change the number.
std::vector<int> numbers_of(const OpenTabs& tabs) {
    std::vector<int> numbers;
    for (uint32_t i = 0; i < tabs.count; ++i)
        numbers.push_back(atoi(tabs.ids[i]));
    return numbers;
}

ChatIndexEntry entry(int chat, int workspace) {
    ChatIndexEntry e{};
    snprintf(e.id, sizeof e.id, "%s", id_of(chat).c_str());
    snprintf(e.workspace, sizeof e.workspace, "%s", id_of(workspace).c_str());
    snprintf(e.title, sizeof e.title, "Chat %d", chat);
    return e;
}

// The trailing () zeroes the whole array before the ids go in. The pointer carries no length, so
// callers pass the count next to get() and must keep the owner alive while that view is used.
std::unique_ptr<Workspace[]> workspaces_of(std::initializer_list<int> numbers) {
    std::unique_ptr<Workspace[]> workspaces(new Workspace[numbers.size()]());
    size_t i = 0;
    for (int n : numbers)
        snprintf(workspaces[i++].id, storage_id_capacity, "%s", id_of(n).c_str());
    return workspaces;
}

TEST(OpenTabs, AddingKeepsOneTabPerChatAndTheNewestWhenFull) {
    OpenTabs tabs = tabs_of({1, 2, 1, 3});
    EXPECT_EQ(numbers_of(tabs), (std::vector<int>{1, 2, 3}));

    OpenTabs full{};
    for (int n = 1; n <= static_cast<int>(open_tab_capacity); ++n)
        tabs_add(&full, id_of(n).c_str());
    ASSERT_EQ(full.count, open_tab_capacity);
    // This relies on open_tab_capacity being below 100, or chat 100 would already be open. Adding
    // it pushes out chat 1 and moves the rest down a place, so chat 2 goes from place 1 to 0.
    tabs_add(&full, id_of(100).c_str());
    EXPECT_EQ(full.count, open_tab_capacity);
    EXPECT_EQ(tabs_find(full, id_of(1).c_str()), -1) << "the oldest tab gives way";
    EXPECT_EQ(tabs_find(full, id_of(2).c_str()), 0);
    EXPECT_EQ(tabs_find(full, id_of(100).c_str()), static_cast<int>(open_tab_capacity) - 1);
}

TEST(OpenTabs, TheStoredCountIsUnsignedAndCappedAtTheTabsThereCanBe) {
    struct Case {
        unsigned stored;
        uint32_t count;
    } cases[] = {
        {0, 0},
        {5, 5},
        {open_tab_capacity, open_tab_capacity},
        {open_tab_capacity + 8, open_tab_capacity},
        {static_cast<unsigned>(-1), open_tab_capacity},
    };
    // A stored -1 arrives here as the largest unsigned value, so it is capped like any other
    // excessive count.
    for (const Case& c : cases)
        EXPECT_EQ(tabs_stored_count(c.stored), c.count) << c.stored;
}

TEST(OpenTabs, ClosingShowsTheTabThatTookItsPlaceElseTheOneBefore) {
    // closed and shown are places in the strip, not chat numbers, and a shown of -1 means no tab
    // to show. Closing place 1 of {1, 2, 3} shows place 1 again, now chat 3, while closing place 2
    // falls back to place 1. Place 5 of two tabs is out of range and leaves the strip untouched.
    struct Case {
        std::initializer_list<int> open;
        uint32_t closed;
        int shown;
        std::vector<int> left;
    } cases[] = {
        {{1, 2, 3}, 0, 0, {2, 3}}, {{1, 2, 3}, 1, 1, {1, 3}}, {{1, 2, 3}, 2, 1, {1, 2}},
        {{1}, 0, -1, {}},          {{1, 2}, 5, -1, {1, 2}},
    };
    for (const Case& c : cases) {
        OpenTabs tabs = tabs_of(c.open);
        EXPECT_EQ(tabs_remove(&tabs, c.closed), c.shown) << c.closed;
        EXPECT_EQ(numbers_of(tabs), c.left);
    }
}

TEST(OpenTabs, TabsOfChatsGoneFromTheIndexClose) {
    OpenTabs tabs = tabs_of({1, 2, 3, 4});
    // The index lists 4 before 2, yet the surviving tabs keep their own order.
    const ChatIndexEntry index[] = {entry(4, 9), entry(2, 9)};
    tabs_drop_missing(&tabs, index);
    EXPECT_EQ(numbers_of(tabs), (std::vector<int>{2, 4}));
    tabs_drop_missing(&tabs, {});
    EXPECT_EQ(tabs.count, 0u);
}

TEST(OpenTabs, NeighboursWrapAroundTheStrip) {
    struct Case {
        uint32_t count, selected;
        bool backward;
        uint32_t next;
    } cases[] = {
        {3, 0, false, 1}, {3, 2, false, 0}, {3, 0, true, 2},
        {3, 1, true, 0},  {1, 0, false, 0}, {1, 0, true, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tab_neighbour(c.count, c.selected, c.backward), c.next) << c.count << " " << c.selected;
}

TEST(OpenTabs, LabelsAreCutWithoutSplittingACharacter) {
    const std::wstring exact(tab_label_limit, L'a');
    EXPECT_EQ(tab_label(exact), exact);
    // The dots come on top of the limit, so a shortened label can be three characters longer than
    // tab_label_limit.
    EXPECT_EQ(tab_label(exact + L"b"), exact + L"...");
    EXPECT_EQ(tab_label(L"Short"), L"Short");
    // A character outside the BMP across the cut (a surrogate pair in window text) is left out whole.
    const std::wstring emoji = std::wstring(tab_label_limit - 1, L'a') + static_cast<wchar_t>(0xD83D) +
                               static_cast<wchar_t>(0xDE00) + L"tail";
    // The first half of the pair takes the last place the limit allows, so a cut by length alone
    // would keep half a character.
    EXPECT_EQ(tab_label(emoji), std::wstring(tab_label_limit - 1, L'a') + L"...");
}

TEST(TreeRows, WorkspacesThenTheirChatsInIndexOrder) {
    const auto workspaces = workspaces_of({7, 8});
    const ChatIndexEntry index[] = {entry(1, 8), entry(2, 7), entry(3, 8)};
    const std::vector<TreeRow> rows = tree_rows({workspaces.get(), 2}, index);
    std::vector<std::pair<bool, int>> shown;
    std::vector<size_t> at;
    for (const TreeRow& row : rows) {
        shown.emplace_back(row.workspace, atoi(row.id));
        at.push_back(row.at);
    }
    EXPECT_EQ(shown,
              (std::vector<std::pair<bool, int>>{{true, 7}, {false, 2}, {true, 8}, {false, 1}, {false, 3}}));
    // Workspaces and chats are counted separately: chat 2 and workspace 8 both have place 1, each
    // in its own table.
    EXPECT_EQ(at, (std::vector<size_t>{0, 1, 1, 0, 2})) << "each row's place in its table as built";
}

TEST(TreeRows, AnItemNamesItsChatAfterTheIndexCompacts) {
    const auto workspaces = workspaces_of({7});
    std::vector<ChatIndexEntry> index = {entry(1, 7), entry(2, 7), entry(3, 7)};
    const std::vector<TreeRow> rows = tree_rows({workspaces.get(), 1}, index);
    // tree_value takes a row position. Row 0 is the workspace, so chat 3 happens to be in row 3.
    const intptr_t third = tree_value(3);  // the item of chat 3, made before the delete

    // Chat 1 is deleted and the index closes the gap; the tree has not been built again yet.
    index.erase(index.begin());
    // Chat 3 now sits at place 1 of the index, though it was at place 2 when the rows were built.
    // Only the id held by the row still leads to the right chat.
    const TreeRow* row = tree_row_of(rows, third);
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(row->workspace);
    EXPECT_EQ(std::string(row->id), id_of(3));

    EXPECT_EQ(tree_row_of(rows, 0), nullptr);
    EXPECT_EQ(tree_row_of(rows, -1), nullptr);
    EXPECT_EQ(tree_row_of(rows, tree_value(rows.size())), nullptr);
}

TEST(ChatsAfterDelete, TheNextTabThenThePreviousThenTheWorkspacesChats) {
    const OpenTabs tabs = tabs_of({1, 2, 3});
    const ChatIndexEntry index[] = {entry(1, 7), entry(4, 8), entry(5, 7)};
    // right is a place in the strip after the close, or -1 for no tab. With right 1 the candidates
    // are tab 2, tab 1, then chats 1 and 5 of workspace 7; chat 4 belongs to workspace 8 and is
    // skipped. Chat 1 appears twice because duplicates are kept, and tabs 2 and 3 are offered
    // although the index lacks them.
    auto order = [&](int64_t right) {
        std::vector<std::pair<int, bool>> ids;
        for (const ChatCandidate& c : chats_after_delete(tabs, right, index, id_of(7).c_str()))
            ids.emplace_back(atoi(c.id.c_str()), c.tab);
        return ids;
    };
    EXPECT_EQ(order(1), (std::vector<std::pair<int, bool>>{{2, true}, {1, true}, {1, false}, {5, false}}));
    EXPECT_EQ(order(3), (std::vector<std::pair<int, bool>>{{3, true}, {1, false}, {5, false}}));
    EXPECT_EQ(order(-1), (std::vector<std::pair<int, bool>>{{1, false}, {5, false}}));
    EXPECT_EQ(order(0), (std::vector<std::pair<int, bool>>{{1, true}, {1, false}, {5, false}}));

    const auto workspaces = workspaces_of({7, 8});
    EXPECT_STREQ(home_workspace({workspaces.get(), 2}, id_of(8).c_str()), id_of(8).c_str());
    // An id that matches no workspace falls back to the first one in the table.
    EXPECT_STREQ(home_workspace({workspaces.get(), 2}, id_of(9).c_str()), id_of(7).c_str());
}

TEST(DeleteQuestions, NameWhatGoesAndHowMany) {
    EXPECT_EQ(chat_delete_question(L"Plans"),
              L"Delete the chat \"Plans\"? It is moved to the deleted folder of your qel-ai data and can be "
              L"restored from there.");
    // No chats leaves them out of the sentence, one is named without a number, and larger counts
    // are written without digit grouping.
    struct Case {
        uint64_t chats;
        const wchar_t* question;
    } cases[] = {
        {0,
         L"Delete the workspace \"Work\"? It is moved to the deleted folder of your qel-ai data and can be "
         L"restored from there."},
        {1,
         L"Delete the workspace \"Work\" and its chat? They are moved to the deleted folder of your qel-ai "
         L"data and can be restored from there."},
        {1234,
         L"Delete the workspace \"Work\" and its 1234 chats? They are moved to the deleted folder of your "
         L"qel-ai data and can be restored from there."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(workspace_delete_question(L"Work", c.chats), c.question) << c.chats;
}

TEST(TitleRefusals, SayWhyTheTitleWasRefused) {
    struct Case {
        TitleCheck check;
        const wchar_t* text;
    } cases[] = {
        {TitleCheck::empty, L"The chat was not renamed: a title cannot be empty."},
        {TitleCheck::too_long, L"The chat was not renamed: a title holds at most 240 bytes."},
        {TitleCheck::line_break, L"The chat was not renamed: a title cannot contain line breaks."},
        {TitleCheck::invalid, L"The chat was not renamed: the title is not valid text."},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(title_refusal_text(c.check), c.text);
}

}  // namespace
