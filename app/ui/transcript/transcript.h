// Window text from stored text, and the transcript of the current chat.
#pragma once

#include "app/ui/app.h"
#include "app/ui/transcript/rtf.h"

#include <cstdlib>
#include <cwchar>

// Strict UTF-8 to UTF-16 with every LF not preceded by a CR turned into CR LF; heap text freed with
// free(), or null when the text is not valid UTF-8.
wchar_t* to_display_text(const char* utf8);

// A stored UTF-8 text for display, or `fallback` when it cannot be converted.
struct Shown {
    wchar_t* text;
    explicit Shown(const char* utf8, const wchar_t* fallback) : text(to_display_text(utf8)) {
        if (!text || !text[0]) {
            free(text);
            text = _wcsdup(fallback);
        }
    }
    ~Shown() { free(text); }
    Shown(const Shown&) = delete;
    Shown& operator=(const Shown&) = delete;
};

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
