// The main window on the user's screens: its first place, the saved one, and a change of dpi.
#include "app/ui/placement/placement.h"

#include "app/ui/style/style.h"
#include "app/ui/transcript/transcript.h"
#include "app/ui/shell/window_internal.h"

#include <commctrl.h>
#include <richedit.h>

#include <cwchar>
#include <vector>

namespace {

constexpr wchar_t section[] = L"window";
constexpr int default_dpi = 96;

ScreenRect screen_rect(const RECT& r) {
    return {r.left, r.top, r.right, r.bottom};
}

std::vector<ScreenRect> work_areas() {
    std::vector<ScreenRect> areas;
    EnumDisplayMonitors(
        nullptr, nullptr,
        [](HMONITOR monitor, HDC, RECT*, LPARAM list) -> BOOL {
            MONITORINFO info{};
            info.cbSize = sizeof info;
            if (GetMonitorInfoW(monitor, &info))
                reinterpret_cast<std::vector<ScreenRect>*>(list)->push_back(screen_rect(info.rcWork));
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&areas));
    return areas;
}

// The effective dpi of a monitor; the screen's where the system cannot say it per monitor.
int monitor_dpi(HMONITOR monitor) {
    using GetDpiForMonitorFunction = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    static const auto get_dpi = [] {
        HMODULE shcore = LoadLibraryW(L"shcore.dll");
        return shcore ? reinterpret_cast<GetDpiForMonitorFunction>(
                            reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")))
                      : nullptr;
    }();
    UINT x = 0, y = 0;
    constexpr int effective_dpi = 0;  // MDT_EFFECTIVE_DPI
    if (get_dpi && monitor && SUCCEEDED(get_dpi(monitor, effective_dpi, &x, &y)) && y != 0)
        return static_cast<int>(y);
    return screen_dpi();
}

ScreenRect monitor_work_area(HMONITOR monitor) {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (monitor && GetMonitorInfoW(monitor, &info)) return screen_rect(info.rcWork);
    RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    return screen_rect(work);
}

// Integers may be negative (a monitor left of or above the primary one), which
// GetPrivateProfileInt does not read.
bool read_int(const wchar_t* path, const wchar_t* key, int* value) {
    wchar_t text[16];
    GetPrivateProfileStringW(section, key, L"", text, 16, path);
    wchar_t* end = nullptr;
    long parsed = wcstol(text, &end, 10);
    if (end == text || *end != L'\0' || parsed < -1000000 || parsed > 1000000) return false;
    *value = static_cast<int>(parsed);
    return true;
}

// Workspace coordinates of GetWindowPlacement are measured from the primary work area's corner.
POINT workspace_offset() {
    POINT origin{0, 0};
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (GetMonitorInfoW(MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY), &info))
        return {info.rcWork.left - info.rcMonitor.left, info.rcWork.top - info.rcMonitor.top};
    return origin;
}

// The transcript's text again at the new dpi, at the same place and with the same selection. A
// reply in progress keeps what it has shown at the old size; its next text and every later
// rendering come at the new one.
void transcript_rescale(App& app) {
    HWND transcript = app.controls.transcript;
    if (!transcript || app.busy) return;
    CHARRANGE selection{};
    SendMessageW(transcript, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&selection));
    const LRESULT top_line = SendMessageW(transcript, EM_GETFIRSTVISIBLELINE, 0, 0);
    const LRESULT top_char = SendMessageW(transcript, EM_LINEINDEX, top_line, 0);
    SendMessageW(transcript, WM_SETREDRAW, FALSE, 0);
    render_transcript(app);
    SendMessageW(transcript, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&selection));
    const LRESULT line = SendMessageW(transcript, EM_EXLINEFROMCHAR, 0, top_char < 0 ? 0 : top_char);
    const LRESULT shown = SendMessageW(transcript, EM_GETFIRSTVISIBLELINE, 0, 0);
    SendMessageW(transcript, EM_LINESCROLL, 0, line - shown);
    SendMessageW(transcript, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(transcript, nullptr, TRUE);
}

}  // namespace

int screen_dpi() {
    HDC screen = GetDC(nullptr);
    const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : default_dpi;
    if (screen) ReleaseDC(nullptr, screen);
    return dpi > 0 ? dpi : default_dpi;
}

