// The workspace editor: a modal window for a workspace's name and master prompt.
#include "app/ui/dialogs/dialogs.h"
#include "app/ui/dialogs/modal.h"
#include "app/ui/style/style.h"

#include <cwchar>

namespace {

// Edits a name and a prompt held in the caller's buffers, writing to them only when the user saves
// a name that is not blank. workspace_editor_run shows the current texts, limits typing to the
// buffers' sizes and runs the modal loop; editor_procedure copies the boxes back on Save and ends
// the loop. The return value is 1 after a save and 0 otherwise.
constexpr int name_read_limit = 480;

constexpr wchar_t text_enter_name[] = L"Enter a workspace name.";

struct WorkspaceEditorState {
    HWND name_box;
    HWND prompt_box;
    // The caller's buffers, not copies: they must stay valid until workspace_editor_run returns.
    wchar_t* name;
    wchar_t* prompt;
    uint32_t name_capacity;
    uint32_t prompt_capacity;
    bool done;
    bool result;
    const Modal* modal;
};

// Empty text counts as blank, since the loop then finds nothing to object to.
bool only_blanks(const wchar_t* text) {
    for (; *text; ++text)
        if (*text != L' ' && *text != L'\t') return false;
    return true;
}

// Text that does not fit is cut to capacity - 1 characters. The capacity must be at least 1,
// because the last unit is always written.
void read_box(HWND box, wchar_t* buffer, uint32_t capacity) {
    GetWindowTextW(box, buffer, static_cast<int>(capacity));
    buffer[capacity - 1] = L'\0';
}

LRESULT CALLBACK editor_procedure(HWND editor, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* state = modal_state<WorkspaceEditorState>(editor, message, lparam);
    if (!state) return DefWindowProcW(editor, message, wparam, lparam);
    switch (message) {
        case WM_CTLCOLORSTATIC:
            if (!state->modal) return DefWindowProcW(editor, message, wparam, lparam);
            return modal_static_colour(*state->modal, reinterpret_cast<HDC>(wparam), palette_ink);
        case WM_CLOSE:
            state->done = true;
            return 0;
        case WM_COMMAND:
            if (LOWORD(wparam) == editor_id_save) {
                // Read into a local buffer first, so that a refused name leaves the caller's
                // buffers untouched and the editor open.
                wchar_t name[name_read_limit + 1];
                GetWindowTextW(state->name_box, name, name_read_limit + 1);
                if (only_blanks(name)) {
                    MessageBoxW(editor, text_enter_name, L"qel-ai", MB_OK);
                    return 0;
                }
                read_box(state->name_box, state->name, state->name_capacity);
                read_box(state->prompt_box, state->prompt, state->prompt_capacity);
                state->done = state->result = true;
            } else if (LOWORD(wparam) == editor_id_cancel) {
                state->done = true;
            }
            return 0;
        default:
            return DefWindowProcW(editor, message, wparam, lparam);
    }
}

}  // namespace

int workspace_editor_run(App& app, const wchar_t* title, wchar_t* name, uint32_t name_size, wchar_t* prompt,
                         uint32_t prompt_size) {
    WorkspaceEditorState state{};
    state.name = name;
    state.prompt = prompt;
    state.name_capacity = name_size;
    state.prompt_capacity = prompt_size;
    const ModalChild children[] = {
        {L"STATIC", L"Name", 0, 16, 14, 520, 20, 0},
        {L"EDIT", name, editor_id_name, 16, 37, 528, 25, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL},
        {L"STATIC", L"Master prompt", 0, 16, 77, 520, 20, 0},
        {L"EDIT", prompt, editor_id_prompt, 16, 100, 528, 215,
         WS_BORDER | WS_VSCROLL | WS_TABSTOP | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN},
        {L"STATIC", L"Used for the next message in every chat in this workspace.", 0, 16, 323, 528, 20, 0},
        {L"BUTTON", L"Save", editor_id_save, 362, 354, 86, 25, WS_TABSTOP | BS_DEFPUSHBUTTON},
        {L"BUTTON", L"Cancel", editor_id_cancel, 458, 354, 86, 25, WS_TABSTOP},
    };
    Modal modal(app, {workspace_editor_class, title, editor_procedure, palette_dialog_face, 560, 390},
                children, &state);
    if (!modal.window()) return 0;
    state.modal = &modal;
    window_frame_style(modal.window(), &palette_dialog_face);
    state.name_box = modal.control(editor_id_name);
    state.prompt_box = modal.control(editor_id_prompt);
    // One unit is kept for the terminator: a buffer of 81 allows 80 characters. A limit of 0 would
    // mean the control's own maximum, so the sizes must be above 1.
    if (state.name_box) SendMessageW(state.name_box, EM_LIMITTEXT, name_size - 1, 0);
    if (state.prompt_box) SendMessageW(state.prompt_box, EM_LIMITTEXT, prompt_size - 1, 0);
    modal.run(state.name_box, state.done);
    return state.result ? 1 : 0;
}
