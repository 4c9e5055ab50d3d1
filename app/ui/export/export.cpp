// Exporting chats as Markdown: the current chat as a file the user picks, and every chat into a
// folder the user picks, written by a worker thread.
#include "app/ui/export/export.h"

#include "app/messages.h"
#include "app/storage/export.h"
#include "app/ui/app.h"
#include "app/ui/shell/shell.h"
#include "win/unique.h"
#include "win/utf.h"

#include <commdlg.h>
#include <shobjidl.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

namespace {

constexpr size_t proposed_name_limit = 120;  // UTF-16 units, before ".md"

constexpr wchar_t text_exported[] = L"Chat exported to %ls.";
constexpr wchar_t text_export_failed[] = L"The chat could not be exported (Windows error %lu).";
constexpr wchar_t text_export_too_long[] =
    L"The chat could not be exported there: a path would be longer than Windows allows. Choose a folder "
    L"with a shorter path or a shorter name.";
constexpr wchar_t text_pick_folder[] = L"Export all chats";
constexpr wchar_t text_pick_button[] = L"Export";
constexpr wchar_t text_pick_failed[] = L"The folder could not be chosen (error 0x%08lX).";
constexpr wchar_t text_all_running[] = L"The chats are already being exported.";
constexpr wchar_t text_all_started[] = L"Exporting %llu %ls to %ls...";
constexpr wchar_t text_all_progress[] = L"Exporting chats: %llu of %llu done...";
constexpr wchar_t text_all_exported[] = L"Exported %llu %ls to %ls.";
constexpr wchar_t text_all_unreadable[] = L"%llu %ls could not be read and %ls not exported.";
constexpr wchar_t text_all_too_long_one[] =
    L"1 chat was not exported: its files need a folder with a shorter path.";
constexpr wchar_t text_all_too_long[] =
    L"%llu chats were not exported: their files need a folder with a shorter path.";
constexpr wchar_t text_all_folder_too_long[] =
    L"The chats could not be exported: the folder's path is too long. Choose a folder with a shorter path.";
constexpr wchar_t text_all_failed[] = L"The chats could not be exported (Windows error %lu).";
constexpr wchar_t text_all_failed_partly[] =
    L"The chats could not be exported (Windows error %lu). %llu of %llu were written to %ls.";

constexpr uint64_t progress_every = 100;
constexpr DWORD shut_down_wait_ms = 5000;

using WideText = qel::UniqueMalloc<wchar_t>;

using qel::ComRef;

const wchar_t* chats_word(uint64_t count) {
    return count == 1 ? L"chat" : L"chats";
}

// Puts a file at `path` through a temporary file beside it, which `fill` writes, and a move, so a file
// that was there is either the old one or the whole new one; unless `replace`, a file already there is
// kept and the move fails with ERROR_ALREADY_EXISTS. Gives the Windows error, or 0.
template <typename Fill>
DWORD place_through_temporary(const wchar_t* path, bool replace, Fill fill) {
    wchar_t folder[MAX_PATH * 2], temporary[MAX_PATH * 2];
    wcsncpy(folder, path, MAX_PATH * 2 - 1);
    folder[MAX_PATH * 2 - 1] = L'\0';
    if (wchar_t* slash = wcsrchr(folder, L'\\')) *slash = L'\0';
    if (!GetTempFileNameW(folder, L"qel", 0, temporary)) return GetLastError();
    DWORD error = fill(temporary);
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!error && !MoveFileExW(temporary, path, flags)) error = GetLastError();
    if (error) DeleteFileW(temporary);
    return error;
}

