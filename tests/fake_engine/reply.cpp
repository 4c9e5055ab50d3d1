#include "tests/fake_engine/reply.h"

#include <cinttypes>
#include <cstdio>

namespace fake_engine {

namespace {

constexpr std::string_view system_fingerprint = "b10470-7b1db3d3";
// Figures for the timings object: a small model on a CPU.
constexpr double prompt_ms_per_token = 2.5;
constexpr double predicted_ms_per_token = 20.0;

struct ErrorText {
    int64_t status;
    std::string_view message;
    std::string_view type;
};

constexpr ErrorText error_texts[] = {
    {400, "request (5000 tokens) exceeds the available context size (4096 tokens), try increasing it",
     "exceed_context_size_error"},
    {401, "Invalid API Key", "authentication_error"},
    {404, "File Not Found", "not_found_error"},
    {500, "Internal server error", "server_error"},
    {501, "This server does not support this request", "not_supported_error"},
    {503, "Loading model", "unavailable_error"},
};
constexpr ErrorText other_error = {0, "The test engine failed this request", "server_error"};
constexpr ErrorText stream_error = {500, "Failed to parse the model output", "server_error"};

void append_number(std::string* out, int64_t n) {
    char text[32];
    snprintf(text, sizeof text, "%" PRId64, n);
    *out += text;
}

void append_decimal(std::string* out, double d) {
    char text[64];
    snprintf(text, sizeof text, "%.3f", d);
    *out += text;
}

void append_usage(std::string* out, int64_t prompt_tokens, int64_t completion_tokens) {
    *out += "{\"completion_tokens\":";
    append_number(out, completion_tokens);
    *out += ",\"prompt_tokens\":";
    append_number(out, prompt_tokens);
    *out += ",\"total_tokens\":";
    append_number(out, prompt_tokens + completion_tokens);
    *out += "}";
}

void append_timings(std::string* out, int64_t prompt_tokens, int64_t predicted_tokens) {
    double prompt_ms = static_cast<double>(prompt_tokens) * prompt_ms_per_token;
    double predicted_ms = static_cast<double>(predicted_tokens) * predicted_ms_per_token;
    *out += "{\"cache_n\":0,\"prompt_n\":";
    append_number(out, prompt_tokens);
    *out += ",\"prompt_ms\":";
    append_decimal(out, prompt_ms);
    *out += ",\"prompt_per_token_ms\":";
    append_decimal(out, prompt_ms_per_token);
    *out += ",\"prompt_per_second\":";
    append_decimal(out, 1000.0 / prompt_ms_per_token);
    *out += ",\"predicted_n\":";
    append_number(out, predicted_tokens);
    *out += ",\"predicted_ms\":";
    append_decimal(out, predicted_ms);
    *out += ",\"predicted_per_token_ms\":";
    append_decimal(out, predicted_ms_per_token);
    *out += ",\"predicted_per_second\":";
    append_decimal(out, 1000.0 / predicted_ms_per_token);
    *out += "}";
}

// One chunk object of a stream; `choices` is the whole array, `extra` follows the last member.
std::string chunk_json(const ReplyIds& ids, std::string_view choices, std::string_view extra) {
    std::string json = "{\"choices\":";
    json += choices;
    json += ",\"created\":";
    append_number(&json, ids.created);
    json += ",\"id\":";
    append_json_string(&json, ids.id);
    json += ",\"model\":";
    append_json_string(&json, ids.model);
    json += ",\"system_fingerprint\":\"";
    json += system_fingerprint;
    json += "\",\"object\":\"chat.completion.chunk\"";
    json += extra;
    json += "}";
    return json;
}

std::string chat_error(const EngineSettings& settings, const ErrorText& text) {
    return error_json(text.status,
                      settings.chat_error_message.empty() ? text.message : settings.chat_error_message,
                      settings.chat_error_type.empty() ? text.type : settings.chat_error_type);
}

struct StreamBuilder {
    StreamPlan plan;
    std::vector<size_t> piece_ends;
    std::string_view eol;

    void add(std::string_view piece) {
        if (piece.empty()) return;  // an empty chunk would end the chunked body
        plan.bytes += piece;
        piece_ends.push_back(plan.bytes.size());
    }
    void add_event(std::string_view json) {
        std::string event = "data: ";
        event += json;
        event += eol;
        event += eol;
        add(event);
    }
};

}  // namespace

void append_json_string(std::string* out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out->push_back('"');
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                *out += "\\\"";
                break;
            case '\\':
                *out += "\\\\";
                break;
            case '\n':
                *out += "\\n";
                break;
            case '\r':
                *out += "\\r";
                break;
            case '\t':
                *out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    *out += "\\u00";
                    out->push_back(hex[byte >> 4]);
                    out->push_back(hex[byte & 15]);
                } else {
                    out->push_back(c);
                }
        }
    }
    out->push_back('"');
}

std::string reply_content(const EngineSettings& settings) {
    std::string content;
    content.reserve(settings.reply.size() * static_cast<size_t>(settings.reply_repeat));
    for (int64_t i = 0; i < settings.reply_repeat; ++i)
        content += settings.reply;
    return content;
}

