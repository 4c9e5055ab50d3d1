/*
 * Checks how RtfBuilder turns a Markdown reply into RTF, in two ways. written() cuts out exactly
 * what markdown() added, for comparison with the expected text that reply() wraps. expect_sound()
 * reads the whole document back through rtf_read and compares the result with the builder's own
 * position and code block ranges. One table of constructs serves both the LF and the CRLF test.
 * The remaining tests cover what a table of strings cannot: state left behind for later runs, long
 * or deeply nested input, and limits on generated text.
 */
#include "app/ui/transcript/rtf.h"
#include "tests/ui/transcript/rtf_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// What markdown() adds to the document.
std::string written(const char* markdown, size_t size) {
    RtfBuilder rtf;
    // The last byte of fragment() is the document's closing brace, so one less than its size is
    // where new text goes in. The same brace is cut off the end below.
    size_t header = rtf.fragment().size() - 1;
    rtf.markdown(markdown, size);
    std::string document = rtf.fragment();
    return document.substr(header, document.size() - header - 1);
}

// Passing the size along keeps a NUL inside the text, which a plain C string would end at.
std::string written(const std::string& markdown) {
    return written(markdown.data(), markdown.size());
}

// A reply's group around its paragraphs, then the paragraph formatting reset.
std::string reply(const std::string& paragraphs) {
    return "{\\b0\\cf3\\fs20 " + paragraphs + "}\\pard\n";
}

// Takes well-formed UTF-8 only: the continuation bytes are read without checks, so a sequence cut
// short would run past the end.
std::u16string utf16(const std::string& utf8) {
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        auto lead = static_cast<unsigned char>(utf8[i]);
        int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
        // The mask keeps the payload bits of the lead byte: with two bytes to follow, 0x3F >> 2 is
        // 0x0F, and 0xE2 gives 2.
        char32_t code = extra ? lead & (0x3F >> extra) : lead;
        for (int k = 1; k <= extra; ++k)
            code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += 1 + extra;
        if (code > 0xFFFF) {
            // Above 0xFFFF the character takes two units. For 0x1F600 the offset is 0xF600, giving
            // 0xD83D and 0xDE00, which the table below shows as the signed numbers -10179 and
            // -8704.
            out += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
    }
    return out;
}

// What holds for every reply: a well-formed document of the allowed words, every paragraph of the
// reply with its own \pard (runs write none), the control's count as position() says, and each code block's
// characters its source.
void expect_sound(const RtfBuilder& rtf, long run_paragraphs = 0) {
    RtfReading reading = rtf_read(rtf.fragment());
    // The reader stops at its first error, so the figures below mean nothing unless this holds.
    // The ASSERT leaves this helper only, and the calling test goes on.
    ASSERT_EQ(reading.error, "");
    // Text written by run() has no \pard, so a caller that wrote such paragraphs first passes how
    // many there were.
    EXPECT_EQ(reading.paragraphs_without_pard, run_paragraphs);
    EXPECT_EQ(static_cast<long>(reading.text.size()), rtf.position());
    // A block's range is half-open and includes the end of its last line. Its source is UTF-8
    // while the range counts UTF-16 units, hence the conversion.
    for (const CodeBlockSpan& block : rtf.code_blocks()) {
        ASSERT_LE(block.first, block.end);
        ASSERT_LE(block.end, static_cast<long>(reading.text.size()));
        EXPECT_EQ(reading.text.substr(block.first, block.end - block.first), utf16(block.source));
    }
}

// The table below uses this while it is being initialised, so it must stay above it: objects at
// namespace scope in one file are constructed from top to bottom.
const std::string rule40 = [] {
    std::string rule;
    for (int i = 0; i < 40; ++i)
        rule += "\\u9472?";
    return rule;
}();

// The Markdown is a std::string so that one case can hold a NUL byte.
struct Case {
    const char* name;
    std::string markdown;
    std::string rtf;  // inside the reply's group
};

