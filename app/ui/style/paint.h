// What an owner-drawn button or tab looks like in a given state: colours, icon and where things go.
// Portable; style.h applies it with GDI.
#pragma once

#include <cstdint>

#include "app/ui/common/ids.h"
#include "app/ui/style/icons.h"
#include "app/ui/style/palette.h"

inline constexpr int style_button_text_limit = 95;  // characters read from a button
inline constexpr int style_tab_text_units = 80;     // buffer for a tab's text, NUL included

struct ButtonState {
    int id;
    bool disabled;
    bool pressed;
    bool hovered;
    bool no_accel;  // keyboard cues are off (ODS_NOACCEL)
};

struct ButtonLook {
    uint32_t face;
    uint32_t ink;
    bool sunken;         // EDGE_SUNKEN rather than EDGE_RAISED
    int icon;            // image index, or -1 for none
    int icon_x, icon_y;  // top left of the icon when there is one
    bool faded;          // icon drawn half blended with the face colour
    PixelRect text;      // where the text is centred
    bool hide_prefix;    // no access-key underline
};

// The image index of a button's icon, -1 for none.
int button_icon(int id);

uint32_t button_face_colour(const ButtonState& state);

// `have_icons` is false when the image list could not be built: then the text spans the button.
ButtonLook button_look(const ButtonState& state, PixelRect item, int dpi, bool have_icons);

struct TabLook {
    uint32_t face;
    bool bar;  // accent bar along the top
    PixelRect bar_rect;
    uint32_t ink;
    bool bold;
    PixelRect text;
};

TabLook tab_look(bool selected, PixelRect item, int dpi);

// The answer to WM_MEASUREITEM.
inline int measure_item_height(int dpi) {
    return mul_div(22, dpi, icon_base_dpi);
}
