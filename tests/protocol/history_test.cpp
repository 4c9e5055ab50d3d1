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
    content[0] = 'X';
    ASSERT_EQ(history_append(&history, role_assistant, ""), 1);

    EXPECT_EQ(history.count, 2u);
    EXPECT_EQ(history.bytes, 14u);
    EXPECT_EQ(history.turns[0].role, role_user);
    EXPECT_STREQ(history.turns[0].content, "first question");
    EXPECT_EQ(history.turns[1].role, role_assistant);
    EXPECT_STREQ(history.turns[1].content, "");
}

TEST_F(HistoryTest, ContentLimitAndByteBudgetHoldExactly) {
    EXPECT_EQ(history_append(&history, role_user, std::string(65537, 'a').c_str()), 0);
    EXPECT_EQ(history.count, 0u);
    ASSERT_EQ(history_append(&history, role_user, std::string(65536, 'a').c_str()), 1);
    ASSERT_EQ(history_append(&history, role_assistant, std::string(65535, 'b').c_str()), 1);

    // One byte is left in the 131,072-byte budget.
    EXPECT_EQ(history_append(&history, role_user, "xy"), 0);
    EXPECT_EQ(history.count, 2u);
    EXPECT_EQ(history.bytes, 131071u);
    EXPECT_EQ(history_append(&history, role_user, "x"), 1);
    EXPECT_EQ(history.bytes, 131072u);
    EXPECT_EQ(history_append(&history, role_assistant, ""), 1);
}

TEST_F(HistoryTest, FullHistoryRefusesAndStaysUnchanged) {
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(history_append(&history, i % 2 ? role_assistant : role_user, "t"), 1);
    EXPECT_EQ(history_append(&history, role_user, "one more"), 0);
    EXPECT_EQ(history.count, 32u);
    EXPECT_EQ(history.bytes, 32u);
    EXPECT_STREQ(history.turns[31].content, "t");
}

TEST_F(HistoryTest, TruncatingTakesBackTheLastAppendsWhole) {
    ASSERT_EQ(history_append(&history, role_user, "question"), 1);
    const ChatHistory before = history;
    ASSERT_EQ(history_append(&history, role_user, "next"), 1);
    ASSERT_EQ(history_append(&history, role_assistant, std::string(65535, 'b').c_str()), 1);

    history_truncate(&history, before.count);
    EXPECT_EQ(history.count, before.count);
    EXPECT_EQ(history.bytes, before.bytes);
    EXPECT_EQ(history.turns[1].content, nullptr);
    EXPECT_EQ(history.turns[2].content, nullptr);
    EXPECT_STREQ(history.turns[0].content, "question");
    // The budget is whole again: what was taken back can be appended once more.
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
    EXPECT_EQ(history.turns[0].content, nullptr);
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
