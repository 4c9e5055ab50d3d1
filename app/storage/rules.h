// The stored records of qel-ai and the rules for their files, apart from any file system: strict
// UTF-8, identifiers, the strict document reader, the acceptance tests of workspace and chat files,
// and the compact documents written for them. Portable; no Windows header.
#pragma once

#include "protocol/protocol.h"
#include "protocol/utf8.h"

#include <cstddef>
#include <cstdint>

struct cJSON;

inline constexpr size_t storage_id_length = 32;
inline constexpr size_t storage_id_capacity = storage_id_length + 1;
inline constexpr size_t storage_document_limit = 1048576;
inline constexpr size_t workspace_capacity = 64;
inline constexpr size_t chat_index_capacity = 1024;
inline constexpr size_t workspace_name_limit = 240;
inline constexpr size_t master_prompt_limit = 16384;
inline constexpr size_t chat_title_limit = 240;
inline constexpr size_t chat_draft_limit = 16384;
inline constexpr int stored_version = 1;

struct Workspace {
    char id[storage_id_capacity];  // empty in a new workspace before its first save
    char name[workspace_name_limit + 1];
    char master_prompt[master_prompt_limit + 1];
};

// The head of a chat as last loaded or saved.
struct ChatIndexEntry {
    char id[storage_id_capacity];
    char workspace[storage_id_capacity];
    char title[chat_title_limit + 1];
};

// The history owns its turns: clear a Chat with chat_clear before reusing or dropping it.
struct Chat {
    char id[storage_id_capacity];
    char workspace[storage_id_capacity];
    char title[chat_title_limit + 1];
    ChatHistory history;
    char draft[chat_draft_limit + 1];
};

bool storage_is_id(const char* text);
void storage_encode_id(const unsigned char bytes[16], char id[storage_id_capacity]);

// `text` holds `size` bytes followed by a NUL. Gives the parsed document (the caller deletes it) only
// for 1 to 1,048,576 bytes of valid UTF-8 without NUL holding one JSON value and white space.
cJSON* storage_parse_document(const char* text, size_t size);

bool workspace_text_valid(const Workspace& workspace);
// The acceptance tests of a workspace file, in order; fills `out` when they pass.
bool workspace_read(const cJSON* document, Workspace* out);
// {"version":1,"id":...,"name":...,"master_prompt":...}; null when a value cannot be made.
cJSON* workspace_document(const Workspace& workspace);

// The title a new chat has until its first exchange names it.
inline constexpr char chat_default_title[] = "New chat";

enum class TitleCheck { ok, empty, too_long, line_break, invalid };
// A title the user typed: spaces and tabs trimmed at both ends, then 1 to 240 bytes of valid UTF-8
// without a line break; `title` holds the trimmed text when the check passes.
TitleCheck chat_title_check(const char* typed, char (&title)[chat_title_limit + 1]);

// The title a chat takes from its first message: line breaks as spaces, trimmed as a typed title
// is, and cut to at most 240 bytes on a character's boundary; false (`title` untouched) when no text
// is left.
bool chat_title_from_message(const char* message, char (&title)[chat_title_limit + 1]);

// Identifier, title and draft of a chat about to be saved (the workspace is checked by the caller).
bool chat_head_valid(const Chat& chat);
// The reading tests of a chat file, in order, into `scratch`, which must be zero-filled or hold a
// chat; on refusal the scratch is cleared.
bool chat_read(const cJSON* document, Chat* scratch);
// {"messages":[...],"version":1,"id":...,"workspace":...,"title":...,"draft":...}; null when a turn
// is empty, oversized, invalid or out of order, or a value cannot be made.
cJSON* chat_document(const Chat& chat);
void chat_clear(Chat* chat);

// Owns a heap Chat (too large for the stack) and clears its history when dropped.
struct ChatDeleter {
    void operator()(Chat* chat) const;
};
using UniqueChat = std::unique_ptr<Chat, ChatDeleter>;
// A zero-filled Chat, or null when memory is short.
UniqueChat chat_allocate();
