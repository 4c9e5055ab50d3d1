#include "protocol/protocol.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstring>

namespace {

bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// cJSON on its own also skips control bytes and a byte-order mark before a value; the engine's
// documents never start that way, so such text is refused rather than guessed at.
bool can_start_value(char c) {
    return c != '\0' && strchr("{[\"-0123456789tfn", c) != nullptr;
}

}  // namespace

void JsonDeleter::operator()(cJSON* json) const {
    cJSON_Delete(json);
}

cJSON* json_parse_alone(const char* text, size_t length) {
    size_t start = 0;
    while (start < length && is_json_space(text[start]))
        ++start;
    if (start == length || !can_start_value(text[start])) return nullptr;
    const char* end = nullptr;
    cJSON* value = cJSON_ParseWithLengthOpts(text + start, length - start, &end, 0);
    if (!value) return nullptr;
    size_t rest = static_cast<size_t>(end - text);
    while (rest < length && is_json_space(text[rest]))
        ++rest;
    if (rest != length) {
        cJSON_Delete(value);
        return nullptr;
    }
    return value;
}

int64_t json_count(const cJSON* item) {
    if (!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble) || item->valuedouble < 0 ||
        item->valuedouble > 9.0e15)
        return 0;
    return static_cast<int64_t>(item->valuedouble);
}
