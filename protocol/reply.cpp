/*
 * Turns the JSON body of a complete reply into its bare answer: the parsed tree holds the text,
 * think_split finds the answer's place in it, and the caller gets a heap copy to free.
 */
#include "protocol/protocol.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>

int reply_parse_complete(const char* body, size_t length, char** reply) {
    *reply = nullptr;
    if (length == 0 || length > response_body_limit || memchr(body, '\0', length)) return 0;
    cJSON* root = json_parse_alone(body, length);
    if (!root) return 0;

    const cJSON* choices = cJSON_GetObjectItemCaseSensitive(root, "choices");
    // An empty array gives null here, which the type checks below refuse like a wrong type.
    const cJSON* first = cJSON_IsArray(choices) ? cJSON_GetArrayItem(choices, 0) : nullptr;
    const cJSON* message =
        cJSON_IsObject(first) ? cJSON_GetObjectItemCaseSensitive(first, "message") : nullptr;
    const cJSON* content =
        cJSON_IsObject(message) ? cJSON_GetObjectItemCaseSensitive(message, "content") : nullptr;
    int accepted = 0;
    if (cJSON_IsString(content) && content->valuestring) {
        // Thinking the engine left in the text (a template told not to think that thinks anyway) is
        // not part of the answer.
        const char* text = content->valuestring;
        const ThinkParts parts = think_split(text, strlen(text));
        // The limit counts the answer without its thinking: 65536 bytes pass, 65537 are refused
        // whole, not cut.
        if (parts.answer_length >= 1 && parts.answer_length <= complete_reply_limit) {
            *reply = static_cast<char*>(malloc(parts.answer_length + 1));
            if (*reply) {
                memcpy(*reply, text + parts.answer_start, parts.answer_length);
                (*reply)[parts.answer_length] = '\0';
            }
            accepted = *reply != nullptr;
        }
    }
    // The text belongs to the tree, so this must come after the copy.
    cJSON_Delete(root);
    return accepted;
}
