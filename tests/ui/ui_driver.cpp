/*
 * Runs qel-ai as a child process and works its interface from outside, as a user would. QelApp
 * starts it in a job with its own LOCALAPPDATA, finds the main window and the output log, and then
 * sends or posts messages to them. Synchronous messages have a timeout, so a hung program fails a
 * test instead of blocking it. Tabs, trees and tooltips are read through RemoteMemory, because
 * their messages carry pointers that must be valid in the program's own process. Pictures are
 * taken from the screen, not from the window, and written as PNG without a compression library.
 */
#include "tests/ui/ui_driver.h"

#include <commctrl.h>

#include <algorithm>
#include <cwctype>

#include "app/ui/style/gdi.h"
#include "win/unique.h"

namespace {

constexpr DWORD send_timeout_ms = ui_wait_timeout_ms;
constexpr DWORD stop_timeout_ms = 10000;
constexpr wchar_t ready_text[] = L"Interface ready in ";
// With settle_ms between tries, a picture that never stops changing costs about 2.5 seconds for
// each piece grabbed.
constexpr int settle_tries = 25;  // a blinking caret can make two captures differ
constexpr DWORD settle_ms = 100;

constexpr size_t item_text_capacity = 512;  // UTF-16 units; titles are at most 240 bytes
constexpr int max_scroll_steps = 64;

// Going through SHORT keeps negative coordinates intact: -5 becomes 0xFFFB in its half, which the
// receiver reads back as -5.
LPARAM point_lparam(LONG x, LONG y) {
    return MAKELPARAM(static_cast<WORD>(static_cast<SHORT>(x)), static_cast<WORD>(static_cast<SHORT>(y)));
}

// The part of the tab strip where tabs can be clicked: left of the scroll arrows when they show.
LONG tabs_clickable_right(HWND tabs) {
    RECT client{};
    GetClientRect(tabs, &client);
    // The tab control creates this up-down child itself once its tabs no longer fit; without it
    // the whole width can be clicked.
    HWND arrows = find_child(tabs, L"msctls_updown32");
    if (!arrows || !IsWindowVisible(arrows)) return client.right;
    RECT placed{};
    GetWindowRect(arrows, &placed);
    // GetWindowRect answers in screen coordinates while tab rectangles are in client coordinates,
    // so the corner is converted before it is compared.
    POINT left_top = {placed.left, placed.top};
    ScreenToClient(tabs, &left_top);
    return std::min(client.right, left_top.x);
}

// Tells the owning wrapper what an empty key looks like and how to close one; registry keys need
// RegCloseKey, not CloseHandle.
struct RegistryKeyTraits {
    using Type = HKEY;
    static Type invalid() { return nullptr; }
    static void close(Type key) { RegCloseKey(key); }
};

// Coordinates and sizes of other processes' windows in device pixels, whatever their dpi.
void use_device_pixels() {
    // The static initialiser runs the call once for the process, however many QelApp objects are
    // made.
    static const bool done = [] {
        SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE);
        return true;
    }();
    (void)done;
}

LPARAM point_lparam(POINT p) {
    return MAKELPARAM(static_cast<WORD>(static_cast<SHORT>(p.x)), static_cast<WORD>(static_cast<SHORT>(p.y)));
}

