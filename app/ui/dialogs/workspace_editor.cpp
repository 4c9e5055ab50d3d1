// The workspace editor: a modal window for a workspace's name and master prompt.
#include "app/ui/dialogs/modal.h"
#include "app/ui/transcript/transcript.h"
#include "app/ui/shell/window_internal.h"
#include "win/utf.h"

#include <dwmapi.h>

#include <cstdlib>
#include <cwchar>
#include <memory>
#include <new>

namespace {

constexpr wchar_t editor_class[] = L"QELWorkspaceEditor";
constexpr COLORREF background = RGB(0xDF, 0xDC, 0xCF);
constexpr COLORREF ink = RGB(0x2F, 0x37, 0x3A);
constexpr size_t name_capacity = 482;  // 240 bytes, every one a line break, and the terminator
constexpr size_t prompt_capacity = 32769;
constexpr int name_read_limit = 480;

constexpr wchar_t text_enter_name[] = L"Enter a workspace name.";
constexpr wchar_t text_too_long[] = L"Workspace text is too long or invalid.";
constexpr wchar_t text_saved[] = L"Workspace saved.";

enum EditorId : int { id_save = IDOK, id_cancel = IDCANCEL, id_name = 10, id_prompt = 11 };

struct WorkspaceEditorState {
    HWND name_box;
    HWND prompt_box;
    wchar_t* name;
    wchar_t* prompt;
    uint32_t name_capacity;
    uint32_t prompt_capacity;
    bool done;
    bool result;
    HBRUSH brush;
};

bool only_blanks(const wchar_t* text) {
    for (; *text; ++text)
        if (*text != L' ' && *text != L'\t') return false;
    return true;
}

void read_box(HWND box, wchar_t* buffer, uint32_t capacity) {
    GetWindowTextW(box, buffer, static_cast<int>(capacity));
    buffer[capacity - 1] = L'\0';
}

LRESULT CALLBACK editor_procedure(HWND editor, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* state = modal_state<WorkspaceEditorState>(editor, message, lparam);
    if (!state) return DefWindowProcW(editor, message, wparam, lparam);
    switch (message) {
        case WM_CTLCOLORSTATIC:
            SetTextColor(reinterpret_cast<HDC>(wparam), ink);
            SetBkColor(reinterpret_cast<HDC>(wparam), background);
            return reinterpret_cast<LRESULT>(state->brush);
        case WM_CLOSE:
            state->done = true;
            return 0;
        case WM_COMMAND:
            if (LOWORD(wparam) == id_save) {
                wchar_t name[name_read_limit + 1];
                GetWindowTextW(state->name_box, name, name_read_limit + 1);
                if (only_blanks(name)) {
                    MessageBoxW(editor, text_enter_name, L"qel-ai", MB_OK);
                    return 0;
                }
                read_box(state->name_box, state->name, state->name_capacity);
                read_box(state->prompt_box, state->prompt, state->prompt_capacity);
                state->done = state->result = true;
            } else if (LOWORD(wparam) == id_cancel) {
                state->done = true;
            }
            return 0;
        default:
            return DefWindowProcW(editor, message, wparam, lparam);
    }
}

// Copies `utf8` for display into `buffer`, empty when it does not convert or fit.
void display_into(const char* utf8, wchar_t* buffer, size_t capacity) {
    buffer[0] = L'\0';
    wchar_t* shown = to_display_text(utf8);
    if (shown && wcslen(shown) < capacity) wcscpy(buffer, shown);
    free(shown);
}

// Strict UTF-8 of `text` into `out` of `limit` bytes; false when it does not convert or fit.
bool utf8_into(const wchar_t* text, char* out, size_t limit) {
    size_t length = 0;
    std::unique_ptr<char, decltype(&free)> bytes(qel::utf8_from_wide(text, &length), &free);
    if (!bytes || length > limit) return false;
    memcpy(out, bytes.get(), length + 1);
    return true;
}

}  // namespace

