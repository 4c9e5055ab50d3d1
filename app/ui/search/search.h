// Find in chats: the search box over the Workspace Explorer and the result list that stands in for
// the tree while it holds results.
#pragma once

#include "app/search/search.h"

#include <windows.h>

#include <commctrl.h>

#include <string>
#include <vector>

class App;
struct LayoutRect;

// What a result row opens: the chat, the turn of its first match (-1: the title) and the versions to
// choose to show it.
struct SearchRow {
    char id[storage_id_capacity];
    int32_t turn;
    std::vector<VersionChoice> path;
};

struct SearchState {
    HWND box = nullptr;
    HWND results = nullptr;
    bool shown = false;            // the results stand in for the tree
    bool running = false;          // a worker has the newest job or an older one
    bool waiting = false;          // a newer query waits for that worker to end
    bool clearing = false;         // the box is being emptied by the program
    volatile LONG generation = 0;  // the newest job's number; a worker holding another stops
    std::wstring query;            // what the rows shown were found with
    std::vector<SearchRow> rows;
};

// The box's cue and limit and the list's column, once both controls exist.
void search_controls_prepare(App& app);
// Places the box and the list (in the tree's place) and shows the one of tree and list that is due.
void search_layout(App& app, const LayoutRect& box, const LayoutRect& tree, bool visible);
// Ctrl+F and Edit > Find in chats: the Explorer shown and the box focused with its text selected.
void search_focus(App& app);
void search_box_changed(App& app);
void search_timer(App& app);
// Enter, Escape and Down in the box, Enter and Escape in the list; true when the key was taken.
bool search_route_key(App& app, const MSG& message);
LRESULT search_results_notify(App& app, const NMHDR* header);
void on_search_finished(App& app, SearchJob* job);
// The chats changed under the results shown (one deleted or renamed): the query runs again.
void search_refresh(App& app);
// Back to the tree, as Escape does, without moving the focus.
void search_end(App& app);
// The window is closing: a running worker stops at its next file and posts nothing that matters.
void search_cancel(App& app);
