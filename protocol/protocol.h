// The chat protocol shared by qel-ai and qel-cli: the history of a conversation, the request
// document for POST /v1/chat/completions, and the parsers for a complete reply and an event stream.
// Texts are UTF-8 and NUL-terminated; lengths are bytes without the terminator. Results are non-zero
// for success. No global state; no Windows header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "protocol/heap_array.h"

struct cJSON;

// Owns a parsed or built JSON tree.
struct JsonDeleter {
    void operator()(cJSON* json) const;
};
using UniqueJson = std::unique_ptr<cJSON, JsonDeleter>;

// A message and a reply: a pasted file fits, and the model's context decides what is sent.
inline constexpr size_t turn_content_limit = 262144;
inline constexpr size_t user_text_limit = turn_content_limit;
inline constexpr size_t reply_text_limit = turn_content_limit;
// qel-cli's one prompt, its complete reply and that reply's body.
inline constexpr size_t complete_text_limit = 16384;
inline constexpr size_t complete_reply_limit = 65536;
inline constexpr size_t response_body_limit = 1048576;
// A request body, and the bytes of one event stream: every token of the longest reply arrives as an
// event of a few hundred bytes.
inline constexpr size_t stream_body_limit = 67108864;
inline constexpr size_t stream_line_capacity = reply_text_limit + 1024;
inline constexpr int complete_reply_max_tokens = 1024;

extern const char role_system[];
extern const char role_user[];
extern const char role_assistant[];

// A file in a message, stored beside the chat under a name of its own.
inline constexpr size_t attachment_name_limit = 255;
inline constexpr size_t attachment_file_capacity = 48;
inline constexpr size_t attachment_type_capacity = 16;
struct Attachment {
    char name[attachment_name_limit + 1];  // as the user knew it, UTF-8
    char file[attachment_file_capacity];   // the stored file in the chat's attachment folder
    char type[attachment_type_capacity];  // "image/png", "image/jpeg", "image/bmp", "image/gif", "text/plain"
    uint64_t bytes;
};

struct TurnVersions;

struct Turn {
    const char* role;         // one of the shared role words, never freed
    char* content;            // owned; a reply that ended while the model thought has none, a message with
                              // files may have none
    char* reasoning;          // owned: a reply's thinking, null when it had none; never sent back
    double thinking_seconds;  // how long it thought, timed as it streamed; 0 when not known (not stored)
    Attachment* attachments;  // owned: a message's files, `attachment_count` of them; null when none
    uint32_t attachment_count;
    TurnVersions* versions;  // owned: the other versions of the chat from this turn on; null when none
};

// All-zero is the empty history; it grows as turns are appended. Its owner frees it with
// history_clear.
struct ChatHistory {
    Turn* turns;  // `count` of them, room for `capacity`
    uint64_t count;
    uint64_t capacity;
    uint64_t bytes;  // of the turns' content
    // Owned: the other versions at `count`, where the shown one has no turns (its last exchanges were
    // deleted); null when none. The next turn appended takes them.
    TurnVersions* end_versions;
};

// What followed one point of a chat in each of its versions but the shown one. The versions are
// numbered in the order they were made; the shown one keeps its place among them. A version's own
// turns may have versions of their own, but never its first: that point is this one.
struct TurnVersions {
    ChatHistory* others;  // `count` of them, in order, the shown one left out
    uint32_t count;
    uint32_t chosen;  // the shown version's place, 0 to `count`
};

// The most points with versions that one path through a chat may pass: every version of a chat
// that keeps to it is stored with at most as many levels of nesting.
inline constexpr uint32_t versions_nesting_limit = 64;

// Whether a request asks the model to think first: thinking off (also the complete request's), on,
// or left to the model's template.
enum ThinkingMode : int32_t { thinking_off = 0, thinking_on = 1, thinking_model = 2 };

struct GenerationSettings {
    int32_t max_tokens;
    double temperature;
    double top_p;
    int32_t thinking;  // a ThinkingMode
};

// The values GenerationSettings may hold: response tokens, and temperature and top-p in hundredths,
// as settings.ini keeps them.
inline constexpr int32_t generation_tokens_least = 1;
inline constexpr int32_t generation_tokens_most = 16384;
inline constexpr int32_t generation_temperature_least = 0;
inline constexpr int32_t generation_temperature_most = 200;
inline constexpr int32_t generation_top_p_least = 1;
inline constexpr int32_t generation_top_p_most = 100;

struct NamedPrompt {
    const char* name;
    const char* prompt;
};

