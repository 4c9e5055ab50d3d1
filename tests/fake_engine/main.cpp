// fake_engine.exe: stands in for llama-server.exe in tests. It accepts the engine command line the
// product uses, and takes its behaviour from a model file that starts with "# fake-engine" and from
// `--set KEY=VALUE` (see settings.h). It answers GET /health and /props, POST /v1/chat/completions,
// /tokenize and /apply-template, with the template and tokenizer of tokens.h, and POST
// /v1/chat/completions/control: {"id":"chatcmpl-...","action":"reasoning_end"} ends the thinking of
// that stream, when its request carried "reasoning_control": true, and answers {"success":true}, or
// {"success":false,"message":"..."} when there is no such stream still thinking. POST
// /v1/chat/completions/input_tokens takes a chat request's body and answers {"input_tokens":N}, its
// prompt as the chat path counts it, pictures included.
//
//   --model PATH       settings file (anything else there, e.g. a real GGUF, leaves the defaults)
//   --set KEY=VALUE    repeatable, applied after the model file's settings
//   --host 127.x.x.x   default 127.0.0.1; any other address exits with 2
//   --port N           default 8080; 0 lets the system choose
//   --alias NAME       the "model" of every reply, default "local"
//   --ctx-size N       the context in tokens, 0 to 1048576 (0: the default, 4096); the setting
//                      ctx_size overrides it
//   --mmproj FILE      a vision projector (also -mm FILE): the engine reads pictures (the setting
//                      vision overrides it); a FILE that cannot be read ends the engine before it
//                      listens, whatever the setting says
//   --record FILE      append every request received (same as record=FILE)
//   --api-key KEY      every path but /health, /v1/health, /models and /v1/models needs the key, as
//                      "Authorization: Bearer KEY" or "X-Api-Key: KEY", else 401; without the flag,
//                      the setting api_key, else LLAMA_API_KEY from the environment, as
//                      llama-server takes it
//   --ready-file FILE  once listening, the port number in decimal, written atomically
// Every other token is ignored. Exit codes: 2 bad command line or settings, 1 cannot listen, an
// argument refused by refuse_argument or a projector that cannot be read, 3 exit_after_ms.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/fake_engine/server.h"
#include "win/utf.h"

