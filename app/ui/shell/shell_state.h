// The shell's share of the run: the main window's controls, the layout's size, the active pane, a
// splitter being dragged, and the output log.
#pragma once

#include "app/ui/shell/status.h"

#include <windows.h>

#include <cstddef>

inline constexpr size_t output_log_capacity = 8192;

enum Timer : UINT_PTR { timer_monitor = 1, timer_status = 2, timer_draft = 3, timer_search = 4 };

enum Pane : int { pane_explorer = 0, pane_conversations = 1, pane_properties = 2, pane_output = 3 };

// The main window's children, made by the shell; the search box and its results are the search's.
struct Controls {
    HWND new_button, load, unload, engine_button, workspace_list, new_workspace, edit_workspace, tree;
    HWND transcript, input, stop, close_tab, send, model_name, model_button, port, output;
    HWND tabs, library_views, models, properties, generation, property_edit, hint, folder_label, folder;
    HWND recursive, scan;
    HWND attach;
    HWND tooltip;
};

// The status bar's cells as tooltips: each cell's whole text, which a narrow cell cuts short.
struct StatusTips {
    bool added;
    RECT cells[3];
    wchar_t texts[3][status_cell_capacity];
};

struct ShellState {
    int W = 0, H = 0;  // the client area in layout units
    int active_pane = pane_conversations;
    int splitter_drag = 0;  // a Splitter
    HWND hovered = nullptr;
    StatusTips status_tips{};
    wchar_t log[output_log_capacity] = L"";
    size_t log_length = 0;
    bool leave_asked = false;  // the question whether to leave an unsaved chat is open
};
