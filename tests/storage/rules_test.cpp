/*
 * Checks the rules for what the storage accepts and writes: identifiers, workspace and chat files,
 * titles, room for a further exchange, and the chat index. Small builders put JSON text together,
 * parse turns it into a document, and the read functions judge that document, so a refusal can be
 * pinned to one layer. In the other direction chats are filled with the history functions, written
 * by chat_document and often read back for comparison. Chats with versions have their own tools:
 * describe lays out the whole tree of turns as text, while written and read_back carry a chat
 * through the file form.
 */
#include "app/storage/rules.h"
#include "protocol/attachment.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace {

// Two valid identifiers with different digits. In a chat file id_a is the chat itself and id_b its
// workspace, so a reader or writer that swapped the two would be noticed.
const std::string id_a = "0123456789abcdef0123456789abcdef";
const std::string id_b = "fedcba9876543210fedcba9876543210";

// The length comes from the string and not from a NUL, so a case can carry a NUL in the middle.
// The result is null when the text is refused.
UniqueJson parse(const std::string& text) {
    return UniqueJson(storage_parse_document(text.c_str(), text.size()));
}

// cJSON allocates the printed text with malloc unless other hooks are set, so free releases it.
// When printing fails the result is an empty string, which none of the expected JSON texts equals.
std::string print(const cJSON* document) {
    char* text = cJSON_PrintUnformatted(document);
    std::string out = text ? text : "";
    free(text);
    return out;
}

// Adds the quotes and escapes nothing: a caller that wants a backslash inside the JSON string has
// to pass it escaped already, as two.
std::string quoted(const std::string& text) {
    return '"' + text + '"';
}

TEST(Identifiers, AreThirtyTwoLowerCaseHexDigits) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {id_a, true},
        {"00000000000000000000000000000000", true},
        {"0123456789ABCDEF0123456789abcdef", false},
        {id_a.substr(0, 31), false},
        {id_a + "0", false},
        {"0123456789abcdef0123456789abcdeg", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(storage_is_id(c.text.c_str()), c.valid) << c.text;

    // Each byte becomes two digits, the high half first, so 16 bytes give 32 digits and a NUL.
    // 0x01 and 0x00 would show a dropped leading zero, and the bytes from 0x80 up a value taken as
    // signed.
    const unsigned char bytes[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                     0x00, 0x10, 0xf0, 0xff, 0x7e, 0x81, 0x5a, 0xa5};
    char id[storage_id_capacity];
    storage_encode_id(bytes, id);
    EXPECT_STREQ(id, "0123456789abcdef0010f0ff7e815aa5");
}

TEST(StoredDocument, IsReadStrictly) {
    // The length 10 given for the NUL case keeps the text whole; without it the string would end
    // at the NUL and the case would test a document cut short. The surrogate is tried as raw bytes
    // and as an escape, because the escape is plain ASCII and gets past a check of the raw bytes
    // for valid UTF-8.
    struct Case {
        const char* what;
        std::string text;
        bool accepted;
    } cases[] = {
        {"object", R"({"version":1})", true},
        {"white space around", " \r\n\t{\"a\":[1,2]}\r\n  ", true},
        {"empty", "", false},
        {"NUL inside", std::string("{\"a\":\"b\0\"}", 10), false},
        {"invalid UTF-8 in a string", "{\"a\":\"\xff\"}", false},
        {"encoded surrogate", "{\"a\":\"\xed\xa0\x80\"}", false},
        {"escaped lone surrogate", R"({"a":"\ud800"})", false},
        {"text after the value", "{} x", false},
        {"second value", "{}{}", false},
        {"not JSON", "version 1", false},
        {"cut short", R"({"version":)", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse(c.text) != nullptr, c.accepted) << c.what;

    // Spaces fill the document to exactly storage_document_limit bytes, which is accepted. One
    // space more is refused although the JSON is just as valid, so the length alone decides.
    std::string largest = "{}" + std::string(storage_document_limit - 2, ' ');
    EXPECT_NE(parse(largest), nullptr);
    EXPECT_EQ(parse(largest + " "), nullptr);
}

std::string workspace_file(const std::string& version, const std::string& id, const std::string& name,
                           const std::string& prompt) {
    // The parts go in as raw JSON. A case therefore brings its own quotes, and can give a value of
    // the wrong type, such as a number for the identifier.
    return R"({"version":)" + version + R"(,"id":)" + id + R"(,"name":)" + name + R"(,"master_prompt":)" +
           prompt + "}";
}

TEST(WorkspaceFile, AcceptanceTests) {
    const std::string id = quoted(id_a);
    // Limits count bytes and not characters, so 120 two-byte characters fill the 240 bytes of a
    // name. Where a key occurs twice the first one counts, and an empty first name refuses the
    // file though a good one follows. The version is compared as a number, so 1.0 passes for 1,
    // while the text "1" does not.
    struct Case {
        const char* what;
        std::string text;
        bool accepted;
    } cases[] = {
        {"usual", workspace_file("1", id, R"("Notes")", R"("Be brief.")"), true},
        {"version 1.0", workspace_file("1.0", id, R"("Notes")", R"("")"), true},
        {"version 2", workspace_file("2", id, R"("Notes")", R"("")"), false},
        {"version as text", workspace_file(R"("1")", id, R"("Notes")", R"("")"), false},
        {"upper-case id", workspace_file("1", quoted("0123456789ABCDEF0123456789abcdef"), R"("N")", R"("")"),
         false},
        {"short id", workspace_file("1", quoted(id_a.substr(1)), R"("N")", R"("")"), false},
        {"id not a string", workspace_file("1", "12", R"("N")", R"("")"), false},
        {"empty name", workspace_file("1", id, R"("")", R"("")"), false},
        {"name of 240 bytes", workspace_file("1", id, quoted(std::string(240, 'n')), R"("")"), true},
        {"name of 241 bytes", workspace_file("1", id, quoted(std::string(241, 'n')), R"("")"), false},
        {"name of 120 two-byte characters",
         workspace_file("1", id, quoted([] {
                            std::string s;
                            for (int i = 0; i < 120; ++i)
                                s += "\xc3\xa9";
                            return s;
                        }()),
                        R"("")"),
         true},
        {"prompt of 65536 bytes", workspace_file("1", id, R"("N")", quoted(std::string(65536, 'p'))), true},
        {"prompt of 65537 bytes", workspace_file("1", id, R"("N")", quoted(std::string(65537, 'p'))), false},
        {"missing prompt", R"({"version":1,"id":)" + id + R"(,"name":"N"})", false},
        {"first of two names counts",
         R"({"version":1,"id":)" + id + R"(,"name":"","name":"N","master_prompt":""})", false},
        {"other keys and order ignored",
         R"({"extra":[1],"master_prompt":"p","name":"N","id":)" + id + R"(,"version":1})", true},
        {"array root", "[" + workspace_file("1", id, R"("N")", R"("")") + "]", false},
    };
    for (const Case& c : cases) {
        UniqueJson document = parse(c.text);
        // The text has to parse in each case, so that a refusal below is the work of
        // workspace_read and not of the parser.
        ASSERT_NE(document, nullptr) << c.what;
        // The struct holds its texts in arrays of its own, a prompt of up to 65536 bytes among
        // them, which is a lot for the stack; hence the heap.
        auto workspace = std::make_unique<Workspace>();
        EXPECT_EQ(workspace_read(document.get(), workspace.get()), c.accepted) << c.what;
    }

    auto workspace = std::make_unique<Workspace>();
    ASSERT_TRUE(workspace_read(parse(workspace_file("1", id, R"("Caf\u00e9")", R"("Line\nTwo")")).get(),
                               workspace.get()));
    EXPECT_EQ(std::string(workspace->id), id_a);
    EXPECT_STREQ(workspace->name, "Caf\xc3\xa9");
    EXPECT_STREQ(workspace->master_prompt, "Line\nTwo");
}

TEST(WorkspaceFile, IsWrittenCompactlyInKeyOrder) {
    auto workspace = std::make_unique<Workspace>();
    strcpy(workspace->id, id_a.c_str());
    strcpy(workspace->name, "General \"one\"");
    strcpy(workspace->master_prompt, "You are a helpful local assistant.\nAnswer clearly.");
    UniqueJson document(workspace_document(*workspace));
    // Comparing the whole text fixes the order of the keys and the absence of spaces, and shows
    // that a quote and a line feed inside a text are escaped.
    EXPECT_EQ(print(document.get()),
              R"({"version":1,"id":"0123456789abcdef0123456789abcdef","name":"General \"one\"",)"
              R"("master_prompt":"You are a helpful local assistant.\nAnswer clearly."})");
}

TEST(WorkspaceFile, TextLimitsForSaving) {
    // This check works on the struct before a save, where the text has not been through the JSON
    // parser. Invalid UTF-8 has to be stopped here, since storage_parse_document would refuse the
    // file afterwards. An empty prompt is fine, an empty name is not.
    struct Case {
        std::string name;
        std::string prompt;
        bool valid;
    } cases[] = {
        {"N", "", true},
        {std::string(240, 'n'), std::string(65536, 'p'), true},
        {"", "p", false},
        {"bad \xff", "", false},
        {"N", "bad \xed\xa0\x80", false},
    };
    for (const Case& c : cases) {
        auto workspace = std::make_unique<Workspace>();
        strcpy(workspace->name, c.name.c_str());
        strcpy(workspace->master_prompt, c.prompt.c_str());
        EXPECT_EQ(workspace_text_valid(*workspace), c.valid) << c.name.size() << " " << c.prompt.size();
    }
}

std::string turn(const char* role, const std::string& content_json) {
    // The role comes bare and is quoted here, while the content is raw JSON, so that a case can
    // pass a number or an escape in its place.
    return R"({"role":")" + std::string(role) + R"(","content":)" + content_json + "}";
}

