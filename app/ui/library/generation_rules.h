// The rules of the generation editor, apart from the window: which typed values are accepted and
// how they are rounded and stored. Portable.
#pragma once

#include "protocol/protocol.h"

enum GenerationRow : int { row_max_tokens = 0, row_temperature = 1, row_top_p = 2, row_thinking = 3 };
inline constexpr int generation_row_count = 4;

// The Thinking row's values as shown and typed: "Off", "On", "Model default".
const wchar_t* thinking_name(int32_t thinking);

// value x 100 + 0.5 as one fused multiply-add, truncated: hundredths as stored.
int hundredths(double value);
double rounded_to_hundredths(double value);

// Parses `text` as wcstod does (the Thinking row: one of its names in any case, or "model") and
// applies it to `settings` when it meets the row's rule; false (and `settings` unchanged) otherwise.
bool generation_accept(int row, const wchar_t* text, GenerationSettings* settings);

// The value shown for a row: "%d", "%.2f" or the Thinking row's name.
void generation_value_text(const GenerationSettings& settings, int row, wchar_t (&text)[40]);

inline constexpr size_t generation_hint_capacity = 256;

// The text under the generation values, naming the context the next message is fitted to (the
// engine's own size, or the 4,096 assumed while it has not said: 0) and whether the model thinks.
void generation_hint(uint32_t context_tokens, int32_t thinking, wchar_t (&text)[generation_hint_capacity]);
