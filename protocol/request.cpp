#include "protocol/protocol.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstring>

namespace {

// Takes ownership of `item` whatever happens.
bool add_member(cJSON* object, const char* name, cJSON* item) {
    if (!item) return false;
    if (!cJSON_AddItemToObject(object, name, item)) {
        cJSON_Delete(item);
        return false;
    }
    return true;
}

bool settings_valid(const GenerationSettings* settings) {
    // Written so that NaN fails every comparison and so the check.
    return settings && settings->max_tokens >= 1 && settings->max_tokens <= generation_tokens_most &&
           settings->temperature >= 0.0 && settings->temperature <= 2.0 && settings->top_p > 0.0 &&
           settings->top_p <= 1.0 && settings->thinking >= thinking_off &&
           settings->thinking <= thinking_model;
}

// A template that knows thinking reads the switch; "reasoning_effort" turns thinking off in those that
// read that instead. Left to the model, neither is sent.
bool add_thinking(cJSON* root, int32_t thinking) {
    if (thinking == thinking_model) return true;
    cJSON* kwargs = nullptr;
    return add_member(root, "chat_template_kwargs", kwargs = cJSON_CreateObject()) &&
           add_member(kwargs, "enable_thinking", cJSON_CreateBool(thinking == thinking_on)) &&
           (thinking == thinking_on || add_member(root, "reasoning_effort", cJSON_CreateString("none")));
}

}  // namespace

int request_add_message(cJSON* messages, const char* role, const char* content) {
    cJSON* message = cJSON_CreateObject();
    if (!message) return 0;
    if (!add_member(message, "role", cJSON_CreateString(role)) ||
        !add_member(message, "content", cJSON_CreateString(content)) ||
        !cJSON_AddItemToArray(messages, message)) {
        cJSON_Delete(message);
        return 0;
    }
    return 1;
}

char* request_build(const ChatHistory* history, uint64_t first, const NamedPrompt* prompt,
                    const char* user_text, const GenerationSettings* settings) {
    size_t user_length = strlen(user_text);
    if (user_length < 1 || user_length > (settings ? user_text_limit : complete_text_limit) ||
        first > history->count || first % 2 != 0)
        return nullptr;

    // Members in the order the engine receives them; every add takes ownership of its item.
    cJSON* root = cJSON_CreateObject();
    cJSON* messages = nullptr;
    bool built =
        root && add_member(root, "messages", messages = cJSON_CreateArray()) &&
        add_thinking(root, settings ? settings->thinking : thinking_off) &&
        add_member(root, "model", cJSON_CreateString("local")) &&
        add_member(root, "stream", cJSON_CreateBool(settings != nullptr)) &&
        add_member(root, "max_tokens",
                   cJSON_CreateNumber(settings ? settings->max_tokens : complete_reply_max_tokens)) &&
        request_add_message(messages, role_system, prompt->prompt);
    for (uint64_t i = first; built && i < history->count; ++i)
        built = request_add_message(messages, history->turns[i].role, history->turns[i].content);
    if (built && settings)
        built = add_member(root, "temperature", cJSON_CreateNumber(settings->temperature)) &&
                add_member(root, "top_p", cJSON_CreateNumber(settings->top_p)) &&
                add_member(root, "reasoning_control", cJSON_CreateTrue()) &&
                add_member(root, "return_progress", cJSON_CreateTrue());
    if (built) built = request_add_message(messages, role_user, user_text);
    char* printed = built ? cJSON_PrintUnformatted(root) : nullptr;
    cJSON_Delete(root);
    return printed;
}

char* request_build_complete(const ChatHistory* history, const NamedPrompt* prompt, const char* user_text) {
    return request_build(history, 0, prompt, user_text, nullptr);
}

char* request_build_streamed(const ChatHistory* history, uint64_t first, const NamedPrompt* prompt,
                             const char* user_text, const GenerationSettings* settings) {
    if (!settings_valid(settings)) return nullptr;
    return request_build(history, first, prompt, user_text, settings);
}
