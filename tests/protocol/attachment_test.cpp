/*
 * Follows an attached file from its raw bytes to the request sent to the model. The first tests
 * cover the single steps: telling the type from the bytes, refusing by size and number, choosing
 * the stored and shown names, fencing text and encoding Base64. The request tests then join these
 * steps, with an in-memory table in place of stored files and a chat history that carries
 * attachments of its own. The last one shares a counted token total between texts and pictures,
 * which decides how much of the history still fits.
 */
#include "protocol/attachment.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "protocol/context.h"

namespace {

using namespace std::string_literals;

// Gives the type found, or "none" for a refused file. The kind is looked at first because `type`
// may still be null then, and a string cannot be built from null.
std::string sniffed(const std::string& bytes) {
    const char* type = nullptr;
    const AttachmentKind kind = attachment_sniff(bytes.data(), bytes.size(), &type);
    return kind == AttachmentKind::none ? "none" : type;
}

TEST(AttachmentTest, FilesAreKnownByTheirBytesNotTheirNames) {
    // A bitmap's file header takes 14 bytes, "BM" and twelve more, and is followed by the size of
    // the next header, here 0x28 or 40. The `s` suffix keeps the NUL bytes, which would otherwise
    // end each literal early.
    const std::string bitmap_header = "BM"s + std::string(12, '\0') + "\x28\0\0\0"s + std::string(8, '\0');
    // Text has to be valid UTF-8 without NUL bytes. The cut PNG signature fails both ways: it is
    // not a whole signature, and 0x89 cannot begin a UTF-8 character. An empty file counts as
    // text.
    const struct {
        std::string bytes;
        const char* type;
    } cases[] = {
        {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
        {"\xff\xd8\xff\xe0\0\x10JFIF"s, "image/jpeg"},
        {"GIF89a\x01\0\x01\0"s, "image/gif"},
        {"GIF87a"s, "image/gif"},
        {bitmap_header, "image/bmp"},
        // Text that happens to begin like a bitmap is text.
        {"BMW owners' notes\n", "text/plain"},
        {"# Notes\n\nsome \xc3\xa9t\xc3\xa9 text\n", "text/plain"},
        {"\xef\xbb\xbfwith a byte order mark", "text/plain"},
        {"", "text/plain"},
        {"text with a NUL\0 inside"s, "none"},
        {"latin-1 \xe9t\xe9", "none"},
        {"\x89PNG but cut", "none"},
        {"RIFF\x10\0\0\0WEBPVP8 "s, "none"},  // the engine cannot read WebP
    };
    for (const auto& c : cases)
        EXPECT_EQ(sniffed(c.bytes), c.type) << testing::PrintToString(c.bytes);
}

TEST(AttachmentTest, RefusalsNameTheRuleThatFailed) {
    using enum AttachmentRefusal;
    // The limits themselves are still allowed: a picture of exactly the limit passes, as does a
    // text of 262144 bytes, and one byte more is refused. `held` is the number already attached,
    // so 7 leaves room for an eighth and 8 for none.
    const struct {
        AttachmentKind kind;
        uint64_t size;
        uint32_t held;
        AttachmentRefusal refusal;
    } cases[] = {
        {AttachmentKind::picture, attachment_picture_limit, 7, none},
        {AttachmentKind::picture, attachment_picture_limit + 1, 0, picture_too_large},
        {AttachmentKind::text, 262144, 0, none},
        {AttachmentKind::text, 262145, 0, text_too_large},
        {AttachmentKind::text, 10, 8, too_many},
        {AttachmentKind::none, 10, 0, neither},
        // What the file is comes first: a ninth file that is neither is named for that.
        {AttachmentKind::none, 10, 8, neither},
    };
    for (const auto& c : cases)
        EXPECT_EQ(attachment_check(c.kind, c.size, c.held), c.refusal) << c.size << " " << c.held;
}

TEST(AttachmentTest, StoredNamesStayInTheFolderAndNeverRunWhenOpened) {
    const char id[] = "0123456789abcdef0123456789abcdef";
    // For a picture the type alone sets the extension, so photo.jpeg is stored as .jpg. A text
    // keeps its own extension, in lower case, only if it is one of those accepted. Otherwise, or
    // without an extension, it becomes .txt. Nothing else of the original name reaches the stored
    // one.
    const struct {
        const char* type;
        const char* original;
        const char* file;
    } cases[] = {
        {"image/png", "C:\\Pictures\\photo.PNG", "0123456789abcdef0123456789abcdef.png"},
        {"image/jpeg", "photo.jpeg", "0123456789abcdef0123456789abcdef.jpg"},
        {"text/plain", "notes.MD", "0123456789abcdef0123456789abcdef.md"},
        {"text/plain", "main.cpp", "0123456789abcdef0123456789abcdef.cpp"},
        {"text/plain", "run.bat", "0123456789abcdef0123456789abcdef.txt"},
        {"text/plain", "script.js", "0123456789abcdef0123456789abcdef.txt"},
        {"text/plain", "tool.py", "0123456789abcdef0123456789abcdef.txt"},
        {"text/plain", "Makefile", "0123456789abcdef0123456789abcdef.txt"},
        {"text/plain", "archive.tar.verylongextension", "0123456789abcdef0123456789abcdef.txt"},
        // A browser runs a page's scripts.
        {"text/plain", "page.html", "0123456789abcdef0123456789abcdef.txt"},
        {"text/plain", "index.HTM", "0123456789abcdef0123456789abcdef.txt"},
    };
    for (const auto& c : cases) {
        char file[attachment_file_capacity];
        ASSERT_TRUE(attachment_file_name(id, c.type, c.original, file)) << c.original;
        EXPECT_STREQ(file, c.file);
        // What is stored opens as what it is named.
        Attachment stored{};
        strcpy(stored.file, file);
        strcpy(stored.type, c.type);
        // Ties the two functions together: for a name made by `attachment_file_name`, the
        // extension used for opening must be the stored one. A text extension accepted in one
        // place but not in the other would fail here.
        EXPECT_STREQ(attachment_open_extension(stored), strrchr(file, '.') + 1) << file;
    }
    char file[attachment_file_capacity];
    // A type without a stored form and an id that is not 32 hex digits are both refused, so no
    // name is made from them.
    EXPECT_FALSE(attachment_file_name(id, "image/webp", "a.webp", file));
    EXPECT_FALSE(attachment_file_name("short", "image/png", "a.png", file));

    // A valid name is 32 lower-case hex digits, a dot and a short extension, with nothing after
    // it. The list breaks one part at a time: no extension, an empty one, capitals in the id, a
    // path added at the end, an extension of 11 letters, an id of 31 digits.
    for (const char* bad :
         {"", "..\\..\\x.png", "0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef.",
          "0123456789ABCDEF0123456789abcdef.png", "0123456789abcdef0123456789abcdef.png\\..",
          "0123456789abcdef0123456789abcdef.abcdefghijk", "0123456789abcdef0123456789abcde.png"})
        EXPECT_FALSE(attachment_file_valid(bad)) << bad;
    // Written by an earlier or later version: read and shown.
    EXPECT_TRUE(attachment_file_valid("0123456789abcdef0123456789abcdef.bat"));
    // Validity is about the form of the name, not the list of extensions used when storing. Tying
    // the two together would make such older files unreadable.
    EXPECT_TRUE(attachment_file_valid("0123456789abcdef0123456789abcdef.html"));
}

// Open hands the shell the kind the file was stored as, so a stored name that would run opens as text,
// or as the picture it is.
TEST(AttachmentTest, OpenShowsAStoredFileAsWhatItIsWhateverItIsNamed) {
    // The type decides first. A picture opens under its type's extension whatever the name says. A
    // text keeps its extension only if that is an accepted one, so even "png" turns into "txt". An
    // unknown type gives null, and there is nothing to open it as.
    const struct {
        const char* type;
        const char* extension;
        const char* opened;
    } cases[] = {
        {"text/plain", "md", "md"},     {"text/plain", "cpp", "cpp"}, {"text/plain", "txt", "txt"},
        {"text/plain", "html", "txt"},  {"text/plain", "htm", "txt"}, {"text/plain", "bat", "txt"},
        {"text/plain", "png", "txt"},   {"image/png", "png", "png"},  {"image/jpeg", "jpg", "jpg"},
        {"image/png", "html", "png"},   {"image/gif", "exe", "gif"},  {"image/bmp", "md", "bmp"},
        {"image/webp", "png", nullptr},
    };
    for (const auto& c : cases) {
        Attachment stored{};
        snprintf(stored.file, sizeof stored.file, "0123456789abcdef0123456789abcdef.%s", c.extension);
        snprintf(stored.type, sizeof stored.type, "%s", c.type);
        const char* opened = attachment_open_extension(stored);
        if (c.opened)
            EXPECT_STREQ(opened, c.opened) << c.type << " " << c.extension;
        else
            EXPECT_EQ(opened, nullptr) << c.type << " " << c.extension;
    }
}

TEST(AttachmentTest, DisplayNamesAreTheLastComponentMadeSafe) {
    char name[attachment_name_limit + 1];
    ASSERT_TRUE(attachment_name_from("C:\\Users\\Ann\\Desktop\\photo 1.png", name));
    EXPECT_STREQ(name, "photo 1.png");
    ASSERT_TRUE(attachment_name_from("tab\there.txt", name));
    EXPECT_STREQ(name, "tab_here.txt");
    // A path that ends in a backslash has an empty last component, which is refused rather than
    // replaced by a made-up name.
    EXPECT_FALSE(attachment_name_from("C:\\folder\\", name));
    // A long name is cut on a character's boundary.
    std::string accented;
    for (int i = 0; i < 200; ++i)
        accented += "\xc3\xa9";
    ASSERT_TRUE(attachment_name_from(accented.c_str(), name));
    // The 200 characters take two bytes each, 400 in all. What remains is 127 whole characters,
    // 254 bytes, with no lone first byte at the end.
    EXPECT_EQ(strlen(name), 254u);
    EXPECT_FALSE(attachment_name_valid("a/b"));
    EXPECT_FALSE(attachment_name_valid("line\nbreak"));
}

TEST(AttachmentTest, FenceIsLongerThanAnyRunInTheText) {
    // The fence is one backtick longer than the longest run in the text, and at least three: a run
    // of 5 gives 6, and runs of 4 and 3 give 5. In Markdown a shorter run cannot close a longer
    // fence, so the text cannot end its own block.
    const struct {
        const char* text;
        size_t fence;
    } cases[] = {{"plain", 3}, {"", 3}, {"``", 3}, {"```cpp\nx\n```", 4}, {"a ````` b", 6}, {"````\n```", 5}};
    for (const auto& c : cases)
        EXPECT_EQ(attachment_fence_length(c.text, strlen(c.text)), c.fence) << c.text;

    HeapText out;
    // The byte order mark is dropped, and the line end already there is not doubled before the
    // closing fence. The second text has none, so one is added.
    const char notes[] = "\xef\xbb\xbf# Plan\n```sh\nmake\n```\n";
    ASSERT_TRUE(attachment_text_block("notes.md", notes, strlen(notes), &out));
    EXPECT_STREQ(out.c_str(), "File: notes.md\n````\n# Plan\n```sh\nmake\n```\n````");
    // `out` is added to, not replaced: a blank line parts the blocks, and each gets a fence to
    // suit its own text, four backticks for the first and three for the second.
    ASSERT_TRUE(attachment_text_block("b.txt", "no line end", 11, &out));
    EXPECT_STREQ(
        out.c_str(),
        "File: notes.md\n````\n# Plan\n```sh\nmake\n```\n````\n\nFile: b.txt\n```\nno line end\n```");
}

TEST(AttachmentTest, Base64RoundTripsEveryLengthAndRefusesWhatIsNotStrict) {
    std::string bytes;
    // 7919 is odd, so the low byte takes all 256 values in every 256 steps, and the sample holds
    // every byte value.
    for (int i = 0; i < 40000; ++i)
        bytes += static_cast<char>((i * 7919) & 0xFF);
    // The small lengths cover every remainder by three, and with it every form of padding. The
    // large ones lie at and on both sides of 12288, a multiple of three, where an encoder working
    // in pieces could go wrong.
    for (size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 12287u, 12288u, 12289u, 40000u}) {
        HeapText encoded;
        // Something already in the buffer shows that the encoder appends. The checks below
        // therefore skip one character.
        ASSERT_TRUE(encoded.append("x", 1));
        ASSERT_TRUE(base64_append(reinterpret_cast<const unsigned char*>(bytes.data()), length, &encoded));
        // Every three bytes begun give four characters: for 5 bytes, (5 + 2) / 3 is 2, so 8
        // characters, and 9 with the "x".
        EXPECT_EQ(encoded.size(), 1 + (length + 2) / 3 * 4);
        HeapArray<unsigned char> decoded;
        ASSERT_TRUE(base64_decode(encoded.c_str() + 1, encoded.size() - 1, &decoded)) << length;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded.data()), decoded.size()),
                  bytes.substr(0, length));
    }
    HeapText hello;
    ASSERT_TRUE(base64_append(reinterpret_cast<const unsigned char*>("hello"), 5, &hello));
    EXPECT_STREQ(hello.c_str(), "aGVsbG8=");
    HeapArray<unsigned char> out;
    // In turn: padding missing, leftover bits not zero, a space, too much padding, a single
    // character before the padding, and padding in the middle. In "aGVsbG9=" the '9' stands for
    // 61, whose two lowest bits belong to no byte and must be 0, as they are in the 60 of '8'.
    for (const char* bad : {"aGVsbG8", "aGVsbG9=", "aGV sbG8=", "aGVsbG8==", "a===", "aGVs=G8="})
        EXPECT_FALSE(base64_decode(bad, strlen(bad), &out)) << bad;
}

