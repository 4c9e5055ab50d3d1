// Fitting a streamed request into the engine's context: how many tokens each earlier exchange costs,
// and how many of the oldest to leave out.
#include "protocol/context.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

namespace {

// The estimate leans towards too many tokens: leaving out one exchange too many costs the reply a
// little memory, a refusal costs a round trip.
constexpr uint32_t estimate_bytes_per_token = 3;
constexpr uint32_t estimate_frame_tokens = 8;  // a message's role markers and line breaks
// Templates frame a message with a few special tokens, a role and line breaks, and may add a line or
// two of their own (a date, an empty thought); tokenizers may add a space before each text.
constexpr uint64_t bound_message_tokens = 16;
constexpr uint64_t bound_template_tokens = 256;

const cJSON* request_messages(const cJSON* request) {
    const cJSON* messages = cJSON_GetObjectItemCaseSensitive(request, "messages");
    return cJSON_IsArray(messages) ? messages : nullptr;
}

// A message's text: its content, or the text part of a content of parts ("" when it has none).
const char* message_content(const cJSON* message) {
    const cJSON* content = cJSON_GetObjectItemCaseSensitive(message, "content");
    if (cJSON_IsString(content) && content->valuestring) return content->valuestring;
    if (!cJSON_IsArray(content)) return nullptr;
    for (const cJSON* part = content->child; part; part = part->next) {
        const cJSON* type = cJSON_GetObjectItemCaseSensitive(part, "type");
        const cJSON* text = cJSON_GetObjectItemCaseSensitive(part, "text");
        if (cJSON_IsString(type) && strcmp(type->valuestring, "text") == 0 && cJSON_IsString(text) &&
            text->valuestring)
            return text->valuestring;
    }
    return "";
}

uint32_t message_pictures(const cJSON* message) {
    const cJSON* content = cJSON_GetObjectItemCaseSensitive(message, "content");
    uint32_t count = 0;
    for (const cJSON* part = cJSON_IsArray(content) ? content->child : nullptr; part; part = part->next) {
        const cJSON* type = cJSON_GetObjectItemCaseSensitive(part, "type");
        count += cJSON_IsString(type) && strcmp(type->valuestring, "image_url") == 0;
    }
    return count;
}

uint32_t estimate_tokens(const char* text) {
    size_t bytes = text ? strlen(text) : 0;
    size_t tokens = (bytes + estimate_bytes_per_token - 1) / estimate_bytes_per_token + estimate_frame_tokens;
    return static_cast<uint32_t>(std::min<size_t>(tokens, UINT32_MAX / 64));
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view space = " \t\r\n";
    size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The bytes of one token's piece: a string, or an array of byte values when the piece is not whole
// UTF-8; false for anything else.
bool piece_bytes(const cJSON* token, size_t* bytes) {
    const cJSON* piece = cJSON_GetObjectItemCaseSensitive(token, "piece");
    if (cJSON_IsString(piece) && piece->valuestring) {
        *bytes = strlen(piece->valuestring);
        return true;
    }
    if (!cJSON_IsArray(piece)) return false;
    size_t count = 0;
    for (const cJSON* byte = piece->child; byte; byte = byte->next) {
        if (!cJSON_IsNumber(byte) || byte->valuedouble < 0 || byte->valuedouble > 255) return false;
        ++count;
    }
    *bytes = count;
    return true;
}

uint32_t tokens_without(const TokenMap& map, uint32_t left_out) {
    uint64_t saved = 0;
    for (uint32_t i = 0; i < left_out && i < map.exchanges; ++i)
        saved += map.cost[i];
    return saved >= map.total ? 0 : static_cast<uint32_t>(map.total - saved);
}

// The fewest tokens a message of `bytes` can cost, whatever the tokenizer: see fit_first_candidate.
constexpr uint64_t candidate_bytes_per_token = 16;
constexpr uint64_t candidate_frame_tokens = 2;

uint64_t least_tokens(size_t bytes) {
    return bytes / candidate_bytes_per_token + candidate_frame_tokens;
}

uint32_t scaled(uint32_t value, double factor) {
    double result = std::round(static_cast<double>(value) * factor);
    return result >= static_cast<double>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(result);
}

}  // namespace

bool exchange_starts(const char* prompt, size_t prompt_length, const cJSON* request,
                     HeapArray<size_t>* starts) {
    const cJSON* messages = request_messages(request);
    uint32_t exchanges = request_exchange_count(request);
    if (!messages || !starts->resize(exchanges + 1)) return false;
    std::string_view text(prompt, prompt_length);
    size_t from = 0;
    // The user messages in order: those that open an earlier exchange, then the new one, which a reply
    // being continued follows. The search goes on after each, so an earlier turn that quotes a later
    // message cannot be taken for it. The messages are walked once: the array is a list, and a long
    // chat's request holds thousands.
    const cJSON* message = messages->child ? messages->child->next : nullptr;  // after the system prompt
    for (uint32_t i = 0; i <= exchanges; ++i) {
        const char* content = message_content(message);
        if (i < exchanges && message) message = message->next ? message->next->next : nullptr;
        if (!content) return false;
        // Templates may trim a message; a message of nothing but space starts where the search is.
        std::string_view wanted = content;
        size_t found = text.find(wanted, from);
        if (found == std::string_view::npos) {
            wanted = trimmed(wanted);
            found = wanted.empty() ? from : text.find(wanted, from);
        }
        if (found == std::string_view::npos) return false;
        (*starts)[i] = found;
        from = found + wanted.size();
    }
    return true;
}

bool token_map_from_pieces(const char* answer, size_t length, size_t prompt_length, const size_t* starts,
                           uint32_t exchanges, TokenMap* map) {
    *map = TokenMap{};
    UniqueJson root(json_parse_alone(answer, length));
    const cJSON* tokens = cJSON_GetObjectItemCaseSensitive(root.get(), "tokens");
    if (!cJSON_IsObject(root.get()) || !cJSON_IsArray(tokens)) return false;

    size_t total_bytes = 0;
    uint64_t count = 0;
    for (const cJSON* token = tokens->child; token; token = token->next) {
        size_t bytes = 0;
        if (!piece_bytes(token, &bytes)) return false;
        total_bytes += bytes;
        ++count;
    }
    if (count > UINT32_MAX / 2) return false;
    // Pieces the prompt does not hold (a beginning-of-text token, a tokenizer's leading space) come
    // first; counting back from the end keeps every later token on its own bytes.
    const auto shift = static_cast<int64_t>(total_bytes) - static_cast<int64_t>(prompt_length);

    // index[b]: tokens that start before exchange start b.
    HeapArray<uint32_t> index;
    if (!index.resize(exchanges + 1) || !map->cost.resize(exchanges)) return false;
    uint32_t boundary = 0;
    uint32_t seen = 0;
    int64_t offset = -shift;
    for (const cJSON* token = tokens->child; token; token = token->next) {
        while (boundary <= exchanges && offset >= static_cast<int64_t>(starts[boundary]))
            index[boundary++] = seen;
        size_t bytes = 0;
        piece_bytes(token, &bytes);
        offset += static_cast<int64_t>(bytes);
        ++seen;
    }
    while (boundary <= exchanges)
        index[boundary++] = seen;

    map->total = seen;
    map->exchanges = exchanges;
    for (uint32_t i = 0; i < exchanges; ++i)
        map->cost[i] = index[i + 1] - index[i];
    map->exact = true;
    return true;
}

uint32_t token_upper_bound(const cJSON* request) {
    const cJSON* messages = request_messages(request);
    uint64_t bound = bound_template_tokens;
    for (const cJSON* message = messages ? messages->child : nullptr; message; message = message->next) {
        const char* content = message_content(message);
        bound += (content ? strlen(content) : 0) + bound_message_tokens;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(bound, UINT32_MAX));
}

bool token_map_estimate(const cJSON* request, TokenMap* map) {
    *map = TokenMap{};
    const cJSON* messages = request_messages(request);
    if (!messages) return true;
    map->exchanges = request_exchange_count(request);
    if (!map->cost.resize(map->exchanges)) {
        map->exchanges = 0;
        return false;
    }
    uint64_t total = estimate_frame_tokens;  // the prompt that opens the reply
    int index = 0;
    for (const cJSON* message = messages->child; message; message = message->next, ++index) {
        uint32_t tokens = estimate_tokens(message_content(message));
        total += tokens;
        if (index >= 1 && static_cast<uint32_t>(index - 1) / 2 < map->exchanges)
            map->cost[(index - 1) / 2] += tokens;
    }
    map->total = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX / 2));
    return true;
}

