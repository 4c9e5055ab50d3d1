/*
 * Checks the code that splits a streaming reply into finished blocks, the marks the RTF writer
 * keeps for its paragraphs, and the map from character positions to turns, code blocks and
 * thinking sections. The block cases run twice, once scanned in one go and once a byte at a time,
 * so that the incremental scan is held to the result of the single one. The writer is checked by
 * reading its RTF back with rtf_read and comparing text at the recorded positions. The map tests
 * fill a TranscriptMap by hand, look positions up, then truncate it and look at what is left.
 */
#include "app/ui/transcript/transcript_map.h"
#include "tests/ui/transcript/rtf_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// --- Blocks of a streaming reply ------------------------------------------------------------------

size_t blocks_end(const std::string& text) {
    // A fresh scan state each time makes this the reference for the test that keeps one state
    // while the text grows.
    ReplyBlocks blocks;
    reply_blocks_scan(&blocks, text.data(), text.size());
    return blocks.end;
}

// One table serves both block tests, so a case added here is also tried at each of its prefixes.
struct BlocksCase {
    const char* name;
    std::string text;
    std::string next_block;  // the text from where the complete blocks end; all of it when none are
};

// An end of 0 means no block is complete yet, and the expected rest is then the whole text. With
// "One.\n\nTw" the end is 6, just past the blank line, which leaves "Tw"; with "One.\n\n" it stays
// 0, because the next line could still turn out to be indented and belong to the same block.
const BlocksCase blocks_cases[] = {
    {"a paragraph, a blank line, a paragraph", "One.\n\nTwo.\n", "Two.\n"},
    {"no line after the blank one yet", "One.\n\n", "One.\n\n"},
    {"the next line begun", "One.\n\nTw", "Tw"},
    {"the next line begun with a space", "One.\n\n ", "One.\n\n "},
    {"a fence begun", "One.\n\n`", "`"},
    {"a line begun inside fenced code", "```\nx\n\ny", "```\nx\n\ny"},
    {"CR LF line ends", "One.\r\n\r\nTwo.\r\n", "Two.\r\n"},
    {"an indented line may continue a list item", "- a\n\n  more of a\n", "- a\n\n  more of a\n"},
    {"an indented line may be code", "Text\n\n    code\n", "Text\n\n    code\n"},
    {"the next list item", "- a\n\n- b\n", "- b\n"},
    {"a blank line inside fenced code", "```\nx\n\ny\n```\n\nz\n", "z\n"},
    {"fenced code still open", "```\nx\n\ny\n", "```\nx\n\ny\n"},
    {"a fence closes only with as many marks", "````\nx\n```\n\ny\n", "````\nx\n```\n\ny\n"},
    {"a closing fence has nothing after it", "~~~\nx\n~~~ no\n\ny\n", "~~~\nx\n~~~ no\n\ny\n"},
    {"tildes closed by tildes", "~~~\nx\n\n~~~\n\ny\n", "y\n"},
    {"backticks in the info string make inline code", "``` a`b\n\nc\n", "c\n"},
    {"a fence indented four spaces is code", "    ```\n\nx\n", "x\n"},
    {"the last of several blocks", "# H\n\nP\n\n> q\n\nR", "R"},
};

TEST(ReplyBlocks, CompleteBlocksEndAtAFirstColumnLineAfterABlankLineOutsideFencedCode) {
    for (const BlocksCase& c : blocks_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text.substr(blocks_end(c.text)), c.next_block);
    }
}

// The text arriving a byte at a time finds the same ends, never moving back.
TEST(ReplyBlocks, TextGrowingByteByByteFindsTheSameEnds) {
    for (const BlocksCase& c : blocks_cases) {
        SCOPED_TRACE(c.name);
        ReplyBlocks blocks;
        size_t last = 0;
        // The state is kept between calls while the size grows by one, and size 0 and the full
        // size are both included. Each call passes the text from its beginning, not only the new
        // byte.
        for (size_t size = 0; size <= c.text.size(); ++size) {
            reply_blocks_scan(&blocks, c.text.data(), size);
            EXPECT_GE(blocks.end, last);
            EXPECT_EQ(blocks.end, blocks_end(c.text.substr(0, size))) << size;
            last = blocks.end;
        }
    }
}

