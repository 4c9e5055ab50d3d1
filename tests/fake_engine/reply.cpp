/*
 * Builds JSON bodies and event streams by appending to strings, with no state kept between calls,
 * so equal arguments give equal bytes. Complete and streamed chat replies both go through
 * ReplyDeltas, which settles the text, splits it into deltas and decides how many go out; each
 * delta counts as one completion token. A stream is written event by event through StreamBuilder,
 * which notes where each piece ends, and those ends or a fixed byte size then become the HTTP
 * chunks. Text from settings, requests or tokens is escaped by append_json_string wherever it
 * becomes a JSON string.
 */
#include "tests/fake_engine/reply.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace fake_engine {

namespace {

// The engine's build, also its replies' "system_fingerprint".
constexpr std::string_view build_info = "b10470-34af94cd9";
// Figures for the timings object: a small model on a CPU.
constexpr double prompt_ms_per_token = 2.5;
constexpr double predicted_ms_per_token = 20.0;
// Shared by the stream's opening event and its progress events, which carry no text yet.
constexpr std::string_view role_choices =
    "[{\"finish_reason\":null,\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":null}}]";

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
// The zero status is never sent: chat_error_body puts the configured status in its place.
constexpr ErrorText other_error = {0, "The test engine failed this request", "server_error"};
constexpr ErrorText stream_error = {500, "Failed to parse the model output", "server_error"};
constexpr ErrorText context_full = {500, "Context size has been exceeded.", "server_error"};

void append_number(std::string* out, int64_t n) {
    // An int64_t needs at most 20 characters with its sign, plus the terminator.
    char text[32];
    snprintf(text, sizeof text, "%" PRId64, n);
    *out += text;
}

void append_decimal(std::string* out, double d) {
    char text[64];
    snprintf(text, sizeof text, "%.3f", d);
    *out += text;
}

void append_usage(std::string* out, const ReplyIds& ids, int64_t completion_tokens) {
    *out += "{\"completion_tokens\":";
    append_number(out, completion_tokens);
    *out += ",\"prompt_tokens\":";
    append_number(out, ids.prompt_tokens);
    *out += ",\"total_tokens\":";
    append_number(out, ids.prompt_tokens + completion_tokens);
    *out += ",\"prompt_tokens_details\":{\"cached_tokens\":";
    append_number(out, ids.cached_tokens);
    *out += "}}";
}

// Only the prompt tokens that were not in the cache are processed, and timed.
void append_timings(std::string* out, const ReplyIds& ids, int64_t predicted_tokens) {
    // With 10 prompt tokens, 4 of them cached, 6 are processed and prompt_ms is 15.000. The two
    // per-second figures follow from the constants alone, 400.000 and 50.000, so they hold even
    // when no token was processed.
    int64_t processed = ids.prompt_tokens - ids.cached_tokens;
    double prompt_ms = static_cast<double>(processed) * prompt_ms_per_token;
    double predicted_ms = static_cast<double>(predicted_tokens) * predicted_ms_per_token;
    *out += "{\"cache_n\":";
    append_number(out, ids.cached_tokens);
    *out += ",\"prompt_n\":";
    append_number(out, processed);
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
    // Both `choices` and `extra` go in unescaped, so they must already be JSON; `extra` is empty
    // or begins with its own comma.
    std::string json = "{\"choices\":";
    json += choices;
    json += ",\"created\":";
    append_number(&json, ids.created);
    json += ",\"id\":";
    append_json_string(&json, ids.id);
    json += ",\"model\":";
    append_json_string(&json, ids.model);
    json += ",\"system_fingerprint\":\"";
    json += build_info;
    json += "\",\"object\":\"chat.completion.chunk\"";
    json += extra;
    json += "}";
    return json;
}

std::string fixed_error(const ErrorText& text) {
    return error_json(text.status, text.message, text.type);
}

std::string chat_error(const EngineSettings& settings, const ErrorText& text) {
    // Message and type are overridden independently of each other, while the code stays that of
    // `text`. The error in the middle of a stream takes the same overrides.
    return error_json(text.status,
                      settings.chat_error_message.empty() ? text.message : settings.chat_error_message,
                      settings.chat_error_type.empty() ? text.type : settings.chat_error_type);
}

