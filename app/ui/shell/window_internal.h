// Shared by the shell's own sources: the window procedure's parts, the routing of commands and keys,
// the menus, and the surface's handlers.
#pragma once

#include "app/ui/app.h"
#include "app/ui/common/command_state.h"
#include "app/ui/placement/placement_rules.h"

inline constexpr wchar_t main_window_title[] = L"qel-ai";

// The App a window of the program keeps in its user data, from WM_NCCREATE on.
App* app_of(HWND window);

// Routing.
void on_command(App& app, int id, int code);
// The keyboard shortcuts, asked before dialog navigation; true when one took the message.
bool message_loop_route(App& app, const MSG& message);
LRESULT CALLBACK main_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// The menu bar, and the items of a menu about to open enabled or grayed by the state.
HMENU menu_bar_build();
void menu_states_apply(App& app, HMENU menu);

// The shell's own commands.
void about_show(App& app);
void value_copy(App& app);
void pane_toggle(App& app, int id);
void layout_reset(App& app);

// The main window and its surface.
bool main_window_register(App& app);
HWND main_window_create(App& app, const ScreenRect& normal);
bool main_window_controls(App& app);  // false when a required control is missing
LRESULT on_paint(App& app);
LRESULT on_control_colour(App& app, HDC dc, HWND control);
bool on_set_cursor(App& app, LPARAM lparam);
void on_button_down(App& app, LPARAM lparam);
void on_mouse_move(App& app, LPARAM lparam);
void on_button_up(App& app);
void on_capture_changed(App& app);
// The status bar's strip, to repaint its figures.
void status_invalidate(App& app);
