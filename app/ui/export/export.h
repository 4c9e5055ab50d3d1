// Exporting every chat into a folder the user picks, one subfolder per workspace and one Markdown
// file per chat, written by a worker thread while the window goes on working.
#pragma once

#include "win/unique.h"

#include <windows.h>

#include <cstdint>

class App;

// The window's share of the export: `running`, `thread` and `total` belong to the user-interface
// thread; `cancel` is touched by both threads, always atomically.
struct ExportState {
    bool running;
    volatile LONG cancel;
    qel::UniqueHandle thread;  // kept to wait for a cancelled worker at shut-down
    uint64_t total;            // chats in the snapshot the worker was given
};

// What msg_export carries in wParam.
enum ExportReport : WPARAM {
    export_progress = 0,  // lParam: the chats dealt with so far
    export_finished = 1,  // lParam: the worker's ExportJob, the receiver's to free
};

// File > Export chat: the chat as Markdown in a file the user picks; the current chat or any other.
void chat_export(App& app, const char* chat_id);
// Asks for a folder, then starts the worker; refused while one runs.
void chats_export_all(App& app);
void on_export_report(App& app, WPARAM kind, LPARAM value);
// The window is closing: the worker stops before its next chat and posts nothing more.
void export_cancel(ExportState* state);
// Shut-down: waits a little for a cancelled worker, so it does not end halfway through a file.
void export_wait(ExportState* state);
