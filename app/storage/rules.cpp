#include "app/storage/rules.h"

#include "protocol/attachment.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace {

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool text_fits(const char* text, size_t min_length, size_t max_length) {
    size_t length = strlen(text);
    return length >= min_length && length <= max_length && utf8_valid(text, length);
}

// A string member of `min_length` to `max_length` bytes of valid UTF-8, copied with its terminator
// into `out`, which has room for `max_length` + 1 bytes.
bool read_text(const cJSON* object, const char* key, size_t min_length, size_t max_length, char* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (!cJSON_IsString(item) || !item->valuestring || !text_fits(item->valuestring, min_length, max_length))
        return false;
    memcpy(out, item->valuestring, strlen(item->valuestring) + 1);
    return true;
}

bool read_id(const cJSON* object, const char* key, char* out) {
    return read_text(object, key, 1, storage_id_length, out) && storage_is_id(out);
}

bool read_version(const cJSON* object, int latest = stored_version) {
    const cJSON* version = cJSON_GetObjectItemCaseSensitive(object, "version");
    return cJSON_IsNumber(version) && version->valuedouble >= stored_version &&
           version->valuedouble <= latest && version->valuedouble == static_cast<int>(version->valuedouble);
}

// Takes ownership of `item` whatever happens.
bool add_member(cJSON* object, const char* key, cJSON* item) {
    if (!item) return false;
    if (!cJSON_AddItemToObject(object, key, item)) {
        cJSON_Delete(item);
        return false;
    }
    return true;
}

bool add_item(cJSON* array, cJSON* item) {
    if (!item) return false;
    if (!cJSON_AddItemToArray(array, item)) {
        cJSON_Delete(item);
        return false;
    }
    return true;
}

const char* role_at(uint64_t position) {
    return position % 2 == 0 ? role_user : role_assistant;
}

bool attachment_valid(const Attachment& file) {
    const AttachmentKind kind = attachment_kind_of(file.type);
    return attachment_name_valid(file.name) && attachment_file_valid(file.file) &&
           kind != AttachmentKind::none &&
           file.bytes <= (kind == AttachmentKind::picture ? attachment_picture_limit : attachment_text_limit);
}

// A message's "attachments": 1 to 8 objects {"name","file","type","bytes"}, each by the rules a file
// is attached by, into `files`.
bool read_attachments(const cJSON* array, Attachment (&files)[attachment_count_limit], uint32_t* count) {
    *count = 0;
    const int size = cJSON_IsArray(array) ? cJSON_GetArraySize(array) : 0;
    if (size < 1 || size > static_cast<int>(attachment_count_limit)) return false;
    for (const cJSON* item = array->child; item; item = item->next) {
        Attachment& file = files[(*count)++];
        file = Attachment{};
        const cJSON* bytes = cJSON_GetObjectItemCaseSensitive(item, "bytes");
        if (!cJSON_IsObject(item) || !read_text(item, "name", 1, attachment_name_limit, file.name) ||
            !read_text(item, "file", 1, attachment_file_capacity - 1, file.file) ||
            !read_text(item, "type", 1, attachment_type_capacity - 1, file.type) || !cJSON_IsNumber(bytes) ||
            bytes->valuedouble < 0 || bytes->valuedouble > 9.0e15 ||
            bytes->valuedouble != static_cast<double>(static_cast<uint64_t>(bytes->valuedouble)))
            return false;
        file.bytes = static_cast<uint64_t>(bytes->valuedouble);
        if (!attachment_valid(file)) return false;
    }
    return true;
}

