// The GDI side of the style module, drawn into memory bitmaps and read back pixel by pixel.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <vector>

#include "app/ui/style/gdi.h"
#include "app/ui/style/style.h"

namespace {

// DestroyWindow also destroys child windows, so an owner of a child has to release its handle when
// the parent is destroyed first.
struct WindowTraits {
    using Type = HWND;
    static Type invalid() { return nullptr; }
    static void close(Type h) { DestroyWindow(h); }
};
using UniqueWindow = qel::Unique<WindowTraits>;

// A top-down 32-bit DIB section selected into a memory DC, filled with `background`.
class Canvas {
public:
    // A failure to create the bitmap or the DC leaves previous_ null, and ok() then returns false;
    // at() must not be called on such a canvas.
    Canvas(int width, int height, uint32_t background) : width_(width), height_(height) {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = width;
        // A negative height puts row 0 at the top, and 32-bit rows need no padding, so pixel (x,
        // y) is bits_[y * width_ + x]: (11, 17) on a canvas 100 pixels wide is element 1711.
        info.bmiHeader.biHeight = -height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        bitmap_.reset(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
        dc_.reset(CreateCompatibleDC(nullptr));
        bits_ = static_cast<uint32_t*>(bits);
        if (bitmap_ && dc_) {
            previous_ = SelectObject(dc_.get(), bitmap_.get());
            for (int i = 0; i < width * height; ++i)
                bits_[i] = background;
        }
    }
    // Runs before the members are destroyed: GDI does not delete a bitmap that is still selected
    // into a DC, so the DC gets its first bitmap back here.
    ~Canvas() {
        if (previous_) SelectObject(dc_.get(), previous_);
    }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    bool ok() const { return bits_ && previous_; }
    HDC dc() const { return dc_.get(); }
    int width() const { return width_; }
    int height() const { return height_; }
    // 0x00RRGGBB, as the style module writes colours.
    uint32_t at(int x, int y) const {
        // GDI may batch drawing calls, so they are flushed before the bitmap's memory is read
        // directly.
        GdiFlush();
        return bits_[y * width_ + x] & 0xFFFFFF;
    }
    // Pixels of exactly `rgb` inside [left, right) x [top, bottom).
    int count(uint32_t rgb, RECT r) const {
        int n = 0;
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x)
                n += at(x, y) == rgb;
        return n;
    }
    int count(uint32_t rgb) const { return count(rgb, RECT{0, 0, width_, height_}); }
    // The smallest rectangle holding every pixel of `rgb`; empty when there is none.
    RECT bounds(uint32_t rgb) const {
        // Starts inside out, so without a match left stays at width_ and right at 0, which the
        // tests catch with left < right. A single match at (10, 4) gives {10, 4, 11, 5}, right and
        // bottom being exclusive.
        RECT r{width_, height_, 0, 0};
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x)
                if (at(x, y) == rgb) {
                    r.left = x < r.left ? x : r.left;
                    r.top = y < r.top ? y : r.top;
                    r.right = x + 1 > r.right ? x + 1 : r.right;
                    r.bottom = y + 1 > r.bottom ? y + 1 : r.bottom;
                }
        return r;
    }

private:
    int width_, height_;
    qel::UniqueBitmap bitmap_;
    qel::UniqueMemoryDc dc_;
    uint32_t* bits_ = nullptr;
    HGDIOBJ previous_ = nullptr;
};

// Fonts without anti-aliasing, so text pixels have exactly the ink colour.
qel::UniqueFont make_font(int weight) {
    return qel::UniqueFont(CreateFontW(-12, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, NONANTIALIASED_QUALITY,
                                       DEFAULT_PITCH, L"Tahoma"));
}

// Makes a child window when there is a parent and a popup otherwise, hidden unless `style` holds
// WS_VISIBLE. `place` gives edges, not a size: {10, 10, 90, 34} makes a window of 80 x 24. The
// owner is empty when creation fails, so callers assert it.
UniqueWindow make_window(const wchar_t* cls, const wchar_t* text, DWORD style, HWND parent = nullptr,
                         RECT place = {0, 0, 100, 40}) {
    DWORD kind = parent ? WS_CHILD : WS_POPUP;
    return UniqueWindow(CreateWindowExW(0, cls, text, kind | style, place.left, place.top,
                                        place.right - place.left, place.bottom - place.top, parent, nullptr,
                                        GetModuleHandleW(nullptr), nullptr));
}

