// The decisions of engine control, apart from any system call: the port box's number, the engine's
// command line and working folder, which paths are usable, what a health answer means, how the
// engine state moves and which line says so, and when a growing reply is shown. Portable.
#pragma once

#include "app/engine/options.h"

#include <cstddef>
#include <cstdint>

inline constexpr size_t engine_path_limit = 260;  // paths of 260 characters or more are refused
inline constexpr size_t engine_command_capacity = 4096;

enum EngineState : int32_t {
    engine_offline = 0,
    engine_loading = 1,
    engine_ready = 2,
    engine_not_engine = 3,  // something answers on the port, but not as a ready engine
};

// Results of a health probe, numbered as the states they lead to.
enum HealthResult : int32_t { health_no_answer = 0, health_loading = 1, health_ok = 2, health_other = 3 };

// The port box: at most 15 characters, base-10 wcstoul, the whole text consumed, 1 to 65,535; 0
// otherwise.
uint16_t port_box_parse(const wchar_t* text);

// `path` ends in `extension` (".exe", ".gguf"), compared without regard to case.
bool path_has_extension(const wchar_t* path, const wchar_t* extension);

// The engine path cut at its last backslash; false when it has none.
bool engine_working_folder(const wchar_t* engine, wchar_t (&folder)[engine_path_limit]);

// The engine's command line with its options: the context size and GPU layers in place, then the
// vision projector when one is given (null or empty: none), the RPC computers and the extra
// arguments, each quoted as needed; false when it does not fit in 4,096 units.
bool engine_command_line(const wchar_t* engine, const wchar_t* model, unsigned port,
                         const EngineOptions& options, wchar_t (&line)[engine_command_capacity],
                         const wchar_t* projector = nullptr);

// A 200 answer's body: health_ok when it is one JSON value whose "status" is the string "ok",
// health_other otherwise.
int32_t health_body_result(const char* body, size_t length);

struct HealthOutcome {
    int32_t state;
    const wchar_t* line;  // to log, or null
};

// What a current probe result does: a result of 0 while an own engine is held means it has not
// opened its port yet; a line is logged only when the state changes. A result that overlapped a
// reply (it arrived while one streams, or its probe began before the latest reply did) changes
// nothing: the stream itself shows whether the engine answers.
HealthOutcome health_transition(int32_t old_state, int32_t result, bool own_engine, bool overlapped_reply);

// A reply that grew in this read is shown when "[DONE]" came with it or when `interval` ms have
// passed since the last time it was shown.
bool stream_should_post(bool grew, bool done, uint64_t now, uint64_t last_post, uint64_t interval);

inline constexpr wchar_t engine_text_enter_port[] = L"Enter a port from 1 to 65535.";
inline constexpr wchar_t engine_text_unload_first[] = L"Unload the current model first.";
inline constexpr wchar_t engine_text_choose_engine[] = L"Choose the engine executable first.";
inline constexpr wchar_t engine_text_choose_model[] = L"Choose an available GGUF model file.";
inline constexpr wchar_t engine_text_invalid_path[] = L"Invalid engine or model path.";
inline constexpr wchar_t engine_text_port_in_use[] =
    L"Port %u is already in use. The existing process was left alone.";
inline constexpr wchar_t engine_text_full_path[] = L"Use a full engine path.";
inline constexpr wchar_t engine_text_command_too_long[] = L"Engine command is too long.";
inline constexpr wchar_t engine_text_cannot_start[] = L"Cannot start the local engine (Windows error %lu).";
inline constexpr wchar_t engine_text_loading[] = L"Loading model...";
inline constexpr wchar_t engine_text_unloaded[] = L"Model unloaded.";
inline constexpr wchar_t engine_text_exited[] = L"Engine exited. Check the selected engine and model.";
inline constexpr wchar_t engine_text_offline[] = L"Engine offline.";
inline constexpr wchar_t engine_text_not_engine[] = L"The selected port is not a ready local engine.";
inline constexpr wchar_t engine_text_ready_own[] = L"Model loaded. Ready.";
inline constexpr wchar_t engine_text_ready_external[] = L"Connected to an external local engine.";
inline constexpr wchar_t engine_text_rpc_silent[] =
    L"The computer %.*ls does not answer; the model runs without it. Check that rpc-server runs there.";
inline constexpr wchar_t engine_text_projector_missing[] =
    L"The vision projector was not found: %ls. The model loads without it.";
inline constexpr wchar_t engine_text_stopping[] = L"Stopping generation...";

inline constexpr char stream_text_http_status[] = "Local engine returned HTTP %lu.";
inline constexpr char stream_text_key_refused[] =
    "The local engine refused the API key. Set it in Engine options.";
inline constexpr char stream_text_http_message[] = "Local engine returned HTTP %lu: %s";
inline constexpr char stream_text_too_long[] =
    "This message is too long for the model's context (%lu of %lu tokens). Shorten it or start a new chat.";
inline constexpr char stream_text_invalid[] = "Invalid or oversized streaming response.";
inline constexpr char stream_text_ended_early[] =
    "The engine ended the stream before a complete answer arrived.";
inline constexpr char stream_text_failed[] = "The local streaming request failed or timed out.";
inline constexpr char stream_text_out_of_memory[] = "Cannot hold the reply: out of memory.";
inline constexpr char stream_text_request_memory[] = "Cannot prepare the request: out of memory.";
