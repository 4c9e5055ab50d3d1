/*
 * Starts and stops the local engine process and ties its life to a job object. engine_load gathers
 * the port, paths and options from the host, draws a key and hands them to engine_start, which
 * checks its inputs before it creates anything and undoes a partial start through engine_release.
 * The job and process handles sit in the monitor's EngineProcess, where a non-null process handle
 * marks an engine as held. Load, Unload and a port edit raise the monitor's generation, so that
 * answers to probes begun earlier can be told apart and dropped.
 */
#include "app/engine/engine.h"

#include <winsock2.h>

#include <bcrypt.h>

#include <cstdio>
#include <cwchar>
#include <iterator>
#include <string>
#include <utility>

namespace {

void say(wchar_t (&message)[engine_message_capacity], const wchar_t* text) {
    wcsncpy(message, text, engine_message_capacity - 1);
    // wcsncpy writes no terminator when the text fills the whole count, so the last element is set
    // by hand.
    message[engine_message_capacity - 1] = L'\0';
}

bool is_missing_or_folder(const wchar_t* path) {
    // A failed query has every bit set, the folder bit included.
    return GetFileAttributesW(path) & FILE_ATTRIBUTE_DIRECTORY;
}

// The projector Load passes, empty for none: the chosen file, or the one found beside the model. A
// chosen file that has gone is named in `missing` (else empty), and the model loads without it.
void load_projector(EngineHost& host, wchar_t (&projector)[engine_path_limit],
                    wchar_t (&missing)[engine_path_limit + engine_message_capacity]) {
    projector[0] = L'\0';
    missing[0] = L'\0';
    const EngineOptions& options = host.engine_options();
    if (options.projector == engine_projector_auto) {
        // Cleared again on false, so that nothing a failed lookup left in the array is passed on
        // as a path.
        if (!host.model_projector(projector)) projector[0] = L'\0';
    } else if (options.projector == engine_projector_file) {
        if (is_missing_or_folder(options.projector_path))
            swprintf(missing, std::size(missing), engine_text_projector_missing, options.projector_path);
        else
            wcscpy(projector, options.projector_path);
    }
}

// Fills the message and lets go of whatever was started, however far it got.
int fail_start(EngineProcess* engine, DWORD code, wchar_t (&message)[engine_message_capacity]) {
    // The code is a parameter because the caller has to read it before the handles are closed
    // below, which can change the thread's last error.
    swprintf(message, engine_message_capacity, engine_text_cannot_start, static_cast<unsigned long>(code));
    engine_release(engine);
    return 0;
}

}  // namespace

bool engine_path_usable(const wchar_t* path, const wchar_t* extension) {
    return path_has_extension(path, extension) && !is_missing_or_folder(path);
}

// Returns 1 with the process running in its job, or 0 with a message. Up to the command line a
// failure returns directly, since nothing has been created yet; from the job onward it goes
// through fail_start. An engine already held is reported and left running.
int engine_start(EngineProcess* engine, const wchar_t* engine_path, const wchar_t* model_path, unsigned port,
                 const EngineOptions& options, wchar_t (&message)[engine_message_capacity],
                 const wchar_t* projector, const char* api_key) {
    message[0] = L'\0';
    if (engine->process) {
        say(message, engine_text_unload_first);
        return 0;
    }
    if (is_missing_or_folder(engine_path)) {
        say(message, engine_text_choose_engine);
        return 0;
    }
    if (is_missing_or_folder(model_path)) {
        say(message, engine_text_choose_model);
        return 0;
    }
    // A quote cannot be part of a Windows file name, and in a command line it would open or close
    // an argument. A path of exactly engine_path_limit characters is refused too, as the
    // terminator needs a place.
    if (wcschr(engine_path, L'"') || wcschr(model_path, L'"') || wcslen(engine_path) >= engine_path_limit ||
        port == 0 || wcslen(model_path) >= engine_path_limit) {
        say(message, engine_text_invalid_path);
        return 0;
    }
    if (!port_is_free(port)) {
        swprintf(message, engine_message_capacity, engine_text_port_in_use, port);
        return 0;
    }
    wchar_t folder[engine_path_limit];
    if (!engine_working_folder(engine_path, folder)) {
        say(message, engine_text_full_path);
        return 0;
    }
    wchar_t line[engine_command_capacity];
    if (!engine_command_line(engine_path, model_path, port, options, line, projector)) {
        say(message, engine_text_command_too_long);
        return 0;
    }

    engine->job.reset(CreateJobObjectW(nullptr, nullptr));
    if (!engine->job) return fail_start(engine, GetLastError(), message);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // With this limit, closing the last handle to the job ends the processes in it. That makes the
    // job.reset() in engine_release the actual stop, and it ends the engine when this program dies
    // as well, because Windows then closes its handles.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(engine->job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits))
        return fail_start(engine, GetLastError(), message);

    // The key goes in the engine's environment, which other programs cannot read as they can read
    // a command line.
    std::wstring environment;
    // Without a key the string stays empty, and the null pointer passed below lets the engine
    // inherit this program's environment unchanged.
    if (api_key && api_key[0]) {
        wchar_t* inherited = GetEnvironmentStringsW();
        environment = engine_environment(inherited, api_key);
        if (inherited) FreeEnvironmentStringsW(inherited);
    }
    // Started suspended and placed in the job before it runs, so nothing it starts can escape.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created{};
    // CreateProcessW may write into the command line, so it must get the modifiable array. The
    // Unicode flag goes with the wide environment block, which would otherwise be read as ANSI
    // text.
    const BOOL started = CreateProcessW(
        engine_path, line, nullptr, nullptr, FALSE,
        CREATE_SUSPENDED | CREATE_NO_WINDOW | (environment.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT),
        environment.empty() ? nullptr : environment.data(), folder, &startup, &created);
    // Read at once, before a later call can overwrite it. It means something only when the start
    // failed.
    const DWORD start_error = GetLastError();
    // The new process has its own copy of the block by now, so the key text in this one is wiped
    // on success and failure alike.
    SecureZeroMemory(environment.data(), environment.size() * sizeof(wchar_t));
    if (!started) return fail_start(engine, start_error, message);
    qel::UniqueHandle process(created.hProcess);
    qel::UniqueHandle thread(created.hThread);
    if (!AssignProcessToJobObject(engine->job.get(), process.get())) {
        DWORD code = GetLastError();
        // The process is not in the job yet, so closing the job would leave it behind, suspended
        // for good. It has to be ended by hand.
        TerminateProcess(process.get(), 1);
        return fail_start(engine, code, message);
    }
    // Stored before the thread resumes, so that a failed resume goes through the normal release:
    // closing the job ends the process, and its handle is waited on.
    engine->process = std::move(process);
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1))
        return fail_start(engine, GetLastError(), message);
    return 1;
}

