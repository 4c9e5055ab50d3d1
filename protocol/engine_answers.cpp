// What the engine says outside a reply: error bodies, its context size and whether it reads pictures,
// the templated prompt and the token list of a prompt.
#include "protocol/context.h"
#include "protocol/utf8.h"

#include <cjson/cJSON.h>

#include <cstring>

namespace {

constexpr char context_full_message[] = "Context size has been exceeded";
constexpr uint32_t context_tokens_limit = 16777216;
constexpr char replacement[] = "\xEF\xBF\xBD";  // U+FFFD

// U+2028 and U+2029 are line and paragraph separators: left in, they could still break a message
// meant to be one line.
bool is_control(uint32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029;
}

}  // namespace

// One pass copies characters into `out` and notes the byte where each starts, so that a message
// found too long can be cut back at a character boundary.
void engine_message_one_line(const char* text, size_t length, char (&out)[error_message_capacity]) {
    // Characters as they will be shown: each one's bytes and where it starts in `out`.
    size_t starts[error_message_chars + 1];
    size_t chars = 0;
    size_t used = 0;
    size_t last_visible = 0;  // bytes up to the last character that is not a space
    size_t at = 0;
    while (at < length && text[at] == ' ')
        ++at;
    bool cut = false;
    while (at < length) {
        uint32_t code = 0;
        size_t size = utf8_character(text + at, length - at, &code);
        const char* shown = text + at;
        size_t shown_size = size;
        // No valid character here: one byte is consumed, so the loop always advances and each bad
        // byte gets its own U+FFFD.
        if (size == 0) {
            shown = replacement;
            shown_size = 3;
            size = 1;
        } else if (is_control(code)) {
            shown = " ";
            shown_size = 1;
        }
        // The skip before the loop sees only real spaces; this also drops leading control
        // characters, which have just become spaces.
        if (chars == 0 && shown_size == 1 && *shown == ' ') {  // nothing shown yet: no leading space
            at += size;
            continue;
        }
        // Tested only when a further character turns up, so a message of exactly 300 ends the loop
        // uncut.
        if (chars == error_message_chars) {
            cut = true;
            break;
        }
        starts[chars++] = used;
        memcpy(out + used, shown, shown_size);
        used += shown_size;
        if (!(shown_size == 1 && *shown == ' ')) last_visible = used;
        at += size;
    }
    if (cut) {
        // 297 characters and "...": drop whatever stands beyond the 297th, and spaces before the dots.
        size_t keep = starts[error_message_chars - 3];
        while (keep > 0 && out[keep - 1] == ' ')
            --keep;
        // Four bytes: the dots and the terminating NUL.
        memcpy(out + keep, "...", 4);
        return;
    }
    // Ending here drops trailing spaces; with nothing visible it is 0 and the text is empty.
    out[last_visible] = '\0';
}

bool engine_error_parse(const char* body, size_t length, EngineError* error) {
    *error = EngineError{};
    if (length == 0 || length > engine_error_body_limit) return false;
    UniqueJson root(json_parse_alone(body, length));
    const cJSON* detail = cJSON_GetObjectItemCaseSensitive(root.get(), "error");
    const cJSON* message =
        cJSON_IsObject(detail) ? cJSON_GetObjectItemCaseSensitive(detail, "message") : nullptr;
    // cJSON lookups and type tests accept null, so a failed parse or a missing member falls
    // through to this one test.
    if (!cJSON_IsObject(root.get()) || !cJSON_IsString(message) || !message->valuestring) return false;
    engine_message_one_line(message->valuestring, strlen(message->valuestring), error->message);
    const cJSON* type = cJSON_GetObjectItemCaseSensitive(detail, "type");
    error->exceeds_context = cJSON_IsString(type) && type->valuestring &&
                             strcmp(type->valuestring, "exceed_context_size_error") == 0;
    error->prompt_tokens = json_count(cJSON_GetObjectItemCaseSensitive(detail, "n_prompt_tokens"));
    error->context_tokens = json_count(cJSON_GetObjectItemCaseSensitive(detail, "n_ctx"));
    return true;
}

uint32_t props_context_tokens(const char* body, size_t length) {
    UniqueJson root(json_parse_alone(body, length));
    const cJSON* settings = cJSON_GetObjectItemCaseSensitive(root.get(), "default_generation_settings");
    const cJSON* size =
        cJSON_IsObject(settings) ? cJSON_GetObjectItemCaseSensitive(settings, "n_ctx") : nullptr;
    int64_t tokens = json_count(size);
    // The range test must come first: `size` is null when "n_ctx" is missing, and a count below 1
    // stops the expression before it is read. The comparison then refuses a fraction: 4096.5
    // equals no whole count.
    if (tokens < 1 || tokens > context_tokens_limit || size->valuedouble != static_cast<double>(tokens))
        return 0;
    return static_cast<uint32_t>(tokens);
}

bool props_vision(const char* body, size_t length) {
    UniqueJson root(json_parse_alone(body, length));
    const cJSON* modalities = cJSON_GetObjectItemCaseSensitive(root.get(), "modalities");
    // Only the JSON literal true counts, not 1 or "true".
    return cJSON_IsObject(modalities) && cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(modalities, "vision"));
}

bool engine_message_context_full(const char* message) {
    return strstr(message, context_full_message) != nullptr;
}

char* reasoning_end_request(const char* id) {
    UniqueJson root(cJSON_CreateObject());
    // `id` must not be null; an empty one gives null, as does a failed allocation.
    if (!root || !*id || !cJSON_AddStringToObject(root.get(), "id", id) ||
        !cJSON_AddStringToObject(root.get(), "action", "reasoning_end"))
        return nullptr;
    return cJSON_PrintUnformatted(root.get());
}

bool reasoning_end_accepted(const char* body, size_t length) {
    UniqueJson root(json_parse_alone(body, length));
    return cJSON_IsObject(root.get()) &&
           cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root.get(), "success"));
}

char* apply_template_prompt(const char* body, size_t length) {
    UniqueJson root(json_parse_alone(body, length));
    const cJSON* prompt = cJSON_GetObjectItemCaseSensitive(root.get(), "prompt");
    if (!cJSON_IsObject(root.get()) || !cJSON_IsString(prompt) || !prompt->valuestring) return nullptr;
    // Copied because `prompt` belongs to `root`, which is freed on return. An empty prompt gives
    // an empty text, not null.
    return text_duplicate(prompt->valuestring);
}

char* tokenize_request(const char* prompt) {
    UniqueJson root(cJSON_CreateObject());
    // The pieces asked for here are what token_map_from_pieces needs to place tokens within the
    // prompt.
    if (!root || !cJSON_AddStringToObject(root.get(), "content", prompt) ||
        !cJSON_AddTrueToObject(root.get(), "add_special") ||
        !cJSON_AddTrueToObject(root.get(), "parse_special") ||
        !cJSON_AddTrueToObject(root.get(), "with_pieces"))
        return nullptr;
    return cJSON_PrintUnformatted(root.get());
}