constexpr uint32_t background = 0x123456;  // in no icon and no face
constexpr uint32_t green = 0x74B155;       // 'G' of the play icon

// Passes hand-made DRAWITEMSTRUCTs to button_draw and tab_draw, so each state can be drawn without
// showing a window or using the mouse. gtest builds a new fixture, and with it new fonts and
// icons, for each test; the tab control class, which the tab tests need, is registered once for
// the suite.
class Style : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        INITCOMMONCONTROLSEX init{sizeof init, ICC_TAB_CLASSES};
        InitCommonControlsEx(&init);
    }
    // A fatal failure here keeps the test body from running, so the bodies may use the fonts and
    // icons without checking them.
    void SetUp() override {
        ASSERT_TRUE(regular && bold);
        ASSERT_TRUE(icons);
    }

    // Draws button `id` with `text` into a w x h canvas at 96 dpi.
    void draw_button(Canvas& canvas, HWND button, int id, UINT state, HWND hovered = nullptr,
                     bool with_icons = true) {
        ASSERT_TRUE(canvas.ok());
        DRAWITEMSTRUCT item{};
        item.CtlType = ODT_BUTTON;
        item.CtlID = static_cast<UINT>(id);
        item.itemAction = ODA_DRAWENTIRE;
        item.itemState = state;
        item.hwndItem = button;
        item.hDC = canvas.dc();
        item.rcItem = {0, 0, canvas.width(), canvas.height()};
        button_draw(item,
                    DrawContext{96, regular.get(), bold.get(), with_icons ? icons.get() : nullptr, hovered});
    }

    // The fonts and icons stay those of the fixture whatever dpi is passed, so a call with 144
    // tests scaled distances, not scaled text.
    void draw_tab(Canvas& canvas, HWND tabs, int index, UINT state, int dpi) {
        ASSERT_TRUE(canvas.ok());
        DRAWITEMSTRUCT item{};
        item.CtlType = ODT_TAB;
        item.CtlID = 121;
        item.itemID = static_cast<UINT>(index);
        item.itemAction = ODA_DRAWENTIRE;
        item.itemState = state;
        item.hwndItem = tabs;
        item.hDC = canvas.dc();
        item.rcItem = {0, 0, canvas.width(), canvas.height()};
        tab_draw(item, DrawContext{dpi, regular.get(), bold.get(), icons.get(), nullptr});
    }

    qel::UniqueFont regular = make_font(FW_NORMAL);
    qel::UniqueFont bold = make_font(FW_BOLD);
    qel::UniqueImageList icons{icons_build(96)};
};

// Draws every icon from the list at three resolutions and compares each pixel with icon_rasterise
// as the reference. Cells of the mask colour must let the canvas show through.
TEST_F(Style, ImageListHoldsThePixmapsWithTransparentCells) {
    for (int dpi : {96, 120, 144}) {
        qel::UniqueImageList list(icons_build(dpi));
        ASSERT_TRUE(list) << dpi;
        ASSERT_EQ(ImageList_GetImageCount(list.get()), icon_count);
        int side = icon_side(dpi), cx = 0, cy = 0;
        ASSERT_TRUE(ImageList_GetIconSize(list.get(), &cx, &cy));
        EXPECT_EQ(cx, side);
        EXPECT_EQ(cy, side);

        std::vector<uint32_t> expected(static_cast<size_t>(side) * side);
        for (int index = 0; index < icon_count; ++index) {
            ASSERT_TRUE(icon_rasterise(index, dpi, expected));
            Canvas canvas(side, side, background);
            ASSERT_TRUE(canvas.ok());
            ASSERT_TRUE(ImageList_Draw(list.get(), index, canvas.dc(), 0, 0, ILD_TRANSPARENT));
            int wrong = 0, first_x = -1, first_y = -1;
            for (int y = 0; y < side; ++y)
                for (int x = 0; x < side; ++x) {
                    uint32_t want = expected[y * side + x];
                    if (want == icon_mask_colour) want = background;
                    // Counts all mismatches but keeps only the position of the first, since
                    // wrong++ yields 0 just once; a bad icon gives one message, not one per pixel.
                    if (canvas.at(x, y) != want && wrong++ == 0) first_x = x, first_y = y;
                }
            EXPECT_EQ(wrong, 0) << "icon " << index << " at " << dpi << " dpi, first at " << first_x << ", "
                                << first_y;
        }
    }
}

