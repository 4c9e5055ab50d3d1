// The engine options: a modal window for the context size, the GPU layers, the vision projector, the
// computers of llama.cpp's RPC backend, extra engine arguments and the key of an engine started
// elsewhere, kept in settings.ini [engine]. The checks are those of app/engine/options; an engine already
// running keeps its command line until Load.
#include "app/library/gguf.h"
#include "app/ui/dialogs/dialogs.h"
#include "app/ui/dialogs/modal.h"

#include <commdlg.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

constexpr wchar_t options_title[] = L"qel-ai Engine options";

constexpr wchar_t text_not_saved[] = L"The engine options could not be written to settings.ini.";
constexpr wchar_t text_projector_label[] = L"Vision projector:";
constexpr wchar_t text_projector_auto[] = L"Automatic";
constexpr wchar_t text_projector_none[] = L"None";
constexpr wchar_t text_projector_browse[] = L"Browse...";
constexpr wchar_t text_projector_title[] = L"Select vision projector";
// Pairs of label and pattern, each ended by a null. The list ends with two nulls: the written one
// and the literal's own terminator.
constexpr wchar_t text_projector_filter[] = L"Vision projector (*.gguf)\0*.gguf\0";
constexpr wchar_t text_not_projector[] =
    L"The chosen file is not a vision projector. Choose the model's mmproj .gguf file.";
constexpr wchar_t text_api_key_note[] =
    L"Only for an engine started elsewhere with --api-key. Kept encrypted for your Windows account. The "
    L"engine that Load starts gets a new key of its own each time.";
constexpr wchar_t text_rpc_note[] =
    L"Each computer must run llama.cpp's rpc-server from the same build. Use only a network you trust: the "
    L"RPC servers accept anyone who can reach them.";

// What the window procedure and its helpers share for one run of the dialog. It lives on the stack
// of engine_options_edit, and the window holds only a pointer to it.
struct OptionsState {
    App* app;
    HWND fields[4];  // context size, GPU layers, other computers, extra arguments
    HWND api_key;
    HWND projector;                                     // Automatic, None and, once one is chosen, a file
    // Has a third row in the list only while it is not empty; projector_choices must run again
    // after each change.
    wchar_t projector_path[engine_projector_capacity];  // the file chosen, or empty
    HWND message;
    HWND cancel;
    // Null until the Modal constructor has returned, although messages reach the window procedure
    // before that.
    const Modal* modal;
    bool refused;  // the message line holds a refusal, not a note
    // Ends the loop in Modal::run, which watches this very variable.
    bool done;
    bool saved;
};

constexpr DWORD edit_style = WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;

// Places and sizes are in layout units within the 600 x 492 client area given in
// engine_options_edit. The Tab key follows the order of the rows. Labels have id 0 because nothing
// looks them up; a control that is read or filled later needs an id of its own.
constexpr ModalChild children[] = {
    {L"STATIC", L"Context size (tokens):", 0, 18, 19, 190, 20, 0},
    {L"EDIT", L"", options_id_ctx_size, 210, 16, 100, 23, edit_style},
    {L"STATIC", L"512 to 262,144; the default is 4,096.", 0, 322, 19, 260, 20, 0},
    {L"STATIC", L"GPU layers:", 0, 18, 52, 190, 20, 0},
    {L"EDIT", L"", options_id_gpu_layers, 210, 49, 100, 23, edit_style},
    {L"STATIC", L"auto, all, or 0 to 999 (0 = CPU only).", 0, 322, 52, 260, 20, 0},
    {L"STATIC", text_projector_label, 0, 18, 85, 190, 20, 0},
    {L"COMBOBOX", L"", options_id_projector, 210, 82, 264, 160, WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST},
    {L"BUTTON", text_projector_browse, options_id_projector_browse, 484, 81, 100, 25, WS_TABSTOP},
    {L"STATIC", L"Other computers (llama.cpp RPC servers), one host:port a line:", 0, 18, 121, 564, 20, 0},
    {L"EDIT", L"", options_id_rpc, 18, 144, 300, 118,
     WS_BORDER | WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN},
    {L"STATIC", text_rpc_note, 0, 332, 146, 250, 110, 0},
    {L"STATIC", L"Extra engine arguments:", 0, 18, 276, 564, 20, 0},
    {L"EDIT", L"", options_id_extra_args, 18, 299, 564, 23, edit_style},
    {L"STATIC", L"API key:", 0, 18, 339, 190, 20, 0},
    {L"EDIT", L"", options_id_api_key, 210, 336, 374, 23, edit_style | ES_PASSWORD},
    {L"STATIC", text_api_key_note, 0, 18, 366, 564, 36, 0},
    {L"STATIC", L"", options_id_message, 18, 410, 564, 36, 0},
    {L"BUTTON", L"Save", options_id_save, 374, 454, 100, 25, WS_TABSTOP | BS_DEFPUSHBUTTON},
    {L"BUTTON", L"Cancel", options_id_cancel, 484, 454, 100, 25, WS_TABSTOP},
};

