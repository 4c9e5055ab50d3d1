/*
 * Works out the window's geometry by arithmetic alone, from the client size and the stored pane
 * sizes. layout_compute first settles the left width, then the right width, which depends on it,
 * then the bottom band; the rectangles, given as x, y, width and height, hang on those edges.
 * splitter_hit_test uses the same three size functions, so the grab zones follow the panes.
 * splitter_drag_value turns a pointer position into a size to store, which those functions limit
 * again when the window changes.
 */
#include "app/ui/shell/layout.h"

#include <algorithm>

namespace {

constexpr int min_left = 160;
constexpr int min_right = 220;
constexpr int min_output = 100;
constexpr int status_only = 24;  // the bottom band with the output pane hidden

}  // namespace

// The 556 is min_right plus the 336 that the right pane's limit leaves over. With W = 1000 and 500
// stored, the width is min(500, 444) = 444, and the right pane can still have 1000 - 444 - 336 =
// 220.
int layout_left_width(const LayoutInput& in) {
    if (in.hide_left || in.left == 0) return 0;
    return in.left < min_left ? min_left : std::min(in.left, in.W - 556);
}

// L must be the limited width from layout_left_width, not the stored one.
int layout_right_width(const LayoutInput& in, int L) {
    if (in.hide_right || in.right == 0) return 0;
    return in.right < min_right ? min_right : std::min(in.right, in.W - L - 336);
}

// Never 0: the status bar keeps its 24 units when the pane is hidden. With H = 700 and 400 stored,
// the band is 280 high.
int layout_bottom_height(const LayoutInput& in) {
    if (in.hide_output || in.output == 0) return status_only;
    return in.output < min_output ? min_output : std::min(in.output, in.H - 420);
}

Layout layout_compute(const LayoutInput& in, int library_view) {
    Layout l{};
    const int W = in.W;
    l.L = layout_left_width(in);
    l.R = layout_right_width(in, l.L);
    l.O = layout_bottom_height(in);
    l.B = in.H - l.O;
    const int L = l.L, R = l.R, O = l.O, B = l.B;

    l.new_button = {6, 4, 76, 23};
    l.load = {95, 4, 79, 23};
    l.unload = {178, 4, 85, 23};
    l.engine_button = {279, 4, 78, 23};
    l.model_button = {362, 4, 84, 23};
    l.model_name = {453, 5, W - 645, 21};
    l.port = {W - 185, 5, 62, 21};

    l.search = {9, 61, L - 14, 23};
    l.new_workspace = {10, 89, 87, 23};
    l.edit_workspace = {101, 89, L - 109, 23};
    l.tree = {9, 117, L - 14, B - 150};

    l.tabs = {L + 7, 57, W - R - L - 43, 25};
    l.close_tab = {W - R - 34, 58, 22, 22};
    // The files waiting for the message take a band of the transcript's room while there are any.
    const int chips = in.chips ? 30 : 0;
    // With B = 500 the transcript ends at 383, or at 353 with chips; their band then runs from 355
    // to 381, above the message bar at 385.
    l.transcript = {L + 8, 83, W - R - L - 20, B - 200 - chips};
    l.chips = {L + 8, B - 145, W - R - L - 20, in.chips ? 26 : 0};
    l.input = {L + 12, B - 90, W - R - L - 102, 76};
    // Three buttons of 24 with gaps of 2 end at B - 14, level with the message box.
    l.send = {W - R - 83, B - 90, 66, 24};
    l.stop = {W - R - 83, B - 64, 66, 24};
    l.attach = {W - R - 83, B - 38, 66, 24};

    l.library_views = {W - R - 2, 57, R - 4, 25};
    // Models end at B - 210, the band's title runs from B - 207 to B - 186, and the properties
    // start at B - 183. Changing one height means moving the others.
    l.models = {W - R + 1, 84, R - 10, B - 294};
    l.models_columns[0] = R - 82;
    l.models_columns[1] = 68;
    l.properties = {W - R + 1, B - 183, R - 10, 172};
    l.properties_columns[0] = 88;
    l.properties_columns[1] = R - 119;
    l.folder_label = {W - R + 5, 97, R - 18, 20};
    l.folder = {W - R + 5, 120, R - 18, 23};
    l.recursive = {W - R + 5, 153, R - 18, 22};
    l.scan = {W - R + 5, 188, 119, 25};
    l.generation = {W - R + 2, 91, R - 12, 111};
    l.generation_columns[0] = 124;
    l.generation_columns[1] = R - 141;
    l.hint = {W - R + 6, 217, R - 20, 135};

    // With the output pane hidden O is 24 and this height is negative, so the rectangle counts
    // only while output_visible is set.
    l.output_log = {9, B + 24, W - 18, O - 59};

    const int H = in.H;
    l.toolbar = {2, 1, W - 4, 31};
    l.toolbar_separators[0] = {88, 5, 0, 21};
    l.toolbar_separators[1] = {271, 5, 0, 21};
    l.brand = {W - 96, 3, 82, 23};
    l.explorer_frame = {4, 36, L - 4, B - 41};
    l.saved_note = {12, B - 27, L - 20, 18};
    l.conversations_frame = {L + 5, 36, W - R - L - 14, B - 41};
    l.message_bar = {L + 7, B - 115, W - R - L - 18, 21};
    l.message_label = {L + 13, B - 114, 100, 19};
    l.message_hint = {W - R - 190, B - 114, 174, 19};
    l.properties_frame = {W - R - 4, 36, R, B - 41};
    l.properties_band = {W - R - 1, B - 207, R - 6, 21};
    l.properties_title = {W - R + 5, B - 207, R - 18, 21};
    l.properties_fill = {W - R - 1, 84, R - 6, B - 94};
    l.output_frame = {4, B, W - 8, O - 29};
    l.status_cells[0] = {4, H - 22, 206, 20};
    l.status_cells[1] = {213, H - 22, 260, 20};
    l.status_cells[2] = {476, H - 22, W - 480, 20};
    l.status_texts[0] = {12, H - 22, 190, 20};
    l.status_texts[1] = {221, H - 22, 244, 20};
    l.status_texts[2] = {485, H - 22, W - 498, 20};
    l.status_strip = {0, H - 24, W, 24};

    l.left_visible = !in.hide_left;
    l.right_visible = !in.hide_right;
    l.output_visible = !in.hide_output;
    // The three views share the same area, so at most one of these flags is set.
    l.models_visible = l.right_visible && library_view == view_models;
    l.generation_visible = l.right_visible && library_view == view_generation;
    l.library_visible = l.right_visible && library_view == view_library;
    return l;
}

