#include "protocol/context.h"
#include "protocol/protocol.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

namespace {

constexpr size_t line_limit = stream_line_capacity - 1;
constexpr char data_field[] = "data:";
constexpr size_t data_field_length = sizeof data_field - 1;
constexpr char done_payload[] = "[DONE]";
constexpr size_t done_payload_length = sizeof done_payload - 1;

int refuse(StreamParser* parser) {
    parser->failed = true;
    return 0;
}

// Keeps what an error event says before the stream is refused for it.
void note_error(StreamParser* parser, const cJSON* error) {
    parser->error_event = true;
    const cJSON* message = cJSON_IsObject(error) ? cJSON_GetObjectItemCaseSensitive(error, "message") : error;
    if (cJSON_IsString(message) && message->valuestring)
        engine_message_one_line(message->valuestring, strlen(message->valuestring), parser->error_message);
    parser->error_code = json_count(cJSON_GetObjectItemCaseSensitive(error, "code"));
}

// The finish event's reason and figures.
void note_finish(StreamParser* parser, const cJSON* event, const cJSON* first) {
    const cJSON* reason = cJSON_GetObjectItemCaseSensitive(first, "finish_reason");
    if (cJSON_IsString(reason) && reason->valuestring && strcmp(reason->valuestring, "length") == 0)
        parser->finish_length = true;
    const cJSON* timings = cJSON_GetObjectItemCaseSensitive(event, "timings");
    if (!cJSON_IsObject(timings)) return;
    ReplyTimings& t = parser->timings;
    t.present = true;
    t.prompt_n = json_count(cJSON_GetObjectItemCaseSensitive(timings, "prompt_n"));
    t.cache_n = json_count(cJSON_GetObjectItemCaseSensitive(timings, "cache_n"));
    t.predicted_n = json_count(cJSON_GetObjectItemCaseSensitive(timings, "predicted_n"));
    const cJSON* speed = cJSON_GetObjectItemCaseSensitive(timings, "predicted_per_second");
    t.predicted_per_second =
        cJSON_IsNumber(speed) && std::isfinite(speed->valuedouble) && speed->valuedouble >= 0
            ? speed->valuedouble
            : 0;
}

constexpr char think_open[] = "<think>";
constexpr size_t think_open_length = sizeof think_open - 1;
constexpr char think_close[] = "</think>";
constexpr size_t think_close_length = sizeof think_close - 1;

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// `text` without its leading white space.
std::string_view skip_blank(std::string_view text) {
    size_t at = 0;
    while (at < text.size() && blank(text[at]))
        ++at;
    return text.substr(at);
}

bool append_to(StreamParser* parser, HeapText* to, std::string_view text) {
    if (text.size() > reply_text_limit - to->size()) return false;
    if (to->append(text.data(), text.size())) return true;
    parser->out_of_memory = true;
    return false;
}

// Thinking, from the engine's own field or from inside the tags; white space before it is dropped.
bool add_thinking(StreamParser* parser, std::string_view text) {
    if (parser->reasoning.size() == 0) text = skip_blank(text);
    return append_to(parser, &parser->reasoning, text);
}

// The length of the longest end of `text` that begins `tag`, but is not all of it.
size_t tag_start_at_end(std::string_view text, std::string_view tag) {
    for (size_t n = std::min(text.size(), tag.size() - 1); n > 0; --n)
        if (text.substr(text.size() - n) == tag.substr(0, n)) return n;
    return 0;
}

// Content text, split into thinking and answer as it comes: only what might still be the start of a
// tag (or white space before one) is held back.
bool add_content(StreamParser* parser, std::string_view text) {
    HeapText& held = parser->held;
    for (;;) {
        switch (parser->split) {
            case ThinkSplit::lead: {
                if (!append_to(parser, &held, text)) return false;
                const std::string_view so_far(held.c_str(), held.size());
                const std::string_view start = skip_blank(so_far);
                const std::string_view open(think_open, think_open_length);
                if (start.size() < open.size() && open.substr(0, start.size()) == start) return true;
                if (start.substr(0, open.size()) != open) {
                    // An answer from its first byte, white space and all, as the engine sent it.
                    parser->split = ThinkSplit::answer;
                    const bool added = append_to(parser, &parser->reply, so_far);
                    held.clear();
                    return added;
                }
                held.erase_front(so_far.size() - start.size() + open.size());
                parser->split = ThinkSplit::thinking;
                text = {};
                continue;
            }
            case ThinkSplit::thinking: {
                // The held end of the thinking, and the new text after it, searched for the closing tag.
                if (!append_to(parser, &held, text)) return false;
                const std::string_view so_far(held.c_str(), held.size());
                const size_t close = so_far.find(std::string_view(think_close, think_close_length));
                if (close == std::string_view::npos) {
                    const size_t keep =
                        tag_start_at_end(so_far, std::string_view(think_close, think_close_length));
                    if (!add_thinking(parser, so_far.substr(0, so_far.size() - keep))) return false;
                    held.erase_front(so_far.size() - keep);
                    return true;
                }
                if (!add_thinking(parser, so_far.substr(0, close))) return false;
                held.erase_front(close + think_close_length);
                parser->split = ThinkSplit::answer_lead;
                text = {};
                continue;
            }
            case ThinkSplit::answer_lead: {
                if (!append_to(parser, &held, text)) return false;
                const std::string_view start = skip_blank(std::string_view(held.c_str(), held.size()));
                if (start.empty()) {
                    held.clear();
                    return true;
                }
                parser->split = ThinkSplit::answer;
                const bool added = append_to(parser, &parser->reply, start);
                held.clear();
                return added;
            }
            case ThinkSplit::answer:
                return append_to(parser, &parser->reply, text);
        }
        return false;
    }
}

// A string member of the delta: absent or null adds nothing; anything else but a string refuses.
bool delta_text(const cJSON* delta, const char* name, std::string_view* text) {
    *text = {};
    const cJSON* item = cJSON_IsObject(delta) ? cJSON_GetObjectItemCaseSensitive(delta, name) : nullptr;
    if (!item || cJSON_IsNull(item)) return true;
    if (!cJSON_IsString(item) || !item->valuestring) return false;
    *text = item->valuestring;
    return true;
}

void note_id(StreamParser* parser, const cJSON* event) {
    const cJSON* id = cJSON_GetObjectItemCaseSensitive(event, "id");
    if (parser->id[0] || !cJSON_IsString(id) || !id->valuestring) return;
    const size_t length = strlen(id->valuestring);
    if (length < sizeof parser->id) memcpy(parser->id, id->valuestring, length + 1);
}

void note_progress(StreamParser* parser, const cJSON* event) {
    const cJSON* progress = cJSON_GetObjectItemCaseSensitive(event, "prompt_progress");
    if (!cJSON_IsObject(progress)) return;
    parser->progress = true;
    parser->progress_total = json_count(cJSON_GetObjectItemCaseSensitive(progress, "total"));
    parser->progress_cache = json_count(cJSON_GetObjectItemCaseSensitive(progress, "cache"));
    parser->progress_processed = json_count(cJSON_GetObjectItemCaseSensitive(progress, "processed"));
}

// Adds the event's delta thinking and content to the reply; false refuses the stream.
bool accept_event(StreamParser* parser, const cJSON* event) {
    if (const cJSON* error = cJSON_GetObjectItemCaseSensitive(event, "error")) {
        note_error(parser, error);
        return false;
    }
    const cJSON* choices = cJSON_GetObjectItemCaseSensitive(event, "choices");
    if (!cJSON_IsArray(choices)) return false;
    note_id(parser, event);
    note_progress(parser, event);
    const cJSON* first = cJSON_GetArrayItem(choices, 0);
    if (cJSON_IsObject(first)) note_finish(parser, event, first);
    const cJSON* delta = cJSON_IsObject(first) ? cJSON_GetObjectItemCaseSensitive(first, "delta") : nullptr;
    std::string_view thinking, content;
    if (!delta_text(delta, "reasoning_content", &thinking) || !delta_text(delta, "content", &content))
        return false;
    return (thinking.empty() || add_thinking(parser, thinking)) &&
           (content.empty() || add_content(parser, content));
}

// One complete line without its LF (and CR); false refuses the stream. Only "data:" lines count:
// blank separators, comments and other fields are ignored.
bool process_line(StreamParser* parser, const char* line, size_t length) {
    if (length < data_field_length || memcmp(line, data_field, data_field_length) != 0) return true;
    const char* payload = line + data_field_length;
    size_t payload_length = length - data_field_length;
    if (payload_length > 0 && payload[0] == ' ') {
        ++payload;
        --payload_length;
    }
    if (payload_length == done_payload_length && memcmp(payload, done_payload, done_payload_length) == 0) {
        parser->done = true;
        return stream_settle(parser);
    }
    cJSON* event = json_parse_alone(payload, payload_length);
    if (!event) return false;
    bool accepted = accept_event(parser, event);
    cJSON_Delete(event);
    return accepted;
}

}  // namespace

