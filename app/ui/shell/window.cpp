// The main window's children, their places, the painted surface, the control colours, the active
// pane and the splitters.
#include "app/ui/app.h"
#include "app/ui/library/generation_rules.h"
#include "app/ui/shell/layout.h"
#include "app/ui/shell/shell.h"
#include "app/ui/shell/status.h"
#include "app/ui/shell/window_internal.h"
#include "app/ui/style/style.h"

#include <commctrl.h>
#include <richedit.h>
#include <uxtheme.h>
#include <windowsx.h>

namespace {

constexpr COLORREF face = qel::colorref(palette_face);
constexpr COLORREF white = qel::colorref(palette_white);
constexpr COLORREF ink = qel::colorref(palette_ink);
constexpr COLORREF muted = qel::colorref(palette_muted);
constexpr COLORREF accent = qel::colorref(palette_accent);
constexpr COLORREF separator = qel::colorref(palette_separator);
constexpr COLORREF active_caption = qel::colorref(palette_caption_active);
constexpr COLORREF inactive_caption = qel::colorref(palette_caption_inactive);
constexpr COLORREF active_highlight = qel::colorref(palette_caption_active_edge);
constexpr COLORREF inactive_highlight = qel::colorref(palette_face_light);

// Declared early because control_create attaches it, while its body needs pane_of, which comes
// later.
LRESULT CALLBACK child_subclass(HWND control, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR,
                                DWORD_PTR);

// The one place where settings and window size become layout input. Painting, placing the controls
// and finding the splitters all use it, so they agree on where things are.
LayoutInput layout_input(const App& app) {
    const AppSettings& s = app.settings;
    return {app.shell.W, app.shell.H,  s.left,        s.right,          s.output,
            s.hide_left, s.hide_right, s.hide_output, attach_shown(app)};
}

// Makes a child of the main window with the shared font and subclass. It starts at 1 by 1 pixel
// and gets its real place from layout_update. The result is null on failure, which callers must
// allow for.
HWND control_create(App& app, const wchar_t* class_name, const wchar_t* text, DWORD style, int id) {
    DWORD extended = 0;
    // Only these four classes get a sunken edge. The class names are compared exactly, so another
    // spelling of the same class would go without one.
    for (const wchar_t* edged : {L"EDIT", L"LISTBOX", L"SysListView32", L"SysTreeView32"})
        if (wcscmp(class_name, edged) == 0) extended = WS_EX_CLIENTEDGE;
    // The mask drops the high style bits, among them WS_BORDER and WS_POPUP, while WS_TABSTOP and
    // WS_VSCROLL pass. A high style added by a caller has no effect until the mask is changed.
    style = (style & 0x007FFFFF) | WS_CHILD | WS_VISIBLE;
    // For a child window the menu argument carries the control's id, by which its notifications
    // are told apart. Controls made with id 0 are known by their handles alone.
    HWND control =
        CreateWindowExW(extended, class_name, text, style, 0, 0, 1, 1, app.window,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), app.platform.instance, nullptr);
    if (!control) return nullptr;
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(app.platform.regular.get()), TRUE);
    SetWindowTheme(control, L"", L"");
    // The callback and the id 1 together identify the subclass, and its removal in child_subclass
    // must name the same pair.
    SetWindowSubclass(control, child_subclass, 1, 0);
    return control;
}

// An owner-drawn button paints nothing itself: the main window is asked to draw it through
// WM_DRAWITEM.
HWND button(App& app, const wchar_t* text, int id) {
    return control_create(app, L"BUTTON", text, BS_OWNERDRAW | WS_TABSTOP, id);
}

// The width is in pixels, so callers scale it first. The cast is needed because the structure is
// also used for reading text back; inserting does not write to it.
void add_column(HWND list, int index, const wchar_t* title, int width) {
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH;
    column.pszText = const_cast<wchar_t*>(title);
    column.cx = width;
    ListView_InsertColumn(list, index, &column);
}

