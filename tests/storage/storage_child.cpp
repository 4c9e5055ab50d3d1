// storage_child.exe: a second process for the storage tests.
//   hold ROOT EVENT_NAME       opens the storage, signals the event, then waits to be killed
//   save-loop ROOT EVENT_NAME  opens the storage and saves its one chat again and again with the
//                              content of save 1, 2, ... (crash_content.h), resuming after the save
//                              number in the chat's title, and writes the chat index after every
//                              fourth; signals the event after its first save
// The event is a named manual-reset event, created here when the caller has not made it yet.
// Exit codes: 1 the storage cannot be opened or a save fails (one line on stderr), 2 usage.
#include "app/storage/storage.h"
#include "tests/storage/crash_content.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>

namespace {

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

int fail(const wchar_t* what, const wchar_t* message) {
    fprintf(stderr, "storage_child: %ls: %ls\n", what, message);
    return exit_failure;
}

int fail_win32(const wchar_t* what) {
    wchar_t message[64];
    swprintf(message, sizeof message / sizeof message[0], L"Windows error %lu", GetLastError());
    return fail(what, message);
}

int hold(StorageRoot*, HANDLE ready) {
    SetEvent(ready);
    for (;;)
        Sleep(INFINITE);
}

int save_loop(StorageRoot* storage, HANDLE ready) {
    if (!workspace_create_default(storage)) return fail(L"workspace_create_default", storage->message);
    UniqueChat chat = chat_allocate();
    uint64_t k = 0;
    if (storage->chats.size() > 0) {
        if (!chat_open(storage, storage->chats[0].id, chat.get()))
            return fail(L"chat_open", storage->message);
        if (!crash_save_number(chat->title, &k)) return fail(L"chat_open", L"the title is not \"save K\"");
    } else if (!chat_new(storage, storage->workspaces[0].id, chat.get())) {
        return fail(L"chat_new", storage->message);
    }
    for (bool first = true;; first = false) {
        k += 1;
        if (!crash_fill(chat.get(), crash_content(k)))
            return fail(L"crash_fill", L"the content does not fit");
        if (!chat_save(storage, chat.get())) return fail(L"chat_save", storage->message);
        // The index is written as a close writes it, so that kills meet those writes too.
        if (k % 4 == 0 && !storage_index_write(storage))
            return fail(L"storage_index_write", storage->message);
        if (first) SetEvent(ready);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4 || (wcscmp(argv[1], L"hold") != 0 && wcscmp(argv[1], L"save-loop") != 0)) {
        fprintf(stderr, "usage: storage_child hold|save-loop ROOT EVENT_NAME\n");
        return exit_usage;
    }
    qel::UniqueHandle ready(CreateEventW(nullptr, TRUE, FALSE, argv[3]));
    if (!ready) return fail_win32(L"CreateEventW");
    std::unique_ptr<StorageRoot> storage(new StorageRoot());
    if (!storage_open(storage.get(), argv[2])) return fail(L"storage_open", storage->message);
    return wcscmp(argv[1], L"hold") == 0 ? hold(storage.get(), ready.get())
                                         : save_loop(storage.get(), ready.get());
}