const Case cases[] = {
    // A single line break stays one: a paragraph of its own, without the blank line between blocks.
    {"paragraphs and line breaks", "one\ntwo  \nthree\\\nfour\n\nnext",
     "\\pard{one}\\par\n\\pard{two\\line three\\line four}\\par\n\\pard\\par\n\\pard{next}\\par\n"},
    {"line breaks in a quote, a list item, a heading and a span",
     "> a\n> b\n\n- c\n  d\n\nSetext\nheading\n===\n\n*e\nf*",
     "\\pard\\li360{\\cf2 a}\\par\n\\pard\\li360{\\cf2 b}\\par\n\\pard\\par\n"
     "\\pard\\li420\\fi-420\\tx420{\\u8226?\\tab c}\\par\n\\pard\\li420{d}\\par\n\\pard\\par\n"
     "\\pard{\\b\\fs32 Setext}\\par\n\\pard{\\b\\fs32 heading}\\par\n\\pard\\par\n"
     "\\pard{{\\i e\\line f}}\\par\n"},
    {"headings", "# One\n## Two\n### Three\n#### Four\n##### Five\nSix\n===",
     "\\pard{\\b\\fs32 One}\\par\n\\pard\\par\n\\pard{\\b\\fs28 Two}\\par\n\\pard\\par\n"
     "\\pard{\\b\\fs24 Three}\\par\n\\pard\\par\n\\pard{\\b Four}\\par\n\\pard\\par\n\\pard{\\b Five}\\par\n"
     "\\pard\\par\n\\pard{\\b\\fs32 Six}\\par\n"},
    {"emphasis, strong, strikethrough, code", "*em* __strong__ ~~gone~~ `a  {b}` ***both***",
     "\\pard{{\\i em} {\\b strong} {\\strike gone} {\\f1\\highlight4 a  \\{b\\}} {\\i {\\b both}}}\\par\n"},
    {"fenced code keeps lines, spaces and tabs", "```c\nint  x;\n\n  if (x)\t{}\n```",
     "\\pard\\li360{\\f1\\highlight4 int  x;}\\par\n\\pard\\li360{\\f1\\highlight4 }\\par\n"
     "\\pard\\li360{\\f1\\highlight4   if (x)\\tab \\{\\}}\\par\n"},
    {"indented code", "text\n\n    a\n      b",
     "\\pard{text}\\par\n\\pard\\par\n\\pard\\li360{\\f1\\highlight4 a}\\par\n"
     "\\pard\\li360{\\f1\\highlight4   b}\\par\n"},
    {"an unclosed fence runs to the end", "```\nopen\n\n# not a heading",
     "\\pard\\li360{\\f1\\highlight4 open}\\par\n\\pard\\li360{\\f1\\highlight4 }\\par\n"
     "\\pard\\li360{\\f1\\highlight4 # not a heading}\\par\n"},
    {"quotes, nested", "> a\n>\n> > b\n\nafter",
     "\\pard\\li360{\\cf2 a}\\par\n\\pard\\par\n\\pard\\li720{\\cf2 "
     "b}\\par\n\\pard\\par\n\\pard{after}\\par\n"},
    {"bullets by level", "- a\n  - b\n    - c\n      - d\n- e",
     "\\pard\\li420\\fi-420\\tx420{\\u8226?\\tab a}\\par\n\\pard\\li840\\fi-420\\tx840{\\u9702?\\tab "
     "b}\\par\n"
     "\\pard\\li1260\\fi-420\\tx1260{\\u9642?\\tab c}\\par\n"
     "\\pard\\li1680\\fi-420\\tx1680{\\u8226?\\tab d}\\par\n\\pard\\li420\\fi-420\\tx420{\\u8226?\\tab "
     "e}\\par\n"},
    {"numbers from the list's start and delimiter", "3) x\n4) y\n\n10. z",
     "\\pard\\li420\\fi-420\\tx420{3)\\tab x}\\par\n\\pard\\li420\\fi-420\\tx420{4)\\tab "
     "y}\\par\n\\pard\\par\n"
     "\\pard\\li420\\fi-420\\tx420{10.\\tab z}\\par\n"},
    {"a loose list keeps blank lines, its later paragraphs indented", "- a\n\n  more\n- b",
     "\\pard\\li420\\fi-420\\tx420{\\u8226?\\tab "
     "a}\\par\n\\pard\\par\n\\pard\\li420{more}\\par\n\\pard\\par\n"
     "\\pard\\li420\\fi-420\\tx420{\\u8226?\\tab b}\\par\n"},
    {"a list in a quote", "> - a\n>   1. b",
     "\\pard\\li780\\fi-420\\tx780{\\cf2 \\u8226?\\tab a}\\par\n\\pard\\li1200\\fi-420\\tx1200{\\cf2 1.\\tab "
     "b}\\par\n"},
    {"code in a list item, and an item starting with code", "- x\n\n  ```\n  y\n  ```\n- ```\n  z\n  ```",
     "\\pard\\li420\\fi-420\\tx420{\\u8226?\\tab x}\\par\n\\pard\\par\n\\pard\\li780{\\f1\\highlight4 "
     "y}\\par\n"
     "\\pard\\par\n\\pard\\li420\\fi-420\\tx420{\\u8226?\\tab }\\par\n\\pard\\li780{\\f1\\highlight4 "
     "z}\\par\n"},
    {"a heading as an item, an empty item", "- # h\n-",
     "\\pard\\li420\\fi-420\\tx420{\\b\\fs32 \\u8226?\\tab "
     "h}\\par\n\\pard\\li420\\fi-420\\tx420{\\u8226?\\tab }\\par\n"},
    {"table columns padded and aligned", "| l | c | r |\n|---|:-:|--:|\n| 1 | 22 | 333 |\n| **4** |",
     "\\pard{\\f1\\b l  c     r}\\par\n\\pard{\\f1\\cf2 \\u9472?  \\u9472?\\u9472?  "
     "\\u9472?\\u9472?\\u9472?}\\par\n"
     "\\pard{\\f1 1  22  333}\\par\n\\pard{\\f1 {\\b 4}}\\par\n"},
    {"a column keeps its alignment under an empty header", "| a | |\n|---|--:|\n| x | 1 |\n| yy | 22 |",
     "\\pard{\\f1\\b a}\\par\n\\pard{\\f1\\cf2 \\u9472?\\u9472?  \\u9472?\\u9472?}\\par\n"
     "\\pard{\\f1 x    1}\\par\n\\pard{\\f1 yy  22}\\par\n"},
    {"table widths count characters, not bytes", "| a | b |\n|---|---|\n| \xc3\xa9\xf0\x9f\x98\x80 | x |",
     "\\pard{\\f1\\b a   b}\\par\n\\pard{\\f1\\cf2 \\u9472?\\u9472?  \\u9472?}\\par\n"
     "\\pard{\\f1 \\u233?\\u-10179?\\u-8704?  x}\\par\n"},
    {"thematic break", "a\n\n***\n\nb",
     "\\pard{a}\\par\n\\pard\\par\n\\pard{\\cf2 " + rule40 + "}\\par\n\\pard\\par\n\\pard{b}\\par\n"},
    {"links, autolinks, images",
     "[text](https://x.org/?a=1&amp;b) <https://y.org> <me@y.org> ![a cat](cat.png)",
     "\\pard{{\\ul text}{\\cf2  (https://x.org/?a=1&b)} {\\ul https://y.org} {\\ul me@y.org} "
     "{\\cf2 [image: a cat]{\\cf2  (cat.png)}}}\\par\n"},
    {"named entities",
     "&amp;&lt;&gt;&quot;&apos;&nbsp;&copy;&reg;&trade;&hellip;&mdash;&ndash;&laquo;&raquo;",
     "\\pard{&<>\"'\\u160?\\u169?\\u174?\\u8482?\\u8230?\\u8212?\\u8211?\\u171?\\u187?}\\par\n"},
    {"numeric and unknown entities", "&#123;&#x1F600;&#X41;|&#0;&#xD800;&#x110000;&#1;|&bogus;",
     "\\pard{\\{\\u-10179?\\u-8704?A|\\u-3?\\u-3?\\u-3?\\u-3?|&bogus;}\\par\n"},
    {"broken constructs stay text", "**a [x]( <div>\n\n<div>x</div>",
     "\\pard{**a [x]( <div>}\\par\n\\pard\\par\n\\pard{<div>x</div>}\\par\n"},
    {"RTF in a reply is text", "\\par{\\field} {\\*\\pict} \\\\u1 \\{",
     "\\pard{\\\\par\\{\\\\field\\} \\{*\\\\pict\\} \\\\u1 \\{}\\par\n"},
    {"non-ASCII and astral characters", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
     "\\pard{caf\\u233? \\u8364? \\u-10179?\\u-8704?}\\par\n"},
    {"invalid UTF-8 and control characters", "\xff\xc3(\xc0\xaf\xed\xa0\x80|\x01\x7f\xc2\x85|\t|",
     "\\pard{\\u-3?\\u-3?(\\u-3?\\u-3?\\u-3?\\u-3?\\u-3?|\\u-3?\\u-3?\\u-3?|\\tab |}\\par\n"},
    {"NUL", std::string("a\0b", 3), "\\pard{a\\u-3?b}\\par\n"},
};