// The output log: the read-only multi-line EDIT with id 0 (the model name box is single-line).
HWND find_output_log(HWND window) {
    // The callback has to be a lambda without captures to convert to a function pointer, so the
    // result travels through the LPARAM. Returning FALSE ends the enumeration at the first match;
    // the other searches here work the same way.
    struct Search {
        HWND found = nullptr;
    } search;
    EnumChildWindows(
        window,
        [](HWND child, LPARAM parameter) -> BOOL {
            // Both bits must be set, so the style is compared with the whole mask and not just
            // tested for being non-zero.
            constexpr LONG wanted = ES_MULTILINE | ES_READONLY;
            if (GetDlgCtrlID(child) != 0 || !same_class(child, L"Edit") ||
                (GetWindowLongW(child, GWL_STYLE) & wanted) != wanted)
                return TRUE;
            reinterpret_cast<Search*>(parameter)->found = child;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Offsets of the pieces that cover `size` with pieces of `piece` (the last one flush with the end).
std::vector<int> piece_offsets(int size, int piece) {
    // For size 2500 and piece 1000 the offsets are 0, 1000 and 1500: the last piece overlaps the
    // one before instead of reaching past the edge. The piece must be positive and no larger than
    // the size, or the offsets would be wrong or the loop endless.
    std::vector<int> offsets;
    for (int at = 0; at < size; at += piece)
        offsets.push_back(std::min(at, size - piece));
    return offsets;
}

// One screen area at a time into a 24-bit top-down DIB.
class ScreenGrabber {
public:
    // On a failure the handles stay empty and ok() reports it, so callers check ok() before they
    // grab.
    ScreenGrabber(int width, int height) : width_(width), height_(height) {
        screen_.reset(GetDC(nullptr));
        if (!screen_) return;
        memory_.reset(CreateCompatibleDC(screen_.get()));
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = width;
        // A negative height makes the DIB top-down, so row 0 in memory is the top row of the
        // picture and no flipping is needed later.
        info.bmiHeader.biHeight = -height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 24;
        info.bmiHeader.biCompression = BI_RGB;
        dib_.reset(CreateDIBSection(screen_.get(), &info, DIB_RGB_COLORS, &bits_, nullptr, 0));
        if (memory_ && dib_) SelectObject(memory_.get(), dib_.get());
    }
    bool ok() const { return memory_ && dib_ && bits_; }

    // The screen area at (x, y) as BGR rows with 4-byte aligned stride.
    bool grab(int x, int y, std::vector<uint8_t>* bgr) {
        // CAPTUREBLT also takes layered windows that lie over the area, which a plain copy may
        // leave out.
        if (!BitBlt(memory_.get(), 0, 0, width_, height_, screen_.get(), x, y, SRCCOPY | CAPTUREBLT))
            return false;
        // GDI may queue its calls, so the copy has to be finished before the pixels are read
        // straight from memory.
        GdiFlush();
        const auto* begin = static_cast<const uint8_t*>(bits_);
        bgr->assign(begin, begin + stride() * static_cast<size_t>(height_));
        return true;
    }
    // Rounds a row up to a multiple of 4 bytes, as DIB rows are laid out: 5 pixels take 15 bytes
    // and are stored in 16.
    size_t stride() const { return (static_cast<size_t>(width_) * 3 + 3) & ~size_t{3}; }

private:
    int width_, height_;
    qel::UniqueScreenDc screen_;
    qel::UniqueMemoryDc memory_;
    qel::UniqueBitmap dib_;
    void* bits_ = nullptr;
};

// Paints now, then grabs until two grabs in a row agree, so the picture is what the window shows.
bool grab_settled(HWND window, ScreenGrabber& grabber, int x, int y, std::vector<uint8_t>* bgr) {
    RedrawWindow(window, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
    DWORD_PTR ignored = 0;
    // WM_NULL does nothing, but its answer comes only once the window's thread is handling
    // messages again. A timeout is ignored, since the comparison of grabs below still decides.
    SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, send_timeout_ms, &ignored);
    std::vector<uint8_t> previous;
    if (!grabber.grab(x, y, &previous)) return false;
    for (int i = 0; i < settle_tries; ++i) {
        Sleep(settle_ms);
        if (!grabber.grab(x, y, bgr)) return false;
        if (*bgr == previous) return true;
        // The newest picture becomes the one to compare with, and the older buffer is filled again
        // on the next round, so no pixels are copied.
        previous.swap(*bgr);
    }
    // After the last swap the newest picture is in `previous`, so it is swapped back to the
    // caller's buffer.
    bgr->swap(previous);
    return true;  // still changing (an animation): the last picture will do
}

// The CRC-32 that PNG uses, worked out a byte at a time with a table built on the first call. The
// value is inverted on entry and on return, so a result can be passed in as `crc` to go on with
// more data.
uint32_t crc32(const uint8_t* data, size_t size, uint32_t crc = 0) {
    static const auto table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// PNG and the zlib checksum store numbers with the highest byte first: 0x01020304 is written as 01
// 02 03 04.
void put_be32(std::string* out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The array reference accepts only literals of four letters plus the terminator. The length counts
// the data alone, while the checksum covers the type and the data.
void put_chunk(std::string* out, const char (&type)[5], const std::string& data) {
    put_be32(out, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out->append(body);
    put_be32(out, crc32(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

}  // namespace

// Asks for the length first and then for the text; the system carries both messages across
// processes, so a local buffer will do. A null window or a timeout gives an empty string, which a
// caller can't tell from a window without text.
std::wstring window_text(HWND window) {
    if (!window) return {};
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, send_timeout_ms, &length))
        return {};
    // One more than the length, because WM_GETTEXT counts the terminator in the buffer size.
    std::wstring text(length + 1, L'\0');
    DWORD_PTR copied = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                             SMTO_NORMAL, send_timeout_ms, &copied))
        return {};
    // The text may have changed between the two messages, so the smaller count is used and the
    // terminator is dropped.
    text.resize(std::min<size_t>(copied, length));
    return text;
}

std::wstring window_class(HWND window) {
    wchar_t name[256] = L"";
    int length = GetClassNameW(window, name, 256);
    return std::wstring(name, length > 0 ? static_cast<size_t>(length) : 0);
}

// Window class names ignore case, so the comparison does too. The sizes are compared first, since
// std::equal reads as many characters from `name` as `actual` has.
bool same_class(HWND window, std::wstring_view name) {
    std::wstring actual = window_class(window);
    return actual.size() == name.size() &&
           std::equal(actual.begin(), actual.end(), name.begin(),
                      [](wchar_t a, wchar_t b) { return std::towlower(a) == std::towlower(b); });
}

// Takes the first static control that has text; one that holds just an icon has none and is passed
// over.
std::wstring message_box_text(HWND box) {
    struct Search {
        std::wstring text;
    } search;
    EnumChildWindows(
        box,
        [](HWND child, LPARAM parameter) -> BOOL {
            if (!same_class(child, L"Static")) return TRUE;
            std::wstring text = window_text(child);
            if (text.empty()) return TRUE;
            reinterpret_cast<Search*>(parameter)->text = text;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.text;
}

// Looks at top-level windows only and does not ask whether they are visible; wait_window adds that
// check for callers that need it.
HWND find_process_window(DWORD process_id, std::wstring_view class_name) {
    struct Search {
        DWORD process_id;
        std::wstring_view class_name;
        HWND found;
    } search{process_id, class_name, nullptr};
    EnumWindows(
        [](HWND window, LPARAM parameter) -> BOOL {
            auto* s = reinterpret_cast<Search*>(parameter);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner != s->process_id || !same_class(window, s->class_name)) return TRUE;
            s->found = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// "12:34:56   Ready" gives "Ready". An empty result means the line has no valid time stamp, or has
// nothing after it.
std::wstring log_line_text(std::wstring_view line) {
    constexpr size_t stamp = 11;  // "HH:MM:SS" and three spaces
    if (line.size() < stamp) return {};
    for (size_t i : {0, 1, 3, 4, 6, 7})
        if (!std::iswdigit(line[i])) return {};
    if (line[2] != L':' || line[5] != L':' || line.substr(8, 3) != L"   ") return {};
    return std::wstring(line.substr(stamp));
}

// False means there was no window or no answer in time, and `result` is then left as it was. True
// says only that the message was handled; what the window answered is in `result`.
bool send_to(HWND window, UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
    DWORD_PTR answer = 0;
    if (!window ||
        !SendMessageTimeoutW(window, message, wparam, lparam, SMTO_NORMAL, send_timeout_ms, &answer))
        return false;
    if (result) *result = static_cast<LRESULT>(answer);
    return true;
}

bool write_settings(const std::wstring& local_app_data, const std::vector<IniValue>& values) {
    std::wstring root = local_app_data + L"\\qel-ai", ini = root + L"\\settings.ini";
    // The result is not checked because the folder may already exist; if it could not be created,
    // writing the file fails next.
    CreateDirectoryW(root.c_str(), nullptr);
    // The file starts with the UTF-16 byte order mark, since the profile functions write Unicode
    // only to a file that already has one. Without it, characters outside the ANSI code page would
    // be lost.
    if (!write_file(ini, "\xFF\xFE")) return false;
    for (const IniValue& v : values)
        if (!WritePrivateProfileStringW(v.section, v.key, v.value.c_str(), ini.c_str())) return false;
    return true;
}

// The default text lets a test tell a missing key from one with an empty value. Values longer than
// 299 characters are cut.
std::wstring ini_text(const std::wstring& ini, const wchar_t* section, const wchar_t* key) {
    wchar_t value[300] = L"";
    GetPrivateProfileStringW(section, key, L"<absent>", value, 300, ini.c_str());
    return value;
}

std::vector<std::wstring> list_files(const std::wstring& folder, const wchar_t* pattern) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    qel::UniqueFind find(FindFirstFileW((folder + L"\\" + pattern).c_str(), &found));
    if (!find) return names;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.emplace_back(found.cFileName);
    } while (FindNextFileW(find.get(), &found));
    // The order in which files are found depends on the file system, so the names are sorted to
    // give tests a stable list.
    std::sort(names.begin(), names.end());
    return names;
}

// Awareness is set before any window is measured, so rectangles, pointer positions and screen
// pixels all use the same units.
QelApp::QelApp() {
    use_device_pixels();
}

// Ending the job also ends processes the program started inside it. The wait lets the program be
// really gone before the next test reuses its files; termination itself only begins the process of
// ending.
QelApp::~QelApp() {
    if (running()) {
        TerminateJobObject(child_.job.get(), 1);
        WaitForSingleObject(child_.process.get(), stop_timeout_ms);
    }
}

// Returns as soon as the process exists, without waiting for a window. The window handle is null
// until find_main_window has run, so sending before that fails.
bool QelApp::launch(const std::wstring& local_app_data, const EnvironmentChanges& extra) {
    local_app_data_ = local_app_data;
    // A second run of the same driver looks for the new process's window, not the old one's.
    window_ = nullptr;
    output_log_ = nullptr;
    EnvironmentChanges environment = {{L"LOCALAPPDATA", local_app_data}};
    environment.insert(environment.end(), extra.begin(), extra.end());
    std::wstring exe = product_binary(L"qel-ai.exe");
    if (!start_logged_child(exe, {}, local_app_data + L"\\qel-ai-output.txt", environment, &child_)) {
        failure_ = L"cannot start " + exe + L" (Windows error " + std::to_wstring(GetLastError()) + L")";
        return false;
    }
    process_id_ = GetProcessId(child_.process.get());
    return true;
}

// Waits in two stages: first for the main window with its log, a message box or the end of the
// process, then for the log to report that the interface is ready. On failure, failure_ holds a
// text that says how far the start came.
bool QelApp::start(const std::wstring& local_app_data, const EnvironmentChanges& extra) {
    if (!launch(local_app_data, extra)) return false;
    bool found = wait_until(
        [&] {
            // A start-up failure shows a message box instead of the window, or ends the process.
            if (find_main_window() || !running() || find_window(message_box_class)) return true;
            return false;
        },
        ui_start_timeout_ms);
    if (window_ && output_log_) {
        // The window exists before start-up is finished, so a test that went on at once could act
        // on a half-built interface.
        if (wait_until([&] { return log().find(ready_text) != std::wstring::npos; }, ui_start_timeout_ms))
            return true;
        failure_ = L"the output log never reported start-up; it holds: " + log();
        return false;
    }
    if (HWND box = find_window(message_box_class)) {
        failure_ = L"start-up failed with the message: " + message_box_text(box);
    } else if (!running()) {
        DWORD code = 0;
        GetExitCodeProcess(child_.process.get(), &code);
        failure_ = L"qel-ai ended with exit code " + std::to_wstring(code) + L" before its window appeared";
    } else {
        failure_ = found ? L"the main window has no output log" : L"the main window did not appear";
    }
    return false;
}

// Keeps what it has found and looks again only for what is missing, so it can be polled while the
// window is still creating its controls.
bool QelApp::find_main_window() {
    if (!window_) window_ = find_window(main_window_class);
    if (window_ && !output_log_) output_log_ = find_output_log(window_);
    return window_ && output_log_;
}

bool QelApp::running() const {
    // A wait of zero milliseconds returns at once and asks only whether the process has ended. An
    // exit code could not settle that, since a program may end with the value of STILL_ACTIVE.
    return child_.process && WaitForSingleObject(child_.process.get(), 0) == WAIT_TIMEOUT;
}

// Returns the lines without their time stamps. A line that lacks one is kept and marked, so a
// badly formed line shows up in a test instead of vanishing.
std::vector<std::wstring> QelApp::log_lines() const {
    std::vector<std::wstring> lines;
    std::wstring text = log();
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(L"\r\n", at);
        if (end == std::wstring::npos) end = text.size();
        std::wstring_view line = std::wstring_view(text).substr(at, end - at);
        std::wstring content = log_line_text(line);
        lines.push_back(content.empty() ? L"<no time> " + std::wstring(line) : content);
        // Skips the CR LF. After the last line this goes past the end of the text and stops the
        // loop, so a final line end adds no empty line.
        at = end + 2;
    }
    return lines;
}

bool QelApp::enabled(int id) const {
    HWND c = control(id);
    return c && IsWindowEnabled(c);
}

bool QelApp::visible(int id) const {
    HWND c = control(id);
    return c && IsWindowVisible(c);
}

bool QelApp::send(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
    return send_to(window_, message, wparam, lparam, result);
}

// Comes back only when the handler has returned, or at the timeout. A command that opens a modal
// dialog would hold it up, which is what post_command is for.
bool QelApp::command(int id) {
    return send(WM_COMMAND, MAKEWPARAM(id, 0), 0);
}

// Returns once the message is queued, so the caller has to wait for the effect, for example with
// wait_window.
bool QelApp::post_command(int id) {
    return window_ && PostMessageW(window_, WM_COMMAND, MAKEWPARAM(id, 0), 0);
}

bool QelApp::set_port(const std::wstring& text) {
    DWORD_PTR ignored = 0;
    // A control that does not exist gives false here. The system copies the text of WM_SETTEXT to
    // the other process, so no RemoteMemory is needed.
    HWND port = control(id_port);
    return port && SendMessageTimeoutW(port, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()),
                                       SMTO_NORMAL, send_timeout_ms, &ignored);
}

bool QelApp::drag(POINT from, POINT to) {
    // The real pointer waits at the target, so a mouse move the system makes up on its own during
    // the drag carries the same point as ours.
    POINT screen = to;
    // The messages take client coordinates but the pointer is set in screen coordinates, so a copy
    // of the target is converted.
    ClientToScreen(window_, &screen);
    SetCursorPos(screen.x, screen.y);
    return send(WM_LBUTTONDOWN, MK_LBUTTON, point_lparam(from)) &&
           send(WM_MOUSEMOVE, MK_LBUTTON, point_lparam(to)) && send(WM_LBUTTONUP, 0, point_lparam(to));
}

SIZE QelApp::client_size() const {
    RECT client{};
    GetClientRect(window_, &client);
    return {client.right - client.left, client.bottom - client.top};
}

bool QelApp::wait_title(std::wstring_view expected, DWORD timeout_ms) const {
    return wait_until([&] { return title() == expected; }, timeout_ms);
}

// Matches a whole line without its time stamp, not a part of one, and also finds lines written
// before the call.
bool QelApp::wait_log(std::wstring_view text, DWORD timeout_ms) const {
    return wait_until(
        [&] {
            std::vector<std::wstring> lines = log_lines();
            return std::find(lines.begin(), lines.end(), text) != lines.end();
        },
        timeout_ms);
}

HWND QelApp::wait_window(std::wstring_view class_name, DWORD timeout_ms) const {
    HWND found = nullptr;
    const bool shown = wait_until(
        [&] { return (found = find_window(class_name)) != nullptr && IsWindowVisible(found); }, timeout_ms);
    // `found` may hold a window that exists but was never shown, so the outcome of the wait
    // decides and not the handle.
    return shown ? found : nullptr;
}

// The close message is posted, so a question the program asks on closing does not block the call
// itself; the wait for the exit then has its own timeout.
bool QelApp::close(DWORD* exit_code) {
    return window_ && PostMessageW(window_, WM_CLOSE, 0, 0) && wait_exit(exit_code);
}

bool QelApp::wait_exit(DWORD* exit_code, DWORD timeout_ms) {
    if (!child_.process || WaitForSingleObject(child_.process.get(), timeout_ms) != WAIT_OBJECT_0)
        return false;
    return GetExitCodeProcess(child_.process.get(), exit_code) != 0;
}

// A window that lies wholly on the primary screen is copied where it stands. A larger or partly
// hidden one is moved so that each piece in turn lies at the screen's origin, and the pieces are
// put together. A window of 2500 by 1000 on a screen of 1920 by 1080 is taken at offsets 0 and
// 580, the second with the window at x = -580.
bool capture_window(HWND window, Picture* picture) {
    if (!window) return false;
    // A minimised window has no useful rectangle, so it is restored before it is measured.
    if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
    RECT placed{};
    GetWindowRect(window, &placed);
    const int width = placed.right - placed.left, height = placed.bottom - placed.top;
    const int screen_width = GetSystemMetrics(SM_CXSCREEN), screen_height = GetSystemMetrics(SM_CYSCREEN);
    if (width <= 0 || height <= 0 || screen_width <= 0 || screen_height <= 0) return false;
    const bool fits =
        placed.left >= 0 && placed.top >= 0 && placed.right <= screen_width && placed.bottom <= screen_height;
    const int piece_width = std::min(width, screen_width), piece_height = std::min(height, screen_height);
    ScreenGrabber grabber(piece_width, piece_height);
    if (!grabber.ok()) return false;
    // Off to a corner, so no tooltip or hover look shows up in the picture.
    SetCursorPos(screen_width - 1, screen_height - 1);

    picture->width = width;
    picture->height = height;
    std::vector<uint8_t>& rgb = picture->rgb;
    // Starts out black, so a piece that could not be grabbed stays black in the picture while the
    // result says it failed.
    rgb.assign(static_cast<size_t>(width) * height * 3, 0);
    std::vector<uint8_t> bgr;
    bool grabbed = true;
    for (int oy : piece_offsets(height, piece_height)) {
        for (int ox : piece_offsets(width, piece_width)) {
            // Moved by minus the offset, the piece starts at (0, 0) of the screen, because origin
            // plus offset is then zero.
            POINT origin = fits ? POINT{placed.left, placed.top} : POINT{-ox, -oy};
            // On top, so that ordinary windows do not cover it, but not activated, so the focus
            // and the looks that depend on it stay as they are.
            SetWindowPos(window, HWND_TOP, origin.x, origin.y, 0, 0,
                         SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
            if (!grab_settled(window, grabber, origin.x + ox, origin.y + oy, &bgr)) {
                grabbed = false;
                break;
            }
            for (int y = 0; y < piece_height; ++y) {
                const uint8_t* from = bgr.data() + grabber.stride() * y;
                // The picture's rows are packed with no padding, unlike the grabbed ones, so the
                // two sides step by different widths. Where pieces overlap, the later one
                // overwrites the same pixels.
                uint8_t* to = rgb.data() + (static_cast<size_t>(oy + y) * width + ox) * 3;
                for (int x = 0; x < piece_width; ++x) {
                    // GDI stores blue first and PNG wants red first, so the outer two bytes trade
                    // places.
                    to[x * 3 + 0] = from[x * 3 + 2];
                    to[x * 3 + 1] = from[x * 3 + 1];
                    to[x * 3 + 2] = from[x * 3 + 0];
                }
            }
        }
    }
    // Runs after a failed grab as well, so the window goes back to its place either way.
    if (!fits)
        SetWindowPos(window, nullptr, placed.left, placed.top, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    return grabbed;
}

bool QelApp::capture(Picture* picture) {
    return capture_window(window_, picture);
}

// Builds the file from the inside out: rows with their filter bytes, then a zlib stream of stored
// blocks, then the PNG chunks. Storing the data uncompressed makes larger files but needs no
// compression library. A picture whose pixel count does not match its size is refused.
bool write_png(const std::wstring& path, const Picture& picture) {
    const int width = picture.width, height = picture.height;
    const std::vector<uint8_t>& rgb = picture.rgb;
    const size_t row = static_cast<size_t>(width) * 3;
    if (width <= 0 || height <= 0 || rgb.size() != row * height) return false;
    // Each row gets filter type 0 (none).
    std::string raw;
    raw.reserve((row + 1) * height);
    for (int y = 0; y < height; ++y) {
        raw.push_back('\0');
        raw.append(reinterpret_cast<const char*>(rgb.data()) + row * y, row);
    }

    // The length of a stored block has 16 bits, so the data is split: 70,000 bytes become blocks
    // of 65,535 and 4,465.
    constexpr size_t block_limit = 65535;
    std::string zlib = "\x78\x01";
    uint32_t a = 1, b = 0;
    for (size_t at = 0; at < raw.size(); at += block_limit) {
        const size_t length = std::min(block_limit, raw.size() - at);
        // The low bit marks the final block, and the zero bits above it mean that the data is
        // stored as it is.
        zlib.push_back(at + length == raw.size() ? '\x01' : '\x00');
        zlib.push_back(static_cast<char>(length & 0xFF));
        zlib.push_back(static_cast<char>(length >> 8));
        // The length is followed by its complement, both with the low byte first; decoders reject
        // a block where the two disagree.
        zlib.push_back(static_cast<char>(~length & 0xFF));
        zlib.push_back(static_cast<char>((~length >> 8) & 0xFF));
        zlib.append(raw, at, length);
    }
    // Adler-32 over the uncompressed bytes, filter bytes included, not over the blocks. The
    // remainder is taken at each step, so both sums stay below 65,536 and fit into one 32-bit
    // number.
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    put_be32(&zlib, (b << 16) | a);

    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    put_be32(&header, static_cast<uint32_t>(width));
    put_be32(&header, static_cast<uint32_t>(height));
    // The explicit length is needed because the literal contains zero bytes, and the string would
    // otherwise end at the first one.
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, deflate, no filter, no interlace
    put_chunk(&png, "IHDR", header);
    put_chunk(&png, "IDAT", zlib);
    put_chunk(&png, "IEND", {});
    return write_file(path, png);
}

// Saves the current user's LogPixels value before replacing it, so the destructor can put it back.
// Keep the object alive as long as the program under test should see the other dpi.
ScreenDpiOverride::ScreenDpiOverride(DWORD dpi) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                      &opened) != ERROR_SUCCESS)
        return;
    qel::Unique<RegistryKeyTraits> key(opened);
    DWORD type = 0, size = sizeof old_value_;
    had_value_ = RegQueryValueExW(key.get(), L"LogPixels", nullptr, &type,
                                  reinterpret_cast<BYTE*>(&old_value_), &size) == ERROR_SUCCESS &&
                 type == REG_DWORD;
    applied_ = RegSetValueExW(key.get(), L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dpi),
                              sizeof dpi) == ERROR_SUCCESS;
}

ScreenDpiOverride::~ScreenDpiOverride() {
    if (!applied_) return;
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0, KEY_SET_VALUE, &opened) !=
        ERROR_SUCCESS)
        return;
    qel::Unique<RegistryKeyTraits> key(opened);
    if (had_value_) {
        RegSetValueExW(key.get(), L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&old_value_),
                       sizeof old_value_);
    } else {
        // There was no value before, so it is removed rather than set to some default.
        RegDeleteValueW(key.get(), L"LogPixels");
    }
}