// Files as a test reads them: by stored name, from a table; a name not in it is gone.
struct Files {
    std::map<std::string, std::string> bytes;
    // Holds the address of this very object, so a Files must not be copied or moved: the copy's
    // source would still read from the original.
    AttachmentSource source{read, this};

    static bool read(void* context, const Attachment& attachment, HeapText* out) {
        auto* files = static_cast<Files*>(context);
        auto found = files->bytes.find(attachment.file);
        // Returning false is how a file reports that it cannot be read. The size is passed along
        // because a picture's bytes may contain NULs.
        return found != files->bytes.end() && out->assign(found->second.data(), found->second.size());
    }
};

// Fields not set here stay zero. The default of 4 bytes is the true size of each file put into the
// tables below.
Attachment file(const char* name, const char* stored, const char* type, uint64_t bytes = 4) {
    Attachment a{};
    snprintf(a.name, sizeof a.name, "%s", name);
    snprintf(a.file, sizeof a.file, "%s", stored);
    snprintf(a.type, sizeof a.type, "%s", type);
    a.bytes = bytes;
    return a;
}

// The request builder returns memory that its caller must free. This copies the text and frees it
// at once, so a failing ASSERT cannot leak it. A refused request, null, becomes an empty optional.
std::optional<std::string> take(char* text) {
    if (!text) return std::nullopt;
    std::string copy = text;
    free(text);
    return copy;
}

