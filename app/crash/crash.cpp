#include "app/crash/crash.h"

#include <dbghelp.h>

#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr wchar_t crashes_folder[] = L"crashes";
constexpr wchar_t report_pattern[] = L"qel-ai-*.dmp";
// Written beside a new report and removed when the next start has told of it.
constexpr wchar_t new_report_marker[] = L"new-report.txt";
// Threads and their stacks with the fault, not the heap: the report stays small and holds no more of
// the user's text than the stacks happened to.
constexpr MINIDUMP_TYPE report_type = static_cast<MINIDUMP_TYPE>(MiniDumpNormal | MiniDumpWithThreadInfo);
// A report that cannot finish (the faulting thread held a lock that writing needs) must not leave a
// dead window on the screen for ever.
constexpr DWORD report_wait_ms = 30000;

using WriteDump = decltype(&MiniDumpWriteDump);

// Everything the filter needs, made ready at install: a dying process must not load libraries or
// allocate. The handles live until the process ends, so they are never closed.
struct Reporter {
    wchar_t folder[crash_path_capacity];
    WriteDump write_dump;
    HANDLE wake;
    HANDLE done;  // manual reset: every faulting thread sees it
    DWORD thread_id;
    EXCEPTION_POINTERS* exception;
    DWORD faulting_thread;
    LONG claimed;
};
Reporter reporter;

// `folder`\`name` into `path`; false when it does not fit.
bool join_path(wchar_t (&path)[crash_path_capacity], const wchar_t* folder, const wchar_t* name) {
    const size_t folder_length = wcslen(folder), name_length = wcslen(name);
    if (folder_length + 1 + name_length >= crash_path_capacity) return false;
    wmemcpy(path, folder, folder_length);
    path[folder_length] = L'\\';
    wmemcpy(path + folder_length + 1, name, name_length + 1);
    return true;
}

bool folder_path(const wchar_t* root, wchar_t (&folder)[crash_path_capacity]) {
    return join_path(folder, root, crashes_folder);
}

bool marker_path(const wchar_t* folder, wchar_t (&marker)[crash_path_capacity]) {
    return join_path(marker, folder, new_report_marker);
}