namespace {

using fake_engine::Server;
using fake_engine::write_file_whole;

constexpr int exit_usage = 2;
constexpr int exit_listen = 1;
constexpr UINT exit_crash = 3;
constexpr size_t marker_probe_bytes = 64;

struct CommandLine {
    std::wstring model;
    std::wstring host = L"127.0.0.1";
    std::wstring port = L"8080";
    std::wstring ready_file;
    std::wstring alias;
    std::wstring ctx_size;
    std::wstring mmproj;
    std::wstring api_key;
    std::vector<std::wstring> settings;  // --set and --record, in the order given
};

struct Flag {
    const wchar_t* name;
    std::wstring CommandLine::*value;
};

constexpr Flag single_flags[] = {
    {L"--model", &CommandLine::model},     {L"--host", &CommandLine::host},
    {L"--port", &CommandLine::port},       {L"--ready-file", &CommandLine::ready_file},
    {L"--alias", &CommandLine::alias},     {L"--ctx-size", &CommandLine::ctx_size},
    {L"--mmproj", &CommandLine::mmproj},   {L"-mm", &CommandLine::mmproj},
    {L"--api-key", &CommandLine::api_key},
};

int usage_error(const char* message, const wchar_t* detail = L"") {
    char* text = qel::utf8_from_wide(detail);
    fprintf(stderr, "fake_engine: %s%s\n", message, text ? text : "(not valid UTF-16)");
    free(text);
    return exit_usage;
}

// Every token we do not know is skipped on its own, so unknown flags may or may not take a value.
bool parse_command_line(int argc, wchar_t** argv, CommandLine* line) {
    for (int i = 1; i < argc; ++i) {
        std::wstring_view arg = argv[i];
        bool takes_value = arg == L"--set" || arg == L"--record";
        for (const Flag& f : single_flags)
            takes_value = takes_value || arg == f.name;
        if (!takes_value) continue;
        if (i + 1 == argc) {
            usage_error("missing value after ", argv[i]);
            return false;
        }
        std::wstring value = argv[++i];
        if (arg == L"--set") line->settings.push_back(value);
        if (arg == L"--record") line->settings.push_back(L"record=" + value);
        for (const Flag& f : single_flags)
            if (arg == f.name) line->*f.value = value;
    }
    return true;
}

std::string utf8(const std::wstring& text, bool* ok = nullptr) {
    char* bytes = qel::utf8_from_wide(text.c_str());
    if (ok) *ok = bytes != nullptr;
    std::string out = bytes ? bytes : "";
    free(bytes);
    return out;
}

std::wstring wide(const std::string& text) {
    wchar_t* units = qel::wide_from_utf8(text.data(), text.size());
    std::wstring out = units ? units : L"";
    free(units);
    return out;
}

// The model file's text when it is one of ours; empty for anything else (a real GGUF, nothing).
std::string read_engine_config(const std::wstring& path) {
    if (path.empty()) return {};
    qel::UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return {};
    std::string text;
    char block[4096];
    DWORD got = 0;
    // Look at the start before reading on: a real model file is gigabytes.
    while (ReadFile(file.get(), block, text.empty() ? marker_probe_bytes : sizeof block, &got, nullptr) &&
           got > 0) {
        text.append(block, got);
        if (text.size() <= marker_probe_bytes && !fake_engine::is_engine_config(text)) return {};
    }
    return fake_engine::is_engine_config(text) ? text : std::string();
}

bool apply_settings(const CommandLine& line, Server* server) {
    std::string error;
    // First, so that the model file and --set can override it.
    if (!line.ctx_size.empty() && line.ctx_size != L"0" &&
        !fake_engine::setting_apply(&server->settings, "ctx_size=" + utf8(line.ctx_size), &error)) {
        usage_error("--ctx-size must be 0 to 1048576, not ", line.ctx_size.c_str());
        return false;
    }
    if (!line.mmproj.empty()) server->settings.vision = 1;
    std::string config = read_engine_config(line.model);
    if (!config.empty() && !fake_engine::config_apply(&server->settings, config, &error)) {
        usage_error(("model file: " + error).c_str());
        return false;
    }
    for (const std::wstring& setting : line.settings) {
        bool ok = false;
        std::string text = utf8(setting, &ok);
        if (!ok) {
            usage_error("setting is not valid UTF-16: ", setting.c_str());
            return false;
        }
        if (!fake_engine::setting_apply(&server->settings, text, &error)) {
            usage_error(error.c_str());
            return false;
        }
    }
    bool ok = true;
    if (!line.alias.empty()) server->model = utf8(line.alias, &ok);
    if (!ok) {
        usage_error("--alias is not valid UTF-16: ", line.alias.c_str());
        return false;
    }
    if (!server->settings.record.empty()) server->record_path = wide(server->settings.record);
    server->model_path = utf8(line.model);
    server->stream_end_path = wide(server->settings.stream_end_file);
    server->request_time_path = wide(server->settings.request_time_file);
    server->image_dir = wide(server->settings.image_dir);
    const wchar_t* environment_key = _wgetenv(L"LLAMA_API_KEY");
    server->api_key = !line.api_key.empty()               ? utf8(line.api_key)
                      : !server->settings.api_key.empty() ? server->settings.api_key
                      : environment_key                   ? utf8(environment_key)
                                                          : "";
    return true;
}

DWORD WINAPI exit_later(void* parameter) {
    Sleep(static_cast<DWORD>(reinterpret_cast<uintptr_t>(parameter)));
    TerminateProcess(GetCurrentProcess(), exit_crash);  // no clean shutdown, as in a crash
    return 0;
}

struct ConnectionStart {
    Server* server;
    SOCKET socket;
};

DWORD WINAPI connection_thread(void* parameter) {
    auto* start = static_cast<ConnectionStart*>(parameter);
    Server* server = start->server;
    qel::UniqueSocket socket(start->socket);
    delete start;
    fake_engine::serve_connection(server, std::move(socket));
    return 0;
}

// The process id, the command line and the working folder, one per line.
bool write_process_file(const std::wstring& path) {
    wchar_t folder[MAX_PATH];
    DWORD length = GetCurrentDirectoryW(MAX_PATH, folder);
    if (length == 0 || length >= MAX_PATH) return false;
    std::string text =
        std::to_string(GetCurrentProcessId()) + "\n" + utf8(GetCommandLineW()) + "\n" + utf8(folder) + "\n";
    return write_file_whole(path, text);
}

// A second engine, started by this one and so inside whatever job holds this one.
bool start_grandchild(const std::wstring& process_file) {
    wchar_t self[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return false;
    std::wstring line =
        L"\"" + std::wstring(self) + L"\" --port 0 --set \"process_file=" + process_file + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &info))
        return false;
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
}