TEST_F(Style, ButtonFaceFollowsStateAndSendStandsOut) {
    UniqueWindow load = make_window(L"BUTTON", L"&Load", BS_OWNERDRAW);
    UniqueWindow send = make_window(L"BUTTON", L"&Send", BS_OWNERDRAW);
    UniqueWindow other = make_window(L"BUTTON", L"&New", BS_OWNERDRAW);
    ASSERT_TRUE(load && send && other);
    // The table also fixes precedence: on a button that is hovered as well, the pressed and the
    // disabled face each win over the hover face. The send button at rest has the face that the
    // load button shows when pressed.
    struct Case {
        HWND button;
        int id;
        UINT state;
        HWND hovered;
        uint32_t face;
    } cases[] = {
        {load.get(), 107, 0, nullptr, 0xECE9D8},
        {load.get(), 107, 0, other.get(), 0xECE9D8},  // another button is hovered
        {load.get(), 107, 0, load.get(), 0xFAF9F1},
        {load.get(), 107, ODS_SELECTED, load.get(), 0xC0D3E0},
        {load.get(), 107, ODS_DISABLED, load.get(), 0xECE9D8},
        {send.get(), 102, 0, nullptr, 0xC0D3E0},
        {send.get(), 102, 0, send.get(), 0xFAF9F1},
    };
    for (const Case& c : cases) {
        Canvas canvas(100, 40, background);
        draw_button(canvas, c.button, c.id, c.state, c.hovered);
        // Away from the edge, the icon and the text.
        EXPECT_EQ(canvas.at(95, 4), c.face) << c.id << " state " << c.state;
        EXPECT_EQ(canvas.at(4, 35), c.face) << c.id << " state " << c.state;
        EXPECT_EQ(canvas.count(background), 0) << "the whole item is painted";
    }
}

TEST_F(Style, ButtonShowsIconBesideCentredTextAndSinksWhenPressed) {
    UniqueWindow load = make_window(L"BUTTON", L"&Load", BS_OWNERDRAW);
    ASSERT_TRUE(load);
    Canvas rest(100, 40, background), pressed(100, 40, background), bare(100, 40, background);
    draw_button(rest, load.get(), 107, 0);
    draw_button(pressed, load.get(), 107, ODS_SELECTED);
    draw_button(bare, load.get(), 107, 0, nullptr, false);

    // The play icon at (5, 12): cell (row 5, column 6) is green, cell (0, 0) shows the face.
    EXPECT_EQ(rest.at(5 + 6, 12 + 5), green);
    EXPECT_EQ(rest.at(5, 12), 0xECE9D8u);
    // Pressing shifts the content one pixel right and down, so the green cell at (11, 17) is
    // looked for at (12, 18).
    EXPECT_EQ(pressed.at(5 + 6 + 1, 12 + 5 + 1), green);
    EXPECT_EQ(bare.count(green), 0);

    // The text is centred between the icon and the right edge, or across the whole button.
    RECT text = rest.bounds(0x2F373A), full = bare.bounds(0x2F373A), sunk = pressed.bounds(0x2F373A);
    ASSERT_LT(text.left, text.right);
    // The text rectangle runs from 23 to 96, so its centre is 59.5. The tolerance allows for ink
    // that does not fill the glyph cells evenly.
    EXPECT_NEAR((text.left + text.right) / 2.0, (23 + 96) / 2.0, 1.5);
    EXPECT_NEAR((full.left + full.right) / 2.0, 50, 1.5);
    EXPECT_NEAR((text.top + text.bottom) / 2.0, 20, 2.5);
    EXPECT_EQ(sunk.left, text.left + 1);
    EXPECT_EQ(sunk.top, text.top + 1);

    // Raised edges are lit from the top left; a pressed button's are shadowed there.
    auto brightness = [](uint32_t c) { return (c >> 16) + ((c >> 8) & 0xFF) + (c & 0xFF); };
    EXPECT_GT(brightness(rest.at(0, 0)), brightness(pressed.at(0, 0)));
    EXPECT_GT(brightness(rest.at(1, 1)), brightness(pressed.at(1, 1)));
    EXPECT_NE(rest.at(0, 0), 0xECE9D8u);
}

