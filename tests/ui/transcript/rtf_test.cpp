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

}  // namespace