std::wstring screenshot_folder() {
    std::wstring relative = test_binary(L"..\\..\\screenshots");
    wchar_t full[MAX_PATH];
    DWORD length = GetFullPathNameW(relative.c_str(), MAX_PATH, full, nullptr);
    // GetFullPathNameW returns 0 on failure and the size it needs when the buffer is too small; in
    // both cases the relative path is used instead.
    std::wstring folder = length > 0 && length < MAX_PATH ? std::wstring(full, length) : relative;
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

// Allocates a buffer in the process that owns the window. The system does not translate pointers
// in common control messages such as TCM_GETITEMW, so the structure and its text buffer must both
// live there. If the process can't be opened, nothing is allocated.
RemoteMemory::RemoteMemory(HWND window, size_t size) {
    DWORD process_id = 0;
    GetWindowThreadProcessId(window, &process_id);
    process_.reset(OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, process_id));
    if (process_)
        address_ = VirtualAllocEx(process_.get(), nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

RemoteMemory::~RemoteMemory() {
    // MEM_RELEASE frees the whole allocation and requires a size of 0.
    if (address_) VirtualFreeEx(process_.get(), address_, 0, MEM_RELEASE);
}

bool RemoteMemory::write(const void* data, size_t size, size_t offset) {
    SIZE_T written = 0;
    // A partial copy counts as a failure. The offset is in bytes from the start of the buffer, and
    // the caller has to keep offset plus size within what was allocated.
    return address_ &&
           WriteProcessMemory(process_.get(), static_cast<char*>(address_) + offset, data, size, &written) &&
           written == size;
}

bool RemoteMemory::read(void* data, size_t size, size_t offset) const {
    SIZE_T got = 0;
    return address_ &&
           ReadProcessMemory(process_.get(), static_cast<const char*>(address_) + offset, data, size, &got) &&
           got == size;
}

std::wstring RemoteMemory::read_text(size_t offset, size_t capacity) const {
    std::wstring text(capacity, L'\0');
    if (!read(text.data(), capacity * sizeof(wchar_t), offset)) return {};
    // Cuts at the first terminator. If there is none, find returns npos and the smaller value
    // keeps the full capacity.
    text.resize(std::min(text.find(L'\0'), capacity));
    return text;
}

// Asks each tooltip window of the process for the text of this cell and takes the first that is
// not empty. A tooltip that can't be asked is skipped, and an empty result means that none had a
// text.
std::wstring status_cell_text(HWND main_window, int cell) {
    DWORD process_id = 0;
    GetWindowThreadProcessId(main_window, &process_id);
    struct Search {
        DWORD process_id;
        std::vector<HWND> tooltips;
    } search{process_id, {}};
    EnumWindows(
        [](HWND window, LPARAM parameter) -> BOOL {
            auto* s = reinterpret_cast<Search*>(parameter);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner == s->process_id && same_class(window, TOOLTIPS_CLASSW)) s->tooltips.push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    // The controls keep tooltips of their own; only the main window's has the cells as tools 1 to 3.
    constexpr size_t capacity = 256;
    for (HWND tooltip : search.tooltips) {
        RemoteMemory memory(tooltip, sizeof(TOOLINFOW) + capacity * sizeof(wchar_t));
        TOOLINFOW tool{};
        tool.cbSize = sizeof tool;
        // The window and the id together name a tool, so the same id in another control's tooltip
        // does not match.
        tool.hwnd = main_window;
        tool.uId = static_cast<UINT_PTR>(cell);
        // An address in the other process: the text buffer lies directly behind the structure. It
        // must not be read through a pointer here, only with read_text.
        tool.lpszText = reinterpret_cast<wchar_t*>(memory.at(sizeof tool));
        const wchar_t empty = L'\0';
        if (!memory.ok() || !memory.write(&tool, sizeof tool) ||
            !memory.write(&empty, sizeof empty, sizeof tool) ||
            !send_to(tooltip, TTM_GETTEXTW, capacity, memory.at()))
            continue;
        std::wstring text = memory.read_text(sizeof tool, capacity);
        if (!text.empty()) return text;
    }
    return {};
}

// EnumChildWindows also visits children of children, so the match may lie deeper than one level.
HWND find_child(HWND parent, std::wstring_view class_name) {
    struct Search {
        std::wstring_view class_name;
        HWND found;
    } search{class_name, nullptr};
    EnumChildWindows(
        parent,
        [](HWND child, LPARAM parameter) -> BOOL {
            auto* s = reinterpret_cast<Search*>(parameter);
            if (!same_class(child, s->class_name)) return TRUE;
            s->found = child;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Returns either the complete strip or an empty one: if any label can't be read, the labels
// collected so far are dropped.
TabStrip read_tabs(HWND tabs) {
    TabStrip strip;
    LRESULT count = 0, selected = -1;
    if (!send_to(tabs, TCM_GETITEMCOUNT, 0, 0, &count) || !send_to(tabs, TCM_GETCURSEL, 0, 0, &selected))
        return strip;
    RemoteMemory memory(tabs, sizeof(TCITEMW) + item_text_capacity * sizeof(wchar_t));
    if (!memory.ok()) return strip;
    for (int i = 0; i < count; ++i) {
        TCITEMW item{};
        item.mask = TCIF_TEXT;
        item.pszText = reinterpret_cast<wchar_t*>(memory.at(sizeof item));
        item.cchTextMax = static_cast<int>(item_text_capacity);
        // The buffer is reused for the next tab, so it is emptied first; otherwise a label that
        // was not filled in could show the text of the tab before.
        const wchar_t nothing = L'\0';
        LRESULT got = 0;
        if (!memory.write(&item, sizeof item) || !memory.write(&nothing, sizeof nothing, sizeof item) ||
            !send_to(tabs, TCM_GETITEMW, static_cast<WPARAM>(i), memory.at(), &got) || !got)
            return {};
        strip.labels.push_back(memory.read_text(sizeof item, item_text_capacity));
    }
    strip.selected = static_cast<int>(selected);
    return strip;
}

bool click_tab(HWND tabs, int index) {
    RemoteMemory memory(tabs, sizeof(RECT));
    RECT rect{};
    // Called again after each scroll, because the rectangle moves with the strip.
    auto locate = [&] {
        LRESULT got = 0;
        return send_to(tabs, TCM_GETITEMRECT, static_cast<WPARAM>(index), memory.at(), &got) && got &&
               memory.read(&rect, sizeof rect);
    };
    if (!memory.ok() || !locate()) return false;
    // The strip scrolls one tab per step, as its arrows do.
    for (int step = 0; rect.left < 0 || rect.right > tabs_clickable_right(tabs); ++step) {
        // The limit is checked before sending, so a tab that never comes into view ends in a
        // failure after 64 scrolls and not in an endless loop.
        if (step == max_scroll_steps ||
            !send_to(tabs, WM_HSCROLL, MAKEWPARAM(SB_THUMBPOSITION, static_cast<WORD>(index)), 0) ||
            !locate())
            return false;
    }
    const LPARAM at = point_lparam((rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
    return send_to(tabs, WM_LBUTTONDOWN, MK_LBUTTON, at) && send_to(tabs, WM_LBUTTONUP, 0, at);
}

// Returns a flat list in the order of the tree, each parent ahead of its children. `parent` is an
// index into this list, or -1 at the top level.
std::vector<TreeItem> read_tree(HWND tree) {
    std::vector<TreeItem> items;
    RemoteMemory memory(tree, sizeof(TVITEMW) + item_text_capacity * sizeof(wchar_t));
    if (!memory.ok()) return items;
    auto next = [&](UINT relation, HTREEITEM from) {
        // Stays 0 if the message fails, which gives a null handle and ends the loop that asked.
        LRESULT got = 0;
        send_to(tree, TVM_GETNEXTITEM, relation, reinterpret_cast<LPARAM>(from), &got);
        return reinterpret_cast<HTREEITEM>(got);
    };
    auto add = [&](HTREEITEM handle, int parent) {
        TVITEMW item{};
        item.mask = TVIF_HANDLE | TVIF_TEXT | TVIF_STATE;
        item.hItem = handle;
        item.stateMask = TVIS_SELECTED | TVIS_EXPANDED;
        item.pszText = reinterpret_cast<wchar_t*>(memory.at(sizeof item));
        item.cchTextMax = static_cast<int>(item_text_capacity);
        const wchar_t nothing = L'\0';
        LRESULT got = 0;
        TreeItem read;
        read.handle = handle;
        read.parent = parent;
        // The control writes the state into the remote copy of the structure, so that copy is read
        // back before the flags are looked at.
        if (memory.write(&item, sizeof item) && memory.write(&nothing, sizeof nothing, sizeof item) &&
            send_to(tree, TVM_GETITEMW, 0, memory.at(), &got) && got && memory.read(&item, sizeof item)) {
            read.text = memory.read_text(sizeof item, item_text_capacity);
            read.selected = (item.state & TVIS_SELECTED) != 0;
            read.expanded = (item.state & TVIS_EXPANDED) != 0;
        }
        // Added even when reading failed, with an empty text, so that the returned index stands
        // for this item and its children can refer to it.
        items.push_back(read);
        return static_cast<int>(items.size() - 1);
    };
    // Two levels: workspaces and their chats.
    for (HTREEITEM top = next(TVGN_ROOT, nullptr); top; top = next(TVGN_NEXT, top)) {
        int parent = add(top, -1);
        for (HTREEITEM child = next(TVGN_CHILD, top); child; child = next(TVGN_NEXT, child))
            add(child, parent);
    }
    return items;
}

// The parent is part of the search because chats in different workspaces may have the same title;
// -1 searches the top level. The first match wins, and -1 means there is none.
int find_tree_item(const std::vector<TreeItem>& items, std::wstring_view text, int parent) {
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].parent == parent && items[i].text == text) return static_cast<int>(i);
    return -1;
}

std::vector<int> tree_children(const std::vector<TreeItem>& items, int parent) {
    std::vector<int> children;
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].parent == parent) children.push_back(static_cast<int>(i));
    return children;
}

// Gives the selected item's text and its parent's text. The second is empty for a top-level item,
// and both are empty when nothing is selected.
std::pair<std::wstring, std::wstring> tree_selection(const std::vector<TreeItem>& items) {
    for (const TreeItem& item : items)
        if (item.selected)
            return {item.text, item.parent >= 0 ? items[static_cast<size_t>(item.parent)].text : L""};
    return {};
}

bool select_tree_item(HWND tree, HTREEITEM item) {
    // The handle is passed on as the tree gave it and needs no remote buffer. The result says that
    // the tree answered, not that the selection changed, so read the tree again to be sure.
    return send_to(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item));
}