// How much of a reply of `available` deltas goes out, and how it ends.
struct ReplyCut {
    // Counts thinking and content deltas together, thinking first.
    int64_t deltas;
    std::string_view finish_reason;
    bool context_full;  // ends with the engine's error instead of a finish
};

// The request's max_tokens is checked before the context, as the engine does; a reply that ends
// just as the context fills has ended.
ReplyCut reply_cut(const EngineSettings& settings, const ReplyIds& ids, int64_t available) {
    // Without limits neither max_tokens nor the context size shortens the reply.
    if (!settings.limits) return {available, settings.finish_reason, false};
    // A prompt that already overfills the context leaves no room rather than a negative count.
    int64_t room = std::max<int64_t>(0, settings.ctx_size - ids.prompt_tokens);
    // With a context of 100 and a prompt of 90 there is room for 10. Of 50 deltas, a max_tokens of
    // 10 gives 10 and "length", but 11 gives 10 and the context error. A max_tokens equal to
    // `available` cuts nothing, so the configured finish reason stands.
    if (ids.max_tokens >= 0 && ids.max_tokens < available && ids.max_tokens <= room)
        return {ids.max_tokens, "length", false};
    if (room < available) return {room, {}, true};
    return {available, settings.finish_reason, false};
}

std::string repeated(std::string_view text, int64_t times) {
    std::string out;
    // The cast makes the count unsigned, so `times` must be zero or more; zero gives an empty
    // string.
    out.reserve(text.size() * static_cast<size_t>(times));
    for (int64_t i = 0; i < times; ++i)
        out += text;
    return out;
}

// The deltas a reply sends, thinking first, as far as its cut lets them go. Views into `text`, so
// neither copied nor moved.
ReplyText continued_text(ReplyText text, const ReplyIds& ids) {
    // Each reply can say which it is, so that replies made again differ.
    for (size_t at = text.content.find("{n}"); at != std::string::npos; at = text.content.find("{n}", at))
        text.content.replace(at, 3, std::to_string(ids.number));
    // The number is filled in before this point, so the continued message is compared below with
    // the numbered text.
    if (!ids.continuing) return text;
    // A reply cut while the model thought has no answer yet: the model thinks again before it.
    if (!ids.continued.empty()) text.thinking.clear();
    // "Hello world" continued from "Hello" leaves " world". Text that does not start with the
    // continued message is sent whole.
    if (text.content.starts_with(ids.continued)) text.content.erase(0, ids.continued.size());
    return text;
}

// Settles what a reply sends before anything is written, so that the complete and the streamed
// form of one reply agree on text, cut and token count.
struct ReplyDeltas {
    // Must stay declared before the two vectors: members are initialised in declaration order, and
    // both vectors hold views into these strings.
    ReplyText text;
    std::vector<std::string_view> thinking;
    std::vector<std::string_view> content;
    ReplyCut cut;

    ReplyDeltas(const EngineSettings& settings, const ReplyIds& ids)
        : text(continued_text(reply_text(settings, ids.thinking_off), ids)),
          thinking(content_deltas(text.thinking, settings.token_bytes)),
          content(content_deltas(text.content, settings.token_bytes)) {
        // The limit is applied before the cut, so thinking that was ended early uses up neither
        // max_tokens nor context. With 8 thinking and 5 content deltas and a limit of 3, 8 are
        // available; a max_tokens of 6 then keeps 3 of each.
        if (ids.thinking_limit >= 0 && thinking.size() > static_cast<size_t>(ids.thinking_limit))
            thinking.resize(static_cast<size_t>(ids.thinking_limit));
        cut = reply_cut(settings, ids, static_cast<int64_t>(thinking.size() + content.size()));
        auto kept = static_cast<size_t>(cut.deltas);
        // Once thinking is trimmed it is no longer than `kept`, so the subtraction below cannot
        // wrap. A cut of 2 with 3 thinking deltas leaves 2 of them and no content.
        if (kept < thinking.size()) thinking.resize(kept);
        content.resize(kept - thinking.size());
    }
    // A copy's views would still point into the strings of the object it was copied from.
    ReplyDeltas(const ReplyDeltas&) = delete;
    ReplyDeltas& operator=(const ReplyDeltas&) = delete;
};