DWORD write_through_temporary(const wchar_t* path, const std::string& bytes, bool replace) {
    return place_through_temporary(path, replace, [&](const wchar_t* temporary) -> DWORD {
        qel::UniqueFile file(
            CreateFileW(temporary, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD written = 0;
        if (!file ||
            !WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
            written != bytes.size() || !FlushFileBuffers(file.get()))
            return GetLastError();
        return 0;
    });
}

DWORD copy_through_temporary(const wchar_t* from, const wchar_t* path) {
    return place_through_temporary(path, false, [&](const wchar_t* temporary) -> DWORD {
        return CopyFileW(from, temporary, FALSE) ? 0 : GetLastError();
    });
}

bool exists(const wchar_t* path) {
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

// "`folder`\`name`", `name` in UTF-8; false when it does not fit in MAX_PATH.
bool path_join(const wchar_t* folder, const std::string& name, wchar_t (&out)[MAX_PATH]) {
    WideText wide(qel::wide_from_utf8(name.c_str(), name.size()));
    if (!wide) return false;
    const size_t length = wcslen(folder);
    const wchar_t* separator = length > 0 && folder[length - 1] == L'\\' ? L"" : L"\\";
    const int written = _snwprintf(out, MAX_PATH, L"%ls%ls%ls", folder, separator, wide.get());
    return written >= 0 && written < MAX_PATH;
}

// The names of `chat`'s export into `folder`, each file marked missing when its stored copy is gone.
ExportNames chat_export_names(const wchar_t* root, const wchar_t* folder, const char* stem,
                              const Chat& chat) {
    ExportNames names = export_names(wcslen(folder), stem, chat.history);
    for (ExportedFile& file : names.files)
        file.missing =
            !attachment_exists(root, chat.id, chat.history.turns[file.turn].attachments[file.index]);
    return names;
}

bool copies_any(const ExportNames& names) {
    return std::any_of(names.files.begin(), names.files.end(),
                       [](const ExportedFile& f) { return !f.missing; });
}

// Makes the folder `name` in `folder` when it is free: false when it is taken, or (with `error` set)
// when it cannot be made. Files are written into it through temporary files, whose names need room.
bool folder_make(const wchar_t* folder, const std::string& name, wchar_t (&made)[MAX_PATH], DWORD* error) {
    if (!path_join(folder, name, made) || wcslen(made) > export_temporary_folder_limit) {
        *error = ERROR_FILENAME_EXCED_RANGE;
        return false;
    }
    if (CreateDirectoryW(made, nullptr)) return true;
    if (GetLastError() != ERROR_ALREADY_EXISTS) *error = GetLastError();
    return false;
}

// `chat`'s files copied into `files_path` (a new folder the caller made, when a file is to be copied),
// then its Markdown at `markdown`, linking them as `files_folder`; a file there replaced only with
// `replace`. A file whose stored copy went missing meanwhile is named as missing. Gives the Windows
// error, or 0; on an error nothing of the chat is left (the copies and the new folder are removed), so
// no Markdown ever links a file that was not written.
DWORD chat_export_write(const wchar_t* root, const Chat& chat, const wchar_t* markdown,
                        const wchar_t* files_path, bool folder_made, const std::string& files_folder,
                        ExportNames& names, bool replace) {
    std::vector<std::wstring> copied;
    DWORD error = 0;
    for (ExportedFile& file : names.files) {
        wchar_t from[storage_path_capacity] = L"", to[MAX_PATH];
        if (file.missing) continue;
        const Attachment& attached = chat.history.turns[file.turn].attachments[file.index];
        if (!path_join(files_path, file.name, to)) {
            error = ERROR_FILENAME_EXCED_RANGE;
            break;
        }
        error = attachment_path(root, chat.id, attached.file, from) ? copy_through_temporary(from, to)
                                                                    : ERROR_FILE_NOT_FOUND;
        if (error && !exists(from)) {
            file.missing = true;
            error = 0;
        }
        if (error) break;
        copied.push_back(to);
    }
    if (!error)
        error = write_through_temporary(
            markdown, chat_markdown(chat.title, chat.history, files_folder, names.files), replace);
    if (error)
        for (const std::wstring& file : copied)
            DeleteFileW(file.c_str());
    if (folder_made && (error || copied.empty())) RemoveDirectoryW(files_path);
    return error;
}

// --- The worker ---------------------------------------------------------------------------------

struct ExportWorkspace {
    char id[storage_id_capacity];
    char name[workspace_name_limit + 1];
};

// One per export, on the heap: the user-interface thread's until the worker starts, then the
// worker's until it posts it, then the receiver's.
struct ExportJob {
    HWND window;
    volatile LONG* cancel;  // the window's flag, which outlives every worker
    wchar_t root[storage_path_capacity];
    wchar_t folder[MAX_PATH];
    std::unique_ptr<ExportWorkspace[]> workspaces;
    uint64_t workspace_count;
    std::unique_ptr<ChatIndexEntry[]> chats;  // a snapshot of the index
    uint64_t chat_count;
    // What the worker did.
    uint64_t exported;
    uint64_t unreadable;
    uint64_t too_long;  // chats whose names and files do not fit in a path in the folder
    DWORD error;        // the write that stopped the export, or 0
};

bool cancelled(const ExportJob& job) {
    return InterlockedCompareExchange(job.cancel, 0, 0) != 0;
}

// A new folder for `workspace` in the export folder, under its name made safe, short enough to
// leave room for the chats' names, and numbered past any name already there.
DWORD workspace_folder_make(const ExportJob& job, const ExportWorkspace& workspace,
                            wchar_t (&made)[MAX_PATH]) {
    const size_t limit = export_workspace_name_limit(wcslen(job.folder));
    if (limit == 0) return ERROR_FILENAME_EXCED_RANGE;
    DWORD error = 0;
    const std::string name =
        unique_file_name(safe_file_name(workspace.name, limit), "", [&](const std::string& candidate) {
            return !folder_make(job.folder, candidate, made, &error) && error == 0;
        });
    if (!error && name.empty()) error = ERROR_ALREADY_EXISTS;
    return error;
}

// `chat` as "<title>.md" in `folder` and its files in "<title> files" beside it, numbered past any
// name already there; never replaces a file. ERROR_FILENAME_EXCED_RANGE when its names cannot fit.
DWORD chat_file_write(const wchar_t* root, const wchar_t* folder, const Chat& chat) {
    ExportNames names = chat_export_names(root, folder, chat.title, chat);
    if (names.stem.empty()) return ERROR_FILENAME_EXCED_RANGE;
    DWORD error = 0;
    // The first name free for both the file and its files' folder is the one written.
    const std::string name = unique_file_name(names.stem, ".md", [&](const std::string& candidate) {
        wchar_t path[MAX_PATH], files_path[MAX_PATH];
        const std::string files_folder = export_files_folder(candidate.substr(0, candidate.size() - 3));
        if (!path_join(folder, candidate, path) || !path_join(folder, files_folder, files_path)) {
            error = ERROR_FILENAME_EXCED_RANGE;
            return false;
        }
        if (exists(path)) return true;
        const bool copies = copies_any(names);
        if (copies && !folder_make(folder, files_folder, files_path, &error)) return error == 0;
        // Another program may take the name between the look and the move.
        const DWORD written =
            chat_export_write(root, chat, path, files_path, copies, files_folder, names, false);
        if (written == ERROR_ALREADY_EXISTS || written == ERROR_FILE_EXISTS) return true;
        error = written;
        return false;
    });
    if (!error && name.empty()) error = ERROR_ALREADY_EXISTS;
    return error;
}

void export_run(ExportJob& job) {
    UniqueChat chat = chat_allocate();
    if (!chat) {
        job.error = ERROR_NOT_ENOUGH_MEMORY;
        return;
    }
    uint64_t done = 0;
    for (uint64_t w = 0; w < job.workspace_count; ++w) {
        const ExportWorkspace& workspace = job.workspaces[w];
        auto in_workspace = [&](const ChatIndexEntry& entry) {
            return strcmp(entry.workspace, workspace.id) == 0;
        };
        // A workspace without chats gets no folder.
        if (std::none_of(&job.chats[0], &job.chats[0] + job.chat_count, in_workspace)) continue;
        wchar_t folder[MAX_PATH];
        if (cancelled(job) || (job.error = workspace_folder_make(job, workspace, folder)) != 0) return;
        for (uint64_t i = 0; i < job.chat_count; ++i) {
            if (!in_workspace(job.chats[i])) continue;
            if (cancelled(job)) return;
            if (!chat_read_stored(job.root, job.chats[i].id, chat.get())) {
                ++job.unreadable;
            } else {
                const DWORD error = chat_file_write(job.root, folder, *chat);
                chat_clear(chat.get());
                if (error == ERROR_FILENAME_EXCED_RANGE) {
                    ++job.too_long;
                } else if (error) {
                    job.error = error;
                    return;
                } else {
                    ++job.exported;
                }
            }
            ++done;
            if (done % progress_every == 0 && done < job.chat_count && !cancelled(job))
                PostMessageW(job.window, msg_export, export_progress, static_cast<LPARAM>(done));
        }
    }
}

DWORD WINAPI export_worker(void* parameter) {
    auto* job = static_cast<ExportJob*>(parameter);
    export_run(*job);
    // Cancelled means the window is going away: nothing is posted, and the job is ours to free.
    if (cancelled(*job) ||
        !PostMessageW(job->window, msg_export, export_finished, reinterpret_cast<LPARAM>(job)))
        delete job;
    return 0;
}

// --- The window's side ----------------------------------------------------------------------------

void log_format(App& app, const wchar_t* format, ...) {
    wchar_t line[MAX_PATH * 2 + 128];
    va_list arguments;
    va_start(arguments, format);
    _vsnwprintf(line, std::size(line) - 1, format, arguments);
    va_end(arguments);
    line[std::size(line) - 1] = L'\0';
    log_line(app, line);
}

// The folder picker; false when the user cancels or it cannot be shown (which is logged).
bool folder_pick(App& app, wchar_t (&folder)[MAX_PATH]) {
    const HRESULT initialised = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    HRESULT result = S_OK;
    bool picked = false;
    {
        IFileOpenDialog* created = nullptr;
        result =
            CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&created));
        ComRef<IFileOpenDialog> dialog(created);
        DWORD options = 0;
        if (SUCCEEDED(result)) result = dialog.get()->GetOptions(&options);
        if (SUCCEEDED(result))
            result = dialog.get()->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM |
                                              FOS_PATHMUSTEXIST | FOS_NOCHANGEDIR | FOS_DONTADDTORECENT);
        if (SUCCEEDED(result)) {
            dialog.get()->SetTitle(text_pick_folder);
            dialog.get()->SetOkButtonLabel(text_pick_button);
            result = dialog.get()->Show(app.window);
        }
        IShellItem* chosen = nullptr;
        if (SUCCEEDED(result)) result = dialog.get()->GetResult(&chosen);
        ComRef<IShellItem> item(chosen);
        wchar_t* path = nullptr;
        if (SUCCEEDED(result)) result = item.get()->GetDisplayName(SIGDN_FILESYSPATH, &path);
        if (SUCCEEDED(result)) {
            picked = wcslen(path) < MAX_PATH;
            if (picked)
                wcscpy(folder, path);
            else
                result = HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
        }
        CoTaskMemFree(path);
    }
    if (SUCCEEDED(initialised)) CoUninitialize();
    if (!picked && result != HRESULT_FROM_WIN32(ERROR_CANCELLED))
        log_format(app, text_pick_failed, static_cast<unsigned long>(result));
    return picked;
}

