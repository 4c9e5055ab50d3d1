// The bytes the engine answers with for given settings: chat replies, complete or streamed, and the
// answers of its other endpoints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fake_engine/settings.h"
#include "tests/fake_engine/tokens.h"

namespace fake_engine {

// What differs from one reply to the next; fixed values give reproducible bytes.
struct ReplyIds {
    int64_t created = 0;  // Unix seconds
    std::string id;       // "chatcmpl-..."
    std::string model = "local";
    int64_t prompt_tokens = 1;
    int64_t cached_tokens = 0;     // of prompt_tokens, reused from the previous request
    int64_t max_tokens = -1;       // the request's "max_tokens"; -1: none
    bool thinking_off = false;     // the request turned thinking off
    bool return_progress = false;  // the request asked for prompt progress
    int64_t thinking_limit = -1;   // the client ended the thinking after this many deltas; -1: it did not
    // The request's last message when it is the assistant's: the engine goes on with it, so the reply
    // is what of its text follows it (all of it when it does not start so), without thinking.
    std::string continued;
    bool continuing = false;
    uint64_t number = 1;  // of the replies this engine has begun, this one included: "{n}" in the reply
};

// Appends `text` as a JSON string: raw UTF-8, escaping only '"', '\' and bytes below 0x20.
void append_json_string(std::string* out, std::string_view text);

// A reply's text as the engine hands it out: the thinking it splits off as "reasoning_content", and
// the content, which holds the thinking too when the template ignores the request turning it off.
struct ReplyText {
    std::string thinking;
    std::string content;
};

ReplyText reply_text(const EngineSettings& settings, bool thinking_off);

// Pieces of about `token_bytes` bytes that never cut a UTF-8 character in two.
std::vector<std::string_view> content_deltas(std::string_view content, int64_t token_bytes);

struct CompleteReply {
    int64_t status = 200;
    std::string body;
};

// A complete (non-streamed) reply: the body after `body`, `trailing` and `body_pad`, or the
// engine's error when the reply fills the context.
CompleteReply complete_reply(const EngineSettings& settings, const ReplyIds& ids);

// {"error":{"code":N,"message":"...","type":"..."}}
std::string error_json(int64_t code, std::string_view message, std::string_view type);

// The 400 body that refuses a prompt longer than the context, with both figures.
std::string context_exceeded_json(int64_t prompt_tokens, int64_t context_tokens);

// POST /tokenize: {"tokens":[id,...]}, or with pieces {"tokens":[{"id":N,"piece":...},...]} where a
// piece that is not valid UTF-8 is an array of its byte values.
std::string tokenize_json(const std::vector<Token>& tokens, bool with_pieces);

// POST /apply-template: {"prompt":"..."}.
std::string template_json(std::string_view prompt);

// POST /v1/chat/completions/input_tokens: {"input_tokens":N}.
std::string input_tokens_json(int64_t tokens);

// GET /props: the context size and what the engine says about its model and whether it reads pictures.
std::string props_json(int64_t context_tokens, std::string_view alias, std::string_view model_path,
                       bool vision);

// The error body of the chat endpoint for `chat_status`, with the message and type overrides.
std::string chat_error_body(const EngineSettings& settings);

enum class StreamEnd {
    finish,            // terminating chunk; the connection stays open for the next request
    finish_and_close,  // terminating chunk, then close
    abort,             // close in the middle of the chunked body
    stall,             // send nothing more until the client gives up
};

struct StreamChunk {
    size_t end;        // in the plan's bytes
    int64_t delay_ms;  // before the chunk
};

// A streamed reply: `bytes` is the whole event stream, cut into HTTP chunks.
//
// A client may end the thinking early: the plan of the same reply with `thinking_limit` set to the
// thinking events already begun has the same bytes up to the end of the last of them, so the sender
// can go on from where it is in that plan.
struct StreamPlan {
    std::string bytes;
    std::vector<StreamChunk> chunks;
    StreamEnd end = StreamEnd::finish;
    bool reasoning = false;               // the model's thinking comes as "reasoning_content"
    std::vector<size_t> thinking_starts;  // where each thinking event begins
    size_t thinking_end = 0;              // where the last thinking event ends
};

StreamPlan stream_plan(const EngineSettings& settings, const ReplyIds& ids, bool usage_event);

}  // namespace fake_engine