// The deltas lie end to end from the start of their text.
std::string_view joined(std::string_view text, const std::vector<std::string_view>& deltas) {
    // Deltas are dropped only from the end of each vector, so what remains is a prefix of the text
    // and its length is the sum of their sizes.
    size_t bytes = 0;
    for (std::string_view delta : deltas)
        bytes += delta.size();
    return text.substr(0, bytes);
}

// Strictly: no overlong form, no surrogate, nothing above U+10FFFF.
bool is_utf8(std::string_view bytes) {
    // Bytes are compared as unsigned, since a plain char may be negative from 0x80 up.
    auto byte = [&](size_t at) { return static_cast<unsigned char>(bytes[at]); };
    for (size_t at = 0; at < bytes.size();) {
        unsigned char lead = byte(at);
        if (lead < 0x80) {
            ++at;
            continue;
        }
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
        // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // After E0 a second byte below A0 would be overlong; after ED one above 9F would make
            // a surrogate.
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
            // U+10FFFF.
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // The length is tested first, so a character cut short at the end is refused before its
        // missing bytes are read.
        if (bytes.size() - at < length || byte(at + 1) < low || byte(at + 1) > high) return false;
        for (size_t i = 2; i < length; ++i)
            if ((byte(at + i) & 0xC0) != 0x80) return false;
        at += length;
    }
    return true;
}

// Collects a stream's bytes and, beside them, the end and delay of each piece. It holds `ids` by
// reference and `eol` as a view, so both must outlive it.
struct StreamBuilder {
    const ReplyIds& ids;
    std::string_view eol;
    int64_t event_delay_ms;
    StreamPlan plan = {};
    std::vector<StreamChunk> pieces = {};  // one per event or raw insertion

    void add(std::string_view piece, int64_t delay_ms) {
        if (piece.empty()) return;  // an empty chunk would end the chunked body
        plan.bytes += piece;
        // The end is taken after appending, so a piece runs from the previous end to this one.
        pieces.push_back({plan.bytes.size(), delay_ms});
    }
    void add_event(std::string_view json) { add_event(json, event_delay_ms); }
    void add_event(std::string_view json, int64_t delay_ms) {
        std::string event = "data: ";
        event += json;
        event += eol;
        // The second line end makes the blank line that closes a server-sent event.
        event += eol;
        add(event, delay_ms);
    }
    // `member` is written as it stands and must need no escaping; `text` is escaped.
    void add_delta(std::string_view member, std::string_view text) {
        std::string choices = "[{\"finish_reason\":null,\"index\":0,\"delta\":{\"";
        choices += member;
        choices += "\":";
        append_json_string(&choices, text);
        choices += "}}]";
        add_event(chunk_json(ids, choices, ""));
    }
};

// The role event's delta with "prompt_progress" beside it: from the cached tokens to the whole
// prompt, timed like the timings' prompt_ms.
void add_progress(StreamBuilder* b, const EngineSettings& settings) {
    const ReplyIds& ids = b->ids;
    int64_t batches = settings.progress_batches;
    int64_t work = ids.prompt_tokens - ids.cached_tokens;
    double prompt_ms = static_cast<double>(work) * prompt_ms_per_token;
    // Sends one event more than there are batches: the first reports just the cached tokens, the
    // last the whole prompt. The caller makes sure `batches` is above zero, as it is a divisor
    // here.
    for (int64_t i = 0; i <= batches; ++i) {
        std::string progress = ",\"prompt_progress\":{\"total\":";
        append_number(&progress, ids.prompt_tokens);
        progress += ",\"cache\":";
        append_number(&progress, ids.cached_tokens);
        progress += ",\"processed\":";
        // Multiplying before dividing makes the last event land exactly on the total. With 10
        // prompt tokens, 4 cached and 4 batches, the events report 4, 5, 7, 8 and 10.
        append_number(&progress, ids.cached_tokens + work * i / batches);
        progress += ",\"time_ms\":";
        append_decimal(&progress, prompt_ms * static_cast<double>(i) / static_cast<double>(batches));
        progress += "}";
        b->add_event(chunk_json(ids, role_choices, progress),
                     i == 0 ? settings.event_delay_ms : settings.progress_delay_ms);
    }
}

}  // namespace

