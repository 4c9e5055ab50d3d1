// The stored records of qel-ai and the rules for their files, apart from any file system: strict
// UTF-8, identifiers, the strict document reader, the acceptance tests of workspace and chat files,
// and the compact documents written for them. Portable; no Windows header.
#pragma once

#include "protocol/protocol.h"
#include "protocol/utf8.h"

#include <cstddef>
#include <cstdint>
#include <span>

struct cJSON;

inline constexpr size_t storage_id_length = 32;
inline constexpr size_t storage_id_capacity = storage_id_length + 1;
// A stored file: a chat of thousands of exchanges fits, and a larger one is passed over at start-up.
inline constexpr size_t storage_document_limit = 67108864;
inline constexpr size_t workspace_name_limit = 240;
inline constexpr size_t master_prompt_limit = 65536;
inline constexpr size_t chat_title_limit = 240;
// The message box holds twice a message's bytes in UTF-16 units, so that a paste a little over the
// limit shows whole and can be shortened; its draft keeps whatever the box holds, as UTF-8.
inline constexpr size_t message_box_units = 2 * user_text_limit;
inline constexpr size_t chat_draft_limit = 3 * message_box_units;
inline constexpr int stored_version = 1;
// A chat whose replies keep the model's thinking or whose messages hold files; one without either is
// written as version 1 still.
inline constexpr int chat_version_extended = 2;

struct Workspace {
    char id[storage_id_capacity];  // empty in a new workspace before its first save
    char name[workspace_name_limit + 1];
    char master_prompt[master_prompt_limit + 1];
};

// The head of a chat as last loaded or saved, with its file's size and last-write time then.
struct ChatIndexEntry {
    char id[storage_id_capacity];
    char workspace[storage_id_capacity];
    char title[chat_title_limit + 1];
    uint64_t size;
    uint64_t changed;  // FILETIME as one number
};

// A chat in memory: it owns its turns and its draft. Moved with chat_take, never copied.
struct Chat {
    char id[storage_id_capacity] = "";
    char workspace[storage_id_capacity] = "";
    char title[chat_title_limit + 1] = "";
    ChatHistory history{};
    HeapText draft;
    // Not stored: the last reply was cut short (by its token limit, a full context or Stop) in this
    // run, and can be continued.
    bool reply_cut = false;

    Chat() = default;
    ~Chat() { history_clear(&history); }
    Chat(const Chat&) = delete;
    Chat& operator=(const Chat&) = delete;
};

bool storage_is_id(const char* text);
void storage_encode_id(const unsigned char bytes[16], char id[storage_id_capacity]);

// `text` holds `size` bytes followed by a NUL. Gives the parsed document (the caller deletes it) only
// for 1 to storage_document_limit bytes of valid UTF-8 without NUL holding one JSON value and white
// space.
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
// The memory that the turns a chat file's versions share take once read, each version being whole in
// memory: as much again as the largest chat file, which many deletes near the start of a long chat
// take. The writer writes out what would pass it; the reader refuses a file that passes it.
inline constexpr uint64_t chat_copies_limit = storage_document_limit;

// The reading tests of a chat file, in order, into `scratch`; on refusal the scratch is cleared.
bool chat_read(const cJSON* document, Chat* scratch, uint64_t copies_limit = chat_copies_limit);
// {"messages":[...],"version":1,"id":...,"workspace":...,"title":...,"draft":...}, each turn
// {"role":...,"content":...}, a reply's thinking as "reasoning" and a message's files as "attachments"
// [{"name","file","type","bytes"}] after its content, either of which makes it version 2; null when
// a turn is empty, oversized, invalid or out of order, or a value cannot be made.
// Versions make it version 2 too: a turn (or the chat, for the point after its last turn) has
// "versions":[{"messages":[...]},...] and "chosen":N, the shown version's place among them. A version
// that ends at a point with versions has them as its own "versions" and "chosen". In a version's
// messages, {"version":V,"from":F} stands for the turns of version V of the same point (counted as
// "chosen" counts) from its turn F to its end, with the versions at each and after the last, and
// {"version":V,"from":F,"count":N} for N of them, without the versions after them; V is the shown
// version or one after the version that names it.
cJSON* chat_document(const Chat& chat, uint64_t copies_limit = chat_copies_limit);
// Back to an empty chat; its memory is given back.
void chat_clear(Chat* chat);
// `from` becomes `to`, and `from` an empty chat.
void chat_take(Chat* to, Chat* from);

// --- Room for another exchange -----------------------------------------------------------------------
// A token's text as written into a chat file: most tokens are a few bytes; this also covers long ones
// and the escapes of line breaks and quotes.
inline constexpr uint64_t chat_reply_bytes_per_token = 16;

// The bytes `text` takes in a chat file: a JSON string, its quotes and escapes included.
uint64_t chat_text_bytes(const char* text);
// A chat file of `stored_bytes` keeps within storage_document_limit after an exchange that adds
// `text` (the message, or the reply a continued reply goes on from), `file_count` files with it, and
// a reply of at most `max_tokens` tokens, its thinking included.
bool chat_room_for_exchange(uint64_t stored_bytes, const char* text, uint32_t file_count, int32_t max_tokens);

// --- The index of chat heads -------------------------------------------------------------------------
// A cache of every chat's head with the size and last-write time its file had, so that start-up reads
// only the chats that are new or changed. Lines of text, read without a JSON parser because it is
// read at every start and holds a line for each of tens of thousands of chats:
//   qel-ai chat index 1
//   <id> TAB <workspace> TAB <size> TAB <changed> TAB <title>
// one line for each chat in identifier order, each ending in a line feed; the size and the time (a
// FILETIME as one number) in decimal, the title with "\\", "\n" and "\r" for a backslash and line
// breaks.
inline constexpr char chat_index_header[] = "qel-ai chat index 1\n";

// The entries of an index file's text, sorted by identifier, for chat_index_lookup; false (and
// `entries` empty) when the text is not an index, a line breaks a rule or is out of order (so no chat
// is named twice), or memory is short: then the index is rebuilt from the chat files.
bool chat_index_parse(const char* text, size_t size, HeapArray<ChatIndexEntry>* entries);
const ChatIndexEntry* chat_index_lookup(const HeapArray<ChatIndexEntry>& sorted, const char* id);
// The index file's text for `entries`, in identifier order, into `text`; false when memory is short.
bool chat_index_text(std::span<const ChatIndexEntry> entries, HeapText* text);

struct ChatDeleter {
    void operator()(Chat* chat) const;
};
using UniqueChat = std::unique_ptr<Chat, ChatDeleter>;
// An empty Chat on the heap, or null when memory is short.
UniqueChat chat_allocate();
