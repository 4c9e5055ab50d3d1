/*
 * Checks the integer scaling, the icon drawings and the rasteriser that turns them into pixels for
 * a given dpi. The tests build on each other: scaling is pinned against fixed numbers, the
 * drawings are checked for shape and characters, the 96 dpi output is compared with the drawings,
 * and the larger sizes are then compared with the 96 dpi output. A fault low in that chain
 * therefore tends to show up in several tests, and the earliest one to fail is the best place to
 * start. A shared helper sizes the pixel buffer and fills it with a marker colour before each
 * drawing.
 */
#include "app/ui/style/icons.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// The buffer holds exactly side * side pixels, the smallest size the rasteriser should accept, and
// starts out in 0xDEADBE so that a pixel left unwritten shows up in the comparisons. The check is
// EXPECT_TRUE because the ASSERT macros return without a value and cannot be used in a function
// that returns a vector.
std::vector<uint32_t> rasterise(int index, int dpi) {
    int side = icon_side(dpi);
    std::vector<uint32_t> pixels(static_cast<size_t>(side) * side, 0xDEADBE);
    EXPECT_TRUE(icon_rasterise(index, dpi, pixels)) << index << " at " << dpi;
    return pixels;
}

// A result of -1 is ambiguous: -1 * 1 / 2 is -0.5 and rounds to a genuine -1, while a zero
// denominator or a quotient beyond int gives -1 as the failure value. For example 2^30 * 4 / 2 is
// 2^31, one more than INT_MAX.
TEST(MulDiv, RoundsHalvesAwayFromZeroAndReportsFailureAsMinusOne) {
    struct Case {
        int number, numerator, denominator, result;
    } cases[] = {
        {16, 96, 96, 16},
        {16, 120, 96, 20},
        {16, 144, 96, 24},
        {2, 120, 96, 3},    // 2.5
        {22, 120, 96, 28},  // 27.5
        {1, 1, 2, 1},
        {3, 1, 2, 2},
        {1, 1, 3, 0},
        {2, 1, 3, 1},
        {-1, 1, 2, -1},
        {-25, 5, 10, -13},
        {25, 5, -10, -13},
        {-25, -5, 10, 13},
        {-14, 1, 10, -1},
        {0, -7, 3, 0},
        {INT_MAX, 1, 1, INT_MAX},
        {INT_MAX, INT_MAX, INT_MAX, INT_MAX},  // the product needs 64 bits
        {1 << 30, 2, 4, 1 << 29},
        {INT_MAX, 2, 1, -1},
        {1 << 30, 4, 2, -1},
        {5, 1, 0, -1},
        {0, 0, 0, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mul_div(c.number, c.numerator, c.denominator), c.result)
            << c.number << " * " << c.numerator << " / " << c.denominator;
#ifdef _WIN32
        // On Windows the system function is the reference, so the expected numbers in the table
        // cannot drift away from what MulDiv really returns.
        EXPECT_EQ(mul_div(c.number, c.numerator, c.denominator), MulDiv(c.number, c.numerator, c.denominator))
            << c.number << " * " << c.numerator << " / " << c.denominator;
#endif
    }
}

TEST(IconPixmaps, UseOnlyColouredCharactersAndTheTransparentDot) {
    // The drawings lie in one flat table of strings, icon_cells rows per icon, so row r of icon i
    // is entry i * icon_cells + r. The failure message below splits the number up again.
    for (int row = 0; row < icon_count * icon_cells; ++row) {
        // Has to be an ASSERT: the loop below indexes icon_cells characters and would run past the
        // end of a shorter string.
        ASSERT_EQ(std::strlen(icon_pixmaps[row]), static_cast<size_t>(icon_cells)) << "row " << row;
        for (int column = 0; column < icon_cells; ++column) {
            char cell = icon_pixmaps[row][column];
            EXPECT_TRUE(cell == '.' || icon_cell_colour(cell) != icon_mask_colour)
                << "icon " << row / icon_cells << " row " << row % icon_cells << " column " << column;
        }
    }
    EXPECT_EQ(icon_cell_colour('.'), icon_mask_colour);
    // Characters outside the palette give the mask colour too, so a mistyped cell would become a
    // transparent hole. That is why the loop above accepts the mask colour for a dot alone.
    EXPECT_EQ(icon_cell_colour('K'), icon_mask_colour);
    EXPECT_EQ(icon_cell_colour(' '), icon_mask_colour);
    EXPECT_EQ(icon_cell_colour('\0'), icon_mask_colour);
}

