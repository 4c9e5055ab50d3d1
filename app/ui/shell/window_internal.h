// Shared by the main window's sources only: the message handlers of the surface.
#pragma once

#include "app/ui/app.h"

// The sizes, margins and icon lists of the controls that follow the dpi.
void control_metrics_apply(App& app);
LRESULT on_paint(App& app);
LRESULT on_control_colour(App& app, HDC dc, HWND control);
bool on_set_cursor(App& app, LPARAM lparam);
void on_button_down(App& app, LPARAM lparam);
void on_mouse_move(App& app, LPARAM lparam);
void on_button_up(App& app);
void on_capture_changed(App& app);
LRESULT CALLBACK main_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
