// Window text from stored text, and the transcript of the current chat.
#pragma once

#include "app/ui/app.h"
#include "app/ui/rtf.h"

// Strict UTF-8 to UTF-16 with every LF not preceded by a CR turned into CR LF; heap text freed with
// free(), or null when the text is not valid UTF-8.
wchar_t* to_display_text(const char* utf8);

#include <string>

void append_run(App& app, const wchar_t* text, RunStyle style);
void render_transcript(App& app);
// Picks the font of code in replies, once at start-up.
void code_face_choose(App& app);

// Copying: plain text on the clipboard as CF_UNICODETEXT; false when it could not be handed over.
bool clipboard_put(App& app, const std::wstring& text);
// The current chat's last reply, or -1.
long last_reply_turn(const App& app);
void copy_last_reply(App& app);
void transcript_copy_selection(App& app);
// The transcript's context menu at `where` (WM_CONTEXTMENU's screen point, or -1, -1 from the
// keyboard) and the command chosen in it.
void transcript_context_menu(App& app, LPARAM where);
