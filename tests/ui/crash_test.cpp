// Crash reports of the real window: a fault made from outside in a thread of the running program
// leaves a minidump of that fault in crashes\ and ends the process, the next start tells of it
// once, and only the ten newest reports are kept.
#include <windows.h>

#include <dbghelp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/ui/ui_driver.h"

namespace {

constexpr wchar_t crash_line_start[] = L"qel-ai closed unexpectedly last time. A crash report was saved to ";
constexpr size_t earlier_reports = 10;
// Writing the report under a busy machine can take a while; the wait ends when the process does.
constexpr DWORD crash_exit_timeout_ms = 120000;

// Starts a thread in the process that writes a byte to address 0, as a null pointer would; the
// thread's id in `thread_id`.
bool fault_in(DWORD process_id, DWORD* thread_id) {
    static constexpr unsigned char write_to_null[] = {
        0xC6, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00, 0x00,  // mov byte ptr [0], 0
        0xC3,                                            // ret
    };
    qel::UniqueHandle process(OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION |
                                              PROCESS_VM_OPERATION | PROCESS_VM_WRITE | PROCESS_VM_READ,
                                          FALSE, process_id));
    if (!process) return false;
    void* code = VirtualAllocEx(process.get(), nullptr, sizeof write_to_null, MEM_COMMIT | MEM_RESERVE,
                                PAGE_EXECUTE_READWRITE);
    SIZE_T written = 0;
    if (!code || !WriteProcessMemory(process.get(), code, write_to_null, sizeof write_to_null, &written) ||
        written != sizeof write_to_null)
        return false;
    FlushInstructionCache(process.get(), code, sizeof write_to_null);
    qel::UniqueHandle thread(CreateRemoteThread(
        process.get(), nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(code), nullptr, 0, thread_id));
    return static_cast<bool>(thread);
}

// "YYYYMMDD-HHMMSS" of the local time now, as report names hold it.
std::wstring local_stamp() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    wchar_t text[32];
    swprintf(text, 32, L"%04u%02u%02u-%02u%02u%02u", now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
             now.wSecond);
    return text;
}

bool is_digits(std::wstring_view text) {
    return std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

// What a minidump says about the fault and the threads, read with the system's own reader.
struct DumpFacts {
    bool read = false;
    DWORD faulting_thread = 0;
    DWORD code = 0;
    std::vector<ULONG64> parameters;
    std::vector<DWORD> threads;
    bool whole_memory = false;
};

DumpFacts read_dump(const std::string& bytes) {
    DumpFacts facts;
    void* base = const_cast<char*>(bytes.data());
    void* stream = nullptr;
    ULONG size = 0;
    if (bytes.compare(0, 4, "MDMP") != 0 ||
        !MiniDumpReadDumpStream(base, ExceptionStream, nullptr, &stream, &size) ||
        size < sizeof(MINIDUMP_EXCEPTION_STREAM))
        return facts;
    const auto* fault = static_cast<const MINIDUMP_EXCEPTION_STREAM*>(stream);
    facts.faulting_thread = fault->ThreadId;
    facts.code = fault->ExceptionRecord.ExceptionCode;
    const ULONG count =
        std::min<ULONG>(fault->ExceptionRecord.NumberParameters, EXCEPTION_MAXIMUM_PARAMETERS);
    facts.parameters.assign(fault->ExceptionRecord.ExceptionInformation,
                            fault->ExceptionRecord.ExceptionInformation + count);
    if (!MiniDumpReadDumpStream(base, ThreadListStream, nullptr, &stream, &size)) return facts;
    const auto* list = static_cast<const MINIDUMP_THREAD_LIST*>(stream);
    for (ULONG i = 0; i < list->NumberOfThreads; ++i)
        facts.threads.push_back(list->Threads[i].ThreadId);
    facts.whole_memory = MiniDumpReadDumpStream(base, Memory64ListStream, nullptr, &stream, &size);
    facts.read = true;
    return facts;
}

size_t crash_lines(const QelApp& app) {
    const std::vector<std::wstring> lines = app.log_lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::wstring& line) {
        return line.starts_with(crash_line_start);
    }));
}