TEST_F(Style, DisabledButtonFadesItsIconAndMutesItsText) {
    UniqueWindow send = make_window(L"BUTTON", L"&Send", BS_OWNERDRAW);
    ASSERT_TRUE(send);
    Canvas enabled(100, 40, background), disabled(100, 40, background);
    draw_button(enabled, send.get(), 102, 0);
    draw_button(disabled, send.get(), 102, ODS_DISABLED);

    // The 16 x 16 pixels of the icon: 5 from the left and centred in the height, (40 - 16) / 2 =
    // 12.
    RECT icon{5, 12, 21, 28};
    int green_enabled = enabled.count(green, icon), green_disabled = disabled.count(green, icon);
    // Enough green must be there to begin with; with none at all, the next check would pass as 0 <
    // 1.
    EXPECT_GT(green_enabled, 20);
    // Half the green may survive, as a checkerboard dither can leave it: of 40 pixels at most 20,
    // since 40 / 2 + 1 = 21.
    EXPECT_LT(green_disabled, green_enabled / 2 + 1) << "blended or dithered with the face";
    EXPECT_LT(disabled.count(0xECE9D8, icon), 16 * 16) << "the icon is still there";

    EXPECT_GT(enabled.count(0x2F373A), 0);
    EXPECT_EQ(enabled.count(0x677173), 0);
    EXPECT_GT(disabled.count(0x677173), 0);
    EXPECT_EQ(disabled.count(0x2F373A), 0);
}

// Whether DrawTextW honours DT_HIDEPREFIX here; Wine 8 draws the underline regardless.
bool system_hides_prefix(HFONT font) {
    Canvas with(40, 20, 0xFFFFFF), without(40, 20, 0xFFFFFF);
    for (Canvas* canvas : {&with, &without}) {
        RECT rect{0, 0, 40, 20};
        // The font stays selected until the canvases are destroyed at the end of the function, so
        // the caller's font has to outlive the call.
        SelectObject(canvas->dc(), font);
        SetBkMode(canvas->dc(), TRANSPARENT);
        DrawTextW(canvas->dc(), L"&L", -1, &rect, DT_SINGLELINE | (canvas == &with ? DT_HIDEPREFIX : 0));
    }
    // A new DC draws text in black, so count(0) is the amount of ink. The underline adds some, and
    // less ink with the flag means it was left out.
    return with.count(0) < without.count(0);
}

TEST_F(Style, AccessKeyUnderlineShowsOnlyWithKeyboardCues) {
    if (!system_hides_prefix(regular.get())) GTEST_SKIP() << "DrawTextW ignores DT_HIDEPREFIX on this system";
    UniqueWindow load = make_window(L"BUTTON", L"&Load", BS_OWNERDRAW);
    ASSERT_TRUE(load);
    Canvas cues(100, 40, background), no_cues(100, 40, background);
    draw_button(cues, load.get(), 107, 0);
    draw_button(no_cues, load.get(), 107, ODS_NOACCEL);
    // The underline under "L" is the only difference.
    EXPECT_LT(no_cues.count(0x2F373A), cues.count(0x2F373A));
    EXPECT_EQ(no_cues.bounds(0x2F373A).left, cues.bounds(0x2F373A).left);
}

