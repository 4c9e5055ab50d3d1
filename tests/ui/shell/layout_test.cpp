/*
 * Checks the shell's geometry as plain arithmetic, with no window created. Small tables pin exact
 * results for one usual client size, while for_every_layout feeds a grid of sizes, stored pane
 * widths, hidden panes and library views to a callback. The two callback tests turn each Layout
 * into a list with visible_controls, then judge the list with inside, or with scaled and overlap.
 * The splitter tests at the end use the same usual input, so their limits agree with those of the
 * first table.
 */
#include "app/ui/shell/layout.h"
#include "app/ui/placement/placement_rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The window at its first size, 1240 x 820 at 96 dpi, minus frame and menu: a client of 1224 x 761.
constexpr LayoutInput usual = {1224, 761, 210, 280, 128, false, false, false};

// The stored sizes are wishes, and the centre's 336 comes first. A stored left of 5000 pushes the
// right pane down to its least 220 and gets 1224 - 220 - 336 = 668. A stored right of 5000 leaves
// the left at 210 and gets 678. Sizes below the least are raised to 160, 220 and 100. A stored 0
// gives the same result as hiding the pane: 0 wide, or 24 high at the bottom.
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

TEST(Layout, HiddenPanesGiveTheirRoomToTheCentre) {
    LayoutInput no_right = usual;
    no_right.hide_right = true;
    const Layout wide = layout_compute(no_right, view_models);
    // With the right pane gone the transcript runs to 12 units from the client's right edge, and
    // the models stay hidden even though their view is the one asked for.
    EXPECT_EQ(wide.transcript.x + wide.transcript.w, usual.W - 12);
    EXPECT_FALSE(wide.models_visible);
    LayoutInput no_output = usual;
    no_output.hide_output = true;
    EXPECT_EQ(layout_compute(no_output, view_models).B, usual.H - 24) << "the status bar alone is left";
}

// Only w and h of least are compared. The name is there for the failure messages.
struct Placed {
    const char* name;
    LayoutRect rect;
    LayoutRect least;  // the smallest it may ever be: below this it is no longer usable
};

// The controls a layout shows, each with its least usable size.
std::vector<Placed> visible_controls(const Layout& l) {
    std::vector<Placed> shown;
    // With one library view shown at a time the list reaches at most 29 entries, so 32 avoids
    // regrowth in a function that runs for each layout of the sweep.
    shown.reserve(32);
    shown = {
        {"New", l.new_button, {0, 0, 76, 23}},
        {"Load", l.load, {0, 0, 79, 23}},
        {"Unload", l.unload, {0, 0, 85, 23}},
        {"Engine", l.engine_button, {0, 0, 78, 23}},
        {"Model", l.model_button, {0, 0, 84, 23}},
        {"model name", l.model_name, {0, 0, 230, 21}},
        {"port", l.port, {0, 0, 62, 21}},
        {"tabs", l.tabs, {0, 0, 290, 25}},
        {"close tab", l.close_tab, {0, 0, 22, 22}},
        // The files' band takes a little of the transcript while a message has files.
        {"transcript", l.transcript, {0, 0, 310, l.chips.h > 0 ? 190 : 220}},
        {"message", l.input, {0, 0, 230, 69}},
        {"Send", l.send, {0, 0, 66, 24}},
        {"Stop", l.stop, {0, 0, 66, 24}},
        {"Attach", l.attach, {0, 0, 66, 24}},
    };
    // A band of height 0 means the message has no files. Listed anyway, it would fail the least
    // size of 230 x 26.
    if (l.chips.h > 0) shown.push_back({"files", l.chips, {0, 0, 230, 26}});
    if (l.left_visible) {
        shown.push_back({"search", l.search, {0, 0, 140, 23}});
        shown.push_back({"New workspace", l.new_workspace, {0, 0, 87, 23}});
        shown.push_back({"Edit workspace", l.edit_workspace, {0, 0, 50, 23}});
        shown.push_back({"tree", l.tree, {0, 0, 140, 260}});
    }
    if (l.right_visible) shown.push_back({"library views", l.library_views, {0, 0, 210, 25}});
    // The three blocks from here on follow the library view, so normally one of them adds its
    // controls.
    if (l.models_visible) {
        shown.push_back({"models", l.models, {0, 0, 205, 120}});
        shown.push_back({"properties", l.properties, {0, 0, 205, 172}});
    }
    if (l.generation_visible) {
        shown.push_back({"generation", l.generation, {0, 0, 205, 111}});
        shown.push_back({"hint", l.hint, {0, 0, 195, 135}});
    }
    if (l.library_visible) {
        shown.push_back({"folder label", l.folder_label, {0, 0, 200, 20}});
        shown.push_back({"folder", l.folder, {0, 0, 200, 23}});
        shown.push_back({"subfolders", l.recursive, {0, 0, 200, 22}});
        shown.push_back({"Save and scan", l.scan, {0, 0, 119, 25}});
    }
    if (l.output_visible) shown.push_back({"output", l.output_log, {0, 0, 860, 40}});
    for (int i = 0; i < 3; ++i)
        shown.push_back({"status cell", l.status_cells[i], {0, 0, 200, 20}});
    shown.push_back({"message bar", l.message_bar, {0, 0, 300, 21}});
    return shown;
}

