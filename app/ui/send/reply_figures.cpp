/*
 * Formats the log lines about an exchange and keeps a table of context use, searched linearly by
 * chat id. Updates look a chat up before adding it, so each id has at most one row.
 */
#include "app/ui/send/reply_figures.h"

#include <cstring>
#include <cwchar>

void reply_line(bool stopped, double seconds, double first_text_seconds, const ReplyTimings& timings,
                wchar_t (&line)[reply_line_capacity]) {
    int written =
        swprintf(line, reply_line_capacity, L"%ls in %.2f s. First text: %.2f s.",
                 stopped ? L"Stopped; partial reply saved" : L"Reply received", seconds, first_text_seconds);
    // A failed swprintf returns a negative count, which would put this write before the buffer. On
    // success the count leaves out the terminator, so the speed overwrites it and the text runs
    // on.
    if (written > 0 && timings.present && timings.predicted_per_second > 0)
        swprintf(line + written, reply_line_capacity - static_cast<size_t>(written), L" %.1f tokens/s.",
                 timings.predicted_per_second);
}

void left_out_line(uint32_t sent, uint32_t total, wchar_t (&line)[reply_line_capacity]) {
    swprintf(line, reply_line_capacity,
             L"Older messages were left out to fit the model's context: sent the last %u of %u %ls.", sent, total,
             total == 1 ? L"exchange" : L"exchanges");
}

uint32_t context_used(const ReplyTimings& timings) {
    int64_t used = timings.prompt_n + timings.cache_n + timings.predicted_n;
    // Counts of 100, 900 and 50 give 1050; the clamps at 0 and INT32_MAX keep the cast from
    // wrapping.
    return used <= 0 ? 0 : used >= INT32_MAX ? INT32_MAX : static_cast<uint32_t>(used);
}

void reply_figure_set(ReplyFigures* figures, const char* chat, uint32_t used, uint32_t size) {
    ChatFigure* row = const_cast<ChatFigure*>(reply_figure_find(*figures, chat));
    if (!row) {
        ChatFigure added{};
        // The length is tested before the push, so an id too long for strcpy, terminator included,
        // leaves no blank row behind.
        if (strlen(chat) >= storage_id_capacity || !figures->rows.push(added)) return;
        row = &figures->rows[figures->rows.size() - 1];
        strcpy(row->chat, chat);
    }
    row->used = used;
    row->size = size;
}

void reply_figure_forget(ReplyFigures* figures, const char* chat) {
    for (size_t i = 0; i < figures->rows.size(); ++i) {
        if (strcmp(figures->rows[i].chat, chat) != 0) continue;
        // No second row can match, so the loop ends before the erase could upset its index.
        figures->rows.erase(i);
        return;
    }
}

const ChatFigure* reply_figure_find(const ReplyFigures& figures, const char* chat) {
    for (const ChatFigure& row : figures.rows)
        if (strcmp(row.chat, chat) == 0) return &row;
    return nullptr;
}