inline constexpr size_t prompt_preset_count = 3;
extern const NamedPrompt prompt_presets[prompt_preset_count];

// 0 when the content or the reasoning is longer than turn_content_limit or memory is short. Empty
// reasoning is none. The attachments are copied.
int history_append(ChatHistory* history, const char* role, const char* content,
                   const char* reasoning = nullptr, const Attachment* attachments = nullptr,
                   uint32_t attachment_count = 0);
// Drops the turns from `count` on, as though they had never been appended.
void history_truncate(ChatHistory* history, uint64_t count);
void history_clear(ChatHistory* history);
// The versions at turn `position` (or at `count`), or null.
TurnVersions* history_versions_at(const ChatHistory* history, uint64_t position);
// The most points with versions on one path through the chat, its versions' paths included.
uint32_t history_branch_points(const ChatHistory* history);
// The turns from `position` (before `count`) on kept as a version at that point, and `tail`'s turns
// shown in their place as the newest version; `tail` is left empty. 0, changing nothing, when memory
// is short or a path would pass more than versions_nesting_limit points with versions.
int history_branch(ChatHistory* history, uint64_t position, ChatHistory* tail);
// Version `version` (0 to the set's count) of those at `position` shown in place of the shown one,
// which is kept among them. 0, changing nothing, when there is no such version or memory is short.
int history_choose(ChatHistory* history, uint64_t position, uint32_t version);
// Appends copies of the turns from `first` on to the empty `to`, with their versions; those at
// `first` itself are not copied.
int history_copy(const ChatHistory* from, uint64_t first, ChatHistory* to);
void versions_free(TurnVersions* versions);
char* text_duplicate(const char* text);

// One version of a point as a run of turns, each with the versions at it, and the versions after the
// last. The shown version is the turns of its chat (or version) from the point on: its first turn holds
// the point's own versions, which are not the version's, so a version has none at its start.
struct VersionTurns {
    const Turn* turns;
    uint64_t count;
    const TurnVersions* end;
};
// Version `version` (counted as TurnVersions::chosen counts) of `versions`, those at `position`.
VersionTurns history_version_turns(const ChatHistory* history, uint64_t position,
                                   const TurnVersions* versions, uint32_t version);
// The versions at `at` (0 to the count) of a version; null at its start.
const TurnVersions* version_turns_versions_at(const VersionTurns* version, uint64_t at);
// Whether two turns hold the same role, content, thinking and files; the versions at them aside.
bool turn_same(const Turn& a, const Turn& b);
// Whether two sets of versions are the same, turn by turn, and shown at the same place.
bool versions_same(const TurnVersions* a, const TurnVersions* b);
// The memory copies of `count` turns of `from` from its turn `first` take, the versions at each
// included and, with `with_end`, those after the last.
uint64_t version_turns_memory(const VersionTurns* from, uint64_t first, uint64_t count, bool with_end);
// The memory `history` takes, every version included.
uint64_t history_memory(const ChatHistory* history);
// Appends copies of `count` turns of `from` from its turn `first` to `to`, which has no versions at its
// end, with the versions at each and, with `with_end`, those after the last as `to`'s end. 0 when
// memory is short, or when `to` was empty and the first turn copied has versions: a version has none at
// its start.
int history_append_run(ChatHistory* to, const VersionTurns* from, uint64_t first, uint64_t count,
                       bool with_end);

// Turns that one version of a point (`in`, never the shown one) has in common with another of the same
// point (`version`: the shown one, or one after `in`): from its turn `at`, `count` turns are those of
// `version` from its turn `from`, with the versions at each. `to_end`: they are the last of both, and
// the versions after them are the same too.
struct VersionRun {
    uint32_t in;
    uint64_t at;
    uint32_t version;
    uint64_t from;
    uint64_t count;
    bool to_end;
};
// Runs of turns that take less memory are not worth naming: a run's own few dozen bytes in a chat file
// would save little.
inline constexpr uint64_t version_run_least_memory = 512;
// The runs of the versions at `position`, by version and place: from each turn on, the longest, if it
// takes at least version_run_least_memory. 0 when memory is short.
int history_version_runs(const ChatHistory* history, uint64_t position, HeapArray<VersionRun>* runs);

int request_add_message(cJSON* messages, const char* role, const char* content);

