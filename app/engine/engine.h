// Engine control: the engine process in its kill-on-close job, the health probe and the engine
// state, and the streaming chat worker. Everything but the workers runs on the user-interface
// thread; what these need from the main window comes through EngineHost.
#pragma once

#include "app/engine/rules.h"
#include "app/messages.h"
#include "protocol/context.h"
#include "win/unique.h"

#include <windows.h>

inline constexpr size_t engine_message_capacity = 256;
// A worker's sentence: the engine's own message (300 characters of up to 4 bytes) and a few words.
inline constexpr size_t stream_error_capacity = 1536;

// The main window as engine control sees it.
class EngineHost {
public:
    virtual HWND window() = 0;  // target of the workers' messages
    virtual void log_line(const wchar_t* text) = 0;
    virtual void controls_refresh() = 0;
    virtual void port_box_text(wchar_t (&text)[16]) = 0;  // at most 15 characters
    virtual bool busy() = 0;                              // a reply is streaming
    virtual const wchar_t* engine_path() = 0;
    virtual const wchar_t* model_path() = 0;
    virtual const EngineOptions& engine_options() = 0;
    // The vision projector found beside the model to load; false when there is none.
    virtual bool model_projector(wchar_t (&path)[engine_path_limit]) = 0;
    // The setup screen, as its menu command runs it; true when the user saved new paths.
    virtual bool run_setup() = 0;
    virtual HANDLE stop_event() = 0;  // of the reply in progress, or null
    virtual void stop_button_disable() = 0;

protected:
    ~EngineHost() = default;
};

// All empty when no engine is held.
struct EngineProcess {
    qel::UniqueHandle process;
    qel::UniqueHandle job;  // kill-on-close: closing it ends the engine and everything it started
};

// Limits of one health probe, in milliseconds.
struct HealthTimeouts {
    int resolve;
    int connect;
    int send;
    int receive;
    uint64_t overall;  // for the body
};
inline constexpr HealthTimeouts health_timeouts = {500, 500, 500, 800, 3000};

// A connection whose /props has not answered yet.
inline constexpr uint32_t props_unknown = UINT32_MAX;

// The main window's engine values (user-interface thread only).
struct EngineMonitor {
    EngineProcess engine;
    int32_t state = engine_offline;
    uint32_t generation = 0;  // makes older probe results stale
    uint32_t replies = 0;     // replies begun, so a probe knows whether one overlapped it
    bool probe_in_flight = false;
    HealthTimeouts probe_timeouts = health_timeouts;
    // The engine's context size as it said it (GET /props, or a refusal), for the connection of
    // `context_generation`; read it through engine_context_tokens.
    uint32_t context_tokens = 0;
    uint32_t context_generation = 0;
    // Whether GET /props said the engine reads pictures, for the connection of `vision_generation`;
    // read it through engine_vision.
    bool vision = false;
    uint32_t vision_generation = props_unknown;
    bool props_in_flight = false;  // a GET /props is out
    uint32_t props_misses = 0;     // GET /props of this connection that got no answer
    DWORD rpc_timeout_ms = 2000;  // for each computer of the RPC backend to take a connection
    // The own engine's key, drawn at Load, and the port that engine listens on. In memory only: never
    // logged, shown or stored.
    char key[engine_key_capacity] = "";
    uint16_t key_port = 0;
};

// Wipes the own engine's key once that engine is gone.
void engine_key_forget(EngineMonitor* monitor);
// The key for a request to `port`: the own engine's while it runs there, else the one set for an
// external engine (empty when none is set).
const char* engine_request_key(const EngineMonitor& monitor, uint16_t port, const EngineOptions& options);

// Which computers of the RPC backend take a connection: the loader's until the thread starts, the
// thread's until it posts msg_rpc_check, then the window's.
struct RpcCheck {
    HWND owner;
    uint32_t generation;
    DWORD timeout_ms;
    wchar_t rpc[engine_rpc_capacity];
    uint32_t count;  // filled by the thread, one for each computer in order
    bool answered[engine_rpc_limit];
};

// What GET /props says: the context size (0 when the engine does not say) and whether the engine reads
// pictures (it was given a vision projector).
struct PropsAnswer {
    uint32_t context_tokens;
    bool vision;
    bool answered;  // false when the engine gave no answer at all: it may be asked again
};

// Asks GET /props once the engine is ready: the context size is the engine's own from then on.
struct PropsProbe {
    HWND owner;
    uint16_t port;
    char key[engine_key_capacity];
    uint32_t generation;
    PropsAnswer answer;  // filled by the thread
    HealthTimeouts timeouts;

