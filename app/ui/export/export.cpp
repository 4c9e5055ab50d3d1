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
constexpr wchar_t text_pick_folder[] = L"Export all chats";
constexpr wchar_t text_pick_button[] = L"Export";
constexpr wchar_t text_pick_failed[] = L"The folder could not be chosen (error 0x%08lX).";
constexpr wchar_t text_all_running[] = L"The chats are already being exported.";
constexpr wchar_t text_all_started[] = L"Exporting %llu %ls to %ls...";
constexpr wchar_t text_all_progress[] = L"Exporting chats: %llu of %llu done...";
constexpr wchar_t text_all_exported[] = L"Exported %llu %ls to %ls.";
constexpr wchar_t text_all_unreadable[] = L"%llu %ls could not be read and %ls not exported.";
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

// Writes `bytes` to `path` through a temporary file beside it and a move, so a file that was there
// is either the old one or the whole new one; unless `replace`, a file already there is kept and
// the move fails with ERROR_ALREADY_EXISTS. Gives the Windows error, or 0.
DWORD write_through_temporary(const wchar_t* path, const std::string& bytes, bool replace) {
    wchar_t folder[MAX_PATH * 2], temporary[MAX_PATH * 2];
    wcsncpy(folder, path, MAX_PATH * 2 - 1);
    folder[MAX_PATH * 2 - 1] = L'\0';
    if (wchar_t* slash = wcsrchr(folder, L'\\')) *slash = L'\0';
    if (!GetTempFileNameW(folder, L"qel", 0, temporary)) return GetLastError();
    qel::UniqueFile file(
        CreateFileW(temporary, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0, error = 0;
    if (!file || !WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size() || !FlushFileBuffers(file.get()))
        error = GetLastError();
    file.reset();
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!error && !MoveFileExW(temporary, path, flags)) error = GetLastError();
    if (error) DeleteFileW(temporary);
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
    DWORD error;  // the write that stopped the export, or 0
};

bool cancelled(const ExportJob& job) {
    return InterlockedCompareExchange(job.cancel, 0, 0) != 0;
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

// A new folder for `workspace` in the export folder, under its name made safe, short enough to
// leave room for the chats' names, and numbered past any name already there.
DWORD workspace_folder_make(const ExportJob& job, const ExportWorkspace& workspace,
                            wchar_t (&made)[MAX_PATH]) {
    const size_t limit = export_workspace_name_limit(wcslen(job.folder));
    if (limit == 0) return ERROR_FILENAME_EXCED_RANGE;
    DWORD error = 0;
    const std::string name =
        unique_file_name(safe_file_name(workspace.name, limit), "", [&](const std::string& candidate) {
            if (!path_join(job.folder, candidate, made) || wcslen(made) > export_temporary_folder_limit) {
                error = ERROR_FILENAME_EXCED_RANGE;
                return false;
            }
            if (CreateDirectoryW(made, nullptr)) return false;
            if (GetLastError() == ERROR_ALREADY_EXISTS) return true;
            error = GetLastError();
            return false;
        });
    if (!error && name.empty()) error = ERROR_ALREADY_EXISTS;
    return error;
}

// The chat's files, each marked missing when its stored copy is gone.
std::vector<ExportedFile> chat_files(const wchar_t* root, const Chat& chat) {
    std::vector<ExportedFile> files = export_file_names(chat.history);
    for (ExportedFile& file : files)
        file.missing =
            !attachment_exists(root, chat.id, chat.history.turns[file.turn].attachments[file.index]);
    return files;
}

// Copies the chat's files into `files_folder` of `folder` (made when needed); a file of that name
// there is replaced only with `replace`. Gives the Windows error, or 0.
DWORD chat_files_write(const wchar_t* root, const Chat& chat, const wchar_t* folder,
                       const std::string& files_folder, const std::vector<ExportedFile>& files,
                       bool replace) {
    if (files.empty()) return 0;
    wchar_t target[MAX_PATH];
    if (!path_join(folder, files_folder, target)) return ERROR_FILENAME_EXCED_RANGE;
    if (!CreateDirectoryW(target, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return GetLastError();
    for (const ExportedFile& file : files) {
        wchar_t from[storage_path_capacity], to[MAX_PATH];
        const Attachment& attached = chat.history.turns[file.turn].attachments[file.index];
        if (file.missing || !attachment_path(root, chat.id, attached.file, from)) continue;
        if (!path_join(target, file.name, to)) return ERROR_FILENAME_EXCED_RANGE;
        if (!CopyFileW(from, to, !replace)) return GetLastError();
    }
    return 0;
}

// `chat` as "<title>.md" in `folder`, numbered past any name already there, and its files in
// "<title> files" beside it; never replaces a file.
DWORD chat_file_write(const wchar_t* root, const wchar_t* folder, const Chat& chat) {
    const size_t limit = export_chat_name_limit(wcslen(folder));
    if (limit == 0) return ERROR_FILENAME_EXCED_RANGE;
    const std::vector<ExportedFile> files = chat_files(root, chat);
    DWORD error = 0;
    std::string files_folder;
    // The first name that is free, for the file and its files' folder, is the one written.
    const std::string name =
        unique_file_name(safe_file_name(chat.title, limit), ".md", [&](const std::string& candidate) {
            wchar_t path[MAX_PATH], files_path[MAX_PATH];
            files_folder = export_files_folder(candidate.substr(0, candidate.size() - 3));
            if (!path_join(folder, candidate, path) || !path_join(folder, files_folder, files_path)) {
                error = ERROR_FILENAME_EXCED_RANGE;
                return false;
            }
            if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES ||
                (!files.empty() && GetFileAttributesW(files_path) != INVALID_FILE_ATTRIBUTES))
                return true;
            // Another program may take the name between the look and the move.
            const DWORD written = write_through_temporary(
                path, chat_markdown(chat.title, chat.history, files_folder, files), false);
            if (written == ERROR_ALREADY_EXISTS || written == ERROR_FILE_EXISTS) return true;
            error = written;
            return false;
        });
    if (!error && name.empty()) error = ERROR_ALREADY_EXISTS;
    if (!error) error = chat_files_write(root, chat, folder, files_folder, files, false);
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
                job.error = chat_file_write(job.root, folder, *chat);
                chat_clear(chat.get());
                if (job.error) return;
                ++job.exported;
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
    // Its files in "<name> files" beside it.
    wchar_t folder[MAX_PATH * 2];
    wcscpy(folder, path);
    wchar_t* slash = wcsrchr(folder, L'\\');
    std::string files_folder;
    if (slash) {
        *slash = L'\0';
        std::wstring stem = slash + 1;
        if (stem.size() > 3 && _wcsicmp(stem.c_str() + stem.size() - 3, L".md") == 0)
            stem.resize(stem.size() - 3);
        qel::UniqueMalloc<char> utf8(qel::utf8_from_wide(stem.c_str()));
        if (utf8) files_folder = export_files_folder(utf8.get());
    }
    const std::vector<ExportedFile> files = chat_files(app.storage.root, chat);
    // The user has agreed to replace a file of that name.
    DWORD error =
        write_through_temporary(path, chat_markdown(chat.title, chat.history, files_folder, files), true);
    if (!error && !files.empty())
        error = slash && !files_folder.empty()
                    ? chat_files_write(app.storage.root, chat, folder, files_folder, files, true)
                    : ERROR_FILENAME_EXCED_RANGE;
    if (error)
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
    else if (job->error)
        log_format(app, text_all_failed, job->error);
    else
        log_format(app, text_all_exported, job->exported, chats_word(job->exported), job->folder);
    if (job->unreadable > 0)
        log_format(app, text_all_unreadable, job->unreadable, chats_word(job->unreadable),
                   job->unreadable == 1 ? L"was" : L"were");
}

void export_cancel(ExportState* state) {
    InterlockedExchange(&state->cancel, 1);
}

void export_wait(ExportState* state) {
    if (state->thread) WaitForSingleObject(state->thread.get(), shut_down_wait_ms);
    state->thread.reset();
}
