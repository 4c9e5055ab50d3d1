#include "app/ui/transcript/rtf.h"

#include <gtest/gtest.h>

namespace {

const std::string header =
    "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0\\fnil "
    "Tahoma;}{\\f1\\fmodern Consolas;}}{\\colortbl;\\red49\\green76\\blue96;\\red103\\green113"
    "\\blue115;\\red47\\green55\\blue58;\\red234\\green237\\blue239;}\\f0";

TEST(TranscriptRtf, RunsCarryTheirStyleAndEscapedText) {
    RtfBuilder rtf;
    rtf.run(L"You\r\n", RunStyle::label_user);
    rtf.run(L"a {b} \\ c\td\r\nline two\rthree caf\u00e9 \U0001F600", RunStyle::body);
    rtf.run(L"Assistant\r\n", RunStyle::label_assistant);
    rtf.run(L"New conversation\r\n\r\n", RunStyle::title);
    rtf.run(L"hint", RunStyle::hint);
    EXPECT_EQ(rtf.finish(),
              header +
                  "\\b\\cf2\\fs18 You\\par\n"
                  "\\b0\\cf3\\fs20 a \\{b\\} \\\\ c\\tab d\\par\nline two\\par\nthree caf\\u233? "
                  "\\u-10179?\\u-8704?"
                  "\\b\\cf1\\fs18 Assistant\\par\n"
                  "\\b\\cf1\\fs20 New conversation\\par\n\\par\n"
                  "\\b0\\cf2\\fs18 hint}");
    EXPECT_EQ(rtf.finish().back(), '}');
}

// The control reading the whole document takes its last \par as the final mark it never shows, so
// a text that ends a paragraph gets one more; one that does not end a paragraph gets none.
TEST(TranscriptRtf, TextEndingALineGetsTheMarkTheReaderAbsorbs) {
    RtfBuilder ends_line;
    ends_line.run(L"a\r\n\r\n", RunStyle::body);
    EXPECT_EQ(ends_line.finish(), header + "\\b0\\cf3\\fs20 a\\par\n\\par\n\\par\n}");

    RtfBuilder ends_text;
    ends_text.run(L"a\r\nb", RunStyle::body);
    EXPECT_EQ(ends_text.finish(), header + "\\b0\\cf3\\fs20 a\\par\nb}");

    RtfBuilder empty;
    EXPECT_EQ(empty.finish(), header + "}");
}

}  // namespace

namespace {

TEST(TranscriptRtf, FontSizesScaleForAnotherDpiAndEscapedTextStays) {
    struct Case {
        const char* rtf;
        int numerator, denominator;
        const char* scaled;
    } cases[] = {
        {"{\\b0\\cf3\\fs20 text}", 144, 96, "{\\b0\\cf3\\fs30 text}"},
        {"{\\b\\fs32 Title\\par}{\\fs21 x}", 120, 96, "{\\b\\fs40 Title\\par}{\\fs26 x}"},
        {"{\\fs30 a}", 96, 144, "{\\fs20 a}"},
        {"{\\fs20 \\\\fs20 \\{\\fs20\\} \\'e9\\u8226?\\fsx\\fs}", 144, 96,
         "{\\fs30 \\\\fs20 \\{\\fs30\\} \\'e9\\u8226?\\fsx\\fs}"},
        {"{\\fs20 same}", 96, 96, "{\\fs20 same}"},
        {"ends with \\", 144, 96, "ends with \\"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rtf_scale_font_sizes(c.rtf, c.numerator, c.denominator), c.scaled) << c.rtf;
}

// A reply as the transcript shows it while it streams: its complete blocks formatted (the first
// `blocks` bytes), then the block still being written as plain text after a blank line.
struct Streamed {
    std::wstring text;
    long formatted;
};
Streamed streamed(const std::string& reply, size_t blocks, const std::wstring& tail) {
    RtfBuilder rtf;
    const ParagraphMark start = rtf.mark();
    if (blocks > 0) rtf.markdown(reply.data(), blocks);
    const long formatted = rtf.position();
    rtf.run(((blocks > 0 ? L"\r\n" : L"") + tail).c_str(), RunStyle::body);
    return {rtf.text_from(start.offset), formatted};
}

TEST(TranscriptRtf, AStoredReplyIsWrittenAgainFromItsFirstParagraphShownOtherwise) {
    struct Case {
        const char* what;
        std::string reply;
        size_t blocks;      // bytes of it shown formatted while it streamed
        std::wstring tail;  // shown plain after them
        std::wstring from;  // the stored text from where it is written again
        long kept;          // characters of that paragraph that stay
    } cases[] = {
        {"every block shown formatted", "First.\n\nSecond.\n\n", 17, L"", L"\r", 0},
        {"a plain paragraph shown whole", "First.\n\nSecond.", 8, L"Second.", L"Second.\r", 7},
        {"a plain paragraph cut short on screen", "First.\n\nSecond part.", 8, L"Second p", L"Second part.\r",
         8},
        {"a list shown plain", "First.\n\n- one\n- two", 8, L"- one\r\n- two", L"\x2022\tone\r", 0},
        {"code shown plain", "First.\n\n```\nx = 1\n```", 8, L"```\r\nx = 1\r\n```", L"x = 1\r", 0},
        {"nothing formatted yet", "# Title", 0, L"# Title", L"Title\r", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RtfBuilder rtf;
        rtf.run(L"Assistant\r\n", RunStyle::label_assistant);
        const ParagraphMark reply = rtf.mark();
        rtf.markdown(c.reply.data(), c.reply.size());
        const ParagraphMark after = rtf.mark();
        rtf.run(L"\r\n", RunStyle::body);
        const Streamed shown = streamed(c.reply, c.blocks, c.tail);

        long kept = -1;
        const ParagraphMark from =
            reply_first_difference(shown.text, rtf, reply, after, shown.formatted, &kept);
        EXPECT_EQ(kept, c.kept);
        const std::wstring rest = rtf.text_from(from.offset);
        EXPECT_EQ(rest.substr(0, c.from.size()), c.from);
        // What stays on screen is exactly what the stored reply shows there.
        const size_t stays = static_cast<size_t>(from.position - reply.position + kept);
        EXPECT_EQ(shown.text.substr(0, stays), rtf.text_from(reply.offset).substr(0, stays));
    }
}

}  // namespace
