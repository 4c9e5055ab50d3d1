/*
 * Checks how a chat becomes Markdown and how the files written for it are named. A history built
 * with history_append goes to export_names, which gives a stem for the title and a name for each
 * attachment, and then to chat_markdown, whose text is compared byte for byte. Other tests take
 * the name helpers alone: replacing refused characters, cutting to a length, numbering duplicates.
 * The last ones add up path lengths in UTF-16 units and hold them against export_path_limit. The
 * tests release each filled history with history_clear.
 */
#include "app/storage/export.h"

#include "app/storage/rules.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <set>
#include <string>

namespace {

// Stored text goes out untouched and is followed by two line feeds. So "\r\n" survives in the
// message, and the reply, which already ends in a line feed, is followed by three in a row.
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
    // With an empty answer the folded block stands alone: the text ends after "</details>" and its
    // blank line, without an empty paragraph for the answer.
    ASSERT_TRUE(history_append(&history, role_assistant, "", "Three and"));
    EXPECT_EQ(chat_markdown("Sums", history),
              "# Sums\n\n## You\n\n2+2?\n\n## Assistant\n\n"
              "<details><summary>Thinking</summary>\n\nTwo and two.\n\nMakes four.\n\n</details>\n\n**4**\n\n"
              "## You\n\n3+3?\n\n## Assistant\n\n"
              "<details><summary>Thinking</summary>\n\nThree and\n\n</details>\n\n");
    history_clear(&history);
}

// Makes a record in memory with no file on disk behind it. The stored file name is the same each
// time, whatever the type, so the names expected below follow from name and type. snprintf cuts an
// overlong name and still ends it with a NUL.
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
    // Numbering runs over the whole chat and not per message: the photo.png of the second message
    // meets photo.png and Photo (2).PNG and becomes photo (3).png.
    std::vector<ExportedFile> files = export_names(30, "Cats", history).files;
    ASSERT_EQ(files.size(), 4u);
    // Windows takes names without regard to case.
    EXPECT_EQ(files[0].name, "photo.png");
    EXPECT_EQ(files[1].name, "Photo (2).PNG");
    // Windows refuses the star but allows brackets in a name. The Markdown label further down
    // keeps the original name instead, with brackets and star escaped so that they are not taken
    // for link syntax or emphasis.
    EXPECT_EQ(files[2].name, "a[1]_.md");
    EXPECT_EQ(files[3].name, "photo (3).png");
    // The index in the history of the message that carries the file; 0 and 1 are the first
    // exchange.
    EXPECT_EQ(files[3].turn, 2u);
    // A file marked missing is written as plain text under its original name, so the document gets
    // no link to a file that is not there.
    files[3].missing = true;
    EXPECT_EQ(
        chat_markdown("Cats", history, export_files_folder("Cats"), files),
        "# Cats\n\n## You\n\nLook\n\n![photo.png](<Cats files/photo.png>)\n\n"
        "![Photo.PNG](<Cats files/Photo (2).PNG>)\n\n[a\\[1\\]\\*.md](<Cats files/a[1]_.md>)\n\n"
        "## Assistant\n\nTwo cats.\n\n## You\n\nphoto.png (file missing)\n\n## Assistant\n\nA third.\n\n");
    history_clear(&history);
}

// An exported file is named as its stored copy is: never with an extension that runs when opened.
TEST(ChatExport, FilesKeepTheirNamesButOnlyTheExtensionsTheyAreStoredUnder) {
    // An extension fit for the type is kept in its own case, any other is replaced. A dot at the
    // very start does not begin an extension, so .profile gains .txt, and just the last extension
    // is swapped, so a.b.ps1 becomes a.b.txt. The rows form one chat, so their order matters to
    // the last one.
    const struct {
        const char* name;
        const char* type;
        const char* exported;
    } cases[] = {
        {"notes.MD", "text/plain", "notes.MD"},
        {"main.cpp", "text/plain", "main.cpp"},
        {"run.bat", "text/plain", "run.txt"},
        {"page.html", "text/plain", "page.txt"},
        {"setup.exe", "text/plain", "setup.txt"},
        {"Makefile", "text/plain", "Makefile.txt"},
        {".profile", "text/plain", ".profile.txt"},
        {"a.b.ps1", "text/plain", "a.b.txt"},
        {"CON.txt", "text/plain", "_CON.txt"},
        {"photo.jpeg", "image/jpeg", "photo.jpg"},
        {"cat.webp", "image/png", "cat.png"},
        {"scan.GIF", "image/gif", "scan.GIF"},
        {"shot.scr", "image/bmp", "shot.bmp"},
        {"run.txt", "text/plain", "run (2).txt"},  // after "run.bat"
    };
    ChatHistory history{};
    for (const auto& c : cases) {
        const Attachment file = stored(c.name, c.type);
        ASSERT_TRUE(history_append(&history, role_user, "", nullptr, &file, 1));
        ASSERT_TRUE(history_append(&history, role_assistant, "Seen."));
    }
    const std::vector<ExportedFile> files = export_names(30, "Files", history).files;
    ASSERT_EQ(files.size(), std::size(cases));
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(files[i].name, cases[i].exported) << cases[i].name;
    history_clear(&history);
}

