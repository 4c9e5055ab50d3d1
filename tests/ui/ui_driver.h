// Drives the real qel-ai window from outside, the way a user's tools would: start the program with
// its own storage folder, find its windows by class, send commands and mouse messages, read titles,
// texts and control states, and take screenshots. Nothing here links the program's own code.
#pragma once

#include <windows.h>

#include <commctrl.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ui/common/ids.h"
#include "tests/support/test_support.h"
#include "win/unique.h"

using EnvironmentChanges = std::vector<std::pair<std::wstring, std::wstring>>;

// The system's class of message boxes.
inline constexpr wchar_t message_box_class[] = L"#32770";

// Safety nets only: every wait ends as soon as its condition holds.
inline constexpr DWORD ui_start_timeout_ms = 30000;
inline constexpr DWORD ui_wait_timeout_ms = 20000;

// Polls `condition` until it holds or `timeout_ms` has passed; true when it held.
template <typename Condition>
bool wait_until(Condition condition, DWORD timeout_ms = ui_wait_timeout_ms) {
    constexpr DWORD poll_ms = 20;
    const ULONGLONG end = GetTickCount64() + timeout_ms;
    for (;;) {
        if (condition()) return true;
        if (GetTickCount64() >= end) return false;
        Sleep(poll_ms);
    }
}

// Window texts through WM_GETTEXT, which reaches controls of another process (GetWindowTextW does
// not); empty when the window does not answer.
std::wstring window_text(HWND window);
std::wstring window_class(HWND window);
bool same_class(HWND window, std::wstring_view name);  // case-insensitive, as class names are
// The text of a message box: its static child that holds text (the icon's static has none).
std::wstring message_box_text(HWND box);
// A top-level window of `process_id` with that class; null when there is none.
HWND find_process_window(DWORD process_id, std::wstring_view class_name);

// The log line "HH:MM:SS   text" without its time; empty when the stamp is malformed.
std::wstring log_line_text(std::wstring_view line);

// The first child window (at any depth) of that class, or null.
HWND find_child(HWND parent, std::wstring_view class_name);

struct TabStrip {
    std::vector<std::wstring> labels;
    int selected = -1;
};
// A tab control's labels and selection, read through its process's memory.
TabStrip read_tabs(HWND tabs);
// Presses and releases the left button on tab `index` (scrolled into view first), as a click
// does; the tab control tells its parent before this returns.
bool click_tab(HWND tabs, int index);

struct TreeItem {
    HTREEITEM handle = nullptr;
    std::wstring text;
    int parent = -1;  // index into the same list; -1 for an item at the root
    bool selected = false;
    bool expanded = false;
};
// Every item of a two-level tree (the Workspace Explorer: workspaces and their chats), depth first
// in display order.
std::vector<TreeItem> read_tree(HWND tree);
// The first item with this text under `parent` (-1: at the root), or -1.
int find_tree_item(const std::vector<TreeItem>& items, std::wstring_view text, int parent = -1);
// The children of item `parent`, in order.
std::vector<int> tree_children(const std::vector<TreeItem>& items, int parent);
// The selected item's text and its parent's (empty at the root); empty texts when none is selected.
std::pair<std::wstring, std::wstring> tree_selection(const std::vector<TreeItem>& items);
// Selects the item as a click does; the tree tells its parent before this returns.
bool select_tree_item(HWND tree, HTREEITEM item);

// The whole text of status bar cell 1, 2 or 3 of the main window, as its tooltip holds it (the cell
// itself may cut it short); empty when no tooltip window of the program has that cell.
std::wstring status_cell_text(HWND main_window, int cell);

// SendMessageTimeout to any window, the program's controls included; false when it did not answer.
bool send_to(HWND window, UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result = nullptr);

struct IniValue {
    const wchar_t* section;
    const wchar_t* key;
    std::wstring value;
};
// settings.ini of the storage folder in `local_app_data`, written before the program starts; UTF-16
// (as the program makes it), so any path survives.
bool write_settings(const std::wstring& local_app_data, const std::vector<IniValue>& values);
// A value of an ini file as GetPrivateProfileString reads it; "<absent>" when there is none.
std::wstring ini_text(const std::wstring& ini, const wchar_t* section, const wchar_t* key);
// The names of the files (not folders) in `folder` that match `pattern`, sorted.
std::vector<std::wstring> list_files(const std::wstring& folder, const wchar_t* pattern);

// RGB rows, top to bottom, 3 bytes a pixel.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};

// One qel-ai process in a kill-on-close job: it never outlives the test.
class QelApp {
public:
    QelApp();
    ~QelApp();
    QelApp(const QelApp&) = delete;
    QelApp& operator=(const QelApp&) = delete;

