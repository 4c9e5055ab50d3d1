/*
 * Turns text typed for a generation row into a stored setting, and stored settings back into text.
 * Typed text enters through generation_accept, which checks it before writing a single field. The
 * Thinking row relies on one table that serves parsing, the list and the hint alike. The functions
 * keep no state between calls and depend only on their arguments and constants.
 */
#include "app/ui/library/generation_rules.h"

#include "protocol/context.h"

#include <cmath>
#include <cwchar>
#include <cwctype>
#include <initializer_list>

// The added half makes the truncating cast round to the nearest hundredth, for values from zero
// up. 0.29 is held slightly low, so a bare cast of its product with 100 can give 28; here about
// 29.5 is cut to 29.
int hundredths(double value) {
    return static_cast<int>(std::fma(value, 100.0, 0.5));
}

double rounded_to_hundredths(double value) {
    return hundredths(value) / 100.0;
}

namespace {

struct ThinkingValue {
    int32_t thinking;
    const wchar_t* name;
    const wchar_t* word;  // typed as well as the name
    const wchar_t* hint;  // in the text under the values
};
constexpr ThinkingValue thinking_values[] = {
    {thinking_off, L"Off", L"off", L"off"},
    {thinking_on, L"On", L"on", L"on"},
    {thinking_model, L"Model default", L"model", L"model default"},
};

const ThinkingValue& thinking_value(int32_t thinking) {
    for (const ThinkingValue& value : thinking_values)
        if (value.thinking == thinking) return value;
    // An unknown number reads as Off, so callers get a usable entry whatever was stored.
    return thinking_values[0];
}

// The first `length` units of `typed` are `word`, whatever the case of its ASCII letters.
bool same_letters(const wchar_t* typed, size_t length, const wchar_t* word) {
    // The typed part need not end with a null, so equal lengths are required before the letters
    // are compared.
    if (wcslen(word) != length) return false;
    for (size_t i = 0; i < length; ++i)
        if (towlower(typed[i]) != towlower(word[i])) return false;
    return true;
}

}  // namespace

const wchar_t* thinking_name(int32_t thinking) {
    return thinking_value(thinking).name;
}

bool generation_accept(int row, const wchar_t* text, GenerationSettings* settings) {
    if (row == row_thinking) {
        // Typed as shown, or as its first word; the case does not matter, nor spaces at either end.
        const wchar_t* start = text;
        while (*start == L' ')
            ++start;
        size_t length = wcslen(start);
        while (length > 0 && start[length - 1] == L' ')
            --length;
        for (const ThinkingValue& value : thinking_values) {
            for (const wchar_t* word : {value.name, value.word}) {
                if (same_letters(start, length, word)) {
                    settings->thinking = value.thinking;
                    return true;
                }
            }
        }
        return false;
    }
    wchar_t* end = nullptr;
    double value = wcstod(text, &end);
    // Refuses empty text, anything left after the number (even a trailing space), and the
    // infinities and NaN that wcstod can parse.
    if (end == text || *end != L'\0' || !std::isfinite(value)) return false;
    switch (row) {
        case row_max_tokens:
            // The range is tested first, so the cast to int cannot overflow. The cast then refuses
            // fractions: 512.5 fails, while 1e3 passes as 1000.
            if (value < generation_tokens_least || value > generation_tokens_most ||
                value != static_cast<double>(static_cast<int>(value)))
                return false;
            settings->max_tokens = static_cast<int32_t>(value);
            return true;
        case row_temperature:
            // The limits are kept in hundredths and tested before rounding, so with a limit of 2
            // an entry of 2.004 is refused, not rounded down.
            if (value < generation_temperature_least / 100.0 || value > generation_temperature_most / 100.0)
                return false;
            settings->temperature = rounded_to_hundredths(value);
            return true;
        case row_top_p:
            if (value < generation_top_p_least / 100.0 || value > generation_top_p_most / 100.0) return false;
            settings->top_p = rounded_to_hundredths(value);
            return true;
        default:
            return false;
    }
}

void generation_value_text(const GenerationSettings& settings, int row, wchar_t (&text)[40]) {
    if (row == row_thinking)
        swprintf(text, 40, L"%ls", thinking_name(settings.thinking));
    else if (row == row_max_tokens)
        swprintf(text, 40, L"%d", settings.max_tokens);
    else
        swprintf(text, 40, L"%.2f", row == row_temperature ? settings.temperature : settings.top_p);
}

void generation_hint(uint32_t context_tokens, int32_t thinking, wchar_t (&text)[generation_hint_capacity]) {
    uint32_t tokens = context_tokens ? context_tokens : context_default_tokens;
    // Thousands set apart as in the rest of the text, whatever the system's locale.
    wchar_t number[16];
    // Groups after the first are padded to three digits: 1048576 gives 1, 048 and 576, shown as
    // 1,048,576. The longest 32-bit number takes 13 characters and fits.
    if (tokens >= 1000000)
        swprintf(number, 16, L"%u,%03u,%03u", tokens / 1000000, tokens / 1000 % 1000, tokens % 1000);
    else if (tokens >= 1000)
        swprintf(number, 16, L"%u,%03u", tokens / 1000, tokens % 1000);
    else
        swprintf(number, 16, L"%u", tokens);
    swprintf(
        text, generation_hint_capacity,
        L"Double-click a value or press Enter to edit.\r\nEnter saves; Escape cancels.\r\n\r\nApplies to "
        L"the next message. Settings are saved on this computer.\r\n\r\nContext: %ls tokens. Thinking: %ls.",
        number, thinking_value(thinking).hint);
}
