// Sending a message and the reply streaming in: the send flow, the reply shown as it grows, storing
// or dropping it when it ends, and the draft in the message box saving itself.
#pragma once

#include "app/engine/engine.h"
#include "app/ui/send/attach_rules.h"
#include "app/ui/send/reply_figures.h"
#include "app/ui/transcript/transcript_map.h"
#include "win/unique.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <string>
#include <vector>

class App;

// The files waiting for each chat's next message, and the chips that show the current chat's.
struct AttachState {
    PendingFiles pending;
    HWND strip = nullptr;  // the chips, over the message box while the chat has files waiting
    bool shown = false;
    int selected = 0;  // the chip the keyboard acts on
};

// What a send makes of the chat when its reply is stored.
enum class SendKind : uint8_t {
    message,     // a new exchange at the end
    edit,        // the edited message and its reply in place of the turns from `position` on
    regenerate,  // a new reply in place of the turns from reply `position` on
    resume,      // reply `position` continued: the new text after it
};

// A message being edited in the message box: the draft it took the place of, text and files, comes
// back after. The chips show the edit's own files meanwhile.
struct EditState {
    char chat[storage_id_capacity] = "";  // the chat of the message; empty when none is edited
    uint64_t turn = 0;
    std::wstring draft;
    std::vector<Attachment> draft_files;  // the draft's, set aside
};

// The reply in progress, from Send to its end: the worker's request, the window's means to stop it
// and to notice its end, and where the transcript shows it as it grows.
struct ReplyView {
    StreamRequest* request = nullptr;  // the worker's until it reports; never dereferenced here
    qel::UniqueHandle stop_event;      // the window's own handle to the request's stop event
    qel::UniqueHandle worker;          // the worker thread, to notice an end without a report
    uint64_t send_time = 0;            // GetTickCount64 at Send
    double first_text_seconds = 0;     // the first thinking or answer text
    LONG exchange_start = 0;           // where the exchange begins in the transcript
    LONG section_start = 0;            // where the reply begins under its label: the wait, the thinking
    LONG start = 0;                    // where the reply's text begins
    // The thinking, shown as it streams under "Thinking..." until the answer begins.
    bool thinking_shown = false;
    bool answering = false;            // the answer has begun: the thinking is over
    size_t thinking_bytes = 0;         // of it shown
    uint64_t thinking_tick = 0;        // when it began
    double thinking_seconds = 0;       // how long it took, once it is over
    int progress_shown = -1;           // the percent of the prompt read that is shown
    char id[stream_id_capacity] = "";  // the completion's, for Answer now
    bool answer_asked = false;         // Answer now has been given
    bool text_shown = false;           // the placeholder has given way to the reply's text
    ReplyBlocks blocks{};              // the reply's complete blocks, shown formatted as they come
    size_t formatted = 0;              // bytes of the reply shown formatted
    LONG plain_start = 0;              // where the block still being written begins, shown plain
    size_t plain_shown = 0;            // UTF-16 units of it shown
    SendKind kind = SendKind::message;
    uint64_t position = 0;  // the turn the send changes from, for all but a message
    std::string resumed;    // the reply being continued, shown before the new text
};

// Send asked for before the ready engine's /props answered: it goes once the answer is in, since
// without it the request would go as though the engine read no pictures.
struct SendWaiting {
    bool waiting = false;
    bool message = false;  // Send, of the box as it is then; otherwise `kind` at `position`
    SendKind kind = SendKind::message;
    uint64_t position = 0;
    uint64_t turns = 0;  // the chat's, which must not change meanwhile
    char chat[storage_id_capacity] = "";
};

struct SendState {
    bool busy = false;  // a reply is streaming; `reply` is it
    ReplyView reply;
    AttachState attach;
    double last_reply_seconds = 0;
    bool draft_unsaved = false;  // the box or the chat holds changes its file does not
    bool draft_loading = false;  // the program is filling the box, nobody is typing
    // Saves of the current chat fail: why the last one did (said once in the log), the size of the
    // document it made, and the pause before the next try on the draft timer.
    bool save_failing = false;
    std::wstring save_error;
    uint64_t unsaved_bytes = 0;
    UINT save_retry_ms = 0;
    ReplyFigures figures{};  // each chat's context use after its last reply in this run
    EditState edit;
    SendWaiting waiting;
};

