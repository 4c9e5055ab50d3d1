// Pictures through the Windows Imaging Component: a pasted bitmap made a PNG file's bytes, and a
// stored picture's size and thumbnail for the transcript. User-interface thread; COM is started
// and ended around each call.
#pragma once

#include "protocol/heap_array.h"

#include <windows.h>

#include <cstdint>
#include <string>

// The clipboard's bitmap (CF_DIB) as PNG bytes; false when there is none or it cannot be encoded.
bool clipboard_picture_png(HWND owner, HeapText* png);

// A thumbnail of at most `longest` pixels on its longer side (never enlarged), as a device-independent
// bitmap: its header and bottom-up rows, the kind of picture every rich edit control shows. When only
// the picture's size could be read, the bitmap is empty and the size is kept; false when not even that.
struct Thumbnail {
    std::string dib;
    uint32_t width = 0, height = 0;              // the picture's own size
    uint32_t shown_width = 0, shown_height = 0;  // the thumbnail's, in pixels
};
bool picture_thumbnail(const wchar_t* path, uint32_t longest, Thumbnail* thumbnail);