// The comparisons are strict, so rectangles that only share an edge do not overlap: one ending at
// x = 10 and one starting at 10 pass. A rectangle of no width still counts when it lies strictly
// within the other.
bool overlap(const LayoutRect& a, const LayoutRect& b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// Edges may coincide, and an empty rectangle is inside if its corner is, so this can be asked of
// controls that are not shown.
bool inside(const LayoutRect& inner, const LayoutRect& outer) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.w <= outer.x + outer.w &&
           inner.y + inner.h <= outer.y + outer.h;
}

// A rectangle as the window places it at `dpi`: both edges scaled, as MoveWindow is given them.
LayoutRect scaled(const LayoutRect& r, int dpi) {
    // Adding 48, half of 96, rounds to the nearest pixel: 2 at 120 dpi is (240 + 48) / 96 = 3. At
    // 96 dpi the value comes back unchanged.
    auto at = [&](int v) { return static_cast<int>((static_cast<int64_t>(v) * dpi + 48) / 96); };
    // The width is the distance between the scaled edges, not the scaled width. At 120 dpi x = 2,
    // w = 2 runs from 3 to 5, which meets a neighbour starting at 4 (also 5). Scaling the width by
    // itself would give 3 and reach 6, over that neighbour.
    return {at(r.x), at(r.y), at(r.x + r.w) - at(r.x), at(r.y + r.h) - at(r.y)};
}

// Every size the window and its panes can take: from the least window up, with the stored pane
// sizes below, at and beyond their bounds, any pane hidden, on each library view.
template <typename Check>
void for_every_layout(Check check) {
    // The least window, 900 x 580 at 96 dpi, less its frame and menu (16 x 59).
    const int least_width = window_min_width - 16, least_height = window_min_height - 59;
    // Four values for each of five sizes, 16 sets of flags and 3 views make 49,152 layouts, so
    // whatever a check does is paid that many times.
    for (int W : {least_width, least_width + 1, 1224, 2560})
        for (int H : {least_height, least_height + 1, 761, 1440})
            for (int left : {100, 210, 400, 5000})
                for (int right : {100, 280, 600, 5000})
                    for (int output : {50, 128, 300, 5000})
                        for (int hidden = 0; hidden < 16; ++hidden)
                            for (int view : {view_models, view_generation, view_library}) {
                                // Each bit of hidden drives one flag: 5 hides the left pane and
                                // the output but keeps the right one. Bit 8 sets the last field,
                                // which the braces of `usual` leave out.
                                const LayoutInput in = {W,
                                                        H,
                                                        left,
                                                        right,
                                                        output,
                                                        (hidden & 1) != 0,
                                                        (hidden & 2) != 0,
                                                        (hidden & 4) != 0,
                                                        (hidden & 8) != 0};
                                check(in, view, layout_compute(in, view));
                            }
}

TEST(Layout, EveryControlIsOnTheWindowInItsPaneAndKeepsItsLeastSize) {
    // A failed ASSERT returns from this lambda only. The sweep goes on, so a broken rule gives at
    // most one failure for each layout instead of ending the test.
    for_every_layout([](const LayoutInput& in, int view, const Layout& l) {
        const LayoutRect window = {0, 0, in.W, in.H};
        const LayoutRect explorer = frame_parts(l.explorer_frame).body;
        const LayoutRect centre = frame_parts(l.conversations_frame).body;
        const LayoutRect right = frame_parts(l.properties_frame).body;
        const LayoutRect output = frame_parts(l.output_frame).body;
        for (const Placed& c : visible_controls(l)) {
            SCOPED_TRACE(::testing::Message()
                         << c.name << " in " << in.W << " x " << in.H << " panes " << in.left << "/"
                         << in.right << "/" << in.output << " view " << view);
            ASSERT_TRUE(inside(c.rect, window));
            ASSERT_GE(c.rect.w, c.least.w);
            ASSERT_GE(c.rect.h, c.least.h);
        }
        if (l.left_visible) {
            for (const LayoutRect& r : {l.search, l.new_workspace, l.edit_workspace, l.tree})
                ASSERT_TRUE(inside(r, explorer)) << in.W << " x " << in.H;
        }
        // These belong to the centre, which no flag can hide, so they are checked without a
        // condition. The files' band is among them even when its height is 0, so its position must
        // still lie within the centre.
        for (const LayoutRect& r :
             {l.tabs, l.close_tab, l.transcript, l.chips, l.input, l.send, l.stop, l.attach, l.message_bar})
            ASSERT_TRUE(inside(r, centre)) << in.W << " x " << in.H;
        if (l.models_visible) {
            for (const LayoutRect& r : {l.library_views, l.models, l.properties})
                ASSERT_TRUE(inside(r, right)) << in.W << " x " << in.H;
        }
        if (l.output_visible) {
            ASSERT_TRUE(inside(l.output_log, output)) << in.W << " x " << in.H;
        }
    });
}