TEST(ChatExport, SafeFileNamesReplaceWhatWindowsRefuses) {
    // The check for device names comes after trailing dots and spaces are gone and looks past an
    // extension: "LPT9 " is trimmed to LPT9 and then gets its "_". Names that merely begin with
    // such a word stay as they are. A title of which nothing is left still needs a name, hence the
    // single "_".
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
    // A cut can bring about a trailing space or a device name that the full title did not have, so
    // trimming and the device check must work on the cut text. "CON Ed" at 4 is cut to "CON ",
    // trimmed to CON and prefixed to _CON, exactly 4 units.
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
    // When no candidate is free the search ends with an empty name instead of running on, so an
    // empty result means failure.
    EXPECT_EQ(unique_file_name("x", ".md", [](const std::string&) { return true; }), "");
}

TEST(ChatExport, NamesLeaveEveryPathWithinMaxPath) {
    // The chat limit is what 259 units leave after the folder, a separator, " (10000)" and ".md":
    // 259 - 3 - 1 - 8 - 3 = 244 for folder 3, and 1 for folder 246. From 247 on it stays at 0 and
    // does not wrap below it.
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
        // The longest path of a workspace folder, its number included: 231 + 1 + 1 + 8 = 241 for
        // folder 231.
        const size_t inner = folder + 1 + workspace + export_numbering_room;
        EXPECT_LE(inner, export_temporary_folder_limit) << folder;
        EXPECT_GT(export_chat_name_limit(inner), 0u) << folder;
    }
}

// A name's length in a Windows path: UTF-16 units.
size_t units(const std::string& name) {
    // Counts lead bytes and skips continuation bytes. A lead from 0xF0 up starts a four-byte
    // character, which UTF-16 stores as a surrogate pair, so an "a" and one emoji give 1 + 2 = 3.
    // The text has to be valid UTF-8.
    size_t count = 0;
    for (unsigned char c : name)
        count += (c & 0xC0) != 0x80 ? (c >= 0xF0 ? 2 : 1) : 0;
    return count;
}