void append_json_string(std::string* out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out->push_back('"');
    for (char c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative; without the cast they would
        // pass the control character test below.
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

ReplyText reply_text(const EngineSettings& settings, bool thinking_off) {
    std::string thinking = repeated(settings.thinking, settings.thinking_repeat);
    std::string reply = repeated(settings.reply, settings.reply_repeat);
    // Without thinking text the request's switch changes nothing. Otherwise turning it off either
    // drops the thinking or, for settings other than `none`, puts it in the content between think
    // tags.
    if (thinking.empty() || !thinking_off) return {std::move(thinking), std::move(reply)};
    if (settings.thinking_off == ThinkingOff::none) return {{}, std::move(reply)};
    return {{}, "<think>\n" + thinking + "\n</think>\n\n" + reply};
}

std::vector<std::string_view> content_deltas(std::string_view content, int64_t token_bytes) {
    auto continuation = [&](size_t at) { return (static_cast<unsigned char>(content[at]) & 0xC0) == 0x80; };
    // A step of at least one byte keeps the loop moving forward.
    auto step = static_cast<size_t>(token_bytes < 1 ? 1 : token_bytes);
    std::vector<std::string_view> deltas;
    size_t start = 0;
    while (start < content.size()) {
        // Comparing what is left with `step`, rather than adding first, keeps a huge step from
        // overflowing.
        size_t end = content.size() - start <= step ? content.size() : start + step;
        // Moves back to the start of the character that the cut would split. With a step of 2,
        // "aé" has its cut at 2 inside the é, so the deltas are "a" and "é".
        while (end < content.size() && end > start && continuation(end))
            --end;
        if (end == start) {  // one character longer than a token: take all of it
            // A three-byte character with a step of 1 backs up to its own start, then runs forward
            // over its continuation bytes and goes out as one delta of 3.
            end = start + step;
            while (end < content.size() && continuation(end))
                ++end;
        }
        deltas.push_back(content.substr(start, end - start));
        start = end;
    }
    return deltas;
}

CompleteReply complete_reply(const EngineSettings& settings, const ReplyIds& ids) {
    // A configured body goes out as it is, with neither padding nor trailing text, and `ids` plays
    // no part.
    if (settings.has_body) return {200, settings.body};
    ReplyDeltas reply(settings, ids);
    const ReplyCut& cut = reply.cut;
    // No part of the text is returned here, whereas a stream has already sent its deltas when the
    // same error comes.
    if (cut.context_full) return {context_full.status, fixed_error(context_full)};
    int64_t completion_tokens = cut.deltas;

    std::string body = "{\"choices\":[{\"finish_reason\":";
    append_json_string(&body, cut.finish_reason);
    body += ",\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":";
    append_json_string(&body, joined(reply.text.content, reply.content));
    // Tests the deltas left after the cut, so the member is missing when a limit removed all the
    // thinking.
    if (!reply.thinking.empty()) {
        body += ",\"reasoning_content\":";
        append_json_string(&body, joined(reply.text.thinking, reply.thinking));
    }
    body += "}}],\"created\":";
    append_number(&body, ids.created);
    body += ",\"model\":";
    append_json_string(&body, ids.model);
    body += ",\"system_fingerprint\":\"";
    body += build_info;
    body += "\",\"object\":\"chat.completion\",\"usage\":";
    append_usage(&body, ids, completion_tokens);
    body += ",\"id\":";
    append_json_string(&body, ids.id);
    body += ",\"timings\":";
    append_timings(&body, ids, completion_tokens);
    body += "}";

    // The padding goes between the JSON and the trailing text, and the total comes to `body_pad`:
    // 300 bytes of JSON, 20 trailing and a pad of 400 give 80 spaces. A longer body is not
    // shortened.
    size_t unpadded = body.size() + settings.trailing.size();
    if (static_cast<uint64_t>(settings.body_pad) > unpadded)
        body.append(static_cast<size_t>(settings.body_pad) - unpadded, ' ');
    body += settings.trailing;
    return {200, body};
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
    // A status missing from the table keeps this general text; the configured status replaces the
    // code either way, so 418 gives the general message with code 418.
    ErrorText text = other_error;
    for (const ErrorText& t : error_texts)
        if (t.status == settings.chat_status) text = t;
    text.status = settings.chat_status;
    return chat_error(settings, text);
}

std::string context_exceeded_json(int64_t prompt_tokens, int64_t context_tokens) {
    // Written out here instead of through error_json because the error object has two more
    // members, which give both figures as numbers beside the message.
    std::string json = "{\"error\":{\"code\":400,\"message\":\"request (";
    append_number(&json, prompt_tokens);
    json += " tokens) exceeds the available context size (";
    append_number(&json, context_tokens);
    json += " tokens), try increasing it\",\"type\":\"exceed_context_size_error\",\"n_prompt_tokens\":";
    append_number(&json, prompt_tokens);
    json += ",\"n_ctx\":";
    append_number(&json, context_tokens);
    json += "}}";
    return json;
}

std::string tokenize_json(const std::vector<Token>& tokens, bool with_pieces) {
    std::string json = "{\"tokens\":[";
    for (const Token& token : tokens) {
        // Recognises the first token by its address, so the loop has to go by reference.
        if (&token != tokens.data()) json += ",";
        if (!with_pieces) {
            append_number(&json, token.id);
            continue;
        }
        json += "{\"id\":";
        append_number(&json, token.id);
        json += ",\"piece\":";
        if (is_utf8(token.piece)) {
            append_json_string(&json, token.piece);
        } else {
            json += "[";
            for (size_t i = 0; i < token.piece.size(); ++i) {
                if (i > 0) json += ",";
                // Without the cast a byte such as 0xE2 could come out negative instead of as 226.
                append_number(&json, static_cast<unsigned char>(token.piece[i]));
            }
            json += "]";
        }
        json += "}";
    }
    json += "]}";
    return json;
}

std::string template_json(std::string_view prompt) {
    std::string json = "{\"prompt\":";
    append_json_string(&json, prompt);
    json += "}";
    return json;
}

std::string input_tokens_json(int64_t tokens) {
    std::string json = "{\"input_tokens\":";
    append_number(&json, tokens);
    json += "}";
    return json;
}

std::string props_json(int64_t context_tokens, std::string_view alias, std::string_view model_path,
                       bool vision) {
    // The arguments supply the context size, names and vision flag; the generation parameters are
    // fixed text and do not follow the settings of a chat reply.
    std::string json = "{\"default_generation_settings\":{\"id\":0,\"id_task\":-1,\"n_ctx\":";
    append_number(&json, context_tokens);
    json +=
        ",\"speculative\":false,\"is_processing\":false,\"params\":{\"n_predict\":-1,\"temperature\":0.8,"
        "\"top_k\":40,\"top_p\":0.95}},\"total_slots\":1,\"model_alias\":";
    append_json_string(&json, alias);
    json += ",\"model_path\":";
    append_json_string(&json, model_path);
    json += ",\"modalities\":{\"vision\":";
    json += vision ? "true" : "false";
    json += ",\"audio\":false},\"chat_template\":";
    append_json_string(&json, chat_template_source);
    json += ",\"bos_token\":";
    append_json_string(&json, bos_token_piece);
    json += ",\"eos_token\":";
    append_json_string(&json, eos_token_piece);
    json += ",\"build_info\":\"";
    json += build_info;
    json += "\"}";
    return json;
}

StreamPlan stream_plan(const EngineSettings& settings, const ReplyIds& ids, bool usage_event) {
    StreamBuilder b{ids, settings.crlf ? "\r\n" : "\n", settings.event_delay_ms};
    b.plan.end = StreamEnd::finish;
    ReplyDeltas reply(settings, ids);
    const ReplyCut& cut = reply.cut;
    // Looks at the text, not the deltas, so it stays true when a thinking limit of 0 removes each
    // thinking event.
    b.plan.reasoning = !reply.text.thinking.empty();
    auto thinking_deltas = static_cast<int64_t>(reply.thinking.size());

    b.add_event(chunk_json(ids, role_choices, ""), 0);
    if (ids.return_progress && settings.progress_batches > 0) add_progress(&b, settings);
    bool ended = false;
    // `sent` counts the deltas already out. Each turn sends one more or ends the stream, so an
    // `_after` setting of 0 acts before the first delta, one equal to the cut replaces the normal
    // ending, and a negative or larger one has no effect.
    for (int64_t sent = 0; !ended; ++sent) {
        // Raw bytes are an addition, not an ending: the same turn goes on to send its delta or to
        // finish.
        if (settings.raw_after == sent) {
            std::string raw = settings.raw_prefix;
            raw += repeated(settings.raw, settings.raw_repeat);
            raw += settings.raw_suffix;
            b.add(raw, settings.event_delay_ms);
        }
        // Assumed on every turn; only the two branches that send a delta take it back. When
        // several endings share a count, the first in this chain wins.
        ended = true;
        if (settings.error_after == sent) {
            b.add_event(chat_error(settings, stream_error));
            b.plan.end = StreamEnd::finish_and_close;
        } else if (settings.close_after == sent) {
            // The HTTP body ends properly, but without a finish event or [DONE].
            b.plan.end = StreamEnd::finish;
        } else if (settings.abort_after == sent) {
            b.plan.end = StreamEnd::abort;
        } else if (settings.stall_after == sent) {
            b.plan.end = StreamEnd::stall;
        } else if (sent < thinking_deltas) {
            // The start is noted before the event and the end after it. Raw bytes added in this
            // turn come before the start, so they lie outside the thinking event.
            b.plan.thinking_starts.push_back(b.plan.bytes.size());
            b.add_delta("reasoning_content", reply.thinking[static_cast<size_t>(sent)]);
            b.plan.thinking_end = b.plan.bytes.size();
            ended = false;
        } else if (sent < cut.deltas) {
            b.add_delta("content", reply.content[static_cast<size_t>(sent - thinking_deltas)]);
            ended = false;
        } else if (cut.context_full) {
            // Uses the fixed text, so the chat error overrides do not reach this error.
            b.add_event(fixed_error(context_full));
            b.plan.end = StreamEnd::finish_and_close;
        } else {
            std::string choices = "[{\"finish_reason\":";
            append_json_string(&choices, cut.finish_reason);
            choices += ",\"index\":0,\"delta\":{}}]";
            std::string timings = ",\"timings\":";
            append_timings(&timings, ids, cut.deltas);
            b.add_event(chunk_json(ids, choices, timings));
            // Usage comes in an event of its own, with an empty choices array, between the finish
            // and [DONE].
            if (usage_event) {
                std::string usage = ",\"usage\":";
                append_usage(&usage, ids, cut.deltas);
                b.add_event(chunk_json(ids, "[]", usage));
            }
            b.add_event("[DONE]");
        }
    }

    // Cuts by byte count alone, so a chunk may end inside an event or a character, and the delays
    // of the single events are dropped. Ten bytes split by 4 end at 4, 8 and 10; the first chunk
    // goes at once and the others wait split_delay_ms.
    if (settings.split > 0) {
        auto piece = static_cast<size_t>(settings.split);
        // Stops short of the full size, so that when the size is a multiple of the split the last
        // chunk is not added twice.
        for (size_t at = piece; at < b.plan.bytes.size(); at += piece)
            b.plan.chunks.push_back({at, at == piece ? 0 : settings.split_delay_ms});
        if (!b.plan.bytes.empty())
            b.plan.chunks.push_back(
                {b.plan.bytes.size(), b.plan.chunks.empty() ? 0 : settings.split_delay_ms});
    } else {
        // The first two events share one chunk, as the engine flushes once the first token is out.
        b.plan.chunks = b.pieces;
        // A chunk holds only its end, so erasing the first one makes the second start at byte 0:
        // ends of 200 and 350 become a single chunk up to 350. Its own delay is cleared so that
        // the opening event does not wait.
        if (b.plan.chunks.size() >= 2) {
            b.plan.chunks.erase(b.plan.chunks.begin());
            b.plan.chunks.front().delay_ms = 0;
        }
    }
    return b.plan;
}

}  // namespace fake_engine