inline constexpr wchar_t edit_text_note[] = L"Editing a message. Enter to send, Esc to cancel.";
inline constexpr wchar_t versions_text_full[] =
    L"This chat cannot keep another version: one of its paths already passes 64 points with versions.";

// Send, Ctrl+Enter; Enter while a message is edited.
void send_message(App& app);
// A send that changes the chat from turn `position` on (all but a message).
void send_start(App& app, SendKind kind, uint64_t position);
// The engine's /props answered, or the monitor ticked: a send that waited for the answer goes, or
// is dropped when the engine or the chat is no longer the one it was for.
void send_waiting_check(App& app);
// An edited message and its reply were stored: the draft comes back.
void message_edit_sent(App& app);

// Files for the next message. The strip of chips, made with the main window's controls.
HWND attach_strip_create(App& app);
// The current chat has files waiting: the strip takes a band over the message box.
bool attach_shown(const App& app);
// The chips and the Attach button's tip, after the chat, the engine or the files changed.
void attach_refresh(App& app);
// Attach..., Ctrl+Shift+A: the file dialog.
void attach_choose(App& app);
// Files dropped on the message box or the transcript; the drop is finished here.
void attach_drop(App& app, HDROP drop);
// Ctrl+V in the message box: files copied in Explorer, or a bitmap when there is no text; false when
// the clipboard holds neither, and the box pastes as usual.
bool attach_paste(App& app);
// A chip's remove button, or Delete on it.
void attach_remove(App& app, uint32_t index);
// Regenerate: a new reply in place of the one under the caret, or the last; the old one is kept as a
// version.
void reply_regenerate(App& app);
// Continue: the reply under the caret, or the last, goes on where it ended.
void reply_continue(App& app);
// Edit message: the message under the caret, or the last, into the message box to be sent again.
void message_edit(App& app);
// Up in the empty message box: the last message edited; false when the box is not empty.
bool message_edit_last(App& app);
// A message of the current chat is being edited.
bool message_editing(const App& app);
// Escape while editing: the draft back in the box; false when nothing is edited.
bool message_edit_leave(App& app);
// The chat changes or goes: an edit in progress ends, its draft back in the box.
void message_edit_end(App& app);
// Previous and Next version (`step` -1 or 1) of the point under the caret, or of the last point with
// versions.
void version_step(App& app, int step);
// Delete exchange: asks, then shows the chat without the exchange under the caret (or the last),
// keeping the old as a version.
void exchange_delete_ask(App& app);
// The current chat has versions at some point of the shown turns.
bool chat_has_versions(const App& app);
// A message of the current chat, in any version, has this stored file.
bool chat_uses_file(const App& app, const char* file);
// Stop, Escape, and closing the window while a reply streams: the worker is told to stop.
void reply_stop(App& app);
// The reply is thinking and the engine can be asked to end that: Answer now.
bool reply_thinking(const App& app);
// Answer now: the engine is asked to end the thinking and answer; false when the reply is not thinking.
bool reply_answer_now(App& app);
// The worker's messages.
void on_reply_text(App& app, ReplySnapshot* snapshot);
void on_thinking_ended(App& app, ThinkingEnd* end);
void on_reply_finished(App& app, StreamRequest* request);
void on_reply_fitted(App& app, ReplyFit* fit);
// A worker that ended without a report (it could not post it) no longer holds the window busy.
void reply_worker_check(App& app);

// The message box's whole text; null when memory is short.
qel::UniqueMalloc<wchar_t> message_box_text(const App& app);
// The message box changed: it is saved as the chat's draft after a pause.
void draft_edited(App& app);
// The message box into the current chat's draft and the chat into its file, when either changed; false
// when that failed: the first failure is logged, its reason kept in save_error, and the save tried
// again on the draft timer.
bool draft_save(App& app);
// What the message box holds unsaved is not saved: the chat it belonged to has gone.
void draft_forget(App& app);
// The current chat's draft into the message box, as it was saved.
void draft_show(App& app);
