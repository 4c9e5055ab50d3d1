// Console programs write UTF-8 text: as UTF-16 when the stream is a console, so that any text
// shows, and as the UTF-8 bytes themselves (in the stream's text mode) when it is a pipe or a file.
#pragma once

#include <cstdio>

void console_write_line(FILE* stream, const char* text);