// Ties a text to a whole control: with TTF_IDISHWND the tool's id is the control's handle, and
// TTF_SUBCLASS lets the tooltip follow the mouse by itself. The tooltip and the control must both
// exist, otherwise nothing is added.
void add_tooltip(App& app, HWND control, const wchar_t* text) {
    if (!app.controls.tooltip || !control) return;
    TOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = app.window;
    tool.uId = reinterpret_cast<UINT_PTR>(control);
    tool.lpszText = const_cast<wchar_t*>(text);
    SendMessageW(app.controls.tooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
}

// Which pane a control belongs to; -1 for those that leave the active pane as it is.
int pane_of(const App& app, HWND control) {
    // The toolbar's controls, Stop and the close button are in none of these lists, so using them
    // does not move the active caption. A new control in a pane has to be added here to activate
    // it.
    const Controls& c = app.controls;
    for (HWND explorer :
         {c.workspace_list, c.tree, c.new_workspace, c.edit_workspace, app.search.box, app.search.results})
        if (control == explorer) return pane_explorer;
    for (HWND conversation : {c.transcript, c.input, c.tabs, c.send, c.attach, app.send.attach.strip})
        if (control == conversation) return pane_conversations;
    for (HWND property : {c.library_views, c.models, c.folder, c.recursive, c.scan, c.properties,
                          c.generation, c.property_edit})
        if (control == property) return pane_properties;
    if (control == c.output) return pane_output;
    return -1;
}

// Sees the messages of each control made by control_create before the control does. A case that
// returns 0 keeps the message from the control; the others break, so that DefSubclassProc still
// gives the control its normal behaviour.
LRESULT CALLBACK child_subclass(HWND control, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR,
                                DWORD_PTR) {
    App* app = app_of(GetParent(control));
    if (app) {
        switch (message) {
            case WM_SETFOCUS: {
                int pane = pane_of(*app, control);
                // The captions are painted on the main window, so a change of pane needs a repaint
                // there. Focus moving within one pane causes none.
                if (pane >= 0 && pane != app->shell.active_pane) {
                    app->shell.active_pane = pane;
                    InvalidateRect(app->window, nullptr, FALSE);
                }
                break;
            }
            case WM_PASTE:
                // Files copied in Explorer or a picture become the message's files.
                if (control == app->controls.input && attach_paste(*app)) return 0;
                break;
            case WM_DROPFILES:
                // Only the two controls that accept files are handled, and the message stops here
                // so that the control does not also act on the drop.
                if (control == app->controls.input || control == app->controls.transcript) {
                    attach_drop(*app, reinterpret_cast<HDROP>(wparam));
                    return 0;
                }
                break;
            case WM_MOUSEMOVE:
                hover_mouse_move(control, &app->shell.hovered);
                break;
            case WM_MOUSELEAVE:
                hover_mouse_leave(control, &app->shell.hovered);
                break;
            // This is the last message a window gets. The hovered handle must not outlive the
            // control, and the subclass is removed before the message is passed on.
            case WM_NCDESTROY:
                hover_forget(control, &app->shell.hovered);
                RemoveWindowSubclass(control, child_subclass, 1);
                break;
            default:
                break;
        }
    }
    return DefSubclassProc(control, message, wparam, lparam);
}

void show(HWND control, bool visible) {
    if (control) ShowWindow(control, visible ? SW_SHOW : SW_HIDE);
}

// The widths are in layout units and are scaled here, so they are set again with each layout pass
// and follow the dpi.
void set_columns(const App& app, HWND list, const int (&widths)[2]) {
    if (!list) return;
    ListView_SetColumnWidth(list, 0, app.scale(widths[0]));
    ListView_SetColumnWidth(list, 1, app.scale(widths[1]));
}

// Painting, in layout units.
struct Painter {
    // The painter borrows both and owns neither: it is good for one paint, while the device
    // context is valid.
    const App& app;
    HDC dc;

    // Each edge is scaled by itself instead of scaling a width. Two rectangles that share an edge
    // in layout units thus share it in pixels too, and control_place works the same way.
    RECT rect(int left, int top, int right, int bottom) const {
        return {app.scale(left), app.scale(top), app.scale(right), app.scale(bottom)};
    }
    RECT rect(const LayoutRect& r) const { return rect(r.x, r.y, r.x + r.w, r.y + r.h); }
    void fill(const LayoutRect& r, COLORREF colour) const { fill(r.x, r.y, r.x + r.w, r.y + r.h, colour); }
    void edge(const LayoutRect& r, UINT kind) const { edge(r.x, r.y, r.x + r.w, r.y + r.h, kind); }
    void text(const wchar_t* s, const LayoutRect& r, HFONT font, COLORREF colour,
              UINT align = DT_LEFT) const {
        text(s, r.x, r.y, r.x + r.w, r.y + r.h, font, colour, align);
    }
    void fill(int left, int top, int right, int bottom, COLORREF colour) const {
        RECT r = rect(left, top, right, bottom);
        // The stock DC brush takes its colour from the device context, so no brush is created for
        // each fill and none has to be deleted.
        SetDCBrushColor(dc, colour);
        FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
    }
    void edge(int left, int top, int right, int bottom, UINT kind) const {
        RECT r = rect(left, top, right, bottom);
        DrawEdge(dc, &r, kind, BF_RECT);
    }
    void line(int x1, int y1, int x2, int y2, COLORREF colour) const {
        // The stock DC pen works like the brush in fill; pen and colour are both put back. LineTo
        // leaves out the end point itself.
        HGDIOBJ old_pen = SelectObject(dc, GetStockObject(DC_PEN));
        COLORREF old_colour = SetDCPenColor(dc, colour);
        MoveToEx(dc, app.scale(x1), app.scale(y1), nullptr);
        LineTo(dc, app.scale(x2), app.scale(y2));
        SetDCPenColor(dc, old_colour);
        SelectObject(dc, old_pen);
    }
    void text(const wchar_t* text, int left, int top, int right, int bottom, HFONT font, COLORREF colour,
              UINT align = DT_LEFT) const {
        // The text stays on one line, centred vertically, and ends in an ellipsis when it is too
        // wide. DT_NOPREFIX shows an ampersand as it is instead of underlining the next letter.
        RECT r = rect(left, top, right, bottom);
        HGDIOBJ old_font = SelectObject(dc, font);
        SetTextColor(dc, colour);
        SetBkMode(dc, TRANSPARENT);
        DrawTextW(dc, text, -1, &r, align | DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX);
        SelectObject(dc, old_font);
    }
    // Draws from back to front, so the order matters: the face fill would cover the caption and
    // the body if it came later. The controls of the pane lie over the white body and paint
    // themselves.
    void pane_frame(const LayoutRect& frame, const wchar_t* caption, bool active, int icon) const {
        const FrameParts parts = frame_parts(frame);
        const int caption_end = parts.caption.x + parts.caption.w;
        fill(frame, face);
        edge(frame, EDGE_RAISED);
        fill(parts.caption, active ? active_caption : inactive_caption);
        line(parts.caption.x, parts.edge_y, caption_end, parts.edge_y,
             active ? active_highlight : inactive_highlight);
        line(parts.caption.x, parts.separator_y, caption_end, parts.separator_y, separator);
        // Without an icon list the caption is still drawn, just without its picture.
        if (HIMAGELIST icons = app.platform.icons.get())
            ImageList_Draw(icons, icon, dc, app.scale(parts.icon_x), app.scale(parts.icon_y),
                           ILD_TRANSPARENT);
        text(caption, parts.title, app.platform.bold.get(), active ? white : ink);
        fill(parts.body, white);
        edge(parts.body, EDGE_SUNKEN);
    }
};

// Tools 1 to 3 of the tooltip, changed only when a cell's place or text has.
void status_tips_update(App& app, const RECT (&cells)[3], const wchar_t* const (&texts)[3]) {
    // This runs with each paint, so what the tooltip was last told is kept and compared. While a
    // reply runs the elapsed time changes, but the cells stay where they are, so a new text is
    // sent and no new rectangle.
    StatusTips& tips = app.shell.status_tips;
    if (!app.controls.tooltip) return;
    for (UINT i = 0; i < 3; ++i) {
        TOOLINFOW tool{};
        tool.cbSize = sizeof tool;
        tool.uFlags = TTF_SUBCLASS;
        tool.hwnd = app.window;
        // These tools are areas of the main window and have the ids 1 to 3, unlike the tools of
        // add_tooltip, whose ids are control handles.
        tool.uId = i + 1;
        tool.rect = cells[i];
        tool.lpszText = const_cast<wchar_t*>(texts[i]);
        if (!tips.added) {
            SendMessageW(app.controls.tooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
        } else {
            if (!EqualRect(&tips.cells[i], &cells[i]))
                SendMessageW(app.controls.tooltip, TTM_NEWTOOLRECTW, 0, reinterpret_cast<LPARAM>(&tool));
            if (wcscmp(tips.texts[i], texts[i]) != 0)
                SendMessageW(app.controls.tooltip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
        }
        // Remembered after the comparison above, which needs the old values. The last character is
        // set because wcsncpy writes no terminator when the text fills its limit.
        tips.cells[i] = cells[i];
        wcsncpy(tips.texts[i], texts[i], status_cell_capacity - 1);
        tips.texts[i][status_cell_capacity - 1] = L'\0';
    }
    // Set after the loop, since the first pass has to add all three tools.
    tips.added = true;
}

// Paints frames, captions, labels and the status bar; the child controls draw themselves. The
// layout is computed anew from shell.W and shell.H, so layout_update must have run for the current
// size.
void paint(App& app, HDC dc) {
    Painter p{app, dc};
    const Layout l = layout_compute(layout_input(app), library_view(app));
    const int active = app.shell.active_pane;
    HFONT regular = app.platform.regular.get(), bold = app.platform.bold.get();

    // Covers the whole surface first. That is why the repaints here are asked for without erasing
    // the background.
    p.fill(0, 0, app.shell.W, app.shell.H, face);
    p.edge(l.toolbar, EDGE_RAISED);
    for (const LayoutRect& r : l.toolbar_separators)
        p.line(r.x, r.y, r.x, r.y + r.h, separator);
    p.text(L"qel-ai", l.brand, bold, accent, DT_RIGHT);

    if (l.left_visible) {
        p.pane_frame(l.explorer_frame, L"Workspace Explorer", active == pane_explorer, 1);
        // The note follows the same flag that current_chat_leave consults, so a failed save stays
        // visible until one succeeds.
        p.text(app.send.draft_unsaved ? L"Unsaved changes" : L"Saved locally", l.saved_note, regular, muted);
    }
    p.pane_frame(l.conversations_frame, L"Conversations", active == pane_conversations, 0);
    const LayoutRect& bar = l.message_bar;
    p.fill(bar, face);
    p.line(bar.x, bar.y, bar.x + bar.w, bar.y, separator);
    p.text(L"Message", l.message_label, regular, ink);
    p.text(L"Ctrl+Enter to send", l.message_hint, regular, muted, DT_RIGHT);

    if (l.right_visible) {
        p.pane_frame(l.properties_frame, L"Properties and Models", active == pane_properties, 7);
        if (l.models_visible) {
            p.fill(l.properties_band, face);
            p.text(L"Model properties", l.properties_title, bold, ink);
        } else {
            p.fill(l.properties_fill, face);
        }
    }
    if (l.output_visible)
        p.pane_frame(l.output_frame, L"Output / Session activity", active == pane_output, 6);

    for (const LayoutRect& cell : l.status_cells)
        p.edge(cell, EDGE_SUNKEN);
    // Without a chat, or without a figure for it, the pointer is null and both context values
    // become 0. The third cell then says "Local session".
    const ChatFigure* figure = app.current ? reply_figure_find(app.send.figures, app.current->id) : nullptr;
    // The values are positional and must stay in the order of StatusInput's fields. The port is
    // read from its box at each paint, so the bar shows what is typed there now.
    const StatusInput status{app.send.busy,
                             app.engine.state == engine_ready,
                             GetTickCount64(),
                             app.send.reply.send_time,
                             app.send.last_reply_seconds,
                             port_box_value(app),
                             app.current ? app.current->history.count : 0,
                             figure ? figure->used : 0,
                             figure ? figure->size : 0};
    wchar_t first[status_cell_capacity], second[status_cell_capacity], third[status_cell_capacity];
    status_cells(status, first, second, third);
    p.text(first, l.status_texts[0], regular, ink);
    p.text(second, l.status_texts[1], regular, muted);
    p.text(third, l.status_texts[2], regular, muted);
    // The tips get the rectangles in pixels, exactly as painted, and the full texts, which the
    // cells may have cut short.
    status_tips_update(app, {p.rect(l.status_cells[0]), p.rect(l.status_cells[1]), p.rect(l.status_cells[2])},
                       {first, second, third});
}

// Turns pixels into layout units, which are pixels at 96 dpi. MulDiv rounds to the nearest: at 144
// dpi, 300 pixels are 200 units. The dpi must not be 0.
int to_layout(const App& app, int device) {
    return MulDiv(device, 96, app.platform.dpi);
}

}  // namespace

// Creates the controls once, before the first layout pass. A new child goes to the bottom of the
// z-order, which is the order dialog navigation follows, so moving a call here also moves its
// control in the Tab order. The icons, fonts and settings used here must be ready before the call.
bool main_window_controls(App& app) {
    Controls& c = app.controls;
    c.new_button = button(app, L"&New", id_new);
    c.load = button(app, L"&Load", id_load);
    c.unload = button(app, L"&Unload", id_unload);
    c.engine_button = button(app, L"&Engine...", id_engine_button);
    c.workspace_list = control_create(app, L"COMBOBOX", L"Workspace",
                                      CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, id_workspace_list);
    c.new_workspace = button(app, L"New...", id_new_workspace);
    c.edit_workspace = button(app, L"Edit...", id_edit_workspace);
    c.tree = control_create(
        app, WC_TREEVIEWW, L"Workspace Explorer",
        TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT | TVS_SHOWSELALWAYS | TVS_EDITLABELS | WS_TABSTOP,
        id_tree);
    if (c.tree) {
        TreeView_SetBkColor(c.tree, white);
        TreeView_SetTextColor(c.tree, ink);
    }
    // The search box and its results are stored with the search, not in Controls, though they are
    // made here like the rest.
    app.search.box = control_create(app, L"EDIT", L"", ES_AUTOHSCROLL | WS_TABSTOP, id_search_box);
    app.search.results = control_create(
        app, WC_LISTVIEWW, L"Search results",
        LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOCOLUMNHEADER | WS_TABSTOP, id_search_results);
    search_controls_prepare(app);
    // The rich edit class exists only once its library is loaded. Otherwise the creation fails and
    // the whole function returns false.
    c.transcript = control_create(app, MSFTEDIT_CLASS, L"",
                                  ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY | WS_VSCROLL | WS_TABSTOP, 0);
    if (c.transcript) {
        SendMessageW(c.transcript, EM_SETBKGNDCOLOR, 0, white);
        SendMessageW(c.transcript, EM_EXLIMITTEXT, 0, transcript_text_limit);
        // With detection off, the control does not turn text into links by itself. The link
        // notifications asked for below then concern text that was given the link format.
        SendMessageW(c.transcript, EM_AUTOURLDETECT, 0, 0);
        // Nothing in the read-only transcript is ever undone; keeping what each change replaced
        // would only cost memory and time.
        SendMessageW(c.transcript, EM_SETUNDOLIMIT, 0, 0);
        // A rich edit control reports only the events named in its mask, so link and drop
        // notifications would not arrive without this.
        SendMessageW(c.transcript, EM_SETEVENTMASK, 0, ENM_LINK | ENM_DROPFILES);
    }
    c.input = control_create(
        app, L"EDIT", L"", ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | WS_VSCROLL | WS_TABSTOP, id_input);
    if (c.input) SendMessageW(c.input, EM_LIMITTEXT, message_box_units, 0);
    c.stop = button(app, L"Stop", id_stop);
    c.attach = button(app, L"&Attach...", id_attach);
    attach_strip_create(app);
    // Files dropped on the message box or the transcript are attached.
    for (HWND target : {c.input, c.transcript})
        if (target) DragAcceptFiles(target, TRUE);
    c.close_tab = button(app, L"x", id_close_tab);
    c.send = button(app, L"&Send", id_send);
    // The toolbar shows the file name with its extension, while the title goes through
    // model_display_name, which takes the extension off.
    wchar_t model_name[settings_path_capacity];
    const wchar_t* slash = wcsrchr(app.settings.model_path, L'\\');
    wcscpy(model_name, slash ? slash + 1 : app.settings.model_path);
    c.model_name = control_create(app, L"EDIT", model_name, ES_AUTOHSCROLL | ES_READONLY | WS_TABSTOP, 0);
    c.model_button = button(app, L"&Model...", id_model_button);
    c.port = control_create(app, L"EDIT", L"8080", ES_NUMBER | WS_TABSTOP, id_port);
    // Five digits are enough for the highest port, 65535, but also let 99999 through. The value
    // therefore has to go through port_box_value before use.
    if (c.port) SendMessageW(c.port, EM_LIMITTEXT, 5, 0);
    // Created empty even if lines were logged earlier. The next log_line finds the lengths
    // different and puts in the whole log.
    c.output = control_create(app, L"EDIT", L"",
                              ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY | WS_VSCROLL | WS_TABSTOP, 0);
    // Replaces the regular font set by control_create.
    if (c.output)
        SendMessageW(c.output, WM_SETFONT, reinterpret_cast<WPARAM>(app.platform.monospace.get()), TRUE);

    c.tabs = control_create(app, WC_TABCONTROLW, L"Conversation views",
                            TCS_OWNERDRAWFIXED | TCS_FIXEDWIDTH | WS_TABSTOP, id_tabs);
    c.library_views = control_create(app, WC_TABCONTROLW, L"Library views",
                                     TCS_OWNERDRAWFIXED | TCS_FIXEDWIDTH | WS_TABSTOP, id_library_views);
    if (c.library_views) {
        int index = 0;
        // A tab's index is its place in this list, so reordering the names changes which index
        // each view has.
        for (const wchar_t* view : {L"Models", L"Generation", L"Library"}) {
            TCITEMW item{};
            item.mask = TCIF_TEXT;
            item.pszText = const_cast<wchar_t*>(view);
            TabCtrl_InsertItem(c.library_views, index++, &item);
        }
    }
    // LVS_SHAREIMAGELISTS keeps the list from destroying its icon list when it is destroyed. The
    // same icons belong to app.platform and serve the tree and the captions too.
    c.models = control_create(
        app, WC_LISTVIEWW, L"Local models",
        LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_SHAREIMAGELISTS | WS_TABSTOP, id_models);
    if (c.models) {
        ListView_SetExtendedListViewStyle(c.models, LVS_EX_FULLROWSELECT | LVS_EX_LABELTIP);
        ListView_SetBkColor(c.models, white);
        ListView_SetTextBkColor(c.models, white);
        ListView_SetTextColor(c.models, ink);
        // These are starting widths; layout_update replaces them with those of the layout.
        add_column(c.models, 0, L"Name", app.scale(174));
        add_column(c.models, 1, L"Size", app.scale(68));
    }
    c.properties =
        control_create(app, WC_LISTVIEWW, L"Model properties",
                       LVS_REPORT | LVS_SINGLESEL | LVS_NOCOLUMNHEADER | WS_TABSTOP, id_properties);
    if (c.properties) {
        ListView_SetExtendedListViewStyle(c.properties,
                                          LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES | LVS_EX_LABELTIP);
        ListView_SetBkColor(c.properties, white);
        ListView_SetTextBkColor(c.properties, white);
        ListView_SetTextColor(c.properties, ink);
        add_column(c.properties, 0, L"Property", app.scale(88));
        add_column(c.properties, 1, L"Value", app.scale(130));
        properties_show(app, nullptr);
    }
    c.generation = control_create(app, WC_LISTVIEWW, L"Generation properties",
                                  LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_TABSTOP, id_generation);
    if (c.generation) {
        ListView_SetExtendedListViewStyle(c.generation, LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
        add_column(c.generation, 0, L"Property", app.scale(124));
        add_column(c.generation, 1, L"Value", app.scale(120));
    }
    c.property_edit = control_create(app, L"EDIT", L"", ES_AUTOHSCROLL | WS_TABSTOP, id_property_edit);
    // control_create makes everything visible, but this box should appear only over a value being
    // edited, so it is hidden at once.
    if (c.property_edit) {
        SendMessageW(c.property_edit, EM_LIMITTEXT, 32, 0);
        ShowWindow(c.property_edit, SW_HIDE);
    }
    wchar_t hint[generation_hint_capacity];
    generation_hint(0, app.settings.generation.thinking, hint);
    c.hint = control_create(app, L"STATIC", hint, 0, 0);
    generation_list_fill(app);
    c.folder_label = control_create(app, L"STATIC", L"Model folder", 0, 0);
    c.folder =
        control_create(app, L"EDIT", app.settings.library_folder, ES_AUTOHSCROLL | WS_TABSTOP, id_folder);
    if (c.folder) SendMessageW(c.folder, EM_LIMITTEXT, 259, 0);
    c.recursive =
        control_create(app, L"BUTTON", L"Include subfolders", BS_AUTOCHECKBOX | WS_TABSTOP, id_recursive);
    if (c.recursive)
        Button_SetCheck(c.recursive, app.settings.library_recursive ? BST_CHECKED : BST_UNCHECKED);
    c.scan = button(app, L"Save and scan", id_scan);
    // Comes after the controls because it skips those that do not exist yet.
    control_metrics_apply(app);

    // Made directly and not through control_create, since a tooltip is a popup window owned by the
    // main window, not a child. It has to exist before the add_tooltip calls below, which
    // otherwise do nothing.
    c.tooltip = CreateWindowExW(
        WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, CW_USEDEFAULT,
        CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, app.window, nullptr, app.platform.instance, nullptr);
    add_tooltip(app, c.new_button, L"New conversation (Ctrl+N)");
    add_tooltip(app, c.load, L"Load the selected local model");
    add_tooltip(app, c.unload, L"Unload the model from memory");
    add_tooltip(app, c.engine_button, L"Choose the local llama.cpp engine");
    add_tooltip(app, c.model_button, L"Choose an existing GGUF file");
    add_tooltip(app, c.stop, L"Stop generation (Escape)");
    add_tooltip(app, c.attach, attach_text_attach_tip);
    add_tooltip(app, c.close_tab, L"Close this tab; saved chat is retained (Ctrl+W)");
    add_tooltip(app, c.new_workspace, L"Create a workspace");
    add_tooltip(app, c.edit_workspace, L"Edit workspace name and system instructions");

    // The window cannot work without these six. Any other control may be missing: its handle stays
    // null, and the helpers that place, show and enable controls pass over it.
    return c.tree && c.transcript && c.input && c.send && c.port && c.output;
}

// Sets sizes that the controls keep in pixels and do not scale themselves, so it must run again
// when the dpi or the icon list changes. Running it twice does no harm.
void control_metrics_apply(App& app) {
    const Controls& c = app.controls;
    if (c.tree) {
        TreeView_SetImageList(c.tree, app.platform.icons.get(), TVSIL_NORMAL);
        TreeView_SetItemHeight(c.tree, app.scale(21));
    }
    if (c.input)
        SendMessageW(c.input, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN,
                     MAKELPARAM(app.scale(7), app.scale(7)));
    if (c.tabs) {
        TabCtrl_SetPadding(c.tabs, app.scale(8), app.scale(3));
        TabCtrl_SetItemSize(c.tabs, app.scale(148), app.scale(23));
    }
    if (c.library_views) {
        TabCtrl_SetPadding(c.library_views, app.scale(7), app.scale(3));
        TabCtrl_SetItemSize(c.library_views, app.scale(87), app.scale(23));
    }
    if (c.models) ListView_SetImageList(c.models, app.platform.icons.get(), LVSIL_SMALL);
}

// Computes the layout from the present window size, then moves and shows each control to match. It
// must run after any change of the pane sizes, the hidden flags, the library view or the
// attachments. A caller that wants to keep a generation value being edited commits it first.
void layout_update(App& app) {
    const Controls& c = app.controls;
    RECT client;
    GetClientRect(app.window, &client);
    // Kept in the shell because painting and the splitters use the same size until the next pass.
    app.shell.W = to_layout(app, client.right - client.left);
    app.shell.H = to_layout(app, client.bottom - client.top);
    Layout l = layout_compute(layout_input(app), library_view(app));

    control_place(app, c.new_button, l.new_button);
    control_place(app, c.load, l.load);
    control_place(app, c.unload, l.unload);
    control_place(app, c.engine_button, l.engine_button);
    control_place(app, c.model_button, l.model_button);
    control_place(app, c.model_name, l.model_name);
    control_place(app, c.port, l.port);
    // The workspace list is hidden in each pass and gets no place, though it exists and its state
    // is kept up to date.
    show(c.workspace_list, false);

    control_place(app, c.new_workspace, l.new_workspace);
    control_place(app, c.edit_workspace, l.edit_workspace);
    control_place(app, c.tree, l.tree);
    // The tree is not in this list: its rectangle and visibility go to search_layout, which places
    // the search in the same pane.
    for (HWND left : {c.new_workspace, c.edit_workspace})
        show(left, l.left_visible);
    search_layout(app, l.search, l.tree, l.left_visible);

    control_place(app, c.tabs, l.tabs);
    control_place(app, c.close_tab, l.close_tab);
    control_place(app, c.transcript, l.transcript);
    // The text keeps 10 layout units from each side. The rectangle is taken from the client area,
    // so this has to follow the placing of the control.
    if (c.transcript) {
        RECT inner;
        GetClientRect(c.transcript, &inner);
        InflateRect(&inner, -app.scale(10), -app.scale(10));
        SendMessageW(c.transcript, EM_SETRECT, 0, reinterpret_cast<LPARAM>(&inner));
    }
    control_place(app, c.input, l.input);
    control_place(app, c.send, l.send);
    control_place(app, c.stop, l.stop);
    control_place(app, c.attach, l.attach);
    control_place(app, app.send.attach.strip, l.chips);
    // The strip of attachments is shown only when the layout gives it a height, so an empty one
    // leaves no trace.
    show(app.send.attach.strip, l.chips.h > 0);

    control_place(app, c.library_views, l.library_views);
    control_place(app, c.models, l.models);
    set_columns(app, c.models, l.models_columns);
    control_place(app, c.properties, l.properties);
    set_columns(app, c.properties, l.properties_columns);
    control_place(app, c.folder_label, l.folder_label);
    control_place(app, c.folder, l.folder);
    control_place(app, c.recursive, l.recursive);
    control_place(app, c.scan, l.scan);
    control_place(app, c.generation, l.generation);
    set_columns(app, c.generation, l.generation_columns);
    control_place(app, c.hint, l.hint);
    show(c.library_views, l.right_visible);
    // Each group has its own flag from the layout, so the flags decide which controls of the pane
    // are seen; the places are set for the hidden ones too.
    for (HWND models_view : {c.models, c.properties})
        show(models_view, l.models_visible);
    for (HWND generation_view : {c.generation, c.hint})
        show(generation_view, l.generation_visible);
    for (HWND library_view_control : {c.folder_label, c.folder, c.recursive, c.scan})
        show(library_view_control, l.library_visible);

    control_place(app, c.output, l.output_log);
    show(c.output, l.output_visible);

    // A generation value being edited is abandoned, not saved.
    show(c.property_edit, false);
    // -1 means that no row is being edited. It goes with hiding the box: a row left set would
    // refer to an edit that can no longer be seen.
    app.library.edit_row = -1;
    InvalidateRect(app.window, nullptr, FALSE);
}

// BeginPaint also marks the area as painted. Without the pair of calls the system would go on
// sending WM_PAINT.
LRESULT on_paint(App& app) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(app.window, &ps);
    paint(app, dc);
    EndPaint(app.window, &ps);
    return 0;
}

// Controls are picked by handle and not by message, because a read-only edit box such as the model
// name asks for its colours as a static control does. The text background must match the brush, or
// the text would stand on patches of another colour. The brushes stay the platform's and are not
// handed over.
LRESULT on_control_colour(App& app, HDC dc, HWND control) {
    const Controls& c = app.controls;
    bool white_control = false;
    for (HWND w : {c.input, c.model_name, c.port, c.output, c.tree, c.folder, app.search.box})
        if (control == w) white_control = true;
    SetTextColor(dc, ink);
    SetBkColor(dc, white_control ? white : face);
    return reinterpret_cast<LRESULT>(white_control ? app.platform.white_brush.get()
                                                   : app.platform.face_brush.get());
}

// True means that the cursor has been set and the default handling must not replace it. False
// leaves the cursor to the default, as outside the client area or away from a splitter.
bool on_set_cursor(App& app, LPARAM lparam) {
    if (LOWORD(lparam) != HTCLIENT) return false;
    // The message carries no position, so the pointer is asked for in screen coordinates and
    // converted to the window's.
    POINT point;
    GetCursorPos(&point);
    ScreenToClient(app.window, &point);
    int splitter = splitter_hit_test(layout_input(app), to_layout(app, point.x), to_layout(app, point.y));
    if (splitter == splitter_none) return false;
    SetCursor(LoadCursorW(nullptr, splitter == splitter_output ? IDC_SIZENS : IDC_SIZEWE));
    return true;
}

// Starts a drag only when the pointer is on a splitter.
void on_button_down(App& app, LPARAM lparam) {
    int x = to_layout(app, GET_X_LPARAM(lparam)), y = to_layout(app, GET_Y_LPARAM(lparam));
    int splitter = splitter_hit_test(layout_input(app), x, y);
    if (splitter == splitter_none) return;
    // Has to come before the drag: each move runs layout_update, which would abandon the value
    // being edited.
    pending_edits_commit(app);
    app.shell.splitter_drag = splitter;
    // With the capture, moves and the release reach the window even when the pointer passes over a
    // child control or leaves the window.
    SetCapture(app.window);
}

void on_mouse_move(App& app, LPARAM lparam) {
    if (app.shell.splitter_drag == splitter_none) return;
    int x = to_layout(app, GET_X_LPARAM(lparam)), y = to_layout(app, GET_Y_LPARAM(lparam));
    // The pointer's position becomes a new pane size in layout units, and just the setting of the
    // dragged splitter takes it. The layout follows at once, but nothing is written to the
    // settings file until the button is released.
    int value = splitter_drag_value(layout_input(app), app.shell.splitter_drag, x, y);
    if (app.shell.splitter_drag == splitter_left) app.settings.left = value;
    if (app.shell.splitter_drag == splitter_right) app.settings.right = value;
    if (app.shell.splitter_drag == splitter_output) app.settings.output = value;
    layout_update(app);
}

// Without a drag the release is ignored, so an ordinary click on the window writes no settings.
void on_button_up(App& app) {
    if (app.shell.splitter_drag == splitter_none) return;
    // Cleared before the capture is released, because ReleaseCapture sends the message for
    // on_capture_changed while it runs.
    app.shell.splitter_drag = splitter_none;
    ReleaseCapture();
    settings_save_layout(app);
}

// Ends a drag also when the capture is taken away without a button release, so that later moves do
// not go on resizing. The size reached stays in app.settings.
void on_capture_changed(App& app) {
    app.shell.splitter_drag = splitter_none;
}

// Repaints the status strip alone. paint() still runs in full, but its drawing is clipped to this
// area, so the panes do not flicker.
void status_invalidate(App& app) {
    const LayoutRect strip = layout_compute(layout_input(app), library_view(app)).status_strip;
    RECT r = {app.scale(strip.x), app.scale(strip.y), app.scale(strip.x + strip.w),
              app.scale(strip.y + strip.h)};
    InvalidateRect(app.window, &r, FALSE);
}

void pane_toggle(App& app, int id) {
    // Any id other than the left and right toggles means the output pane, so call this with one of
    // the three toggle ids only.
    bool* hidden = id == id_toggle_left    ? &app.settings.hide_left
                   : id == id_toggle_right ? &app.settings.hide_right
                                           : &app.settings.hide_output;
    // Not before hiding the output: that layout pass abandons a generation edit in progress.
    if (id != id_toggle_output) generation_edit_commit(app);
    *hidden = !*hidden;
    // The flag is changed before this, since the layout reads it, and the settings are saved after
    // it.
    layout_update(app);
    settings_save_layout(app);
}

// The edit is committed first for the same reason as in pane_toggle: the layout pass would drop
// it. Sizes and hidden flags go back to their defaults, are applied and saved, and then the
// window's own placement is reset.
void layout_reset(App& app) {
    generation_edit_commit(app);
    app.settings.hide_left = app.settings.hide_right = app.settings.hide_output = false;
    app.settings.left = layout_default_left;
    app.settings.right = layout_default_right;
    app.settings.output = layout_default_output;
    layout_update(app);
    settings_save_layout(app);
    window_placement_reset(app);
}

// Width and height are differences of scaled edges, as in Painter::rect, so a control meets the
// frame painted around it at any dpi. A control that was not created is skipped.
void control_place(const App& app, HWND control, const LayoutRect& r) {
    if (!control) return;
    MoveWindow(control, app.scale(r.x), app.scale(r.y), app.scale(r.x + r.w) - app.scale(r.x),
               app.scale(r.y + r.h) - app.scale(r.y), TRUE);
}

// The pointer is null as long as nothing has been stored for the window, so callers that may run
// early, such as child_subclass, must check it.
App* app_of(HWND window) {
    return reinterpret_cast<App*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}
