// The eight small icons of the main window, kept as character pixmaps so that they are sharp at any
// display scaling without image resources, and their nearest-neighbour rasterisation. Portable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr int icon_count = 8;
inline constexpr int icon_cells = 16;  // a pixmap is 16 x 16 cells
inline constexpr int icon_base_dpi = 96;

// Image-list order.
enum IconIndex : int {
    icon_page = 0,
    icon_folder = 1,
    icon_play = 2,
    icon_stop = 3,
    icon_chip = 4,
    icon_disks = 5,
    icon_monitor = 6,
    icon_plug = 7,
};

// Colours are 0x00RRGGBB throughout the style module.
inline constexpr uint32_t icon_mask_colour = 0xFF00FF;

// 16 rows of 16 characters per icon, row 0 at the top, the 128 rows of the eight icons one after
// another.
extern const char icon_pixmaps[icon_count * icon_cells][icon_cells + 1];

// The colour of one pixmap character; icon_mask_colour for every character without one.
uint32_t icon_cell_colour(char cell);

// MulDiv as Windows computes it: the 64-bit product divided with halves rounded away from zero; -1
// for a zero divisor or a result outside the 32-bit range.
int mul_div(int number, int numerator, int denominator);

// Side of an icon at `dpi`, in pixels.
inline int icon_side(int dpi) {
    return mul_div(icon_cells, dpi, icon_base_dpi);
}

struct PixelRect {
    int left, top, right, bottom;  // right and bottom exclusive
    bool operator==(const PixelRect&) const = default;
};

// The pixels cell (row, column) covers at `dpi`: nearest-neighbour enlargement, so at 144 dpi the
// cells are 2 and 1 pixels wide in turn.
PixelRect icon_cell_rect(int row, int column, int dpi);

// Icon `index` at `dpi` as side x side pixels, row by row. False, writing nothing, when the index or
// dpi is out of range or `pixels` is too small.
bool icon_rasterise(int index, int dpi, std::span<uint32_t> pixels);
