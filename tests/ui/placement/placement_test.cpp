/*
 * Tests three functions that work on screen rectangles without opening a window. window_fit
 * derives a place from the work area and dpi alone, window_on_screen decides whether a saved place
 * is still usable, and window_rescale converts a saved place between two dpi values. Rectangles
 * are left, top, right, bottom.
 */
#include "app/ui/placement/placement_rules.h"

#include <gtest/gtest.h>

namespace {

TEST(WindowFit, UsualSizeWhenItFitsOtherwiseTheWorkAreaLessTheMarginCentred) {
    // At 96 dpi the usual size is 1240 x 820, the margin 8 and the least size 900 x 580, scaled by
    // dpi / 96. At 120 dpi, 728 less two margins of 10 gives 708, so the least height of 725 wins.
    struct Case {
        const char* name;
        ScreenRect work;
        int dpi;
        ScreenRect expected;
    } cases[] = {
        {"1600 x 1000", {0, 0, 1600, 1000}, 96, {180, 90, 1420, 910}},
        {"1366 x 768 with a taskbar: too short", {0, 0, 1366, 728}, 96, {63, 8, 1303, 720}},
        {"1920 x 1080 at 150 %", {0, 0, 1920, 1032}, 144, {30, 12, 1890, 1020}},
        {"1366 x 768 at 125 %: the least height still fits", {0, 0, 1366, 728}, 120, {10, 1, 1356, 726}},
        {"too narrow and too short at 150 %", {0, 0, 1366, 728}, 144, {8, 0, 1358, 870}},
        {"a monitor left of the primary, taskbar on top", {-1366, 40, 0, 768}, 96, {-1303, 48, -63, 760}},
        {"smaller than the least usable size", {0, 0, 800, 500}, 96, {0, 0, 900, 580}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(window_fit(c.work, c.dpi), c.expected) << c.name;
}

TEST(WindowFit, ASavedPlaceIsUsedWhenAtLeastHalfOfItIsOnAWorkArea) {
    // A height of 700 starting at 700 leaves 300 above the edge at 1000, under half.
    const ScreenRect two[] = {{0, 0, 1600, 1000}, {1600, 0, 3520, 1080}};
    struct Case {
        const char* name;
        ScreenRect saved;
        bool used;
    } cases[] = {
        {"inside the primary", {100, 100, 1100, 800}, true},
        {"exactly half off the left edge", {-500, 100, 500, 800}, true},
        {"more than half off the bottom", {100, 700, 1100, 1400}, false},
        {"across both monitors", {1000, 100, 2200, 800}, true},
        {"where a third monitor was", {4000, 100, 5000, 800}, false},
        {"empty", {100, 100, 100, 800}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(window_on_screen(c.saved, two), c.used) << c.name;
    EXPECT_FALSE(window_on_screen({100, 100, 1100, 800}, {}));
}

TEST(WindowFit, ASavedPlaceTakenAtAnotherDpiKeepsItsCornerAndScalesItsSize) {
    EXPECT_EQ(window_rescale({10, 20, 1250, 840}, 96, 144), (ScreenRect{10, 20, 1870, 1250}));
    EXPECT_EQ(window_rescale({10, 20, 1870, 1250}, 144, 96), (ScreenRect{10, 20, 1250, 840}));
    // An unknown dpi of 0 leaves the rectangle unchanged.
    EXPECT_EQ(window_rescale({10, 20, 1250, 840}, 0, 144), (ScreenRect{10, 20, 1250, 840}));
}

}  // namespace