// A snapshot of the index and the workspaces' names for the worker; null when memory is short.
ExportJob* export_job_make(App& app, const wchar_t* folder) {
    std::unique_ptr<ExportJob> job(new (std::nothrow) ExportJob());
    if (!job) return nullptr;
    const StorageRoot& storage = app.storage;
    job->workspaces.reset(new (std::nothrow)
                              ExportWorkspace[std::max<uint64_t>(storage.workspaces.size(), 1)]);
    job->chats.reset(new (std::nothrow) ChatIndexEntry[std::max<uint64_t>(storage.chats.size(), 1)]);
    if (!job->workspaces || !job->chats) return nullptr;
    for (uint64_t i = 0; i < storage.workspaces.size(); ++i) {
        memcpy(job->workspaces[i].id, storage.workspaces[i].id, sizeof job->workspaces[i].id);
        memcpy(job->workspaces[i].name, storage.workspaces[i].name, sizeof job->workspaces[i].name);
    }
    std::copy(&storage.chats[0], &storage.chats[0] + storage.chats.size(), &job->chats[0]);
    job->workspace_count = storage.workspaces.size();
    job->chat_count = storage.chats.size();
    job->window = app.window;
    job->cancel = &app.exporting.cancel;
    wcscpy(job->root, storage.root);
    wcscpy(job->folder, folder);
    return job.release();
}

}  // namespace