// --- What the writer says about its paragraphs ----------------------------------------------------

std::u16string shown(const std::wstring& text) {
    // The writer ends a paragraph with a carriage return and the reader with a line feed, so one
    // becomes the other before comparing. Other units are copied one for one, which keeps
    // positions equal and leaves both halves of a surrogate pair in place.
    std::u16string out;
    for (wchar_t c : text)
        out += c == L'\r' ? u'\n' : static_cast<char16_t>(c);
    return out;
}

TEST(TranscriptRtf, ParagraphMarksTextAndFragmentsAgreeWithTheDocument) {
    RtfBuilder rtf;
    rtf.run(L"Assistant\r\n", RunStyle::label_assistant);
    const ParagraphMark reply = rtf.mark();
    // The bytes outside ASCII are UTF-8: two bytes for one UTF-16 unit, then four bytes for a
    // surrogate pair. Byte offsets in the Markdown and character positions in the document
    // therefore differ, and a mix-up of the two would show here.
    const std::string markdown =
        "# Head\n\nplain one\nplain *two*\n\n- item\n\n{caf\xC3\xA9} \\\\ \xF0\x9F\x98\x80\n";
    rtf.markdown(markdown.data(), markdown.size());
    const ParagraphMark after = rtf.mark();
    // This one line end after the reply is what makes the document exactly one character longer
    // than the position of the mark taken before it.
    rtf.run(L"\r\n", RunStyle::body);

    const RtfReading whole = rtf_read(rtf.fragment());
    ASSERT_EQ(whole.error, "");
    EXPECT_EQ(shown(rtf.text_from(reply.offset)), whole.text.substr(static_cast<size_t>(reply.position)));
    EXPECT_EQ(after.position + 1, static_cast<long>(whole.text.size()));

    // Each paragraph: where it starts, and whether it is plain body text.
    struct Expected {
        std::u16string starts;
        bool plain;
    };
    // The blank line between two blocks has a mark of its own, which is why some entries begin
    // with a line feed. "plain two" is not plain, since one of its words is emphasised in the
    // source.
    const Expected expected[] = {
        {u"Head", false},    {u"\nplain one", true},   {u"plain one", true}, {u"plain two", false},
        {u"\n\u2022", true}, {u"\u2022\titem", false}, {u"\n{caf", true},    {u"{caf\u00e9} \\ ", true},
    };
    const std::vector<ParagraphMark>& marks = rtf.paragraphs();
    ASSERT_EQ(marks.size(), std::size(expected));
    for (size_t i = 0; i < marks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(marks[i].in_reply);
        EXPECT_EQ(marks[i].plain, expected[i].plain);
        EXPECT_TRUE(
            whole.text.substr(static_cast<size_t>(marks[i].position)).starts_with(expected[i].starts));
        // From any mark on, a document of its own that shows the rest.
        const RtfReading rest = rtf_read(rtf.fragment_from(marks[i]));
        EXPECT_EQ(rest.error, "");
        EXPECT_EQ(rest.text, whole.text.substr(static_cast<size_t>(marks[i].position)));
        EXPECT_EQ(rest.character, whole.character);
        // A plain paragraph also from any of its characters on, escaped ones included.
        const long next = i + 1 < marks.size() ? marks[i + 1].position : after.position;
        // Starts at 1 because 0 was checked just above, and stops while the line end is still left
        // to show. "plain one" with its line end is 10 characters, so 1 to 9 are tried. The count
        // is in UTF-16 units, so the last paragraph is also cut between the two halves of its
        // surrogate pair.
        for (long kept = 1; marks[i].plain && kept < next - marks[i].position; ++kept) {
            const RtfReading part = rtf_read(rtf.fragment_from(marks[i], kept));
            EXPECT_EQ(part.error, "") << kept;
            EXPECT_EQ(part.text, whole.text.substr(static_cast<size_t>(marks[i].position + kept))) << kept;
        }
    }
    const RtfReading tail = rtf_read(rtf.fragment_from(after));
    EXPECT_EQ(tail.error, "");
    EXPECT_EQ(tail.text, u"\n");
}

