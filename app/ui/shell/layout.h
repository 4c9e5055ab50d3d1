// The geometry of the main window in layout units (pixels at 96 dpi): the pane sizes derived from
// the stored ones, the place of every control, the splitter zones and the drag rules. Portable.
#pragma once

#include <cstdint>

struct LayoutRect {
    int x, y, w, h;
    bool operator==(const LayoutRect&) const = default;
};

// What the geometry depends on: the client size and the stored pane sizes and hide flags.
struct LayoutInput {
    int W, H;
    int left, right, output;
    bool hide_left, hide_right, hide_output;
};

enum Splitter : int { splitter_none = 0, splitter_left = 1, splitter_right = 2, splitter_output = 3 };

// The library views: 0 Models, 1 Generation, 2 Library.
enum LibraryView : int { view_models = 0, view_generation = 1, view_library = 2 };

struct Layout {
    int L, R, O, B;  // left pane width, right pane width, bottom band height, its top

    // Toolbar.
    LayoutRect new_button, load, unload, engine_button, model_button, model_name, port;
    // Left pane.
    LayoutRect search, new_workspace, edit_workspace, tree;
    // Centre pane.
    LayoutRect tabs, close_tab, transcript, input, send, stop;
    // Right pane.
    LayoutRect library_views, models, properties, folder_label, folder, recursive, scan, generation, hint;
    int models_columns[2], properties_columns[2], generation_columns[2];
    // Bottom.
    LayoutRect output_log;

    bool left_visible, right_visible, output_visible;
    bool models_visible, generation_visible, library_visible;
};

int layout_left_width(const LayoutInput& in);
int layout_right_width(const LayoutInput& in, int L);
int layout_bottom_height(const LayoutInput& in);
Layout layout_compute(const LayoutInput& in, int library_view);

// Which splitter a point (layout units, client coordinates) is on.
int splitter_hit_test(const LayoutInput& in, int x, int y);

// The stored size a drag of `splitter` to (x, y) gives.
int splitter_drag_value(const LayoutInput& in, int splitter, int x, int y);
