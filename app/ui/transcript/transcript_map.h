// Which stored turn and which code block of a reply a character of the transcript shows, for the
// copy commands; and text as the clipboard takes it. Portable.
#pragma once

#include "app/ui/transcript/rtf.h"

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

// Where the complete blocks of a reply that is still streaming end, found line by line as its text
// grows: at a line that starts in the first column after a blank line, outside fenced code (its
// first character is enough). Such a line cannot belong to the blocks before it, so those show the
// same alone as in the whole reply.
struct ReplyBlocks {
    size_t end = 0;      // the blocks before this byte are complete
    size_t scanned = 0;  // the complete lines before this byte have been read
    bool blank = false;  // the last line read was blank, outside fenced code
    char fence = 0;      // inside fenced code opened by this character
    size_t fence_length = 0;
};
// Reads the lines of `text` (the reply so far) that the last call did not complete.
void reply_blocks_scan(ReplyBlocks* blocks, const char* text, size_t size);

// `length` units of window text with every line end (CR LF, a lone CR or LF, and the rich edit's
// line-break character U+000B) as CR LF.
std::wstring clipboard_text(const wchar_t* text, size_t length);