    ~PropsProbe() { SecureZeroMemory(key, sizeof key); }
};

// One probe: the monitor's until the thread starts, the thread's until it posts, then the window's.
struct HealthProbe {
    HWND owner;
    uint16_t port;
    int32_t result;
    uint32_t generation;
    uint32_t replies;  // the monitor's count when the probe began
    HealthTimeouts timeouts;
};

// `projector`, when given and not empty, is passed as the engine's vision projector; `api_key`, when
// given and not empty, goes in the engine's environment as LLAMA_API_KEY.
int engine_start(EngineProcess* engine, const wchar_t* engine_path, const wchar_t* model_path, unsigned port,
                 const EngineOptions& options, wchar_t (&message)[engine_message_capacity],
                 const wchar_t* projector = nullptr, const char* api_key = nullptr);
void engine_release(EngineProcess* engine);
int engine_reap_if_exited(EngineProcess* engine);
int port_is_free(unsigned port);
// A path to an existing file (not a folder) with the given extension.
bool engine_path_usable(const wchar_t* path, const wchar_t* extension);

void engine_load(EngineMonitor* monitor, EngineHost& host);
void engine_unload(EngineMonitor* monitor, EngineHost& host);
// Checks the computers of the RPC backend on a thread, for the engine just started.
void rpc_check_start(EngineMonitor* monitor, EngineHost& host, const wchar_t* rpc);
// msg_rpc_check; frees the check. Each computer that did not answer gets a line.
void engine_rpc_checked(EngineMonitor* monitor, EngineHost& host, RpcCheck* check);
// The port box was edited: whatever answered before no longer counts.
void engine_port_edited(EngineMonitor* monitor, EngineHost& host);

int32_t health_probe(uint16_t port, const HealthTimeouts& timeouts = health_timeouts);
DWORD WINAPI health_probe_thread(void* probe);
void engine_monitor_tick(EngineMonitor* monitor, EngineHost& host);
// msg_health_result; frees the probe. A result that makes the engine ready asks for its context size.
void engine_health_result(EngineMonitor* monitor, EngineHost& host, HealthProbe* probe);
// A reply is about to stream: probe results from before it no longer tell the engine's state.
void engine_reply_started(EngineMonitor* monitor);

// GET /props with the engine's key (null or empty: none); all zero when the engine does not answer it
// (an engine without /props, or one that refuses the key).
PropsAnswer props_probe(uint16_t port, const char* key, const HealthTimeouts& timeouts = health_timeouts);
DWORD WINAPI props_probe_thread(void* probe);
// msg_props_result; frees the probe. A context size or vision that this changes refreshes the controls.
void engine_props_result(EngineMonitor* monitor, EngineHost& host, PropsProbe* probe);
// The engine's own context size while it is ready and still the same engine; 0 when not known.
uint32_t engine_context_tokens(const EngineMonitor& monitor);
// The engine reads pictures: it is ready, still the same engine, and its /props said so.
bool engine_vision(const EngineMonitor& monitor);
// What the ready engine's /props says is known (or the engine was asked as often as it is asked):
// until then its context and whether it reads pictures are guesses.
bool engine_props_known(const EngineMonitor& monitor);
// GET /props once more for a ready engine whose answer is not known, unless one is out already.
void engine_props_ask(EngineMonitor* monitor, EngineHost& host);
// A refusal told the engine's context size.
void engine_context_learned(EngineMonitor* monitor, uint32_t context_tokens);

// Limits of one streamed reply, in milliseconds.
struct StreamTimeouts {
    int resolve;
    int connect;
    int send;
    int receive;
    DWORD step;         // the longest wait for one step to complete
    uint64_t throttle;  // between two showings of the growing reply
};
inline constexpr StreamTimeouts stream_timeouts = {3000, 3000, 10000, 90000, 90000, 40};

enum StreamStatus : int32_t { stream_failed = 0, stream_complete = 1, stream_stopped = 2 };

// What one streamed request gave besides its reply text.
struct StreamDetails {
    // Called once, on the worker thread, when the engine has accepted the request (status 200), with
    // the fragment callback's context.
    void (*accepted)(void* context) = nullptr;

    DWORD http_status = 0;  // 0 when no status arrived
    bool refused = false;   // a status other than 200 came with an error body; `engine_error` holds it
    EngineError engine_error{};
    bool finish_length = false;  // the reply reached the response-token limit
    bool context_full = false;   // the context filled while the reply was generated
    ReplyTimings timings{};
    qel::UniqueMalloc<char> reasoning;  // the reply's thinking; null when it had none
};