TEST(CrashReports, AFaultLeavesAReportThatTheNextStartTellsOnceAndTheTenNewestAreKept) {
    TempFolder local;
    // Usable paths, so the window starts as in daily use rather than on the setup screen.
    ASSERT_TRUE(write_file(local.file(L"llama-server.exe"), "MZ"));
    ASSERT_TRUE(write_file(local.file(L"model.gguf"), engine_model({})));
    ASSERT_TRUE(write_settings(local.path(), {{L"engine", L"executable", local.file(L"llama-server.exe")},
                                              {L"engine", L"model", local.file(L"model.gguf")}}));
    // Ten reports of earlier crashes: with the next one, one too many.
    const std::wstring crashes = local.path() + L"\\qel-ai\\crashes";
    ASSERT_TRUE(CreateDirectoryW(crashes.c_str(), nullptr));
    std::vector<std::wstring> earlier;
    for (size_t day = 1; day <= earlier_reports; ++day) {
        earlier.push_back(L"qel-ai-202001" + std::wstring(day < 10 ? L"0" : L"") + std::to_wstring(day) +
                          L"-120000.dmp");
        ASSERT_TRUE(write_file(crashes + L"\\" + earlier.back(), "MDMP of an earlier crash"));
    }

    std::wstring report;
    {
        QelApp app;
        ASSERT_TRUE(app.start(local.path())) << utf8(app.failure());
        EXPECT_EQ(crash_lines(app), 0u) << "reports alone are no news";

        const std::wstring before = local_stamp();
        DWORD thread_id = 0;
        ASSERT_TRUE(fault_in(app.process_id(), &thread_id));
        DWORD exit_code = 0;
        ASSERT_TRUE(app.wait_exit(&exit_code, crash_exit_timeout_ms))
            << "the program goes on after the fault";
        const std::wstring after = local_stamp();
        EXPECT_EQ(exit_code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));

        std::vector<std::wstring> found = list_files(crashes, L"qel-ai-*.dmp");
        std::vector<std::wstring> added;
        std::set_difference(found.begin(), found.end(), earlier.begin(), earlier.end(),
                            std::back_inserter(added));
        ASSERT_EQ(added.size(), 1u) << "one new report beside the earlier ones";
        report = added[0];
        // qel-ai-YYYYMMDD-HHMMSS.dmp, of the local second of the fault.
        ASSERT_EQ(report.size(), 26u) << utf8(report);
        const std::wstring stamp = report.substr(7, 15);
        EXPECT_TRUE(report.starts_with(L"qel-ai-") && report.ends_with(L".dmp") && stamp[8] == L'-' &&
                    is_digits(stamp.substr(0, 8)) && is_digits(stamp.substr(9)))
            << utf8(report);
        EXPECT_TRUE(before <= stamp && stamp <= after)
            << utf8(before) << " " << utf8(stamp) << " " << utf8(after);

        std::string bytes;
        ASSERT_TRUE(read_file(crashes + L"\\" + report, &bytes));
        const DumpFacts facts = read_dump(bytes);
        ASSERT_TRUE(facts.read) << "not a minidump with the fault and the threads";
        EXPECT_EQ(facts.faulting_thread, thread_id);
        EXPECT_EQ(facts.code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
        EXPECT_EQ(facts.parameters, (std::vector<ULONG64>{1, 0})) << "a write to address 0";
        EXPECT_NE(std::find(facts.threads.begin(), facts.threads.end(), thread_id), facts.threads.end());
        EXPECT_GE(facts.threads.size(), 2u) << "the window's own thread as well";
        EXPECT_FALSE(facts.whole_memory);
    }
    {
        QelApp app;
        ASSERT_TRUE(app.start(local.path())) << utf8(app.failure());
        const std::wstring line = crash_line_start + app.storage_root() + L"\\crashes\\" + report + L".";
        const std::vector<std::wstring> lines = app.log_lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << utf8(app.log());
        EXPECT_EQ(crash_lines(app), 1u);

        std::vector<std::wstring> kept(earlier.begin() + 1, earlier.end());
        kept.push_back(report);
        EXPECT_EQ(list_files(crashes, L"qel-ai-*.dmp"), kept) << "the ten newest reports, the oldest gone";
        DWORD exit_code = 1;
        ASSERT_TRUE(app.close(&exit_code));
        EXPECT_EQ(exit_code, 0u);
    }
    {
        QelApp app;
        ASSERT_TRUE(app.start(local.path())) << utf8(app.failure());
        EXPECT_EQ(crash_lines(app), 0u) << "told again: " << utf8(app.log());
        EXPECT_EQ(list_files(crashes, L"qel-ai-*.dmp").size(), earlier_reports);
    }
}

}  // namespace
