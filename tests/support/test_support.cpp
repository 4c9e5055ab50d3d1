/*
 * Support code for tests on Windows: it runs child processes and captures their output, makes
 * temporary folders, reads and writes files, talks over loopback sockets and parses recorded
 * requests. Both run_process and start_logged_child go through start_child, which ties each child
 * to a job object, so ending the job also ends what the child started. run_process collects output
 * through pipes and two reader threads, while start_logged_child sends both streams to one log
 * file. FakeEngine builds on the latter: it starts the engine, polls a ready file for the port and
 * stops the engine through its job.
 */
#include "tests/support/test_support.h"

#include <algorithm>
#include <charconv>
#include <cwctype>

#include "tests/support/unique_socket.h"

namespace {

constexpr DWORD engine_start_timeout_ms = 30000;
constexpr DWORD engine_poll_ms = 10;
constexpr DWORD reader_grace_ms = 10000;
constexpr DWORD stop_timeout_ms = 10000;
constexpr int process_start_attempts = 6;
constexpr DWORD process_start_pause_ms = 100;  // times the attempt: 0.1 s, 0.2 s, ... 1.5 s in all

// The wrapper may hold only an initialized list, because close runs DeleteProcThreadAttributeList
// before freeing the heap block. start_child therefore releases the block by hand when
// initialization fails.
struct AttributeListTraits {
    using Type = LPPROC_THREAD_ATTRIBUTE_LIST;
    static Type invalid() { return nullptr; }
    static void close(Type list) {
        DeleteProcThreadAttributeList(list);
        HeapFree(GetProcessHeap(), 0, list);
    }
};

std::wstring folder_of_this_exe() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        // A truncated path makes the call return the full buffer size, so a length below the size
        // means the path fitted. Otherwise the buffer doubles, 260 to 520 and so on, and the call
        // is repeated.
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    return path.substr(0, path.find_last_of(L"\\/"));
}

std::wstring quoted(const std::wstring& arg) {
    // An empty argument must be quoted, or it would vanish from the command line. An argument
    // without blanks or quotes passes unchanged, even if it ends in backslashes.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    // Backslashes are literal except before a quote, where 2n+1 of them give n and a quote.
    std::wstring out = L"\"";
    // The exit test sits inside the loop because a run of backslashes at the end of the argument
    // needs its own treatment before leaving.
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            // One backslash before a quote in the argument becomes three: two stand for the
            // original one and the third escapes the quote.
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        out.push_back(arg[i]);
    }
    out.push_back(L'"');
    return out;
}

SECURITY_ATTRIBUTES inheritable() {
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.bInheritHandle = TRUE;
    return attributes;
}

// A child that reads its standard input gets end of file at once instead of waiting. The handle
// has to be inheritable to be allowed in start_child's handle list.
qel::UniqueFile open_null_input() {
    SECURITY_ATTRIBUTES attributes = inheritable();
    return qel::UniqueFile(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                                       OPEN_EXISTING, 0, nullptr));
}

bool same_name(std::wstring_view a, std::wstring_view b) {
    // Comparing sizes first also keeps std::equal from reading past the end of b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towupper(x) == std::towupper(y);
           });
}

std::wstring_view variable_name(std::wstring_view entry) {
    // Entries like "=C:=C:\dir" keep their leading '=' as part of the name.
    return entry.substr(0, entry.find(L'=', 1));
}

// This process's environment with `changes` applied, as a CreateProcessW block.
std::wstring environment_block(const std::vector<std::pair<std::wstring, std::wstring>>& changes) {
    std::vector<std::wstring> entries;
    if (wchar_t* current = GetEnvironmentStringsW()) {
        // The strings lie one after another, each with its own terminator, and an empty string
        // ends the list.
        for (const wchar_t* p = current; *p; p += wcslen(p) + 1)
            entries.emplace_back(p);
        FreeEnvironmentStringsW(current);
    }
    for (const auto& [name, value] : changes) {
        // The old entry goes before the new one is added, so a name keeps one entry and the last
        // change to it wins. An empty value just removes the variable.
        std::erase_if(entries, [&](const std::wstring& e) { return same_name(variable_name(e), name); });
        if (!value.empty()) entries.push_back(name + L"=" + value);
    }
    // Windows expects the block sorted by name without regard to case. The names are copied into
    // strings because _wcsicmp needs terminated text and a view into an entry has none after the
    // name.
    std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        return _wcsicmp(std::wstring(variable_name(a)).c_str(), std::wstring(variable_name(b)).c_str()) < 0;
    });
    std::wstring block;
    for (const std::wstring& e : entries) {
        block += e;
        block.push_back(L'\0');
    }
    // This second terminator, after the last entry's own, marks the end of the block.
    block.push_back(L'\0');
    return block;
}

