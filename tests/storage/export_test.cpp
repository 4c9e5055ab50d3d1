#include "app/storage/export.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(ChatExport, MarkdownHasTheTitleThenEachTurnUnderItsHeadingExactlyAsStored) {
    ChatHistory history{};
    ASSERT_TRUE(history_append(&history, role_user, "How long?\r\nIn a warm kitchen."));
    ASSERT_TRUE(history_append(&history, role_assistant, "## Proofing\n\n- *4 h*\n```\ncode\n```\n"));
    EXPECT_EQ(chat_markdown("Bread \xC3\xA9"
                            "cole",
                            history),
              "# Bread \xC3\xA9"
              "cole\n\n"
              "## You\n\nHow long?\r\nIn a warm kitchen.\n\n"
              "## Assistant\n\n## Proofing\n\n- *4 h*\n```\ncode\n```\n\n\n");
    history_clear(&history);

    ChatHistory empty{};
    EXPECT_EQ(chat_markdown("New chat", empty), "# New chat\n\n");
}

TEST(ChatExport, SafeFileNamesReplaceWhatWindowsRefuses) {
    const struct {
        const char* title;
        const char* name;
    } cases[] = {
        {"Weekly meal plan", "Weekly meal plan"},
        {"a<b>c:d\"e/f\\g|h?i*j", "a_b_c_d_e_f_g_h_i_j"},
        {"tab\there", "tab_here"},
        {"\xC3\x89"
         "COLE \xE2\x82\xAC",
         "\xC3\x89"
         "COLE \xE2\x82\xAC"},  // non-ASCII stays
        {"ends with dots...", "ends with dots"},
        {"ends with spaces   ", "ends with spaces"},
        {"...", "_"},
        {"", "_"},
        {"CON", "_CON"},
        {"nul.txt", "_nul.txt"},
        {"com1", "_com1"},
        {"LPT9 ", "_LPT9"},
        {"COM0", "COM0"},
        {"CONSOLE", "CONSOLE"},
        {"Aux files", "Aux files"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(safe_file_name(c.title), c.name) << c.title;
}

TEST(ChatExport, UniqueNamesCountOnFromTwo) {
    std::set<std::string> taken;
    auto is_taken = [&](const std::string& name) { return taken.count(name) > 0; };
    EXPECT_EQ(unique_file_name("Bread", ".md", is_taken), "Bread.md");
    taken = {"Bread.md", "Bread (2).md"};
    EXPECT_EQ(unique_file_name("Bread", ".md", is_taken), "Bread (3).md");
    EXPECT_EQ(unique_file_name("Bread", ".json", is_taken), "Bread.json");
    EXPECT_EQ(unique_file_name("x", ".md", [](const std::string&) { return true; }), "");
}

}  // namespace
