// The main window on the user's screens: where it opens, the place it is given back at the next
// start, and what follows when it moves to a monitor of another dpi.
#pragma once

#include "app/ui/placement/placement_rules.h"

#include <windows.h>

class App;

// Where the window opens and at which dpi: the saved place when it still lies on a monitor,
// otherwise the usual size fitted to the work area of the monitor under the pointer.
struct WindowStart {
    ScreenRect normal;
    bool maximised;
    int dpi;
};
WindowStart window_start(const wchar_t* settings_path);

// [window] in settings.ini: the normal rectangle, the dpi it was taken at and whether it was
// maximised; a window closed while minimised comes back normal.
void window_placement_save(App& app);
// Forgets the saved place and fits the window to the work area of its monitor again.
void window_placement_reset(App& app);

// The fonts and icons at app.dpi; those they replace are handed to the controls first, then freed.
void dpi_resources_build(App& app);
// WM_DPICHANGED: the new dpi's fonts, icons and control metrics, the suggested rectangle, a new layout.
void on_dpi_changed(App& app, int dpi, const RECT& suggested);