// Only whether it can be read: any file stands for a projector.
bool projector_readable(const std::wstring& path) {
    qel::UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return static_cast<bool>(file);
}

// Ends the engine before it listens, as llama-server ends when it cannot start; the process file
// still shows how it was started.
int refuse_start(const Server& server, const std::string& message) {
    if (!server.settings.process_file.empty()) write_process_file(wide(server.settings.process_file));
    fprintf(stderr, "error: %s\n", message.c_str());
    return exit_listen;
}

bool parse_port(const std::wstring& text, uint16_t* port) {
    if (text.empty() || text.size() > 5) return false;
    unsigned long value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        value = value * 10 + static_cast<unsigned long>(c - L'0');
    }
    if (value > 65535) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    static Server server;  // outlives the connection threads, which are never joined
    server.start_tick = GetTickCount64();
    server.seed = server.start_tick ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 32);

    CommandLine line;
    if (!parse_command_line(argc, argv, &line)) return exit_usage;
    if (!apply_settings(line, &server)) return exit_usage;
    const std::string& refused = server.settings.refuse_argument;
    for (int i = 1; !refused.empty() && i < argc; ++i)
        if (utf8(argv[i]) == refused) return refuse_start(server, "invalid argument: " + refused);
    if (!line.mmproj.empty() && !projector_readable(line.mmproj))
        return refuse_start(server, "failed to load multimodal model '" + utf8(line.mmproj) + "'");

    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (InetPtonW(AF_INET, line.host.c_str(), &address.sin_addr) != 1 ||
        address.sin_addr.S_un.S_un_b.s_b1 != 127)
        return usage_error("--host must be a 127.x.x.x address, not ", line.host.c_str());
    uint16_t port = 0;
    if (!parse_port(line.port, &port))
        return usage_error("--port must be 0 to 65535, not ", line.port.c_str());
    address.sin_port = htons(port);

    if (server.settings.exit_after_ms >= 0) {
        auto delay = reinterpret_cast<void*>(static_cast<uintptr_t>(server.settings.exit_after_ms));
        qel::UniqueHandle timer(CreateThread(nullptr, 0, exit_later, delay, 0, nullptr));
    }

    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        fprintf(stderr, "fake_engine: WSAStartup failed\n");
        return exit_listen;
    }
    qel::UniqueSocket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    BOOL exclusive = TRUE;
    if (listener) {
        setsockopt(listener.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                   sizeof exclusive);
    }
    int length = sizeof address;
    if (!listener || bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.get(), SOMAXCONN) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fprintf(stderr, "fake_engine: cannot listen on port %u (error %d)\n", port, WSAGetLastError());
        return exit_listen;
    }
    port = ntohs(address.sin_port);
    if (!server.settings.process_file.empty() && !write_process_file(wide(server.settings.process_file))) {
        fprintf(stderr, "fake_engine: cannot write the process file (error %lu)\n", GetLastError());
        return exit_listen;
    }
    if (!server.settings.grandchild.empty() && !start_grandchild(wide(server.settings.grandchild))) {
        fprintf(stderr, "fake_engine: cannot start the grandchild (error %lu)\n", GetLastError());
        return exit_listen;
    }
    if (!line.ready_file.empty() && !write_file_whole(line.ready_file, std::to_string(port))) {
        fprintf(stderr, "fake_engine: cannot write the ready file (error %lu)\n", GetLastError());
        return exit_listen;
    }
    fprintf(stderr, "fake_engine: listening on http://%s:%u\n", utf8(line.host).c_str(), port);
    fflush(stderr);

    for (;;) {
        qel::UniqueSocket client(accept(listener.get(), nullptr, nullptr));
        if (!client) {
            Sleep(10);  // out of resources for the moment; do not spin
            continue;
        }
        BOOL no_delay = TRUE;
        setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay),
                   sizeof no_delay);
        auto* start = new ConnectionStart{&server, client.get()};
        qel::UniqueHandle thread(CreateThread(nullptr, 0, connection_thread, start, 0, nullptr));
        if (thread) {
            client.release();  // the thread owns it now
        } else {
            delete start;
        }
    }
}