cJSON* attachments_document(const Turn& turn) {
    cJSON* array = cJSON_CreateArray();
    bool built = array && turn.attachment_count <= attachment_count_limit;
    for (uint32_t i = 0; built && i < turn.attachment_count; ++i) {
        const Attachment& file = turn.attachments[i];
        cJSON* item = nullptr;
        built = attachment_valid(file) && add_item(array, item = cJSON_CreateObject()) &&
                add_member(item, "name", cJSON_CreateString(file.name)) &&
                add_member(item, "file", cJSON_CreateString(file.file)) &&
                add_member(item, "type", cJSON_CreateString(file.type)) &&
                add_member(item, "bytes", cJSON_CreateNumber(static_cast<double>(file.bytes)));
    }
    if (!built) {
        cJSON_Delete(array);
        return nullptr;
    }
    return array;
}

}  // namespace

bool storage_is_id(const char* text) {
    for (size_t i = 0; i < storage_id_length; ++i)
        if (!is_lower_hex(text[i])) return false;
    return text[storage_id_length] == '\0';
}

void storage_encode_id(const unsigned char bytes[16], char id[storage_id_capacity]) {
    static constexpr char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < 16; ++i) {
        id[2 * i] = digits[bytes[i] >> 4];
        id[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    id[storage_id_length] = '\0';
}

cJSON* storage_parse_document(const char* text, size_t size) {
    if (size < 1 || size > storage_document_limit || memchr(text, '\0', size) || !utf8_valid(text, size))
        return nullptr;
    // The terminator is part of the parsed length, so anything but white space after the value fails.
    return cJSON_ParseWithLengthOpts(text, size + 1, nullptr, 1);
}

bool workspace_text_valid(const Workspace& workspace) {
    return text_fits(workspace.name, 1, workspace_name_limit) &&
           text_fits(workspace.master_prompt, 0, master_prompt_limit);
}

bool workspace_read(const cJSON* document, Workspace* out) {
    return cJSON_IsObject(document) && read_version(document) && read_id(document, "id", out->id) &&
           read_text(document, "name", 1, workspace_name_limit, out->name) &&
           read_text(document, "master_prompt", 0, master_prompt_limit, out->master_prompt);
}

cJSON* workspace_document(const Workspace& workspace) {
    cJSON* document = cJSON_CreateObject();
    if (!document) return nullptr;
    if (!add_member(document, "version", cJSON_CreateNumber(stored_version)) ||
        !add_member(document, "id", cJSON_CreateString(workspace.id)) ||
        !add_member(document, "name", cJSON_CreateString(workspace.name)) ||
        !add_member(document, "master_prompt", cJSON_CreateString(workspace.master_prompt))) {
        cJSON_Delete(document);
        return nullptr;
    }
    return document;
}

namespace {

bool title_blank(char c) {
    return c == ' ' || c == '\t';
}

// `[*begin, *end)` without the title blanks at either end; line breaks count as blanks when
// `breaks_blank`.
void title_trim(const char** begin, const char** end, bool breaks_blank) {
    auto blank = [&](char c) { return title_blank(c) || (breaks_blank && (c == '\r' || c == '\n')); };
    while (*begin < *end && blank(**begin))
        ++*begin;
    while (*end > *begin && blank((*end)[-1]))
        --*end;
}

}  // namespace

TitleCheck chat_title_check(const char* typed, char (&title)[chat_title_limit + 1]) {
    const char* begin = typed;
    const char* end = typed + strlen(typed);
    title_trim(&begin, &end, false);
    const auto length = static_cast<size_t>(end - begin);
    if (length == 0) return TitleCheck::empty;
    if (!utf8_valid(begin, length)) return TitleCheck::invalid;
    if (memchr(begin, '\r', length) || memchr(begin, '\n', length)) return TitleCheck::line_break;
    if (length > chat_title_limit) return TitleCheck::too_long;
    memcpy(title, begin, length);
    title[length] = '\0';
    return TitleCheck::ok;
}

bool chat_title_from_message(const char* message, char (&title)[chat_title_limit + 1]) {
    // Line breaks become spaces, so those at either end go with the blanks.
    const char* begin = message;
    const char* end = message + strlen(message);
    title_trim(&begin, &end, true);
    const char* cut = begin + std::min(static_cast<size_t>(end - begin), chat_title_limit);
    while (cut > begin && cut < end && (static_cast<unsigned char>(*cut) & 0xC0) == 0x80)
        --cut;
    title_trim(&begin, &cut, true);
    if (cut == begin) return false;
    const auto length = static_cast<size_t>(cut - begin);
    memcpy(title, begin, length);
    title[length] = '\0';
    for (char* c = title; *c; ++c)
        if (*c == '\r' || *c == '\n') *c = ' ';
    return true;
}

bool chat_head_valid(const Chat& chat) {
    return storage_is_id(chat.id) && text_fits(chat.title, 1, chat_title_limit) &&
           text_fits(chat.draft.c_str(), 0, chat_draft_limit);
}

namespace {

// A whole number member from `least` to `most`.
bool read_whole(const cJSON* object, const char* key, uint64_t least, uint64_t most, uint64_t* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (!cJSON_IsNumber(item) || least > most ||
        !(item->valuedouble >= static_cast<double>(least) &&
          item->valuedouble <= static_cast<double>(most)) ||
        item->valuedouble != static_cast<double>(static_cast<uint64_t>(item->valuedouble)))
        return false;
    *out = static_cast<uint64_t>(item->valuedouble);
    return true;
}

bool has_versions(const cJSON* owner) {
    return cJSON_GetObjectItemCaseSensitive(owner, "versions") ||
           cJSON_GetObjectItemCaseSensitive(owner, "chosen");
}

// What the reading of one chat file may still copy.
struct Reading {
    uint64_t copies_left;
};

// The versions a version being read may take turns from: the others of its point.
struct RunSources {
    const ChatHistory* owner;      // the chat or version the point is in
    uint64_t at;                   // the point's place in it
    const TurnVersions* versions;  // the point's; those after `in` are read
    uint32_t in;                   // the version being read, counted as "chosen" counts
};

bool read_versions(const cJSON* owner, const ChatHistory* history, uint64_t at, uint64_t position,
                   uint32_t level, Reading* reading, TurnVersions** out);

// The turn at `position` of a chat read into `history`, checked as a chat's turns are.
bool read_turn(const cJSON* turn, uint64_t position, ChatHistory* history) {
    const cJSON* role = cJSON_GetObjectItemCaseSensitive(turn, "role");
    const cJSON* content = cJSON_GetObjectItemCaseSensitive(turn, "content");
    // A reply's thinking; a reply that ended while the model thought has it alone.
    const cJSON* reasoning = position % 2 ? cJSON_GetObjectItemCaseSensitive(turn, "reasoning") : nullptr;
    const char* thinking = cJSON_IsString(reasoning) ? reasoning->valuestring : nullptr;
    // A message's files; a message of files alone has no text.
    const cJSON* attachments = position % 2 ? nullptr : cJSON_GetObjectItemCaseSensitive(turn, "attachments");
    Attachment files[attachment_count_limit];
    uint32_t file_count = 0;
    return cJSON_IsObject(turn) && cJSON_IsString(role) && role->valuestring && cJSON_IsString(content) &&
           content->valuestring && (!reasoning || (thinking && text_fits(thinking, 0, turn_content_limit))) &&
           (!attachments || read_attachments(attachments, files, &file_count)) &&
           text_fits(content->valuestring, (thinking && *thinking) || file_count ? 0 : 1,
                     turn_content_limit) &&
           strcmp(role->valuestring, role_at(position)) == 0 &&
           history_append(history, role_at(position), content->valuestring, thinking, files, file_count);
}

// A run in a version's messages: {"version":V,"from":F} stands for the turns of version V of the point
// from its turn F on, with the versions at each and after the last; with "count":N, for N of them,
// without the versions after them. `*to_end` tells which.
bool read_run(const cJSON* run, const RunSources& sources, Reading* reading, ChatHistory* history,
              bool* to_end) {
    const TurnVersions& versions = *sources.versions;
    uint64_t version = 0, from = 0, count = 0;
    // Taken from the shown version or one after: what a version takes never leads back to it.
    if (!read_whole(run, "version", 0, versions.count, &version) || version == sources.in ||
        (version < sources.in && version != versions.chosen))
        return false;
    const VersionTurns turns =
        history_version_turns(sources.owner, sources.at, &versions, static_cast<uint32_t>(version));
    *to_end = !cJSON_GetObjectItemCaseSensitive(run, "count");
    if (turns.count == 0 || !read_whole(run, "from", 0, turns.count - 1, &from) ||
        (!*to_end && !read_whole(run, "count", 1, turns.count - from, &count)))
        return false;
    if (*to_end) count = turns.count - from;
    // The roles go on as they do there.
    if ((history->count + from) % 2 != 0) return false;
    const uint64_t memory = version_turns_memory(&turns, from, count, *to_end);
    if (memory > reading->copies_left) return false;
    reading->copies_left -= memory;
    return history_append_run(history, &turns, from, count, *to_end) != 0;
}

// `holder`'s "messages", which start at `position` of the chat, into `history` with their versions and
// those after the last. A version's (with `sources`) are at nesting `level` 1 and on, may hold runs,
// and never have versions at their first turn. The versions at a point are read after every turn
// after it, so that a run has whole turns to take.
bool read_history(const cJSON* holder, uint64_t position, uint32_t level, const RunSources* sources,
                  Reading* reading, ChatHistory* history) {
    const cJSON* messages = cJSON_GetObjectItemCaseSensitive(holder, "messages");
    if (!cJSON_IsObject(holder) || !cJSON_IsArray(messages)) return false;
    struct Pending {
        uint64_t at;
        const cJSON* turn;
    };
    HeapArray<Pending> pending;
    bool to_end = false;
    for (const cJSON* item = messages->child; item; item = item->next) {
        // A run to the end is the last.
        if (to_end) return false;
        if (sources && cJSON_IsObject(item) && !cJSON_GetObjectItemCaseSensitive(item, "role")) {
            if (!read_run(item, *sources, reading, history, &to_end)) return false;
        } else if (!read_turn(item, position + history->count, history) ||
                   (has_versions(item) && !pending.push({history->count - 1, item}))) {
            return false;
        }
    }
    // Every version ends where the chat's turns end: after a reply. One with no turns has no versions
    // after them: those would be its point's.
    if ((position + history->count) % 2 != 0 || (to_end && has_versions(holder)) ||
        (!to_end && !read_versions(holder, history, history->count, position + history->count, level, reading,
                                   &history->end_versions)) ||
        (sources && history->end_versions && history->count == 0))
        return false;
    for (size_t i = pending.size(); i-- > 0;) {
        const Pending& turn = pending[i];
        TurnVersions*& versions = history->turns[turn.at].versions;
        if (!read_versions(turn.turn, history, turn.at, position + turn.at, level, reading, &versions) ||
            (versions && turn.at == 0 && level > 0))
            return false;
    }
    return true;
}

// The "versions" and "chosen" of `owner` (a turn, or a chat or a version for the point after its last
// turn), the point at `at` of `history` and `position` of the chat, into `*out`; null when it has none.
// The versions are read last first, as each may take turns from those after it.
bool read_versions(const cJSON* owner, const ChatHistory* history, uint64_t at, uint64_t position,
                   uint32_t level, Reading* reading, TurnVersions** out) {
    *out = nullptr;
    const cJSON* versions = cJSON_GetObjectItemCaseSensitive(owner, "versions");
    const cJSON* chosen = cJSON_GetObjectItemCaseSensitive(owner, "chosen");
    if (!versions && !chosen) return true;
    const int count = cJSON_IsArray(versions) ? cJSON_GetArraySize(versions) : 0;
    if (count < 1 || level >= versions_nesting_limit || !cJSON_IsNumber(chosen) || chosen->valuedouble < 0 ||
        chosen->valuedouble > count || chosen->valuedouble != static_cast<int>(chosen->valuedouble))
        return false;
    HeapArray<const cJSON*> items;
    auto* read = static_cast<TurnVersions*>(calloc(1, sizeof(TurnVersions)));
    auto* others =
        read ? static_cast<ChatHistory*>(calloc(static_cast<size_t>(count), sizeof(ChatHistory))) : nullptr;
    if (!others || !items.reserve(static_cast<size_t>(count))) {
        free(others);
        free(read);
        return false;
    }
    read->others = others;
    read->count = static_cast<uint32_t>(count);
    read->chosen = static_cast<uint32_t>(chosen->valuedouble);
    for (const cJSON* version = versions->child; version; version = version->next)
        items.push(version);  // reserved: cannot fail
    for (uint32_t i = read->count; i-- > 0;) {
        const RunSources sources{history, at, read, i < read->chosen ? i : i + 1};
        if (!read_history(items[i], position, level + 1, &sources, reading, &others[i])) {
            versions_free(read);
            return false;
        }
    }
    *out = read;
    return true;
}

// What the writing of one chat file may still let its versions share.
struct Writing {
    uint64_t copies_left;
};

bool add_versions(cJSON* owner, const ChatHistory& history, uint64_t at, uint64_t position, Writing* writing);

// The turn at `position` of a chat as stored, without its versions; null when it could not be read back.
cJSON* turn_document(const Turn& turn, uint64_t position) {
    cJSON* message = cJSON_CreateObject();
    const bool built =
        message && turn.role && turn.content && strcmp(turn.role, role_at(position)) == 0 &&
        (!turn.reasoning || (position % 2 && text_fits(turn.reasoning, 1, turn_content_limit))) &&
        (!turn.attachment_count || position % 2 == 0) &&
        text_fits(turn.content, turn.reasoning || turn.attachment_count ? 0 : 1, turn_content_limit) &&
        add_member(message, "role", cJSON_CreateString(role_at(position))) &&
        add_member(message, "content", cJSON_CreateString(turn.content)) &&
        (!turn.reasoning || add_member(message, "reasoning", cJSON_CreateString(turn.reasoning))) &&
        (!turn.attachment_count || add_member(message, "attachments", attachments_document(turn)));
    if (!built) {
        cJSON_Delete(message);
        return nullptr;
    }
    return message;
}

// The turns `first` to `end` of `history`, whose first turn is at `position` of the chat, added to
// `messages` with their versions.
bool add_turns(cJSON* messages, const ChatHistory& history, uint64_t first, uint64_t end, uint64_t position,
               Writing* writing) {
    for (uint64_t i = first; i < end; ++i) {
        cJSON* message = nullptr;
        if (!add_item(messages, message = turn_document(history.turns[i], position + i)) ||
            (history.turns[i].versions && !add_versions(message, history, i, position + i, writing)))
            return false;
    }
    return true;
}

// "versions" and "chosen" of the versions at `at` of `history` (`position` of the chat) added to `owner`.
bool add_versions(cJSON* owner, const ChatHistory& history, uint64_t at, uint64_t position,
                  Writing* writing) {
    const TurnVersions& versions = *history_versions_at(&history, at);
    HeapArray<VersionRun> runs;
    cJSON* array = cJSON_CreateArray();
    if (!add_member(owner, "versions", array) || !history_version_runs(&history, at, &runs)) return false;
    const VersionRun* run = runs.begin();
    for (uint32_t i = 0; i < versions.count; ++i) {
        const uint32_t in = i < versions.chosen ? i : i + 1;
        const ChatHistory& other = versions.others[i];
        cJSON* version = nullptr;
        cJSON* messages = nullptr;
        if (!add_item(array, version = cJSON_CreateObject()) ||
            !add_member(version, "messages", messages = cJSON_CreateArray()))
            return false;
        uint64_t written = 0;
        bool to_end = false;
        for (; run != runs.end() && run->in == in; ++run) {
            const VersionTurns from = history_version_turns(&history, at, &versions, run->version);
            const uint64_t memory = version_turns_memory(&from, run->from, run->count, run->to_end);
            // Past what a reader takes, the turns are written out.
            if (memory > writing->copies_left) continue;
            writing->copies_left -= memory;
            cJSON* item = nullptr;
            if (!add_turns(messages, other, written, run->at, position, writing) ||
                !add_item(messages, item = cJSON_CreateObject()) ||
                !add_member(item, "version", cJSON_CreateNumber(run->version)) ||
                !add_member(item, "from", cJSON_CreateNumber(static_cast<double>(run->from))) ||
                (!run->to_end &&
                 !add_member(item, "count", cJSON_CreateNumber(static_cast<double>(run->count)))))
                return false;
            written = run->at + run->count;
            to_end = run->to_end;
        }
        if (!add_turns(messages, other, written, other.count, position, writing) ||
            (!to_end && other.end_versions &&
             !add_versions(version, other, other.count, position + other.count, writing)))
            return false;
    }
    return add_member(owner, "chosen", cJSON_CreateNumber(versions.chosen));
}

}  // namespace

bool chat_read(const cJSON* document, Chat* scratch, uint64_t copies_limit) {
    chat_clear(scratch);
    bool accepted = cJSON_IsObject(document) && read_version(document, chat_version_extended) &&
                    read_id(document, "id", scratch->id) &&
                    read_id(document, "workspace", scratch->workspace) &&
                    read_text(document, "title", 1, chat_title_limit, scratch->title);
    const cJSON* draft = accepted ? cJSON_GetObjectItemCaseSensitive(document, "draft") : nullptr;
    accepted = cJSON_IsString(draft) && draft->valuestring &&
               text_fits(draft->valuestring, 0, chat_draft_limit) &&
               scratch->draft.assign(draft->valuestring, strlen(draft->valuestring));
    const cJSON* messages = accepted ? cJSON_GetObjectItemCaseSensitive(document, "messages") : nullptr;
    ChatHistory& history = scratch->history;
    Reading reading{copies_limit};
    accepted = cJSON_IsArray(messages) && cJSON_GetArraySize(messages) % 2 == 0 &&
               read_history(document, 0, 0, nullptr, &reading, &history) &&
               // Versions nested within the limit, but more points on one path than it allows, could
               // not be kept whichever version were shown.
               history_branch_points(&history) <= versions_nesting_limit;
    if (!accepted) chat_clear(scratch);
    return accepted;
}

cJSON* chat_document(const Chat& chat, uint64_t copies_limit) {
    cJSON* document = cJSON_CreateObject();
    cJSON* messages = nullptr;
    if (!document) return nullptr;
    if (!add_member(document, "messages", messages = cJSON_CreateArray())) {
        cJSON_Delete(document);
        return nullptr;
    }
    const ChatHistory& history = chat.history;
    bool extended = history.end_versions != nullptr;
    for (uint64_t i = 0; i < history.count; ++i)
        extended = extended || history.turns[i].reasoning || history.turns[i].attachment_count ||
                   history.turns[i].versions;
    Writing writing{copies_limit};
    const bool built =
        add_turns(messages, history, 0, history.count, 0, &writing) &&
        add_member(document, "version",
                   cJSON_CreateNumber(extended ? chat_version_extended : stored_version)) &&
        add_member(document, "id", cJSON_CreateString(chat.id)) &&
        add_member(document, "workspace", cJSON_CreateString(chat.workspace)) &&
        add_member(document, "title", cJSON_CreateString(chat.title)) &&
        add_member(document, "draft", cJSON_CreateString(chat.draft.c_str())) &&
        (!history.end_versions || add_versions(document, history, history.count, history.count, &writing));
    if (!built) {
        cJSON_Delete(document);
        return nullptr;
    }
    return document;
}

uint64_t chat_text_bytes(const char* text) {
    uint64_t bytes = 2;  // the quotes
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c) {
        const bool short_escape =
            *c == '"' || *c == '\\' || *c == '\b' || *c == '\f' || *c == '\n' || *c == '\r' || *c == '\t';
        bytes += short_escape ? 2 : *c < 0x20 ? 6 : 1;  // other control characters as \u00XX
    }
    return bytes;
}

