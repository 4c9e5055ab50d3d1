// The state of qel-ai: one record for the whole run, owned by the user-interface thread, reached by
// the window procedure through the window's user data and by start-up and shut-down directly. Each
// room of the window keeps its state in one member; the shell made the window and its controls.
#pragma once

#include "app/engine/engine.h"
#include "app/storage/storage.h"
#include "app/ui/common/ids.h"
#include "app/ui/chats/chats.h"
#include "app/ui/export/export.h"
#include "app/ui/library/library.h"
#include "app/ui/placement/placement.h"
#include "app/ui/search/search.h"
#include "app/ui/send/send.h"
#include "app/ui/settings/settings.h"
#include "app/ui/shell/engine_host.h"
#include "app/ui/shell/shell_state.h"
#include "app/ui/style/gdi.h"
#include "app/ui/style/palette.h"
#include "app/ui/transcript/transcript.h"
#include "win/unique.h"

#include <windows.h>

// The process and the look of its controls at the window's dpi.
struct Platform {
    HINSTANCE instance = nullptr;
    int dpi = 96;
    qel::UniqueModule rich_edit;
    qel::UniqueBrush face_brush;
    qel::UniqueBrush white_brush;
    qel::UniqueFont regular;
    qel::UniqueFont monospace;
    qel::UniqueFont bold;
    qel::UniqueImageList icons;
};

class App {
public:
    App() : host(*this) {}

    Platform platform;
    AppSettings settings{};
    StorageRoot storage{};
    UniqueChat current;
    EngineMonitor engine;
    AppEngineHost host;

    // The main window and its controls.
    HWND window = nullptr;
    Controls controls{};

    // The rooms.
    ShellState shell;
    TranscriptState transcript;
    SendState send;
    ChatsState chats;
    LibraryState library;
    SearchState search;
    ExportState exporting{};

    int scale(int value) const { return MulDiv(value, platform.dpi, 96); }
};
