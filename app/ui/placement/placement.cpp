// The main window on the user's screens: its first place, the saved one, and a change of dpi.
#include "app/ui/placement/placement.h"

#include "app/ui/app.h"
#include "app/ui/shell/shell.h"
#include "app/ui/style/style.h"

#include <commctrl.h>

#include <cwchar>
#include <vector>

namespace {

// Shared by reading, saving and resetting, so the three always mean the same keys.
constexpr wchar_t section[] = L"window";

ScreenRect screen_rect(const RECT& r) {
    return {r.left, r.top, r.right, r.bottom};
}

// One rectangle for each monitor that answers, without taskbars. The list's address travels
// through the callback's LPARAM, since a lambda passed as a system callback cannot capture.
std::vector<ScreenRect> work_areas() {
    std::vector<ScreenRect> areas;
    EnumDisplayMonitors(
        nullptr, nullptr,
        [](HMONITOR monitor, HDC, RECT*, LPARAM list) -> BOOL {
            MONITORINFO info{};
            // GetMonitorInfoW fails unless the size is filled in first.
            info.cbSize = sizeof info;
            if (GetMonitorInfoW(monitor, &info))
                reinterpret_cast<std::vector<ScreenRect>*>(list)->push_back(screen_rect(info.rcWork));
            // TRUE goes on to the next monitor, even when this one gave no information.
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&areas));
    return areas;
}

// The effective dpi of a monitor; the screen's where the system cannot say it per monitor.
int monitor_dpi(HMONITOR monitor) {
    using GetDpiForMonitorFunction = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    // Looked up once, at the first call, and by name, so the program still starts where the
    // library or the function is absent. The library is not released, which keeps the pointer
    // valid.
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
    // The whole primary screen is set beforehand and stands if the work area cannot be read.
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
    // A missing key reads as empty text and stops at the first test; "12px" stops at the second.
    // The range also refuses what wcstol clamps on overflow, and keeps right minus left well
    // within an int. On failure *value is left untouched.
    if (end == text || *end != L'\0' || parsed < -1000000 || parsed > 1000000) return false;
    *value = static_cast<int>(parsed);
    return true;
}

// Workspace coordinates of GetWindowPlacement are measured from the primary work area's corner.
POINT workspace_offset() {
    // With a 40 pixel taskbar along the top of the primary monitor this gives {0, 40}; with one at
    // the bottom, {0, 0}, which is also the answer when the monitor cannot be read.
    POINT origin{0, 0};
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (GetMonitorInfoW(MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY), &info))
        return {info.rcWork.left - info.rcMonitor.left, info.rcWork.top - info.rcMonitor.top};
    return origin;
}

}  // namespace

// Tries the saved rectangle first, and falls through to a fitted one when a key is missing or
// malformed, or when too little of the rectangle would be visible.
WindowStart window_start(const wchar_t* settings_path) {
    ScreenRect saved{};
    int saved_dpi = 0, maximised = 0;
    // Reading stops at the first bad key, so a half-written section counts as none. The dpi must
    // be positive because window_rescale divides by it.
    bool present = read_int(settings_path, L"left", &saved.left) &&
                   read_int(settings_path, L"top", &saved.top) &&
                   read_int(settings_path, L"right", &saved.right) &&
                   read_int(settings_path, L"bottom", &saved.bottom) &&
                   read_int(settings_path, L"dpi", &saved_dpi) && saved_dpi > 0;
    if (present) {
        // Optional: without this key the window opens normal.
        read_int(settings_path, L"maximised", &maximised);
        RECT r{saved.left, saved.top, saved.right, saved.bottom};
        // The nearest monitor is taken even if the rectangle lies on none, so there is a dpi to
        // scale to before visibility is judged.
        const int dpi = monitor_dpi(MonitorFromRect(&r, MONITOR_DEFAULTTONEAREST));
        const ScreenRect normal = window_rescale(saved, saved_dpi, dpi);
        // Tested after rescaling, since the new size decides how much of the window is visible.
        if (window_on_screen(normal, work_areas())) return {normal, maximised != 0, dpi};
    }
    // If the pointer cannot be read, the point stays at the origin, which lies on the primary
    // monitor.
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
    // The restored rectangle, even while the window is maximised or minimised, so a maximised
    // window still has a normal size to return to.
    const RECT& r = placement.rcNormalPosition;
    const wchar_t* path = app.settings.path;
    // Adding the offset turns workspace coordinates into the screen coordinates window_start
    // expects. Without it, a taskbar at the top or left would shift the window by its thickness at
    // each start.
    settings_write_int(path, section, L"left", r.left + offset.x);
    settings_write_int(path, section, L"top", r.top + offset.y);
    settings_write_int(path, section, L"right", r.right + offset.x);
    settings_write_int(path, section, L"bottom", r.bottom + offset.y);
    settings_write_int(path, section, L"dpi", app.platform.dpi);
    settings_write_int(path, section, L"maximised", placement.showCmd == SW_SHOWMAXIMIZED ? 1 : 0);
}

