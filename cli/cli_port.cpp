/*
 * Accepts strtol's value only if nothing follows the digits; empty text gives 0 and fails the
 * range test.
 */
#include "cli/cli.h"

#include <cstdlib>

uint32_t cli_parse_port(const char* text) {
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    if (*end != '\0' || value < 1 || value > 65535) return 0;
    return static_cast<uint32_t>(value);
}