// Where a request's files come from: the bytes of the history's attachments and of the new
// message's, which are read as the request is built.
struct AttachmentSource;
struct RequestFiles {
    const AttachmentSource* source;
    const Attachment* attachments;  // the new message's
    uint32_t count;
};
// The request with the system prompt, the content of the history's turns from `first` (the start of
// an exchange) on, and the new message of 1 to user_text_limit bytes (complete_text_limit without
// `settings`: a complete request, which asks for no thinking); a heap text, or null. A streamed request
// asks for the prompt's progress and lets the thinking be ended early.
// A message with files carries each text file as a fenced block after its text and, when it has
// pictures, its content as parts: the text, then each picture as a data URI. A file that cannot be
// read is left out. A message with files may have no text.
char* request_build(const ChatHistory* history, uint64_t first, const NamedPrompt* prompt,
                    const char* user_text, const GenerationSettings* settings,
                    const RequestFiles* files = nullptr);
char* request_build_complete(const ChatHistory* history, const NamedPrompt* prompt, const char* user_text);
char* request_build_streamed(const ChatHistory* history, uint64_t first, const NamedPrompt* prompt,
                             const char* user_text, const GenerationSettings* settings,
                             const RequestFiles* files = nullptr);
// A streamed request to go on with the history's last turn, a reply: the turns from `first` on, the
// reply last, which the engine continues. Null when the history does not end with a reply.
char* request_build_continue(const ChatHistory* history, uint64_t first, const NamedPrompt* prompt,
                             const GenerationSettings* settings, const AttachmentSource* source);

inline constexpr size_t error_message_chars = 300;  // characters of an engine message shown
// An engine message made one line: 300 characters of up to 4 bytes, and a terminator.
inline constexpr size_t error_message_capacity = error_message_chars * 4 + 1;

// The engine's figures for a reply, from the "timings" of its finish event.
struct ReplyTimings {
    bool present;
    int64_t prompt_n;     // prompt tokens processed for this request
    int64_t cache_n;      // prompt tokens reused from the previous request
    int64_t predicted_n;  // reply tokens
    double predicted_per_second;
};

// A completion's "id", as the engine names it when it is asked to end the thinking early.
inline constexpr size_t stream_id_capacity = 128;

// Where a reply's text stands: a text that begins with "<think>" (after white space) holds the model's
// thinking up to "</think>", which is split out of the answer as the engine's own field would be.
enum class ThinkSplit : uint8_t { lead, thinking, answer_lead, answer };

// The state of one event stream; a value-initialised record is the start state.
struct StreamParser {
    HeapText line;       // the line being received, up to stream_line_capacity - 1 bytes
    HeapText reply;      // the answer, up to reply_text_limit bytes
    HeapText reasoning;  // the thinking, up to reply_text_limit bytes
    HeapText held;       // text not yet known to be thinking or answer: white space, part of a tag
    ThinkSplit split;
    uint64_t received;
    bool done;
    bool failed;
    bool out_of_memory;  // the reply or a line could not grow
    // What the finish event said: the reply reached max_tokens; the engine's figures.
    bool finish_length;
    ReplyTimings timings;
    // An event with an "error" member refuses the stream; what it said is kept.
    bool error_event;
    int64_t error_code;
    char error_message[error_message_capacity];  // made one line; empty when it said nothing
    char id[stream_id_capacity];                 // the first event's "id"; empty when it had none
    // The last "prompt_progress" while the engine reads the prompt: tokens in all, already in its
    // cache, and processed so far.
    bool progress;
    int64_t progress_total;
    int64_t progress_cache;
    int64_t progress_processed;
};

// The complete reply's answer, without thinking written into its text; 0 when there is none.
int reply_parse_complete(const char* body, size_t length, char** reply);

// A reply's text split at its thinking: when it begins with "<think>" after white space, the thinking
// runs to the first "</think>" (or the end) and the answer follows after white space; otherwise it is
// all answer. Neither holds the tags; the thinking is trimmed of white space at both ends.
struct ThinkParts {
    size_t thinking_start, thinking_length;
    size_t answer_start, answer_length;
};
ThinkParts think_split(const char* text, size_t length);

// How much of the prompt the engine has read of what it had to, in whole percent rounded down.
int progress_percent(int64_t total, int64_t cache, int64_t processed);

// A count the engine gives as a JSON number: whole, from 0 to 9e15; 0 for anything else.
int64_t json_count(const cJSON* item);

// One JSON value in `length` bytes with nothing but JSON white space (space, tab, LF, CR) around it;
// null otherwise. The caller deletes the tree.
cJSON* json_parse_alone(const char* text, size_t length);
int stream_feed(StreamParser* parser, const char* chunk, size_t length);
// The stream has ended, whole or not: held text is settled as what it was, and the thinking loses its
// trailing white space. 0 when memory is short.
int stream_settle(StreamParser* parser);