TEST(MarkdownRtf, EachConstructIsWrittenWithItsLook) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(written(c.markdown), reply(c.rtf));
        // written() keeps its builder to itself, so the reply is built once more here to look at
        // position() and the code blocks as well.
        RtfBuilder rtf;
        rtf.markdown(c.markdown.data(), c.markdown.size());
        expect_sound(rtf);
    }
}

// The expected text is the LF one, unchanged, so no carriage return may leave a trace, not even
// inside fenced code.
TEST(MarkdownRtf, CrLfLineEndsGiveWhatLfGives) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string crlf;
        for (char ch : c.markdown)
            crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        EXPECT_EQ(written(crlf), reply(c.rtf));
    }
}

// Empty means that nothing is left to show, which includes a reply holding only a link definition.
// Not even the surrounding group may be written then.
TEST(MarkdownRtf, AnEmptyReplyWritesNothing) {
    for (const char* empty : {"", "\n\n", "   \r\n", "[ref]: https://x.org"}) {
        RtfBuilder rtf;
        std::string before = rtf.fragment();
        rtf.markdown(empty, strlen(empty));
        EXPECT_EQ(rtf.fragment(), before) << empty;
        EXPECT_EQ(rtf.position(), 0);
    }
}

TEST(MarkdownRtf, CodeBlocksKnowTheirCharactersAndSource) {
    RtfBuilder rtf;
    rtf.run(L"Assistant\r\n", RunStyle::label_assistant);
    const std::string markdown = "Run `a`:\n\n```py\nprint(\"{hi}\")\nx =\t1\n```\n\n    b = 1\n\n    c\n";
    rtf.markdown(markdown.data(), markdown.size());
    // "Assistant" and its end, "Run a:" and its end, a blank line, then the first block.
    ASSERT_EQ(rtf.code_blocks().size(), 2u);
    // A line end counts as one character, also when run() is given "\r\n". The label is 9 + 1 =
    // 10, "Run a:" is 6 + 1 = 7 and the blank line is 1, so the block starts at 18. Its lines take
    // 13 + 1 and 5 + 1, the tab being a single character, and end it at 38.
    EXPECT_EQ(rtf.code_blocks()[0].first, 10 + 7 + 1);
    EXPECT_EQ(rtf.code_blocks()[0].end, 18 + 14 + 6);
    EXPECT_EQ(rtf.code_blocks()[0].source, "print(\"{hi}\")\nx =\t1\n");
    // The blank line between the blocks belongs to neither, so this one starts at 39. The blank
    // line within the indented code does belong to it: 6 + 1 + 2 characters end it at 48, which is
    // also the control's position.
    EXPECT_EQ(rtf.code_blocks()[1].first, 38 + 1);
    EXPECT_EQ(rtf.code_blocks()[1].end, 39 + 6 + 1 + 2);
    EXPECT_EQ(rtf.code_blocks()[1].source, "b = 1\n\nc\n");
    EXPECT_EQ(rtf.position(), 48);
    // The label is the one paragraph written by run().
    expect_sound(rtf, 1);
}