bool chat_room_for_exchange(uint64_t stored_bytes, const char* text, uint32_t file_count,
                            int32_t max_tokens) {
    // Each turn's object and members around its texts, and each file's record, every character of its
    // name a quote escaped (a name holds no control character).
    constexpr uint64_t turn_bytes = 64;
    constexpr uint64_t file_bytes =
        2 * attachment_name_limit + attachment_file_capacity + attachment_type_capacity + 64;
    // A reply of answer and thinking, each at most reply_text_limit bytes, whatever the tokens.
    constexpr uint64_t reply_most = 2 * 6 * reply_text_limit;
    const uint64_t reply =
        std::min(static_cast<uint64_t>(std::max(max_tokens, 0)) * chat_reply_bytes_per_token, reply_most);
    const uint64_t added = 2 * turn_bytes + chat_text_bytes(text) + file_count * file_bytes + reply;
    return stored_bytes <= storage_document_limit && added <= storage_document_limit - stored_bytes;
}

void chat_clear(Chat* chat) {
    history_clear(&chat->history);
    chat->draft.release();
    memset(chat->id, 0, sizeof chat->id);
    memset(chat->workspace, 0, sizeof chat->workspace);
    memset(chat->title, 0, sizeof chat->title);
    chat->reply_cut = false;
}