void chat_export(App& app, const char* chat_id) {
    UniqueChat other;
    if (strcmp(chat_id, app.current->id) != 0) {
        other = chat_allocate();
        if (!other || !chat_open(&app.storage, chat_id, other.get())) {
            if (app.storage.message[0]) log_line(app, app.storage.message);
            return;
        }
    }
    const Chat& chat = other ? *other : *app.current;
    // A whole title of 240 characters would leave almost no room for the folder the user picks.
    const std::string name = safe_file_name(chat.title, proposed_name_limit);
    WideText proposed(qel::wide_from_utf8(name.c_str(), name.size()));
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
    // Its files in a new folder "<name> files" beside it, numbered past any folder already there.
    wchar_t folder[MAX_PATH * 2];
    wcscpy(folder, path);
    wchar_t* slash = wcsrchr(folder, L'\\');
    if (!slash || wcslen(path) > export_path_limit) {
        log_line(app, text_export_too_long);
        return;
    }
    *slash = L'\0';
    std::wstring stem = slash + 1;
    if (stem.size() > 3 && _wcsicmp(stem.c_str() + stem.size() - 3, L".md") == 0)
        stem.resize(stem.size() - 3);
    qel::UniqueMalloc<char> utf8(qel::utf8_from_wide(stem.c_str()));
    if (!utf8) {
        log_format(app, text_export_failed, static_cast<unsigned long>(ERROR_NOT_ENOUGH_MEMORY));
        return;
    }
    ExportNames names = chat_export_names(app.storage.root, folder, utf8.get(), chat);
    if (names.stem.empty()) {
        log_line(app, text_export_too_long);
        return;
    }
    const bool copies = copies_any(names);
    DWORD error = 0;
    wchar_t files_path[MAX_PATH] = L"";
    std::string files_folder = export_files_folder(names.stem);
    if (copies)
        files_folder = unique_file_name(files_folder, "", [&](const std::string& candidate) {
            return !folder_make(folder, candidate, files_path, &error) && error == 0;
        });
    if (!error && files_folder.empty()) error = ERROR_ALREADY_EXISTS;
    // The user has agreed to replace a Markdown file of that name.
    if (!error)
        error =
            chat_export_write(app.storage.root, chat, path, files_path, copies, files_folder, names, true);
    if (error == ERROR_FILENAME_EXCED_RANGE)
        log_line(app, text_export_too_long);
    else if (error)
        log_format(app, text_export_failed, error);
    else
        log_format(app, text_exported, path);
}