// One exchange. The sender fills the first group; the worker the second. Whoever holds it last frees
// it with stream_request_free: the sender until the worker starts, then the worker until it posts
// msg_reply_finished, then the window.
struct StreamRequest {
    HWND owner;
    char* body;  // with the newest exchanges that may fit; the worker leaves out what does not
    uint32_t earlier_exchanges;  // the chat's exchanges before the body's first, never sent
    char* user_text;
    Attachment* attachments;  // the message's files (malloc), `attachment_count` of them
    uint32_t attachment_count;
    uint16_t port;
    char key[engine_key_capacity];  // the engine's key, or empty; wiped when the request is freed
    HANDLE stop_event;              // manual-reset; only the user-interface thread signals it
    StreamTimeouts timeouts;
    uint32_t context_tokens;  // the engine's context when known; 0: not known

    bool answer_posted;  // a ReplySnapshot with answer text has gone to the window
    char* reply;         // "" when the reply ended while the model thought
    char* reasoning;     // the reply's thinking, or null
    char error[stream_error_capacity];
    int32_t status;
    uint32_t context_size;     // the context the request was fitted to
    bool context_learned;      // a refusal told the engine's context: `context_size` is the engine's
    uint32_t sent_exchanges;   // of the chat's earlier exchanges, those the engine got
    uint32_t total_exchanges;  // in the chat before the new message
    uint32_t extra_requests;   // counting requests and requests sent again, besides the first
    bool finish_length;
    bool context_full;
    ReplyTimings timings;
};

// Posted as msg_reply_fitted when the engine has accepted a request without some of the chat's
// exchanges.
struct ReplyFit {
    uint32_t sent;
    uint32_t total;
};

// Zero-filled with the usual timeouts; null when memory is short.
StreamRequest* stream_request_new();
void stream_request_free(StreamRequest* request);
// Requests not yet freed, for tests that prove each is freed once.
long stream_request_live_count();
// Hands the request to a new worker thread; false (the request still the caller's) when none starts.
// With `thread`, the caller also gets the thread's handle to close, to notice when the worker ends.
bool stream_start(StreamRequest* request, HANDLE* thread = nullptr);

// The reply as it grows: called on the worker thread whenever the parser has more to show.
using StreamFragment = void (*)(const StreamParser& parser, void* context);
// `*reply` is the answer ("" when only thinking came), `details->reasoning` the thinking.
// `key` is the engine's (null or empty: none); a refusal of it is said so.
int32_t stream_chat(uint16_t port, const char* key, const char* body, HANDLE stop_event,
                    StreamFragment fragment, void* context, char** reply, char* error, size_t error_size,
                    const StreamTimeouts& timeouts = stream_timeouts, StreamDetails* details = nullptr);
// The worker's whole exchange: count the prompt's tokens, leave out the oldest exchanges that do not
// fit the context, stream the reply, and send a shorter request when the engine refuses one as too
// long. Fills the worker's fields of the request and gives its status.
int32_t stream_fitted(StreamRequest* request);
DWORD WINAPI stream_thread(void* request);
// What the window shows of a reply while it streams.
struct ReplySnapshot {
    char* text;                   // the answer so far; never null
    char* thinking;               // the thinking so far while no answer has come, else null
    int32_t progress;             // percent of the prompt read while nothing has come, else -1
    char id[stream_id_capacity];  // the completion's, once an event has named it
};
void reply_snapshot_free(ReplySnapshot* snapshot);
// Posts a ReplySnapshot of the reply so far as msg_reply_text; the receiver frees it.
void stream_post_text(const StreamParser& parser, void* request);

// Asks the engine to end a reply's thinking now: the window's until the thread starts, the thread's
// until it posts msg_thinking_ended, then the window's.
struct ThinkingEnd {
    HWND owner;
    uint16_t port;
    char key[engine_key_capacity];
    char id[stream_id_capacity];
    bool accepted;  // the engine said {"success":true}

    ~ThinkingEnd() { SecureZeroMemory(key, sizeof key); }
};
// The request, sent and answered; false for any other answer, or none.
bool thinking_end(uint16_t port, const char* key, const char* id,
                  const StreamTimeouts& timeouts = stream_timeouts);
// On a thread of its own; false (the record still the caller's) when none starts.
bool thinking_end_start(ThinkingEnd* request);
// The Stop command.
void stream_stop(EngineHost& host);
