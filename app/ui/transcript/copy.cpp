// The transcript's copy commands: its context menu, "Copy last reply", and plain text with CR LF
// line ends on the clipboard.
#include "app/ui/transcript/transcript.h"

#include "app/ui/app.h"
#include "app/ui/common/window_text.h"
#include "app/ui/shell/shell.h"
#include "win/utf.h"

#include <commdlg.h>
#include <richedit.h>
#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <cstring>

namespace {

// The character under a right click, or under the caret when the menu key opened the menu; gives
// where the menu opens, in screen coordinates.
LONG menu_character(const App& app, LPARAM where, POINT* at) {
    HWND transcript = app.controls.transcript;
    // The GET_ macros keep the sign, which matters on a monitor left of or above the primary one,
    // where screen coordinates are negative.
    POINT point = {GET_X_LPARAM(where), GET_Y_LPARAM(where)};
    if (point.x == -1 && point.y == -1) {
        // The start of the selection stands for the caret; with nothing selected the two are the
        // same.
        CHARRANGE selection{};
        SendMessageW(transcript, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&selection));
        POINTL caret{};
        SendMessageW(transcript, EM_POSFROMCHAR, reinterpret_cast<WPARAM>(&caret), selection.cpMin);
        // The caret may be scrolled out of view, so its position is clamped to the client area and
        // the menu opens at the nearest edge instead of away from the control.
        RECT client;
        GetClientRect(transcript, &client);
        *at = {std::clamp<LONG>(caret.x, 0, client.right), std::clamp<LONG>(caret.y, 0, client.bottom)};
        ClientToScreen(transcript, at);
        return selection.cpMin;
    }
    *at = point;
    // Converts in place, which is why the screen point was stored in *at first.
    ScreenToClient(transcript, &point);
    // A rich edit control takes a POINTL for EM_CHARFROMPOS, while ScreenToClient works on a
    // POINT.
    POINTL client = {point.x, point.y};
    return static_cast<LONG>(SendMessageW(transcript, EM_CHARFROMPOS, 0, reinterpret_cast<LPARAM>(&client)));
}

// `size` counts bytes of UTF-8. False when the conversion gives null, in which case the clipboard
// is not touched, or when clipboard_put fails.
bool copy_utf8(App& app, const char* text, size_t size) {
    qel::UniqueMalloc<wchar_t> wide(qel::wide_from_utf8(text, size));
    return wide && clipboard_put(app.window, clipboard_text(wide.get(), wcslen(wide.get())));
}

// A turn of -1, which last_reply_turn gives for a chat without replies, copies nothing and leaves
// the clipboard as it was.
void copy_turn(App& app, long turn) {
    const ChatHistory& history = app.current->history;
    if (turn < 0 || static_cast<uint64_t>(turn) >= history.count) return;
    const char* content = history.turns[turn].content;
    copy_utf8(app, content, strlen(content));
}

constexpr wchar_t text_file_missing[] = L"%ls cannot be opened: the file is missing.";
constexpr wchar_t text_not_opened[] = L"%ls could not be opened (Windows error %lu).";
constexpr wchar_t text_not_saved[] = L"%ls could not be saved (Windows error %lu).";
constexpr wchar_t text_saved[] = L"Saved %ls.";

// `code` is passed to every format; those without %lu ignore the extra argument. A format used
// here must take the name first and an unsigned long second.
void log_file_line(App& app, const wchar_t* format, const wchar_t* name, unsigned long code = 0) {
    wchar_t line[attach_line_capacity];
    swprintf(line, attach_line_capacity, format, name, code);
    log_line(app, line);
}

// The stored file of a message's attachment, and its name as the user knew it; null when there is
// no such attachment, or (said in the log) when its file is gone.
const Attachment* attachment_of(App& app, uint64_t turn, uint32_t index,
                                wchar_t (&path)[storage_path_capacity],
                                wchar_t (&name)[attachment_name_limit + 1]) {
    const ChatHistory& history = app.current->history;
    // The turn is checked first because the second test already reads that turn's entry.
    if (turn >= history.count || index >= history.turns[turn].attachment_count) return nullptr;
    const Attachment& file = history.turns[turn].attachments[index];
    // Filled in before the file is looked for, so that the log line about a missing file can name
    // it.
    attachment_display_name(file.name, name);
    // This failure returns null without a log line, unlike the missing file below. The pointer
    // returned on success points into the current chat's history and is not the caller's to free.
    if (!attachment_path(app.storage.root, app.current->id, file.file, path)) return nullptr;
    if (attachment_exists(app.storage.root, app.current->id, file)) return &file;
    log_file_line(app, text_file_missing, name);
    return nullptr;
}