    // Starts qel-ai.exe with LOCALAPPDATA set to `local_app_data` (plus `extra`), then waits until
    // its main window exists and the output log reports "Interface ready in". On failure,
    // failure() says what went wrong.
    bool start(const std::wstring& local_app_data, const EnvironmentChanges& extra = {});
    // Only starts the process, for an instance that is expected never to show its window.
    bool launch(const std::wstring& local_app_data, const EnvironmentChanges& extra = {});
    const std::wstring& failure() const { return failure_; }

    HWND window() const { return window_; }
    DWORD process_id() const { return process_id_; }
    bool running() const;
    std::wstring storage_root() const { return local_app_data_ + L"\\qel-ai"; }
    std::wstring settings_path() const { return storage_root() + L"\\settings.ini"; }

    std::wstring title() const { return window_text(window_); }
    HWND output_log() const { return output_log_; }
    std::wstring log() const { return window_text(output_log_); }
    std::vector<std::wstring> log_lines() const;  // texts without their times
    HWND control(int id) const { return GetDlgItem(window_, id); }
    std::wstring text(int id) const { return window_text(control(id)); }
    bool enabled(int id) const;
    bool visible(int id) const;

    // Sent, so the handler has run when these return; false when the window did not answer.
    bool command(int id);
    bool post_command(int id);
    bool send(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result = nullptr);
    bool set_port(const std::wstring& text);  // WM_SETTEXT, which makes the box report EN_CHANGE

    // A splitter drag from `from` to `to`, client pixels of the main window: press, move, release.
    bool drag(POINT from, POINT to);
    SIZE client_size() const;

    bool wait_title(std::wstring_view expected, DWORD timeout_ms = ui_wait_timeout_ms) const;
    bool wait_log(std::wstring_view text, DWORD timeout_ms = ui_wait_timeout_ms) const;  // a whole line
    // The first window of that class once it is shown: a window is found from its creation on, before
    // its controls exist or hold their values.
    HWND wait_window(std::wstring_view class_name, DWORD timeout_ms = ui_wait_timeout_ms) const;
    HWND find_window(std::wstring_view class_name) const {
        return find_process_window(process_id_, class_name);
    }

    // Asks the window to close (WM_CLOSE) and waits for the process to end.
    bool close(DWORD* exit_code);
    bool wait_exit(DWORD* exit_code, DWORD timeout_ms = ui_wait_timeout_ms);

    // The whole main window as it is on screen, frame included, brought to the top first. A window
    // larger than the screen is taken in pieces, moved so each piece is on screen, then put back.
    bool capture(Picture* picture);

private:
    bool find_main_window();

    std::wstring local_app_data_;
    std::wstring failure_;
    ChildProcess child_;
    DWORD process_id_ = 0;
    HWND window_ = nullptr;
    HWND output_log_ = nullptr;
};

// A block of memory inside the window's process, for the control messages whose pointers Windows
// does not carry across processes (list, tab and tree items, item rectangles).
class RemoteMemory {
public:
    RemoteMemory(HWND window, size_t size);
    ~RemoteMemory();
    RemoteMemory(const RemoteMemory&) = delete;
    RemoteMemory& operator=(const RemoteMemory&) = delete;

    bool ok() const { return address_ != nullptr; }
    // The address as the other process sees it, `offset` bytes in.
    LPARAM at(size_t offset = 0) const {
        return reinterpret_cast<LPARAM>(static_cast<char*>(address_) + offset);
    }
    bool write(const void* data, size_t size, size_t offset = 0);
    bool read(void* data, size_t size, size_t offset = 0) const;
    // A NUL-terminated UTF-16 text of at most `capacity` units at `offset`.
    std::wstring read_text(size_t offset, size_t capacity) const;

private:
    qel::UniqueHandle process_;
    void* address_ = nullptr;
};

// Any top-level window of the program as it is on screen, frame included, as QelApp::capture takes
// the main window.
bool capture_window(HWND window, Picture* picture);

// A PNG file of stored deflate blocks: no compression, but no code to get wrong either.
bool write_png(const std::wstring& path, const Picture& picture);
// <build>\screenshots, made when missing; test programs live in <build>\windows\tests.
std::wstring screenshot_folder();

// The screen dpi of processes started from now on, set through the registry value that Wine and
// Windows read at process start (Windows only after the user signs in again); the old value comes
// back on destruction.
class ScreenDpiOverride {
public:
    explicit ScreenDpiOverride(DWORD dpi);
    ~ScreenDpiOverride();
    ScreenDpiOverride(const ScreenDpiOverride&) = delete;
    ScreenDpiOverride& operator=(const ScreenDpiOverride&) = delete;
    bool applied() const { return applied_; }

private:
    bool applied_ = false;
    bool had_value_ = false;
    DWORD old_value_ = 0;
};
