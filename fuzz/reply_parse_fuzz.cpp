/*
 * Parses arbitrary bytes as one complete reply; acceptance must coincide with an allocated text of
 * 1 to reply_text_limit bytes, freed here.
 */
#include "protocol/protocol.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char* reply = nullptr;
    int accepted = reply_parse_complete(reinterpret_cast<const char*>(data), size, &reply);
    if (accepted != (reply != nullptr)) abort();
    if (reply) {
        size_t length = strlen(reply);
        if (length < 1 || length > reply_text_limit) abort();
        free(reply);
    }
    return 0;
}
