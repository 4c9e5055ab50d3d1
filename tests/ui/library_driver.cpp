/*
 * Operates the running application from the test process and reads back what it shows: list cells,
 * log lines, dialogs, the clipboard and stored files. A typical helper finds a window by process
 * and class, acts on its controls and then polls until the effect is visible or the time runs out.
 * List view messages that carry a structure go through memory in the other process, because a
 * pointer from this one means nothing there. Clicks and keys are posted, so a handler that opens a
 * modal window cannot hold up the test. Failures come back as return values, which callers have to
 * check.
 */
#include "tests/ui/library_driver.h"

#include <cjson/cJSON.h>
#include <commctrl.h>
#include <dlgs.h>
#include <winioctl.h>

#include <algorithm>
#include <memory>

namespace {

constexpr size_t text_units = 1024;  // longer than any text the window shows in one cell

// Mouse messages carry x in the low word and y in the high word as signed 16-bit numbers. Going
// through SHORT keeps negative positions intact: -1 becomes 0xFFFF.
LPARAM point_lparam(POINT p) {
    return MAKELPARAM(static_cast<WORD>(static_cast<SHORT>(p.x)), static_cast<WORD>(static_cast<SHORT>(p.y)));
}

POINT centre(const RECT& r) {
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

// A structure of type T in the other process followed by room for a text it points at.
template <typename T>
class RemoteRecord {
public:
    // One block holds both parts: the record at offset 0 and the text buffer right behind it, at
    // offset sizeof(T).
    explicit RemoteRecord(HWND window) : memory_(window, sizeof(T) + text_units * sizeof(wchar_t)) {}
    bool ok() const { return memory_.ok(); }
    LPARAM address() const { return memory_.at(); }
    // This address is valid only in the other process. It may be stored in a record sent there but
    // must not be dereferenced here.
    LPWSTR text_address() const { return reinterpret_cast<LPWSTR>(memory_.at(sizeof(T))); }
    bool put(const T& record) { return memory_.write(&record, sizeof record); }
    bool get(T* record) const { return memory_.read(record, sizeof *record); }
    std::wstring text(size_t length) const {
        // The length is the window's own answer, so it is capped at 1023 units to keep the read
        // inside the block and leave out the terminator.
        std::wstring out(std::min(length, text_units - 1), L'\0');
        if (!memory_.read(out.data(), out.size() * sizeof(wchar_t), sizeof(T))) return {};
        return out;
    }

private:
    RemoteMemory memory_;
};

bool list_item_rect(HWND list, int row, int kind, RECT* rect) {
    RemoteRecord<RECT> remote(list);
    RECT r{};
    // LVM_GETITEMRECT takes its request in the field it later overwrites: left names the wanted
    // part of the item, such as LVIR_LABEL. The record must therefore be written before the
    // message and read after it.
    r.left = kind;
    LRESULT done = 0;
    return remote.ok() && remote.put(r) && send_to(list, LVM_GETITEMRECT, row, remote.address(), &done) &&
           done && remote.get(rect);
}

bool post_mouse(HWND window, UINT message, WPARAM keys, POINT at) {
    return PostMessageW(window, message, keys, point_lparam(at)) != 0;
}

// Takes the caller's remote block, so a whole table can be read with a single allocation. The item
// is written again for each cell, as it carries the column, and the message answers with the
// number of characters copied.
std::wstring list_text_with(HWND list, RemoteRecord<LVITEMW>& remote, int row, int column) {
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = remote.text_address();
    item.cchTextMax = static_cast<int>(text_units);
    LRESULT length = 0;
    if (!remote.put(item) || !send_to(list, LVM_GETITEMTEXTW, row, remote.address(), &length)) return {};
    return remote.text(static_cast<size_t>(length));
}

// An id alone does not tell the kind of control, so a child of another class counts as absent.
HWND child_of_class(HWND parent, int id, std::wstring_view class_name) {
    HWND child = GetDlgItem(parent, id);
    return child && same_class(child, class_name) ? child : nullptr;
}

// Another process may hold the clipboard for a moment.
bool open_clipboard() {
    return wait_until([] { return OpenClipboard(nullptr) != 0; });
}

// A missing key, a value that is not a string and an empty string all give "", so callers cannot
// tell them apart.
std::string json_text(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) && item->valuestring ? item->valuestring : "";
}

}  // namespace