std::vector<std::string_view> content_deltas(std::string_view content, int64_t token_bytes) {
    auto continuation = [&](size_t at) { return (static_cast<unsigned char>(content[at]) & 0xC0) == 0x80; };
    auto step = static_cast<size_t>(token_bytes < 1 ? 1 : token_bytes);
    std::vector<std::string_view> deltas;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.size() - start <= step ? content.size() : start + step;
        while (end < content.size() && end > start && continuation(end))
            --end;
        if (end == start) {  // one character longer than a token: take all of it
            end = start + step;
            while (end < content.size() && continuation(end))
                ++end;
        }
        deltas.push_back(content.substr(start, end - start));
        start = end;
    }
    return deltas;
}

std::string complete_body(const EngineSettings& settings, const ReplyIds& ids) {
    if (settings.has_body) return settings.body;
    std::string content = reply_content(settings);
    auto completion_tokens = static_cast<int64_t>(content_deltas(content, settings.token_bytes).size());

    std::string body = "{\"choices\":[{\"finish_reason\":";
    append_json_string(&body, settings.finish_reason);
    body += ",\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":";
    append_json_string(&body, content);
    body += "}}],\"created\":";
    append_number(&body, ids.created);
    body += ",\"model\":";
    append_json_string(&body, ids.model);
    body += ",\"system_fingerprint\":\"";
    body += system_fingerprint;
    body += "\",\"object\":\"chat.completion\",\"usage\":";
    append_usage(&body, ids.prompt_tokens, completion_tokens);
    body += ",\"id\":";
    append_json_string(&body, ids.id);
    body += ",\"timings\":";
    append_timings(&body, ids.prompt_tokens, completion_tokens);
    body += "}";

    size_t unpadded = body.size() + settings.trailing.size();
    if (static_cast<uint64_t>(settings.body_pad) > unpadded)
        body.append(static_cast<size_t>(settings.body_pad) - unpadded, ' ');
    body += settings.trailing;
    return body;
}

std::string error_json(int64_t code, std::string_view message, std::string_view type) {
    std::string json = "{\"error\":{\"code\":";
    append_number(&json, code);
    json += ",\"message\":";
    append_json_string(&json, message);
    json += ",\"type\":";
    append_json_string(&json, type);
    json += "}}";
    return json;
}

std::string chat_error_body(const EngineSettings& settings) {
    ErrorText text = other_error;
    for (const ErrorText& t : error_texts)
        if (t.status == settings.chat_status) text = t;
    text.status = settings.chat_status;
    return chat_error(settings, text);
}

StreamPlan stream_plan(const EngineSettings& settings, const ReplyIds& ids, bool usage_event) {
    StreamBuilder b;
    b.eol = settings.crlf ? "\r\n" : "\n";
    b.plan.end = StreamEnd::finish;
    std::string content = reply_content(settings);
    std::vector<std::string_view> deltas = content_deltas(content, settings.token_bytes);
    auto count = static_cast<int64_t>(deltas.size());

    b.add_event(chunk_json(
        ids, "[{\"finish_reason\":null,\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":null}}]",
        ""));
    bool ended = false;
    for (int64_t sent = 0; !ended; ++sent) {
        if (settings.raw_after == sent) {
            std::string raw = settings.raw_prefix;
            for (int64_t i = 0; i < settings.raw_repeat; ++i)
                raw += settings.raw;
            raw += settings.raw_suffix;
            b.add(raw);
        }
        ended = true;
        if (settings.error_after == sent) {
            b.add_event(chat_error(settings, stream_error));
            b.plan.end = StreamEnd::finish_and_close;
        } else if (settings.close_after == sent) {
            b.plan.end = StreamEnd::finish;
        } else if (settings.abort_after == sent) {
            b.plan.end = StreamEnd::abort;
        } else if (settings.stall_after == sent) {
            b.plan.end = StreamEnd::stall;
        } else if (sent < count) {
            std::string choices = "[{\"finish_reason\":null,\"index\":0,\"delta\":{\"content\":";
            append_json_string(&choices, deltas[static_cast<size_t>(sent)]);
            choices += "}}]";
            b.add_event(chunk_json(ids, choices, ""));
            ended = false;
        } else {
            std::string choices = "[{\"finish_reason\":";
            append_json_string(&choices, settings.finish_reason);
            choices += ",\"index\":0,\"delta\":{}}]";
            std::string timings = ",\"timings\":";
            append_timings(&timings, ids.prompt_tokens, count);
            b.add_event(chunk_json(ids, choices, timings));
            if (usage_event) {
                std::string usage = ",\"usage\":";
                append_usage(&usage, ids.prompt_tokens, count);
                b.add_event(chunk_json(ids, "[]", usage));
            }
            b.add_event("[DONE]");
        }
    }

    if (settings.split > 0) {
        auto piece = static_cast<size_t>(settings.split);
        for (size_t at = piece; at < b.plan.bytes.size(); at += piece)
            b.plan.chunk_ends.push_back(at);
        if (!b.plan.bytes.empty()) b.plan.chunk_ends.push_back(b.plan.bytes.size());
        b.plan.delay_ms = settings.split_delay_ms;
    } else {
        // The first two events share one chunk, as the engine flushes once the first token is out.
        b.plan.chunk_ends = b.piece_ends;
        if (b.plan.chunk_ends.size() >= 2) b.plan.chunk_ends.erase(b.plan.chunk_ends.begin());
        b.plan.delay_ms = settings.event_delay_ms;
    }
    return b.plan;
}

}  // namespace fake_engine
