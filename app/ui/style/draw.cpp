// Owner-drawn buttons and tabs, and the hover face of the button under the mouse.
#include "app/ui/style/gdi.h"
#include "app/ui/style/style.h"

namespace {

// Restores everything the drawing changes in a device context the system lent us.
class SavedDc {
public:
    // SaveDC returns zero on failure, and the destructor then restores nothing.
    explicit SavedDc(HDC dc) : dc_(dc), saved_(SaveDC(dc)) {}
    ~SavedDc() {
        if (saved_) RestoreDC(dc_, saved_);
    }
    // A copy would restore the same saved state a second time.
    SavedDc(const SavedDc&) = delete;
    SavedDc& operator=(const SavedDc&) = delete;

private:
    HDC dc_;
    int saved_;
};

RECT to_rect(const PixelRect& r) {
    return RECT{r.left, r.top, r.right, r.bottom};
}
PixelRect to_pixels(const RECT& r) {
    return PixelRect{r.left, r.top, r.right, r.bottom};
}

// The stock DC brush takes its colour from the device context, so no brush has to be created or
// deleted for each fill.
void fill(HDC dc, const RECT& rect, uint32_t rgb) {
    SetDCBrushColor(dc, qel::colorref(rgb));
    FillRect(dc, &rect, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
}

void text_draw(HDC dc, const wchar_t* text, RECT rect, HFONT font, uint32_t ink, UINT format) {
    // Without a font the one already selected stays in use. The previous font is not kept here
    // because the caller's SavedDc puts it back.
    if (font) SelectObject(dc, font);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, qel::colorref(ink));
    DrawTextW(dc, text, -1, &rect, DT_SINGLELINE | DT_CENTER | DT_VCENTER | format);
}

void focus_draw(HDC dc, RECT rect, int inset) {
    InflateRect(&rect, -inset, -inset);
    // DrawFocusRect inverts pixels, so a second call on the same rectangle would erase the first.
    // Both callers repaint the face beforehand.
    DrawFocusRect(dc, &rect);
}

bool is_owner_drawn_button(HWND control) {
    if ((GetWindowLongPtrW(control, GWL_STYLE) & 0x0F) != BS_OWNERDRAW) return false;
    // The low style bits mean other things in other classes.
    wchar_t name[16];
    // A longer class name is cut to 15 characters, which still cannot match "Button".
    return GetClassNameW(control, name, 16) > 0 && lstrcmpiW(name, L"Button") == 0;
}

}  // namespace

void button_draw(const DRAWITEMSTRUCT& item, const DrawContext& context) {
    HDC dc = item.hDC;
    SavedDc saved(dc);
    ButtonState state{static_cast<int>(item.CtlID), (item.itemState & ODS_DISABLED) != 0,
                      (item.itemState & ODS_SELECTED) != 0,
                      context.hovered != nullptr && item.hwndItem == context.hovered,
                      (item.itemState & ODS_NOACCEL) != 0};
    ButtonLook look = button_look(state, to_pixels(item.rcItem), context.dpi, context.icons != nullptr);

    fill(dc, item.rcItem, look.face);
    RECT edge = item.rcItem;
    // The edge is drawn inside the button's bounds, over the face just filled, so the fill has to
    // come first.
    DrawEdge(dc, &edge, look.sunken ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT);

    wchar_t text[style_button_text_limit + 1] = {};
    GetWindowTextW(item.hwndItem, text, style_button_text_limit + 1);

    // A negative index means no icon. button_look is told whether an image list exists, as drawing
    // needs one.
    if (look.icon >= 0)
        ImageList_DrawEx(context.icons, look.icon, dc, look.icon_x, look.icon_y, 0, 0, CLR_NONE,
                         qel::colorref(palette_face), look.faded ? ILD_BLEND50 : ILD_TRANSPARENT);

    RECT rect = to_rect(look.text);
    // DT_HIDEPREFIX drops the underline but still consumes the ampersand: "&Send" shows as "Send"
    // either way.
    text_draw(dc, text, rect, context.regular, look.ink, look.hide_prefix ? DT_HIDEPREFIX : 0);
    if (item.itemState & ODS_FOCUS) focus_draw(dc, rect, 4);
}

void tab_draw(const DRAWITEMSTRUCT& item, const DrawContext& context) {
    wchar_t text[style_tab_text_units] = {};
    TCITEMW tab{};
    tab.mask = TCIF_TEXT;
    tab.pszText = text;
    tab.cchTextMax = style_tab_text_units;
    if (!SendMessageW(item.hwndItem, TCM_GETITEMW, item.itemID, reinterpret_cast<LPARAM>(&tab))) return;
    // DrawTextW is given a length of -1 and reads up to the terminator, so the buffer must end in
    // one even when the title fills it.
    text[style_tab_text_units - 1] = L'\0';

    HDC dc = item.hDC;
    SavedDc saved(dc);
    TabLook look = tab_look((item.itemState & ODS_SELECTED) != 0, to_pixels(item.rcItem), context.dpi);
    fill(dc, item.rcItem, look.face);
    if (look.bar) fill(dc, to_rect(look.bar_rect), palette_caption_active);
    RECT rect = to_rect(look.text);
    // DT_NOPREFIX shows ampersands in a title as typed, so "R&D" stays whole, and a title too wide
    // for the tab ends in an ellipsis.
    text_draw(dc, text, rect, look.bold ? context.bold : context.regular, look.ink,
              DT_END_ELLIPSIS | DT_NOPREFIX);
    if (item.itemState & ODS_FOCUS) focus_draw(dc, rect, 2);
}

void hover_mouse_move(HWND control, HWND* hovered) {
    // Further moves over the same button stop here, so tracking is requested and the face
    // repainted only on entry. TME_LEAVE reports one leave and then has to be requested again.
    if (*hovered == control || !is_owner_drawn_button(control)) return;
    TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, control, 0};
    TrackMouseEvent(&track);
    HWND previous = *hovered;
    *hovered = control;
    // Both repaint with their new faces, so moving straight onto a neighbour leaves one hover face.
    if (previous) InvalidateRect(previous, nullptr, FALSE);
    InvalidateRect(control, nullptr, FALSE);
}

void hover_mouse_leave(HWND control, HWND* hovered) {
    // The leave of an old button can arrive after the move onto its neighbour. Going from A to B,
    // `*hovered` is already B when A's leave comes, so B keeps its hover face.
    if (*hovered != control) return;
    *hovered = nullptr;
    InvalidateRect(control, nullptr, FALSE);
}

// Clears the handle without a repaint. A stale one would still be compared in button_draw and
// invalidated by the next hover_mouse_move.
void hover_forget(HWND control, HWND* hovered) {
    if (*hovered == control) *hovered = nullptr;
}