TEST(IconRasterise, At96DpiIsThePixmapCellForCell) {
    // Spot checks from the drawings, in their colours.
    struct Spot {
        int index, row, column;
        uint32_t rgb;
    } spots[] = {
        {icon_page, 0, 0, icon_mask_colour},   {icon_page, 1, 3, 0x4A535B},
        {icon_page, 2, 4, 0xFFFFF5},           {icon_page, 2, 10, 0x94B3C9},
        {icon_page, 4, 13, 0x4A535B},          {icon_page, 14, 14, icon_mask_colour},
        {icon_folder, 3, 3, 0xC3923A},         {icon_folder, 7, 3, 0xF9D77B},
        {icon_folder, 2, 8, icon_mask_colour}, {icon_play, 5, 6, 0x74B155},
        {icon_play, 8, 10, 0x376B34},          {icon_play, 5, 9, icon_mask_colour},
        {icon_stop, 4, 4, 0xCF624C},           {icon_stop, 4, 12, 0x8B4137},
        {icon_stop, 3, 3, 0xFFFFF5},           {icon_chip, 1, 3, 0x4A535B},
        {icon_chip, 1, 4, icon_mask_colour},   {icon_chip, 5, 5, 0x4175A9},
        {icon_disks, 2, 4, 0xFFFFF5},          {icon_disks, 3, 12, 0x94B3C9},
        {icon_disks, 1, 3, icon_mask_colour},  {icon_monitor, 6, 5, 0x74B155},
        {icon_monitor, 13, 6, 0x4A535B},       {icon_monitor, 15, 7, icon_mask_colour},
        {icon_plug, 2, 5, 0x94B3C9},           {icon_plug, 2, 7, icon_mask_colour},
        {icon_plug, 14, 2, 0x4A535B},
    };
    // These colours are literals, so a changed palette entry fails here. The full comparison below
    // takes its colours from icon_cell_colour and would follow such a change unnoticed.
    for (const Spot& s : spots)
        EXPECT_EQ(rasterise(s.index, 96)[s.row * 16 + s.column], s.rgb)
            << "icon " << s.index << " row " << s.row << " column " << s.column;

    for (int index = 0; index < icon_count; ++index) {
        std::vector<uint32_t> pixels = rasterise(index, 96);
        ASSERT_EQ(pixels.size(), 256u);
        for (int row = 0; row < 16; ++row)
            for (int column = 0; column < 16; ++column)
                ASSERT_EQ(pixels[row * 16 + column], icon_cell_colour(icon_pixmaps[index * 16 + row][column]))
                    << "icon " << index << " row " << row << " column " << column;
    }
}

TEST(IconRasterise, EnlargesByNearestNeighbour) {
    // The cell each pixel row or column shows, as MulDiv places the cell borders.
    static const int at120[20] = {0, 1, 1, 2, 3, 4, 5, 5, 6, 7, 8, 9, 9, 10, 11, 12, 13, 13, 14, 15};
    // Cell borders lie at 1.5 times the cell number with halves rounded up: 0, 2, 3, 5, 6 and so
    // on. Cell 0 thus covers pixels 0 and 1, cell 1 pixel 2, and cell 2 pixels 3 and 4.
    static const int at144[24] = {0, 0, 1, 2,  2,  3,  4,  4,  5,  6,  6,  7,
                                  8, 8, 9, 10, 10, 11, 12, 12, 13, 14, 14, 15};
    struct Case {
        int dpi, side;
        const int* cells;
    } cases[] = {{120, 20, at120}, {144, 24, at144}};
    for (const Case& c : cases) {
        ASSERT_EQ(icon_side(c.dpi), c.side);
        for (int index = 0; index < icon_count; ++index) {
            // The 96 dpi image has one pixel per cell and serves as the reference. At 144 dpi,
            // pixel x 5, y 3 shows column 3, row 2, so it must equal small[2 * 16 + 3].
            std::vector<uint32_t> small = rasterise(index, 96), large = rasterise(index, c.dpi);
            ASSERT_EQ(large.size(), static_cast<size_t>(c.side * c.side));
            for (int y = 0; y < c.side; ++y)
                for (int x = 0; x < c.side; ++x)
                    ASSERT_EQ(large[y * c.side + x], small[c.cells[y] * 16 + c.cells[x]])
                        << "icon " << index << " at " << c.dpi << " dpi, pixel " << x << ", " << y;
        }
    }
    // At 144 dpi the cells are 2 and 1 pixels wide in turn.
    for (int column = 0; column < 16; ++column) {
        // Passing the same number for both arguments walks the diagonal, which covers every column
        // width and row height in 16 steps. Eight cells of 2 and eight of 1 add up to the 24
        // pixels of the side.
        PixelRect cell = icon_cell_rect(column, column, 144);
        EXPECT_EQ(cell.right - cell.left, column % 2 == 0 ? 2 : 1) << column;
        EXPECT_EQ(cell.bottom - cell.top, column % 2 == 0 ? 2 : 1) << column;
    }
}

TEST(IconRasterise, RefusesWhatItCannotDraw) {
    // Large enough for 144 dpi, so the refusals at smaller dpi values cannot be put down to lack
    // of room.
    std::vector<uint32_t> pixels(24 * 24, 0xDEADBE);
    EXPECT_FALSE(icon_rasterise(-1, 96, pixels));
    EXPECT_FALSE(icon_rasterise(icon_count, 96, pixels));
    EXPECT_FALSE(icon_rasterise(0, 0, pixels));
    EXPECT_FALSE(icon_rasterise(0, -96, pixels));
    // One pixel short: 575 where 24 * 24 = 576 are needed. The last call of the test passes the
    // whole buffer and must succeed, which pins the limit from both sides.
    EXPECT_FALSE(icon_rasterise(0, 144, std::span<uint32_t>(pixels).first(24 * 24 - 1)));
    // 16 * 2 / 96 is 0.33 and rounds to a side of 0.
    EXPECT_FALSE(icon_rasterise(0, 2, pixels));  // less than one pixel
    // A refused call must leave the buffer as it was, with no partial drawing.
    for (uint32_t pixel : pixels)
        ASSERT_EQ(pixel, 0xDEADBEu);
    EXPECT_TRUE(icon_rasterise(0, 144, pixels));
}

}  // namespace
