/*
 * Checks the list that holds a chat's turns: appending, growing, truncating and clearing. Turns
 * are heap copies that must be released through history_clear, so the fixture starts from a zeroed
 * ChatHistory and clears it in its destructor, even when an ASSERT ends a test early. The tests
 * compare count, bytes and the turn slots after each operation, since truncation has to bring all
 * three back together. A last test pins the order of the built-in prompts.
 */
#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct HistoryTest : testing::Test {
    ChatHistory history{};
    ~HistoryTest() override { history_clear(&history); }
};

TEST_F(HistoryTest, AppendKeepsRoleReferenceAndCopiesContent) {
    std::string content = "first question";
    ASSERT_EQ(history_append(&history, role_user, content.c_str()), 1);
    // Changing the caller's buffer after the append shows that the history holds its own copy of
    // the text.
    content[0] = 'X';
    ASSERT_EQ(history_append(&history, role_assistant, ""), 1);

    EXPECT_EQ(history.count, 2u);
    // bytes sums the content lengths without terminators: 14 for "first question" and 0 for the
    // empty reply.
    EXPECT_EQ(history.bytes, 14u);
    EXPECT_EQ(history.turns[0].role, role_user);
    EXPECT_STREQ(history.turns[0].content, "first question");
    EXPECT_EQ(history.turns[1].role, role_assistant);
    EXPECT_STREQ(history.turns[1].content, "");
}

TEST_F(HistoryTest, ContentLimitHoldsExactly) {
    // One byte over the limit is refused and leaves no turn behind. The limit is per turn, so two
    // full turns of 262144 bytes fit and add up to 524288.
    EXPECT_EQ(history_append(&history, role_user, std::string(262145, 'a').c_str()), 0);
    EXPECT_EQ(history.count, 0u);
    ASSERT_EQ(history_append(&history, role_user, std::string(262144, 'a').c_str()), 1);
    ASSERT_EQ(history_append(&history, role_assistant, std::string(262144, 'b').c_str()), 1);
    EXPECT_EQ(history.bytes, 524288u);
}

TEST_F(HistoryTest, GrowsToThousandsOfTurnsInOrder) {
    for (int i = 0; i < 10000; ++i)
        ASSERT_EQ(history_append(&history, i % 2 ? role_assistant : role_user, std::to_string(i).c_str()), 1);
    EXPECT_EQ(history.count, 10000u);
    EXPECT_GE(history.capacity, history.count);
    for (int i : {0, 1, 15, 16, 17, 4999, 9999}) {
        EXPECT_STREQ(history.turns[i].content, std::to_string(i).c_str());
        EXPECT_EQ(history.turns[i].role, i % 2 ? role_assistant : role_user);
    }
    history_truncate(&history, 2);
    EXPECT_EQ(history.count, 2u);
    // The two turns left are "0" and "1", one byte each.
    EXPECT_EQ(history.bytes, 2u);
    EXPECT_EQ(history_append(&history, role_user, "again"), 1);
    EXPECT_STREQ(history.turns[2].content, "again");
}

TEST_F(HistoryTest, TruncatingTakesBackTheLastAppendsWhole) {
    ASSERT_EQ(history_append(&history, role_user, "question"), 1);
    // Only count and bytes of this copy are read later; its turns pointer may be stale once an
    // append has grown the array.
    const ChatHistory before = history;
    ASSERT_EQ(history_append(&history, role_user, "next"), 1);
    ASSERT_EQ(history_append(&history, role_assistant, std::string(65535, 'b').c_str()), 1);

    history_truncate(&history, before.count);
    EXPECT_EQ(history.count, before.count);
    EXPECT_EQ(history.bytes, before.bytes);
    // The array outlives truncation, and dropped slots must read as null rather than keep pointers
    // to released text.
    EXPECT_EQ(history.turns[1].content, nullptr);
    EXPECT_EQ(history.turns[2].content, nullptr);
    EXPECT_STREQ(history.turns[0].content, "question");
    EXPECT_EQ(history_append(&history, role_assistant, std::string(65535, 'b').c_str()), 1);

    history_truncate(&history, 5);  // past the end: nothing to drop
    EXPECT_EQ(history.count, 2u);
    history_truncate(&history, 0);
    EXPECT_EQ(history.count, 0u);
    EXPECT_EQ(history.bytes, 0u);
}

TEST_F(HistoryTest, ClearEmptiesAndIsHarmlessTwice) {
    ASSERT_EQ(history_append(&history, role_user, "hello"), 1);
    history_clear(&history);
    EXPECT_EQ(history.count, 0u);
    EXPECT_EQ(history.bytes, 0u);
    EXPECT_EQ(history.turns, nullptr);
    history_clear(&history);
    EXPECT_EQ(history_append(&history, role_user, "again"), 1);
}

TEST(PromptPresets, GeneralComesFirst) {
    EXPECT_STREQ(prompt_presets[0].name, "General");
    EXPECT_STREQ(prompt_presets[0].prompt,
                 "You are a helpful local assistant. Answer clearly and concisely.");
    EXPECT_STREQ(prompt_presets[1].name, "Writer");
    EXPECT_STREQ(prompt_presets[2].name, "Programmer");
}

}  // namespace