int workspace_editor_run(App& app, const wchar_t* title, wchar_t* name, uint32_t name_size, wchar_t* prompt,
                         uint32_t prompt_size) {
    WorkspaceEditorState state{};
    state.name = name;
    state.prompt = prompt;
    state.name_capacity = name_size;
    state.prompt_capacity = prompt_size;
    state.brush = CreateSolidBrush(background);
    HWND editor =
        modal_window_create(app, editor_class, editor_procedure, state.brush, title, 560, 390, &state);
    if (!editor) {
        DeleteObject(state.brush);
        return 0;
    }
    COLORREF caption = background;
    DwmSetWindowAttribute(editor, 35, &caption, sizeof caption);  // DWMWA_CAPTION_COLOR, Windows 11

    const ModalChild children[] = {
        {L"STATIC", L"Name", 0, 16, 14, 520, 20, 0},
        {L"EDIT", name, id_name, 16, 37, 528, 25, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL},
        {L"STATIC", L"Master prompt", 0, 16, 77, 520, 20, 0},
        {L"EDIT", prompt, id_prompt, 16, 100, 528, 215,
         WS_BORDER | WS_VSCROLL | WS_TABSTOP | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN},
        {L"STATIC", L"Used for the next message in every chat in this workspace.", 0, 16, 323, 528, 20, 0},
        {L"BUTTON", L"Save", id_save, 362, 354, 86, 25, WS_TABSTOP | BS_DEFPUSHBUTTON},
        {L"BUTTON", L"Cancel", id_cancel, 458, 354, 86, 25, WS_TABSTOP},
    };
    for (const ModalChild& child : children) {
        HWND control = modal_control(app, editor, child);
        if (!control) continue;
        if (child.id == id_name) {
            state.name_box = control;
            SendMessageW(control, EM_LIMITTEXT, name_size - 1, 0);
        }
        if (child.id == id_prompt) {
            state.prompt_box = control;
            SendMessageW(control, EM_LIMITTEXT, prompt_size - 1, 0);
        }
    }
    modal_window_run(app, editor, editor_class, state.name_box, state.done);
    DeleteObject(state.brush);
    return state.result ? 1 : 0;
}

void workspace_edit(App& app, bool create) {
    if (app.busy || !draft_save(app)) return;
    std::unique_ptr<Workspace> workspace(new (std::nothrow) Workspace());
    auto name = std::unique_ptr<wchar_t[]>(new (std::nothrow) wchar_t[name_capacity]);
    auto prompt = std::unique_ptr<wchar_t[]>(new (std::nothrow) wchar_t[prompt_capacity]);
    if (!workspace || !name || !prompt) return;
    if (!create) *workspace = app.storage.workspaces[app.workspace_index];
    display_into(workspace->name, name.get(), name_capacity);
    display_into(workspace->master_prompt, prompt.get(), prompt_capacity);
    const wchar_t* title = create ? L"New workspace" : L"Workspace settings";
    for (;;) {
        if (!workspace_editor_run(app, title, name.get(), name_capacity, prompt.get(), prompt_capacity))
            return;
        if (!utf8_into(name.get(), workspace->name, workspace_name_limit) ||
            !utf8_into(prompt.get(), workspace->master_prompt, master_prompt_limit)) {
            MessageBoxW(app.window, text_too_long, L"qel-ai", MB_ICONERROR);
            continue;
        }
        if (!workspace_save(&app.storage, workspace.get())) {
            MessageBoxW(app.window, app.storage.message, L"qel-ai", MB_ICONERROR);
            continue;
        }
        break;
    }
    if (create) {
        if (!chat_new(&app.storage, workspace->id, app.current.get())) {
            log_line(app, app.storage.message);
            workspace_list_fill(app);
            return;
        }
        app.workspace_index = static_cast<int64_t>(app.storage.workspace_count) - 1;
    }
    workspace_list_fill(app);
    session_activate(app);
    log_line(app, text_saved);
}