void chat_take(Chat* to, Chat* from) {
    if (to == from) return;
    chat_clear(to);
    memcpy(to->id, from->id, sizeof to->id);
    memcpy(to->workspace, from->workspace, sizeof to->workspace);
    memcpy(to->title, from->title, sizeof to->title);
    to->history = from->history;
    from->history = ChatHistory{};
    to->draft = std::move(from->draft);
    to->reply_cut = from->reply_cut;
    chat_clear(from);
}

namespace {

int id_order(const ChatIndexEntry& a, const ChatIndexEntry& b) {
    return strcmp(a.id, b.id);
}

// A whole number in decimal digits, as the index writes it: no sign, no leading zero.
bool read_decimal(const char* text, size_t length, uint64_t* value) {
    if (length < 1 || length > 20 || (length > 1 && text[0] == '0')) return false;
    uint64_t result = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        const auto digit = static_cast<uint64_t>(text[i] - '0');
        if (result > (UINT64_MAX - digit) / 10) return false;
        result = result * 10 + digit;
    }
    *value = result;
    return true;
}

// The field that starts at `*at` and ends before the next tab, which is passed over.
bool take_field(const char** at, const char* end, const char** field, size_t* length) {
    const char* tab = static_cast<const char*>(memchr(*at, '\t', static_cast<size_t>(end - *at)));
    if (!tab) return false;
    *field = *at;
    *length = static_cast<size_t>(tab - *at);
    *at = tab + 1;
    return true;
}

