#include "protocol/protocol.h"

#include <cjson/cJSON.h>

#include <cstring>

int reply_parse_complete(const char* body, size_t length, char** reply) {
    *reply = nullptr;
    if (length == 0 || length > response_body_limit || memchr(body, '\0', length)) return 0;
    cJSON* root = json_parse_alone(body, length);
    if (!root) return 0;

    const cJSON* choices = cJSON_GetObjectItemCaseSensitive(root, "choices");
    const cJSON* first = cJSON_IsArray(choices) ? cJSON_GetArrayItem(choices, 0) : nullptr;
    const cJSON* message =
        cJSON_IsObject(first) ? cJSON_GetObjectItemCaseSensitive(first, "message") : nullptr;
    const cJSON* content =
        cJSON_IsObject(message) ? cJSON_GetObjectItemCaseSensitive(message, "content") : nullptr;
    int accepted = 0;
    if (cJSON_IsString(content) && content->valuestring) {
        size_t content_length = strlen(content->valuestring);
        if (content_length >= 1 && content_length <= complete_reply_limit) {
            *reply = text_duplicate(content->valuestring);
            accepted = *reply != nullptr;
        }
    }
    cJSON_Delete(root);
    return accepted;
}
