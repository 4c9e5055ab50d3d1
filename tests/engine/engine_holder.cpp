// engine_holder ENGINE MODEL PORT EVENT: starts the engine as qel-ai does, signals the named event
// and waits to be killed, so a test can show that the engine dies with the process that holds it.
#include "app/engine/engine.h"

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc != 5) {
        fputs("usage: engine_holder ENGINE MODEL PORT EVENT\n", stderr);
        return 2;
    }
    EngineProcess engine;
    const EngineOptions defaults{};
    wchar_t message[engine_message_capacity];
    if (!engine_start(&engine, argv[1], argv[2], static_cast<unsigned>(wcstoul(argv[3], nullptr, 10)),
                      defaults, message)) {
        fprintf(stderr, "engine_holder: %ls\n", message);
        return 1;
    }
    HANDLE started = CreateEventW(nullptr, TRUE, FALSE, argv[4]);
    if (started) SetEvent(started);
    for (;;)
        Sleep(INFINITE);
}
