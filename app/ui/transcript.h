// Window text from stored text, and the transcript of the current chat.
#pragma once

#include "app/ui/app.h"
#include "app/ui/rtf.h"

// Strict UTF-8 to UTF-16 with every LF not preceded by a CR turned into CR LF; heap text freed with
// free(), or null when the text is not valid UTF-8.
wchar_t* to_display_text(const char* utf8);

void append_run(App& app, const wchar_t* text, RunStyle style);
void render_transcript(App& app);
