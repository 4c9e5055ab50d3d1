// The setup screen: a modal window in which the user picks the engine and the model already on the
// computer, or opens their download pages in the browser.
#include "app/ui/dialogs/dialogs.h"
#include "app/ui/dialogs/modal.h"

#include <commdlg.h>
#include <shellapi.h>

#include <cwchar>

namespace {

// Runs a modal screen on a private copy of the two paths and hands them back to the caller only if
// the user saves. setup_run fills a SetupState, builds the window from the children table, looks
// up the controls it needs and then enters the modal loop. From there setup_procedure turns button
// presses into browsing, opening a download page or ending the loop. After a successful browse,
// setup_refresh brings the boxes, the hint and the Save button back in line with the paths in the
// state, so the state and not the controls holds the truth.
constexpr wchar_t setup_title[] = L"qel-ai Setup";
// Differs from the 0 given to the fixed labels, so that setup_run can look this one control up and
// change its text.
constexpr int hint_id = -1;

constexpr wchar_t hint_engine[] = L"Choose llama-server.exe from the extracted engine folder.";
constexpr wchar_t hint_model[] = L"Choose a local .gguf model file to finish setup.";
constexpr wchar_t hint_done[] = L"Both files are selected. Save setup, then choose Load in the toolbar.";
constexpr wchar_t text_no_browser[] =
    L"Windows could not open your browser. Check the default browser and try again.";
constexpr wchar_t text_unload_first[] = L"Unload the current model before changing setup.";
constexpr wchar_t text_saved[] = L"Setup saved. Choose Load to start the selected model.";

// The download pages, kept as settings: [downloads] in settings.ini, these values when absent.
struct Download {
    // The id of the button that opens this page; open_download finds the row by it.
    int id;
    const wchar_t* key;
    const wchar_t* fallback;
};
constexpr Download downloads[] = {
    {setup_id_download_engine, L"engine",
     L"https://github.com/ggml-org/llama.cpp/releases/download/b10566/llama-b10566-bin-win-cpu-x64.zip"},
    {setup_id_other_builds, L"releases", L"https://github.com/ggml-org/llama.cpp/releases"},
    {setup_id_download_model, L"model",
     L"https://huggingface.co/bartowski/SmolLM2-135M-Instruct-GGUF/resolve/main/"
     L"SmolLM2-135M-Instruct-Q4_K_M.gguf"},
};

// Lives on setup_run's stack for as long as the window does. The window procedure reaches it
// through modal_state, and the handles stay null until setup_run has looked them up.
struct SetupState {
    HWND engine_box;
    HWND model_box;
    HWND hint;
    HWND save;
    // Working copies: they may hold a path that is not usable, in which case the box shows nothing
    // although the text is still here.
    wchar_t engine_path[settings_path_capacity];
    wchar_t model_path[settings_path_capacity];
    // Null while the Modal is being constructed, so messages arriving that early must not use it.
    const Modal* modal;
    bool done;
    // Set together with done by Save alone; closing or Later sets only done, which is how
    // setup_run tells them apart.
    bool result;
    const wchar_t* settings_path;
};

// Each row gives class, text, id, x, y, width, height and extra styles. Positions are fixed, so a
// change to one row has to be checked against its neighbours: the engine box ends at 30 + 446 =
// 476, its Browse button spans 486 to 568, and the group frame around them ends at 16 + 568 = 584.
constexpr ModalChild children[] = {
    {L"STATIC", L"Welcome to qel-ai", 0, 18, 16, 564, 20, 0},
    {L"STATIC", L"Choose an engine and a model already on this computer, or get them below.", 0, 18, 43, 564,
     22, 0},
    {L"BUTTON", L"1. Local engine", 0, 16, 76, 568, 146, BS_GROUPBOX},
    {L"STATIC", L"Recommended: llama.cpp for Windows x64 (CPU). Download: about 19 MB.", 0, 30, 99, 540, 20,
     0},
    {L"BUTTON", L"Download CPU engine...", setup_id_download_engine, 30, 124, 174, 25, WS_TABSTOP},
    {L"BUTTON", L"Other builds...", setup_id_other_builds, 213, 124, 116, 25, WS_TABSTOP},
    {L"STATIC", L"Extract the ZIP. Keep its DLL files together, then choose llama-server.exe.", 0, 30, 157,
     540, 20, 0},
    {L"EDIT", L"", setup_id_engine_box, 30, 184, 446, 23,
     WS_BORDER | WS_TABSTOP | ES_READONLY | ES_AUTOHSCROLL},
    {L"BUTTON", L"Browse...", setup_id_engine_browse, 486, 183, 82, 25, WS_TABSTOP},
    {L"BUTTON", L"2. Local model", 0, 16, 232, 568, 117, BS_GROUPBOX},
    {L"STATIC", L"Use a .gguf file. SmolLM2 135M is a tiny starter model (105 MB).", 0, 30, 255, 540, 20, 0},
    {L"BUTTON", L"Download tiny model...", setup_id_download_model, 30, 279, 174, 25, WS_TABSTOP},
    {L"EDIT", L"", setup_id_model_box, 30, 313, 446, 23,
     WS_BORDER | WS_TABSTOP | ES_READONLY | ES_AUTOHSCROLL},
    {L"BUTTON", L"Browse...", setup_id_model_browse, 486, 312, 82, 25, WS_TABSTOP},
    {L"STATIC", L"", hint_id, 18, 360, 564, 34, 0},
    {L"STATIC", L"Downloads open in your browser. Revisit this screen from Settings > Setup.", 0, 18, 394,
     564, 20, 0},
    {L"BUTTON", L"Save setup", setup_id_save, 374, 423, 100, 25, WS_TABSTOP | BS_DEFPUSHBUTTON},
    {L"BUTTON", L"Later", setup_id_later, 484, 423, 100, 25, WS_TABSTOP},
};

void setup_refresh(SetupState* state) {
    bool engine = engine_path_usable(state->engine_path, L".exe");
    bool model = engine_path_usable(state->model_path, L".gguf");
    SetWindowTextW(state->engine_box, engine ? state->engine_path : L"");
    SetWindowTextW(state->model_box, model ? state->model_path : L"");
    // The engine is asked for first: with neither file usable the hint is about the engine, and
    // the model hint appears once the engine is in place.
    SetWindowTextW(state->hint, !engine ? hint_engine : !model ? hint_model : hint_done);
    EnableWindow(state->save, engine && model);
}

// Lets the user pick one of the two files; `engine` selects the path, the filter and the title
// together. Cancelling changes nothing.
void setup_browse(HWND screen, SetupState* state, bool engine) {
    wchar_t* current = engine ? state->engine_path : state->model_path;
    wchar_t chosen[settings_path_capacity] = L"";
    // The dialog takes the buffer's content as its initial file name and can refuse to open on a
    // malformed one, so an unusable path is left out and the buffer stays empty.
    if (engine_path_usable(current, engine ? L".exe" : L".gguf")) wcscpy(chosen, current);
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = screen;
    // Pairs of label and pattern, each ended by a null. The list must end with two nulls: the last
    // is the literal's own terminator.
    dialog.lpstrFilter =
        engine ? L"llama.cpp server (llama-server.exe)\0llama-server.exe\0Executable files (*.exe)\0*.exe\0"
               : L"GGUF model (*.gguf)\0*.gguf\0";
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = chosen;
    dialog.nMaxFile = settings_path_capacity;
    dialog.lpstrTitle = engine ? L"Choose the extracted llama-server.exe" : L"Choose an existing GGUF model";
    // OFN_NOCHANGEDIR keeps the process's current folder as it was, so relative paths elsewhere do
    // not shift after browsing.
    dialog.Flags = OFN_DONTADDTORECENT | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
    if (!GetOpenFileNameW(&dialog)) return;
    // Fits because both buffers have settings_path_capacity units and the dialog was given that
    // same limit.
    wcscpy(current, chosen);
    setup_refresh(state);
}

// Only web addresses are opened: the setting could otherwise name a program to run.
void open_in_browser(HWND screen, const wchar_t* address) {
    bool web = _wcsnicmp(address, L"https://", 8) == 0;
    auto result = reinterpret_cast<INT_PTR>(
        web ? ShellExecuteW(screen, L"open", address, nullptr, nullptr, SW_SHOWNORMAL) : nullptr);
    // ShellExecuteW reports success with a value above 32. A refused address gives 0 here, so it
    // ends in the same message as a failed launch.
    if (result <= 32) MessageBoxW(screen, text_no_browser, setup_title, MB_ICONINFORMATION);
}

void open_download(HWND screen, const SetupState* state, int id) {
    for (const Download& download : downloads) {
        if (download.id != id) continue;
        wchar_t address[1024];
        // Read at every press. The fallback applies only when the key is absent: a key present but
        // empty gives an empty address, which open_in_browser refuses. A value longer than 1023
        // characters is cut.
        GetPrivateProfileStringW(L"downloads", download.key, download.fallback, address, 1024,
                                 state->settings_path);
        open_in_browser(screen, address);
    }
}

LRESULT CALLBACK setup_procedure(HWND screen, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* state = modal_state<SetupState>(screen, message, lparam);
    if (!state) return DefWindowProcW(screen, message, wparam, lparam);
    switch (message) {
        case WM_CLOSE:
            // Only raises the flag that modal.run is given. Returning 0 keeps DefWindowProcW from
            // destroying the window while its Modal is still in use.
            state->done = true;
            return 0;
        case WM_COMMAND:
            switch (LOWORD(wparam)) {
                case setup_id_save:
                    // Checked again at the moment of saving instead of relying on the button being
                    // enabled. If a path no longer passes, the refresh empties its box and
                    // disables Save, and the screen stays open.
                    if (engine_path_usable(state->engine_path, L".exe") &&
                        engine_path_usable(state->model_path, L".gguf")) {
                        state->done = state->result = true;
                    } else {
                        setup_refresh(state);
                    }
                    break;
                case setup_id_later:
                    state->done = true;
                    break;
                case setup_id_engine_browse:
                case setup_id_model_browse:
                    setup_browse(screen, state, LOWORD(wparam) == setup_id_engine_browse);
                    break;
                case setup_id_download_engine:
                case setup_id_other_builds:
                case setup_id_download_model:
                    open_download(screen, state, LOWORD(wparam));
                    break;
                default:
                    break;
            }
            return 0;
        // Read-only edit controls send this message too, so the two path boxes are coloured here
        // along with the labels.
        case WM_CTLCOLORSTATIC:
            if (!state->modal) return DefWindowProcW(screen, message, wparam, lparam);
            return modal_static_colour(*state->modal, reinterpret_cast<HDC>(wparam), palette_ink);
        default:
            return DefWindowProcW(screen, message, wparam, lparam);
    }
}

}  // namespace

