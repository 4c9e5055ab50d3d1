/*
 * Checks the rules behind the generation settings editor: which typed texts a row accepts, how
 * numbers are rounded and shown, and how the hint words its context size. The tests call the rule
 * functions directly on a settings struct and on text buffers they own, so no window is involved.
 * Where text is typed into a row, a case compares both the verdict and what the row holds
 * afterwards, because a refusal must not alter the setting.
 */
#include "app/ui/library/generation_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The limits apply to the number as typed, before rounding to hundredths: 2.001 would round to 2
// and 0.009 to 0.01, yet both are refused. Whole-number forms such as 1e2 pass for the token
// limit, and leading spaces are allowed while a trailing one is not.
TEST(GenerationEditor, AcceptsValuesByRowAndRoundsThem) {
    struct Case {
        int row;
        const wchar_t* text;
        bool accepted;
        double value;  // what the row holds afterwards
    } cases[] = {
        {row_max_tokens, L"16384", true, 16384}, {row_max_tokens, L"16385", false, 1024},
        {row_max_tokens, L"0", false, 1024},     {row_max_tokens, L"100.5", false, 1024},
        {row_max_tokens, L"1e2", true, 100},     {row_max_tokens, L"  512", true, 512},
        {row_max_tokens, L"512 ", false, 1024},  {row_max_tokens, L"many", false, 1024},
        {row_max_tokens, L"", false, 1024},      {row_temperature, L"0.125", true, 0.13},
        {row_temperature, L"0", true, 0},        {row_temperature, L"2", true, 2},
        {row_temperature, L"2.001", false, 0.7}, {row_temperature, L"-0", true, 0},
        {row_temperature, L"nan", false, 0.7},   {row_temperature, L"inf", false, 0.7},
        {row_top_p, L"0.01", true, 0.01},        {row_top_p, L"1", true, 1},
        {row_top_p, L"0.009", false, 0.95},      {row_top_p, L"0.014", true, 0.01},
    };
    for (const Case& c : cases) {
        // Made anew for each case, so a refused text must leave exactly 1024, 0.7 or 0.95 behind
        // and no case sees the value accepted before it.
        GenerationSettings settings = {1024, 0.7, 0.95, thinking_off};
        EXPECT_EQ(generation_accept(c.row, c.text, &settings), c.accepted)
            << std::wstring(c.text).size() << c.row;
        double held = c.row == row_max_tokens    ? settings.max_tokens
                      : c.row == row_temperature ? settings.temperature
                                                 : settings.top_p;
        EXPECT_DOUBLE_EQ(held, c.value) << c.row;
    }
}

TEST(GenerationEditor, ThinkingTakesItsNames) {
    // Case and outer spaces do not matter, but a doubled inner space does. Refused texts expect
    // thinking_on because the settings start with it.
    struct Case {
        const wchar_t* text;
        bool accepted;
        int32_t thinking;
    } cases[] = {
        {L"On", true, thinking_on},       {L"on", true, thinking_on},
        {L" OFF ", true, thinking_off},   {L"Model default", true, thinking_model},
        {L"model", true, thinking_model}, {L"model  default", false, thinking_on},
        {L"", false, thinking_on},        {L"1", false, thinking_on},
        {L"Onn", false, thinking_on},
    };
    for (const Case& c : cases) {
        GenerationSettings settings = {1024, 0.7, 0.95, thinking_on};
        EXPECT_EQ(generation_accept(row_thinking, c.text, &settings), c.accepted) << c.text;
        EXPECT_EQ(settings.thinking, c.thinking) << c.text;
        wchar_t shown[40];
        generation_value_text(settings, row_thinking, shown);
        EXPECT_STREQ(shown, thinking_name(settings.thinking));
    }
    EXPECT_STREQ(thinking_name(thinking_model), L"Model default");
}

// Fractions such as 0.7 have no exact binary form, so the conversion must land on the nearest
// whole hundredth. The shown text keeps two decimals, so 0.7 reads 0.70.
TEST(GenerationEditor, StoredHundredthsAndShownValues) {
    EXPECT_EQ(hundredths(0.7), 70);
    EXPECT_EQ(hundredths(0.95), 95);
    EXPECT_EQ(hundredths(0.13), 13);
    EXPECT_EQ(hundredths(2.0), 200);
    EXPECT_EQ(hundredths(0.0), 0);

    GenerationSettings settings = {1024, 0.7, 0.95, thinking_off};
    wchar_t text[40];
    generation_value_text(settings, row_max_tokens, text);
    EXPECT_STREQ(text, L"1024");
    generation_value_text(settings, row_temperature, text);
    EXPECT_STREQ(text, L"0.70");
    generation_value_text(settings, row_top_p, text);
    EXPECT_STREQ(text, L"0.95");
}

TEST(GenerationEditor, HintNamesTheContextTheNextMessageIsFittedTo) {
    const std::wstring head =
        L"Double-click a value or press Enter to edit.\r\nEnter saves; Escape cancels.\r\n\r\nApplies to the "
        L"next "
        L"message. Settings are saved on this computer.\r\n\r\nContext: ";
    // A context of 0 is shown as 4,096. The pair 999 and 1000 marks where the first separator
    // appears, and 1048576 needs two.
    struct Case {
        uint32_t context;
        const wchar_t* shown;
    } cases[] = {{0, L"4,096"},    {4096, L"4,096"},     {512, L"512"},           {999, L"999"},
                 {1000, L"1,000"}, {131072, L"131,072"}, {1048576, L"1,048,576"}, {16777216, L"16,777,216"}};
    for (const Case& c : cases) {
        wchar_t text[generation_hint_capacity];
        generation_hint(c.context, thinking_off, text);
        EXPECT_EQ(text, head + c.shown + L" tokens. Thinking: off.");
    }
    wchar_t text[generation_hint_capacity];
    generation_hint(0, thinking_on, text);
    EXPECT_EQ(text, head + L"4,096 tokens. Thinking: on.");
    generation_hint(0, thinking_model, text);
    EXPECT_EQ(text, head + L"4,096 tokens. Thinking: model default.");
}

}  // namespace