bool take_id(const char** at, const char* end, char (&id)[storage_id_capacity]) {
    const char* field = nullptr;
    size_t length = 0;
    if (!take_field(at, end, &field, &length) || length != storage_id_length) return false;
    memcpy(id, field, length);
    id[length] = '\0';
    return storage_is_id(id);
}

bool take_number(const char** at, const char* end, uint64_t* value) {
    const char* field = nullptr;
    size_t length = 0;
    return take_field(at, end, &field, &length) && read_decimal(field, length, value);
}

// The rest of the line: the title, with "\\", "\n" and "\r" standing for a backslash and the line
// breaks a title read from a chat file may hold.
bool take_title(const char* at, const char* end, char (&title)[chat_title_limit + 1]) {
    size_t length = 0;
    for (; at < end; ++at) {
        char c = *at;
        if (c == '\r' || c == '\0') return false;
        if (c == '\\') {
            if (++at == end) return false;
            c = *at == '\\' ? '\\' : *at == 'n' ? '\n' : *at == 'r' ? '\r' : '\0';
            if (c == '\0') return false;
        }
        if (length == chat_title_limit) return false;
        title[length++] = c;
    }
    title[length] = '\0';
    return text_fits(title, 1, chat_title_limit);
}

// id TAB workspace TAB size TAB changed TAB title, without its line break.
bool index_line(const char* at, const char* end, ChatIndexEntry* entry) {
    return take_id(&at, end, entry->id) && take_id(&at, end, entry->workspace) &&
           take_number(&at, end, &entry->size) && entry->size >= 1 && entry->size <= storage_document_limit &&
           take_number(&at, end, &entry->changed) && take_title(at, end, entry->title);
}

}  // namespace