// For a frame at y = 36 the caption covers 38 to 56, the dark line is at 56 and the body starts at
// 57, where the tabs are placed.
FrameParts frame_parts(const LayoutRect& f) {
    FrameParts parts{};
    parts.caption = {f.x + 2, f.y + 2, f.w - 4, 18};
    parts.edge_y = f.y + 2;
    parts.separator_y = f.y + 20;
    parts.icon_x = f.x + 5;
    parts.icon_y = f.y + 3;
    parts.title = {f.x + 25, f.y + 2, f.w - 30, 18};
    parts.body = {f.x + 2, f.y + 21, f.w - 4, f.h - 23};
    return parts;
}

int splitter_hit_test(const LayoutInput& in, int x, int y) {
    const int L = layout_left_width(in);
    const int R = layout_right_width(in, L);
    const int B = in.H - layout_bottom_height(in);
    // Tested first, since this zone spans the panes' whole width, just above B.
    if (!in.hide_output && y >= B - 5 && y < B && x > 3 && x < in.W - 3) return splitter_output;
    if (y <= 35 || y >= B - 5) return splitter_none;
    if (!in.hide_left && x >= L && x < L + 5) return splitter_left;
    // With W = 1000 and R = 300 the zone is x from 691 to 695, left of the frame's edge at 696.
    if (!in.hide_right && x >= in.W - R - 9 && x < in.W - R - 4) return splitter_right;
    return splitter_none;
}

int splitter_drag_value(const LayoutInput& in, int splitter, int x, int y) {
    switch (splitter) {
        case splitter_left: {
            int r = in.hide_right ? 0 : in.right;
            return x < min_left ? min_left : std::min(x, in.W - r - 336);
        }
        case splitter_right: {
            int l = in.hide_left ? 0 : in.left;
            // The 4 is the frame's offset from the pane: x = 700 in W = 1000 gives 296, and the
            // frame then starts at 1000 - 296 - 4 = 700, under the pointer.
            return in.W - x < 224 ? min_right : std::min(in.W - x - 4, in.W - l - 336);
        }
        case splitter_output:
            return in.H - y < min_output ? min_output : std::min(in.H - y, in.H - 420);
        default:
            // Not a size to store: a stored 0 closes a pane.
            return 0;
    }
}