// md4c 0.4.8 leaves the emphasis of these open; the paragraph or cell still closes every group.
TEST(MarkdownRtf, SpansLeftOpenByTheParserEndWithTheirParagraph) {
    for (const char* markdown :
         {"*a [b](c*) d\n\nnext", "*a ![b](c*)\n\nnext", "| *a [b](c*) |\n|---|\n| next |"}) {
        SCOPED_TRACE(markdown);
        RtfBuilder rtf;
        rtf.markdown(markdown, strlen(markdown));
        expect_sound(rtf);
        std::u16string text = rtf_read(rtf.fragment()).text;
        // Whatever the parser left open, the following text must still arrive as a plain paragraph
        // or table row of its own.
        EXPECT_EQ(text.substr(text.size() - 5), u"next\n");
    }
}

// Later runs are written as they would be without the reply, and find the formatting as it was.
TEST(MarkdownRtf, RunsAfterAReplyLookAsWithoutIt) {
    const std::string markdown =
        "# H\n\n> *i* **b** ~~s~~ `c` [l](https://u) ![a](p)\n\n- x\n  1. "
        "y\n\n```\nz\n```\n\n|a|\n|--:|\n|b|\n\n---";
    // Both builders get the same label and the same later run, and only one gets the reply between
    // them. Any difference in what follows must therefore come from the reply.
    RtfBuilder with, without;
    for (RtfBuilder* rtf : {&with, &without})
        rtf->run(L"Assistant\r\n", RunStyle::label_assistant);
    RtfReading before = rtf_read(with.fragment());
    with.markdown(markdown.data(), markdown.size());
    RtfReading after = rtf_read(with.fragment());
    ASSERT_EQ(after.error, "");
    EXPECT_EQ(after.character, before.character);
    EXPECT_EQ(after.paragraph, before.paragraph);

    // Taken before the next run is written, these mark where its text will begin in each document,
    // just ahead of the closing brace.
    size_t with_mark = with.fragment().size() - 1, without_mark = without.fragment().size() - 1;
    for (RtfBuilder* rtf : {&with, &without})
        rtf->run(L"next\tline\r\n", RunStyle::body);
    // The two tails are compared as bytes up to the end of the document. finish() is called again
    // below, so the test counts on it being repeatable.
    EXPECT_EQ(with.finish().substr(with_mark), without.finish().substr(without_mark));
    EXPECT_EQ(rtf_read(with.finish()).character, rtf_read(without.finish()).character);
    EXPECT_EQ(rtf_read(with.finish()).paragraph, rtf_read(without.finish()).paragraph);
}