void token_map_scale(TokenMap* map, uint32_t total) {
    if (map->total == 0) {
        map->total = total;
        return;
    }
    const double factor = static_cast<double>(total) / map->total;
    uint64_t costs = 0;
    for (uint32_t i = 0; i < map->exchanges; ++i)
        costs += map->cost[i] = scaled(map->cost[i], factor);
    map->total = static_cast<uint32_t>(std::max<uint64_t>(total, costs));
}

void token_map_correct(TokenMap* map, uint32_t left_out, uint32_t tokens) {
    const uint32_t known = tokens_without(*map, left_out);
    if (map->exact || known == 0) {
        // The engine's own count was off only by what every request holds.
        map->total = map->total - known + tokens;
        return;
    }
    const double factor = static_cast<double>(tokens) / known;
    for (uint32_t i = 0; i < map->exchanges; ++i)
        map->cost[i] = scaled(map->cost[i], factor);
    uint64_t saved = 0;
    for (uint32_t i = 0; i < left_out && i < map->exchanges; ++i)
        saved += map->cost[i];
    map->total = static_cast<uint32_t>(std::min<uint64_t>(saved + tokens, UINT32_MAX));
}

uint32_t context_prompt_budget(uint32_t context_tokens, int32_t max_tokens) {
    uint32_t reply_room = max_tokens < 0 ? 0 : static_cast<uint32_t>(max_tokens);
    reply_room = std::min(reply_room, context_tokens / 2);
    return context_tokens - reply_room;
}