bool set_text(HWND window, const std::wstring& text) {
    // The system itself copies the text of WM_SETTEXT between processes, so a local pointer works
    // here, unlike for the list view messages.
    LRESULT done = 0;
    return send_to(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), &done) && done;
}

bool post_key(HWND window, WPARAM key) {
    const UINT scan = MapVirtualKeyW(static_cast<UINT>(key), MAPVK_VK_TO_VSC);
    // Bits 0 to 15 hold the repeat count and bits 16 to 23 the scan code. The release also sets
    // bit 30, key was down, and bit 31, key is going up. With scan code 0x1C the two values are
    // 0x001C0001 and 0xC01C0001.
    const LPARAM down = 1 | static_cast<LPARAM>(scan) << 16;
    const LPARAM up = down | (LPARAM{1} << 30) | (LPARAM{1} << 31);
    return PostMessageW(window, WM_KEYDOWN, key, down) && PostMessageW(window, WM_KEYUP, key, up);
}

// Posts to the parent the notification a click would cause. Sending it would block until the
// handler returns, and a handler that shows a modal dialog returns only after the test has
// answered that dialog. The button itself takes no part, so its enabled state is not consulted.
bool post_button(HWND window, int id) {
    return window && PostMessageW(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                                  reinterpret_cast<LPARAM>(GetDlgItem(window, id)));
}

HWND focus_of(HWND window) {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    // GetFocus knows only the calling thread's windows, so the thread that owns the window is
    // asked instead.
    if (!GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info)) return nullptr;
    return info.hwndFocus;
}

// --- List views -----------------------------------------------------------------------------

int list_row_count(HWND list) {
    LRESULT count = 0;
    return send_to(list, LVM_GETITEMCOUNT, 0, 0, &count) ? static_cast<int>(count) : 0;
}

int list_column_count(HWND list) {
    RemoteRecord<LVCOLUMNW> remote(list);
    if (!remote.ok()) return 0;
    int count = 0;
    // Columns are counted by asking for index 0, 1, 2 and so on until one is refused: with three
    // columns, index 3 fails and the count is 3.
    for (;; ++count) {
        LVCOLUMNW column{};
        column.mask = LVCF_WIDTH;
        LRESULT found = 0;
        if (!remote.put(column) || !send_to(list, LVM_GETCOLUMNW, count, remote.address(), &found) || !found)
            return count;
    }
}

std::wstring list_text(HWND list, int row, int column) {
    RemoteRecord<LVITEMW> remote(list);
    return remote.ok() ? list_text_with(list, remote, row, column) : std::wstring();
}

ListRows list_rows(HWND list) {
    ListRows rows;
    RemoteRecord<LVITEMW> remote(list);
    if (!remote.ok()) return rows;
    const int columns = list_column_count(list);
    // The row count is taken once, before the first cell is read, so the list should have settled
    // by then. Rows added later are not seen.
    for (int row = 0, count = list_row_count(list); row < count; ++row) {
        std::vector<std::wstring> cells;
        for (int column = 0; column < columns; ++column)
            cells.push_back(list_text_with(list, remote, row, column));
        rows.push_back(std::move(cells));
    }
    return rows;
}

int list_selected_row(HWND list) {
    LRESULT row = -1;
    // Starting at -1 makes the search include row 0. The result is -1 both when nothing is
    // selected and when the list does not answer.
    return send_to(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED, &row)
               ? static_cast<int>(row)
               : -1;
}