bool chat_index_parse(const char* text, size_t size, HeapArray<ChatIndexEntry>* entries) {
    entries->clear();
    const size_t header = sizeof chat_index_header - 1;
    bool accepted = size >= header && memcmp(text, chat_index_header, header) == 0;
    const char* at = text + header;
    const char* const end = text + size;
    if (accepted) accepted = entries->reserve(static_cast<size_t>(std::count(at, end, '\n')));
    while (accepted && at < end) {
        const char* line_end = static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(end - at)));
        ChatIndexEntry* entry = entries->spare();
        // Written in identifier order, which also shows that no chat is named twice.
        accepted = line_end && entry && index_line(at, line_end, entry) &&
                   (entries->empty() || id_order((*entries)[entries->size() - 1], *entry) < 0);
        if (!accepted) break;
        entries->take_spare();
        at = line_end + 1;
    }
    if (!accepted) entries->release();
    return accepted;
}

const ChatIndexEntry* chat_index_lookup(const HeapArray<ChatIndexEntry>& sorted, const char* id) {
    const ChatIndexEntry* found = std::lower_bound(
        sorted.begin(), sorted.end(), id,
        [](const ChatIndexEntry& entry, const char* wanted) { return strcmp(entry.id, wanted) < 0; });
    return found != sorted.end() && strcmp(found->id, id) == 0 ? found : nullptr;
}