// Process creation can fail for a moment on a busy machine (under Wine with 1359 while an earlier
// child is still being torn down); a test that measures something else must not fail for it. Errors
// that name a fault of the call itself are final at once. The last error is the last attempt's.
bool create_process_retrying(const std::wstring& exe, std::wstring& line, DWORD flags, void* environment,
                             STARTUPINFOW* startup, PROCESS_INFORMATION* info) {
    for (int attempt = 1;; ++attempt) {
        // CreateProcessW may write into the command line, so it gets a mutable buffer. Inheritance
        // is switched on here, and the attribute list in startup narrows it to chosen handles.
        if (CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, flags, environment, nullptr,
                           startup, info))
            return true;
        DWORD error = GetLastError();
        bool final = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
                     error == ERROR_ACCESS_DENIED || error == ERROR_BAD_EXE_FORMAT ||
                     error == ERROR_INVALID_NAME || error == ERROR_INVALID_PARAMETER ||
                     error == ERROR_DIRECTORY || error == ERROR_EXE_MACHINE_TYPE_MISMATCH;
        // Returning before the pause leaves CreateProcessW's error in place for the caller, and no
        // time is spent sleeping after the sixth attempt.
        if (final || attempt == process_start_attempts) return false;
        Sleep(process_start_pause_ms * attempt);
    }
}

// Starts `exe` suspended, puts it in a fresh kill-on-close job, then lets it run. Only the three
// standard handles are inherited, so a child never holds another child's pipe open.
bool start_child(const std::wstring& exe, const std::vector<std::wstring>& args, HANDLE in, HANDLE out,
                 HANDLE err, const std::wstring* environment, ChildProcess* child) {
    // The job is set up before the process exists, so a failure here leaves nothing to undo.
    // Closing the last handle to it kills the child, so the caller must keep child->job for as
    // long as the child should run.
    qel::UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!job ||
        !SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return false;

    // The attribute list refers to this array instead of copying it, so the array must outlive the
    // list. Being declared first, it is destroyed later.
    HANDLE inherited[3] = {in, out, err};
    // start_logged_child passes one file as both out and err. The handle is then listed once and
    // the third slot is left out of the count.
    DWORD inherited_count = out == err ? 2 : 3;
    SIZE_T list_size = 0;
    // With no list given, this call fails as expected and just reports the number of bytes needed.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    qel::Unique<AttributeListTraits> list(
        static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, list_size)));
    if (!list) return false;
    if (!InitializeProcThreadAttributeList(list.get(), 1, 0, &list_size)) {
        // The block was not initialized as a list, so it is taken out of the wrapper and only its
        // memory is freed.
        HeapFree(GetProcessHeap(), 0, list.release());
        return false;
    }
    if (!UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   inherited_count * sizeof(HANDLE), nullptr, nullptr))
        return false;

    STARTUPINFOEXW startup{};
    // The size is that of the extended structure, which EXTENDED_STARTUPINFO_PRESENT announces.
    // Without the two together the handle list would not take effect.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in;
    startup.StartupInfo.hStdOutput = out;
    startup.StartupInfo.hStdError = err;
    startup.lpAttributeList = list.get();

    std::wstring line = command_line(exe, args);
    PROCESS_INFORMATION info{};
    DWORD flags =
        CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
    // A null block gives the child this process's environment unchanged.
    void* block = environment ? const_cast<wchar_t*>(environment->c_str()) : nullptr;
    if (!create_process_retrying(exe, line, flags, block, &startup.StartupInfo, &info)) return false;
    qel::UniqueHandle process(info.hProcess);
    qel::UniqueHandle thread(info.hThread);
    // The child is still suspended, so it can't have started processes outside the job. If it
    // can't join, closing the job would not end it, hence the direct TerminateProcess.
    if (!AssignProcessToJobObject(job.get(), process.get())) {
        TerminateProcess(process.get(), 1);
        return false;
    }
    ResumeThread(thread.get());
    // The caller's ChildProcess is changed only on success; the earlier returns leave it as it
    // was.
    child->job = std::move(job);
    child->process = std::move(process);
    return true;
}