bool list_select(HWND list, int row) {
    RemoteRecord<LVITEMW> remote(list);
    LVITEMW item{};
    // Only the bits named in stateMask change, so selection and focus are set together and other
    // item states stay as they are.
    item.stateMask = item.state = LVIS_SELECTED | LVIS_FOCUSED;
    LRESULT done = 0;
    return remote.ok() && remote.put(item) && send_to(list, LVM_SETITEMSTATE, row, remote.address(), &done) &&
           done;
}

bool list_click(HWND list, int row) {
    RECT label{};
    if (!list_item_rect(list, row, LVIR_LABEL, &label)) return false;
    const POINT at = centre(label);
    return post_mouse(list, WM_LBUTTONDOWN, MK_LBUTTON, at) && post_mouse(list, WM_LBUTTONUP, 0, at);
}

// The system makes a double-click message only from real input, so the full sequence is posted by
// hand: press, release, double-click, release.
bool list_double_click(HWND list, int row) {
    RECT label{};
    if (!list_click(list, row) || !list_item_rect(list, row, LVIR_LABEL, &label)) return false;
    const POINT at = centre(label);
    return post_mouse(list, WM_LBUTTONDBLCLK, MK_LBUTTON, at) && post_mouse(list, WM_LBUTTONUP, 0, at);
}

// --- The clipboard --------------------------------------------------------------------------

bool clipboard_put(const std::wstring& text) {
    // The extra unit is the terminator, by which readers of CF_UNICODETEXT find the end of the
    // text.
    const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    // SetClipboardData requires movable memory for this format.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!block) return false;
    if (void* locked = GlobalLock(block)) {
        memcpy(locked, text.c_str(), bytes);
        GlobalUnlock(block);
    }
    bool handed_over = false;
    if (open_clipboard()) {
        handed_over = EmptyClipboard() && SetClipboardData(CF_UNICODETEXT, block);
        CloseClipboard();
    }
    // Once SetClipboardData succeeds, the block belongs to the system and must not be freed here.
    // If any step before that failed, it is still ours.
    if (!handed_over) GlobalFree(block);
    return handed_over;
}

// The text is copied while the clipboard is open, because the handle stays the clipboard's
// property and may vanish after closing. On failure the caller's string is left unchanged.
bool clipboard_text(std::wstring* text) {
    if (!open_clipboard()) return false;
    bool got = false;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* locked = static_cast<const wchar_t*>(GlobalLock(data))) {
            *text = locked;
            got = true;
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return got;
}

// --- The output log -------------------------------------------------------------------------

LogWatch::LogWatch(const QelApp& app) : app_(app), before_(app.log_lines()) {}

std::vector<std::wstring> LogWatch::fresh() const {
    std::vector<std::wstring> now = app_.log_lines();
    // The earlier lines must still stand at the front for the rest to count as new: after {A, B},
    // a log of {A, B, C} yields {C}. If the log was cleared or trimmed, the prefix no longer
    // matches and the whole log counts as new.
    const bool continued =
        now.size() >= before_.size() && std::equal(before_.begin(), before_.end(), now.begin());
    if (continued) now.erase(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(before_.size()));
    return now;
}

// Matches a whole line, not a part of it. Create the watch before the action, or a quick answer is
// already among the old lines. Waiting does not move the starting point, so a later wait on the
// same watch can find the same line again.
bool LogWatch::wait(std::wstring_view line, DWORD timeout_ms) const {
    return wait_until(
        [&] {
            std::vector<std::wstring> lines = fresh();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        },
        timeout_ms);
}

// For lines whose ending varies, such as a duration. Gives the oldest new line that matches in
// full, or an empty string when the time runs out.
std::wstring LogWatch::wait_prefix(std::wstring_view prefix, DWORD timeout_ms) const {
    std::wstring found;
    wait_until(
        [&] {
            for (const std::wstring& line : fresh()) {
                if (!line.starts_with(prefix)) continue;
                found = line;
                return true;
            }
            return false;
        },
        timeout_ms);
    return found;
}