// The marker holds the report's file name, so the next start names the very report of this crash.
void mark_new(const wchar_t* report_path) {
    wchar_t marker[crash_path_capacity];
    if (!marker_path(reporter.folder, marker)) return;
    qel::UniqueFile file(
        CreateFileW(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    const wchar_t* name = wcsrchr(report_path, L'\\') + 1;
    DWORD written = 0;
    if (file)
        WriteFile(file.get(), name, static_cast<DWORD>(wcslen(name) * sizeof(wchar_t)), &written, nullptr);
}

void write_report() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    const CrashStamp stamp{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
    CreateDirectoryW(reporter.folder, nullptr);
    wchar_t path[crash_path_capacity];
    qel::UniqueFile file = crash_report_create(reporter.folder, stamp, path);
    if (!file) return;
    MINIDUMP_EXCEPTION_INFORMATION fault{reporter.faulting_thread, reporter.exception, FALSE};
    const bool written = reporter.write_dump(GetCurrentProcess(), GetCurrentProcessId(), file.get(),
                                             report_type, &fault, nullptr, nullptr);
    file.reset();
    if (!written) {
        DeleteFileW(path);
        return;
    }
    mark_new(path);
}

// Writes from a thread of its own, with a whole stack: the faulting thread may have overflowed its
// own, and the dump shows it as it was at the fault.
DWORD WINAPI reporter_thread(void*) {
    WaitForSingleObject(reporter.wake, INFINITE);
    write_report();
    SetEvent(reporter.done);
    return 0;
}

LONG WINAPI on_unhandled_fault(EXCEPTION_POINTERS* exception) {
    // A fault while writing the report ends the process at once.
    if (GetCurrentThreadId() == reporter.thread_id) return EXCEPTION_EXECUTE_HANDLER;
    // The first faulting thread is reported; another one waits for that report, then ends too.
    if (InterlockedExchange(&reporter.claimed, 1) == 0) {
        reporter.exception = exception;
        reporter.faulting_thread = GetCurrentThreadId();
        SetEvent(reporter.wake);
    }
    WaitForSingleObject(reporter.done, report_wait_ms);
    return EXCEPTION_EXECUTE_HANDLER;
}

// The names of the files in `folder` that look like reports.
std::vector<std::wstring> report_names(const wchar_t* folder) {
    std::vector<std::wstring> names;
    wchar_t pattern[crash_path_capacity];
    if (!join_path(pattern, folder, report_pattern)) return names;
    WIN32_FIND_DATAW found;
    qel::UniqueFind find(FindFirstFileW(pattern, &found));
    if (!find) return names;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(found.cFileName);
    } while (FindNextFileW(find.get(), &found));
    return names;
}

// The report name the marker holds, and the marker gone; empty when there is no marker.
std::wstring take_marker(const wchar_t* folder) {
    wchar_t marker[crash_path_capacity];
    if (!marker_path(folder, marker)) return {};
    wchar_t name[crash_name_capacity] = L"";
    {
        qel::UniqueFile file(CreateFileW(marker, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) return {};
        DWORD got = 0;
        if (!ReadFile(file.get(), name, sizeof name - sizeof name[0], &got, nullptr)) got = 0;
        name[got / sizeof name[0]] = L'\0';
    }
    DeleteFileW(marker);
    return name;
}

}  // namespace

qel::UniqueFile crash_report_create(const wchar_t* folder, const CrashStamp& stamp,
                                    wchar_t (&path)[crash_path_capacity]) {
    path[0] = L'\0';
    for (unsigned number = 1; number <= crash_same_second_limit; ++number) {
        wchar_t name[crash_name_capacity];
        if (!crash_report_name(stamp, number, name) || !join_path(path, folder, name)) break;
        qel::UniqueFile file(
            CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file) return file;
        if (GetLastError() != ERROR_FILE_EXISTS) break;
    }
    path[0] = L'\0';
    return {};
}

void crash_reports_install(const wchar_t* root) {
    if (!folder_path(root, reporter.folder)) return;
    // From the system folder only: a dbghelp.dll beside the program must not be loaded in its place.
    qel::UniqueModule dbghelp(LoadLibraryExW(L"dbghelp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (!dbghelp) return;
    const auto write_dump = reinterpret_cast<WriteDump>(
        reinterpret_cast<void*>(GetProcAddress(dbghelp.get(), "MiniDumpWriteDump")));
    qel::UniqueHandle wake(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    qel::UniqueHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!write_dump || !wake || !done) return;
    reporter.write_dump = write_dump;
    reporter.wake = wake.get();
    reporter.done = done.get();
    qel::UniqueHandle thread(CreateThread(nullptr, 0, reporter_thread, nullptr, 0, &reporter.thread_id));
    if (!thread) return;
    dbghelp.release();
    wake.release();
    done.release();
    SetUnhandledExceptionFilter(on_unhandled_fault);
}

bool crash_report_take_new(const wchar_t* root, wchar_t (&path)[crash_path_capacity]) {
    path[0] = L'\0';
    wchar_t folder[crash_path_capacity];
    if (!folder_path(root, folder)) return false;
    const std::vector<std::wstring> names = report_names(folder);
    for (size_t doomed : crash_reports_to_delete(names)) {
        wchar_t old[crash_path_capacity];
        if (join_path(old, folder, names[doomed].c_str())) DeleteFileW(old);
    }
    const std::wstring name = take_marker(folder);
    CrashReportKey key;
    if (!crash_report_parse(name, &key) || !join_path(path, folder, name.c_str()) ||
        GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) {
        path[0] = L'\0';
        return false;
    }
    return true;
}
