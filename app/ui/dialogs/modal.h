// What the program's dialogs share: a window class of their own for as long as they run, a frame
// centred over the main window, controls placed in layout units, their state kept with the window,
// and a modal message loop.
#pragma once

#include "app/ui/app.h"

// Registers `class_name` and creates its window, `width` x `height` layout units of client area,
// centred over the main window, with square corners. Null when either step fails; the class is
// then unregistered again.
HWND modal_window_create(App& app, const wchar_t* class_name, WNDPROC procedure, HBRUSH background,
                         const wchar_t* title, int width, int height, void* state);
// A child control in layout units. A negative id marks a control its dialog picks out while
// creating it; the window itself gets id 0, like any other unnamed control.
struct ModalChild {
    const wchar_t* class_name;
    const wchar_t* text;
    int id;
    int x, y, w, h;
    DWORD style;
};
// The control made and visible, in the interface font and without visual styles.
HWND modal_control(App& app, HWND parent, const ModalChild& child);
// The state passed to modal_window_create, kept with the window from WM_NCCREATE on; null for the
// few messages that come before.
template <typename State>
State* modal_state(HWND window, UINT message, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    return reinterpret_cast<State*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

// Shows the window with the main window disabled, gives `focus` the keyboard focus and takes
// messages until `done` is set or a quit request comes; then destroys the window and unregisters
// its class. A quit request is posted again afterwards, so the main loop ends too.
void modal_window_run(App& app, HWND window, const wchar_t* class_name, HWND focus, const bool& done);
