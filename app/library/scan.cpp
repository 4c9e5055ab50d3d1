/*
 * Walks a folder tree, reads the header of each .gguf file it meets within fixed limits, and sorts
 * what it read by name. model_scan does this on the calling thread; model_scan_launch wraps it in
 * a heap job for a worker thread, which posts the job back or frees it. The two threads share only
 * the cancel flag, which the walk polls before each folder and each entry. The running flag bars a
 * second launch until model_scan_finished clears it, so the receiver of the job must call that.
 */
#include "app/library/scan.h"

#include "app/messages.h"
#include "win/unique.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <new>

namespace {

constexpr size_t folder_path_limit = 256;
// The backslash between the two is not counted, so the longest path built is 258 characters and
// its terminator.
constexpr size_t joined_path_limit = 257;  // folder and entry name together

struct Walk {
    ScanResult* result;
    bool recursive;
    volatile LONG* cancel;
};

bool cancelled(const Walk& walk) {
    // Exchanging 0 for 0 leaves the flag as it is: this is an atomic read.
    return InterlockedCompareExchange(walk.cancel, 0, 0) != 0;
}

wchar_t fold(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

// A to Z equal to a to z; every other character by its code unit.
int compare_names(const void* a, const void* b) {
    const wchar_t* x = static_cast<const ModelEntry*>(a)->name;
    const wchar_t* y = static_cast<const ModelEntry*>(b)->name;
    for (;; ++x, ++y) {
        wchar_t cx = fold(*x), cy = fold(*y);
        if (cx != cy) return cx < cy ? -1 : 1;
        if (cx == 0) return 0;
    }
}

void walk_folder(const Walk& walk, const wchar_t* folder, int depth) {
    ScanResult* result = walk.result;
    if (cancelled(walk)) return;
    // Depth 0 is the chosen folder, so folders up to 24 levels below it are listed. A full result
    // also stops each later subfolder here, before it is listed, while the loops of the folders
    // above run on without adding entries.
    if (depth > scan_depth_limit || result->folders_listed >= scan_folder_limit ||
        result->count >= scan_entry_capacity) {
        result->limit_reached = 1;
        return;
    }
    if (wcslen(folder) > folder_path_limit) {
        ++result->skipped;
        return;
    }
    ++result->folders_listed;

    wchar_t pattern[model_path_capacity];
    _snwprintf(pattern, model_path_capacity, L"%ls\\*", folder);
    // _snwprintf writes no terminator when the text fills the buffer, so the last unit is set by
    // hand.
    pattern[model_path_capacity - 1] = L'\0';
    WIN32_FIND_DATAW entry;
    qel::UniqueFind listing(FindFirstFileW(pattern, &entry));
    if (!listing) {
        ++result->skipped;
        return;
    }
    do {
        if (cancelled(walk)) break;
        // Junctions and symbolic links are never followed, nor counted.
        if (wcscmp(entry.cFileName, L".") == 0 || wcscmp(entry.cFileName, L"..") == 0 ||
            (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        // Tested before the kind of entry is known, so an over-long path counts as skipped even
        // when it is no .gguf file.
        if (wcslen(folder) + wcslen(entry.cFileName) > joined_path_limit) {
            ++result->skipped;
            continue;
        }
        wchar_t path[model_path_capacity];
        _snwprintf(path, model_path_capacity, L"%ls\\%ls", folder, entry.cFileName);
        path[model_path_capacity - 1] = L'\0';
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (walk.recursive) walk_folder(walk, path, depth + 1);
            continue;
        }
        if (!gguf_file_name(entry.cFileName)) continue;
        if (result->count >= scan_entry_capacity) {
            result->limit_reached = 1;
            break;
        }
        // The header is read straight into the next free slot. On failure the count stays put, and
        // the next file reuses the slot.
        if (gguf_read_header(path, &result->entries[result->count]))
            ++result->count;
        else
            ++result->skipped;
    } while (FindNextFileW(listing.get(), &entry));
}

}  // namespace

void model_scan(ScanResult* result, const wchar_t* folder, bool recursive, volatile LONG* cancel) {
    *result = ScanResult{};
    walk_folder(Walk{result, recursive, cancel}, folder, 0);
    // Also run after a cancelled walk, on the entries read so far. qsort promises no order between
    // files of equal name.
    qsort(result->entries, result->count, sizeof result->entries[0], compare_names);
}

ScanLaunch model_scan_launch(ScanControl* control, HWND window, const wchar_t* folder, bool recursive) {
    if (control->running) return ScanLaunch::already_running;
    if (folder[0] == L'\0') return ScanLaunch::no_folder;
    auto* job = new (std::nothrow) ScanJob();
    if (!job) return ScanLaunch::out_of_memory;
    job->window = window;
    job->recursive = recursive ? 1 : 0;
    job->cancel = &control->cancel;
    // Copies at most all but the last unit; the job was zeroed when made, so the text stays
    // terminated.
    wcsncpy(job->folder, folder, model_path_capacity - 1);

    control->running = true;
    // Cleared before the thread exists: a 1 left by an earlier cancel would end the new scan at
    // its first check.
    InterlockedExchange(&control->cancel, 0);
    qel::UniqueHandle thread(CreateThread(nullptr, 0, model_scan_worker, job, 0, nullptr));
    // Without a thread the job is still this function's to free. Once one has started, the job
    // must not be touched here, and closing the handle does not stop the thread.
    if (!thread) {
        scan_job_free(job);
        control->running = false;
        return ScanLaunch::no_thread;
    }
    return ScanLaunch::started;
}

const wchar_t* scan_launch_text(ScanLaunch launch) {
    switch (launch) {
        case ScanLaunch::started:
            return scan_text_started;
        case ScanLaunch::no_folder:
            return scan_text_no_folder;
        case ScanLaunch::out_of_memory:
            return scan_text_out_of_memory;
        case ScanLaunch::no_thread:
            return scan_text_no_thread;
        case ScanLaunch::already_running:
            // Gives nullptr, so a caller must be ready for an outcome with no text.
            break;
    }
    return nullptr;
}

DWORD WINAPI model_scan_worker(void* parameter) {
    auto* job = static_cast<ScanJob*>(parameter);
    model_scan(&job->result, job->folder, job->recursive != 0, job->cancel);
    // Cancelled means the window is going away: nothing is posted, and the job is ours to free.
    if (InterlockedCompareExchange(job->cancel, 0, 0) != 0 ||
        !PostMessageW(job->window, msg_scan_finished, 0, reinterpret_cast<LPARAM>(job)))
        scan_job_free(job);
    // After a successful post the receiver may already have freed the job, so nothing may use it
    // here.
    return 0;
}

void model_scan_finished(ScanControl* control) {
    control->running = false;
}

// Leaves running set, since the worker may still be walking.
void model_scan_cancel(ScanControl* control) {
    InterlockedExchange(&control->cancel, 1);
}

void scan_job_free(ScanJob* job) {
    delete job;
}

void scan_summary(const ScanResult& result, wchar_t (&out)[scan_summary_capacity]) {
    _snwprintf(out, scan_summary_capacity, L"%u local %ls. %u unreadable or skipped.%ls", result.count,
               result.count == 1 ? L"file" : L"files", result.skipped,
               result.limit_reached ? L" Scan limit reached." : L"");
    out[scan_summary_capacity - 1] = L'\0';
}
