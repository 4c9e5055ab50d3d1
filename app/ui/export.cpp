// Exporting the current chat as a Markdown file the user picks.
#include "app/storage/export.h"
#include "app/ui/window_internal.h"
#include "win/unique.h"
#include "win/utf.h"

#include <commdlg.h>

#include <cstdio>
#include <cwchar>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Takes one chat, loaded from storage unless it is the open one, proposes a file name from its
// title and writes it as Markdown where the user chooses. chat_export drives this and logs the
// outcome; write_replacing does the disk work and reports a Windows error code.
constexpr wchar_t text_exported[] = L"Chat exported to %ls.";
constexpr wchar_t text_export_failed[] = L"The chat could not be exported (Windows error %lu).";

struct Free {
    void operator()(void* p) const { free(p); }
};

// Writes `bytes` to `path` through a temporary file beside it and a replace, so a file that was
// there is either the old one or the whole new one; gives the Windows error, or 0.
DWORD write_replacing(const wchar_t* path, const std::string& bytes) {
    wchar_t folder[MAX_PATH * 2], temporary[MAX_PATH * 2];
    wcsncpy(folder, path, MAX_PATH * 2 - 1);
    folder[MAX_PATH * 2 - 1] = L'\0';
    if (wchar_t* slash = wcsrchr(folder, L'\\')) *slash = L'\0';
    // Passing 0 makes Windows choose an unused name and create the file. It sits in the target's
    // folder, so the final move stays on one volume.
    if (!GetTempFileNameW(folder, L"qel", 0, temporary)) return GetLastError();
    qel::UniqueFile file(
        CreateFileW(temporary, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0, error = 0;
    if (!file || !WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size() || !FlushFileBuffers(file.get()))
        error = GetLastError();
    // The file was opened without sharing, so the move below would fail while this handle is open.
    file.reset();
    if (!error && !MoveFileExW(temporary, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        error = GetLastError();
    if (error) DeleteFileW(temporary);
    return error;
}

}  // namespace

void chat_export(App& app, const char* chat_id) {
    // Stays empty when the chat is the open one; otherwise it owns the loaded copy until the
    // function returns, which keeps `chat` below valid.
    UniqueChat other;
    if (strcmp(chat_id, app.current->id) != 0) {
        other = chat_allocate();
        if (!other || !chat_open(&app.storage, chat_id, other.get())) {
            if (app.storage.message[0]) log_line(app, app.storage.message);
            return;
        }
    }
    const Chat& chat = other ? *other : *app.current;
    const std::string name = safe_file_name(chat.title);
    std::unique_ptr<wchar_t, Free> proposed(qel::wide_from_utf8(name.c_str(), name.size()));
    wchar_t path[MAX_PATH * 2] = L"";
    if (proposed) _snwprintf(path, MAX_PATH * 2 - 1, L"%ls.md", proposed.get());
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = app.window;
    dialog.lpstrFile = path;
    dialog.nMaxFile = MAX_PATH * 2;
    dialog.lpstrTitle = L"Export chat";
    dialog.lpstrFilter = L"Markdown (*.md)\0*.md\0";
    dialog.lpstrDefExt = L"md";
    dialog.Flags = OFN_DONTADDTORECENT | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
    if (!GetSaveFileNameW(&dialog)) return;
    wchar_t line[MAX_PATH * 2 + 64];
    if (DWORD error = write_replacing(path, chat_markdown(chat.title, chat.history)))
        _snwprintf(line, std::size(line) - 1, text_export_failed, error);
    else
        _snwprintf(line, std::size(line) - 1, text_exported, path);
    // _snwprintf adds no terminator when the text fills the limit, and `line` starts
    // uninitialised.
    line[std::size(line) - 1] = L'\0';
    log_line(app, line);
}