std::string chat_file(const std::string& messages, const std::string& title = R"("Trip plans")",
                      const std::string& draft = R"("")", const std::string& workspace = quoted(id_b)) {
    // The messages stand first, as the writer puts them, and "version" directly before "id", the
    // pair that version() searches for. The default arguments make a valid chat, so a case spells
    // out just the part it tests.
    return R"({"messages":[)" + messages + R"(],"version":1,"id":)" + quoted(id_a) + R"(,"workspace":)" +
           workspace + R"(,"title":)" + title + R"(,"draft":)" + draft + "}";
}

const std::string user_turn = turn("user", R"("a")");

// A reply with thinking. Both texts are raw JSON, so an empty answer or a number in place of the
// thinking can be tried.
std::string thought(const std::string& content_json, const std::string& reasoning_json) {
    return R"({"role":"assistant","content":)" + content_json + R"(,"reasoning":)" + reasoning_json + "}";
}

// A message with files: "attachments" after its content.
std::string with_files(const std::string& content_json, const std::string& files_json) {
    // files_json is the whole array with its brackets, which lets a case pass an empty list or an
    // entry with a member left out.
    return R"({"role":"user","content":)" + content_json + R"(,"attachments":)" + files_json + "}";
}

std::string stored_file(const std::string& name = "photo.png", const std::string& file = id_a + ".png",
                        const std::string& type = "image/png", const std::string& bytes = "1234") {
    // The name, file and type are quoted without escaping, so a backslash has to arrive doubled,
    // while bytes goes in raw to allow 1.5. The defaults describe a valid picture.
    return R"({"name":)" + quoted(name) + R"(,"file":)" + quoted(file) + R"(,"type":)" + quoted(type) +
           R"(,"bytes":)" + bytes + "}";
}

std::string version(std::string file, const char* number) {
    // Replaces the 11 characters of "version":1 and leaves the "id" key that the search includes.
    // Looking for the pair keeps the change off the runs inside messages, which have a "version"
    // too but go on with "from". The file must still say version 1: otherwise find gives npos and
    // replace throws.
    file.replace(file.find(R"("version":1,"id")"), 11, std::string(R"("version":)") + number);
    return file;
}

// count is a number of turns, not of pairs: 2 gives one message with its reply, and an odd count
// leaves the last message unanswered.
std::string exchanges(int count, const std::string& content = R"("text")") {
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (!out.empty()) out += ",";
        out += turn(i % 2 ? "assistant" : "user", content);
    }
    return out;
}

TEST(ChatFile, ReadingTests) {
    // 262144 bytes is the longest text a turn may have. Forty such turns in one chat, about 10 MB,
    // are accepted, so the limit holds for a turn and not for their sum.
    std::string big = quoted(std::string(262144, 'b'));
    // Turns have to alternate, begin with the user and end with the assistant, and there may be at
    // most 10,000 of them. A message needs text or files, a reply needs text or thinking; thinking
    // on a message or files on a reply do not make up for empty text. A file's size is checked
    // against its type, so a picture may be far larger than a text.
    struct Case {
        const char* what;
        std::string text;
        bool accepted;
    } cases[] = {
        {"no turns", chat_file(""), true},
        {"two turns", chat_file(exchanges(2)), true},
        {"5,000 exchanges", chat_file(exchanges(10000)), true},
        {"10,001 turns", chat_file(exchanges(10001)), false},
        {"3 turns", chat_file(exchanges(3)), false},
        {"starts with the assistant", chat_file(turn("assistant", R"("a")") + "," + turn("user", R"("b")")),
         false},
        {"two user turns", chat_file(turn("user", R"("a")") + "," + turn("user", R"("b")")), false},
        {"role in another case", chat_file(turn("User", R"("a")") + "," + turn("assistant", R"("b")")),
         false},
        {"empty content", chat_file(turn("user", R"("")") + "," + turn("assistant", R"("b")")), false},
        {"content of 262144 bytes", chat_file(turn("user", big) + "," + turn("assistant", R"("b")")), true},
        {"content of 262145 bytes",
         chat_file(turn("user", quoted(std::string(262145, 'b'))) + "," + turn("assistant", R"("b")")),
         false},
        {"many turns of the largest size", chat_file(exchanges(40, big)), true},
        {"content not a string", chat_file(turn("user", "5") + "," + turn("assistant", R"("b")")), false},
        {"turn not an object", chat_file(R"("user","assistant")"), false},
        {"missing role", chat_file(R"({"content":"a"},)" + turn("assistant", R"("b")")), false},
        {"extra keys in a turn",
         chat_file(R"({"role":"user","content":"a","at":1},)" + turn("assistant", R"("b")")), true},
        {"messages not an array",
         R"({"messages":{},"version":1,"id":")" + id_a + R"(","workspace":")" + id_b +
             R"(","title":"T","draft":""})",
         false},
        {"empty title", chat_file("", R"("")"), false},
        {"title of 240 bytes", chat_file("", quoted(std::string(240, 't'))), true},
        {"title of 241 bytes", chat_file("", quoted(std::string(241, 't'))), false},
        {"the longest draft", chat_file("", R"("T")", quoted(std::string(chat_draft_limit, 'd'))), true},
        {"a longer draft", chat_file("", R"("T")", quoted(std::string(chat_draft_limit + 1, 'd'))), false},
        {"workspace in upper case",
         chat_file("", R"("T")", R"("")", quoted("FEDCBA9876543210FEDCBA9876543210")), false},
        {"missing draft",
         R"({"messages":[],"version":1,"id":")" + id_a + R"(","workspace":")" + id_b + R"(","title":"T"})",
         false},
        // Replies with the model's thinking, written as version 2.
        {"version 2", version(chat_file(exchanges(2)), "2"), true},
        {"version 2 with thinking", version(chat_file(user_turn + "," + thought(R"("b")", R"("t")")), "2"),
         true},
        {"thinking in version 1", chat_file(user_turn + "," + thought(R"("b")", R"("t")")), true},
        {"version 3", version(chat_file(exchanges(2)), "3"), false},
        {"version 1.5", version(chat_file(exchanges(2)), "1.5"), false},
        {"version 0", version(chat_file(""), "0"), false},
        {"thinking and no answer", chat_file(user_turn + "," + thought(R"("")", R"("t")")), true},
        {"no thinking and no answer", chat_file(user_turn + "," + thought(R"("")", R"("")")), false},
        {"thinking not a string", chat_file(user_turn + "," + thought(R"("b")", "5")), false},
        {"thinking of 262145 bytes",
         chat_file(user_turn + "," + thought(R"("b")", quoted(std::string(262145, 't')))), false},
        {"thinking in a message is no message",
         chat_file(R"({"role":"user","content":"","reasoning":"t"},)" + turn("assistant", R"("b")")), false},
        // Messages with files, written as version 2.
        {"a picture",
         version(
             chat_file(with_files(R"("a")", "[" + stored_file() + "]") + "," + turn("assistant", R"("b")")),
             "2"),
         true},
        {"files and no text",
         chat_file(with_files(R"("")", "[" + stored_file() + "," +
                                           stored_file("n.md", id_b + ".md", "text/plain", "262144") + "]") +
                   "," + turn("assistant", R"("b")")),
         true},
        {"a page an earlier version stored as .html",
         chat_file(
             with_files(R"("a")", "[" + stored_file("page.html", id_b + ".html", "text/plain", "9") + "]") +
             "," + turn("assistant", R"("b")")),
         true},
        {"an empty list", chat_file(with_files(R"("")", "[]") + "," + turn("assistant", R"("b")")), false},
        {"nine files",
         chat_file(with_files(R"("a")", "[" +
                                            [] {
                                                // One file and eight more make nine, one past the
                                                // attachment_count_limit a message may carry.
                                                std::string f = stored_file();
                                                for (int i = 0; i < 8; ++i)
                                                    f += "," + stored_file();
                                                return f;
                                            }() +
                                            "]") +
                   "," + turn("assistant", R"("b")")),
         false},
        {"a file outside its folder",
         chat_file(with_files(R"("a")", "[" + stored_file("p.png", "..\\\\" + id_a + ".png") + "]") + "," +
                   turn("assistant", R"("b")")),
         false},
        {"a name with a separator",
         chat_file(with_files(R"("a")", "[" + stored_file("a\\\\p.png") + "]") + "," +
                   turn("assistant", R"("b")")),
         false},
        {"an unknown type",
         chat_file(with_files(R"("a")", "[" + stored_file("p.webp", id_a + ".webp", "image/webp") + "]") +
                   "," + turn("assistant", R"("b")")),
         false},
        {"a text file too long",
         chat_file(
             with_files(R"("a")", "[" + stored_file("n.md", id_b + ".md", "text/plain", "262145") + "]") +
             "," + turn("assistant", R"("b")")),
         false},
        {"a picture of 20 MB",
         chat_file(
             with_files(R"("a")", "[" + stored_file("p.png", id_a + ".png", "image/png", "20971520") + "]") +
             "," + turn("assistant", R"("b")")),
         true},
        {"bytes not whole",
         chat_file(with_files(R"("a")", "[" + stored_file("p.png", id_a + ".png", "image/png", "1.5") + "]") +
                   "," + turn("assistant", R"("b")")),
         false},
        {"bytes missing",
         chat_file(
             with_files(R"("a")", R"([{"name":"p.png","file":")" + id_a + R"(.png","type":"image/png"}])") +
             "," + turn("assistant", R"("b")")),
         false},
        {"files on a reply are no files",
         chat_file(user_turn + R"(,{"role":"assistant","content":"","attachments":[)" + stored_file() + "]}"),
         false},
    };
    for (const Case& c : cases) {
        UniqueJson document = parse(c.text);
        ASSERT_NE(document, nullptr) << c.what;
        UniqueChat chat = chat_allocate();
        EXPECT_EQ(chat_read(document.get(), chat.get()), c.accepted) << c.what;
        // A refusal can come late, when many turns have been read already. The chat must then be
        // left empty and not half filled, with no turns and no identifier.
        if (!c.accepted) {
            EXPECT_EQ(chat->history.count, 0u) << c.what;
            EXPECT_EQ(chat->id[0], '\0') << c.what;
        }
    }
}

