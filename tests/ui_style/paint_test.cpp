/*
 * Checks the decisions behind owner-drawn buttons and tabs: colours, icon choice, rectangles and
 * item height. The functions under test take plain state, a rectangle and a dpi and return a
 * description of the look, so everything here runs without a window or a device context. Expected
 * values are written out as literals, which means a deliberate change of palette or spacing has to
 * be made in these tables too. Distances are given for 96 dpi and scaled with halves rounded up,
 * and several cases are chosen to land on such a half.
 */
#include "app/ui/style/paint.h"

#include <gtest/gtest.h>

namespace {

// Disabled beats pressed, and pressed beats hovered: with all three set, button 107 shows its
// plain resting face. Disabling also takes away the special resting colour of 102, leaving
// 0xECE9D8 as on the other buttons.
TEST(ButtonFace, FollowsDisabledPressedHoveredInThatOrder) {
    struct Case {
        int id;
        bool disabled, pressed, hovered;
        uint32_t face;
    } cases[] = {
        {107, false, false, false, 0xECE9D8},
        {107, false, false, true, 0xFAF9F1},
        {107, false, true, false, 0xC0D3E0},
        {107, false, true, true, 0xC0D3E0},
        {107, true, false, false, 0xECE9D8},
        {107, true, true, true, 0xECE9D8},
        // Send stands out at rest with the pressed colour, and still lights up under the mouse.
        {102, false, false, false, 0xC0D3E0},
        {102, false, false, true, 0xFAF9F1},
        {102, false, true, true, 0xC0D3E0},
        {102, true, false, false, 0xECE9D8},
        {102, true, false, true, 0xECE9D8},
        {125, false, false, false, 0xECE9D8},
    };
    for (const Case& c : cases) {
        // The last field, false here, is the one that hides the access key underline; it has its
        // own test below.
        ButtonState state{c.id, c.disabled, c.pressed, c.hovered, false};
        EXPECT_EQ(button_face_colour(state), c.face)
            << c.id << " disabled " << c.disabled << " pressed " << c.pressed << " hovered " << c.hovered;
        // The complete look must carry the same face as button_face_colour, so the two cannot
        // disagree.
        ButtonLook look = button_look(state, {0, 0, 80, 24}, 96, true);
        EXPECT_EQ(look.face, c.face);
        EXPECT_EQ(look.ink, c.disabled ? 0x677173u : 0x2F373Au);
        EXPECT_EQ(look.faded, c.disabled);
        // Sunken follows the pressed flag alone. The case with all flags set is disabled, wears
        // the resting face and still counts as sunken.
        EXPECT_EQ(look.sunken, c.pressed);
    }
}

// -1 means no icon, and ids that belong to no button, negative ones included, must give it too.
// Several ids may share an icon, as 102 and 107 do with 2.
TEST(ButtonIcon, ByControlId) {
    struct Case {
        int id, icon;
    } cases[] = {
        {102, 2},
        {107, 2},
        {103, 0},
        {108, 3},
        {124, 3},
        {109, 1},
        {110, 4},
        // New..., Edit..., Save and scan, the close-tab button and ids of no button.
        {114, -1},
        {115, -1},
        {117, -1},
        {125, -1},
        {0, -1},
        {101, -1},
        {-1, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(button_icon(c.id), c.icon) << c.id;
}

// Vertical centring drops a half pixel, while scaled distances round it up. In the first case the
// button is 23 high and the icon 16, so the icon starts at 4 + 7 / 2 = 7. At 144 dpi it is (35 -
// 24) / 2 = 5. The text runs from 23 units after the left edge to 4 units before the right one: 95
// + 23 = 118 and 174 - 4 = 170.
TEST(ButtonLook, PlacesIconAndTextByDpi) {
    struct Case {
        int id, dpi;
        bool pressed, have_icons;
        PixelRect item;
        int icon, icon_x, icon_y;
        PixelRect text;
    } cases[] = {
        // Load in the toolbar at 96 dpi: icon 5 in, centred vertically, text beside it.
        {107, 96, false, true, {95, 4, 174, 27}, 2, 100, 7, {118, 4, 170, 27}},
        // Pressed: icon and text sink by one pixel.
        {107, 96, true, true, {95, 4, 174, 27}, 2, 101, 8, {119, 5, 171, 28}},
        // 144 dpi: 24-pixel icon, MulDiv(5) = 8, MulDiv(23) = 35, MulDiv(4) = 6.
        {110, 144, false, true, {0, 0, 117, 35}, 4, 8, 5, {35, 0, 111, 35}},
        // 120 dpi: 20-pixel icon, MulDiv(5) = 6, MulDiv(23) = 29, MulDiv(4) = 5.
        {103, 120, false, true, {10, 20, 105, 49}, 0, 16, 24, {39, 20, 100, 49}},
        // Without the image list the text spans the button.
        {102, 96, false, false, {0, 0, 66, 24}, -1, 0, 0, {0, 0, 66, 24}},
        {102, 96, true, false, {0, 0, 66, 24}, -1, 0, 0, {1, 1, 67, 25}},
        // A button without an icon.
        {117, 144, false, true, {7, 7, 186, 45}, -1, 0, 0, {7, 7, 186, 45}},
        {125, 96, true, true, {0, 0, 22, 22}, -1, 0, 0, {1, 1, 23, 23}},
    };
    for (const Case& c : cases) {
        ButtonLook look = button_look({c.id, false, c.pressed, false, false}, c.item, c.dpi, c.have_icons);
        EXPECT_EQ(look.icon, c.icon) << c.id << " at " << c.dpi;
        // Without an icon its position has no meaning; the zeros in the table are fillers and are
        // not compared.
        if (c.icon >= 0) {
            EXPECT_EQ(look.icon_x, c.icon_x) << c.id << " at " << c.dpi;
            EXPECT_EQ(look.icon_y, c.icon_y) << c.id << " at " << c.dpi;
        }
        // With no icon the text gets the full button without any inset, and a press still shifts
        // all four edges by one pixel.
        EXPECT_EQ(look.text, c.text) << c.id << " at " << c.dpi << " pressed " << c.pressed;
    }
}

// The first and last calls differ in the final state field alone, so that field decides the
// result. The middle call shows that being disabled, pressed or without icons does not change it.
TEST(ButtonLook, HidesTheAccessKeyUnderlineOnlyWithoutKeyboardCues) {
    EXPECT_TRUE(button_look({107, false, false, false, true}, {0, 0, 80, 24}, 96, true).hide_prefix);
    EXPECT_TRUE(button_look({125, true, true, false, true}, {0, 0, 22, 22}, 96, false).hide_prefix);
    EXPECT_FALSE(button_look({107, false, false, false, false}, {0, 0, 80, 24}, 96, true).hide_prefix);
}

// The bar lies along the top edge over the full width of the tab. The text is inset left and right
// only, so its rectangle also covers the rows of the bar. At 144 dpi the inset is 7.5 rounded to
// 8, giving 8 and 222 - 8 = 214.
TEST(TabLook, SelectedTabHasLightFaceAccentBarAndBoldAccentText) {
    struct Case {
        bool selected;
        int dpi;
        PixelRect item;
        uint32_t face, ink;
        PixelRect bar, text;
    } cases[] = {
        {true, 96, {2, 2, 150, 25}, 0xFAF9F1, 0x314C60, {2, 2, 150, 4}, {7, 2, 145, 25}},
        {false, 96, {150, 2, 298, 25}, 0xECE9D8, 0x2F373A, {}, {155, 2, 293, 25}},
        // 120 dpi: the bar is MulDiv(2) = 3 pixels (2.5 rounds up), the inset MulDiv(5) = 6.
        {true, 120, {0, 0, 185, 29}, 0xFAF9F1, 0x314C60, {0, 0, 185, 3}, {6, 0, 179, 29}},
        {true, 144, {0, 0, 222, 35}, 0xFAF9F1, 0x314C60, {0, 0, 222, 3}, {8, 0, 214, 35}},
        {true, 192, {0, 0, 296, 46}, 0xFAF9F1, 0x314C60, {0, 0, 296, 4}, {10, 0, 286, 46}},
    };
    for (const Case& c : cases) {
        TabLook look = tab_look(c.selected, c.item, c.dpi);
        EXPECT_EQ(look.face, c.face) << c.dpi;
        EXPECT_EQ(look.ink, c.ink) << c.dpi;
        EXPECT_EQ(look.bold, c.selected) << c.dpi;
        EXPECT_EQ(look.bar, c.selected) << c.dpi;
        // An unselected tab has no bar, and the content of bar_rect is then left open.
        if (c.selected) {
            EXPECT_EQ(look.bar_rect, c.bar) << c.dpi;
        }
        EXPECT_EQ(look.text, c.text) << c.dpi;
    }
}

// Halves round up here as well: 22 * 120 / 96 = 27.5 gives 28, and 22 * 168 / 96 = 38.5 gives 39.
TEST(MeasureItem, HeightIs22LayoutUnits) {
    struct Case {
        int dpi, height;
    } cases[] = {{96, 22}, {120, 28}, {144, 33}, {168, 39}, {192, 44}};
    for (const Case& c : cases)
        EXPECT_EQ(measure_item_height(c.dpi), c.height) << c.dpi;
}

}  // namespace
