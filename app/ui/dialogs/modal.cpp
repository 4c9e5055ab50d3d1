/*
 * Builds a dialog from a table of controls and runs it as a modal window without a dialog
 * template. The constructor registers the class and creates window and children, the caller then
 * fills the controls, and run() shows the window and takes messages until the dialog's flag is
 * set. The window is gone after run(), so the caller must have read its controls by then.
 */
#include "app/ui/dialogs/modal.h"

#include "app/ui/style/style.h"

#include <uxtheme.h>

namespace {

constexpr DWORD frame_style = WS_CAPTION | WS_SYSMENU;

}  // namespace

Modal::Modal(App& app, const ModalSpec& spec, std::span<const ModalChild> children, void* state)
    : app_(app),
      class_name_(spec.class_name),
      face_(qel::colorref(spec.face)),
      face_brush_(CreateSolidBrush(qel::colorref(spec.face))) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = spec.procedure;
    window_class.hInstance = app.platform.instance;
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = face_brush_.get();
    window_class.lpszClassName = spec.class_name;
    // Leaves the window null, which tells the caller to stop and the destructor that there is
    // nothing to undo.
    if (!RegisterClassExW(&window_class)) return;

    RECT frame = {0, 0, app.scale(spec.width), app.scale(spec.height)};
    // The spec gives the client area, so the caption and borders are added before the window is
    // centred.
    AdjustWindowRect(&frame, frame_style, FALSE);
    RECT owner{};
    GetWindowRect(app.window, &owner);
    const int frame_width = frame.right - frame.left, frame_height = frame.bottom - frame.top;
    const int x = owner.left + (owner.right - owner.left - frame_width) / 2;
    // Half the difference in size goes on each side: a frame 616 wide over an owner from 100 to
    // 1300 starts at 100 + (1200 - 616) / 2 = 392.
    const int y = owner.top + (owner.bottom - owner.top - frame_height) / 2;
    window_ = CreateWindowExW(WS_EX_DLGMODALFRAME, spec.class_name, spec.title, frame_style, x, y,
                              frame_width, frame_height, app.window, nullptr, app.platform.instance, state);
    if (!window_) {
        UnregisterClassW(spec.class_name, app.platform.instance);
        return;
    }
    window_frame_style(window_);
    for (const ModalChild& child : children) {
        const int id = child.id < 0 ? 0 : child.id;
        HWND control = CreateWindowExW(
            0, child.class_name, child.text, WS_CHILD | WS_VISIBLE | child.style, app.scale(child.x),
            app.scale(child.y), app.scale(child.w), app.scale(child.h), window_,
            reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), app.platform.instance, nullptr);
        if (!control) continue;
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(app.platform.regular.get()), TRUE);
        SetWindowTheme(control, L"", L"");
        // The id is stored as the table has it, so a negative one can still be looked up although
        // the window got 0. A control that could not be made is left out, and control() gives null
        // for it.
        controls_.emplace_back(child.id, control);
    }
}

Modal::~Modal() {
    // Null also after run(), which has destroyed the window and unregistered the class itself.
    if (!window_) return;
    DestroyWindow(window_);
    UnregisterClassW(class_name_, app_.platform.instance);
}

HWND Modal::control(int id) const {
    for (const auto& [child_id, control] : controls_)
        if (child_id == id) return control;
    return nullptr;
}

// `done` must be the variable that the window procedure sets. It is read again after each message,
// which a copy would not allow.
void Modal::run(HWND focus, const bool& done) {
    EnableWindow(app_.window, FALSE);
    ShowWindow(window_, SW_SHOW);
    SetFocus(focus);

    MSG message;
    bool quit = false;
    int quit_code = 0;
    while (!done) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) {
            quit = true;
            quit_code = static_cast<int>(message.wParam);
            break;
        }
        // GetMessageW reports an error with -1, and `message` then holds nothing to dispatch.
        if (got == -1) break;
        // Handles Tab, Enter and Esc between the controls. What it has processed must not be
        // dispatched again.
        if (IsDialogMessageW(window_, &message)) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // Enabled before the dialog is destroyed; otherwise Windows could not activate the main window
    // and might bring another program's window forward.
    EnableWindow(app_.window, TRUE);
    DestroyWindow(window_);
    window_ = nullptr;
    SetActiveWindow(app_.window);
    UnregisterClassW(class_name_, app_.platform.instance);
    if (quit) PostQuitMessage(quit_code);
}

LRESULT modal_static_colour(const Modal& modal, HDC dc, uint32_t ink) {
    SetTextColor(dc, qel::colorref(ink));
    // The face is already a COLORREF, while the ink is still 0x00RRGGBB. The background colour
    // fills behind the letters and the returned brush the rest of the control, so both must match.
    // The brush stays the property of the Modal.
    SetBkColor(dc, modal.face());
    return reinterpret_cast<LRESULT>(modal.face_brush());
}
