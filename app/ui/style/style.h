// The program's own look: the icon image list, owner-drawn buttons and tabs, and the hover face of
// the button under the mouse. Runs on the user-interface thread.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include "app/ui/style/paint.h"

// What drawing needs from the main window.
struct DrawContext {
    int dpi;
    HFONT regular;
    HFONT bold;
    HIMAGELIST icons;  // may be null: then nothing draws icons
    HWND hovered;      // the owner-drawn button under the mouse, or null
};

// The eight icons at `dpi` in one masked image list; null when any part of it could not be made.
HIMAGELIST icons_build(int dpi);

// WM_DRAWITEM of an ODT_BUTTON and of an ODT_TAB.
void button_draw(const DRAWITEMSTRUCT& item, const DrawContext& context);
void tab_draw(const DRAWITEMSTRUCT& item, const DrawContext& context);

// The hover part of the main window's common subclass procedure: WM_MOUSEMOVE, WM_MOUSELEAVE and
// WM_NCDESTROY of `control`, keeping `*hovered` (DrawContext::hovered) up to date.
void hover_mouse_move(HWND control, HWND* hovered);
void hover_mouse_leave(HWND control, HWND* hovered);
void hover_forget(HWND control, HWND* hovered);

// The dpi of the screen's device context: the one the process started with, at which GDI and the
// rich edit control size points whatever monitor a window is on.
int screen_dpi();

// The frame of a top-level window on Windows 11: square corners, and when `caption` is given, the
// title bar in that colour with `caption_text` on it (0x00RRGGBB). Older systems keep their own frame.
void window_frame_style(HWND window, const uint32_t* caption = nullptr,
                        const uint32_t* caption_text = nullptr);