TEST_F(Style, FocusedButtonShowsAFocusRectangleInsideItsText) {
    UniqueWindow load = make_window(L"BUTTON", L"&Load", BS_OWNERDRAW);
    ASSERT_TRUE(load);
    Canvas plain(100, 40, background), focused(100, 40, background);
    draw_button(plain, load.get(), 107, 0);
    draw_button(focused, load.get(), 107, ODS_FOCUS);
    // The focus rectangle runs 4 pixels inside the text rectangle (23, 0, 96, 40).
    RECT top_line{27, 4, 92, 5}, left_line{27, 4, 28, 36};
    EXPECT_EQ(plain.count(0xECE9D8, top_line), 92 - 27);
    // Less than the full count is enough, as a focus rectangle is usually dotted and leaves face
    // pixels between the dots.
    EXPECT_LT(focused.count(0xECE9D8, top_line), 92 - 27);
    EXPECT_LT(focused.count(0xECE9D8, left_line), 36 - 4);
    EXPECT_EQ(focused.count(0xECE9D8, RECT{27, 3, 92, 4}), 92 - 27) << "nothing outside it";
}

TEST_F(Style, SelectedTabHasAccentBarAndBoldAccentText) {
    UniqueWindow tabs = make_window(WC_TABCONTROLW, L"", TCS_OWNERDRAWFIXED | TCS_FIXEDWIDTH);
    ASSERT_TRUE(tabs);
    const wchar_t* titles[] = {L"Models", L"Generation",
                               L"A conversation title far too long for the width of one tab"};
    // The tabs are added in order, so index 1 is a short title and index 2 the long one; the
    // message returns the new index, or -1 on failure.
    for (int i = 0; i < 3; ++i) {
        TCITEMW item{};
        item.mask = TCIF_TEXT;
        item.pszText = const_cast<wchar_t*>(titles[i]);
        ASSERT_EQ(SendMessageW(tabs.get(), TCM_INSERTITEMW, i, reinterpret_cast<LPARAM>(&item)), i);
    }

    Canvas selected(120, 35, background), plain(120, 35, background);
    draw_tab(selected, tabs.get(), 1, ODS_SELECTED, 144);
    draw_tab(plain, tabs.get(), 1, 0, 144);

    // At 144 dpi the bar is MulDiv(2, 144, 96) = 3 pixels high.
    for (int y = 0; y < 3; ++y)
        EXPECT_EQ(selected.at(60, y), 0x4C709Du) << y;
    EXPECT_EQ(selected.at(60, 3), 0xFAF9F1u);
    EXPECT_EQ(selected.at(2, 30), 0xFAF9F1u);
    EXPECT_EQ(plain.at(60, 0), 0xECE9D8u);
    EXPECT_EQ(plain.at(2, 30), 0xECE9D8u);
    EXPECT_EQ(selected.count(background), 0);
    EXPECT_EQ(plain.count(background), 0);

    int accent = selected.count(0x314C60), ink = plain.count(0x2F373A);
    EXPECT_EQ(selected.count(0x2F373A), 0);
    EXPECT_EQ(plain.count(0x314C60), 0);
    EXPECT_GT(ink, 0);
    EXPECT_GT(accent, ink) << "the same title in bold has more ink";

    // A long title stays inside the tab less MulDiv(5, 144, 96) = 8 pixels on each side.
    Canvas long_title(100, 35, background);
    draw_tab(long_title, tabs.get(), 2, 0, 144);
    RECT text = long_title.bounds(0x2F373A);
    ASSERT_LT(text.left, text.right);
    // 5 * 144 / 96 is 7.5, which MulDiv rounds up to 8; in a tab 100 pixels wide the text may use
    // columns 8 to 91.
    EXPECT_GE(text.left, 8);
    EXPECT_LE(text.right, 100 - 8);
}