// The list's rows, in the order of EngineProjector.
void projector_choices(OptionsState* state, int32_t choice) {
    HWND list = state->projector;
    SendMessageW(list, CB_RESETCONTENT, 0, 0);
    SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text_projector_auto));
    SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text_projector_none));
    if (state->projector_path[0])
        SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(state->projector_path));
    // The file row is missing without a path, so selecting it would leave the list with no
    // selection.
    if (choice == engine_projector_file && !state->projector_path[0]) choice = engine_projector_auto;
    // The choice is used directly as the row number, and options_read turns the row back into a
    // choice. New rows must keep both in step.
    SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(choice), 0);
}

std::wstring field_text(HWND field) {
    // One more character than the reported length makes room for the terminator that
    // GetWindowTextW writes. The resize after it cuts the string to the characters really copied,
    // which is none for an empty field.
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(field)) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(field, text.data(), static_cast<int>(text.size()))));
    return text;
}

void say(OptionsState* state, const wchar_t* text, bool refusal) {
    // Set before the text, because changing the text repaints the line and WM_CTLCOLORSTATIC picks
    // its colour by this flag.
    state->refused = refusal;
    SetWindowTextW(state->message, text);
}

// A .gguf file that is a vision projector, chosen in the open-file dialog, becomes the chosen file.
void projector_browse(HWND window, OptionsState* state) {
    wchar_t chosen[engine_projector_capacity] = L"";
    // The dialog opens on the file chosen before. Both buffers have the same capacity, so the copy
    // fits.
    wcscpy(chosen, state->projector_path);
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = window;
    dialog.lpstrFilter = text_projector_filter;
    dialog.lpstrFile = chosen;
    dialog.nMaxFile = engine_projector_capacity;
    dialog.lpstrTitle = text_projector_title;
    dialog.Flags = OFN_DONTADDTORECENT | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
    // Cancelling leaves the earlier choice and the message line untouched.
    if (!GetOpenFileNameW(&dialog)) return;
    // Only a file that settings.ini reads back, and that the engine takes as a projector.
    EngineOptions stored;
    // Parsed into a scratch object, of which only the resulting kind is looked at. The settings
    // themselves change on Save.
    engine_projector_parse(chosen, &stored);
    ModelEntry entry;
    if (stored.projector != engine_projector_file || !gguf_read_header(chosen, &entry) ||
        !entry.is_projector) {
        say(state, text_not_projector, true);
        return;
    }
    // Removes an earlier refusal, which may no longer apply, but leaves a note standing.
    if (state->refused) say(state, L"", false);
    wcscpy(state->projector_path, chosen);
    projector_choices(state, engine_projector_file);
}

// Checks every field in order; the first refusal is shown and its field takes the focus.
bool options_read(OptionsState* state, EngineOptions* options) {
    wchar_t message[engine_option_message_capacity] = L"";
    std::wstring texts[4];
    for (int i = 0; i < 4; ++i)
        texts[i] = field_text(state->fields[i]);
    // Index of the refused field in `fields`, or -1. The chain stops at the first refusal, so
    // `message` belongs to that field.
    int refused = -1;
    if (!engine_ctx_size_parse(texts[0].c_str(), &options->ctx_size, message))
        refused = 0;
    else if (!engine_gpu_layers_parse(texts[1].c_str(), &options->gpu_layers, message))
        refused = 1;
    else if (!engine_rpc_parse(texts[2].c_str(), options->rpc, message))
        refused = 2;
    else if (!engine_extra_args_check(texts[3].c_str(), message))
        refused = 3;
    std::wstring key = field_text(state->api_key);
    // The key is parsed only when the four fields passed; otherwise its own message could replace
    // theirs. A skipped key counts as taken, which leads to the refusal at the end.
    const bool key_taken = refused >= 0 || engine_api_key_parse(key.c_str(), options->api_key, message);
    // Wipes the typed key on every path before the string's memory is released. An ordinary
    // clearing of memory about to be freed could be optimized away.
    SecureZeroMemory(key.data(), key.size() * sizeof(wchar_t));
    if (refused < 0 && !key_taken) {
        say(state, message, true);
        SetFocus(state->api_key);
        // Selects the whole field, so that typing replaces the refused text.
        SendMessageW(state->api_key, EM_SETSEL, 0, -1);
        return false;
    }
    if (refused < 0) {
        wcscpy(options->extra_args, texts[3].c_str());
        // Any row other than the file or None ends up as Automatic, including CB_ERR (-1), which
        // the list reports when nothing is selected.
        options->projector = static_cast<int32_t>(SendMessageW(state->projector, CB_GETCURSEL, 0, 0));
        if (options->projector == engine_projector_file)
            wcscpy(options->projector_path, state->projector_path);
        else if (options->projector != engine_projector_none)
            options->projector = engine_projector_auto;
        return true;
    }
    say(state, message, true);
    SetFocus(state->fields[refused]);
    SendMessageW(state->fields[refused], EM_SETSEL, 0, -1);
    return false;
}