bool chat_index_text(std::span<const ChatIndexEntry> entries, HeapText* text) {
    HeapArray<const ChatIndexEntry*> order;
    if (!order.reserve(entries.size()) || !text->assign(chat_index_header, sizeof chat_index_header - 1))
        return false;
    for (const ChatIndexEntry& entry : entries)
        order.push(&entry);  // reserved: cannot fail
    std::sort(order.begin(), order.end(),
              [](const ChatIndexEntry* a, const ChatIndexEntry* b) { return id_order(*a, *b) < 0; });
    for (const ChatIndexEntry* entry : order) {
        char line[2 * storage_id_capacity + 2 * 24 + 2 * chat_title_limit + 8];
        int length = snprintf(line, sizeof line, "%s\t%s\t%llu\t%llu\t", entry->id, entry->workspace,
                              static_cast<unsigned long long>(entry->size),
                              static_cast<unsigned long long>(entry->changed));
        if (length < 0) return false;
        auto used = static_cast<size_t>(length);
        for (const char* c = entry->title; *c && used + 3 < sizeof line; ++c) {
            const char escaped = *c == '\\' ? '\\' : *c == '\n' ? 'n' : *c == '\r' ? 'r' : '\0';
            if (escaped) line[used++] = '\\';
            line[used++] = escaped ? escaped : *c;
        }
        line[used++] = '\n';
        if (!text->append(line, used)) return false;
    }
    return true;
}

void ChatDeleter::operator()(Chat* chat) const {
    delete chat;
}

UniqueChat chat_allocate() {
    return UniqueChat(new (std::nothrow) Chat());
}
