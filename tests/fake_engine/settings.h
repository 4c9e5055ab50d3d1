// Behaviour of the test engine, chosen by KEY=VALUE settings: first from a model file whose first
// line is "# fake-engine", then from each `--set KEY=VALUE` in order. Text values take the escapes
// \n \r \t \\ \0 \xHH, so any byte can be given. "After N" counts the token events of a stream,
// thinking and content alike; -1 is off. Unless noted, a setting concerns POST /v1/chat/completions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tests/fake_engine/tokens.h"

namespace fake_engine {

enum class ThinkingOff { inline_tags, none };

struct EngineSettings {
    // The content is `reply` repeated `reply_repeat` times, each "{n}" in it the number of the reply;
    // streamed in deltas of about `token_bytes`.
    std::string reply = "Hello from the test engine.";
    int64_t reply_repeat = 1;
    int64_t token_bytes = 4;
    std::string finish_reason = "stop";

    // What a thinking model thinks before it answers: `thinking` repeated `thinking_repeat` times, cut
    // like the content. Empty: the model does not think. It arrives as "reasoning_content" (deltas
    // before the content's) unless the request turns thinking off ("enable_thinking": false in
    // "chat_template_kwargs", or "reasoning_effort": "none"); then `thinking_off` says what the
    // model's template does: "inline" ignores the switch, so the thinking comes inside the content
    // as "<think>\n...\n</think>\n\n" before the answer; "none" honours it, so there is none.
    std::string thinking;
    int64_t thinking_repeat = 1;
    ThinkingOff thinking_off = ThinkingOff::inline_tags;
    // 0: POST /v1/chat/completions/control answers 404, as an older engine. 1: a stream whose
    // request carries "reasoning_control": true can be told {"id":...,"action":"reasoning_end"}
    // while it thinks, and goes straight on to its content.
    int64_t control = 1;

    // The context window. Set first from `--ctx-size N` (0 there leaves the default); the setting
    // overrides it, so tests can have other sizes under the product's command line. A prompt longer
    // than the context is refused with 400.
    int64_t ctx_size = 4096;
    int64_t bos = 1;  // 0: the model has no BOS token to add
    // 1: the reply also ends after the request's "max_tokens" deltas ("length"), or with the
    // engine's error once prompt and reply fill the context. 0: the whole reply, as set.
    int64_t limits = 0;
    int64_t props = 1;         // 0: GET /props answers 404, as an older engine
    int64_t tokenize = 1;      // 0: POST /tokenize and /apply-template answer 404
    int64_t input_tokens = 1;  // 0: POST /v1/chat/completions/input_tokens answers 404

    // 1: the engine reads pictures, as with a vision projector. Set first from `--mmproj FILE` (or
    // `-mm FILE`); the setting overrides it, so tests can have vision without a projector file.
    // Without vision, a request with an "image_url" part is refused with 500.
    int64_t vision = 0;
    int64_t image_tokens = default_picture_tokens;  // each picture's share of the prompt
    // UTF-8 path of a folder, verbatim: each picture of an accepted chat request is written there
    // whole before the reply goes out, as "image-K.EXT", K counting from 1 over the engine's life in
    // the order the pictures arrived, EXT the subtype of its data URI ("png", "jpeg", ...).
    std::string image_dir;

    int64_t loading_ms = 0;       // every request to any path gets 503 until then; -1: loading forever
    int64_t props_delay_ms = 0;   // GET /props answers this much later
    int64_t health_status = 200;  // GET /health once loaded
    std::string health_body = "{\"status\":\"ok\"}";
    int64_t chat_status = 200;       // anything else: that status with an error body
    std::string chat_error_message;  // empty: the usual text for chat_status
    std::string chat_error_type;
    std::string redirect;       // non-empty: 302 to this Location
    int64_t stall_headers = 0;  // 1: take the request and never answer