TEST_F(Style, TabFocusRectangleAndUnreadableTab) {
    UniqueWindow tabs = make_window(WC_TABCONTROLW, L"", TCS_OWNERDRAWFIXED | TCS_FIXEDWIDTH);
    ASSERT_TRUE(tabs);
    TCITEMW item{};
    item.mask = TCIF_TEXT;
    item.pszText = const_cast<wchar_t*>(L"Library");
    ASSERT_EQ(SendMessageW(tabs.get(), TCM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)), 0);

    // At 96 dpi the text rectangle is (5, 0, 115, 30); the focus rectangle 2 pixels inside it.
    Canvas focused(120, 30, background);
    draw_tab(focused, tabs.get(), 0, ODS_FOCUS, 96);
    // Row 2 from 7 to 113 is the top line of the focus rectangle, 106 pixels, of which some must
    // differ from the face; row 1 above it must keep all 106.
    EXPECT_LT(focused.count(0xECE9D8, RECT{7, 2, 113, 3}), 113 - 7);
    EXPECT_EQ(focused.count(0xECE9D8, RECT{7, 1, 113, 2}), 113 - 7);

    // A tab that does not exist is left undrawn.
    Canvas missing(120, 30, background);
    // The control holds one tab, so index 5 has no text to read. Not even the face may be drawn:
    // all 3600 pixels keep the background.
    draw_tab(missing, tabs.get(), 5, ODS_SELECTED, 96);
    EXPECT_EQ(missing.count(background), 120 * 30);
}

// Sends WM_MOUSEMOVE, WM_MOUSELEAVE and WM_NCDESTROY to the hover helpers, as the main window's
// common subclass procedure does, and counts background erases.
HWND hovered_button = nullptr;
// Shared by all windows that use hover_subclass. Hover::SetUp clears it after the first paint, so
// later counts come from the test's own steps.
int erases = 0;

LRESULT CALLBACK hover_subclass(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR,
                                DWORD_PTR) {
    switch (message) {
        case WM_MOUSEMOVE:
            hover_mouse_move(window, &hovered_button);
            break;
        case WM_MOUSELEAVE:
            hover_mouse_leave(window, &hovered_button);
            break;
        case WM_ERASEBKGND:
            ++erases;
            break;
        case WM_NCDESTROY:
            // The window handle is about to become invalid: the hover must let go of it, and the
            // subclass is removed with the procedure and id it was set with.
            hover_forget(window, &hovered_button);
            RemoveWindowSubclass(window, hover_subclass, 1);
            break;
    }
    return DefSubclassProc(window, message, wparam, lparam);
}

// With no rectangle asked for, the result only says whether an update region is pending; FALSE
// keeps the query from erasing. A hidden window gathers no update region, hence WS_VISIBLE in
// Hover.
bool needs_paint(HWND window) {
    return GetUpdateRect(window, nullptr, FALSE) != 0;
}

