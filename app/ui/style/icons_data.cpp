// The icon pixmaps and their nearest-neighbour rasterisation.
#include "app/ui/style/icons.h"

#include <cstdint>

// Turns character pixmaps into coloured pixels at a requested dpi. icon_rasterise takes one row of
// the table at a time, gets each character's colour from icon_cell_colour and the pixels it covers
// from icon_cell_rect, and fills them. Every edge and the icon's side come from mul_div, so cells
// and buffer size are rounded by the same rule. The table is constant and no state is kept, so the
// functions can be called in any order. A dot has no colour of its own and comes out as the mask
// colour.
const char icon_pixmaps[icon_count * icon_cells][icon_cells + 1] = {
    // 0: page with folded corner and text lines
    "................",
    "...kkkkkkkk.....",
    "...kwwwwwwbk....",
    "...kwwwwwwbbk...",
    "...kwwwwwwkkkk..",
    "...kwwwwwwwwwk..",
    "...kwbbbbbbwwk..",
    "...kwwwwwwwwwk..",
    "...kwbbbbbbwwk..",
    "...kwwwwwwwwwk..",
    "...kwbbbbwwwwk..",
    "...kwwwwwwwwwk..",
    "...kwwwwwwwwwk..",
    "...kwwwwwwwwwk..",
    "...kkkkkkkkkkk..",
    "................",
    // 1: yellow folder
    "................",
    "................",
    "..kkkkkk........",
    "..kyyyykk.......",
    "..kyyyyykkkkkk..",
    "..kyyyyyyyyyyk..",
    ".kkkkkkkkkkkkkk.",
    ".kyYYYYYYYYYYYk.",
    ".kyYYYYYYYYYYYk.",
    ".kyYYYYYYYYYYyk.",
    ".kyYYYYYYYYYYyk.",
    ".kyYYYYYYYYYyyk.",
    ".kyyyyyyyyyyyyk.",
    ".kkkkkkkkkkkkkk.",
    "................",
    "................",
    // 2: green play triangle
    "................",
    "....k...........",
    "....kk..........",
    "....kGk.........",
    "....kwGk........",
    "....kwGGk.......",
    "....kwGGGk......",
    "....kwGGGGk.....",
    "....kwGGGGgk....",
    "....kwGGGgk.....",
    "....kwGGgk......",
    "....kwGgk.......",
    "....kGgk........",
    "....kgk.........",
    "....kk..........",
    "................",
    // 3: red stop square
    "................",
    "................",
    "..kkkkkkkkkkkk..",
    "..kwwwwwwwwwrk..",
    "..kwRRRRRRRRrk..",
    "..kwRRRRRRRRrk..",
    "..kwRRRRRRRRrk..",
    "..kwRRRRRRRRrk..",
    "..kwRRRRRRRRrk..",
    "..kwRRRRRRRRrk..",
    "..kwRRRRRRRRrk..",
    "..kwRRRRRRRRrk..",
    "..krrrrrrrrrrk..",
    "..kkkkkkkkkkkk..",
    "................",
    "................",
    // 4: chip with pins
    "................",
    "...k.k.k.k.k....",
    "..kkkkkkkkkkk...",
    "..kbbbbbbbbbk...",
    ".kkbwwwwwwwbkk..",
    "..kbwBBBBBwbk...",
    ".kkbwBBBBBwbkk..",
    "..kbwBBBBBwbk...",
    ".kkbwBBBBBwbkk..",
    "..kbwBBBBBwbk...",
    ".kkbwwwwwwwbkk..",
    "..kbbbbbbbbbk...",
    "..kkkkkkkkkkk...",
    "...k.k.k.k.k....",
    "................",
    "................",
    // 5: stack of three disks
    "................",
    "....kkkkkkkk....",
    "..kkwwwwwwwwkk..",
    "..kBBBBBBBBBbk..",
    "..kbBBBBBBBbbk..",
    "..kkbbbbbbbbkk..",
    "..kbkkkkkkkkbk..",
    "..kwBBBBBBBbbk..",
    "..kkbbbbbbbbkk..",
    "..kbkkkkkkkkbk..",
    "..kwBBBBBBBbbk..",
    "..kwBBBBBBBbbk..",
    "..kkbbbbbbbbkk..",
    "....kkkkkkkk....",
    "................",
    "................",
    // 6: monitor with a prompt
    "................",
    "................",
    ".kkkkkkkkkkkkkk.",
    ".kbbbbbbbbbbbbk.",
    ".kbkkkkkkkkkkbk.",
    ".kbkwwwwwwwwkbk.",
    ".kbkwGwwwwwwkbk.",
    ".kbkwwGwwwwwkbk.",
    ".kbkwGwwwwwwkbk.",
    ".kbkwwwwGGwwkbk.",
    ".kbkwwwwwwwwkbk.",
    ".kbkkkkkkkkkkbk.",
    ".kkkkkkkkkkkkkk.",
    "......kkkk......",
    "....kkkkkkkk....",
    "................",
    // 7: plug with cable
    "................",
    "....kk....kk....",
    "....kbk..kbk....",
    "....kbk..kbk....",
    "....kbkkkkbk....",
    "....kbwwwwbk....",
    ".....kbwwbk.....",
    "......kbbk......",
    ".....kbwk.......",
    "....kbwk........",
    "...kbwk.........",
    "..kbwk..........",
    ".kbwk...........",
    ".kbk............",
    "..k.............",
    "................",
};