// Every path one chat's export writes, at the most numbering can add, within MAX_PATH: the Markdown
// file, its files' folder (with room for a temporary file in it) and each file in that folder.
TEST(ChatExport, EveryPathAnExportWritesFitsWhateverTheFolderTitleAndFileNames) {
    std::string sentence;
    while (sentence.size() < chat_title_limit)
        sentence += "How long should a sourdough loaf proof, and why? ";
    sentence.resize(chat_title_limit);
    std::string accented, emoji, long_name;
    while (accented.size() < chat_title_limit)
        accented += "\xC3\xA9t\xC3\xA9 ";  // one unit a character
    accented.resize(chat_title_limit);
    while (emoji.size() < chat_title_limit)
        emoji += "\xF0\x9F\x8D\x9E";  // two units a character
    while (long_name.size() < attachment_name_limit)
        long_name += "quarterly figures ";
    // std::size counts the closing NUL of ".markdown" and gives 10; the + 1 corrects that to 9.
    // With this extension added the name is exactly attachment_name_limit bytes long.
    long_name.resize(attachment_name_limit - std::size(".markdown") + 1);
    const std::string titles[] = {"Bread", sentence, sentence.substr(0, 100), accented, emoji};

    struct Files {
        std::vector<Attachment> attached;
        // Follows from the shortest names possible, one unit for the stem and one plus the
        // extension for a file. For notes.txt that is 229 + 1 + 1 + 15 + 5 + 8 = 259, where 15 is
        // " (10000) files\" and 8 the file's own number. ".md" is a unit shorter and gives 230,
        // ".markdown" five longer and gives 224.
        size_t last_folder;  // the longest folder a chat with these files can be exported into
    };
    const Files file_sets[] = {
        {{}, 246},
        {{stored("notes.txt", "text/plain")}, 229},
        {{stored((long_name + ".md").c_str(), "text/plain")}, 230},
        // The same long name eight times over: numbered, and still within the limit.
        {std::vector<Attachment>(8, stored((long_name + ".markdown").c_str(), "text/plain")), 224},
        {{stored("plate.png", "image/png"), stored((long_name + ".bat").c_str(), "text/plain"),
          stored("c", "text/plain")},
         229},
    };
    for (const std::string& title : titles) {
        for (const Files& set : file_sets) {
            ChatHistory history{};
            for (const Attachment& file : set.attached) {
                ASSERT_TRUE(history_append(&history, role_user, "", nullptr, &file, 1));
                ASSERT_TRUE(history_append(&history, role_assistant, "Seen."));
            }
            for (size_t folder = 3; folder <= export_path_limit; ++folder) {
                const ExportNames names = export_names(folder, title.c_str(), history);
                const std::string where = std::to_string(folder) + " units, " +
                                          std::to_string(set.attached.size()) + " files, title " +
                                          std::to_string(title.size()) + " bytes";
                // An empty stem is how export_names says that nothing fits. The equality checks
                // both directions: a stem up to last_folder, none beyond it.
                ASSERT_EQ(names.stem.empty(), folder > set.last_folder) << where;
                if (names.stem.empty()) continue;
                const size_t stem = units(names.stem);
                EXPECT_LE(folder + 1 + stem + export_numbering_room + 3, export_path_limit) << where;
                if (set.attached.empty()) continue;
                // 6 is the length of " files", as the 3 above is that of ".md". The folder needs
                // room for a number added later, while the names in names.files carry theirs
                // already.
                const size_t files_folder = folder + 1 + stem + export_numbering_room + 6;
                EXPECT_LE(files_folder, export_temporary_folder_limit) << where;
                ASSERT_EQ(names.files.size(), set.attached.size()) << where;
                for (const ExportedFile& file : names.files)
                    EXPECT_LE(files_folder + 1 + units(file.name), export_path_limit)
                        << where << ": " << file.name;
            }
            history_clear(&history);
        }
    }
}

// Where everything fits nothing is cut; where it does not, the files' names keep up to half the room.
TEST(ChatExport, TitleAndFileNamesShareTheRoomAndAreCutOnlyWhenTheyMust) {
    std::string title;
    while (title.size() < chat_title_limit)
        title += "How long should a sourdough loaf proof, and why? ";
    title.resize(chat_title_limit);
    const std::string long_name = std::string(200, 'f') + ".txt";
    // For the long title with the long file name, 259 - 36 - 1 - 15 leaves 207 units. The file
    // gets 103, less 8 for its number, so 95, and the title 104. A title of 100 units needs less
    // than its half, so the file has 207 - 100 - 8 = 99.
    const struct {
        size_t folder;  // "C:\\Users\\Ann\\Documents\\Chats\\General" is 36
        std::string title;
        std::string file;
        size_t stem, file_units;
    } cases[] = {
        {36, "Bread", "notes.txt", 5, 9},
        {36, "Bread", long_name, 5, 194},
        // 36 + "\\" + 190 + " (10000) files\\" + 9 + " (10000)" = 259
        {36, title, "notes.txt", 190, 9},
        {36, title, long_name, 104, 95},  // 207 units of room: 103 for the file, numbering included
        {36, title.substr(0, 100), long_name, 100, 99},
        {200, title, "notes.txt", 26, 9},
        {229, title, "notes.txt", 1, 5},  // "H.md" beside "H files\\n.txt"
    };
    for (const auto& c : cases) {
        ChatHistory history{};
        const Attachment file = stored(c.file.c_str(), "text/plain");
        ASSERT_TRUE(history_append(&history, role_user, "", nullptr, &file, 1));
        const ExportNames names = export_names(c.folder, c.title.c_str(), history);
        EXPECT_EQ(units(names.stem), c.stem) << c.folder << " " << c.title.size() << " " << c.file.size();
        ASSERT_EQ(names.files.size(), 1u);
        EXPECT_EQ(units(names.files[0].name), c.file_units) << names.files[0].name;
        history_clear(&history);
    }
}

}  // namespace