void options_save(App& app, OptionsState* state) {
    EngineOptions options;
    if (!options_read(state, &options)) return;
    // The file is written first. If that fails, the settings in memory stay as they were and the
    // window stays open with the typed values.
    if (!settings_write_engine(app.settings.path, options)) {
        say(state, text_not_saved, true);
        return;
    }
    app.settings.engine = options;
    state->saved = true;
    // Without an engine process nothing is left to explain, so the window closes at once.
    if (!app.engine.engine.process) {
        state->done = true;
        return;
    }
    // The running engine keeps its command line: say so, and leave the window for the user to close.
    say(state, engine_text_apply, false);
    // The options are saved by now, so the button can no longer cancel them. It keeps its id and
    // still just ends the loop.
    SetWindowTextW(state->cancel, L"Close");
}

LRESULT CALLBACK options_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* state = modal_state<OptionsState>(window, message, lparam);
    // Messages that arrive before WM_NCCREATE find no state yet.
    if (!state) return DefWindowProcW(window, message, wparam, lparam);
    switch (message) {
        case WM_CLOSE:
            // Only ends the loop. The window is destroyed by Modal::run, so DefWindowProcW must
            // not see this message, as it would destroy the window itself.
            state->done = true;
            return 0;
        case WM_COMMAND:
            // Ids 1 and 2 are also what IsDialogMessageW sends for Enter and Esc, so the keys take
            // the same path as the buttons.
            if (LOWORD(wparam) == options_id_save) options_save(*state->app, state);
            if (LOWORD(wparam) == options_id_cancel) state->done = true;
            if (LOWORD(wparam) == options_id_projector_browse) projector_browse(window, state);
            return 0;
        case WM_CTLCOLORSTATIC:
            // Static controls can ask for their colour while the constructor is still running,
            // before the face colour can be reached through the state.
            if (!state->modal) return DefWindowProcW(window, message, wparam, lparam);
            return modal_static_colour(*state->modal, reinterpret_cast<HDC>(wparam),
                                       reinterpret_cast<HWND>(lparam) == state->message && state->refused
                                           ? palette_refusal
                                           : palette_ink);
        default:
            return DefWindowProcW(window, message, wparam, lparam);
    }
}

}  // namespace

void engine_options_edit(App& app) {
    // Zeroed, so the projector path starts empty, no refusal is shown and `modal` is null while
    // the window is being made.
    OptionsState state{};
    state.app = &app;
    Modal modal(app, {engine_options_class, options_title, options_procedure, palette_face, 600, 492},
                children, &state);
    if (!modal.window()) return;
    state.modal = &modal;
    // Relies on the four ids being consecutive and in the order of `fields`: 10 to 13 become 0 to
    // 3.
    for (int id = options_id_ctx_size; id <= options_id_extra_args; ++id)
        state.fields[id - options_id_ctx_size] = modal.control(id);
    state.projector = modal.control(options_id_projector);
    state.api_key = modal.control(options_id_api_key);
    state.message = modal.control(options_id_message);
    state.cancel = modal.control(options_id_cancel);

    const EngineOptions& current = app.settings.engine;
    wchar_t text[32];
    swprintf(text, 32, L"%u", static_cast<unsigned>(current.ctx_size));
    SetWindowTextW(state.fields[0], text);
    wchar_t layers[16];
    engine_gpu_layers_text(current.gpu_layers, layers);
    SetWindowTextW(state.fields[1], layers);
    std::wstring lines;
    // Stored as one line with commas, shown one computer a line: "a:1,b:2" becomes two lines.
    for (const wchar_t* p = current.rpc; *p; ++p) {
        if (*p == L',')
            lines += L"\r\n";
        else
            lines += *p;
    }
    SetWindowTextW(state.fields[2], lines.c_str());
    // Limits what the user can type or paste; text set by the program is not cut by it.
    SendMessageW(state.fields[3], EM_LIMITTEXT, engine_extra_limit, 0);
    SetWindowTextW(state.fields[3], current.extra_args);
    SendMessageW(state.api_key, EM_LIMITTEXT, engine_key_limit, 0);
    wchar_t key[engine_key_capacity];
    size_t length = 0;
    for (const char* p = current.api_key; *p; ++p)
        key[length++] = static_cast<unsigned char>(*p);
    key[length] = L'\0';
    SetWindowTextW(state.api_key, key);
    // The edit control has its own copy by now, so the one on the stack is wiped.
    SecureZeroMemory(key, sizeof key);
    // The path comes first, because projector_choices reads it to decide whether the list gets a
    // file row.
    if (current.projector == engine_projector_file) wcscpy(state.projector_path, current.projector_path);
    projector_choices(&state, current.projector);

    modal.run(state.fields[0], state.done);
}
