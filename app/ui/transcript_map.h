// Which stored turn and which code block of a reply a character of the transcript shows, for the
// copy commands; and text as the clipboard takes it. Portable.
#pragma once

#include "app/ui/rtf.h"

#include <cstddef>
#include <string>
#include <vector>

struct TranscriptMap {
    std::vector<long> turn_starts;           // the character where each stored turn's label begins
    long turns_end = 0;                      // the character after the last stored turn
    std::vector<CodeBlockSpan> code_blocks;  // in the order shown, at the control's characters
};

// Forgets turn `turn` and every later one, with their code blocks.
void transcript_map_truncate(TranscriptMap* map, size_t turn);
// The stored turn shown at character `at`, or -1 (the title, a reply still streaming).
long transcript_turn_at(const TranscriptMap& map, long at);
// The code block shown at character `at`, or null.
const CodeBlockSpan* transcript_code_at(const TranscriptMap& map, long at);

// `length` units of window text with every line end (CR LF, a lone CR or LF, and the rich edit's
// line-break character U+000B) as CR LF.
std::wstring clipboard_text(const wchar_t* text, size_t length);