// Whole runs of bytes up to the next LF are checked and copied at once, and each "data:" line costs
// one JSON parse.
int stream_feed(StreamParser* parser, const char* chunk, size_t length) {
    if (parser->failed) return 0;
    if (length > stream_body_limit - parser->received) return refuse(parser);
    parser->received += length;

    size_t position = 0;
    while (position < length) {
        if (parser->done) return 1;  // nothing after the "[DONE]" line is examined
        const char* rest = chunk + position;
        size_t available = length - position;
        const auto* newline = static_cast<const char*>(memchr(rest, '\n', available));
        size_t run = newline ? static_cast<size_t>(newline - rest) : available;
        if (memchr(rest, '\0', run) || run > line_limit - parser->line.size()) return refuse(parser);
        if (!parser->line.append(rest, run)) {
            parser->out_of_memory = true;
            return refuse(parser);
        }
        position += run;
        if (!newline) break;

        ++position;
        size_t line_length = parser->line.size();
        const char* line = parser->line.c_str();
        if (line_length > 0 && line[line_length - 1] == '\r') --line_length;
        const bool accepted = process_line(parser, line, line_length);
        parser->line.clear();
        if (!accepted) return refuse(parser);
    }
    return 1;
}

int stream_settle(StreamParser* parser) {
    const std::string_view held(parser->held.c_str(), parser->held.size());
    bool settled = true;
    switch (parser->split) {
        case ThinkSplit::lead:
            // Only white space, or the start of an opening tag that never came whole: an answer.
            settled = append_to(parser, &parser->reply, held);
            parser->split = ThinkSplit::answer;
            break;
        case ThinkSplit::thinking:
            settled = add_thinking(parser, held);  // part of a closing tag that never came whole
            break;
        default:
            break;
    }
    parser->held.clear();
    size_t length = parser->reasoning.size();
    while (length > 0 && blank(parser->reasoning.c_str()[length - 1]))
        --length;
    parser->reasoning.truncate(length);
    return settled;
}

ThinkParts think_split(const char* text, size_t length) {
    const std::string_view whole(text, length);
    const std::string_view start = skip_blank(whole);
    const std::string_view open(think_open, think_open_length);
    if (start.substr(0, open.size()) != open) return {0, 0, 0, length};
    const std::string_view after = skip_blank(start.substr(open.size()));
    size_t close = after.find(std::string_view(think_close, think_close_length));
    std::string_view thinking = after.substr(0, close);
    while (!thinking.empty() && blank(thinking.back()))
        thinking.remove_suffix(1);
    const std::string_view answer = close == std::string_view::npos
                                        ? std::string_view()
                                        : skip_blank(after.substr(close + think_close_length));
    return {static_cast<size_t>(thinking.data() - text), thinking.size(),
            answer.empty() ? length : static_cast<size_t>(answer.data() - text), answer.size()};
}

int progress_percent(int64_t total, int64_t cache, int64_t processed) {
    if (total <= cache) return 100;
    const int64_t done = std::clamp<int64_t>(processed - cache, 0, total - cache);
    // Counts stay below 9e15, so the product cannot overflow.
    return static_cast<int>(done * 100 / (total - cache));
}
