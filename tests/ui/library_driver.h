// The library side of the qel-ai window and its modal windows, driven from outside: list views, tab
// controls and trees read through the program's own memory, row selection and double-clicks, the
// in-place generation edit, the clipboard, the setup screen, the workspace editor, message boxes and
// the common open-file dialog; plus settings.ini and the stored files, read the way a user's backup
// would. Builds on ui_driver; nothing here links the program's own code.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/ui/ui_driver.h"

// --- Another process's memory ---------------------------------------------------------------

bool set_text(HWND window, const std::wstring& text);  // WM_SETTEXT, sent
bool post_key(HWND window, WPARAM key);                // WM_KEYDOWN then WM_KEYUP, posted
// WM_COMMAND with BN_CLICKED from button `id`, posted, for buttons that open a modal window.
bool post_button(HWND window, int id);
// The keyboard focus of the thread that owns `window`; null when it has none.
HWND focus_of(HWND window);

// --- List views -----------------------------------------------------------------------------

using ListRows = std::vector<std::vector<std::wstring>>;  // rows of cells, every column

int list_row_count(HWND list);
int list_column_count(HWND list);
std::wstring list_text(HWND list, int row, int column);
ListRows list_rows(HWND list);
int list_selected_row(HWND list);  // -1 when none is
// Selects `row` alone (LVM_SETITEMSTATE, sent): the list has told its owner before this returns.
bool list_select(HWND list, int row);
// Mouse presses on the middle of a row's first cell, posted as the system would post them: a click
// also gives the list the focus; a double-click follows a click, as it does on a real mouse.
bool list_click(HWND list, int row);
bool list_double_click(HWND list, int row);

// --- The clipboard --------------------------------------------------------------------------

bool clipboard_put(const std::wstring& text);
bool clipboard_text(std::wstring* text);

// --- The output log -------------------------------------------------------------------------

// The log lines that came after it was made; a log that started over counts as all new.
class LogWatch {
public:
    explicit LogWatch(const QelApp& app);
    std::vector<std::wstring> fresh() const;
    bool wait(std::wstring_view line, DWORD timeout_ms = ui_wait_timeout_ms) const;  // a whole line
    // Waits for a line that starts with `prefix`; gives it, or an empty text when none came.
    std::wstring wait_prefix(std::wstring_view prefix, DWORD timeout_ms = ui_wait_timeout_ms) const;

private:
    const QelApp& app_;
    std::vector<std::wstring> before_;
};

// --- Modal windows --------------------------------------------------------------------------

// Top-level windows of the process with that class, topmost first.
std::vector<HWND> process_windows(DWORD process_id, std::wstring_view class_name);
// A window of that class other than `previous`, waiting for one to appear; null on timeout.
HWND wait_new_window(const QelApp& app, std::wstring_view class_name, HWND previous = nullptr,
                     DWORD timeout_ms = ui_wait_timeout_ms);
bool wait_gone(HWND window, DWORD timeout_ms = ui_wait_timeout_ms);

// A message box of the program: waits for it, gives its text (and its caption and default button
// when asked) and presses `button`; false when none came or it did not close.
bool answer_message_box(const QelApp& app, std::wstring* text, int button = IDOK,
                        std::wstring* caption = nullptr, int* default_button = nullptr);

struct SetupWindow {
    HWND window = nullptr;
    HWND engine_box = nullptr;
    HWND model_box = nullptr;
    HWND hint = nullptr;
    HWND save = nullptr;

    std::wstring engine_text() const { return window_text(engine_box); }
    std::wstring model_text() const { return window_text(model_box); }
    std::wstring hint_text() const { return window_text(hint); }
    bool save_enabled() const { return save && IsWindowEnabled(save); }
};
// Waits for the setup screen and finds its controls; `window` stays null when it did not open.
SetupWindow wait_setup(const QelApp& app, DWORD timeout_ms = ui_wait_timeout_ms);

struct WorkspaceEditorWindow {
    HWND window = nullptr;
    HWND name_box = nullptr;
    HWND prompt_box = nullptr;

    std::wstring title() const { return window_text(window); }
    std::wstring name() const { return window_text(name_box); }
    std::wstring prompt() const { return window_text(prompt_box); }
    bool fill(const std::wstring& name_text, const std::wstring& prompt_text) const {
        return set_text(name_box, name_text) && set_text(prompt_box, prompt_text);
    }
    bool save() const { return post_button(window, IDOK); }
    bool cancel() const { return post_button(window, IDCANCEL); }
};
// Waits for an editor other than `previous` (the one that closed before it reopened).
WorkspaceEditorWindow wait_workspace_editor(const QelApp& app, HWND previous = nullptr);

// The common open- or save-file dialog with this title: puts `path` into its file name box and
// presses Open (Save); gives the name the box held first in `*proposed`. False when the dialog did
// not come, had no file name box, or did not close.
bool choose_file(const QelApp& app, std::wstring_view title, const std::wstring& path,
                 std::wstring* proposed = nullptr);

// --- The main window and its library pane ----------------------------------------------------

// The toolbar's read-only box that names the model to load: the single-line edit without an id.
HWND model_name_box(const QelApp& app);
// Shows a page of the right pane by clicking its tab, and waits until its first control shows.
bool show_view(QelApp& app, LibraryView view);
// Types a folder into the Library page, sets "Include subfolders" and presses "Save and scan";
// waits for the scan's summary line and gives it.
std::wstring scan_folder(QelApp& app, const std::wstring& folder, bool recursive);

// The in-place editor of the Generation page.
class GenerationEditor {
public:
    explicit GenerationEditor(QelApp& app) : app_(app) {}
    HWND list() const { return app_.control(id_generation); }
    HWND edit() const { return app_.control(id_property_edit); }
    bool editing() const { return IsWindowVisible(edit()) != 0; }
    // Selects `row` and double-clicks it; true once the edit box shows over it.
    bool open(int row);
    // Opens `row`, types `text` and presses `key` (Enter or Escape) in the box; gives the log lines
    // written from then until the box has gone.
    std::vector<std::wstring> finish(int row, const std::wstring& text, WPARAM key);

private:
    QelApp& app_;
};

// --- Files ----------------------------------------------------------------------------------

// A file of `size` bytes that takes no room: the header, then a hole.
bool write_sparse_file(const std::wstring& path, std::string_view header, uint64_t size);

struct StoredMessage {
    std::string role;
    std::string content;
};
struct StoredDocument {
    std::string id;
    std::string name;       // workspaces
    std::string prompt;     // workspaces: "master_prompt"
    std::string workspace;  // chats
    std::string title;
    std::vector<StoredMessage> messages;
};
// A workspace or chat file as the program wrote it; false when it cannot be read or parsed.
bool read_stored(const std::wstring& path, StoredDocument* document);

// <build>\screenshots\<name>; the folder is made when missing.
std::wstring screenshot_path(const wchar_t* name);
