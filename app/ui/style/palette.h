// The program's colours, as 0x00RRGGBB, for every surface it paints: the main window, the transcript,
// the dialogs and the owner-drawn controls. Portable; qel::colorref makes them GDI's.
#pragma once

#include <cstdint>

inline constexpr uint32_t palette_face = 0xECE9D8;          // window and button face, unselected tab
inline constexpr uint32_t palette_face_light = 0xFAF9F1;    // hovered button, selected tab, a caption's edge
inline constexpr uint32_t palette_face_pressed = 0xC0D3E0;  // pressed button, Send at rest
inline constexpr uint32_t palette_dialog_face = 0xDFDCCF;   // the workspace editor and its title bar
inline constexpr uint32_t palette_band = 0xF3F1E6;          // the names column of the model properties
inline constexpr uint32_t palette_white = 0xFFFFFF;
inline constexpr uint32_t palette_ink = 0x2F373A;
inline constexpr uint32_t palette_muted = 0x677173;
inline constexpr uint32_t palette_accent = 0x314C60;
inline constexpr uint32_t palette_refusal = 0xA01E1E;  // a dialog's line that refuses a value
inline constexpr uint32_t palette_separator = 0x999A91;
inline constexpr uint32_t palette_caption_active =
    0x4C709D;  // the active pane's caption, the selected tab's bar
inline constexpr uint32_t palette_caption_inactive = 0xDAD8C9;
inline constexpr uint32_t palette_caption_active_edge = 0x91AFCD;
inline constexpr uint32_t palette_title_bar = 0x3163A1;   // the main window's own title bar
inline constexpr uint32_t palette_code_shade = 0xEAEDEF;  // behind code in the transcript
