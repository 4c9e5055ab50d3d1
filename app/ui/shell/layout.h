// The geometry of the main window in layout units (pixels at 96 dpi): the pane sizes derived from
// the stored ones, the place of every control, the splitter zones and the drag rules. Portable.
#pragma once

#include "app/ui/common/ids.h"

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
    bool chips = false;  // files wait for the next message: their band shows over the message box
};

enum Splitter : int { splitter_none = 0, splitter_left = 1, splitter_right = 2, splitter_output = 3 };

struct Layout {
    int L, R, O, B;  // left pane width, right pane width, bottom band height, its top

    // Toolbar.
    LayoutRect new_button, load, unload, engine_button, model_button, model_name, port;
    // Left pane.
    LayoutRect search, new_workspace, edit_workspace, tree;
    // Centre pane.
    LayoutRect tabs, close_tab, transcript, chips, input, send, stop, attach;
    // Right pane.
    LayoutRect library_views, models, properties, folder_label, folder, recursive, scan, generation, hint;
    int models_columns[2], properties_columns[2], generation_columns[2];
    // Bottom.
    LayoutRect output_log;

    // The painted surface: the toolbar's band, the lines between its groups and the name at its end.
    LayoutRect toolbar, toolbar_separators[2], brand;
    // The panes' frames, captions included (see frame_parts).
    LayoutRect explorer_frame, conversations_frame, properties_frame, output_frame;
    LayoutRect saved_note;  // "Saved locally" or "Unsaved changes", under the tree
    // The band over the message box: its top line, "Message" and the shortcut.
    LayoutRect message_bar, message_label, message_hint;
    // The right pane's face: on the Models view a band titled "Model properties", on the others all
    // of it under the tabs.
    LayoutRect properties_band, properties_title, properties_fill;
    // The status bar: its three sunken cells, their texts, and the strip repainted while it counts.
    LayoutRect status_cells[3], status_texts[3], status_strip;

    bool left_visible, right_visible, output_visible;
    bool models_visible, generation_visible, library_visible;
};

int layout_left_width(const LayoutInput& in);
int layout_right_width(const LayoutInput& in, int L);
int layout_bottom_height(const LayoutInput& in);
Layout layout_compute(const LayoutInput& in, int library_view);

// A pane's frame as painted: a caption bar with a light line at its top and a dark one under it, the
// pane's icon and title on it, and the sunken body below.
struct FrameParts {
    LayoutRect caption;
    int edge_y, separator_y;  // the lines run across the caption's width
    int icon_x, icon_y;
    LayoutRect title;
    LayoutRect body;
};
FrameParts frame_parts(const LayoutRect& frame);

// Which splitter a point (layout units, client coordinates) is on.
int splitter_hit_test(const LayoutInput& in, int x, int y);

// The stored size a drag of `splitter` to (x, y) gives.
int splitter_drag_value(const LayoutInput& in, int splitter, int x, int y);
