// What the window says about a reply beyond its text: the reply line with the engine's speed, the
// line for exchanges left out of a request, and each chat's context use after its last reply in this
// run, shown in the status bar. Portable.
#pragma once

#include "app/storage/rules.h"
#include "protocol/protocol.h"

#include <cstddef>
#include <cstdint>

inline constexpr size_t reply_line_capacity = 160;

// "Reply received in S s. First text: F s." (or "Stopped; partial reply saved in ..."), ending with
// " T tokens/s." when the engine sent its figures.
void reply_line(bool stopped, double seconds, double first_text_seconds, const ReplyTimings& timings,
                wchar_t (&line)[reply_line_capacity]);

// "Older messages were left out to fit the model's context: sent the last N of M exchanges."
void left_out_line(uint32_t sent, uint32_t total, wchar_t (&line)[reply_line_capacity]);

// Tokens the context holds after a reply: the prompt's, reused and new, and the reply's.
uint32_t context_used(const ReplyTimings& timings);

struct ChatFigure {
    char chat[storage_id_capacity];
    uint32_t used;
    uint32_t size;
};

// One figure per chat that has had a reply in this run.
struct ReplyFigures {
    HeapArray<ChatFigure> rows;
};

// A chat's figure when memory allows (the status bar goes without it otherwise).
void reply_figure_set(ReplyFigures* figures, const char* chat, uint32_t used, uint32_t size);
// The chat's figure no longer holds: the turns shown are not those its last reply was made of.
void reply_figure_forget(ReplyFigures* figures, const char* chat);
// Null when no reply of that chat has said its figures in this run.
const ChatFigure* reply_figure_find(const ReplyFigures& figures, const char* chat);

inline constexpr wchar_t reply_text_length_limit[] = L"The reply reached the response token limit.";
inline constexpr wchar_t reply_text_context_full[] =
    L"The reply filled the model's context; the partial reply was saved.";
