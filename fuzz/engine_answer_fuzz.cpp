// The parsers of what the engine says outside a reply: error bodies, /props, /apply-template and
// /tokenize answers, and the one-line form of its messages. The first byte picks the parser.
#include "protocol/context.h"
#include "protocol/utf8.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>

namespace {

// One line, valid UTF-8, at most 300 characters, no space at either end.
void check_one_line(const char* text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t length = strlen(text);
    if (length >= error_message_capacity) abort();
    if (length > 0 && (text[0] == ' ' || text[length - 1] == ' ')) abort();
    if (!utf8_valid(text, length)) abort();
    size_t characters = 0;
    for (size_t at = 0; at < length; ++at) {
        if (bytes[at] < 0x20 || bytes[at] == 0x7F) abort();
        characters += (bytes[at] & 0xC0) != 0x80;
    }
    if (characters > error_message_chars) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    switch (data[0] % 5) {
        case 0: {
            EngineError error;
            bool parsed = engine_error_parse(text, length, &error);
            check_one_line(error.message);
            if (!parsed &&
                (error.message[0] || error.exceeds_context || error.prompt_tokens || error.context_tokens))
                abort();
            if (error.prompt_tokens < 0 || error.context_tokens < 0) abort();
            break;
        }
        case 1:
            if (props_context_tokens(text, length) > 16777216) abort();
            props_vision(text, length);
            break;
        case 2:
            free(apply_template_prompt(text, length));
            break;
        case 3: {
            // Four starts from the input's own bytes, in order, as exchange_starts gives them.
            size_t starts[4] = {};
            for (size_t i = 1; i < 4; ++i)
                starts[i] = starts[i - 1] + (length > i ? data[i] : 0);
            TokenMap map;
            if (token_map_from_pieces(text, length, length / 2, starts, 3, &map)) {
                uint64_t costs = 0;
                for (uint32_t i = 0; i < map.exchanges; ++i)
                    costs += map.cost[i];
                if (map.exchanges != 3 || costs > map.total || !map.exact) abort();
            }
            break;
        }
        case 4: {
            char line[error_message_capacity];
            engine_message_one_line(text, length, line);
            check_one_line(line);
            break;
        }
    }
    return 0;
}