TEST(MarkdownRtf, ALongReplyIsWellFormedAndCounted) {
    const std::string part =
        "## Step\n\nSome **bold** text with `code`, a [link](https://example.org) and caf\xc3\xa9.\n\n"
        "- one\n- two\n  1. nested\n\n> quoted *text*\n\n```cpp\nint main() {\n\treturn 0;\n}\n```\n\n"
        "| name | value |\n|:-----|------:|\n| a | 1 |\n| bb | 22 |\n\n";
    std::string markdown;
    while (markdown.size() < 65536)
        markdown += part;
    // The cut to exactly 65,536 bytes can fall in the middle of a construct, which must still give
    // a well-formed document. One part is about 220 bytes with one code block, so nearly 300
    // blocks are expected, well above the 200 asked for.
    markdown.resize(65536);
    RtfBuilder rtf;
    rtf.markdown(markdown.data(), markdown.size());
    expect_sound(rtf);
    EXPECT_GT(rtf.code_blocks().size(), 200u);
}

// Containers nested past a depth indent no further, however deep the reply nests them.
TEST(MarkdownRtf, DeepNestingKeepsACappedIndent) {
    struct Nesting {
        const char* opener;
        size_t paragraphs;  // the text, and each item's marker that no paragraph took
    } nestings[] = {{">", 1}, {"- ", 1000}, {"> 1. ", 1000}};
    for (const Nesting& nesting : nestings) {
        std::string markdown;
        for (int i = 0; i < 1000; ++i)
            markdown += nesting.opener;
        markdown += "deep\n\n```\ncode\n```";
        RtfBuilder rtf;
        rtf.markdown(markdown.data(), markdown.size());
        SCOPED_TRACE(nesting.opener);
        expect_sound(rtf);
        RtfReading reading = rtf_read(rtf.fragment());
        // Eight levels of 420 and the 360 of a code block make 3,720. Without a cap, a thousand
        // list levels would ask for 420,000.
        EXPECT_LE(reading.widest_left, 8 * 420 + 360);
        EXPECT_NE(reading.text.find(u"deep\n"), std::u16string::npos);
        EXPECT_GE(std::count(reading.text.begin(), reading.text.end(), u'\n'), nesting.paragraphs);
    }
}

// Padding and repeated addresses come out of a budget by the reply's size: a small reply cannot
// make the control hold a huge text.
TEST(MarkdownRtf, MadeUpTextIsBoundedByTheReplySize) {
    std::string table = "| a |\n|---|\n| " + std::string(3000, 'w') + " |\n";
    for (int i = 0; i < 3000; ++i)
        table += "| x | | |\n";
    std::string references = "[r]: https://" + std::string(3000, 'a') + "\n\n";
    // Each "[x][r] " is 7 bytes but stands for an address of 3,008 characters. Written out 4,000
    // times, that would be about 12 million characters from a reply of some 31,000 bytes.
    for (int i = 0; i < 4000; ++i)
        references += "[x][r] ";
    for (const std::string& markdown : {table, references}) {
        RtfBuilder rtf;
        rtf.markdown(markdown.data(), markdown.size());
        expect_sound(rtf);
        EXPECT_LT(static_cast<size_t>(rtf.position()), 8 * markdown.size());
    }
    RtfBuilder rtf;
    rtf.markdown(references.data(), references.size());
    std::u16string text = rtf_read(rtf.fragment()).text;
    // The first link still shows its address. Later ones may lose theirs, but never their own
    // text: the address contains no x, so the count below is that of the links.
    EXPECT_EQ(text.substr(0, 16), u"x (https://aaaaa");
    EXPECT_EQ(std::count(text.begin(), text.end(), u'x'), 4000);
}

}  // namespace
