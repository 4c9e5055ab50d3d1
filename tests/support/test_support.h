// Helpers for the Windows tests: paths of the built programs, child processes with captured output,
// temporary folders, loopback ports, and the test engine (fake_engine.exe) with its request record.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win/unique.h"

// A file next to the running test exe (<build>/tests), where fake_engine.exe also lands.
std::wstring test_binary(const wchar_t* name);
// A shipped program of the same build (<build>/bin).
std::wstring product_binary(const wchar_t* name);

// One command line from argv, quoted so that CommandLineToArgvW and the C runtime give back
// exactly `args` (any UTF-16, unpaired surrogates included).
std::wstring command_line(const std::wstring& exe, const std::vector<std::wstring>& args);

struct ProcessResult {
    bool started = false;
    DWORD start_error = 0;  // why it did not start
    bool timed_out = false;
    DWORD exit_code = 0;
    std::string out;  // exact bytes
    std::string err;
};

struct ProcessOptions {
    DWORD timeout_ms = 60000;
    // Variables to set (or, with an empty value, remove) on top of this process's environment.
    std::vector<std::pair<std::wstring, std::wstring>> environment;
};

// Runs `exe` in a kill-on-close job with stdin from NUL and both outputs captured; on timeout the
// whole job is terminated. Nothing the child started outlives the call.
ProcessResult run_process(const std::wstring& exe, const std::vector<std::wstring>& args,
                          DWORD timeout_ms = 60000);
ProcessResult run_process(const std::wstring& exe, const std::vector<std::wstring>& args,
                          const ProcessOptions& options);

// A child process in its own kill-on-close job, so neither it nor anything it starts outlives the
// test; stdin reads NUL and both outputs are appended to `log`.
struct ChildProcess {
    qel::UniqueHandle job;
    qel::UniqueHandle process;
};
bool start_logged_child(const std::wstring& exe, const std::vector<std::wstring>& args,
                        const std::wstring& log, ChildProcess* child);
// The same with variables set (or, with an empty value, removed) on top of this process's
// environment, as ProcessOptions::environment does; under Wine this is the only way to hand a
// child its own LOCALAPPDATA.
bool start_logged_child(const std::wstring& exe, const std::vector<std::wstring>& args,
                        const std::wstring& log,
                        const std::vector<std::pair<std::wstring, std::wstring>>& environment,
                        ChildProcess* child);

// A fresh empty folder under the temp folder, removed with all its content on destruction.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::wstring& path() const { return path_; }
    std::wstring file(const wchar_t* name) const { return path_ + L"\\" + name; }

private:
    std::wstring path_;
};

bool write_file(const std::wstring& path, std::string_view bytes);
bool read_file(const std::wstring& path, std::string* bytes);

// The same text in UTF-8 and in UTF-16; invalid sequences become U+FFFD.
std::string utf8(std::wstring_view text);
std::wstring wide(std::string_view text);

// A port that was free a moment ago on 127.0.0.1 (0 when none could be had).
uint16_t free_loopback_port();

// Sends `request` as it is to 127.0.0.1:`port`, as any other program could, and gives what came back
// until the other side closed (empty when nothing could be sent); the request should ask to close.
std::string loopback_exchange(uint16_t port, std::string_view request);

// A port on 127.0.0.1 that takes connections into its backlog and never says a word.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    uint16_t port() const { return port_; }  // 0 when it could not listen
    bool still_accepts() const;              // a new connection still gets through

private:
    uintptr_t socket_;  // a SOCKET, kept out of this header with winsock
    uint16_t port_ = 0;
};

struct RecordedRequest {
    std::string raw;  // request line, headers, blank line, body
    std::string method;
    std::string path;  // the request target as sent
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    const std::string* header(std::string_view name) const;  // case-insensitive; null when absent
    int header_count(std::string_view name) const;
};

// Parses the test engine's record file: blocks of "--- request N\n", N bytes, "\n". Stops at the
// first block that does not follow the format.
std::vector<RecordedRequest> read_recorded_requests(const std::wstring& file);

// A model file that configures the test engine when the product starts it: the marker line and
// one "key=value" line per setting (a line break inside a value is written with the escape \n).
std::string engine_model(const std::vector<std::string>& settings);

// The test engine as a child process in its own kill-on-close job, with its own folder for the
// ready file, the request record and its output.
class FakeEngine {
public:
    FakeEngine() = default;
    ~FakeEngine() { stop(); }
    FakeEngine(const FakeEngine&) = delete;
    FakeEngine& operator=(const FakeEngine&) = delete;

    // Starts on a system-chosen port with `--set` for each "key=value"; waits until it listens.
    bool start(const std::vector<std::string>& settings);
    // Starts with exactly `args` (e.g. the product's engine command line) plus the ready file and
    // record flags; waits until it listens.
    bool start_with_args(const std::vector<std::wstring>& args);
    void stop();

    uint16_t port() const { return port_; }
    const TempFolder& folder() const { return folder_; }
    std::wstring record_file() const { return folder_.file(L"record.txt"); }
    std::vector<RecordedRequest> requests() const { return read_recorded_requests(record_file()); }
    // What the engine printed so far (stdout and stderr), to explain a failed start.
    std::string output() const;

private:
    TempFolder folder_;  // declared first: removed after the process is gone
    qel::UniqueHandle job_;
    qel::UniqueHandle process_;
    uint16_t port_ = 0;
    int starts_ = 0;
};
