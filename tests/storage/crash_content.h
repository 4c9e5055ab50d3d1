// The content of save number K in the crash test, shared by the saving child and the checking test.
// Every save differs in turn count, turn sizes and draft, so the file grows and shrinks from one
// save to the next (about 5 KB to 125 KB), and every sentence carries K and its turn, so a file
// mixed from two saves cannot pass as either.
#pragma once

#include "app/storage/rules.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

struct CrashContent {
    std::string title;
    std::vector<std::string> turns;  // user first, then alternating
    std::string draft;
};

inline constexpr size_t crash_min_total = 4000;
inline constexpr size_t crash_max_total = 100000;
inline constexpr size_t crash_max_exchanges = 16;
inline constexpr size_t crash_max_draft = 16384;
inline constexpr size_t crash_min_turn = 24;
inline constexpr size_t crash_max_turn = 60000;

inline uint64_t crash_mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15u;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
    return x ^ (x >> 31);
}

// Prose with the escapes a JSON writer must get right: quotes, backslashes, line breaks, tabs,
// two- to four-byte UTF-8.
inline constexpr const char* crash_sentences[] = {
    "The quantised model keeps most of its accuracy while using a quarter of the memory. ",
    "Write the file to a temporary name first, then rename it over the old one.\n",
    "She said \"keep the draft\" and closed the laptop. ",
    "Paths like C:\\Users\\Jos\xc3\xa9\\AppData\\Local need escaping in JSON. ",
    "Caf\xc3\xa9, na\xc3\xafve, \xc3\xbc"
    "ber, \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e and \xf0\x9f\x98\x80 "
    "all travel as UTF-8. ",
    "Column one\tcolumn two\tcolumn three\n",
    "A context of 4096 tokens holds roughly three thousand words of conversation. ",
    "If the power fails halfway, the previous version must still be there. ",
    "```\nint main() { return 0; }\n```\n",
    "Summarise the meeting notes in five bullet points, please. ",
};

// Exactly `length` bytes (one or two fewer where a multi-byte character would be cut).
inline std::string crash_text(uint64_t k, const char* kind, uint64_t part, size_t length) {
    std::string text;
    char mark[96];
    uint64_t pick = crash_mix(k * 131 + part);
    constexpr size_t sentence_count = sizeof crash_sentences / sizeof crash_sentences[0];
    for (uint64_t i = 0; text.size() < length; ++i) {
        if (i % 3 == 0) {
            snprintf(mark, sizeof mark, "[save %" PRIu64 ", %s %" PRIu64 ", sentence %" PRIu64 "] ", k, kind,
                     part, i);
            text += mark;
        }
        text += crash_sentences[(pick + i * 7) % sentence_count];
    }
    size_t end = length;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

inline CrashContent crash_content(uint64_t k) {
    CrashContent content;
    content.title = "save " + std::to_string(k);
    uint64_t h = crash_mix(k);
    size_t turn_count = 2 * (1 + h % crash_max_exchanges);
    size_t total = crash_min_total + (h >> 8) % (crash_max_total - crash_min_total + 1);
    uint64_t weights[2 * crash_max_exchanges];
    uint64_t weight_sum = 0;
    for (size_t i = 0; i < turn_count; ++i) {
        weights[i] = 1 + crash_mix(h + i) % 4;
        weight_sum += weights[i];
    }
    for (size_t i = 0; i < turn_count; ++i) {
        size_t size = static_cast<size_t>(total * weights[i] / weight_sum);
        size = size < crash_min_turn ? crash_min_turn : size > crash_max_turn ? crash_max_turn : size;
        content.turns.push_back(crash_text(k, i % 2 ? "assistant turn" : "user turn", i + 1, size));
    }
    content.draft = crash_text(k, "draft", 0, (h >> 32) % (crash_max_draft + 1));
    return content;
}

// Replaces the title, history and draft of `chat`, keeping its identifier and workspace.
inline bool crash_fill(Chat* chat, const CrashContent& content) {
    if (content.title.size() > chat_title_limit || content.draft.size() > chat_draft_limit) return false;
    history_clear(&chat->history);
    memcpy(chat->title, content.title.c_str(), content.title.size() + 1);
    if (!chat->draft.assign(content.draft.data(), content.draft.size())) return false;
    for (size_t i = 0; i < content.turns.size(); ++i) {
        if (!history_append(&chat->history, i % 2 ? role_assistant : role_user, content.turns[i].c_str()))
            return false;
    }
    return true;
}

// K from a title "save K"; false for any other title.
inline bool crash_save_number(const char* title, uint64_t* k) {
    constexpr char prefix[] = "save ";
    if (strncmp(title, prefix, sizeof prefix - 1) != 0) return false;
    const char* digits = title + sizeof prefix - 1;
    if (*digits < '1' || *digits > '9') return false;
    uint64_t value = 0;
    for (const char* p = digits; *p; ++p) {
        if (*p < '0' || *p > '9' || value > (UINT64_MAX - 9) / 10) return false;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    *k = value;
    return true;
}
