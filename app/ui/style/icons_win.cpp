// The icon image list, rasterised once per run at the start-up dpi.
#include "app/ui/style/gdi.h"
#include "app/ui/style/style.h"

namespace {

// Paints every cell of one pixmap into the selected bitmap; the cells cover it completely, so
// whatever the previous icon left behind is overwritten.
void icon_paint(HDC dc, int index, int dpi) {
    HBRUSH brush = static_cast<HBRUSH>(GetStockObject(DC_BRUSH));
    for (int row = 0; row < icon_cells; ++row) {
        const char* cells = icon_pixmaps[index * icon_cells + row];
        for (int column = 0; column < icon_cells; ++column) {
            PixelRect cell = icon_cell_rect(row, column, dpi);
            RECT rect{cell.left, cell.top, cell.right, cell.bottom};
            SetDCBrushColor(dc, qel::colorref(icon_cell_colour(cells[column])));
            FillRect(dc, &rect, brush);
        }
    }
}

}  // namespace

HIMAGELIST icons_build(int dpi) {
    int side = icon_side(dpi);
    if (side <= 0) return nullptr;
    qel::UniqueMemoryDc memory;
    qel::UniqueBitmap bitmap;
    {
        qel::UniqueScreenDc screen(GetDC(nullptr));
        if (!screen) return nullptr;
        memory.reset(CreateCompatibleDC(screen.get()));
        bitmap.reset(CreateCompatibleBitmap(screen.get(), side, side));
    }
    qel::UniqueImageList list(ImageList_Create(side, side, ILC_COLOR24 | ILC_MASK, icon_count, 0));
    if (!memory || !bitmap || !list) return nullptr;

    for (int index = 0; index < icon_count; ++index) {
        HGDIOBJ previous = SelectObject(memory.get(), bitmap.get());
        icon_paint(memory.get(), index, dpi);
        SelectObject(memory.get(), previous);
        // The list copies the bitmap, so the same one serves every icon.
        if (ImageList_AddMasked(list.get(), bitmap.get(), qel::colorref(icon_mask_colour)) < 0)
            return nullptr;
    }
    return list.release();
}