// The reader owns the pipe but only points to the string. The thread appends without a lock, so
// the string must outlive it and must not be read until it has ended.
struct PipeReader {
    qel::UniqueHandle pipe;
    std::string* bytes;
};

DWORD WINAPI read_pipe(void* parameter) {
    auto* reader = static_cast<PipeReader*>(parameter);
    char block[64 * 1024];
    DWORD got = 0;
    // ReadFile fails once every write end is closed and the pipe is empty, which is the normal end
    // of the loop.
    while (ReadFile(reader->pipe.get(), block, sizeof block, &got, nullptr) && got > 0)
        reader->bytes->append(block, got);
    return 0;
}

// A pipe whose write end the child inherits; the read end stays ours.
bool create_output_pipe(qel::UniqueHandle* read_end, qel::UniqueHandle* write_end) {
    SECURITY_ATTRIBUTES attributes = inheritable();
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    if (!CreatePipe(&r, &w, &attributes, 0)) return false;
    // Both ends are handed to their owners before the next call, so they get closed even if it
    // fails. CreatePipe made both inheritable, and the flag is then cleared on the read end.
    read_end->reset(r);
    write_end->reset(w);
    return SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0) != 0;
}

// Deletes depth first, since a folder must be empty before it can go. Failures are ignored, so a
// file still in use leaves its parent folders behind.
void remove_tree(const std::wstring& folder) {
    WIN32_FIND_DATAW found;
    qel::UniqueFind find(FindFirstFileW((folder + L"\\*").c_str(), &found));
    if (find) {
        do {
            std::wstring_view name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            std::wstring full = folder + L"\\" + found.cFileName;
            bool directory = found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
            if (directory && !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                remove_tree(full);
            } else if (directory) {
                RemoveDirectoryW(full.c_str());  // a link: remove it, never what it points to
            } else {
                // DeleteFileW refuses read-only files, so the attribute is cleared first.
                SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(full.c_str());
            }
        } while (FindNextFileW(find.get(), &found));
    }
    // An open search handle keeps the folder in use, so it is closed before the folder is removed.
    find.reset();
    RemoveDirectoryW(folder.c_str());
}

bool winsock_ready() {
    // The static initializer runs once even with several threads calling, and its result, good or
    // bad, is kept for later calls.
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    // Only ASCII letters are folded, independent of the locale; other bytes must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

RecordedRequest parse_recorded(std::string raw) {
    RecordedRequest request;
    std::string_view text = raw;
    // Without a blank line the whole text counts as the head and no body is set.
    size_t head_end = text.find("\r\n\r\n");
    std::string_view head = text.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    size_t first = line.find(' ');
    // Both spaces are required, otherwise method and path stay unset. For "POST /v1/x HTTP/1.1"
    // they are at 4 and 10, so the path is the 5 characters from index 5.
    size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos) {
        request.method = line.substr(0, first);
        request.path = line.substr(first + 1, second - first - 1);
    }
    // Each round drops the line before it and finds the end of the next one. As line_end is
    // updated before the colon check, skipping a line without a colon still moves on.
    while (line_end != std::string_view::npos) {
        head.remove_prefix(line_end + 2);
        line_end = head.find("\r\n");
        line = head.substr(0, line_end);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        request.headers.emplace_back(line.substr(0, colon), value);
    }
    if (head_end != std::string_view::npos) request.body = text.substr(head_end + 4);
    // The move comes last because text and the other views point into raw.
    request.raw = std::move(raw);
    return request;
}

}  // namespace

std::wstring test_binary(const wchar_t* name) {
    return folder_of_this_exe() + L"\\" + name;
}

