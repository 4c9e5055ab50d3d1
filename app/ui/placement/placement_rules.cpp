/*
 * Pure arithmetic on rectangles, with no system calls: the caller passes in work areas and dpi
 * values. Lengths given in layout units are scaled from 96 dpi, while saved rectangles are scaled
 * from the dpi they were taken at. Products are formed in 64 bits so that large coordinates do not
 * overflow.
 */
#include "app/ui/placement/placement_rules.h"

#include <algorithm>
#include <cstdint>

namespace {

// Adding 48, half of 96, rounds to the nearest pixel: 900 at 120 dpi gives 1125.
int scaled(int value, int dpi) {
    return static_cast<int>((static_cast<int64_t>(value) * dpi + 48) / 96);
}

int64_t overlap(const ScreenRect& a, const ScreenRect& b) {
    const int64_t w = std::min(a.right, b.right) - std::max(a.left, b.left);
    const int64_t h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
    // Both sides are tested because two negative gaps would multiply to a positive area.
    return w > 0 && h > 0 ? w * h : 0;
}

// One side: the usual length when it fits, else the room less the margins, never below the least.
int fit_side(int room, int usual, int least, int margin) {
    if (usual <= room) return usual;
    return std::max(room - 2 * margin, least);
}

}  // namespace

// A 1366 x 728 work area at 120 dpi cannot hold 1550 x 1025. The margin is 10, so the width
// becomes 1346; the height would be 708 but is raised to the least, 725. The corner lands at 10,
// 1.
ScreenRect window_fit(const ScreenRect& work, int dpi) {
    const int margin = scaled(window_fit_margin, dpi);
    const int w =
        fit_side(work.width(), scaled(window_usual_width, dpi), scaled(window_min_width, dpi), margin);
    const int h =
        fit_side(work.height(), scaled(window_usual_height, dpi), scaled(window_min_height, dpi), margin);
    const int x = work.left + std::max(0, (work.width() - w) / 2);
    const int y = work.top + std::max(0, (work.height() - h) / 2);
    return {x, y, x + w, y + h};
}

bool window_on_screen(const ScreenRect& saved, std::span<const ScreenRect> work_areas) {
    // An empty or inverted rectangle is refused here; its zero area would otherwise pass the last
    // test.
    if (saved.width() <= 0 || saved.height() <= 0) return false;
    int64_t covered = 0;
    for (const ScreenRect& work : work_areas)
        covered += overlap(saved, work);
    const int64_t area = static_cast<int64_t>(saved.width()) * saved.height();
    // The parts are summed, so a window split evenly between two monitors counts as fully visible.
    // Doubling avoids halving an odd area.
    return 2 * covered >= area;
}

ScreenRect window_rescale(const ScreenRect& saved, int saved_dpi, int dpi) {
    if (saved_dpi <= 0 || saved_dpi == dpi) return saved;
    auto rescale = [&](int length) {
        return static_cast<int>((static_cast<int64_t>(length) * dpi + saved_dpi / 2) / saved_dpi);
    };
    return {saved.left, saved.top, saved.left + rescale(saved.width()), saved.top + rescale(saved.height())};
}