    // Streamed replies.
    int64_t event_delay_ms = 0;  // before each HTTP chunk after the first
    int64_t stall_after = -1;    // then silence until the client closes (complete reply: body bytes)
    int64_t error_after = -1;    // then an error event, the last chunk and close; no [DONE]
    int64_t close_after = -1;    // then the last chunk; no [DONE]
    int64_t abort_after = -1;    // then close mid-body (complete reply: after that many body bytes)
    int64_t raw_after = -1;      // then raw_prefix, raw x raw_repeat, raw_suffix as they are
    std::string raw;
    int64_t raw_repeat = 1;
    std::string raw_prefix;
    std::string raw_suffix;
    int64_t usage_event = 0;  // 1: a usage event before [DONE] (also when the request asks for it)
    // Once a stream has ended properly, the connection is closed this many ms later, though no
    // `Connection: close` said so, as llama-server closes it; -1: it stays open for the next
    // request. A request the client sends on it meanwhile is dropped unanswered.
    int64_t close_after_stream_ms = 0;
    int64_t crlf = 0;   // 1: lines end with CR LF
    int64_t split = 0;  // N: the stream's bytes in HTTP chunks of N bytes instead of one per event
    int64_t split_delay_ms = 2;
    // With "return_progress": true in the request, N > 0 gives N + 1 events of prompt progress after
    // the role event, "processed" going from the cached tokens to the whole prompt in N even steps,
    // each but the first `progress_delay_ms` after the one before (`split` paces by its own delay).
    int64_t progress_batches = 0;
    int64_t progress_delay_ms = 0;

    // Complete replies.
    bool has_body = false;   // `body=` (empty) is a valid, empty body
    std::string body;        // sent instead of the generated JSON
    std::string trailing;    // appended to the generated JSON
    int64_t body_pad = 0;    // spaces after the JSON up to this body size
    int64_t dribble_ms = 0;  // pause between pieces of `dribble_bytes` of the body
    int64_t dribble_bytes = 16;

    int64_t exit_after_ms = -1;  // the process ends with code 3, like a crash
    // UTF-8 path, verbatim: at start the engine writes its process id, command line and working
    // folder there, one per line, so tests can see how it was started.
    std::string process_file;
    // UTF-8 path, verbatim: the engine starts a second engine of its own (a grandchild of whoever
    // started it) that writes its process_file there.
    std::string grandchild;
    // The key every request but to the health and model lists needs, as --api-key gives it (which
    // overrides this); empty: LLAMA_API_KEY from the environment, if any, as llama-server takes it.
    std::string api_key;
    std::string record;  // UTF-8 path, taken verbatim: Windows paths hold backslashes
    // UTF-8 path, verbatim: once the last event of a streamed reply has gone out, the engine writes
    // the QueryPerformanceCounter count of that moment there in decimal (one clock for every process
    // on the machine), so a client can time what it does after the stream.
    std::string stream_end_file;
    // UTF-8 path, verbatim: once a chat request has been read whole, before it is answered, the
    // engine writes the QueryPerformanceCounter count of that moment there in decimal, so a client
    // can time how long its request took to reach the wire.
    std::string request_time_file;
    // An argument this engine does not know, as a llama-server built without RPC does not know
    // "--rpc": when the command line holds it, the engine writes its process_file, says
    // "error: invalid argument: ARG" and exits with 1 before it listens.
    std::string refuse_argument;
};

// Decodes \n \r \t \\ \0 \xHH; any other escape or a trailing backslash is an error.
bool unescape(std::string_view text, std::string* out);

// Applies one "key=value". On failure fills `error` with a sentence naming the setting.
bool setting_apply(EngineSettings* settings, std::string_view key_value, std::string* error);

// True when `text` starts with the line that marks a model file as ours.
bool is_engine_config(std::string_view text);

// Applies every setting line of a model file that `is_engine_config` accepted: blank lines and
// lines starting with '#' are skipped, CRLF line ends are accepted.
bool config_apply(EngineSettings* settings, std::string_view text, std::string* error);

}  // namespace fake_engine
