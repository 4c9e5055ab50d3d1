// The transcript: the current chat in the rich edit control, replies formatted, with the map of
// where each stored turn and code block is shown; the writing that a reply streaming in needs; and
// the copy commands. Shared by the rooms that show the chat.
#pragma once

#include "app/storage/rules.h"
#include "app/ui/common/picture.h"
#include "app/ui/transcript/rtf.h"
#include "app/ui/transcript/transcript_map.h"

#include <windows.h>

#include <string>
#include <unordered_map>
#include <vector>

class App;

// Characters the control may hold: the newest exchanges of a chat shown at once, each reply up to
// 262,144 bytes, with room to show earlier batches above them.
inline constexpr LPARAM transcript_text_limit = 256 * 1024 * 1024;

struct TranscriptState {
    TranscriptMap map;
    char shown_chat[storage_id_capacity] = "";  // the chat the map is of
    char code_face[32] = "Consolas";            // the font of code in replies: Consolas or Courier New
    // Replies of the shown chat whose thinking is folded or unfolded against View > Show thinking.
    std::vector<uint64_t> thinking_toggled;
    bool render_pending = false;  // Show thinking changed while a reply streamed
    // Thumbnails of the pictures shown, by stored file name (each name is used once), at `thumbnail_dpi`.
    std::unordered_map<std::string, Thumbnail> thumbnails;
    int thumbnail_dpi = 0;
    // While a reply is made again for an earlier point, the turns from this one on are not shown.
    uint64_t shown_end = UINT64_MAX;
};

// Picks the font of code in replies, once at start-up.
void code_face_choose(App& app);
// The current chat (a new chat's hint when it has no turns) from its newest batch of exchanges, or
// from the earlier batch shown when it is the chat already shown; scrolled to its end.
void render_transcript(App& app);
// The batch before those shown, above them, the view kept where it was: "Show earlier messages"
// clicked, or Enter on it.
void transcript_show_earlier(App& app);
// Enter in the transcript: on "Show earlier messages" or on a thinking heading it acts as a click;
// false when the caret is elsewhere.
bool transcript_enter_key(App& app);
// A reply's thinking unfolded or folded again, the view kept where it was; not while a reply streams.
void transcript_thinking_toggle(App& app, uint64_t turn);
// View > Show thinking: every reply's thinking unfolded, or folded, from now on; kept in settings.ini.
void transcript_show_thinking(App& app);
// A message at the end of `rtf`, which starts at character `offset` of the transcript: its text, each
// of its files as a thumbnail or a line, and a blank line unless not `blank`. With `turn` (not -1), the
// files shown go into the map.
void transcript_message(App& app, RtfBuilder& rtf, const char* text, const Attachment* files, uint32_t count,
                        long offset, long turn, bool blank = true);
// Another version of the current chat is shown: what the transcript knew of the turns shown before
// (a reply cut short, thinking folded against the view) holds no more.
void transcript_other_turns(App& app);
// The version line of the point at `position`, with the batches before it shown as far as needed;
// where it starts, or -1 when it has none.
long transcript_show_versions(App& app, uint64_t position);
// A reply's thinking section at the end of `rtf`: its heading (thinking_heading, or "Thinking..." for
// `seconds` below 0: still thinking), then, when `reasoning` is given, its text. The heading's
// characters end at `*heading_end` of `rtf`.
void transcript_thinking_section(RtfBuilder& rtf, double seconds, const char* reasoning, long* heading_end);
// The headings of the shown thinking sections from `first` on, and the command links from `first_link`
// on, made links, which the control reports when clicked.
void transcript_links(App& app, size_t first = 0, size_t first_link = 0);
// The rich edit's notifications: a click on the "Show earlier messages" line or a thinking heading.
LRESULT transcript_notify(App& app, NMHDR* header);
// Shows stored turn `turn`, with the batches before it as far as needed; where it starts.
long transcript_show_turn(App& app, uint64_t turn);
// The same at the window's new dpi, keeping the place shown and the selection.
void transcript_rescale(App& app);

// Writing into the transcript, for a reply while it streams. Positions are the control's characters.
// RTF in place of the whole text (ST_DEFAULT) or of the selection (ST_SELECTION).
void transcript_set_rtf(App& app, DWORD flags, const std::string& rtf);
// RTF in place of the text from `first` to the end.
void transcript_replace(App& app, LONG first, const std::string& rtf);
// The last reply's Regenerate and Continue taken away: a new exchange follows it.
void transcript_actions_remove(App& app);
// The text from `first` to the end taken away.
void transcript_clear_from(App& app, LONG first);
// Plain text of a style at the end.
void transcript_append(App& app, const wchar_t* text, RunStyle style);
// The end of the text, before the control's final paragraph mark.
LONG transcript_last(const App& app);
void transcript_scroll_to_end(const App& app);
// Shows the turns from `first` on in place of the text from `start`, leaving the turns above as they
// are; of a reply just stored that streamed from `reply_start` (its first `plain_start - reply_start`
// characters written formatted), what is shown right already stays.
void transcript_show_from(App& app, uint64_t first, LONG start, LONG reply_start, LONG plain_start);

// The current chat's last reply, or -1.
long last_reply_turn(const App& app);
// Edit > Copy last reply: its source as stored.
void copy_last_reply(App& app);
// The selection as plain text with CR LF line ends.
void transcript_copy_selection(App& app);
// Open (with the program registered for it) and Save as, for a message's file.
void attachment_open(App& app, uint64_t turn, uint32_t index);
void attachment_save_as(App& app, uint64_t turn, uint32_t index);
// The context menu at `where` (WM_CONTEXTMENU's screen point, or -1, -1 from the keyboard), and the
// command chosen in it.
void transcript_context_menu(App& app, LPARAM where);