FitChoice fit_choose(const TokenMap& map, uint32_t budget) {
    uint64_t saved = 0;
    for (uint32_t left_out = 0;; ++left_out) {
        const uint32_t tokens = saved >= map.total ? 0 : static_cast<uint32_t>(map.total - saved);
        if (tokens <= budget) return {left_out, tokens, true};
        if (left_out == map.exchanges) return {left_out, tokens, false};
        saved += map.cost[left_out];
    }
}

uint64_t fit_first_candidate(const ChatHistory& history, size_t fixed_bytes, uint32_t budget) {
    uint64_t need = least_tokens(fixed_bytes) + candidate_frame_tokens;  // the system prompt and message
    uint64_t first = history.count - history.count % 2;
    while (first >= 2) {
        need += least_tokens(strlen(history.turns[first - 2].content)) +
                least_tokens(strlen(history.turns[first - 1].content));
        if (need > budget) break;
        first -= 2;
    }
    return first;
}

uint32_t request_picture_count(const cJSON* request) {
    const cJSON* messages = request_messages(request);
    uint64_t count = 0;
    for (const cJSON* message = messages ? messages->child : nullptr; message; message = message->next)
        count += message_pictures(message);
    return static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
}

void token_map_pictures(TokenMap* map, const cJSON* request, uint32_t total) {
    const cJSON* messages = request_messages(request);
    const uint32_t pictures = request_picture_count(request);
    if (!messages || pictures == 0 || total <= map->total) {
        token_map_scale(map, total);
        return;
    }
    const uint32_t each = (total - map->total) / pictures;
    int index = 0;
    for (const cJSON* message = messages->child; message; message = message->next, ++index)
        if (index >= 1 && static_cast<uint32_t>(index - 1) / 2 < map->exchanges)
            map->cost[(index - 1) / 2] += each * message_pictures(message);
    map->total = total;
}

uint32_t input_tokens_count(const char* body, size_t length) {
    UniqueJson root(json_parse_alone(body, length));
    const int64_t tokens = json_count(cJSON_GetObjectItemCaseSensitive(root.get(), "input_tokens"));
    return tokens > 0 && tokens <= UINT32_MAX / 2 ? static_cast<uint32_t>(tokens) : 0;
}

uint32_t request_exchange_count(const cJSON* request) {
    const cJSON* messages = request_messages(request);
    int count = messages ? cJSON_GetArraySize(messages) : 0;
    return count < 2 ? 0 : static_cast<uint32_t>(count - 2) / 2;
}

char* request_leave_out(const cJSON* request, uint32_t left_out) {
    left_out = std::min(left_out, request_exchange_count(request));
    UniqueJson copy(cJSON_Duplicate(request, 1));
    cJSON* messages = cJSON_GetObjectItemCaseSensitive(copy.get(), "messages");
    if (!cJSON_IsArray(messages)) return nullptr;
    for (uint32_t i = 0; i < 2 * left_out; ++i)
        cJSON_DeleteItemFromArray(messages, 1);  // the oldest turn after the system message
    return cJSON_PrintUnformatted(copy.get());
}