TEST(ChatFile, ReadsTurnsWithTheSharedRoleWords) {
    UniqueChat chat = chat_allocate();
    ASSERT_TRUE(chat_read(
        parse(chat_file(turn("user", R"("Where to?")") + "," + turn("assistant", R"("Lisbon \u00e9")"),
                        R"("Trip")", R"("draft")"))
            .get(),
        chat.get()));
    EXPECT_EQ(std::string(chat->id), id_a);
    EXPECT_EQ(std::string(chat->workspace), id_b);
    EXPECT_STREQ(chat->title, "Trip");
    EXPECT_STREQ(chat->draft.c_str(), "draft");
    ASSERT_EQ(chat->history.count, 2u);
    // Compares pointers and not text: a turn has to point at the shared role words. A pointer into
    // the parsed document would dangle here, since that document was a temporary and is gone by
    // now.
    EXPECT_EQ(chat->history.turns[0].role, role_user);
    EXPECT_EQ(chat->history.turns[1].role, role_assistant);
    EXPECT_STREQ(chat->history.turns[1].content, "Lisbon \xc3\xa9");
    // "Where to?" is 9 bytes, and so is the reply once decoded: 8 characters, the last of which
    // takes two bytes.
    EXPECT_EQ(chat->history.bytes, 9u + 9u);

    // Reading again over a filled scratch replaces it without leaking (ASan checks the leak).
    ASSERT_TRUE(chat_read(parse(chat_file("")).get(), chat.get()));
    EXPECT_EQ(chat->history.count, 0u);
}

TEST(ChatFile, IsWrittenWithMessagesFirst) {
    UniqueChat chat = chat_allocate();
    strcpy(chat->id, id_a.c_str());
    strcpy(chat->workspace, id_b.c_str());
    strcpy(chat->title, "New chat");
    // A chat without turns or draft still writes both members, as [] and "", because the reader
    // refuses a file in which the draft is missing.
    UniqueJson empty(chat_document(*chat));
    EXPECT_EQ(print(empty.get()), R"({"messages":[],"version":1,"id":")" + id_a + R"(","workspace":")" +
                                      id_b + R"(","title":"New chat","draft":""})");

    ASSERT_TRUE(history_append(&chat->history, role_user, "Hi \"there\""));
    ASSERT_TRUE(history_append(&chat->history, role_assistant, "Hello\nagain"));
    ASSERT_TRUE(chat->draft.assign("next", 4));
    UniqueJson full(chat_document(*chat));
    EXPECT_EQ(
        print(full.get()),
        R"({"messages":[{"role":"user","content":"Hi \"there\""},{"role":"assistant","content":"Hello\nagain"}],)"
        R"("version":1,"id":")" +
            id_a + R"(","workspace":")" + id_b + R"(","title":"New chat","draft":"next"})");

    // What is written reads back as the same chat.
    UniqueChat again = chat_allocate();
    ASSERT_TRUE(chat_read(parse(print(full.get())).get(), again.get()));
    EXPECT_STREQ(again->draft.c_str(), "next");
    ASSERT_EQ(again->history.count, 2u);
    EXPECT_STREQ(again->history.turns[1].content, "Hello\nagain");
}

TEST(ChatFile, ThinkingIsWrittenAfterTheAnswerAsVersion2) {
    UniqueChat chat = chat_allocate();
    strcpy(chat->id, id_a.c_str());
    strcpy(chat->workspace, id_b.c_str());
    strcpy(chat->title, "T");
    ASSERT_TRUE(history_append(&chat->history, role_user, "2+2?"));
    ASSERT_TRUE(history_append(&chat->history, role_assistant, "4", "Two and two."));
    ASSERT_TRUE(history_append(&chat->history, role_user, "And 3+3?"));
    ASSERT_TRUE(history_append(&chat->history, role_assistant, "", "Three and"));  // ended while thinking
    ASSERT_TRUE(history_append(&chat->history, role_user, "Plain"));
    ASSERT_TRUE(history_append(&chat->history, role_assistant, "Reply", ""));  // empty thinking is none
    UniqueJson document(chat_document(*chat));
    // One chat covers three sorts of reply: an answer with thinking, thinking alone, and an answer
    // with empty thinking. One turn with thinking is enough to make the whole file version 2,
    // while the plain reply in it is written without a "reasoning" member.
    const std::string text = print(document.get());
    EXPECT_EQ(
        text,
        R"({"messages":[{"role":"user","content":"2+2?"},)"
        R"({"role":"assistant","content":"4","reasoning":"Two and two."},)"
        R"({"role":"user","content":"And 3+3?"},{"role":"assistant","content":"","reasoning":"Three and"},)"
        R"({"role":"user","content":"Plain"},{"role":"assistant","content":"Reply"}],"version":2,)"
        R"("id":")" +
            id_a + R"(","workspace":")" + id_b + R"(","title":"T","draft":""})");

    UniqueChat again = chat_allocate();
    ASSERT_TRUE(chat_read(parse(text).get(), again.get()));
    ASSERT_EQ(again->history.count, 6u);
    EXPECT_STREQ(again->history.turns[1].reasoning, "Two and two.");
    EXPECT_STREQ(again->history.turns[3].content, "");
    EXPECT_STREQ(again->history.turns[3].reasoning, "Three and");
    // Empty thinking comes back as null and not as "", so code that reads reasoning has to allow
    // for null.
    EXPECT_EQ(again->history.turns[5].reasoning, nullptr);

    // Without thinking the chat is written as before.
    history_truncate(&chat->history, 0);
    ASSERT_TRUE(history_append(&chat->history, role_user, "a"));
    ASSERT_TRUE(history_append(&chat->history, role_assistant, "b"));
    UniqueJson plain(chat_document(*chat));
    // The version follows from the content at each write and is not remembered: once the turns
    // with thinking are cut away, the same chat is written as version 1 again.
    EXPECT_NE(print(plain.get()).find(R"(],"version":1,)"), std::string::npos);
}

TEST(ChatFile, FilesAreWrittenAfterTheMessageAsVersion2) {
    UniqueChat chat = chat_allocate();
    strcpy(chat->id, id_a.c_str());
    strcpy(chat->workspace, id_b.c_str());
    strcpy(chat->title, "T");
    // The braces zero the arrays to their full length. The memcmp further down compares the
    // records whole, including the bytes behind each NUL, so leftovers there would make equal
    // attachments differ.
    Attachment files[2]{};
    strcpy(files[0].name, "photo.png");
    strcpy(files[0].file, (id_a + ".png").c_str());
    strcpy(files[0].type, "image/png");
    files[0].bytes = 1258291;
    strcpy(files[1].name, "notes.md");
    strcpy(files[1].file, (id_b + ".md").c_str());
    strcpy(files[1].type, "text/plain");
    files[1].bytes = 12;
    // Empty text is possible here because files come with it. The null before them stands for the
    // thinking, which this message does not have.
    ASSERT_TRUE(history_append(&chat->history, role_user, "", nullptr, files, 2));
    ASSERT_TRUE(history_append(&chat->history, role_assistant, "A cat and a list."));
    UniqueJson document(chat_document(*chat));
    const std::string text = print(document.get());
    EXPECT_EQ(text,
              R"({"messages":[{"role":"user","content":"","attachments":[{"name":"photo.png","file":")" +
                  id_a + R"(.png","type":"image/png","bytes":1258291},{"name":"notes.md","file":")" + id_b +
                  R"(.md","type":"text/plain","bytes":12}]},)"
                  R"({"role":"assistant","content":"A cat and a list."}],"version":2,"id":")" +
                  id_a + R"(","workspace":")" + id_b + R"(","title":"T","draft":""})");

    UniqueChat again = chat_allocate();
    ASSERT_TRUE(chat_read(parse(text).get(), again.get()));
    ASSERT_EQ(again->history.turns[0].attachment_count, 2u);
    EXPECT_EQ(memcmp(again->history.turns[0].attachments, files, sizeof files), 0);
    EXPECT_EQ(again->history.turns[1].attachment_count, 0u);

    // A file the reader would refuse is never written.
    strcpy(chat->history.turns[0].attachments[1].file, "..\\x.md");
    EXPECT_EQ(UniqueJson(chat_document(*chat)), nullptr);
}

// A turn with versions: "versions" and "chosen" after its other members.
std::string with_versions(const std::string& turn_json, const std::string& versions_json,
                          const std::string& chosen) {
    // Drops the closing brace of turn_json, adds the two members and closes it again, so turn_json
    // has to end in "}" with nothing after it.
    return turn_json.substr(0, turn_json.size() - 1) + R"(,"versions":)" + versions_json + R"(,"chosen":)" +
           chosen + "}";
}

std::string version_of(const std::string& messages) {
    // One entry of a "versions" array. Its messages begin at the turn where the versions part and
    // go on to that version's own end.
    return R"({"messages":[)" + messages + "]}";
}

// A reply with `levels` of versions each within the one before.
std::string nested_reply(int levels) {
    // Level 0 is a plain reply. Each further level gives the reply one version, made of another
    // reply, a message and the next level down. The deeper reply cannot stand first in the
    // version, because versions at a version's first turn are refused.
    if (levels == 0) return turn("assistant", R"("a")");
    return with_versions(
        turn("assistant", R"("a")"),
        "[" + version_of(turn("assistant", R"("b")") + "," + user_turn + "," + nested_reply(levels - 1)) +
            "]",
        "1");
}

// `count` exchanges, each reply made again once.
std::string regenerated(int count) {
    // Each reply has one other version, "a", and is itself shown as version 1 beside it. The
    // points follow one another along the shown turns and none lies inside another, so this tries
    // the number of points on a path where nested_reply tries the depth.
    std::string out;
    for (int i = 0; i < count; ++i)
        out += (i ? "," : "") + user_turn + "," +
               with_versions(turn("assistant", R"("b")"), "[" + version_of(turn("assistant", R"("a")")) + "]",
                             "1");
    return out;
}