constexpr GenerationSettings usual = {512, 0.7, 0.95, thinking_model};

TEST(AttachmentRequestTest, PicturesArePartsAndTextFilesJoinTheText) {
    Files files;
    files.bytes["a.png"] = "\x89PNG";
    files.bytes["b.md"] = "# B\n";
    files.bytes["c.gif"] = "GIF8";
    ChatHistory history{};
    const Attachment earlier[] = {file("b.md", "b.md", "text/plain")};
    ASSERT_EQ(history_append(&history, role_user, "Summarise", nullptr, earlier, 1), 1);
    ASSERT_EQ(history_append(&history, role_assistant, "It says B."), 1);
    // The middle picture is not in the table. It is left out without a trace, and the request is
    // still built with the other two in their order.
    const Attachment now[] = {file("a.png", "a.png", "image/png"), file("gone.png", "gone.png", "image/png"),
                              file("c.gif", "c.gif", "image/gif")};
    const RequestFiles request_files{&files.source, now, 3};
    NamedPrompt prompt = {"Notes", ""};
    auto body = take(request_build_streamed(&history, 0, &prompt, "What is this?", &usual, &request_files));
    ASSERT_TRUE(body);
    // The earlier message has only a text file, so its content stays one string, with the file's
    // block after a blank line. The new message has pictures, so its content becomes a list: the
    // text first, then each picture as a data URL. The settings in `usual` come back as the
    // numbers at the end.
    EXPECT_EQ(*body, R"({"messages":[{"role":"system","content":""},)"
                     R"({"role":"user","content":"Summarise\n\nFile: b.md\n```\n# B\n```"},)"
                     R"({"role":"assistant","content":"It says B."},)"
                     R"({"role":"user","content":[{"type":"text","text":"What is this?"},)"
                     R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw=="}},)"
                     R"({"type":"image_url","image_url":{"url":"data:image/gif;base64,R0lGOA=="}}]}],)"
                     R"("model":"local","stream":true,"max_tokens":512,"temperature":0.7,"top_p":0.95,)"
                     R"("reasoning_control":true,"return_progress":true})");

    // A message of pictures alone has no text part; one of files alone is all file.
    auto alone = take(request_build_streamed(&history, 2, &prompt, "", &usual, &request_files));
    ASSERT_TRUE(alone);
    EXPECT_NE(alone->find(R"({"role":"user","content":[{"type":"image_url")"), std::string::npos);
    const RequestFiles text_only{&files.source, earlier, 1};
    alone = take(request_build_streamed(&history, 2, &prompt, "", &usual, &text_only));
    ASSERT_TRUE(alone);
    // With no typed text the block starts the content directly, without the blank line that parts
    // it from a text.
    EXPECT_NE(alone->find(R"({"role":"user","content":"File: b.md\n```\n# B\n```"})"), std::string::npos);
    // A picture that cannot be read leaves the content a text.
    const Attachment gone[] = {file("gone.png", "gone.png", "image/png")};
    const RequestFiles none_readable{&files.source, gone, 1};
    alone = take(request_build_streamed(&history, 2, &prompt, "Still there?", &usual, &none_readable));
    ASSERT_TRUE(alone);
    EXPECT_NE(alone->find(R"({"role":"user","content":"Still there?"})"), std::string::npos) << *alone;
    // Without files an empty message is still refused.
    EXPECT_FALSE(take(request_build_streamed(&history, 2, &prompt, "", &usual)));
    history_clear(&history);
}