// A reply written on from where earlier blocks of it were shown starts with the blank line between
// blocks, and together they show what the whole reply shows.
TEST(TranscriptRtf, MarkdownAfterABlockStartsWithTheBlankLine) {
    const std::string first = "One.\n\n", second = "Two.\n";
    RtfBuilder parts;
    parts.markdown(first.data(), first.size());
    parts.markdown(second.data(), second.size(), true);
    RtfBuilder whole;
    const std::string both = first + second;
    whole.markdown(both.data(), both.size());
    EXPECT_EQ(rtf_read(parts.fragment()).text, u"One.\n\nTwo.\n");
    EXPECT_EQ(rtf_read(parts.fragment()).text, rtf_read(whole.fragment()).text);
    // Equal positions matter beside equal text: marks taken after a reply written in parts must
    // point where they would after one written whole.
    EXPECT_EQ(parts.position(), whole.position());
}

// --- The map of the transcript and the clipboard --------------------------------------------------

TEST(TranscriptMap, FindsTheTurnAndCodeBlockUnderACharacter) {
    TranscriptMap map;
    // A turn runs from its start up to, but not including, the next start, and the last one up to
    // turns_end. So 19 belongs to turn 0, 20 to turn 1, and 90 to none.
    map.turn_starts = {10, 20, 50};
    map.turns_end = 90;
    // The end of a code block is exclusive too: 59 is still in the first block and 60 is not,
    // though both lie in turn 2.
    map.code_blocks = {{55, 60, "a\n"}, {70, 80, "b\n"}};
    const struct {
        long at;
        long turn;
        const char* code;
    } cases[] = {{0, -1, nullptr}, {10, 0, nullptr}, {19, 0, nullptr}, {20, 1, nullptr}, {55, 2, "a\n"},
                 {59, 2, "a\n"},   {60, 2, nullptr}, {79, 2, "b\n"},   {89, 2, nullptr}, {90, -1, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        EXPECT_EQ(transcript_turn_at(map, c.at), c.turn);
        const CodeBlockSpan* block = transcript_code_at(map, c.at);
        if (!c.code) {
            EXPECT_EQ(block, nullptr);
            continue;
        }
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->source, c.code);
    }

    // Storing turn 1 again forgets it, the turns after it and their code.
    transcript_map_truncate(&map, 1);
    EXPECT_EQ(map.turn_starts, std::vector<long>{10});
    // The new end is the start of the first forgotten turn, so positions from 20 on no longer
    // belong to a turn.
    EXPECT_EQ(map.turns_end, 20);
    EXPECT_TRUE(map.code_blocks.empty());
    EXPECT_EQ(transcript_turn_at(map, 25), -1);
}

TEST(TranscriptMap, FindsTheThinkingUnderACharacterAndForgetsItWithItsTurn) {
    TranscriptMap map;
    map.turn_starts = {0, 10, 40, 50};
    map.turns_end = 90;
    // The first number is the turn, the second the start and the last the exclusive end. The third
    // one does not limit the lookup: 36 and 38 lie on either side of 37 and both find the section
    // of turn 1.
    map.thinking = {{1, 20, 37, 39}, {3, 60, 77, 78}};
    const struct {
        long at;
        long turn;  // of the section there, -1 for none
    } cases[] = {{0, -1}, {19, -1}, {20, 1}, {36, 1}, {38, 1}, {39, -1}, {60, 3}, {77, 3}, {78, -1}};
    for (const auto& c : cases) {
        const ThinkingSpan* span = transcript_thinking_at(map, c.at);
        EXPECT_EQ(span ? static_cast<long>(span->turn) : -1, c.turn) << c.at;
    }
    transcript_map_truncate(&map, 2);
    ASSERT_EQ(map.thinking.size(), 1u);
    EXPECT_EQ(map.thinking[0].turn, 1u);

    EXPECT_EQ(thinking_heading(12.34), L"Thought for 12.3 s");
    // The time is rounded to one decimal, not cut, so 0.05 shows as 0.1; zero gives the heading
    // without a time.
    EXPECT_EQ(thinking_heading(0.05), L"Thought for 0.1 s");
    EXPECT_EQ(thinking_heading(0), L"Thinking");
}