void window_placement_reset(App& app) {
    // A null key deletes the whole section, so the next window_start finds nothing saved and fits
    // the window afresh.
    WritePrivateProfileStringW(section, nullptr, nullptr, app.settings.path);
    if (!app.window) return;
    // Restored first, so the fitted rectangle is given to a normal window, not to a maximised or
    // minimised one.
    if (IsZoomed(app.window) || IsIconic(app.window)) ShowWindow(app.window, SW_RESTORE);
    const ScreenRect fit = window_fit(
        monitor_work_area(MonitorFromWindow(app.window, MONITOR_DEFAULTTONEAREST)), app.platform.dpi);
    SetWindowPos(app.window, nullptr, fit.left, fit.top, fit.width(), fit.height(),
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

// app.platform.dpi must already hold the new value. Without a window, only the fonts and icons are
// built, as no control has to receive them.
void dpi_resources_build(App& app) {
    Platform& platform = app.platform;
    auto font = [&](const wchar_t* face, int weight, DWORD pitch) {
        // The negative height asks for the size of the characters themselves, without the internal
        // leading.
        return qel::UniqueFont(CreateFontW(-app.scale(12), 0, 0, 0, weight, FALSE, FALSE, FALSE,
                                           DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                                           DEFAULT_QUALITY, pitch, face));
    };
    // The old ones are freed only after every control has the new ones.
    qel::UniqueFont old_fonts[] = {std::move(platform.regular), std::move(platform.monospace),
                                   std::move(platform.bold)};
    // Held until the function returns, so the old list outlives control_metrics_apply.
    qel::UniqueImageList old_icons = std::move(platform.icons);
    platform.regular = font(L"Tahoma", FW_NORMAL, DEFAULT_PITCH);
    platform.monospace = font(L"Consolas", FW_NORMAL, FIXED_PITCH);
    platform.bold = font(L"Tahoma", FW_BOLD, DEFAULT_PITCH);
    platform.icons.reset(icons_build(platform.dpi));
    // In the same order as old_fonts: the index that matches a child's current font picks its
    // replacement.
    const HFONT new_fonts[] = {platform.regular.get(), platform.monospace.get(), platform.bold.get()};
    if (!app.window) return;
    // Each child keeps its kind of font: the one it has now, at the new size.
    for (HWND child = GetWindow(app.window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        auto current = reinterpret_cast<HFONT>(SendMessageW(child, WM_GETFONT, 0, 0));
        // A child whose font is none of the three keeps it.
        for (int i = 0; i < 3; ++i)
            if (current && current == old_fonts[i].get())
                SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(new_fonts[i]), FALSE);
    }
    control_metrics_apply(app);
}

// The move and the new layout happen even at an unchanged dpi; rebuilding the resources and
// rescaling the transcript do not.
void on_dpi_changed(App& app, int dpi, const RECT& suggested) {
    const bool changed = dpi > 0 && dpi != app.platform.dpi;
    if (changed) {
        pending_edits_commit(app);
        // Set before the build, which reads the dpi from here.
        app.platform.dpi = dpi;
        dpi_resources_build(app);
    }
    SetWindowPos(app.window, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                 suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
    layout_update(app);
    // A reply in progress keeps what it has shown at the old size; its next text and every later
    // rendering come at the new one.
    if (changed && !reply_running(app)) transcript_rescale(app);
    RedrawWindow(app.window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_FRAME);
}