TEST(AttachmentRequestTest, PicturesTakeWhatTheTextsLeaveOfTheCountedTotal) {
    Files files;
    files.bytes["p.png"] = "\x89PNG";
    ChatHistory history{};
    const Attachment two[] = {file("p.png", "p.png", "image/png"), file("p.png", "p.png", "image/png")};
    ASSERT_EQ(history_append(&history, role_user, "Look", nullptr, two, 2), 1);
    ASSERT_EQ(history_append(&history, role_assistant, "A cat."), 1);
    ASSERT_EQ(history_append(&history, role_user, "And this?"), 1);
    ASSERT_EQ(history_append(&history, role_assistant, "A dog."), 1);
    // Takes only the first element of `two`, so the request holds three pictures: two in the
    // history and one in the new message.
    const RequestFiles request_files{&files.source, two, 1};
    NamedPrompt prompt = {"Notes", ""};
    auto body = take(request_build_streamed(&history, 0, &prompt, "Which is older?", &usual, &request_files));
    ASSERT_TRUE(body);
    UniqueJson request(json_parse_alone(body->data(), body->size()));
    EXPECT_EQ(request_picture_count(request.get()), 3u);

    TokenMap map;
    ASSERT_TRUE(token_map_estimate(request.get(), &map));
    // Copied before `token_map_pictures` changes the map, because the checks below measure what it
    // adds.
    const uint32_t texts = map.total, first = map.cost[0], second = map.cost[1];
    // The total passed in is 1500 above the texts. Shared among three pictures, that makes 500 for
    // each.
    token_map_pictures(&map, request.get(), texts + 3 * 500);
    EXPECT_EQ(map.total, texts + 1500);
    EXPECT_EQ(map.cost[0], first + 1000);  // leaving out the first exchange leaves out its two pictures
    // The second exchange has no picture, so its cost must not change.
    EXPECT_EQ(map.cost[1], second);
    // The whole needs texts + 1500, which is more than the room of texts + 600. Without the first
    // exchange at least 1000 are saved, which brings it to texts + 500 or less, so leaving out one
    // is enough.
    EXPECT_EQ(fit_choose(map, texts + 600).left_out, 1u);

    EXPECT_EQ(input_tokens_count(R"({"input_tokens":1834})", 21), 1834u);
    // A negative count, a missing field and a reply that is not an object all give 0, so a caller
    // must take 0 as no count at all.
    for (const char* bad : {R"({"input_tokens":-1})", R"({"tokens":5})", "[]"})
        EXPECT_EQ(input_tokens_count(bad, strlen(bad)), 0u) << bad;
    history_clear(&history);
}

}  // namespace
