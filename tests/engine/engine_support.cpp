/*
 * Gives the engine tests a host with a real message-only window, plus helpers that wait for what
 * workers post and what the test engine writes. A monitor tick starts a probe, its result arrives
 * as a message in this window's queue, and the test takes it out and passes it to the monitor
 * itself. No window procedure handles these messages, so the waiting must happen on the thread
 * that created the host.
 */
#include "tests/engine/engine_support.h"

#include <gtest/gtest.h>

#include <cwchar>

TestHost::TestHost()
    : window_(CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr)) {}

TestHost::~TestHost() {
    DestroyWindow(window_);
}

void TestHost::port_box_text(wchar_t (&text)[16]) {
    // wcsncpy adds no terminator when the text fills the count, so the last element is set by
    // hand.
    wcsncpy(text, port.c_str(), 15);
    text[15] = L'\0';
}

bool TestHost::model_projector(wchar_t (&path)[engine_path_limit]) {
    wcsncpy(path, projector.c_str(), engine_path_limit - 1);
    path[engine_path_limit - 1] = L'\0';
    return !projector.empty();
}

bool TestHost::run_setup() {
    ++setup_runs;
    return setup && setup(*this);
}

// Takes only messages of the given number; others stay queued for a later call. The queue is
// looked at before the time is, so a timeout of 0 still finds a waiting message.
MSG TestHost::wait_for(UINT message, DWORD timeout_ms) {
    ULONGLONG start = GetTickCount64();
    MSG taken{};
    for (;;) {
        if (PeekMessageW(&taken, window_, message, message, PM_REMOVE)) return taken;
        ULONGLONG waited = GetTickCount64() - start;
        if (waited >= timeout_ms) return MSG{};
        // The wait wakes only for newly posted input, so it is capped at 50 ms and the queue is
        // looked at again.
        MsgWaitForMultipleObjects(0, nullptr, FALSE,
                                  static_cast<DWORD>(std::min<ULONGLONG>(50, timeout_ms - waited)),
                                  QS_POSTMESSAGE);
    }
}

bool TestHost::has_message(UINT message) {
    MSG peeked;
    return PeekMessageW(&peeked, window_, message, message, PM_NOREMOVE) != 0;
}

std::wstring engine_model_file(const TempFolder& folder, const wchar_t* name,
                               const std::vector<std::string>& settings) {
    std::wstring path = folder.file(name);
    write_file(path, engine_model(settings));
    return path;
}

DWORD wait_for_process_file(const std::wstring& path, std::string* text, DWORD timeout_ms) {
    for (DWORD waited = 0; waited < timeout_ms; waited += 20) {
        std::string bytes;
        // An empty file counts as not written yet.
        if (read_file(path, &bytes) && !bytes.empty()) {
            if (text) *text = bytes;
            // strtoul stops at the first character that is no digit, so later lines do not matter.
            return static_cast<DWORD>(strtoul(bytes.c_str(), nullptr, 10));
        }
        Sleep(20);
    }
    return 0;
}

bool process_gone(DWORD id, DWORD timeout_ms) {
    qel::UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, id));
    return !process || WaitForSingleObject(process.get(), timeout_ms) == WAIT_OBJECT_0;
}

void tick_and_handle(EngineMonitor* monitor, TestHost& host) {
    engine_monitor_tick(monitor, host);
    // A tick may start no probe, for instance while the host is busy; waiting then would last the
    // full 30 seconds.
    if (!monitor->probe_in_flight) return;
    MSG result = host.wait_for(msg_health_result, 30000);
    if (result.message != msg_health_result) {
        ADD_FAILURE() << "the probe posted no result";
        return;
    }
    engine_health_result(monitor, host, reinterpret_cast<HealthProbe*>(result.lParam));
}
