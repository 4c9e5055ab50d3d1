#include "app/ui/dialogs/modal.h"

#include <dwmapi.h>
#include <uxtheme.h>

namespace {

constexpr DWORD frame_style = WS_CAPTION | WS_SYSMENU;
constexpr DWORD corner_attribute = 33;  // DWMWA_WINDOW_CORNER_PREFERENCE, Windows 11
constexpr int square_corners = 1;

}  // namespace

HWND modal_window_create(App& app, const wchar_t* class_name, WNDPROC procedure, HBRUSH background,
                         const wchar_t* title, int width, int height, void* state) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = app.instance;
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = background;
    window_class.lpszClassName = class_name;
    if (!RegisterClassExW(&window_class)) return nullptr;

    RECT frame = {0, 0, app.scale(width), app.scale(height)};
    AdjustWindowRect(&frame, frame_style, FALSE);
    RECT owner{};
    GetWindowRect(app.window, &owner);
    const int frame_width = frame.right - frame.left, frame_height = frame.bottom - frame.top;
    const int x = owner.left + (owner.right - owner.left - frame_width) / 2;
    const int y = owner.top + (owner.bottom - owner.top - frame_height) / 2;
    HWND window = CreateWindowExW(WS_EX_DLGMODALFRAME, class_name, title, frame_style, x, y, frame_width,
                                  frame_height, app.window, nullptr, app.instance, state);
    if (!window) {
        UnregisterClassW(class_name, app.instance);
        return nullptr;
    }
    DwmSetWindowAttribute(window, corner_attribute, &square_corners, sizeof square_corners);
    return window;
}

HWND modal_control(App& app, HWND parent, const ModalChild& child) {
    const int id = child.id < 0 ? 0 : child.id;
    HWND control =
        CreateWindowExW(0, child.class_name, child.text, WS_CHILD | WS_VISIBLE | child.style,
                        app.scale(child.x), app.scale(child.y), app.scale(child.w), app.scale(child.h),
                        parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), app.instance, nullptr);
    if (!control) return nullptr;
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(app.regular), TRUE);
    SetWindowTheme(control, L"", L"");
    return control;
}

void modal_window_run(App& app, HWND window, const wchar_t* class_name, HWND focus, const bool& done) {
    EnableWindow(app.window, FALSE);
    ShowWindow(window, SW_SHOW);
    SetFocus(focus);

    MSG message;
    bool quit = false;
    int quit_code = 0;
    while (!done) {
        BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) {
            quit = true;
            quit_code = static_cast<int>(message.wParam);
            break;
        }
        if (got == -1) break;
        if (IsDialogMessageW(window, &message)) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    EnableWindow(app.window, TRUE);
    DestroyWindow(window);
    SetActiveWindow(app.window);
    UnregisterClassW(class_name, app.instance);
    if (quit) PostQuitMessage(quit_code);
}
