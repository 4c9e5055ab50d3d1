// Crash reports of the window program: a fault that nothing handles, in any thread, writes a
// minidump (threads, their stacks and the fault; not the memory) into "<root>\crashes" and ends the
// process, and the next start learns of it once. At most crash_reports_kept reports are kept.
#pragma once

#include "app/crash/crash_rules.h"
#include "win/unique.h"

#include <windows.h>

// Makes ready all that writing a report takes and installs the process's unhandled-exception
// filter. Without dbghelp or a thread for the reporter, the program runs on without reports.
void crash_reports_install(const wchar_t* root);

// At start-up, with the storage folder locked: the report written since the last start, its full
// path in `path`; true once for each report. Deletes the oldest reports beyond crash_reports_kept.
bool crash_report_take_new(const wchar_t* root, wchar_t (&path)[crash_path_capacity]);

// A new report file of that second in `folder`, numbered past those already there; its path in
// `path`. Empty when none can be made.
qel::UniqueFile crash_report_create(const wchar_t* folder, const CrashStamp& stamp,
                                    wchar_t (&path)[crash_path_capacity]);