TEST(ChatFile, VersionsAreReadStrictly) {
    const std::string reply = turn("assistant", R"("b")");
    const std::string one = "[" + version_of(turn("assistant", R"("a")")) + "]";
    // The shown turns are not listed in "versions"; "chosen" says where they stand among them.
    // With one version listed there are two places, 0 and 1, and 2 is past the end. A version
    // starts with the role of the turn it replaces and ends on a reply. An empty one is allowed at
    // a message, where the chat then stops after a reply, but not at a reply, where it would leave
    // a message unanswered.
    struct Case {
        const char* what;
        std::string messages;
        bool accepted;
        std::string end = "";  // the chat's own "versions" and "chosen"
    } cases[] = {
        {"a reply made again", user_turn + "," + with_versions(reply, one, "1"), true},
        {"the shown version first", user_turn + "," + with_versions(reply, one, "0"), true},
        {"chosen past the last", user_turn + "," + with_versions(reply, one, "2"), false},
        {"chosen below the first", user_turn + "," + with_versions(reply, one, "-1"), false},
        {"chosen not whole", user_turn + "," + with_versions(reply, one, "0.5"), false},
        {"chosen not a number", user_turn + "," + with_versions(reply, one, R"("1")"), false},
        {"chosen missing", user_turn + "," + R"({"role":"assistant","content":"b","versions":)" + one + "}",
         false},
        {"versions missing", user_turn + "," + R"({"role":"assistant","content":"b","chosen":0})", false},
        {"no versions", user_turn + "," + with_versions(reply, "[]", "0"), false},
        {"versions not an array", user_turn + "," + with_versions(reply, "{}", "0"), false},
        {"a version not an object", user_turn + "," + with_versions(reply, "[1]", "0"), false},
        {"a version without messages", user_turn + "," + with_versions(reply, R"([{"turns":[]}])", "0"),
         false},
        {"a version with the wrong role",
         user_turn + "," + with_versions(reply, "[" + version_of(user_turn) + "]", "0"), false},
        {"a version ending on a message",
         with_versions(user_turn, "[" + version_of(user_turn) + "]", "0") + "," + reply, false},
        {"an empty version of a reply",
         user_turn + "," + with_versions(reply, "[" + version_of("") + "]", "0"), false},
        {"an edited message with its exchanges",
         with_versions(user_turn, "[" + version_of(exchanges(4)) + "," + version_of(exchanges(2)) + "]",
                       "2") +
             "," + reply,
         true},
        {"an empty version of a message",
         with_versions(user_turn, "[" + version_of("") + "]", "1") + "," + reply, true},
        {"versions at a version's first turn",
         user_turn + "," + with_versions(reply, "[" + version_of(with_versions(reply, one, "0")) + "]", "0"),
         false},
        {"the last exchange deleted", exchanges(2), true,
         R"(,"versions":[)" + version_of(exchanges(2)) + R"(],"chosen":1)"},
        {"a chat of versions alone", "", true,
         R"(,"versions":[)" + version_of(exchanges(2)) + R"(],"chosen":0)"},
        {"64 levels", user_turn + "," + nested_reply(64), true},
        {"65 levels", user_turn + "," + nested_reply(65), false},
        {"64 points on one path", regenerated(64), true},
        {"65 points on one path", regenerated(65), false},
    };
    for (const Case& c : cases) {
        std::string file = version(chat_file(c.messages), "2");
        // Puts the chat's own members just before its closing brace. They describe versions that
        // lie after the last turn, where no turn is left to carry them.
        file.insert(file.size() - 1, c.end);
        UniqueJson document = parse(file);
        ASSERT_NE(document, nullptr) << c.what;
        UniqueChat chat = chat_allocate();
        EXPECT_EQ(chat_read(document.get(), chat.get()), c.accepted) << c.what;
        if (!c.accepted) continue;
        // What is read is written back as it was.
        UniqueJson written(chat_document(*chat));
        ASSERT_NE(written, nullptr) << c.what;
        // Both documents go through the same printer, so white space in the file does not count,
        // while a changed value, a lost member or another order of keys does.
        EXPECT_EQ(print(written.get()), print(document.get())) << c.what;
    }
}

