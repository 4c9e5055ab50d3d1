// The conversation side of the qel-ai window, driven from outside: the transcript, the tab strip,
// the Workspace Explorer tree and the message box, read and used the way a user's tools would, plus
// the stored chat files and a storage folder prepared before the program starts. Builds on
// ui_driver; nothing here links the program's own code.
#pragma once

#include <windows.h>

#include <commctrl.h>
#include <richedit.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/ui/ui_driver.h"

// --- The window ------------------------------------------------------------------------------

// The text of the rich edit that shows the conversation, with "\r" at the end of every paragraph.
std::wstring transcript_text(const QelApp& app);

// The transcript's character at `position` as the control formats it.
bool transcript_char_format(const QelApp& app, long position, CHARFORMAT2W* format);
// The transcript as the control itself writes it in RTF (selected whole, copied, and read off the
// clipboard as "Rich Text Format"); empty when the control gave none.
std::string transcript_rtf(const QelApp& app);
// Opens the transcript's context menu over the character at `position`, as a right click there
// does, and waits for it. (Under Wine another process cannot read the menu's items.)
bool open_transcript_menu(const QelApp& app, long position);
// A left click on the transcript's character at `position`, as the mouse gives it.
bool click_transcript(const QelApp& app, long position);
// The transcript's selection, and the first character of its first visible line.
CHARRANGE transcript_selection(const QelApp& app);
long transcript_top_character(const QelApp& app);
// The menu window of the program's open context menu, or null.
HWND open_menu_window(const QelApp& app);

// Opens the Workspace Explorer's context menu on `item`, as a right click on it does, and waits for it.
bool open_tree_menu(const QelApp& app, HTREEITEM item);
// Gives the Workspace Explorer the keyboard focus without changing its selection, as a click left of
// its first chat (in the indent, not on an item) does.
bool focus_tree(const QelApp& app);
// The edit box of the tree item whose label is being edited, waiting for it; null when none came.
HWND wait_tree_edit(const QelApp& app);

// The clipboard's CF_UNICODETEXT, or "<none>".
std::wstring clipboard_text();
// Puts `text` on the clipboard, to see later whether a copy replaced it.
bool clipboard_fill(const std::wstring& text);

// The conversation tabs and the Workspace Explorer of the main window.
inline TabStrip read_tabs(const QelApp& app) {
    return read_tabs(app.control(id_tabs));
}
inline bool click_tab(const QelApp& app, int index) {
    return click_tab(app.control(id_tabs), index);
}
inline std::vector<TreeItem> read_tree(const QelApp& app) {
    return read_tree(app.control(id_tree));
}
inline bool select_tree_item(const QelApp& app, HTREEITEM item) {
    return select_tree_item(app.control(id_tree), item);
}

// Replaces the message box's text the way a paste does: unlike WM_SETTEXT, which a multi-line edit
// does not report, this makes the box report EN_CHANGE, which starts the draft timer.
bool type_message(const QelApp& app, const std::wstring& text);
std::wstring message_text(const QelApp& app);
bool message_read_only(const QelApp& app);
// Escape as the message loop sees it: a posted key-down to the focused box.
bool press_escape(const QelApp& app);
// A shortcut typed on the keyboard (SendInput) into the main window, brought to the foreground
// first: `modifiers` held down in order while `key` is pressed. Returns once the keys are queued;
// the window handles them a moment later.
bool press_shortcut(const QelApp& app, std::initializer_list<WORD> modifiers, WORD key);

// The hint of the Generation page, which names the context the next message is fitted to.
std::wstring generation_hint(const QelApp& app);

// Log lines, as QelApp::log_lines gives them, that start with `prefix`.
std::vector<std::wstring> log_lines_starting(const QelApp& app, std::wstring_view prefix);
// Waits for a log line that starts with `prefix`, beyond the first `skip` such lines; gives it, or
// an empty text when none came.
std::wstring wait_log_starting(const QelApp& app, std::wstring_view prefix, size_t skip = 0,
                               DWORD timeout_ms = ui_wait_timeout_ms);

// --- Storage ---------------------------------------------------------------------------------

// A message's file as the chat file names it: stored as `file` in attachments\<chat id>\.
struct StoredFile {
    std::string name;
    std::string file;
    std::string type;
    uint64_t bytes = 0;
    bool operator==(const StoredFile&) const = default;
};

struct StoredTurn {
    std::string role;  // "user" or "assistant"
    std::string content;
    std::string reasoning = {};  // a reply's thinking; empty when it has none
    std::vector<StoredFile> attachments = {};
    bool operator==(const StoredTurn&) const = default;
};

// A chat file's content; texts in UTF-8.
struct StoredChat {
    std::string id;
    std::string workspace;
    std::string title;
    std::string draft;
    std::vector<StoredTurn> turns;
    int version = 0;  // as read; written as 2 when a turn has thinking or files, else 1
};

struct StoredWorkspace {
    std::string id;
    std::string name;
    std::string master_prompt;
};

// The identifier the storage would give, made from `n` so that files list in the order of `n`.
std::string numbered_id(unsigned n);
// Turns that alternate user and assistant, `exchanges` pairs, each text exactly as many bytes as
// asked, in lines of 80.
std::vector<StoredTurn> sample_turns(size_t exchanges, size_t user_bytes, size_t assistant_bytes);

// The "messages" of a chat request document as role and content, in order.
std::vector<StoredTurn> request_messages(const std::string& body);

// `storage_root` is <LOCALAPPDATA>\qel-ai. The writers make the folders they need.
bool write_workspace(const std::wstring& storage_root, const StoredWorkspace& workspace);
bool write_chat(const std::wstring& storage_root, const StoredChat& chat);
bool read_chat(const std::wstring& storage_root, const std::string& id, StoredChat* chat);
// A chat file anywhere, a recovery file for one.
bool read_chat_file(const std::wstring& path, StoredChat* chat);
// A stored chat's versions in one line: the contents of its turns as stored, and before the turn
// where versions are kept "<...>" with each version's contents in order, the shown one as "*"; turns
// a version shares with another as "{V:F}" or "{V:F+N}", as stored.
std::string chat_versions_shape(const std::wstring& storage_root, const std::string& id);
std::vector<std::string> stored_chat_ids(const std::wstring& storage_root);

// settings.ini of `local_app_data`, written before the program starts (UTF-16, as the program
// writes it): usable engine and model paths, so no setup screen opens, with the test engine as the
// engine; then [session] chat and tabs when given.
bool write_chat_settings(const std::wstring& local_app_data, const std::string& current_chat = {},
                         const std::vector<std::string>& tabs = {});
// [session] chat of a running or ended program: the chat that was current last.
std::string session_chat(const std::wstring& settings_path);
// [session] tabs and tab0.. as written at the last orderly save.
std::vector<std::string> session_tabs(const std::wstring& settings_path);