// The order matters: closing the job is what ends the engine, and the wait then gives that exit up
// to three seconds to finish. Waiting first would spend the three seconds on a live engine. With
// nothing held this does nothing, so it suits a start that failed at any step.
void engine_release(EngineProcess* engine) {
    engine->job.reset();
    if (engine->process) {
        WaitForSingleObject(engine->process.get(), 3000);
        engine->process.reset();
    }
}

// A wait of zero milliseconds only polls. The release clears the handle, so an exit is reported by
// one call and later calls return 0. Closing the job also ends processes the engine started and
// left running.
int engine_reap_if_exited(EngineProcess* engine) {
    if (!engine->process || WaitForSingleObject(engine->process.get(), 0) != WAIT_OBJECT_0) return 0;
    engine_release(engine);
    return 1;
}

int port_is_free(unsigned port) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 0;
    int free_port = 0;
    SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (probe != INVALID_SOCKET) {
        // With exclusive use the bind fails if another socket holds the port, even one that allows
        // its address to be shared.
        BOOL exclusive = TRUE;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<u_short>(port));
        free_port = setsockopt(probe, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                               reinterpret_cast<const char*>(&exclusive), sizeof exclusive) == 0 &&
                    bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        // Closed again before returning, so that the test itself does not keep the port from the
        // engine.
        closesocket(probe);
    }
    WSACleanup();
    return free_port;
}

void engine_load(EngineMonitor* monitor, EngineHost& host) {
    wchar_t text[16];
    host.port_box_text(text);
    uint16_t port = port_box_parse(text);
    if (host.busy() || monitor->engine.process) return;
    if (port == 0) {
        host.log_line(engine_text_enter_port);
        return;
    }
    if (!engine_path_usable(host.engine_path(), L".exe") ||
        !engine_path_usable(host.model_path(), L".gguf")) {
        // The host is asked for the paths again below, so ones changed during setup are the ones
        // started.
        if (!host.run_setup()) return;
    }
    wchar_t projector[engine_path_limit];
    wchar_t missing[engine_path_limit + engine_message_capacity];
    load_projector(host, projector, missing);
    wchar_t message[engine_message_capacity];
    // A new key for each engine: one that another program learnt of an earlier engine is no use.
    unsigned char random[engine_own_key_bytes];
    const NTSTATUS drawn = BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(drawn)) {
        swprintf(message, engine_message_capacity, engine_text_cannot_start,
                 static_cast<unsigned long>(drawn));
        host.log_line(message);
        return;
    }
    engine_key_hex(random, monitor->key);
    SecureZeroMemory(random, sizeof random);
    if (!engine_start(&monitor->engine, host.engine_path(), host.model_path(), port, host.engine_options(),
                      message, projector, monitor->key)) {
        // No engine is left that knows this key, so it is wiped rather than kept for a later
        // request.
        engine_key_forget(monitor);
        host.log_line(message);
        return;
    }
    // Ties the key to the port this engine was given; the port box can change while the engine
    // runs on.
    monitor->key_port = port;
    ++monitor->generation;
    monitor->state = engine_loading;
    host.log_line(engine_text_loading);
    if (missing[0]) host.log_line(missing);
    rpc_check_start(monitor, host, host.engine_options().rpc);
    host.controls_refresh();
}

// Only an engine started here has a process handle, so one that merely answers on the port cannot
// be unloaded.
void engine_unload(EngineMonitor* monitor, EngineHost& host) {
    if (host.busy() || !monitor->engine.process) return;
    ++monitor->generation;
    engine_release(&monitor->engine);
    engine_key_forget(monitor);
    monitor->state = engine_offline;
    host.log_line(engine_text_unloaded);
    host.controls_refresh();
}

// The process and its key are left alone. Only the view of it starts afresh: offline until a probe
// of the new port says otherwise.
void engine_port_edited(EngineMonitor* monitor, EngineHost& host) {
    ++monitor->generation;
    monitor->state = engine_offline;
    host.controls_refresh();
}