WindowStart window_start(const wchar_t* settings_path) {
    ScreenRect saved{};
    int saved_dpi = 0, maximised = 0;
    bool present = read_int(settings_path, L"left", &saved.left) &&
                   read_int(settings_path, L"top", &saved.top) &&
                   read_int(settings_path, L"right", &saved.right) &&
                   read_int(settings_path, L"bottom", &saved.bottom) &&
                   read_int(settings_path, L"dpi", &saved_dpi) && saved_dpi > 0;
    if (present) {
        read_int(settings_path, L"maximised", &maximised);
        RECT r{saved.left, saved.top, saved.right, saved.bottom};
        const int dpi = monitor_dpi(MonitorFromRect(&r, MONITOR_DEFAULTTONEAREST));
        const ScreenRect normal = window_rescale(saved, saved_dpi, dpi);
        if (window_on_screen(normal, work_areas())) return {normal, maximised != 0, dpi};
    }
    POINT pointer{0, 0};
    GetCursorPos(&pointer);
    HMONITOR monitor = MonitorFromPoint(pointer, MONITOR_DEFAULTTOPRIMARY);
    const int dpi = monitor_dpi(monitor);
    return {window_fit(monitor_work_area(monitor), dpi), false, dpi};
}

void window_placement_save(App& app) {
    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    if (!app.window || !GetWindowPlacement(app.window, &placement)) return;
    const POINT offset = workspace_offset();
    const RECT& r = placement.rcNormalPosition;
    const wchar_t* path = app.settings_path;
    settings_write_int(path, section, L"left", r.left + offset.x);
    settings_write_int(path, section, L"top", r.top + offset.y);
    settings_write_int(path, section, L"right", r.right + offset.x);
    settings_write_int(path, section, L"bottom", r.bottom + offset.y);
    settings_write_int(path, section, L"dpi", app.dpi);
    settings_write_int(path, section, L"maximised", placement.showCmd == SW_SHOWMAXIMIZED ? 1 : 0);
}

void window_placement_reset(App& app) {
    WritePrivateProfileStringW(section, nullptr, nullptr, app.settings_path);
    if (!app.window) return;
    if (IsZoomed(app.window) || IsIconic(app.window)) ShowWindow(app.window, SW_RESTORE);
    const ScreenRect fit =
        window_fit(monitor_work_area(MonitorFromWindow(app.window, MONITOR_DEFAULTTONEAREST)), app.dpi);
    SetWindowPos(app.window, nullptr, fit.left, fit.top, fit.width(), fit.height(),
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

void dpi_resources_build(App& app) {
    auto font = [&](const wchar_t* face, int weight, DWORD pitch) {
        return CreateFontW(-app.scale(12), 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                           OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, pitch, face);
    };
    const HFONT old_fonts[] = {app.regular, app.monospace, app.bold};
    const HFONT new_fonts[] = {font(L"Tahoma", FW_NORMAL, DEFAULT_PITCH),
                               font(L"Consolas", FW_NORMAL, FIXED_PITCH),
                               font(L"Tahoma", FW_BOLD, DEFAULT_PITCH)};
    const HIMAGELIST old_icons = app.icons;
    app.regular = new_fonts[0];
    app.monospace = new_fonts[1];
    app.bold = new_fonts[2];
    app.icons = icons_build(app.dpi);
    if (app.window) {
        // Each child keeps its kind of font: the one it has now, at the new size.
        for (HWND child = GetWindow(app.window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
            auto current = reinterpret_cast<HFONT>(SendMessageW(child, WM_GETFONT, 0, 0));
            for (int i = 0; i < 3; ++i)
                if (current && current == old_fonts[i])
                    SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(new_fonts[i]), FALSE);
        }
        control_metrics_apply(app);
    }
    for (HFONT old : old_fonts)
        if (old) DeleteObject(old);
    if (old_icons) ImageList_Destroy(old_icons);
}

void on_dpi_changed(App& app, int dpi, const RECT& suggested) {
    const bool changed = dpi > 0 && dpi != app.dpi;
    if (changed) {
        generation_edit_commit(app);
        app.dpi = dpi;
        dpi_resources_build(app);
    }
    SetWindowPos(app.window, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                 suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
    layout_update(app);
    if (changed) transcript_rescale(app);
    RedrawWindow(app.window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_FRAME);
}