std::wstring product_binary(const wchar_t* name) {
    std::wstring tests = folder_of_this_exe();
    // Goes one folder up from the running program: from C:\b\tests it gives C:\b\bin\name.
    return tests.substr(0, tests.find_last_of(L"\\/")) + L"\\bin\\" + name;
}

std::wstring command_line(const std::wstring& exe, const std::vector<std::wstring>& args) {
    // The program name follows other rules: quotes delimit it, backslashes are plain.
    std::wstring line = L"\"" + exe + L"\"";
    for (const std::wstring& arg : args) {
        line.push_back(L' ');
        line += quoted(arg);
    }
    return line;
}

ProcessResult run_process(const std::wstring& exe, const std::vector<std::wstring>& args, DWORD timeout_ms) {
    ProcessOptions options;
    options.timeout_ms = timeout_ms;
    return run_process(exe, args, options);
}

ProcessResult run_process(const std::wstring& exe, const std::vector<std::wstring>& args,
                          const ProcessOptions& options) {
    ProcessResult result;
    qel::UniqueFile input = open_null_input();
    PipeReader out_reader{{}, &result.out};
    PipeReader err_reader{{}, &result.err};
    qel::UniqueHandle out_write;
    qel::UniqueHandle err_write;
    if (!input || !create_output_pipe(&out_reader.pipe, &out_write) ||
        !create_output_pipe(&err_reader.pipe, &err_write))
        return result;

    std::wstring environment;
    if (!options.environment.empty()) environment = environment_block(options.environment);
    ChildProcess child;
    result.started = start_child(exe, args, input.get(), out_write.get(), err_write.get(),
                                 options.environment.empty() ? nullptr : &environment, &child);
    // Read before the handles below are closed, as that could replace the last error.
    if (!result.started) result.start_error = GetLastError();
    // Our copies of the write ends go, so the reads end when the child's copies close.
    out_write.reset();
    err_write.reset();
    if (!result.started) return result;

    // Both pipes are drained at the same time. Read one after the other, a child that fills the
    // second pipe's buffer would block and never finish the first.
    qel::UniqueHandle readers[2] = {
        qel::UniqueHandle(CreateThread(nullptr, 0, read_pipe, &out_reader, 0, nullptr)),
        qel::UniqueHandle(CreateThread(nullptr, 0, read_pipe, &err_reader, 0, nullptr)),
    };
    if (WaitForSingleObject(child.process.get(), options.timeout_ms) != WAIT_OBJECT_0) {
        result.timed_out = true;
        TerminateJobObject(child.job.get(), 1);
        // Termination is not immediate, so this waits for the process to be gone before its exit
        // code is read.
        WaitForSingleObject(child.process.get(), stop_timeout_ms);
    }
    GetExitCodeProcess(child.process.get(), &result.exit_code);
    // Whatever the child left running goes too; then the pipes close and the readers finish.
    TerminateJobObject(child.job.get(), 1);
    for (qel::UniqueHandle& reader : readers) {
        if (!reader) continue;
        if (WaitForSingleObject(reader.get(), reader_grace_ms) != WAIT_OBJECT_0) {
            // A writer outside the job can still hold the pipe open. Cancelling the blocked
            // ReadFile makes read_pipe return with what it has so far.
            CancelSynchronousIo(reader.get());
            // No time limit here: the threads use the reader structures and result of this call,
            // so it must not return before they end.
            WaitForSingleObject(reader.get(), INFINITE);
        }
    }
    return result;
}

TempFolder::TempFolder() {
    static LONG counter = 0;
    wchar_t temp[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    std::wstring base(temp, length);
    if (!base.empty() && base.back() == L'\\') base.pop_back();
    for (;;) {
        // Process id, tick count and counter make the name. If it already exists, the next round
        // takes a higher counter and tries again.
        path_ = base + L"\\qel-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(InterlockedIncrement(&counter));
        if (CreateDirectoryW(path_.c_str(), nullptr)) return;
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            path_.clear();  // tests notice: every file in it fails to open
            return;
        }
    }
}

TempFolder::~TempFolder() {
    // An empty path must not reach remove_tree, which would then search "\*", the root of the
    // current drive.
    if (!path_.empty()) remove_tree(path_);
}