TEST(Layout, NoTwoControlsOverlapAtAnyDpi) {
    for_every_layout([](const LayoutInput& in, int view, const Layout& l) {
        const std::vector<Placed> shown = visible_controls(l);
        // Rounding to pixels keeps every gap: an overlap at any dpi is one in layout units too.
        for (int dpi : {96, 120, 144, 168, 192}) {
            // Scaling never swaps the order of two edges, so the full grid is needed at 96 dpi
            // only. The higher settings are sampled at the usual pane sizes, which keeps the
            // pairwise loops below affordable.
            if (dpi != 96 && (in.left != 210 || in.right != 280 || in.output != 128)) continue;
            for (size_t i = 0; i < shown.size(); ++i)
                for (size_t j = i + 1; j < shown.size(); ++j)
                    ASSERT_FALSE(overlap(scaled(shown[i].rect, dpi), scaled(shown[j].rect, dpi)))
                        << shown[i].name << " and " << shown[j].name << " at " << dpi << " dpi in " << in.W
                        << " x " << in.H << " panes " << in.left << "/" << in.right << "/" << in.output
                        << " view " << view;
        }
    });
}

TEST(Layout, FramesAreACaptionOverASunkenBody) {
    // The caption is inset by 2 on each side: 4 + 2 = 6 and 206 - 4 = 202. It ends at 38 + 18 =
    // 56, where the separator lies. The body starts one below that and stops 2 above the frame's
    // bottom edge.
    const FrameParts parts = frame_parts({4, 36, 206, 592});
    EXPECT_EQ(parts.caption, (LayoutRect{6, 38, 202, 18}));
    EXPECT_EQ(parts.edge_y, 38);
    EXPECT_EQ(parts.separator_y, 56);
    EXPECT_TRUE(inside(parts.title, parts.caption));
    EXPECT_GT(parts.title.x, parts.icon_x) << "the title follows the icon";
    EXPECT_EQ(parts.body.y, parts.separator_y + 1);
    EXPECT_EQ(parts.body.y + parts.body.h, 36 + 592 - 2);
}

TEST(Layout, LibraryViewDecidesWhatTheRightPaneShows) {
    struct Case {
        int view;
        bool models, generation, library;
    } cases[] = {{view_models, true, false, false},
                 {view_generation, false, true, false},
                 {view_library, false, false, true}};
    // The right pane is shown in `usual`, so the view alone decides, and exactly one of the three
    // flags must be set.
    for (const Case& c : cases) {
        Layout l = layout_compute(usual, c.view);
        EXPECT_EQ(l.models_visible, c.models);
        EXPECT_EQ(l.generation_visible, c.generation);
        EXPECT_EQ(l.library_visible, c.library);
    }
}

TEST(Splitters, ZonesOnlyWhereThePanesAre) {
    // The zones are tested at both ends and one step beyond. The left one covers x from 210 to 214
    // and starts at y = 36. The right one covers 935 to 939, and the output one y from 628 to 632.
    // The output zone does not reach under the side panes, and a hidden pane has no zone.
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

// The left value is x itself, the right one is W - x - 4 and the output one is H - y, each then
// held to its bounds. Dragging the right splitter to 1224 - 400 gives 396, while 1224 - 223 gives
// 219, raised to 220. The upper bounds keep 336 of width for the centre and 420 of height above
// the output.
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
    // The left limit rises from 608 to 888 once the right pane's 280 is free, so 700 now passes
    // unchanged.
    EXPECT_EQ(splitter_drag_value(no_right, splitter_left, 1000, 0), 1224 - 336);
    EXPECT_EQ(splitter_drag_value(no_right, splitter_left, 700, 0), 700);
}

}  // namespace
