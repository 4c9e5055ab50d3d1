// The looks of owner-drawn buttons and tabs.
#include "app/ui/style/paint.h"

// Maps a control's state to plain values, colours, an icon index and rectangles, without drawing
// anything. button_look asks button_face_colour for the face and button_icon for the image, then
// places icon and text inside the item's rectangle; tab_look works out a tab on its own. Nothing
// is kept between calls, and lengths given for 96 dpi are scaled through mul_div.
int button_icon(int id) {
    switch (id) {
        case id_send:
        case id_load:
            return icon_play;
        case id_new:
            return icon_page;
        case id_unload:
        case id_stop:
            return icon_stop;
        case id_model_button:
            return icon_folder;
        case id_engine_button:
            return icon_chip;
        default:
            return -1;
    }
}

// The first state that holds wins, so a disabled Send button has the plain face even with the
// mouse over it.
uint32_t button_face_colour(const ButtonState& state) {
    if (state.disabled) return palette_face;
    if (state.pressed) return palette_face_pressed;
    if (state.hovered) return palette_face_light;
    // Send wears the pressed colour at rest so that it stands out as the main action.
    return state.id == id_send ? palette_face_pressed : palette_face;
}

ButtonLook button_look(const ButtonState& state, PixelRect item, int dpi, bool have_icons) {
    ButtonLook look{};
    look.face = button_face_colour(state);
    look.ink = state.disabled ? palette_muted : palette_ink;
    look.sunken = state.pressed;
    look.icon = have_icons ? button_icon(state.id) : -1;
    look.faded = state.disabled;
    // Access-key underlines show only while keyboard cues are on.
    look.hide_prefix = state.no_accel;
    look.text = item;
    int shift = state.pressed ? 1 : 0;  // a pressed button's content sinks with its edge
    if (look.icon >= 0) {
        look.icon_x = item.left + mul_div(5, dpi, icon_base_dpi) + shift;
        look.icon_y = item.top + (item.bottom - icon_side(dpi) - item.top) / 2 + shift;
        // At 96 dpi the icon spans 5 to 21 and the text starts at 23. At 144 dpi 7.5 and 34.5
        // round up, so the icon spans 8 to 32 and the text starts at 35.
        look.text.left = item.left + mul_div(23, dpi, icon_base_dpi);
        look.text.right = item.right - mul_div(4, dpi, icon_base_dpi);
    }
    look.text.left += shift;
    look.text.right += shift;
    look.text.top += shift;
    look.text.bottom += shift;
    return look;
}

TabLook tab_look(bool selected, PixelRect item, int dpi) {
    TabLook look{};
    look.face = selected ? palette_face_light : palette_face;
    look.bar = selected;
    look.bar_rect = {item.left, item.top, item.right, item.top + mul_div(2, dpi, icon_base_dpi)};
    look.ink = selected ? palette_accent : palette_ink;
    look.bold = selected;
    int inset = mul_div(5, dpi, icon_base_dpi);
    look.text = {item.left + inset, item.top, item.right - inset, item.bottom};
    return look;
}