TEST(TranscriptMap, TurnsOfALaterBatchAreNamedByTheirPlaceInTheChat) {
    TranscriptMap map;
    // The arrays hold just the turns of this batch, so entry 0 is turn 600 and entry 2 is turn
    // 602. Lookups take and return numbers counted over the whole chat, hence -1 for 599 and 603.
    map.first_turn = 600;
    map.earlier_end = 40;
    map.turn_starts = {50, 60, 90};
    map.turns_end = 120;
    EXPECT_EQ(transcript_turn_at(map, 10), -1) << "the line that offers the earlier turns";
    EXPECT_EQ(transcript_turn_at(map, 55), 600);
    EXPECT_EQ(transcript_turn_at(map, 119), 602);
    EXPECT_EQ(transcript_turn_start(map, 601), 60);
    EXPECT_EQ(transcript_turn_start(map, 599), -1);
    EXPECT_EQ(transcript_turn_start(map, 603), -1);
    transcript_map_truncate(&map, 10);  // before the batch: nothing shown to forget
    EXPECT_EQ(map.turn_starts.size(), 3u);
    transcript_map_truncate(&map, 602);
    EXPECT_EQ(map.turn_starts, (std::vector<long>{50, 60}));
    EXPECT_EQ(map.turns_end, 90);
}

// A batch goes back from `end` by whole exchanges of two turns, at least 50 of them, until they
// hold 200,000 characters or the chat begins. At 110 characters an exchange that takes 1,819 of
// them, at 3,010 it takes 67, and at 4,000 exactly 50. The odd end 201 comes out as 200 less 50
// exchanges, which is 100.
TEST(TranscriptBatch, IsFiftyExchangesOrMoreUntilTheyHold200000Characters) {
    struct Case {
        const char* what;
        size_t exchanges, user_bytes, reply_bytes;
        uint64_t end;    // the batch before this turn
        uint64_t first;  // starts here
    } cases[] = {
        {"a short chat is one batch", 30, 10, 100, 60, 0},
        {"exactly 50", 50, 10, 100, 100, 0},
        {"50 that hold 200,000", 5000, 10, 3990, 10000, 9900},
        {"small ones until they hold 200,000", 5000, 10, 100, 10000, 10000 - 2 * 1819},
        {"fewer than 200,000 after 50", 5000, 10, 3000, 10000, 10000 - 2 * 67},
        {"an earlier batch", 5000, 10, 3990, 9900, 9800},
        {"the first batch is what is left", 120, 10, 3990, 40, 0},
        {"an odd end counts from its exchange", 300, 10, 3990, 201, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChatHistory history{};
        const std::string user(c.user_bytes, 'u'), reply(c.reply_bytes, 'r');
        for (size_t i = 0; i < c.exchanges; ++i) {
            ASSERT_TRUE(history_append(&history, role_user, user.c_str()));
            ASSERT_TRUE(history_append(&history, role_assistant, reply.c_str()));
        }
        EXPECT_EQ(transcript_batch_first(history, c.end), c.first);
        history_clear(&history);
    }

    // Characters, not bytes: 2,000 characters of two bytes each make an exchange of 4,000 bytes.
    ChatHistory history{};
    std::string accented;
    for (int i = 0; i < 2000; ++i)
        accented += "\xc3\xa9";
    // An exchange here has 2,001 characters, so 100 of them are needed to pass 200,000. Counted in
    // bytes it would have 4,001, and 50 exchanges would already do.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(history_append(&history, role_user, "q"));
        ASSERT_TRUE(history_append(&history, role_assistant, accented.c_str()));
    }
    EXPECT_EQ(transcript_batch_first(history, 400), 400u - 2 * 100);
    history_clear(&history);
}

TEST(TranscriptMap, ClipboardTextEndsEveryLineWithCrLf) {
    // A carriage return, a line feed, a vertical tab and the CR LF pair each count as one line
    // end. The pair must not be doubled, while two carriage returns in a row stay two line ends.
    const struct {
        std::wstring in, out;
    } cases[] = {
        {L"a\rb", L"a\r\nb"},       {L"a\nb", L"a\r\nb"},   {L"a\r\nb", L"a\r\nb"},
        {L"a\vb\r", L"a\r\nb\r\n"}, {L"\r\r", L"\r\n\r\n"}, {L"", L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clipboard_text(c.in.data(), c.in.size()), c.out);
}

}  // namespace
