// Which stored turn and which code block of a reply a character of the transcript shows, for the
// copy commands; and text as the clipboard takes it. Portable.
#pragma once

#include "app/ui/transcript/rtf.h"
#include "protocol/attachment.h"
#include "protocol/protocol.h"

#include <cstddef>
#include <string>
#include <vector>

// A long chat is shown from its newest exchanges back, a batch at a time: each batch is at least 50
// exchanges, and as many more as fill 200,000 characters of text.
inline constexpr uint64_t transcript_batch_exchanges = 50;
inline constexpr uint64_t transcript_batch_characters = 200000;

// The first turn of the batch that ends before turn `end` (the start of an exchange): 0 when the
// exchanges before it make one batch or less.
uint64_t transcript_batch_first(const ChatHistory& history, uint64_t end);

// A reply's thinking as shown: its heading, a link that folds and unfolds it, and its text when
// unfolded; the control's characters.
struct ThinkingSpan {
    uint64_t turn = 0;
    long heading = 0;      // the heading's first character
    long heading_end = 0;  // after its last, before its paragraph mark
    long end = 0;          // after the section
};

// "Thought for 12.3 s" for a thinking timed as it streamed; "Thinking" for one read from the chat
// file (`seconds` 0), whose time was not kept.
std::wstring thinking_heading(double seconds);

// A message's file as shown: its thumbnail or its line.
struct AttachmentSpan {
    uint64_t turn = 0;
    uint32_t index = 0;  // of the turn's attachments
    long first = 0;
    long end = 0;
};

// A point of the chat with versions, as shown: the "< 2 / 3 >" line under its turn.
struct VersionSpan {
    uint64_t position = 0;  // the turn the versions start at; the chat's turn count for its end
    long first = 0;
    long end = 0;
};

// A link under a turn that gives a command of the window (ids.h): the arrows of a version line,
// Regenerate and Continue.
struct CommandLink {
    int command = 0;
    long first = 0;
    long end = 0;
};

struct TranscriptMap {
    uint64_t first_turn = 0;                  // the stored turns before it are not shown
    long earlier_end = 0;                     // the "Show earlier messages" line, from 0; 0 when none
    std::vector<long> turn_starts;            // where each shown turn's label begins, from `first_turn`
    long turns_end = 0;                       // the character after the last stored turn
    std::vector<CodeBlockSpan> code_blocks;   // in the order shown, at the control's characters
    std::vector<ThinkingSpan> thinking;       // in the order shown
    std::vector<AttachmentSpan> attachments;  // in the order shown
    std::vector<VersionSpan> versions;        // in the order shown
    std::vector<CommandLink> links;           // in the order shown
    long actions_first = -1;                  // the last reply's Regenerate and Continue, with the
    long actions_end = -1;                    // space before them; -1 when not shown
};

// Forgets stored turn `turn` and every later one, with their code blocks.
void transcript_map_truncate(TranscriptMap* map, uint64_t turn);
// The stored turn shown at character `at`, or -1 (the title, a reply still streaming).
long transcript_turn_at(const TranscriptMap& map, long at);
// Where stored turn `turn` is shown, or -1 when it is not.
long transcript_turn_start(const TranscriptMap& map, uint64_t turn);
// The code block shown at character `at`, or null.
const CodeBlockSpan* transcript_code_at(const TranscriptMap& map, long at);
// The thinking section shown at character `at` (its heading or text), or null.
const ThinkingSpan* transcript_thinking_at(const TranscriptMap& map, long at);
// The file shown at character `at`, or null.
const AttachmentSpan* transcript_attachment_at(const TranscriptMap& map, long at);
// The version line at character `at`, or null.
const VersionSpan* transcript_versions_at(const TranscriptMap& map, long at);
// The link at character `at`, or null.
const CommandLink* transcript_link_at(const TranscriptMap& map, long at);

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

// --- A message's files as the window names them ------------------------------------------------------
inline constexpr size_t attach_line_capacity = attachment_name_limit + 160;
// A file's display name as window text; "?" should it ever not convert.
void attachment_display_name(const char* name, wchar_t (&out)[attachment_name_limit + 1]);
// 262,144 as the window's texts write numbers.
void count_text(uint64_t value, wchar_t (&text)[32]);
// The transcript's line for a file it does not show as a picture: "[file: NAME, N bytes]",
// "[picture: NAME, W x H]" (without the size when it is not known: 0), and " (file missing)" after
// either when the stored file is gone.
void attachment_line(const Attachment& file, uint32_t width, uint32_t height, bool missing,
                     wchar_t (&line)[attach_line_capacity]);