// Opens `path` with the program of `kind`, a file name extension (".txt") or a class ("txtfile");
// false, and the Windows error, when it cannot.
bool shell_open_as(HWND owner, const wchar_t* path, const wchar_t* kind, DWORD* error) {
    SHELLEXECUTEINFOW open{};
    open.cbSize = sizeof open;
    // SEE_MASK_CLASSNAME makes the shell go by lpClass instead of the file's own extension.
    // SEE_MASK_FLAG_NO_UI suppresses the shell's error box, leaving the report to the caller.
    open.fMask = SEE_MASK_CLASSNAME | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    open.hwnd = owner;
    open.lpVerb = L"open";
    open.lpFile = path;
    open.lpClass = kind;
    open.nShow = SW_SHOWNORMAL;
    // `*error` is written only on failure, and never as 0: if Windows gives no reason,
    // ERROR_NO_ASSOCIATION stands in.
    if (ShellExecuteExW(&open)) return true;
    *error = GetLastError() ? GetLastError() : ERROR_NO_ASSOCIATION;
    return false;
}

}  // namespace

void attachment_open(App& app, uint64_t turn, uint32_t index) {
    wchar_t path[storage_path_capacity], name[attachment_name_limit + 1];
    const Attachment* file = attachment_of(app, turn, index, path, name);
    if (!file) return;
    // Only as a kind that opening shows, never runs: a chat file could name any stored file. One
    // stored under another name opens with the program of the kind it is; a text file, when that
    // kind has none, with the one every Windows has ("txtfile", Notepad).
    const char* extension = attachment_open_extension(*file);
    // Stays the reported error when attachment_open_extension gives null, as neither branch below
    // then runs.
    DWORD error = ERROR_ACCESS_DENIED;
    bool opened = false;
    // The stored extension already matches the kind, so the file's usual association can be used.
    // The comparison is case-sensitive.
    if (extension && strcmp(strrchr(file->file, '.') + 1, extension) == 0) {
        const auto result = reinterpret_cast<INT_PTR>(
            ShellExecuteW(app.window, L"open", path, nullptr, nullptr, SW_SHOWNORMAL));
        // ShellExecuteW signals success with a value above 32; anything lower is an error code,
        // which is what gets logged.
        opened = result > 32;
        error = static_cast<DWORD>(result);
    } else if (extension) {
        // Two more than the limit: one for the leading dot and one for the NUL.
        wchar_t kind[attachment_extension_limit + 2];
        swprintf(kind, sizeof kind / sizeof kind[0], L".%hs", extension);
        // Notepad is tried only if the first attempt failed and the attachment is text; `error`
        // then holds the code of the last attempt.
        opened = shell_open_as(app.window, path, kind, &error) ||
                 (attachment_kind_of(file->type) == AttachmentKind::text &&
                  shell_open_as(app.window, path, L"txtfile", &error));
    }
    if (!opened) log_file_line(app, text_not_opened, name, error);
}

void attachment_save_as(App& app, uint64_t turn, uint32_t index) {
    wchar_t path[storage_path_capacity], name[attachment_name_limit + 1];
    const Attachment* file = attachment_of(app, turn, index, path, name);
    if (!file) return;
    // Serves as the suggested name going into the dialog and as the chosen path coming out.
    wchar_t chosen[MAX_PATH * 2];
    wcsncpy(chosen, name, MAX_PATH * 2 - 1);
    // wcsncpy writes no NUL when the name fills the space it is given.
    chosen[MAX_PATH * 2 - 1] = L'\0';
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = app.window;
    dialog.lpstrFile = chosen;
    dialog.nMaxFile = MAX_PATH * 2;
    dialog.lpstrTitle = L"Save attachment";
    // The filter list must end in two NULs; the second is the literal's own terminator.
    dialog.lpstrFilter = L"All files (*.*)\0*.*\0";
    // OFN_NOCHANGEDIR keeps browsing in the dialog from changing the process's current directory.
    dialog.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_DONTADDTORECENT;
    // Cancelling also returns FALSE, so leaving the dialog is silent.
    if (!GetSaveFileNameW(&dialog)) return;
    // FALSE lets the copy replace an existing file; OFN_OVERWRITEPROMPT has already asked the user
    // about that.
    if (!CopyFileW(path, chosen, FALSE)) {
        log_file_line(app, text_not_saved, name, GetLastError());
        return;
    }
    log_file_line(app, text_saved, chosen);
}

long last_reply_turn(const App& app) {
    const ChatHistory& history = app.current->history;
    // `i` stays one above the index, so the unsigned counter can stop at 0 without wrapping. With
    // three turns, the last reply being the second, it tests index 2, then 1, and returns 1.
    for (uint64_t i = history.count; i > 0; --i)
        if (strcmp(history.turns[i - 1].role, role_assistant) == 0) return static_cast<long>(i - 1);
    return -1;
}

void copy_last_reply(App& app) {
    copy_turn(app, last_reply_turn(app));
}

