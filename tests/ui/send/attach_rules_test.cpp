/*
 * Checks which files wait to be sent in each chat, and the texts that describe an attachment or
 * tell why it was refused. The first test takes one PendingFiles through adding, removing and
 * sending, so each expectation rests on the steps before it. The second writes its texts into one
 * buffer and compares them whole, which fixes the wording as well as the number format.
 */
#include "app/ui/send/attach_rules.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

const char chat_a[] = "0123456789abcdef0123456789abcdef";
const char chat_b[] = "fedcba9876543210fedcba9876543210";

// The stored name is one digit repeated 32 times, so file[0] alone tells which attachment a later
// check has found. The first letter of the type picks the extension: "image/png" gives png,
// "text/plain" gives md.
Attachment file(const char* name, const char* type, uint64_t bytes, char digit = '0') {
    Attachment a{};
    snprintf(a.name, sizeof a.name, "%s", name);
    snprintf(a.file, sizeof a.file, "%s.%s", std::string(32, digit).c_str(), type[0] == 'i' ? "png" : "md");
    snprintf(a.type, sizeof a.type, "%s", type);
    a.bytes = bytes;
    return a;
}

TEST(AttachRules, EachChatKeepsItsOwnFilesInOrderUpToEight) {
    PendingFiles pending;
    for (char d = '0'; d <= '7'; ++d)
        ASSERT_TRUE(pending_add(&pending, chat_a, file("a.png", "image/png", 5, d)));
    EXPECT_FALSE(pending_add(&pending, chat_a, file("ninth.png", "image/png", 5, '8')));
    ASSERT_TRUE(pending_add(&pending, chat_b, file("b.md", "text/plain", 5, '9')));
    EXPECT_FALSE(pending_add(&pending, "not an id", file("b.md", "text/plain", 5)));
    EXPECT_EQ(pending_count(pending, chat_a), 8u);
    EXPECT_EQ(pending_count(pending, chat_b), 1u);

    Attachment removed{};
    // Taking out index 2 leaves 0 1 3 4 5 6 7, so index 2 holds file 3 afterwards.
    ASSERT_TRUE(pending_remove(&pending, chat_a, 2, &removed));
    EXPECT_EQ(removed.file[0], '2');
    EXPECT_FALSE(pending_remove(&pending, chat_b, 1, nullptr));
    Attachment listed[attachment_count_limit];
    ASSERT_EQ(pending_list(pending, chat_a, listed), 7u);
    EXPECT_EQ(listed[2].file[0], '3');

    // Sending takes only what was sent, and only from its chat.
    pending_sent(&pending, chat_a, std::span<const Attachment>(listed, 3));
    // Files 0, 1 and 3 were sent, which leaves 4 5 6 7.
    EXPECT_EQ(pending_count(pending, chat_a), 4u);
    EXPECT_EQ(pending_count(pending, chat_b), 1u);
    ASSERT_EQ(pending_list(pending, chat_a, listed), 4u);
    EXPECT_EQ(listed[0].file[0], '4');
}

TEST(AttachRules, TextsNameTheFileAndItsSize) {
    wchar_t text[attach_line_capacity];
    // Below 1024 the exact count is shown. 348160 / 1024 is 340 KB, and 1258291 / 1048576 rounds
    // to 1.2 MB.
    const struct {
        uint64_t bytes;
        const wchar_t* shown;
    } sizes[] = {{0, L"0 bytes"}, {1, L"1 byte"}, {1023, L"1,023 bytes"}, {1024, L"1 KB"},
                 {348160, L"340 KB"}, {1258291, L"1.2 MB"}, {20971520, L"20.0 MB"}};
    for (const auto& s : sizes) {
        chip_text(file("photo.png", "image/png", s.bytes), text);
        EXPECT_EQ(std::wstring(text), std::wstring(L"photo.png, ") + s.shown);
    }
    refusal_line(AttachmentRefusal::neither, "movie.mkv", text);
    EXPECT_STREQ(text, L"movie.mkv is not a picture or a text file.");
    // The name goes in as UTF-8: the two bytes c3 a9 must come out as one wide character.
    refusal_line(AttachmentRefusal::picture_too_large, "big \xc3\xa9.png", text);
    EXPECT_STREQ(text, L"big \u00e9.png was not attached: a picture can have at most 20 MB.");
    refusal_line(AttachmentRefusal::text_too_large, "log.txt", text);
    EXPECT_STREQ(text, L"log.txt was not attached: a text file can have at most 262,144 bytes.");
    refusal_line(AttachmentRefusal::too_many, "ninth.md", text);
    EXPECT_STREQ(text, L"ninth.md was not attached: a message can have at most 8 files.");

    attachment_line(file("notes.md", "text/plain", 12345), 0, 0, false, text);
    EXPECT_STREQ(text, L"[file: notes.md, 12,345 bytes]");
    attachment_line(file("notes.md", "text/plain", 12), 0, 0, true, text);
    EXPECT_STREQ(text, L"[file: notes.md, 12 bytes] (file missing)");
    attachment_line(file("photo.png", "image/png", 12), 640, 480, false, text);
    EXPECT_STREQ(text, L"[picture: photo.png, 640 x 480]");
    // A missing picture loses its dimensions from the text even when they are passed in.
    attachment_line(file("photo.png", "image/png", 12), 640, 480, true, text);
    EXPECT_STREQ(text, L"[picture: photo.png] (file missing)");
}

}  // namespace
