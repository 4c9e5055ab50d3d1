/*
 * Checks the line that reports a finished or stopped reply, the line that tells how many exchanges
 * were sent, and the table of the last context figure for each chat. The lines are written into a
 * caller's buffer and compared whole. Figures go in through reply_figure_set and come back from
 * reply_figure_find as a pointer, which is null for a chat that has none.
 */
#include "app/ui/send/reply_figures.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

TEST(ReplyLine, EndsWithTheEngineSpeedWhenItSentItsFigures) {
    const ReplyTimings none{};
    const ReplyTimings timed = {true, 11, 4, 8, 22.94};
    // Figures that arrived with a speed of 0 must add no speed to the line, just like no figures.
    const ReplyTimings no_speed = {true, 11, 0, 0, 0};
    struct Case {
        bool stopped;
        double seconds, first;
        // The last row binds this to a temporary. Brace initialization of the aggregate keeps that
        // temporary alive as long as cases, so the loop can still read it.
        const ReplyTimings& timings;
        const wchar_t* line;
    } cases[] = {
        {false, 3.456, 0.25, none, L"Reply received in 3.46 s. First text: 0.25 s."},
        {false, 3.456, 0.25, timed, L"Reply received in 3.46 s. First text: 0.25 s. 22.9 tokens/s."},
        {true, 12.0, 0.0, timed,
         L"Stopped; partial reply saved in 12.00 s. First text: 0.00 s. 22.9 tokens/s."},
        {false, 1.0, 1.0, no_speed, L"Reply received in 1.00 s. First text: 1.00 s."},
        {false, 99999.99, 99999.99, ReplyTimings{true, 0, 0, 0, 123456.78},
         L"Reply received in 99999.99 s. First text: 99999.99 s. 123456.8 tokens/s."},
    };
    for (const Case& c : cases) {
        wchar_t line[reply_line_capacity];
        reply_line(c.stopped, c.seconds, c.first, c.timings, line);
        EXPECT_STREQ(line, c.line);
    }
    wchar_t line[reply_line_capacity];
    left_out_line(0, 15, line);
    EXPECT_STREQ(
        line, L"Older messages were left out to fit the model's context: sent the last 0 of 15 exchanges.");
    // The total decides between singular and plural, not the number sent: 0 of 1 is "exchange".
    left_out_line(0, 1, line);
    EXPECT_STREQ(line, L"Older messages were left out to fit the model's context: sent the last 0 of 1 exchange.");
}

TEST(ReplyFigures, EachChatKeepsItsLastFigure) {
    // The three counts are added: 11 + 1200 + 88 = 1299.
    EXPECT_EQ(context_used(ReplyTimings{true, 11, 1200, 88, 10.0}), 1299u);
    EXPECT_EQ(context_used(ReplyTimings{}), 0u);

    auto figures = std::make_unique<ReplyFigures>();
    const std::string a(32, 'a'), b(32, 'b');
    EXPECT_EQ(reply_figure_find(*figures, a.c_str()), nullptr);
    reply_figure_set(figures.get(), a.c_str(), 100, 4096);
    reply_figure_set(figures.get(), b.c_str(), 200, 2048);
    // A second figure for the same chat replaces the first, so two rows remain after three calls.
    reply_figure_set(figures.get(), a.c_str(), 300, 8192);
    ASSERT_NE(reply_figure_find(*figures, a.c_str()), nullptr);
    EXPECT_EQ(reply_figure_find(*figures, a.c_str())->used, 300u);
    EXPECT_EQ(reply_figure_find(*figures, a.c_str())->size, 8192u);
    EXPECT_EQ(reply_figure_find(*figures, b.c_str())->used, 200u);
    EXPECT_EQ(figures->rows.size(), 2u);

    // Every chat has its row, however many there are.
    for (uint32_t i = 2; i < 3000; ++i)
        reply_figure_set(figures.get(), (std::to_string(10000 + i) + std::string(27, 'c')).c_str(), i, 4096);
    // The loop adds 2998 ids, each five digits and 27 letters long, to the two rows already there.
    EXPECT_EQ(figures->rows.size(), 3000u);
    EXPECT_EQ(reply_figure_find(*figures, (std::to_string(12999) + std::string(27, 'c')).c_str())->used,
              2999u);
    EXPECT_EQ(reply_figure_find(*figures, a.c_str())->used, 300u);
}

}  // namespace
