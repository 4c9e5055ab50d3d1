/*
 * Both lookups are binary searches, so the turn starts and the code blocks must stay in ascending
 * order. Truncation cuts both lists at the same character, which keeps them consistent with each
 * other.
 */
#include "app/ui/transcript_map.h"

#include <algorithm>

void transcript_map_truncate(TranscriptMap* map, size_t turn) {
    if (turn >= map->turn_starts.size()) return;
    // Read before the resize, which destroys this element.
    const long cut = map->turn_starts[turn];
    map->turn_starts.resize(turn);
    map->turns_end = cut;
    std::erase_if(map->code_blocks, [cut](const CodeBlockSpan& block) { return block.first >= cut; });
}

long transcript_turn_at(const TranscriptMap& map, long at) {
    if (map.turn_starts.empty() || at < map.turn_starts.front() || at >= map.turns_end) return -1;
    auto after = std::upper_bound(map.turn_starts.begin(), map.turn_starts.end(), at);
    // With starts 0, 40 and 90, character 40 finds the 90 at index 2 and gives turn 1.
    return static_cast<long>(after - map.turn_starts.begin()) - 1;
}

const CodeBlockSpan* transcript_code_at(const TranscriptMap& map, long at) {
    auto after = std::upper_bound(map.code_blocks.begin(), map.code_blocks.end(), at,
                                  [](long position, const CodeBlockSpan& block) { return position < block.first; });
    if (after == map.code_blocks.begin()) return nullptr;
    const CodeBlockSpan& block = *(after - 1);
    // The end is exclusive, so text between two blocks gives null.
    return at < block.end ? &block : nullptr;
}

std::wstring clipboard_text(const wchar_t* text, size_t length) {
    std::wstring out;
    out.reserve(length + length / 16);
    for (size_t i = 0; i < length; ++i) {
        wchar_t unit = text[i];
        if (unit == L'\r' || unit == L'\n' || unit == L'\v') {
            // Skips the LF of a pair, which would otherwise become a second line end.
            if (unit == L'\r' && i + 1 < length && text[i + 1] == L'\n') ++i;
            out += L"\r\n";
        } else {
            out += unit;
        }
    }
    return out;
}