// Paints at once instead of waiting for a message loop; the second call reaches the children.
// Afterwards needs_paint is false until something is invalidated again.
void paint_all(HWND window) {
    UpdateWindow(window);
    RedrawWindow(window, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
}

// Feeds mouse messages to real, visible windows and watches hovered_button and the pending
// repaints. The hover state is a global that outlives a test, so SetUp resets it.
class Hover : public ::testing::Test {
protected:
    void SetUp() override {
        hovered_button = nullptr;
        parent = make_window(L"STATIC", L"", WS_VISIBLE, nullptr, RECT{100, 100, 500, 200});
        ASSERT_TRUE(parent);
        first =
            make_window(L"BUTTON", L"&Load", BS_OWNERDRAW | WS_VISIBLE, parent.get(), RECT{10, 10, 90, 34});
        second = make_window(L"BUTTON", L"&Unload", BS_OWNERDRAW | WS_VISIBLE, parent.get(),
                             RECT{100, 10, 180, 34});
        plain = make_window(L"BUTTON", L"Plain", BS_PUSHBUTTON | WS_VISIBLE, parent.get(),
                            RECT{190, 10, 270, 34});
        check = make_window(L"BUTTON", L"Check", BS_AUTOCHECKBOX | WS_VISIBLE, parent.get(),
                            RECT{280, 10, 360, 34});
        // Low style bits 0xB, as BS_OWNERDRAW, in a class that is not a button.
        edit = make_window(L"EDIT", L"", ES_CENTER | ES_RIGHT | ES_UPPERCASE | WS_VISIBLE, parent.get(),
                           RECT{10, 50, 90, 74});
        ASSERT_TRUE(first && second && plain && check && edit);
        for (HWND h : {first.get(), second.get(), plain.get(), check.get(), edit.get()})
            ASSERT_TRUE(SetWindowSubclass(h, hover_subclass, 1, 0));
        // The first paint may erase backgrounds too, so it is finished before the count starts
        // from zero.
        paint_all(parent.get());
        erases = 0;
    }
    void TearDown() override {
        // The children go with their parent.
        for (UniqueWindow* child : {&first, &second, &plain, &check, &edit})
            child->release();
        // Each child gets WM_NCDESTROY here and unhooks itself. The owners were emptied first,
        // since they would otherwise call DestroyWindow on handles that no longer exist.
        parent.reset();
    }

    UniqueWindow parent, first, second, plain, check, edit;
};

TEST_F(Hover, MovingFromButtonToButtonRepaintsBothWithoutErasing) {
    // SendMessageW runs the handler before it returns, and this test has no message loop, so a
    // leave notification that Windows posts for the real cursor stays in the queue and cannot
    // interfere.
    SendMessageW(first.get(), WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
    EXPECT_EQ(hovered_button, first.get());
    EXPECT_TRUE(needs_paint(first.get()));
    EXPECT_FALSE(needs_paint(second.get()));
    paint_all(parent.get());

    // Moving within the hovered button changes nothing.
    SendMessageW(first.get(), WM_MOUSEMOVE, 0, MAKELPARAM(6, 5));
    EXPECT_EQ(hovered_button, first.get());
    EXPECT_FALSE(needs_paint(first.get()));

    SendMessageW(second.get(), WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
    EXPECT_EQ(hovered_button, second.get());
    EXPECT_TRUE(needs_paint(first.get()));
    EXPECT_TRUE(needs_paint(second.get()));
    paint_all(parent.get());

    // A late leave of the first button does not take the hover from the second.
    SendMessageW(first.get(), WM_MOUSELEAVE, 0, 0);
    EXPECT_EQ(hovered_button, second.get());
    EXPECT_FALSE(needs_paint(first.get()));

    SendMessageW(second.get(), WM_MOUSELEAVE, 0, 0);
    EXPECT_EQ(hovered_button, nullptr);
    EXPECT_TRUE(needs_paint(second.get()));
    paint_all(parent.get());
    EXPECT_EQ(erases, 0);

    SendMessageW(first.get(), WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
    EXPECT_EQ(hovered_button, first.get());
    first.reset();  // WM_NCDESTROY
    EXPECT_EQ(hovered_button, nullptr);
}

TEST_F(Hover, OnlyOwnerDrawnButtonsTakeTheHover) {
    for (HWND h : {plain.get(), check.get(), edit.get()}) {
        SendMessageW(h, WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
        EXPECT_EQ(hovered_button, nullptr);
    }
    SendMessageW(second.get(), WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
    // Moving onto a plain button does not end a hover by itself; the second button keeps it until
    // its own leave message.
    SendMessageW(plain.get(), WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
    EXPECT_EQ(hovered_button, second.get());
}

TEST_F(Hover, HoveredButtonAsksToHearWhenTheMouseLeaves) {
    RECT place;
    ASSERT_TRUE(GetWindowRect(first.get(), &place));
    // The real cursor has to be over the button: Windows answers a leave request for a window that
    // is not under the cursor with an immediate WM_MOUSELEAVE.
    ASSERT_TRUE(SetCursorPos((place.left + place.right) / 2, (place.top + place.bottom) / 2));
    SendMessageW(first.get(), WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
    ASSERT_EQ(hovered_button, first.get());

    TRACKMOUSEEVENT query{sizeof query, TME_QUERY, nullptr, 0};
    ASSERT_TRUE(TrackMouseEvent(&query));
    EXPECT_EQ(query.hwndTrack, first.get());
    EXPECT_TRUE(query.dwFlags & TME_LEAVE);

    // The mouse goes away: the leave notification arrives and the hover face goes with it.
    ASSERT_TRUE(SetCursorPos(5, 5));
    DWORD start = GetTickCount();
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32
    // ms. After 10 seconds the loop gives up and the check below it fails.
    while (hovered_button && GetTickCount() - start < 10000) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
        // Sleeps until a message arrives, at most 50 ms, so the loop neither spins nor overruns
        // its time limit by much.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
    EXPECT_EQ(hovered_button, nullptr);
}

}  // namespace