bool write_file(const std::wstring& path, std::string_view bytes) {
    qel::UniqueFile file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    return file && WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

// Shares the file for reading, writing and deletion, so a log or ready file can be read while the
// engine still has it open. The output is cleared first, so a failed open leaves it empty.
bool read_file(const std::wstring& path, std::string* bytes) {
    bytes->clear();
    qel::UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    char block[64 * 1024];
    DWORD got = 0;
    while (ReadFile(file.get(), block, sizeof block, &got, nullptr) && got > 0)
        bytes->append(block, got);
    return true;
}

std::string utf8(std::wstring_view text) {
    // The conversion call treats a zero length as an error, so empty text returns early. For other
    // text the first call measures and the second fills: one unit "é" gives two bytes.
    if (text.empty()) return {};
    int size = static_cast<int>(text.size());
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), bytes, nullptr, nullptr);
    return out;
}

std::wstring wide(std::string_view text) {
    if (text.empty()) return {};
    int size = static_cast<int>(text.size());
    int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring out(static_cast<size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), units);
    return out;
}

namespace {

sockaddr_in loopback_address(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

}  // namespace

uint16_t free_loopback_port() {
    if (!winsock_ready()) return 0;
    qel::UniqueSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    // Port 0 lets the system choose a free port, and getsockname then writes the choice back into
    // address. The socket closes on return, so the port is not reserved for the caller.
    sockaddr_in address = loopback_address(0);
    int length = sizeof address;
    if (!s || bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

std::string loopback_exchange(uint16_t port, std::string_view request) {
    if (!winsock_ready()) return {};
    qel::UniqueSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address = loopback_address(port);
    // The limit applies to each recv, not to the whole exchange. When it runs out, recv fails and
    // the answer received so far is returned.
    const DWORD limit_ms = 30000;  // only against a peer that never closes
    if (!s ||
        setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit_ms),
                   sizeof limit_ms) != 0 ||
        connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return {};
    for (size_t sent = 0; sent < request.size();) {
        // send may take fewer bytes than offered, so the loop carries on from the first unsent
        // byte.
        const int n = send(s.get(), request.data() + sent, static_cast<int>(request.size() - sent), 0);
        if (n <= 0) return {};
        sent += static_cast<size_t>(n);
    }
    std::string answer;
    char block[4096];
    for (int n; (n = recv(s.get(), block, sizeof block, 0)) > 0;)
        answer.append(block, static_cast<size_t>(n));
    return answer;
}

// Connections are completed by the system and wait in the backlog, without an accept call here.
// port_ is set only after bind, listen and getsockname have all succeeded.
SilentListener::SilentListener() : socket_(INVALID_SOCKET) {
    if (!winsock_ready()) return;
    socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = loopback_address(0);
    int length = sizeof address;
    if (socket_ != INVALID_SOCKET &&
        bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(socket_, 4) == 0 && getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
}

bool SilentListener::still_accepts() const {
    qel::UniqueSocket client(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address = loopback_address(port_);
    return client && connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Gives the first match, as a pointer into this request that lasts only while its headers stay
// unchanged. Repeated headers show up in header_count.
const std::string* RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equal_ignoring_case(key, name)) return &value;
    return nullptr;
}

int RecordedRequest::header_count(std::string_view name) const {
    int count = 0;
    for (const auto& header : headers)
        count += equal_ignoring_case(header.first, name);
    return count;
}

std::vector<RecordedRequest> read_recorded_requests(const std::wstring& file) {
    constexpr std::string_view mark = "--- request ";
    std::vector<RecordedRequest> requests;
    std::string data;
    if (!read_file(file, &data)) return requests;
    size_t at = 0;
    // In "--- request 5\nhello\n" the digits end at 13, the content starts at 14, its closing
    // newline is at 19 and the next record begins at 20. Going by length lets content hold
    // newlines or the mark itself. A malformed or cut-off record ends the loop and the earlier
    // ones are kept.
    while (at < data.size() && data.compare(at, mark.size(), mark) == 0) {
        size_t line_end = data.find('\n', at);
        if (line_end == std::string::npos) break;
        size_t length = 0;
        const char* digits = data.data() + at + mark.size();
        auto [end, ec] = std::from_chars(digits, data.data() + line_end, length);
        // The number must fill the rest of the line; a stray character, no digits or an overflow
        // ends the reading.
        if (ec != std::errc() || end != data.data() + line_end || end == digits) break;
        size_t start = line_end + 1;
        // Subtracting avoids the overflow that start + length could have with a huge length, and
        // the test guarantees that the index read next exists.
        if (data.size() - start <= length || data[start + length] != '\n') break;
        requests.push_back(parse_recorded(data.substr(start, length)));
        at = start + length + 1;
    }
    return requests;
}

std::string engine_model(const std::vector<std::string>& settings) {
    std::string text = "# fake-engine\n";
    for (const std::string& setting : settings)
        text += setting + "\n";
    return text;
}

bool start_logged_child(const std::wstring& exe, const std::vector<std::wstring>& args,
                        const std::wstring& log, ChildProcess* child) {
    return start_logged_child(exe, args, log, {}, child);
}

bool start_logged_child(const std::wstring& exe, const std::vector<std::wstring>& args,
                        const std::wstring& log,
                        const std::vector<std::pair<std::wstring, std::wstring>>& environment,
                        ChildProcess* child) {
    SECURITY_ATTRIBUTES attributes = inheritable();
    // Append access with OPEN_ALWAYS adds to an existing log, so output from earlier starts is
    // kept.
    qel::UniqueFile output(CreateFileW(log.c_str(), FILE_APPEND_DATA,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes,
                                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    qel::UniqueFile input = open_null_input();
    std::wstring block;
    if (!environment.empty()) block = environment_block(environment);
    return output && input &&
           start_child(exe, args, input.get(), output.get(), output.get(),
                       environment.empty() ? nullptr : &block, child);
}

bool FakeEngine::start(const std::vector<std::string>& settings) {
    std::vector<std::wstring> args = {L"--port", L"0"};
    for (const std::string& setting : settings) {
        args.push_back(L"--set");
        args.push_back(wide(setting));
    }
    return start_with_args(args);
}

bool FakeEngine::start_with_args(const std::vector<std::wstring>& args) {
    stop();
    if (folder_.path().empty()) return false;
    // The number changes with every start, so a ready file left by an earlier engine can't be
    // mistaken for this one's.
    std::wstring ready = folder_.file((L"ready-" + std::to_wstring(++starts_) + L".txt").c_str());
    std::vector<std::wstring> all = args;
    all.insert(all.end(), {L"--ready-file", ready, L"--record", record_file()});

    ChildProcess child;
    if (!start_logged_child(test_binary(L"fake_engine.exe"), all, folder_.file(L"output.txt"), &child))
        return false;
    // Ownership moves to the members before the wait, so that stop() can end the engine if it
    // doesn't become ready.
    job_ = std::move(child.job);
    process_ = std::move(child.process);

    for (DWORD waited = 0; waited < engine_start_timeout_ms; waited += engine_poll_ms) {
        std::string text;
        if (read_file(ready, &text)) {
            unsigned port = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
            // The whole file must be a port number: "49152" is accepted, "49152\n" is not. The
            // first successful open decides, so the file has to appear with its full content in
            // one step.
            if (ec == std::errc() && end == text.data() + text.size() && port > 0 && port <= 65535) {
                port_ = static_cast<uint16_t>(port);
                return true;
            }
            break;
        }
        // The wait doubles as the pause between polls and ends early if the engine exits.
        if (WaitForSingleObject(process_.get(), engine_poll_ms) == WAIT_OBJECT_0) break;  // it gave up
    }
    stop();
    return false;
}

// Can be called when nothing is running. Waiting for the process lets a restart begin after the
// old engine has ended, and port_ goes back to 0 in either case.
void FakeEngine::stop() {
    if (process_) {
        TerminateJobObject(job_.get(), 1);
        WaitForSingleObject(process_.get(), stop_timeout_ms);
    }
    process_.reset();
    job_.reset();
    port_ = 0;
}

std::string FakeEngine::output() const {
    std::string text;
    read_file(folder_.file(L"output.txt"), &text);
    return text;
}