TEST(ChatFile, VersionsAreWrittenAsVersion2AndReadBackWhole) {
    UniqueChat chat = chat_allocate();
    strcpy(chat->id, id_a.c_str());
    strcpy(chat->workspace, id_b.c_str());
    strcpy(chat->title, "T");
    ChatHistory& history = chat->history;
    // The count grows with each append, so its parity picks the role: 0 gives the user, 1 the
    // assistant.
    for (const char* content : {"u1", "a1", "u2", "a2"})
        ASSERT_TRUE(history_append(&history, history.count % 2 ? role_assistant : role_user, content));
    ChatHistory tail{};
    ASSERT_TRUE(history_append(&tail, role_assistant, "b2", "Again."));
    // history_branch puts the turns from the position on aside as a version and shows the given
    // ones in their place: a2 goes aside, b2 is shown, and the count stays 4.
    ASSERT_TRUE(history_branch(&history, 3, &tail));  // the last reply made again
    ChatHistory none{};
    ASSERT_TRUE(history_branch(&history, 2, &none));  // then its exchange deleted
    UniqueJson document(chat_document(*chat));
    const std::string text = print(document.get());
    // The deletion sets aside u2 and b2 together with the versions at b2, which is why a2 stands
    // two levels deep. No turn is left at position 2, so that version goes to the end of the
    // chat's own object, and its "chosen":1 is the empty place after the deleted exchange.
    EXPECT_EQ(text, R"({"messages":[{"role":"user","content":"u1"},{"role":"assistant","content":"a1"}],)"
                    R"("version":2,"id":")" +
                        id_a + R"(","workspace":")" + id_b +
                        R"(","title":"T","draft":"","versions":[{"messages":[{"role":"user","content":"u2"},)"
                        R"({"role":"assistant","content":"b2","reasoning":"Again.","versions":[{"messages":)"
                        R"([{"role":"assistant","content":"a2"}]}],"chosen":1}]}],"chosen":1})");
    UniqueChat again = chat_allocate();
    ASSERT_TRUE(chat_read(parse(text).get(), again.get()));
    // Showing version 0 at position 2 brings the deleted exchange back, and the count goes from 2
    // to 4. The point at position 3 returns with it, so the second choice can reach a2. The order
    // matters: before the first choice there is no position 3.
    ASSERT_TRUE(history_choose(&again->history, 2, 0));
    ASSERT_EQ(again->history.count, 4u);
    EXPECT_STREQ(again->history.turns[3].content, "b2");
    EXPECT_STREQ(again->history.turns[3].reasoning, "Again.");
    ASSERT_TRUE(history_choose(&again->history, 3, 0));
    EXPECT_STREQ(again->history.turns[3].content, "a2");
}

// --- Versions that share turns ----------------------------------------------------------------------

// Every turn of every version, with its role, thinking and files, and the versions at each point as
// "<...>" with the shown one as "*".
std::string describe(const ChatHistory& history);

std::string describe_versions(const TurnVersions& versions) {
    std::string text = "<";
    // A point has count other versions and the shown one, so there are count + 1 slots. others
    // leaves the shown one out, so its index moves on only when another slot is printed: count 2
    // with chosen 1 gives others[0], "*", others[1]. The versions are described in turn by
    // describe, which calls this function, hence the declaration above.
    for (uint32_t slot = 0, other = 0; slot <= versions.count; ++slot) {
        if (slot > 0) text += "|";
        text += slot == versions.chosen ? "*" : describe(versions.others[other++]);
    }
    return text + ">";
}

std::string describe(const ChatHistory& history) {
    std::string text;
    // Goes one past the last turn, because versions can stand there once the last exchange is
    // deleted. The break keeps turns[count] from being read.
    for (uint64_t i = 0; i <= history.count; ++i) {
        if (const TurnVersions* versions = history_versions_at(&history, i))
            text += (text.empty() ? "" : " ") + describe_versions(*versions);
        if (i == history.count) break;
        const Turn& turn = history.turns[i];
        // No space opens the text or follows ">", so versions cling to the turn they belong to:
        // "<user: e assistant: f|*>user: c".
        text +=
            (text.empty() || text.back() == '>' ? "" : " ") + std::string(turn.role) + ": " + turn.content;
        if (turn.reasoning) text += " (" + std::string(turn.reasoning) + ")";
        for (uint32_t f = 0; f < turn.attachment_count; ++f) {
            const Attachment& file = turn.attachments[f];
            text += " [" + std::string(file.name) + " " + file.file + " " + file.type + " " +
                    std::to_string(file.bytes) + "]";
        }
    }
    return text;
}

UniqueChat titled_chat() {
    // The reader refuses a chat without valid identifiers or with an empty title, so the tests
    // that read their chats back start from one that has them.
    UniqueChat chat = chat_allocate();
    strcpy(chat->id, id_a.c_str());
    strcpy(chat->workspace, id_b.c_str());
    strcpy(chat->title, "T");
    return chat;
}

// `count` exchanges of a message and a reply a few hundred bytes long, numbered from `first`.
void add_exchanges(ChatHistory* history, int count, int first = 1) {
    // The number makes each exchange unlike the others, so a run that named the wrong turns would
    // show up in a comparison. Message 1 has 92 bytes and its reply 310, long beside the 22 bytes
    // of a run such as {"version":1,"from":0}.
    for (int k = first; k < first + count; ++k) {
        const std::string message = "Question " + std::to_string(k) + ": " + std::string(80, 'q');
        const std::string reply = "Answer " + std::to_string(k) + ": " + std::string(300, 'a');
        ASSERT_TRUE(history_append(history, role_user, message.c_str()));
        ASSERT_TRUE(history_append(history, role_assistant, reply.c_str()));
    }
}

// The exchange at `position` deleted as the window deletes it.
void delete_exchange(ChatHistory* history, uint64_t position) {
    // Copies what follows the exchange and branches at the exchange with that copy: the old turns
    // from position on become a version, and the copy is shown. position has to be that of a
    // message with its reply after it. For the last exchange the copy is empty, and the versions
    // end up after the last turn.
    ChatHistory rest{};
    ASSERT_TRUE(history_copy(history, position + 2, &rest));
    ASSERT_TRUE(history_branch(history, position, &rest));
    history_clear(&rest);
}

std::string written(const Chat& chat, uint64_t copies_limit = chat_copies_limit) {
    // copies_limit bounds the memory that shared turns take when they are read again; with 0
    // nothing is shared and each version is written in full. A refused chat marks the test as
    // failed and gives an empty text, so the null document is never printed.
    UniqueJson document(chat_document(chat, copies_limit));
    EXPECT_NE(document, nullptr);
    return document ? print(document.get()) : "";
}

// The chat a written file reads back as; null when it is refused.
UniqueChat read_back(const std::string& text, uint64_t copies_limit = chat_copies_limit) {
    UniqueJson document = parse(text);
    UniqueChat chat = chat_allocate();
    // The limit counts on reading too, so a file has to be read with a limit that covers the runs
    // it was written with. Giving null, and not an empty chat, lets a caller tell a refusal from a
    // chat without turns.
    if (!document || !chat_read(document.get(), chat.get(), copies_limit)) return nullptr;
    return chat;
}

TEST(ChatFile, DeletingTheFirstExchangeAddsAtMostThatExchangeToTheFile) {
    UniqueChat chat = titled_chat();
    ChatHistory& history = chat->history;
    // Deleting from the front is the costly case, since the old chat differs from the shown one by
    // its first exchange alone. Written in full, the first delete would store the other 29
    // exchanges a second time. With a run it adds the deleted exchange, 92 + 310 bytes of text,
    // and at most 160 bytes of JSON.
    add_exchanges(&history, 30);
    const std::string whole = describe(history);
    size_t size = written(*chat).size();
    for (int i = 0; i < 5; ++i) {
        // The exchange's text and, for the JSON around it, the version and the run that names the rest.
        const uint64_t bound = strlen(history.turns[0].content) + strlen(history.turns[1].content) + 160;
        delete_exchange(&history, 0);
        const std::string text = written(*chat);
        EXPECT_LE(text.size(), size + bound) << "delete " << i + 1;
        // The next delete is measured from here, so the bound holds for each one by itself and not
        // just on average.
        size = text.size();
        UniqueChat again = read_back(text);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(describe(again->history), describe(history));
    }
    EXPECT_EQ(history.count, 50u);
    // Each delete stays recoverable: the first version is the chat as it was.
    UniqueChat again = read_back(written(*chat));
    ASSERT_TRUE(history_choose(&again->history, 0, 0));
    ChatHistory shown{};
    // The copy starts at position 0 and does not bring the versions at that point along, so it
    // describes exactly as the chat did before the first delete.
    ASSERT_TRUE(history_copy(&again->history, 0, &shown));
    EXPECT_EQ(describe(shown), whole);
    history_clear(&shown);
}

TEST(ChatFile, SharedTurnsAreWrittenAsRunsOfTheVersionTheyComeFrom) {
    UniqueChat chat = titled_chat();
    ChatHistory& history = chat->history;
    add_exchanges(&history, 3);
    delete_exchange(&history, 0);
    delete_exchange(&history, 0);
    // Rebuilds as JSON the texts that add_exchanges makes, so the two have to be changed together.
    auto turns = [&](int first, int count) {
        std::string out;
        for (int k = first; k < first + count; ++k)
            out += (out.empty() ? "" : ",") +
                   turn("user", quoted("Question " + std::to_string(k) + ": " + std::string(80, 'q'))) + "," +
                   turn("assistant", quoted("Answer " + std::to_string(k) + ": " + std::string(300, 'a')));
        return out;
    };
    // The versions belong inside the first shown turn, so the expected text is split at the first
    // "}", which ends that turn as no text here holds a brace. Version 0 is exchanges 1 to 3,
    // version 1 is 2 and 3, and place 2, the chosen one, is exchange 3 itself. A run without
    // "count" goes to the end of the version it names, and its "from" counts from the turn where
    // the versions part.
    const std::string shown = turns(3, 1);
    // The first version names the second's turns, which name the shown ones.
    EXPECT_EQ(written(*chat),
              version(chat_file(shown.substr(0, shown.find('}')) + R"(,"versions":[)" +
                                    version_of(turns(1, 1) + R"(,{"version":1,"from":0})") + "," +
                                    version_of(turns(2, 1) + R"(,{"version":2,"from":0})") +
                                    R"(],"chosen":2})" + shown.substr(shown.find('}') + 1),
                                R"("T")", R"("")", quoted(id_b)),
                      "2"));
    // Turns past the copies limit are written out, as they were before versions shared any.
    EXPECT_EQ(written(*chat, 0),
              version(chat_file(shown.substr(0, shown.find('}')) + R"(,"versions":[)" +
                                    version_of(turns(1, 3)) + "," + version_of(turns(2, 2)) +
                                    R"(],"chosen":2})" + shown.substr(shown.find('}') + 1),
                                R"("T")", R"("")", quoted(id_b)),
                      "2"));
}

TEST(ChatFile, VersionsThatShareTurnsReadBackTheSameWhicheverIsShown) {
    // Each change starts from ten exchanges and leaves versions that share turns in another way:
    // in a chain, with an old version shown, with new turns after the shared ones, after the last
    // turn, or with a point of their own inside the shared part.
    struct Case {
        const char* what;
        std::function<void(ChatHistory*)> change;
    } cases[] = {
        {"the first exchange deleted five times",
         [](ChatHistory* h) {
             for (int i = 0; i < 5; ++i)
                 delete_exchange(h, 0);
         }},
        {"then the first version shown",
         [](ChatHistory* h) {
             for (int i = 0; i < 5; ++i)
                 delete_exchange(h, 0);
             // Now the longest version is shown and the shorter ones stand beside it, so "chosen"
             // is 0 and the runs have to lead to the shown turns from versions listed after them.
             ASSERT_TRUE(history_choose(h, 0, 0));
         }},
        {"the chat gone on after a delete",
         [](ChatHistory* h) {
             delete_exchange(h, 0);
             add_exchanges(h, 2, 11);
         }},
        {"the last reply made again after a delete",
         [](ChatHistory* h) {
             delete_exchange(h, 0);
             ChatHistory tail{};
             ASSERT_TRUE(history_append(&tail, role_assistant, "Again", "Thought"));
             // count - 1 is the last reply, so the message before it stays and just the answer
             // gets a second version. That point then lies inside turns the deleted version has as
             // well, but there without the new answer.
             ASSERT_TRUE(history_branch(h, h->count - 1, &tail));
             history_clear(&tail);
         }},
        {"the last exchange deleted, then the first twice: the versions after the last turn go with the "
         "runs",
         [](ChatHistory* h) {
             delete_exchange(h, h->count - 2);
             delete_exchange(h, 0);
             delete_exchange(h, 0);
         }},
        {"a reply made again, then exchanges above it deleted",
         [](ChatHistory* h) {
             ChatHistory tail{};
             ASSERT_TRUE(history_append(&tail, role_assistant, "Again"));
             // Position 9 is the reply of the fifth exchange. Five exchanges stay, and the
             // numbering goes on at 6. The first two deletes move this reply from 9 to 7 and then
             // to 5, and the third, at 4, takes away the very exchange it belongs to.
             ASSERT_TRUE(history_branch(h, 9, &tail));
             history_clear(&tail);
             add_exchanges(h, 3, 6);
             delete_exchange(h, 2);
             delete_exchange(h, 0);
             delete_exchange(h, 4);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UniqueChat chat = titled_chat();
        add_exchanges(&chat->history, 10);
        c.change(&chat->history);
        const std::string text = written(*chat);
        // With limit 0 the same chat is written without runs, so a shorter text proves that runs
        // were used. Otherwise the round trip below could pass without having tried one.
        EXPECT_LT(text.size(), written(*chat, 0).size()) << "some turns are shared";
        UniqueChat again = read_back(text);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(describe(again->history), describe(chat->history));
        // Writing what was read gives the same bytes, so opening and saving a chat over and over
        // neither changes its file nor lets it grow.
        EXPECT_EQ(written(*again), text);
        // Each version of the chat's own points shown in turn reads back as it is.
        ChatHistory& history = again->history;
        // The count is read anew on each pass, because a version just chosen may be longer or
        // shorter than the one shown before. The choices are not undone, so each one starts from
        // whatever the last one left on show.
        for (uint64_t position = 0; position <= history.count; ++position) {
            const TurnVersions* versions = history_versions_at(&history, position);
            for (uint32_t version = 0; versions && version <= versions->count; ++version) {
                ASSERT_TRUE(history_choose(&history, position, version));
                UniqueChat shown = read_back(written(*again));
                ASSERT_NE(shown, nullptr) << position << " " << version;
                EXPECT_EQ(describe(shown->history), describe(history)) << position << " " << version;
            }
        }
    }
}

TEST(ChatFile, RunsAreReadStrictly) {
    // The shown turns "a" to "d"; the second message was edited once ("e"), and the first message
    // has a version of "x" and "y" and then the run under test.
    const std::string shown_rest =
        turn("assistant", R"("b")") + "," +
        with_versions(turn("user", R"("c")"),
                      "[" + version_of(turn("user", R"("e")") + "," + turn("assistant", R"("f")")) + "]",
                      "1") +
        "," + turn("assistant", R"("d")");
    const std::string x_y = turn("user", R"("x")") + "," + turn("assistant", R"("y")");
    // Builds a chat with versions at its first message. version_messages fills version 0,
    // more_versions adds others and has to bring its leading comma, and chosen places the shown
    // turns a to d among them. By default version 0 is under test and 1 is what is shown.
    auto file = [&](const std::string& version_messages, const std::string& more_versions = "",
                    const std::string& chosen = "1") {
        return version(
            chat_file(with_versions(turn("user", R"("a")"),
                                    "[" + version_of(version_messages) + more_versions + "]", chosen) +
                      "," + shown_rest),
            "2");
    };
    // A run may name the shown version or one listed later, but not itself or an earlier one that
    // is not shown, so runs cannot lead round in a circle. The roles have to go on across the
    // join: after the reply y, "from" 1 would bring the reply b. Four turns are shown, so "from" 4
    // is already past the last. A run without a count ends its version, and nothing may follow it.
    struct Case {
        const char* what;
        std::string file;
        // Turns taken over by a run keep the versions they have, which is why the runs that reach
        // c show e and f beside it.
        const char* read;  // the version under test as read; null when the file is refused
        // The place to show after reading; it is 2 in the row where the shown turns stand at 0 and
        // the run under test comes last.
        uint32_t version = 0;
    } cases[] = {
        {"the shown turns to their end", file(x_y + R"(,{"version":1,"from":0})"),
         "user: x assistant: y user: a assistant: b <user: e assistant: f|*>user: c assistant: d"},
        {"from the shown turns' second message", file(x_y + R"(,{"version":1,"from":2})"),
         "user: x assistant: y <user: e assistant: f|*>user: c assistant: d"},
        {"some of them", file(x_y + R"(,{"version":1,"from":0,"count":2})"),
         "user: x assistant: y user: a assistant: b"},
        {"a counted run to the end", file(x_y + R"(,{"version":1,"from":2,"count":2})"),
         "user: x assistant: y <user: e assistant: f|*>user: c assistant: d"},
        {"turns after a counted run",
         file(R"({"version":1,"from":0,"count":2},)" + x_y + R"(,{"version":1,"from":0,"count":2})"),
         "user: a assistant: b user: x assistant: y user: a assistant: b"},
        {"a later version", file(x_y + R"(,{"version":1,"from":0})", "," + version_of(x_y), "2"),
         "user: x assistant: y user: x assistant: y"},
        {"the shown version before it",
         file(x_y, "," + version_of(R"({"version":0,"from":0,"count":2})"), "0"), "user: a assistant: b", 2},
        {"an earlier version", file(x_y, "," + version_of(R"({"version":0,"from":0})"), "2"), nullptr},
        {"itself", file(x_y + R"(,{"version":0,"from":0})"), nullptr},
        {"a version past the last", file(x_y + R"(,{"version":2,"from":0})"), nullptr},
        {"a version not whole", file(x_y + R"(,{"version":0.5,"from":0})"), nullptr},
        {"a version as text", file(x_y + R"(,{"version":"1","from":0})"), nullptr},
        {"no version", file(x_y + R"(,{"from":0})"), nullptr},
        {"no from", file(x_y + R"(,{"version":1})"), nullptr},
        {"from past the last turn", file(x_y + R"(,{"version":1,"from":4})"), nullptr},
        {"from below the first", file(x_y + R"(,{"version":1,"from":-2})"), nullptr},
        {"roles that do not go on", file(x_y + R"(,{"version":1,"from":1})"), nullptr},
        {"a count of none", file(x_y + R"(,{"version":1,"from":0,"count":0})"), nullptr},
        {"a count past the end", file(x_y + R"(,{"version":1,"from":0,"count":6})"), nullptr},
        {"ending on a message", file(x_y + R"(,{"version":1,"from":0,"count":1})"), nullptr},
        {"a turn after a run to the end", file(x_y + R"(,{"version":1,"from":0},)" + x_y), nullptr},
        {"a run to the end with versions of its own after it",
         version(
             chat_file(with_versions(turn("user", R"("a")"),
                                     R"([{"messages":[)" + x_y + R"(,{"version":1,"from":0}],"versions":[)" +
                                         version_of("") + R"(],"chosen":1}])",
                                     "1") +
                       "," + shown_rest),
             "2"),
         nullptr},
        {"a version starting with turns that have versions", file(R"({"version":1,"from":2})"), nullptr},
        {"a run in the chat's own turns", version(chat_file(R"({"version":0,"from":0})"), "2"), nullptr},
        // After the chat's last turn the shown version has none.
        {"a run of a version without turns",
         version(chat_file(x_y), "2")
             .insert(chat_file(x_y).size() - 1,
                     R"(,"versions":[)" + version_of(x_y + R"(,{"version":1,"from":0})") + R"(],"chosen":1)"),
         nullptr},
    };
    for (const Case& c : cases) {
        UniqueChat chat = read_back(c.file);
        if (!c.read) {
            EXPECT_EQ(chat, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(chat, nullptr) << c.what;
        // The version under test lies at position 0 and has to be shown before it can be copied.
        // The copy leaves out the versions at that point, so read lists just the turns of this one
        // version.
        ASSERT_TRUE(history_choose(&chat->history, 0, c.version)) << c.what;
        ChatHistory shown{};
        ASSERT_TRUE(history_copy(&chat->history, 0, &shown));
        EXPECT_EQ(describe(shown), c.read) << c.what;
        history_clear(&shown);
    }
}

// A chat file written before versions shared turns: its first exchange deleted twice, its third reply
// made again, its last exchange deleted and another sent.
constexpr char full_copies_file[] =
    R"json({"messages":[{"role":"user","content":"And on a rainy day?",)json"
    R"json("versions":[{"messages":[{"role":"user","content":"Plan three days in Lisbon",)json"
    R"json("attachments":[{"name":"notes.txt","file":"0a1b2c3d4e5f60718293a4b5c6d7e8f9.txt",)json"
    R"json("type":"text/plain","bytes":42}]},{"role":"assistant","content":"Day one: Alfama.",)json"
    R"json("reasoning":"They like walking."},{"role":"user","content":"Where to eat?"},)json"
    R"json({"role":"assistant","content":"Try the market hall."},{"role":"user",)json"
    R"json("content":"And on a rainy day?"},{"role":"assistant","content":"The Gulbenkian.",)json"
    R"json("reasoning":"Another museum.","versions":[{"messages":[{"role":"assistant",)json"
    R"json("content":"The tile museum."}]}],"chosen":1},{"role":"user",)json"
    R"json("content":"How do I get there?"},{"role":"assistant","content":"Take the metro."}]},)json"
    R"json({"messages":[{"role":"user","content":"Where to eat?"},{"role":"assistant",)json"
    R"json("content":"Try the market hall."},{"role":"user","content":"And on a rainy day?"},)json"
    R"json({"role":"assistant","content":"The Gulbenkian.","reasoning":"Another museum.",)json"
    R"json("versions":[{"messages":[{"role":"assistant","content":"The tile museum."}]}],"chosen":1},)json"
    R"json({"role":"user","content":"How do I get there?"},{"role":"assistant",)json"
    R"json("content":"Take the metro."}]}],"chosen":2},{"role":"assistant",)json"
    R"json("content":"The Gulbenkian.","reasoning":"Another museum.",)json"
    R"json("versions":[{"messages":[{"role":"assistant","content":"The tile museum."}]}],"chosen":1},)json"
    R"json({"role":"user","content":"Thanks!","versions":[{"messages":[{"role":"user",)json"
    R"json("content":"How do I get there?"},{"role":"assistant","content":"Take the metro."}]}],)json"
    R"json("chosen":1},{"role":"assistant","content":"Enjoy the trip."}],"version":2,)json"
    R"json("id":"5d6e7f8091a2b3c4d5e6f708192a3b4c","workspace":"3f2a9c04e1b74d6a8c5e0f1d2b3a4c5d",)json"
    R"json("title":"Lisbon","draft":"Half a"})json";

TEST(ChatFile, AFileOfVersionsWithoutRunsReadsAsItDidAndIsWrittenSmaller) {
    // The file says version 2, like one with runs, so the reader takes both forms the same way and
    // needs no conversion.
    UniqueChat chat = read_back(full_copies_file);
    ASSERT_NE(chat, nullptr);
    EXPECT_STREQ(chat->title, "Lisbon");
    EXPECT_STREQ(chat->draft.c_str(), "Half a");
    // The turns from "And on a rainy day?" to the metro stand three times in this text, each time
    // with the versions at the museum reply. Those repeats are what the runs replace.
    const std::string as_read =
        "<user: Plan three days in Lisbon [notes.txt 0a1b2c3d4e5f60718293a4b5c6d7e8f9.txt text/plain 42] "
        "assistant: Day one: Alfama. (They like walking.) user: Where to eat? assistant: Try the market "
        "hall. "
        "user: And on a rainy day? <assistant: The tile museum.|*>assistant: The Gulbenkian. (Another "
        "museum.) user: How do I get there? assistant: Take the metro.|user: Where to eat? assistant: Try "
        "the market hall. user: And on a rainy day? <assistant: The tile museum.|*>assistant: The "
        "Gulbenkian. (Another museum.) user: How do I get there? assistant: Take the metro.|*>user: And on a "
        "rainy day? <assistant: The tile museum.|*>assistant: The Gulbenkian. (Another museum.) <user: How "
        "do I get there? assistant: Take the metro.|*>user: Thanks! assistant: Enjoy the trip.";
    EXPECT_EQ(describe(chat->history), as_read);
    // Written out in full it is the same file; with runs, smaller, and it reads back the same.
    EXPECT_EQ(written(*chat, 0), full_copies_file);
    const std::string text = written(*chat);
    // sizeof includes the closing NUL, so this asks for a text at least 300 bytes shorter than the
    // full file.
    EXPECT_LT(text.size() + 300, sizeof full_copies_file);
    UniqueChat again = read_back(text);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(describe(again->history), as_read);
}

TEST(ChatFile, TheMemoryRunsTakeWhenReadIsLimited) {
    UniqueChat chat = titled_chat();
    add_exchanges(&chat->history, 10);
    for (int i = 0; i < 3; ++i)
        delete_exchange(&chat->history, 0);
    // The memory the three runs take, and the runs a limit below it leaves.
    const std::string shared = written(*chat);
    // Raises the limit in steps of 256 until the text is as short as with the default, so it ends
    // at most one step above what the runs need. With 0 nothing is shared and the text is longer,
    // so the loop runs at least once and limit - 256 below cannot wrap round.
    uint64_t limit = 0;
    while (written(*chat, limit).size() > shared.size())
        limit += 256;
    EXPECT_NE(read_back(shared, limit), nullptr);
    EXPECT_EQ(read_back(shared, limit - 256), nullptr);
    // Under the lower limit the writer gives up a run and writes its turns in full. Writer and
    // reader have to count alike, or a chat could be saved in a form that cannot be opened again.
    const std::string fewer = written(*chat, limit - 256);
    EXPECT_LT(shared.size(), fewer.size());
    UniqueChat again = read_back(fewer, limit - 256);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(describe(again->history), describe(chat->history));

    // Each reply's one version is the chat from there on: each point doubles what is read after it.
    std::string doubling;
    // The file has just forty short exchanges, but doubling at each of them would lead to about 2
    // to the power of 40 turns. The reader has to give up while it expands the runs; a check made
    // afterwards would come too late for the memory.
    for (int k = 0; k < 40; ++k)
        doubling +=
            (k ? "," : "") + turn("user", R"("u")") + "," +
            with_versions(turn("assistant", R"("a")"), R"([{"messages":[{"version":1,"from":0}]}])", "1");
    EXPECT_EQ(read_back(version(chat_file(doubling), "2"), 1 << 20), nullptr);
}

TEST(ChatFile, TurnsThatCannotBeStoredAreNotWritten) {
    struct Case {
        const char* what;
        const char* first_role;
        std::string first;
        const char* second_role;
    } cases[] = {
        {"empty content", role_user, "", role_assistant},
        {"invalid UTF-8", role_user, "bad \xff", role_assistant},
        {"roles swapped", role_assistant, "a", role_user},
        {"two user turns", role_user, "a", role_user},
    };
    for (const Case& c : cases) {
        UniqueChat chat = chat_allocate();
        strcpy(chat->id, id_a.c_str());
        strcpy(chat->workspace, id_b.c_str());
        strcpy(chat->title, "T");
        // history_append takes these turns without complaint, so it is left to chat_document to
        // refuse them. It gives null for the whole chat and does not leave the bad turn out.
        ASSERT_TRUE(history_append(&chat->history, c.first_role, c.first.c_str()));
        ASSERT_TRUE(history_append(&chat->history, c.second_role, "b"));
        EXPECT_EQ(UniqueJson(chat_document(*chat)), nullptr) << c.what;
    }
}

TEST(ChatFile, HeadLimitsForSaving) {
    // No workspace is set and the first rows pass all the same: the check is about the identifier,
    // the title and the draft. A lone C3 is a character cut short and ED BF BF an encoded
    // surrogate, and neither is valid UTF-8.
    struct Case {
        std::string id;
        std::string title;
        std::string draft;
        bool valid;
    } cases[] = {
        {id_a, "T", "", true},
        {id_a, std::string(240, 't'), std::string(chat_draft_limit, 'd'), true},
        {id_a, "T", std::string(chat_draft_limit + 1, 'd'), false},
        {"0123456789ABCDEF0123456789abcdef", "T", "", false},
        {"", "T", "", false},
        {id_a, "", "", false},
        {id_a, "bad \xc3", "", false},
        {id_a, "T", "bad \xed\xbf\xbf", false},
    };
    for (const Case& c : cases) {
        UniqueChat chat = chat_allocate();
        strcpy(chat->id, c.id.c_str());
        strcpy(chat->title, c.title.c_str());
        ASSERT_TRUE(chat->draft.assign(c.draft.data(), c.draft.size()));
        EXPECT_EQ(chat_head_valid(*chat), c.valid) << c.id << " " << c.title.size() << " " << c.draft.size();
    }
}

TEST(ChatFile, TextsAreCountedAsTheWriterWritesThem) {
    const std::string texts[] = {"",
                                 "plain words",
                                 "quotes \" and \\ backslash",
                                 "lines\r\nand\ttabs\b\f",
                                 std::string("\x01\x1f control", 10),
                                 "caf\xc3\xa9 \xe6\x97\xa5"};
    for (const std::string& text : texts) {
        UniqueJson string(cJSON_CreateString(text.c_str()));
        EXPECT_EQ(chat_text_bytes(text.c_str()), print(string.get()).size()) << text;
    }
}

// How much a chat file grows with an exchange, as the writer writes it: the message with `files` files
// of the longest names the storage allows, and a reply of exactly `reply_bytes`.
uint64_t exchange_growth(const std::string& message, uint32_t files, const std::string& reply) {
    UniqueChat chat = chat_allocate();
    strcpy(chat->id, id_a.c_str());
    strcpy(chat->workspace, id_b.c_str());
    strcpy(chat->title, "T");
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns a number.
    EXPECT_TRUE(history_append(&chat->history, role_user, "Earlier"));
    EXPECT_TRUE(history_append(&chat->history, role_assistant, "Answer"));
    // Measured with one exchange already in the chat, so the difference includes the comma before
    // the new turns and leaves out the fixed parts of the file.
    const size_t before = print(UniqueJson(chat_document(*chat)).get()).size();
    Attachment attached[attachment_count_limit];
    for (uint32_t i = 0; i < files; ++i) {
        // Zeroed first, so that a NUL follows a name filled up to the limit. Each quote in the
        // name is written as two bytes, which makes the names take twice their length in the file.
        attached[i] = Attachment{};
        memset(attached[i].name, '"', attachment_name_limit);
        snprintf(attached[i].file, sizeof attached[i].file, "%032x.txt", i);
        strcpy(attached[i].type, "text/plain");
        attached[i].bytes = attachment_text_limit;
    }
    EXPECT_TRUE(history_append(&chat->history, role_user, message.c_str(), nullptr, attached, files));
    EXPECT_TRUE(history_append(&chat->history, role_assistant, reply.c_str()));
    const std::string after = print(UniqueJson(chat_document(*chat)).get());
    EXPECT_FALSE(after.empty());
    return after.size() - before;
}

TEST(ChatFile, ASendIsRefusedOnlyWhenItsExchangeCouldPassTheFileLimit) {
    // A reply as long as its tokens allow, at the bytes a token is counted for; the send is refused
    // once the chat file has less room than the exchange could take, and not far from there.
    struct Case {
        const char* what;
        std::string message;
        uint32_t files;
        int32_t max_tokens;
        uint64_t slack;  // how much more than this exchange's growth the room may be and still refuse
    } cases[] = {
        {"a short message", "Hello", 0, 1024, 256},
        {"quotes and line breaks", std::string(5000, '"') + std::string(5000, '\n'), 0, 1024, 256},
        {"control characters", std::string(4000, '\x01'), 0, 1, 256},
        {"the longest message and reply", std::string(user_text_limit, 'm'), 0, 16384, 256},
        {"eight files of the longest names", "", attachment_count_limit, 1024, 8 * 64 + 256},
    };
    for (const Case& c : cases) {
        // The letter r is one byte and needs no escape, so the reply takes in the file exactly its
        // tokens times chat_reply_bytes_per_token, and two quotes.
        const std::string reply(static_cast<size_t>(c.max_tokens) * chat_reply_bytes_per_token, 'r');
        const uint64_t growth = exchange_growth(c.message, c.files, reply);
        const char* text = c.message.c_str();
        // A file of limit - growth + 1 bytes would reach limit + 1 with this exchange, so the send
        // has to be refused. With slack more bytes free than the exchange needs it has to be
        // allowed, which keeps the estimate from being far too cautious.
        EXPECT_FALSE(chat_room_for_exchange(storage_document_limit - growth + 1, text, c.files, c.max_tokens))
            << c.what << ": an exchange that would pass the limit is allowed";
        EXPECT_TRUE(
            chat_room_for_exchange(storage_document_limit - growth - c.slack, text, c.files, c.max_tokens))
            << c.what << ": refused far from the limit";
        EXPECT_TRUE(chat_room_for_exchange(0, text, c.files, c.max_tokens)) << c.what;
    }

    // A reply stored is at most two turn texts, however many tokens are asked for; a file already over
    // the limit, or at it, takes nothing more.
    const uint64_t largest_reply = 2 * 6 * reply_text_limit;
    EXPECT_TRUE(chat_room_for_exchange(storage_document_limit - largest_reply - 1024, "", 0, INT32_MAX));
    EXPECT_FALSE(chat_room_for_exchange(storage_document_limit - largest_reply, "", 0, INT32_MAX));
    // A negative token count must not turn into a huge unsigned one, which would refuse the send
    // although there is room.
    EXPECT_TRUE(chat_room_for_exchange(storage_document_limit - 1024, "", 0, -5));
    EXPECT_FALSE(chat_room_for_exchange(storage_document_limit, "", 0, 1));
    EXPECT_FALSE(chat_room_for_exchange(storage_document_limit + 1, "", 0, 1));
    // Limit minus size would wrap round to a large number here and look like plenty of room, so
    // the size has to be compared with the limit before anything is subtracted.
    EXPECT_FALSE(chat_room_for_exchange(UINT64_MAX, "", 0, 1));
}

TEST(ChatTitle, TypedTitlesAreTrimmedAndChecked) {
    const std::string euro = "\xe2\x82\xac";  // 3 bytes
    // Spaces and tabs at both ends go before the bytes are counted, and those inside stay. A line
    // break refuses the title wherever it stands, at the very end too, and is not trimmed away as
    // a blank.
    struct Case {
        std::string typed;
        TitleCheck check;
        std::string title;
    } cases[] = {
        {"Trip to Lisbon", TitleCheck::ok, "Trip to Lisbon"},
        {"  \tPlans  \t", TitleCheck::ok, "Plans"},
        {"a  b", TitleCheck::ok, "a  b"},
        {std::string(240, 't'), TitleCheck::ok, std::string(240, 't')},
        // The limit counts bytes after trimming: 80 three-byte characters fit, one more does not.
        {"  " +
             [&] {
                 std::string t;
                 for (int i = 0; i < 80; ++i)
                     t += euro;
                 return t;
             }() +
             "  ",
         TitleCheck::ok,
         [&] {
             std::string t;
             for (int i = 0; i < 80; ++i)
                 t += euro;
             return t;
         }()},
        {std::string(241, 't'), TitleCheck::too_long, ""},
        {[&] {
             // 1 + 80 * 3 = 241 bytes, one past the limit, though just 81 characters.
             std::string t = "x";
             for (int i = 0; i < 80; ++i)
                 t += euro;
             return t;
         }(),
         TitleCheck::too_long, ""},
        {"", TitleCheck::empty, ""},
        {" \t  ", TitleCheck::empty, ""},
        {"two\nlines", TitleCheck::line_break, ""},
        {"two\r\nlines", TitleCheck::line_break, ""},
        {"ends with a break\n", TitleCheck::line_break, ""},
        {"bad \xc3", TitleCheck::invalid, ""},
    };
    for (const Case& c : cases) {
        // The marker text shows whether the buffer was touched: with any result but ok it still
        // has to read "unchanged".
        char title[chat_title_limit + 1] = "unchanged";
        EXPECT_EQ(chat_title_check(c.typed.c_str(), title), c.check) << c.typed;
        EXPECT_EQ(title, c.check == TitleCheck::ok ? c.title : std::string("unchanged")) << c.typed;
    }
}

TEST(ChatTitle, AFirstMessageNamesTheChatTrimmedAsATypedTitle) {
    const std::string euro = "\xe2\x82\xac";  // 3 bytes
    std::string euros;
    for (int i = 0; i < 100; ++i)
        euros += euro;
    // Unlike a typed title, a message may hold line breaks. Those in front go with the blanks, and
    // those inside become one space per byte, so "\r\n" gives two. In the row with "x" and the
    // euro signs the 80th sign would end at byte 241, so the title stops after 79 of them, at 1 +
    // 237 = 238 bytes.
    struct Case {
        std::string message;
        std::string title;  // empty: no title is taken
    } cases[] = {
        {"Hello", "Hello"},
        {"  Hello  ", "Hello"},
        {"\r\n\r\n  \tHello there\r\n", "Hello there"},
        {"\n\nFirst line\nsecond line", "First line second line"},
        {"Two\r\nlines", "Two  lines"},
        // The 240 bytes are counted after the blanks in front, and cut on a character's boundary.
        {std::string(10, ' ') + std::string(300, 'a'), std::string(240, 'a')},
        {"x" + euros, "x" + euros.substr(0, 237)},
        // A cut that ends in blanks leaves them out too.
        {std::string(239, 'a') + "  tail", std::string(239, 'a')},
        {" \t\r\n ", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        char title[chat_title_limit + 1] = "unchanged";
        EXPECT_EQ(chat_title_from_message(c.message.c_str(), title), !c.title.empty()) << c.message;
        EXPECT_EQ(title, c.title.empty() ? std::string("unchanged") : c.title) << c.message;
        if (!c.title.empty()) {
            char checked[chat_title_limit + 1];
            EXPECT_EQ(chat_title_check(title, checked), TitleCheck::ok)
                << "a taken title passes the typed check";
        }
    }
}

}  // namespace

namespace {

std::string index_line(const std::string& id, const std::string& size = "120",
                       const std::string& changed = "133500000000000000", const std::string& title = "Trip") {
    // Five fields parted by tabs, with the title last. That is why a title can hold a tab as it
    // is, while a line break in it needs an escape, since a line feed ends the entry.
    return id + "\t" + id_b + "\t" + size + "\t" + changed + "\t" + title + "\n";
}

std::string index_file(const std::string& lines) {
    return chat_index_header + lines;
}

TEST(ChatIndexFile, ReadingTests) {
    const std::string id_c = "ffffffffffffffffffffffffffffffff";  // after id_a
    // Identifiers have to rise from line to line, so one chat listed twice fails just as two in
    // the wrong order do. The number cases rule out a sign, a fraction, a leading zero and a size
    // of 0, and take times up to the highest 64-bit value. A backslash in a title has to begin an
    // escape the reader knows, and "\t" is not one of them.
    struct Case {
        const char* what;
        std::string text;
        bool accepted;
    } cases[] = {
        {"no chats", index_file(""), true},
        {"two chats", index_file(index_line(id_a) + index_line(id_c)), true},
        {"the largest time", index_file(index_line(id_a, "1", "18446744073709551615")), true},
        {"a file of 64 MiB", index_file(index_line(id_a, "67108864")), true},
        {"a title with a tab, escapes and UTF-8",
         index_file(index_line(id_a, "1", "1", "a\tb \\\\ \\n \xc3\xa9")), true},
        {"a title of 240 bytes", index_file(index_line(id_a, "1", "1", std::string(240, 'x'))), true},
        {"empty", "", false},
        {"another header", "qel-ai chat index 2\n", false},
        {"the JSON index of before", R"({"version":1,"chats":[]})", false},
        {"out of order", index_file(index_line(id_c) + index_line(id_a)), false},
        {"one chat twice", index_file(index_line(id_a) + index_line(id_a, "9")), false},
        {"no line feed at the end",
         index_file(index_line(id_a)).substr(0, index_file(index_line(id_a)).size() - 1), false},
        {"a blank line", index_file(index_line(id_a) + "\n"), false},
        {"size 0", index_file(index_line(id_a, "0")), false},
        {"size over 64 MiB", index_file(index_line(id_a, "67108865")), false},
        {"size not whole", index_file(index_line(id_a, "12.5")), false},
        {"time past 64 bits", index_file(index_line(id_a, "120", "18446744073709551616")), false},
        {"time with a sign", index_file(index_line(id_a, "120", "-1")), false},
        {"time with a leading zero", index_file(index_line(id_a, "120", "0133")), false},
        {"a field missing", index_file(id_a + "\t" + id_b + "\t120\tTrip\n"), false},
        {"empty title", index_file(index_line(id_a, "120", "1", "")), false},
        {"a title of 241 bytes", index_file(index_line(id_a, "1", "1", std::string(241, 'x'))), false},
        {"a carriage return in the title", index_file(index_line(id_a, "1", "1", "a\rb")), false},
        {"an unknown escape", index_file(index_line(id_a, "1", "1", "a\\tb")), false},
        {"a backslash at the end", index_file(index_line(id_a, "1", "1", "ab\\")), false},
        {"invalid UTF-8 in the title", index_file(index_line(id_a, "1", "1", "a\xc3")), false},
        {"identifier in upper case", index_file(index_line("0123456789ABCDEF0123456789abcdef")), false},
        {"identifier too short", index_file(index_line(id_a.substr(1))), false},
    };
    for (const Case& c : cases) {
        HeapArray<ChatIndexEntry> entries;
        EXPECT_EQ(chat_index_parse(c.text.data(), c.text.size(), &entries), c.accepted) << c.what;
        // Lines before the bad one may have been read already. They must not stay in entries, or a
        // caller could take a part of the index for the whole.
        if (!c.accepted) {
            EXPECT_TRUE(entries.empty()) << c.what;
        }
    }
    // A NUL inside a title is not taken for its end.
    const std::string nul = index_file(index_line(id_a, "1", "1", std::string("ab\0c", 4)));
    HeapArray<ChatIndexEntry> entries;
    EXPECT_FALSE(chat_index_parse(nul.data(), nul.size(), &entries));
}

TEST(ChatIndexFile, WrittenEntriesReadBackAndAreFoundById) {
    HeapArray<ChatIndexEntry> written;
    for (int i = 0; i < 3000; ++i) {
        ChatIndexEntry entry{};
        // 7919 and 3000 have no common factor, so the products modulo 3000 give each number from 0
        // to 2999 exactly once: 0, 1919, 838 and so on. No identifier repeats, but they are out of
        // order, which the parser refuses, so chat_index_text has to put them in order.
        snprintf(entry.id, sizeof entry.id, "%032x", (i * 7919) % 3000);  // not in order
        strcpy(entry.workspace, id_b.c_str());
        // Titles a chat file may hold: quotes, tabs, backslashes and line breaks among them.
        snprintf(entry.title, sizeof entry.title, "Chat \"%d\"\t\\n\r\n\\ \xc3\xa9", i);
        // Starts at 1 because the reader refuses a size of 0. The times go down from the highest
        // 64-bit value, which would show a time read as signed or through a floating-point number.
        entry.size = 1 + static_cast<uint64_t>(i);
        entry.changed = UINT64_MAX - static_cast<uint64_t>(i);
        ASSERT_TRUE(written.push(entry));
    }
    ChatIndexEntry longest{};
    strcpy(longest.id, id_a.c_str());
    strcpy(longest.workspace, id_b.c_str());
    // The 240 line feeds take 480 bytes in the file and still have to be read back, so the limit
    // on a title applies after its escapes are decoded.
    memset(longest.title, '\n', chat_title_limit);  // every byte escaped
    longest.size = longest.changed = 1;
    ASSERT_TRUE(written.push(longest));
    HeapText text;
    ASSERT_TRUE(chat_index_text({written.data(), written.size()}, &text));
    HeapArray<ChatIndexEntry> entries;
    ASSERT_TRUE(chat_index_parse(text.c_str(), text.size(), &entries));
    ASSERT_EQ(entries.size(), written.size());
    // The two lists are in different orders, so each entry is looked up by its identifier and not
    // by its index.
    for (const ChatIndexEntry& want : written) {
        const ChatIndexEntry* found = chat_index_lookup(entries, want.id);
        ASSERT_NE(found, nullptr) << want.id;
        EXPECT_STREQ(found->workspace, want.workspace);
        EXPECT_STREQ(found->title, want.title);
        EXPECT_EQ(found->size, want.size);
        EXPECT_EQ(found->changed, want.changed);
    }
    // The numbered identifiers end at bb7, which is 2999, and id_a comes after them. The missing
    // one therefore falls between two entries, where a search that stops at the nearest would
    // return a neighbour.
    EXPECT_EQ(chat_index_lookup(entries, "00000000000000000000000000000bb8"), nullptr);  // 3000
    EXPECT_EQ(chat_index_lookup(HeapArray<ChatIndexEntry>(), id_a.c_str()), nullptr);
}

}  // namespace
