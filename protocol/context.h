// The engine's context window: what the engine says about it (its size, its refusals and errors,
// the templated prompt and its tokens) and how a streamed request is fitted into it by leaving out
// the oldest exchanges. Portable, no Windows header; texts are UTF-8.
#pragma once

#include "protocol/protocol.h"

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t context_default_tokens = 4096;  // while the engine has not said
inline constexpr size_t engine_error_body_limit = 65536;  // bytes of an error body read at most

// --- What the engine says ----------------------------------------------------------------------------

// An error body {"error":{"message":...}} as the engine sends it with a status other than 200.
struct EngineError {
    char message[error_message_capacity];  // made one line by engine_message_one_line
    bool exceeds_context;                  // "type" is "exceed_context_size_error"
    int64_t prompt_tokens;                 // "n_prompt_tokens", 0 when absent
    int64_t context_tokens;                // "n_ctx", 0 when absent
};

// True when the body is one JSON object whose "error" member is an object with a string "message"
// (which may be empty once made one line: then there is nothing to show).
bool engine_error_parse(const char* body, size_t length, EngineError* error);

// Control characters as spaces, invalid UTF-8 as U+FFFD, no space at either end, at most 300
// characters: a longer message keeps its first 297 and ends with "...". `out` holds
// error_message_capacity bytes.
void engine_message_one_line(const char* text, size_t length, char (&out)[error_message_capacity]);

// The context size from a GET /props answer (default_generation_settings.n_ctx); 0 when the answer
// does not say, or says something outside 1 to 16,777,216.
uint32_t props_context_tokens(const char* body, size_t length);

// Whether a GET /props answer says the engine reads pictures ("modalities":{"vision":true}), as it does
// when it was given a vision projector; false for anything else.
bool props_vision(const char* body, size_t length);

// The engine's message when the context fills while a reply is generated.
bool engine_message_context_full(const char* message);

// Ending a reply's thinking early: the body of POST /v1/chat/completions/control for the completion
// `id` (a heap text, or null), and whether its answer is {"success":true} (an engine without the
// endpoint answers 404, one that cannot end this thinking {"success":false,...}).
char* reasoning_end_request(const char* id);
bool reasoning_end_accepted(const char* body, size_t length);

// --- Counting a request's prompt tokens --------------------------------------------------------------

// The templated prompt from a POST /apply-template answer {"prompt":"..."}: a heap text (free()), or
// null.
char* apply_template_prompt(const char* body, size_t length);

// The POST /tokenize request that counts `prompt` as the engine counts a chat request's prompt
// (special tokens added and parsed), with each token's piece; a heap text, or null.
char* tokenize_request(const char* prompt);

// Tokens of a request, and of each of its earlier exchanges: leaving out the k oldest exchanges
// leaves `total` minus the first k costs.
struct TokenMap {
    uint32_t total = 0;
    uint32_t exchanges = 0;    // M, the earlier exchanges the request holds
    HeapArray<uint32_t> cost;  // M of them
    bool exact = false;        // counted by the engine's own tokenizer, not estimated
};

// Where in the templated prompt each earlier exchange starts (its user message's text) and where the
// new message starts, found in order; `starts` gets M + 1 positions. False when a text is not found
// or memory is short.
bool exchange_starts(const char* prompt, size_t prompt_length, const cJSON* request,
                     HeapArray<size_t>* starts);

// The map from a POST /tokenize answer with pieces for the templated prompt of `prompt_length` bytes,
// given the `exchanges` + 1 exchange starts in it; false when the answer is not a token list or
// memory is short.
bool token_map_from_pieces(const char* answer, size_t length, size_t prompt_length, const size_t* starts,
                           uint32_t exchanges, TokenMap* map);

// More tokens than any engine's tokenizer makes of the request: every token stands for at least one
// byte of text, and a template adds a few to each message and at most a few hundred in all. A request
// within the budget by this bound needs no counting.
uint32_t token_upper_bound(const cJSON* request);

// A cautious estimate from the request's texts alone (about 3 bytes a token and a few tokens for
// each message's frame), for an engine that cannot count; false when memory is short.
bool token_map_estimate(const cJSON* request, TokenMap* map);

// Scales an estimated map to a total the engine counted.
void token_map_scale(TokenMap* map, uint32_t total);

// Pictures in a request's messages: the estimate cannot tell what they cost.
uint32_t request_picture_count(const cJSON* request);
// The map estimated from the texts, given the `total` the engine counted for the whole request with
// its pictures: what the texts leave over is shared among the pictures, so an exchange left out
// takes its pictures' tokens with it.
void token_map_pictures(TokenMap* map, const cJSON* request, uint32_t total);
// {"input_tokens":N} from POST /v1/chat/completions/input_tokens; 0 when the answer is not that.
uint32_t input_tokens_count(const char* body, size_t length);

// The engine refused the request that left out `left_out` exchanges as `tokens` long: the map is
// mended so that it gives that figure for that request.
void token_map_correct(TokenMap* map, uint32_t left_out, uint32_t tokens);

// --- Fitting --------------------------------------------------------------------------------------

// Where the exchanges begin (a turn index) that a request may hold at all with a prompt of `budget`
// tokens, besides `fixed_bytes` of system prompt and new message: counted back from the newest, every
// message costs at least its bytes / 16 tokens and 2 for its frame, fewer than any tokenizer and
// template make of it. Older exchanges cannot fit, so a request never carries, and fitting never
// counts, more than these whatever the chat's length.
uint64_t fit_first_candidate(const ChatHistory& history, size_t fixed_bytes, uint32_t budget);

// The most prompt tokens a request may have: the context less room for the reply, which is the
// response-token setting, or half the context when the setting is larger than that.
uint32_t context_prompt_budget(uint32_t context_tokens, int32_t max_tokens);

struct FitChoice {
    uint32_t left_out;  // the oldest exchanges left out of the request
    uint32_t tokens;    // the request's prompt tokens then, as far as the map knows
    bool fits;          // false: even with every exchange left out the prompt is over the budget
};

FitChoice fit_choose(const TokenMap& map, uint32_t budget);

// Earlier exchanges in a request document: (messages - 2) / 2.
uint32_t request_exchange_count(const cJSON* request);

// The request document without its `left_out` oldest exchanges (the system message and the new
// message always stay); a heap text (free()), or null.
char* request_leave_out(const cJSON* request, uint32_t left_out);
