// Owners for the GDI and image-list handles of the style module and its tests, and the colour
// conversion every GDI call of the module needs.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <cstdint>

#include "win/unique.h"

namespace qel {

// Fonts, bitmaps, brushes: everything DeleteObject frees.
template <typename Handle>
struct GdiObjectTraits {
    using Type = Handle;
    static Type invalid() { return nullptr; }
    static void close(Type h) { DeleteObject(h); }
};

// A device context made with CreateCompatibleDC.
struct MemoryDcTraits {
    using Type = HDC;
    static Type invalid() { return nullptr; }
    static void close(Type h) { DeleteDC(h); }
};

// The screen's device context from GetDC(nullptr).
struct ScreenDcTraits {
    using Type = HDC;
    static Type invalid() { return nullptr; }
    static void close(Type h) { ReleaseDC(nullptr, h); }
};

struct ImageListTraits {
    using Type = HIMAGELIST;
    static Type invalid() { return nullptr; }
    static void close(Type h) { ImageList_Destroy(h); }
};

using UniqueBitmap = Unique<GdiObjectTraits<HBITMAP>>;
using UniqueFont = Unique<GdiObjectTraits<HFONT>>;
using UniqueBrush = Unique<GdiObjectTraits<HBRUSH>>;
using UniqueMemoryDc = Unique<MemoryDcTraits>;
using UniqueScreenDc = Unique<ScreenDcTraits>;
using UniqueImageList = Unique<ImageListTraits>;

// 0x00RRGGBB, as the style module writes colours, to GDI's 0x00BBGGRR.
constexpr COLORREF colorref(uint32_t rgb) {
    return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

}  // namespace qel