int setup_run(App& app, wchar_t (&engine_path)[settings_path_capacity],
              wchar_t (&model_path)[settings_path_capacity]) {
    // Declared before the Modal, which holds a pointer to it, so that it is destroyed after the
    // window.
    SetupState state{};
    wcscpy(state.engine_path, engine_path);
    wcscpy(state.model_path, model_path);
    state.settings_path = app.settings.path;
    Modal modal(app, {setup_window_class, setup_title, setup_procedure, palette_face, 600, 454}, children,
                &state);
    if (!modal.window()) return 0;
    state.modal = &modal;
    state.engine_box = modal.control(setup_id_engine_box);
    state.model_box = modal.control(setup_id_model_box);
    state.hint = modal.control(hint_id);
    state.save = modal.control(setup_id_save);
    setup_refresh(&state);
    const bool engine_ok = engine_path_usable(state.engine_path, L".exe");
    const bool model_ok = engine_path_usable(state.model_path, L".gguf");
    // Focus starts on the next thing to do: Save when both paths are usable, otherwise the Browse
    // button of the first one missing. With a usable engine and no model, that is the model's
    // Browse button.
    modal.run(engine_ok && model_ok ? state.save
              : !engine_ok          ? modal.control(setup_id_engine_browse)
                                    : modal.control(setup_id_model_browse),
              state.done);
    // Without a save the caller's paths are left exactly as they were passed in.
    if (!state.result) return 0;
    wcscpy(engine_path, state.engine_path);
    wcscpy(model_path, state.model_path);
    return 1;
}
