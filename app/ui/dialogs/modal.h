// What the program's dialogs share: a window class of their own for as long as they run, a frame
// centred over the main window, a face of one colour, controls placed in layout units, their state
// kept with the window, and a modal message loop.
#pragma once

#include "app/ui/app.h"
#include "app/ui/style/palette.h"

#include <span>
#include <vector>

// A child control in layout units. A negative id marks a control its dialog picks out while
// creating it; the window itself gets id 0, like any other unnamed control.
struct ModalChild {
    const wchar_t* class_name;
    const wchar_t* text;
    int id;
    int x, y, w, h;
    DWORD style;
};

struct ModalSpec {
    const wchar_t* class_name;
    const wchar_t* title;
    WNDPROC procedure;
    uint32_t face;      // 0x00RRGGBB
    int width, height;  // client area, layout units
};

// One dialog from its start to its end. The constructor registers the class and makes the window,
// centred over the main window with square corners, and every child in the interface font without
// visual styles; `state` is kept with the window (see modal_state). When the window could not be
// made, window() is null and the class is unregistered again.
class Modal {
public:
    Modal(App& app, const ModalSpec& spec, std::span<const ModalChild> children, void* state);
    ~Modal();
    Modal(const Modal&) = delete;
    Modal& operator=(const Modal&) = delete;

    HWND window() const { return window_; }
    // The child made for the row of `children` with this id; null when there is none.
    HWND control(int id) const;
    HBRUSH face_brush() const { return face_brush_.get(); }
    COLORREF face() const { return face_; }
    // Shows the window with the main window disabled, gives `focus` the keyboard focus and takes
    // messages until `done` is set or a quit request comes; then destroys the window. A quit request
    // is posted again afterwards, so the main loop ends too.
    void run(HWND focus, const bool& done);

private:
    App& app_;
    const wchar_t* class_name_;
    COLORREF face_;
    qel::UniqueBrush face_brush_;
    HWND window_ = nullptr;
    std::vector<std::pair<int, HWND>> controls_;
};

// The state passed to Modal, kept with the window from WM_NCCREATE on; null for the few messages
// that come before.
template <typename State>
State* modal_state(HWND window, UINT message, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    return reinterpret_cast<State*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

// WM_CTLCOLORSTATIC of a dialog: `ink` on its face.
LRESULT modal_static_colour(const Modal& modal, HDC dc, uint32_t ink);
