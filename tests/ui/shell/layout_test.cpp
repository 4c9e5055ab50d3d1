#include "app/ui/shell/layout.h"

#include <gtest/gtest.h>

namespace {

// The window at its first size, 1240 x 820 at 96 dpi, minus frame and menu: a client of 1224 x 761.
constexpr LayoutInput usual = {1224, 761, 210, 280, 128, false, false, false};

TEST(Layout, DerivedSizesFollowTheStoredOnesWithinTheirBounds) {
    struct Case {
        LayoutInput in;
        int L, R, O;
    } cases[] = {
        {usual, 210, 280, 128},
        {{1224, 761, 100, 100, 50, false, false, false}, 160, 220, 100},
        {{1224, 761, 0, 0, 0, false, false, false}, 0, 0, 24},
        {{1224, 761, 5000, 280, 128, false, false, false}, 1224 - 556, 220, 128},
        {{1224, 761, 210, 5000, 5000, false, false, false}, 210, 1224 - 210 - 336, 761 - 420},
        {{1224, 761, 210, 280, 128, true, true, true}, 0, 0, 24},
    };
    for (const Case& c : cases) {
        Layout l = layout_compute(c.in, view_models);
        EXPECT_EQ(l.L, c.L);
        EXPECT_EQ(l.R, c.R);
        EXPECT_EQ(l.O, c.O);
        EXPECT_EQ(l.B, c.in.H - c.O);
    }
}

TEST(Layout, ControlsArePlacedFromTheDerivedSizes) {
    Layout l = layout_compute(usual, view_models);
    const int W = 1224, L = 210, R = 280, B = 761 - 128;
    EXPECT_EQ(l.model_name, (LayoutRect{453, 5, W - 645, 21}));
    EXPECT_EQ(l.port, (LayoutRect{W - 185, 5, 62, 21}));
    EXPECT_EQ(l.search, (LayoutRect{9, 61, L - 14, 23}));
    EXPECT_EQ(l.edit_workspace, (LayoutRect{101, 89, L - 109, 23}));
    EXPECT_EQ(l.tree, (LayoutRect{9, 117, L - 14, B - 150}));
    EXPECT_EQ(l.tabs, (LayoutRect{L + 7, 57, W - R - L - 43, 25}));
    EXPECT_EQ(l.close_tab, (LayoutRect{W - R - 34, 58, 22, 22}));
    EXPECT_EQ(l.transcript, (LayoutRect{L + 8, 83, W - R - L - 20, B - 193}));
    EXPECT_EQ(l.input, (LayoutRect{L + 12, B - 83, W - R - L - 102, 69}));
    EXPECT_EQ(l.send, (LayoutRect{W - R - 83, B - 83, 66, 24}));
    EXPECT_EQ(l.stop, (LayoutRect{W - R - 83, B - 53, 66, 24}));
    EXPECT_EQ(l.models, (LayoutRect{W - R + 1, 84, R - 10, B - 294}));
    EXPECT_EQ(l.properties, (LayoutRect{W - R + 1, B - 183, R - 10, 172}));
    EXPECT_EQ(l.output_log, (LayoutRect{9, B + 24, W - 18, 128 - 59}));
    EXPECT_EQ(l.models_columns[0], R - 82);
    EXPECT_EQ(l.properties_columns[1], R - 119);
    EXPECT_EQ(l.generation_columns[1], R - 141);

    // With the right pane hidden the centre pane runs to the right edge.
    LayoutInput no_right = usual;
    no_right.hide_right = true;
    Layout wide = layout_compute(no_right, view_models);
    EXPECT_EQ(wide.transcript.x + wide.transcript.w, W - 12);
    EXPECT_FALSE(wide.models_visible);
    // With the output hidden the bottom band is the status bar alone.
    LayoutInput no_output = usual;
    no_output.hide_output = true;
    EXPECT_EQ(layout_compute(no_output, view_models).B, 761 - 24);
}

TEST(Layout, LibraryViewDecidesWhatTheRightPaneShows) {
    struct Case {
        int view;
        bool models, generation, library;
    } cases[] = {{view_models, true, false, false},
                 {view_generation, false, true, false},
                 {view_library, false, false, true}};
    for (const Case& c : cases) {
        Layout l = layout_compute(usual, c.view);
        EXPECT_EQ(l.models_visible, c.models);
        EXPECT_EQ(l.generation_visible, c.generation);
        EXPECT_EQ(l.library_visible, c.library);
    }
}

TEST(Splitters, ZonesOnlyWhereThePanesAre) {
    const int L = 210, W = 1224, R = 280, B = 761 - 128;
    struct Case {
        LayoutInput in;
        int x, y, splitter;
    } cases[] = {
        {usual, 500, B - 5, splitter_output},
        {usual, 500, B - 1, splitter_output},
        {usual, 3, B - 3, splitter_none},
        {usual, W - 3, B - 3, splitter_none},
        {usual, 500, B, splitter_none},
        {usual, L, 200, splitter_left},
        {usual, L + 4, 200, splitter_left},
        {usual, L + 5, 200, splitter_none},
        {usual, L, 35, splitter_none},
        {usual, L, 36, splitter_left},
        {usual, W - R - 9, 300, splitter_right},
        {usual, W - R - 5, 300, splitter_right},
        {usual, W - R - 4, 300, splitter_none},
        {{1224, 761, 210, 280, 128, true, false, false}, 0, 300, splitter_none},
        {{1224, 761, 210, 280, 128, false, true, false}, W - 9, 300, splitter_none},
        {{1224, 761, 210, 280, 128, false, false, true}, 500, 761 - 24 - 3, splitter_none},
    };
    for (const Case& c : cases)
        EXPECT_EQ(splitter_hit_test(c.in, c.x, c.y), c.splitter) << c.x << "," << c.y;
}

TEST(Splitters, DragsAreClamped) {
    struct Case {
        int splitter, x, y, value;
    } cases[] = {
        {splitter_left, 100, 0, 160},
        {splitter_left, 300, 0, 300},
        {splitter_left, 1000, 0, 1224 - 280 - 336},
        {splitter_right, 1224 - 223, 0, 220},
        {splitter_right, 1224 - 224, 0, 220},
        {splitter_right, 1224 - 400, 0, 396},
        {splitter_right, 100, 0, 1224 - 210 - 336},
        {splitter_output, 0, 761 - 50, 100},
        {splitter_output, 0, 500, 261},
        {splitter_output, 0, 100, 761 - 420},
    };
    for (const Case& c : cases)
        EXPECT_EQ(splitter_drag_value(usual, c.splitter, c.x, c.y), c.value) << c.splitter << " " << c.x;

    // A hidden pane leaves its width to the other drag.
    LayoutInput no_right = usual;
    no_right.hide_right = true;
    EXPECT_EQ(splitter_drag_value(no_right, splitter_left, 1000, 0), 1224 - 336);
    EXPECT_EQ(splitter_drag_value(no_right, splitter_left, 700, 0), 700);
}

}  // namespace