// Upper and lower case are different colours: 'B' is blue, 'b' light blue. A visible colour must
// not equal icon_mask_colour, or its cells would be taken for background when the image list is
// masked.
uint32_t icon_cell_colour(char cell) {
    switch (cell) {
        case 'B':
            return 0x4175A9;  // blue
        case 'G':
            return 0x74B155;  // green
        case 'R':
            return 0xCF624C;  // red
        case 'Y':
            return 0xF9D77B;  // yellow
        case 'b':
            return 0x94B3C9;  // light blue
        case 'g':
            return 0x376B34;  // dark green
        case 'k':
            return 0x4A535B;  // outline
        case 'r':
            return 0x8B4137;  // dark red
        case 'w':
            return 0xFFFFF5;  // white
        case 'y':
            return 0xC3923A;  // ochre
        default:
            return icon_mask_colour;
    }
}

// A result of -1 is ambiguous: mul_div(-1, 96, 96) gives it as a true quotient.
int mul_div(int number, int numerator, int denominator) {
    if (denominator == 0) return -1;
    // Widened before multiplying, since the product of two ints can need up to 63 bits.
    int64_t product = static_cast<int64_t>(number) * numerator;
    int64_t divisor = denominator;
    // Moves the sign to the product, so that half below is never negative and the sign of the
    // product alone decides the rounding direction.
    if (divisor < 0) {
        product = -product;
        divisor = -divisor;
    }
    // Integer division truncates towards zero, so adding half the divisor away from zero rounds
    // halves away from zero.
    int64_t half = divisor / 2;
    // With 5 * 144 / 96 the product is 720 and half is 48: 768 / 96 gives 8 for 7.5. With -5 it is
    // -768 / 96, so -8.
    int64_t result = (product >= 0 ? product + half : product - half) / divisor;
    if (result > INT32_MAX || result < -INT32_MAX) return -1;
    return static_cast<int>(result);
}

// Each right or bottom edge is the same expression as the next cell's left or top, so cells
// neither overlap nor leave gaps. At 144 dpi the edges run 0, 2, 3, 5, 6, and the last one equals
// icon_side.
PixelRect icon_cell_rect(int row, int column, int dpi) {
    return {mul_div(column, dpi, icon_base_dpi), mul_div(row, dpi, icon_base_dpi),
            mul_div(column + 1, dpi, icon_base_dpi), mul_div(row + 1, dpi, icon_base_dpi)};
}

bool icon_rasterise(int index, int dpi, std::span<uint32_t> pixels) {
    if (index < 0 || index >= icon_count || dpi <= 0) return false;
    int side = icon_side(dpi);
    // A positive dpi can still be too small: 2 dpi gives 32 / 96, which rounds to side 0, while 3
    // dpi gives side 1. The square is computed in size_t because it can exceed an int.
    if (side <= 0 || pixels.size() < static_cast<size_t>(side) * static_cast<size_t>(side)) return false;
    for (int row = 0; row < icon_cells; ++row) {
        // Row 3 of icon 2 is table row 2 * 16 + 3 = 35.
        const char* cells = icon_pixmaps[index * icon_cells + row];
        for (int column = 0; column < icon_cells; ++column) {
            uint32_t colour = icon_cell_colour(cells[column]);
            PixelRect rect = icon_cell_rect(row, column, dpi);
            // Below 96 dpi some rectangles are empty and their cells are dropped: at 48 dpi column
            // 0 covers pixel 0, and column 1 runs from 1 to 1.
            for (int y = rect.top; y < rect.bottom; ++y)
                for (int x = rect.left; x < rect.right; ++x)
                    pixels[static_cast<size_t>(y) * side + x] = colour;
        }
    }
    return true;
}
