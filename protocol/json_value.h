// Internal to the protocol module.
#pragma once

#include <cstddef>

struct cJSON;

// Parses `length` bytes that must hold one JSON value with nothing but JSON white space (space, tab,
// LF, CR) around it; null otherwise. The caller deletes the tree.
cJSON* json_parse_alone(const char* text, size_t length);
