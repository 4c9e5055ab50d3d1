#include "app/storage/export.h"

#include <gtest/gtest.h>

#include <cstdio>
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

TEST(ChatExport, ThinkingComesFoldedBeforeTheReply) {
    ChatHistory history{};
    ASSERT_TRUE(history_append(&history, role_user, "2+2?"));
    ASSERT_TRUE(history_append(&history, role_assistant, "**4**", "Two and two.\n\nMakes four."));
    ASSERT_TRUE(history_append(&history, role_user, "3+3?"));
    ASSERT_TRUE(history_append(&history, role_assistant, "", "Three and"));
    EXPECT_EQ(chat_markdown("Sums", history),
              "# Sums\n\n## You\n\n2+2?\n\n## Assistant\n\n"
              "<details><summary>Thinking</summary>\n\nTwo and two.\n\nMakes four.\n\n</details>\n\n**4**\n\n"
              "## You\n\n3+3?\n\n## Assistant\n\n"
              "<details><summary>Thinking</summary>\n\nThree and\n\n</details>\n\n");
    history_clear(&history);
}

Attachment stored(const char* name, const char* type) {
    Attachment a{};
    snprintf(a.name, sizeof a.name, "%s", name);
    snprintf(a.file, sizeof a.file, "%s", "0123456789abcdef0123456789abcdef.png");
    snprintf(a.type, sizeof a.type, "%s", type);
    a.bytes = 10;
    return a;
}

TEST(ChatExport, FilesAreNamedOnceInTheirFolderAndLinkedAfterTheirMessage) {
    ChatHistory history{};
    const Attachment first[] = {stored("photo.png", "image/png"), stored("Photo.PNG", "image/png"),
                                stored("a[1]*.md", "text/plain")};
    const Attachment second[] = {stored("photo.png", "image/png")};
    ASSERT_TRUE(history_append(&history, role_user, "Look", nullptr, first, 3));
    ASSERT_TRUE(history_append(&history, role_assistant, "Two cats."));
    ASSERT_TRUE(history_append(&history, role_user, "", nullptr, second, 1));
    ASSERT_TRUE(history_append(&history, role_assistant, "A third."));
    std::vector<ExportedFile> files = export_file_names(history);
    ASSERT_EQ(files.size(), 4u);
    // Windows takes names without regard to case.
    EXPECT_EQ(files[0].name, "photo.png");
    EXPECT_EQ(files[1].name, "Photo (2).PNG");
    EXPECT_EQ(files[2].name, "a[1]_.md");
    EXPECT_EQ(files[3].name, "photo (3).png");
    EXPECT_EQ(files[3].turn, 2u);
    files[3].missing = true;
    EXPECT_EQ(
        chat_markdown("Cats", history, export_files_folder("Cats"), files),
        "# Cats\n\n## You\n\nLook\n\n![photo.png](<Cats files/photo.png>)\n\n"
        "![Photo.PNG](<Cats files/Photo (2).PNG>)\n\n[a\\[1\\]\\*.md](<Cats files/a[1]_.md>)\n\n"
        "## Assistant\n\nTwo cats.\n\n## You\n\nphoto.png (file missing)\n\n## Assistant\n\nA third.\n\n");
    history_clear(&history);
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

// Units are UTF-16 code units, what a Windows path is measured in.
TEST(ChatExport, SafeFileNamesCutToFitKeepWholeCharactersAndStaySafe) {
    const struct {
        const char* title;
        size_t limit;
        const char* name;
    } cases[] = {
        {"Weekly meal plan", 6, "Weekly"},
        {"Weekly meal plan", 7, "Weekly"},  // the cut leaves a space at the end
        {"a.b.c", 4, "a.b"},
        {"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9t"},  // two bytes, one unit
        {"\xE2\x82\xAC\xE2\x82\xAC", 1, "\xE2\x82\xAC"},
        {"a\xF0\x9F\x8D\x9E", 2, "a"},  // a surrogate pair does not fit in one unit
        {"a\xF0\x9F\x8D\x9E", 3, "a\xF0\x9F\x8D\x9E"},
        {"a/b", 2, "a_"},
        {"...more", 3, "_"},
        {"CONSOLE", 3, "_CO"},  // cut to a device name, which then takes "_" and stays in the limit
        {"CONSOLE", 4, "CONS"},
        {"CON Ed", 4, "_CON"},
        {"nul. x", 5, "_nul"},
        {"Bread", 1000, "Bread"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(safe_file_name(c.title, c.limit), c.name) << c.title << " in " << c.limit;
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

TEST(ChatExport, NamesLeaveEveryPathWithinMaxPath) {
    struct Case {
        size_t folder;
        size_t workspace, chat;
    } cases[] = {
        {3, 56, 244},                 // C:\ : a workspace folder of 64 units at most, numbering included
        {150, 28, 97},                // a third of what is left
        {200, 11, 47}, {231, 1, 16},  // the last length that leaves a workspace folder any name
        {232, 0, 15},  {246, 0, 1},  {247, 0, 0}, {300, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(export_workspace_name_limit(c.folder), c.workspace) << c.folder;
        EXPECT_EQ(export_chat_name_limit(c.folder), c.chat) << c.folder;
    }
    // Wherever a workspace folder fits, its longest name still leaves room for its chats' names.
    for (size_t folder = 0; folder < 260; ++folder) {
        const size_t workspace = export_workspace_name_limit(folder);
        if (workspace == 0) continue;
        const size_t inner = folder + 1 + workspace + export_numbering_room;
        EXPECT_LE(inner, export_temporary_folder_limit) << folder;
        EXPECT_GT(export_chat_name_limit(inner), 0u) << folder;
    }
}

}  // namespace
