#include "protocol/context.h"
#include "protocol/protocol.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstring>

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

// Adds the event's delta content to the reply; false refuses the stream.
bool accept_event(StreamParser* parser, const cJSON* event) {
    if (const cJSON* error = cJSON_GetObjectItemCaseSensitive(event, "error")) {
        note_error(parser, error);
        return false;
    }
    const cJSON* choices = cJSON_GetObjectItemCaseSensitive(event, "choices");
    if (!cJSON_IsArray(choices)) return false;
    const cJSON* first = cJSON_GetArrayItem(choices, 0);
    if (cJSON_IsObject(first)) note_finish(parser, event, first);
    const cJSON* delta = cJSON_IsObject(first) ? cJSON_GetObjectItemCaseSensitive(first, "delta") : nullptr;
    const cJSON* content =
        cJSON_IsObject(delta) ? cJSON_GetObjectItemCaseSensitive(delta, "content") : nullptr;
    if (!content || cJSON_IsNull(content)) return true;
    if (!cJSON_IsString(content) || !content->valuestring) return false;
    size_t length = strlen(content->valuestring);
    if (length > reply_text_limit - parser->reply.size()) return false;
    if (parser->reply.append(content->valuestring, length)) return true;
    parser->out_of_memory = true;
    return false;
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
        return true;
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