void chats_export_all(App& app) {
    ExportState& state = app.exporting;
    if (state.running) {
        log_line(app, text_all_running);
        return;
    }
    wchar_t folder[MAX_PATH];
    // The picker is modal, but a command can still come while it is open.
    if (!folder_pick(app, folder) || state.running) return;
    ExportJob* job = export_job_make(app, folder);
    if (!job) {
        log_format(app, text_all_failed, static_cast<unsigned long>(ERROR_NOT_ENOUGH_MEMORY));
        return;
    }
    state.running = true;
    state.total = job->chat_count;
    InterlockedExchange(&state.cancel, 0);
    state.thread.reset(CreateThread(nullptr, 0, export_worker, job, 0, nullptr));
    if (!state.thread) {
        log_format(app, text_all_failed, GetLastError());
        delete job;
        state.running = false;
        return;
    }
    log_format(app, text_all_started, state.total, chats_word(state.total), folder);
}

void on_export_report(App& app, WPARAM kind, LPARAM value) {
    ExportState& state = app.exporting;
    if (kind == export_progress) {
        if (state.running) log_format(app, text_all_progress, static_cast<uint64_t>(value), state.total);
        return;
    }
    std::unique_ptr<ExportJob> job(reinterpret_cast<ExportJob*>(value));
    state.running = false;
    state.thread.reset();
    if (job->error && job->exported > 0)
        log_format(app, text_all_failed_partly, job->error, job->exported, job->chat_count, job->folder);
    else if (job->error == ERROR_FILENAME_EXCED_RANGE)
        log_line(app, text_all_folder_too_long);
    else if (job->error)
        log_format(app, text_all_failed, job->error);
    else
        log_format(app, text_all_exported, job->exported, chats_word(job->exported), job->folder);
    if (job->unreadable > 0)
        log_format(app, text_all_unreadable, job->unreadable, chats_word(job->unreadable),
                   job->unreadable == 1 ? L"was" : L"were");
    if (job->too_long == 1)
        log_line(app, text_all_too_long_one);
    else if (job->too_long > 1)
        log_format(app, text_all_too_long, job->too_long);
}

void export_cancel(ExportState* state) {
    InterlockedExchange(&state->cancel, 1);
}

void export_wait(ExportState* state) {
    if (state->thread) WaitForSingleObject(state->thread.get(), shut_down_wait_ms);
    state->thread.reset();
}
