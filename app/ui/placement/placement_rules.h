// Where the main window opens: the first size fitted to the work area, and whether a saved place
// can be used again. Rectangles are in pixels, screen coordinates. Portable.
#pragma once

#include <span>

struct ScreenRect {
    int left, top, right, bottom;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool operator==(const ScreenRect&) const = default;
};

// The window's size in layout units: the usual one, and the least at which every pane and control
// is still usable. Below 580 the output pane would shrink under its own least height; 580 still
// fits a 1366 x 768 screen at 125 % with its taskbar.
inline constexpr int window_usual_width = 1240;
inline constexpr int window_usual_height = 820;
inline constexpr int window_min_width = 900;
inline constexpr int window_min_height = 580;
// Left free on each side of the work area when the usual size does not fit it.
inline constexpr int window_fit_margin = 8;

// The usual size when it fits the work area, otherwise the work area less the margin (never below
// the minimum), centred in it; a window larger than the work area keeps its title bar on it.
ScreenRect window_fit(const ScreenRect& work, int dpi);

// A saved rectangle is used again when at least half of it lies on the monitors' work areas.
bool window_on_screen(const ScreenRect& saved, std::span<const ScreenRect> work_areas);

// A rectangle taken at `saved_dpi` shown at `dpi`: the same corner, the size scaled.
ScreenRect window_rescale(const ScreenRect& saved, int saved_dpi, int dpi);
