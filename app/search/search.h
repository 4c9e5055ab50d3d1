// Searching the titles and stored text of every chat on a worker thread: the window hands over a
// snapshot of its chat index, the worker reads each chat file itself and posts the ordered hits.
#pragma once

#include "app/search/search_rules.h"
#include "app/storage/rules.h"

#include <windows.h>

#include <string>
#include <vector>

inline constexpr size_t search_root_capacity = 260;

// One chat of the index as the window knew it when the search began.
struct SearchEntry {
    char id[storage_id_capacity];
    char workspace[storage_id_capacity];
    std::wstring title;  // as shown
};

// One per search, on the heap: the window's until the worker starts, then the worker's until it
// posts it, then the receiver's, which deletes it in every case.
struct SearchJob {
    HWND window = nullptr;
    LONG generation = 0;
    volatile LONG* latest = nullptr;  // the window's newest generation; an older job stops early
    wchar_t root[search_root_capacity] = L"";
    std::wstring query;  // trimmed, not yet folded
    std::vector<SearchEntry> entries;
    std::vector<SearchHit> hits;  // most recently changed first
    uint32_t unreadable = 0;      // chat files that could not be read or parsed
    bool stopped = false;         // a newer search took over before this one ended
};

// Case folded for comparison in the user's locale, one unit for one unit; false when the text
// cannot be mapped.
bool search_fold(std::wstring* text);

// The whole search, on the calling thread.
void search_run(SearchJob* job);
// Starts a worker that runs `job` and posts msg_search_result; false (the job still the caller's)
// when no thread could be made.
bool search_launch(SearchJob* job);