void transcript_copy_selection(App& app) {
    HWND transcript = app.controls.transcript;
    CHARRANGE selection{};
    SendMessageW(transcript, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&selection));
    // Without a selection the clipboard keeps what it had.
    if (selection.cpMax <= selection.cpMin) return;
    // EM_GETSELTEXT takes no buffer size, so the buffer must hold the whole range and its NUL.
    std::wstring text(static_cast<size_t>(selection.cpMax - selection.cpMin) + 1, L'\0');
    auto copied = SendMessageW(transcript, EM_GETSELTEXT, 0, reinterpret_cast<LPARAM>(text.data()));
    clipboard_put(app.window, clipboard_text(text.c_str(), static_cast<size_t>(copied)));
}

void transcript_context_menu(App& app, LPARAM where) {
    POINT at{};
    const LONG character = menu_character(app, where, &at);
    const long turn = transcript_turn_at(app.transcript.map, character);
    const CodeBlockSpan* code = transcript_code_at(app.transcript.map, character);
    const ThinkingSpan* thinking = transcript_thinking_at(app.transcript.map, character);
    // The turn number is kept rather than the span, and the reasoning is looked up in the history
    // once the menu has closed.
    const long thought = thinking ? static_cast<long>(thinking->turn) : -1;
    const AttachmentSpan* attached = transcript_attachment_at(app.transcript.map, character);
    const AttachmentSpan file = attached ? *attached : AttachmentSpan{};
    CHARRANGE selection{};
    SendMessageW(app.controls.transcript, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&selection));

    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    if (attached) {
        AppendMenuW(menu, MF_STRING, id_attachment_open, L"&Open");
        AppendMenuW(menu, MF_STRING, id_attachment_save, L"&Save as...");
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    }
    AppendMenuW(menu, MF_STRING | (selection.cpMax > selection.cpMin ? 0 : MF_GRAYED), id_copy, L"&Copy");
    AppendMenuW(menu, MF_STRING | (turn >= 0 ? 0 : MF_GRAYED), id_copy_message, L"Copy &message");
    if (code) AppendMenuW(menu, MF_STRING, id_copy_code, L"Copy c&ode");
    if (thinking) AppendMenuW(menu, MF_STRING, id_copy_thinking, L"Copy &thinking");
    if (turn >= 0) {
        // What changes the chat waits for the reply in progress; what sends needs the engine.
        const UINT idle = reply_running(app) ? MF_GRAYED : 0;
        // Greyed if either condition fails: a reply is running or the engine is not ready.
        const UINT sends = idle | (app.engine.state == engine_ready ? 0 : MF_GRAYED);
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        // Odd turns are taken for replies, even ones for the user's messages: turn 3 offers
        // Regenerate and Continue, turn 2 offers Edit.
        if (turn % 2) {
            AppendMenuW(menu, MF_STRING | sends, id_regenerate, L"&Regenerate reply");
            AppendMenuW(menu, MF_STRING | sends, id_continue_reply, L"Co&ntinue reply");
        } else {
            AppendMenuW(menu, MF_STRING | idle, id_edit_message, L"&Edit message");
        }
        AppendMenuW(menu, MF_STRING | idle, id_delete_exchange, L"Delete e&xchange...");
    }
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, id_select_all, L"Select &all");
    // The command runs here, while the turn and block under the click are still the ones shown.
    const UINT command = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0,
                                        app.window, nullptr);
    DestroyMenu(menu);
    // TPM_RETURNCMD hands the choice back here instead of posting it to the window. Dismissing the
    // menu gives 0, which falls to the default case.
    switch (command) {
        case id_copy:
            transcript_copy_selection(app);
            break;
        case id_copy_message:
            copy_turn(app, turn);
            break;
        case id_copy_code:
            if (code) copy_utf8(app, code->source.c_str(), code->source.size());
            break;
        case id_copy_thinking:
            // Checked against the history again because messages are dispatched while the menu is
            // open.
            if (thought >= 0 && static_cast<uint64_t>(thought) < app.current->history.count) {
                const char* reasoning = app.current->history.turns[thought].reasoning;
                if (reasoning) copy_utf8(app, reasoning, strlen(reasoning));
            }
            break;
        case id_select_all:
            // The range 0 to -1 selects the whole text.
            SendMessageW(app.controls.transcript, EM_SETSEL, 0, -1);
            break;
        case id_attachment_open:
            attachment_open(app, file.turn, file.index);
            break;
        case id_attachment_save:
            attachment_save_as(app, file.turn, file.index);
            break;
        case id_regenerate:
        case id_continue_reply:
        case id_edit_message:
        case id_delete_exchange:
            // On the turn under the menu: the commands act on the turn at the caret.
            SendMessageW(app.controls.transcript, EM_SETSEL, character, character);
            SetFocus(app.controls.transcript);
            // Sent rather than posted, so the command runs with the caret still where it was just
            // put.
            SendMessageW(app.window, WM_COMMAND, MAKEWPARAM(command, 0), 0);
            break;
        default:
            break;
    }
}
