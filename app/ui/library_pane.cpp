// The library pane's scan: started from the Save and scan button (and at start-up), finished when
// the worker posts its result.
#include "app/ui/window_internal.h"

#include <windowsx.h>

#include <cwchar>

void model_scan_start(App& app) {
    // One scan at a time: on_scan_finished ends the running one and frees its result's
    // predecessor.
    if (app.scan.running) return;
    const Controls& c = app.controls;
    // Where a control does not exist, the value already in the settings is used instead.
    if (c.folder) GetWindowTextW(c.folder, app.settings.library_folder, settings_path_capacity);
    if (c.recursive) app.settings.library_recursive = Button_GetCheck(c.recursive) == BST_CHECKED;
    if (app.settings.library_folder[0] == L'\0') {
        log_line(app, scan_text_no_folder);
        return;
    }
    settings_write(app.settings_path, L"library", L"folder", app.settings.library_folder);
    settings_write(app.settings_path, L"library", L"recursive", app.settings.library_recursive ? L"1" : L"0");
    ScanLaunch launch =
        model_scan_launch(&app.scan, app.window, app.settings.library_folder, app.settings.library_recursive);
    // Disabled only when a worker really started, because on_scan_finished is what enables the
    // button again; after a failed launch it would stay grey.
    if (launch == ScanLaunch::started && c.scan) EnableWindow(c.scan, FALSE);
    if (const wchar_t* text = scan_launch_text(launch)) log_line(app, text);
}

void on_scan_finished(App& app, ScanJob* job) {
    model_scan_finished(&app.scan);
    if (app.controls.scan) EnableWindow(app.controls.scan, TRUE);
    // app.library owns the last finished job. The earlier one is freed here, just before its
    // pointer is overwritten, and the new one stays until the next scan ends.
    if (app.library) scan_job_free(app.library);
    app.library = job;
    wchar_t summary[scan_summary_capacity];
    scan_summary(job->result, summary);
    log_line(app, summary);
    title_refresh(app);
}
