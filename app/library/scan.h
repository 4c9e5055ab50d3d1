// The model folder scan: a worker thread walks one folder (and optionally its subfolders) under
// fixed limits, reads each .gguf file's header, sorts the entries by name and posts the whole
// result to the main window, which owns it from then on.
#pragma once

#include "app/library/gguf.h"

#include <windows.h>

inline constexpr uint32_t scan_entry_capacity = 512;
inline constexpr uint32_t scan_folder_limit = 4096;
inline constexpr int scan_depth_limit = 24;
inline constexpr size_t scan_summary_capacity = 128;

inline constexpr wchar_t scan_text_no_folder[] = L"Enter a local model folder in Library settings.";
inline constexpr wchar_t scan_text_out_of_memory[] = L"Cannot scan: out of memory.";
inline constexpr wchar_t scan_text_started[] = L"Reading local model headers...";
inline constexpr wchar_t scan_text_no_thread[] = L"Cannot start model scan.";

struct ScanResult {
    ModelEntry entries[scan_entry_capacity];  // the first `count`, sorted by name
    uint32_t count;
    uint32_t skipped;  // unreadable folders, over-long paths, unreadable .gguf files
    uint32_t folders_listed;
    int32_t limit_reached;
};

// One per scan, on the heap: the user-interface thread's until the worker starts, then the
// worker's until it posts it, then the receiver's, which frees it with scan_job_free.
struct ScanJob {
    HWND window;
    wchar_t folder[model_path_capacity];
    int32_t recursive;
    ScanResult result;
    volatile LONG* cancel;  // the main window's cancel flag, which outlives every worker
};

// The main window's share of the scan: `running` belongs to the user-interface thread; `cancel` is
// touched by both threads, always atomically.
struct ScanControl {
    bool running;
    volatile LONG cancel;
};

enum class ScanLaunch { started, already_running, no_folder, out_of_memory, no_thread };

void model_scan(ScanResult* result, const wchar_t* folder, bool recursive, volatile LONG* cancel);

// Starts a worker for `folder` that posts msg_scan_finished to `window`. The caller reports the
// outcome (scan_launch_text) and keeps the "Save and scan" button disabled while started.
ScanLaunch model_scan_launch(ScanControl* control, HWND window, const wchar_t* folder, bool recursive);
const wchar_t* scan_launch_text(ScanLaunch launch);
// The worker's routine: scans, then posts the job, or frees it when cancelled or the post fails.
DWORD WINAPI model_scan_worker(void* job);
// The receiver's half: the scan has ended.
void model_scan_finished(ScanControl* control);
// Asks a running worker to stop at its next check and to post nothing.
void model_scan_cancel(ScanControl* control);
void scan_job_free(ScanJob* job);

// "N local files. M unreadable or skipped." (or "1 local file."), and " Scan limit reached." when a
// limit was hit.
void scan_summary(const ScanResult& result, wchar_t (&out)[scan_summary_capacity]);
