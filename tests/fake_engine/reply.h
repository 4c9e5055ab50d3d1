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
    int64_t cached_tokens = 0;  // of prompt_tokens, reused from the previous request
    int64_t max_tokens = -1;    // the request's "max_tokens"; -1: none
};

// Appends `text` as a JSON string: raw UTF-8, escaping only '"', '\' and bytes below 0x20.
void append_json_string(std::string* out, std::string_view text);

// The reply text: `reply` repeated `reply_repeat` times.
std::string reply_content(const EngineSettings& settings);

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

// GET /props: the context size and what the engine says about its model.
std::string props_json(int64_t context_tokens, std::string_view alias, std::string_view model_path);

// The error body of the chat endpoint for `chat_status`, with the message and type overrides.
std::string chat_error_body(const EngineSettings& settings);

enum class StreamEnd {
    finish,            // terminating chunk; the connection stays open for the next request
    finish_and_close,  // terminating chunk, then close
    abort,             // close in the middle of the chunked body
    stall,             // send nothing more until the client gives up
};

// A streamed reply: `bytes` is the whole event stream, cut into HTTP chunks at `chunk_ends`.
struct StreamPlan {
    std::string bytes;
    std::vector<size_t> chunk_ends;
    int64_t delay_ms = 0;  // before each chunk after the first
    StreamEnd end = StreamEnd::finish;
};

StreamPlan stream_plan(const EngineSettings& settings, const ReplyIds& ids, bool usage_event);

}  // namespace fake_engine