// --- Modal windows --------------------------------------------------------------------------

std::vector<HWND> process_windows(DWORD process_id, std::wstring_view class_name) {
    // The callback gets a single LPARAM, so the search terms and the results travel together in
    // one structure. It lives on this stack frame, which is fine as EnumWindows returns only when
    // the enumeration is over.
    struct Search {
        DWORD process_id;
        std::wstring_view class_name;
        std::vector<HWND> found;
    } search{process_id, class_name, {}};
    EnumWindows(
        [](HWND window, LPARAM parameter) -> BOOL {
            auto* s = reinterpret_cast<Search*>(parameter);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner == s->process_id && same_class(window, s->class_name)) s->found.push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND wait_new_window(const QelApp& app, std::wstring_view class_name, HWND previous, DWORD timeout_ms) {
    HWND found = nullptr;
    wait_until(
        [&] {
            for (HWND window : process_windows(app.process_id(), class_name)) {
                // Passing the earlier window as previous keeps one that is still closing from
                // being taken for its successor. Hidden windows are passed over until they are
                // shown.
                if (window == previous || !IsWindowVisible(window)) continue;
                found = window;
                return true;
            }
            return false;
        },
        timeout_ms);
    return found;
}

bool wait_gone(HWND window, DWORD timeout_ms) {
    // Waits for destruction: a window that is merely hidden still counts as present.
    return wait_until([&] { return !IsWindow(window); }, timeout_ms);
}

bool answer_message_box(const QelApp& app, std::wstring* text, int button, std::wstring* caption,
                        int* default_button) {
    HWND box = nullptr;
    wait_until([&] {
        for (HWND window : process_windows(app.process_id(), message_box_class)) {
            // A box is taken only once it is visible and its text can be read, so a half-built one
            // is polled again.
            if (!IsWindowVisible(window) || message_box_text(window).empty()) continue;
            box = window;
            return true;
        }
        return false;
    });
    if (!box) return false;
    *text = message_box_text(box);
    if (caption) *caption = window_text(box);
    if (default_button) {
        *default_button = 0;
        // The button type is a number in the low style bits, not a flag, so it is masked and
        // compared whole: BS_AUTOCHECKBOX is 3 and would pass a test for bit 1, the value of
        // BS_DEFPUSHBUTTON. The result stays 0 if none of the four ids has that type.
        for (int id : {IDOK, IDCANCEL, IDYES, IDNO})
            if (HWND b = GetDlgItem(box, id);
                b && (GetWindowLongW(b, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
                *default_button = id;
    }
    // Success means the box is gone, so a following call cannot pick up this same box again.
    return post_button(box, button) && wait_gone(box);
}

// Fields that could not be found stay null, and a timeout leaves the window null as well, so
// callers check the fields they use.
SetupWindow wait_setup(const QelApp& app, DWORD timeout_ms) {
    SetupWindow setup;
    HWND window = wait_new_window(app, setup_window_class, nullptr, timeout_ms);
    if (!window) return setup;
    setup.window = window;
    setup.engine_box = child_of_class(window, 10, L"Edit");
    setup.model_box = child_of_class(window, 11, L"Edit");
    setup.save = child_of_class(window, IDOK, L"Button");
    if (!setup.model_box || !setup.save) return setup;
    // The hint is the first line of text under the model box, above the buttons.
    struct Search {
        // below and above bound the gap between model box and Save button in screen coordinates;
        // hint_top is the top of the best label so far.
        LONG below, above;
        HWND hint;
        LONG hint_top;
    } search{};
    RECT model{}, save{};
    GetWindowRect(setup.model_box, &model);
    GetWindowRect(setup.save, &save);
    search.below = model.bottom;
    search.above = save.top;
    // Starting at the lower bound lets any label in the gap win first, after which only a higher
    // one replaces it. With a gap from 200 to 300 and labels at 250 and 220, the one at 220 is
    // chosen in either order of enumeration.
    search.hint_top = save.top;
    EnumChildWindows(
        window,
        [](HWND child, LPARAM parameter) -> BOOL {
            auto* s = reinterpret_cast<Search*>(parameter);
            RECT r{};
            GetWindowRect(child, &r);
            if (same_class(child, L"Static") && r.top >= s->below && r.bottom <= s->above &&
                r.top < s->hint_top) {
                s->hint = child;
                s->hint_top = r.top;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    setup.hint = search.hint;
    return setup;
}

// The setup window uses the ids 10 and 11 too, so it is the window class that tells the two apart.
// Pass the last editor as previous when opening another.
WorkspaceEditorWindow wait_workspace_editor(const QelApp& app, HWND previous) {
    WorkspaceEditorWindow editor;
    editor.window = wait_new_window(app, workspace_editor_class, previous);
    if (!editor.window) return editor;
    editor.name_box = child_of_class(editor.window, 10, L"Edit");
    editor.prompt_box = child_of_class(editor.window, 11, L"Edit");
    return editor;
}

bool choose_file(const QelApp& app, std::wstring_view title, const std::wstring& path,
                 std::wstring* proposed) {
    HWND dialog = nullptr;
    wait_until([&] {
        for (HWND window : process_windows(app.process_id(), message_box_class)) {
            // File dialogs share their window class with message boxes, so the title decides. It
            // must match exactly.
            if (!IsWindowVisible(window) || window_text(window) != title) continue;
            dialog = window;
            return true;
        }
        return false;
    });
    if (!dialog) return false;
    // The Explorer-style dialog's file name box is control cmb13 with an edit inside (a ComboBoxEx
    // under Wine, a combo box on Windows); the old style's is edt1.
    HWND name_box = child_of_class(dialog, edt1, L"Edit");
    if (HWND combo = GetDlgItem(dialog, cmb13)) {
        EnumChildWindows(
            combo,
            [](HWND child, LPARAM parameter) -> BOOL {
                if (!same_class(child, L"Edit")) return TRUE;
                *reinterpret_cast<HWND*>(parameter) = child;
                return FALSE;
            },
            reinterpret_cast<LPARAM>(&name_box));
    }
    // The proposed name has to be read first, as set_text replaces it.
    if (name_box && proposed) *proposed = window_text(name_box);
    if (!name_box || !set_text(name_box, path)) return false;
    // A dialog that does not accept the path stays open, and the wait then ends in false.
    return post_button(dialog, IDOK) && wait_gone(dialog);
}

// --- The library pane -----------------------------------------------------------------------

HWND model_name_box(const QelApp& app) {
    HWND found = nullptr;
    EnumChildWindows(
        app.window(),
        [](HWND child, LPARAM parameter) -> BOOL {
            // The box has no control id to ask for, so it is recognised by its traits: id 0, class
            // Edit and a single line. The first such descendant of the main window wins.
            if (GetDlgCtrlID(child) != 0 || !same_class(child, L"Edit") ||
                (GetWindowLongW(child, GWL_STYLE) & ES_MULTILINE))
                return TRUE;
            *reinterpret_cast<HWND*>(parameter) = child;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

bool show_view(QelApp& app, LibraryView view) {
    // Indexed by the view, whose value is also the tab's index, so the entries must keep the order
    // of LibraryView.
    constexpr int first_control[] = {id_models, id_generation, id_folder};
    HWND tabs = app.control(id_library_views);
    // The selected tab alone is not enough: the view's first control must be visible before
    // callers use the page.
    return click_tab(tabs, view) &&
           wait_until([&] { return read_tabs(tabs).selected == view && app.visible(first_control[view]); });
}

std::wstring scan_folder(QelApp& app, const std::wstring& folder, bool recursive) {
    if (!show_view(app, view_library) || !set_text(app.control(id_folder), folder) ||
        !send_to(app.control(id_recursive), BM_SETCHECK, recursive ? BST_CHECKED : BST_UNCHECKED, 0))
        return {};
    // Created just before the command, so the summary of an earlier scan cannot be taken for this
    // one.
    LogWatch watch(app);
    if (!app.command(id_scan)) return {};
    std::wstring summary;
    wait_until([&] {
        for (const std::wstring& line : watch.fresh()) {
            // The search text stops before the plural s, so it finds "1 local file" as well as "2
            // local files".
            if (line.find(L" local file") == std::wstring::npos) continue;
            summary = line;
            return true;
        }
        return false;
    });
    return summary;
}

bool GenerationEditor::open(int row) {
    // The row counts as open only when the edit box also has the focus, not as soon as it shows.
    return list_select(list(), row) && list_double_click(list(), row) &&
           wait_until([&] { return editing() && focus_of(edit()) == edit(); });
}

std::vector<std::wstring> GenerationEditor::finish(int row, const std::wstring& text, WPARAM key) {
    // Failures are reported as a bracketed line in place of the log lines, so a comparison with
    // the expected log shows which step went wrong.
    if (!open(row) || !set_text(edit(), text)) return {L"<the edit box did not open>"};
    // Begun after the box is open, so the result covers what the closing key causes and nothing
    // that opening logged.
    LogWatch watch(app_);
    // The box hides in the same handler that logs, so once it has gone the log is complete.
    if (!post_key(edit(), key) || !wait_until([&] { return !editing(); })) return {L"<the edit box stayed>"};
    return watch.fresh();
}

// --- Files ----------------------------------------------------------------------------------

bool write_sparse_file(const std::wstring& path, std::string_view header, uint64_t size) {
    qel::UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    DWORD ignored = 0;
    // Without the sparse mark NTFS would hold the room; where it is refused the hole still reads zero.
    DeviceIoControl(file.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
    DWORD written = 0;
    LARGE_INTEGER end;
    // The size is that of the whole file, header included: a 24-byte header with size 4096 leaves
    // 4072 bytes reading as zero. A size below the header's length would cut the header off.
    end.QuadPart = static_cast<LONGLONG>(size);
    return WriteFile(file.get(), header.data(), static_cast<DWORD>(header.size()), &written, nullptr) &&
           written == header.size() && SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN) &&
           SetEndOfFile(file.get());
}

// Reads chats and workspaces into the same structure, and keys that a file lacks become empty
// strings. The document is reset only after the file has parsed as an object, so a failure leaves
// it unchanged.
bool read_stored(const std::wstring& path, StoredDocument* document) {
    std::string bytes;
    if (!read_file(path, &bytes)) return false;
    // The pointer frees the whole tree on each return path. The texts outlive it because json_text
    // returns copies.
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_ParseWithLength(bytes.data(), bytes.size()),
                                                         &cJSON_Delete);
    if (!cJSON_IsObject(root.get())) return false;
    *document = {};
    document->id = json_text(root.get(), "id");
    document->name = json_text(root.get(), "name");
    document->prompt = json_text(root.get(), "master_prompt");
    document->workspace = json_text(root.get(), "workspace");
    document->title = json_text(root.get(), "title");
    const cJSON* messages = cJSON_GetObjectItemCaseSensitive(root.get(), "messages");
    const cJSON* message = nullptr;
    // The macro accepts a null array, so a file without messages simply yields an empty list.
    cJSON_ArrayForEach(message, messages) {
        document->messages.push_back({json_text(message, "role"), json_text(message, "content")});
    }
    return true;
}

std::wstring screenshot_path(const wchar_t* name) {
    return screenshot_folder() + L"\\" + name;
}
