/*
 * Turns positions in the rich edit control into the stored turn, code block, thinking section,
 * file, version line or link shown there, by searching the spans a TranscriptMap holds in control
 * characters. Truncating that map cuts its lists at one common position, so the lookups stay
 * consistent with each other. The rest works on text without the map: choosing how far back a
 * batch reaches, finding where the finished blocks of a growing reply end, and wording headings,
 * file lines and clipboard text.
 */
#include "app/ui/transcript/transcript_map.h"

#include "protocol/utf8.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string_view>

uint64_t transcript_batch_first(const ChatHistory& history, uint64_t end) {
    // Turns are taken in pairs, so both bounds are rounded down to even: with 7 turns stored and
    // `end` 7, the batch ends before turn 6 and the unpaired last turn is not counted.
    end = std::min(end - end % 2, history.count - history.count % 2);
    uint64_t first = end, exchanges = 0, characters = 0;
    // Both minimums must be reached before it stops: 50 short exchanges holding 30,000 characters
    // keep it going back, until the text suffices or fewer than two turns are left.
    while (first >= 2 &&
           (exchanges < transcript_batch_exchanges || characters < transcript_batch_characters)) {
        first -= 2;
        ++exchanges;
        // UTF-8 continuation bytes (10xxxxxx) are skipped, so a two-byte letter counts as one
        // character.
        for (uint64_t turn = first; turn < first + 2; ++turn)
            for (const char* c = history.turns[turn].content; *c; ++c)
                characters += (static_cast<unsigned char>(*c) & 0xC0) != 0x80;
    }
    return first;
}

// A turn that is not shown leaves the map untouched. Spans that carry a turn number are dropped by
// it, the others by position.
void transcript_map_truncate(TranscriptMap* map, uint64_t turn) {
    if (turn < map->first_turn || turn - map->first_turn >= map->turn_starts.size()) return;
    // Read before the resize below, which removes this very entry.
    const long cut = map->turn_starts[turn - map->first_turn];
    map->turn_starts.resize(turn - map->first_turn);
    map->turns_end = cut;
    std::erase_if(map->code_blocks, [cut](const CodeBlockSpan& block) { return block.first >= cut; });
    std::erase_if(map->thinking, [turn](const ThinkingSpan& span) { return span.turn >= turn; });
    std::erase_if(map->attachments, [turn](const AttachmentSpan& span) { return span.turn >= turn; });
    std::erase_if(map->versions, [cut](const VersionSpan& span) { return span.first >= cut; });
    std::erase_if(map->links, [cut](const CommandLink& link) { return link.first >= cut; });
    if (map->actions_first >= cut) map->actions_first = map->actions_end = -1;
}

std::wstring thinking_heading(double seconds) {
    // Written as a negation so that a NaN gets the plain heading too, as do zero and negative
    // times.
    if (!(seconds > 0)) return L"Thinking";
    wchar_t text[48];
    swprintf(text, sizeof text / sizeof text[0], L"Thought for %.1f s", seconds);
    return text;
}

const ThinkingSpan* transcript_thinking_at(const TranscriptMap& map, long at) {
    for (const ThinkingSpan& span : map.thinking)
        if (at >= span.heading && at < span.end) return &span;
    return nullptr;
}

const AttachmentSpan* transcript_attachment_at(const TranscriptMap& map, long at) {
    // Unlike a thinking section or a link, the end counts as inside, so a caret just after the
    // file still finds it; where two files touch, the earlier one wins.
    for (const AttachmentSpan& span : map.attachments)
        if (at >= span.first && at <= span.end) return &span;
    return nullptr;
}

const VersionSpan* transcript_versions_at(const TranscriptMap& map, long at) {
    for (const VersionSpan& span : map.versions)
        if (at >= span.first && at <= span.end) return &span;
    return nullptr;
}

const CommandLink* transcript_link_at(const TranscriptMap& map, long at) {
    for (const CommandLink& link : map.links)
        if (at >= link.first && at < link.end) return &link;
    return nullptr;
}

long transcript_turn_at(const TranscriptMap& map, long at) {
    if (map.turn_starts.empty() || at < map.turn_starts.front() || at >= map.turns_end) return -1;
    // The first start beyond `at` is one past the turn wanted. With starts 10, 40, 90 and first
    // turn 4, position 40 gives index 2, so 4 + 2 - 1 = turn 5. The starts must be ascending.
    auto after = std::upper_bound(map.turn_starts.begin(), map.turn_starts.end(), at);
    return static_cast<long>(map.first_turn + (after - map.turn_starts.begin())) - 1;
}

long transcript_turn_start(const TranscriptMap& map, uint64_t turn) {
    if (turn < map.first_turn || turn - map.first_turn >= map.turn_starts.size()) return -1;
    return map.turn_starts[turn - map.first_turn];
}

const CodeBlockSpan* transcript_code_at(const TranscriptMap& map, long at) {
    // Relies on the blocks being in ascending order: the only candidate is the last one starting
    // at or before `at`, and its end then decides.
    auto after =
        std::upper_bound(map.code_blocks.begin(), map.code_blocks.end(), at,
                         [](long position, const CodeBlockSpan& block) { return position < block.first; });
    if (after == map.code_blocks.begin()) return nullptr;
    const CodeBlockSpan& block = *(after - 1);
    return at < block.end ? &block : nullptr;
}

namespace {

// A fence line: up to three spaces, then three or more backticks or tildes; gives its character and
// length and where the rest of the line starts, or 0.
char fence_of(std::string_view line, size_t* length, size_t* rest) {
    size_t at = 0;
    while (at < 3 && at < line.size() && line[at] == ' ')
        ++at;
    // After three spaces a fourth fails this test, so a line indented that far is no fence. The
    // outputs are written only on success.
    if (at == line.size() || (line[at] != '`' && line[at] != '~')) return 0;
    const char mark = line[at];
    size_t run = 0;
    while (at + run < line.size() && line[at + run] == mark)
        ++run;
    if (run < 3) return 0;
    *length = run;
    *rest = at + run;
    return mark;
}

bool blank(std::string_view line) {
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

// `scanned` is an offset kept between calls, so `text` must be the same reply from its beginning,
// only longer.
void reply_blocks_scan(ReplyBlocks* blocks, const char* text, size_t size) {
    while (blocks->scanned < size) {
        const char* end =
            static_cast<const char*>(memchr(text + blocks->scanned, '\n', size - blocks->scanned));
        if (!end) {
            // The first character of a line still being written already tells whether it starts a
            // block.
            const char first = text[blocks->scanned];
            // A space or tab may continue the block before, and a CR may be half of a blank line's
            // CR LF, so these wait for the whole line. For "a\n\nb" the end becomes 3 as soon as
            // "b" arrives.
            if (!blocks->fence && blocks->blank && first != ' ' && first != '\t' && first != '\r')
                blocks->end = blocks->scanned;
            // `scanned` stays at the line's start, so the next call reads the line again from
            // there.
            return;
        }
        const size_t start = blocks->scanned;
        const std::string_view line(text + start, static_cast<size_t>(end - text) - start);
        blocks->scanned = static_cast<size_t>(end - text) + 1;
        size_t length = 0, rest = 0;
        const char mark = fence_of(line, &length, &rest);
        if (blocks->fence) {
            // Only the opening character, at least as many times and with nothing after it, closes
            // the fence: "```" inside a block opened by "````" is code.
            if (mark == blocks->fence && length >= blocks->fence_length && blank(line.substr(rest)))
                blocks->fence = 0;
            // `blank` keeps the false set by the opening line, so blank lines within code never
            // end a block, and after the closing fence a new blank line is needed.
            continue;
        }
        const bool empty = blank(line);
        if (!empty && blocks->blank && line[0] != ' ' && line[0] != '\t') blocks->end = start;
        blocks->blank = empty;
        // A backtick fence's info string holds no backtick; otherwise the line is inline code.
        if (mark && (mark == '~' || line.substr(rest).find('`') == std::string_view::npos)) {
            blocks->fence = mark;
            blocks->fence_length = length;
        }
    }
}

std::wstring clipboard_text(const wchar_t* text, size_t length) {
    std::wstring out;
    out.reserve(length + length / 16);
    for (size_t i = 0; i < length; ++i) {
        wchar_t unit = text[i];
        if (unit == L'\r' || unit == L'\n' || unit == L'\v') {
            // The LF of a pair is skipped, so CR LF gives one line end, while CR CR LF gives two.
            if (unit == L'\r' && i + 1 < length && text[i + 1] == L'\n') ++i;
            out += L"\r\n";
        } else {
            out += unit;
        }
    }
    return out;
}

void attachment_display_name(const char* name, wchar_t (&out)[attachment_name_limit + 1]) {
    static_assert(sizeof(wchar_t) == sizeof(utf16_unit) || sizeof(wchar_t) == 4);
    utf16_unit units[attachment_name_limit + 1];
    if (!utf8_to_utf16(name, strlen(name), units, attachment_name_limit + 1)) {
        wcscpy(out, L"?");
        return;
    }
    size_t i = 0;
    // Copied unit by unit because wchar_t may be four bytes wide; a surrogate pair then still
    // takes two elements, which keeps the name within the same limit.
    for (; units[i]; ++i)
        out[i] = static_cast<wchar_t>(units[i]);
    out[i] = L'\0';
}

void count_text(uint64_t value, wchar_t (&text)[32]) {
    wchar_t digits[32];
    swprintf(digits, 32, L"%llu", static_cast<unsigned long long>(value));
    const size_t length = wcslen(digits);
    size_t out = 0;
    for (size_t i = 0; i < length; ++i) {
        // A comma goes in where the digits left are a multiple of three: in 262144 that is at
        // index 3. The largest value has 20 digits and 6 commas, which fits the 32 elements.
        if (i > 0 && (length - i) % 3 == 0) text[out++] = L',';
        text[out++] = digits[i];
    }
    text[out] = L'\0';
}

void attachment_line(const Attachment& file, uint32_t width, uint32_t height, bool missing,
                     wchar_t (&line)[attach_line_capacity]) {
    wchar_t name[attachment_name_limit + 1], bytes[32];
    attachment_display_name(file.name, name);
    const wchar_t* gone = missing ? L" (file missing)" : L"";
    if (attachment_kind_of(file.type) == AttachmentKind::picture) {
        if (width && height && !missing)
            swprintf(line, attach_line_capacity, L"[picture: %ls, %u x %u]", name, width, height);
        else
            swprintf(line, attach_line_capacity, L"[picture: %ls]%ls", name, gone);
        return;
    }
    count_text(file.bytes, bytes);
    swprintf(line, attach_line_capacity, L"[file: %ls, %ls bytes]%ls", name, bytes, gone);
}
