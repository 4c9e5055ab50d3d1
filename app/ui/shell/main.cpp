// qel-ai: start-up, the message loop with its keyboard routing, and shut-down.
#include "app/ui/style/style.h"
#include "app/ui/transcript/transcript.h"
#include "app/ui/shell/window_internal.h"

#include <commctrl.h>
#include <dwmapi.h>

#include <cstdio>
#include <new>

namespace {

constexpr wchar_t text_no_storage[] = L"Cannot open local storage.";
constexpr wchar_t text_workspace_ready[] = L"Workspace ready. Select a model, then Load.";
constexpr wchar_t text_files_skipped[] =
    L"Some saved files could not be loaded. They were left unchanged in the application data folder.";
constexpr int exit_failure = 1;
constexpr DWORD dwm_corner_preference = 33;  // DWMWA_WINDOW_CORNER_PREFERENCE
constexpr DWORD dwm_caption_colour = 35;     // DWMWA_CAPTION_COLOR
constexpr DWORD dwm_text_colour = 36;        // DWMWA_TEXT_COLOR
constexpr int dwm_do_not_round = 1;

// The whole run's state; the window and the message loop reach it from here.
App the_app;

int fail(App& app) {
    MessageBoxW(nullptr, app.storage.message[0] ? app.storage.message : text_no_storage, L"qel-ai",
                MB_ICONERROR);
    storage_close(&app.storage);
    return exit_failure;
}

bool utf8_id(const wchar_t* text, char (&id)[storage_id_capacity]) {
    int written = WideCharToMultiByte(CP_UTF8, 0, text, -1, id, storage_id_capacity, nullptr, nullptr);
    if (written <= 0) {
        id[0] = '\0';
        return false;
    }
    return true;
}

// The chat of the last run, else the first chat of the first workspace, else a new one there.
bool open_first_chat(App& app) {
    wchar_t stored[settings_id_capacity];
    GetPrivateProfileStringW(L"session", L"chat", L"", stored, settings_id_capacity, app.settings_path);
    char last[storage_id_capacity];
    utf8_id(stored, last);
    if (chat_index_find(&app.storage, last)) return chat_open(&app.storage, last, app.current.get());
    const char* first_workspace = app.storage.workspaces[0].id;
    for (uint64_t i = 0; i < app.storage.chat_count; ++i)
        if (strcmp(app.storage.chats[i].workspace, first_workspace) == 0)
            return chat_open(&app.storage, app.storage.chats[i].id, app.current.get());
    return chat_new(&app.storage, first_workspace, app.current.get());
}

void restore_tabs(App& app) {
    uint32_t count = settings_tab_count(GetPrivateProfileIntW(L"session", L"tabs", 0, app.settings_path));
    for (uint32_t k = 0; k < count; ++k) {
        wchar_t key[16], stored[settings_id_capacity];
        _snwprintf(key, 16, L"tab%u", k);
        key[15] = L'\0';
        GetPrivateProfileStringW(L"session", key, L"", stored, settings_id_capacity, app.settings_path);
        char id[storage_id_capacity];
        if (utf8_id(stored, id) && chat_index_find(&app.storage, id))
            memcpy(app.open_tabs[app.open_tab_count++], id, storage_id_capacity);
    }
}

HMENU build_menu_bar() {
    struct Item {
        const wchar_t* text;  // null: a separator
        UINT id;
    };
    struct Popup {
        const wchar_t* title;
        std::initializer_list<Item> items;
    };
    const Popup popups[] = {
        {L"&File",
         {{L"&New conversation\tCtrl+N", id_new},
          {L"New &workspace...", id_new_workspace},
          {L"Workspace &settings...", id_edit_workspace},
          {L"&Export chat...", id_export_chat},
          {L"Export &all chats...", id_export_all},
          {nullptr, 0},
          {L"E&xit", id_exit},
          {L"Close conversation tab\tCtrl+W", id_close_tab}}},
        {L"&Edit",
         {{L"&Copy\tCtrl+C", id_copy},
          {L"Copy &last reply\tCtrl+Shift+C", id_copy_last_reply},
          {nullptr, 0},
          {L"&Find in chats\tCtrl+F", id_find_in_chats},
          {nullptr, 0},
          {L"&Rename chat\tF2", id_rename_chat},
          {L"&Delete chat", id_delete_chat},
          {L"Delete &workspace", id_delete_workspace}}},
        {L"&View",
         {{L"Show / hide &Workspace Explorer", id_toggle_left},
          {L"Show / hide &Properties", id_toggle_right},
          {L"Show / hide &Output", id_toggle_output},
          {nullptr, 0},
          {L"&Reset layout", id_reset_layout}}},
        {L"&Engine",
         {{L"&Stop generation\tEsc", id_stop},
          {L"Select &model...", id_model_button},
          {L"Select &engine...", id_engine_button},
          {nullptr, 0},
          {L"&Load model", id_load},
          {L"&Unload model", id_unload}}},
        {L"&Settings",
         {{L"&Generation properties", id_generation},
          {L"&Setup...", id_setup},
          {L"&Engine options...", id_engine_options},
          {L"Model &library...", id_model_library},
          {L"&Workspace...", id_edit_workspace}}},
        {L"&Help", {{L"&About qel-ai", id_about}}},
    };
    HMENU bar = CreateMenu();
    for (const Popup& popup : popups) {
        HMENU menu = CreatePopupMenu();
        for (const Item& item : popup.items) {
            if (item.text)
                AppendMenuW(menu, MF_STRING, item.id, item.text);
            else
                AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        }
        AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(menu), popup.title);
    }
    return bar;
}

bool control_key_down() {
    return GetKeyState(VK_CONTROL) < 0;
}

bool focus_class_is(const wchar_t* name) {
    wchar_t class_name[32] = L"";
    HWND focus = GetFocus();
    return focus && GetClassNameW(focus, class_name, 32) && wcscmp(class_name, name) == 0;
}

void shut_down(App& app) {
    engine_release(&app.engine.engine);
    export_wait(&app.exporting);
    chat_clear(app.current.get());
    storage_close(&app.storage);
    if (app.library) {
        scan_job_free(app.library);
        app.library = nullptr;
    }
    if (app.icons) ImageList_Destroy(app.icons);
    for (HFONT font : {app.regular, app.monospace, app.bold})
        if (font) DeleteObject(font);
    for (HBRUSH brush : {app.face_brush, app.white_brush})
        if (brush) DeleteObject(brush);
    if (app.rich_edit) FreeLibrary(app.rich_edit);
}

}  // namespace

bool message_loop_route(App& app, MSG& message) {
    const WPARAM key = message.wParam;
    const Controls& c = app.controls;
    HWND focus = GetFocus();
    // The menu key and Shift+F10 (a system key) open the transcript's menu at the caret.
    if (focus && focus == c.transcript &&
        ((message.message == WM_KEYDOWN && key == VK_APPS) ||
         (message.message == WM_SYSKEYDOWN && key == VK_F10 && GetKeyState(VK_SHIFT) < 0))) {
        transcript_context_menu(app, MAKELPARAM(-1, -1));
        return true;
    }
    if (message.message != WM_KEYDOWN) return false;
    // F2 renames and Delete deletes the tree's chat (or workspace); F2 on the tabs, the current chat.
    if ((key == VK_F2 || key == VK_DELETE) && focus && focus == c.tree && !control_key_down()) {
        const LPARAM value = tree_item_value(app, TreeView_GetSelection(c.tree));
        if (value > 0 && static_cast<uint64_t>(value) <= app.storage.chat_count) {
            char id[storage_id_capacity];
            memcpy(id, app.storage.chats[value - 1].id, storage_id_capacity);
            if (key == VK_F2)
                chat_rename_begin(app, id);
            else
                chat_delete_ask(app, id);
        } else if (value < 0 && key == VK_DELETE) {
            workspace_delete_ask(app, -value - 1);
        }
        return true;
    }
    if (key == VK_F2 && focus && focus == c.tabs) {
        chat_rename_begin(app, app.current->id);
        return true;
    }
    if (focus && focus == c.property_edit) {
        if (key == VK_ESCAPE) {
            generation_edit_cancel(app);
            SetFocus(c.generation);
            return true;
        }
        if (key == VK_RETURN) {
            generation_edit_commit(app);
            SetFocus(c.generation);
            return true;
        }
    }
    if (key == VK_ESCAPE && app.busy) {
        if (app.stop_event) {
            SetEvent(app.stop_event);
            if (c.stop) EnableWindow(c.stop, FALSE);
            log_line(app, engine_text_stopping);
        }
        return true;
    }
    if (search_route_key(app, message)) return true;
    // The dialog manager would turn Enter into IDOK before the lists could report NM_RETURN.
    if (key == VK_RETURN && focus && focus == c.generation) {
        generation_edit_begin(app);
        return true;
    }
    if (key == VK_RETURN && focus && focus == c.models && !control_key_down()) {
        model_pick(app, true);
        return true;
    }
    if (!control_key_down()) return false;
    switch (key) {
        case 'A':
            if (!focus_class_is(L"Edit")) return false;
            SendMessageW(focus, EM_SETSEL, 0, -1);
            return true;
        case 'W':
            tab_close(app);
            return true;
        case VK_TAB: {
            if (app.open_tab_count == 0 || app.busy) return false;
            int count = static_cast<int>(app.open_tab_count);
            int step = GetKeyState(VK_SHIFT) < 0 ? count - 1 : 1;
            int selected = c.tabs ? TabCtrl_GetCurSel(c.tabs) : 0;
            tab_open(app, app.open_tabs[(selected + step) % count]);
            return true;
        }
        case 'C':
            if (GetKeyState(VK_SHIFT) < 0) {
                copy_last_reply(app);
                return true;
            }
            if (!focus || focus != c.properties) return false;
            value_copy(app);
            return true;
        case 'N':
            SendMessageW(app.window, WM_COMMAND, id_new, 0);
            return true;
        case 'F':
            search_focus(app);
            return true;
        case VK_RETURN:
            send_message(app);
            return true;
        default:
            return false;
    }
}

bool main_window_register(App& app) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = main_window_procedure;
    window_class.hInstance = app.instance;
    window_class.hIcon = LoadIconW(app.instance, MAKEINTRESOURCEW(101));
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = app.face_brush;
    window_class.lpszClassName = main_window_class;
    return RegisterClassExW(&window_class) != 0;
}

HWND main_window_create(App& app, const ScreenRect& normal) {
    return CreateWindowExW(0, main_window_class, L"qel-ai", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                           normal.left, normal.top, normal.width(), normal.height(), nullptr,
                           build_menu_bar(), app.instance, &app);
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show_command) {
    App& app = the_app;
    app.instance = instance;
    QueryPerformanceCounter(&app.start);
    QueryPerformanceFrequency(&app.frequency);

    INITCOMMONCONTROLSEX common{sizeof common, ICC_LISTVIEW_CLASSES | ICC_TREEVIEW_CLASSES | ICC_TAB_CLASSES};
    InitCommonControlsEx(&common);
    // The manifest asks for per-monitor awareness; this is the fallback where it is not understood.
    SetProcessDPIAware();
    app.face_brush = CreateSolidBrush(RGB(0xEC, 0xE9, 0xD8));
    app.white_brush = CreateSolidBrush(RGB(0xFF, 0xFF, 0xFF));
    app.rich_edit = LoadLibraryW(L"Msftedit.dll");
    if (!app.rich_edit) return exit_failure;

    if (storage_local_app_data(app.local_app_data) && storage_choose_root(app.local_app_data, app.root)) {
        CreateDirectoryW(app.root, nullptr);
        settings_prepare(app.root, app.local_app_data, app.settings_path);
        settings_read(app.settings_path, app.local_app_data, &app.settings);
    }
    if (app.root[0] == L'\0' || !storage_open(&app.storage, app.root)) return fail(app);
    if (!workspace_create_default(&app.storage)) return fail(app);
    app.current = chat_allocate();
    if (!app.current || !open_first_chat(app)) return fail(app);
    for (uint64_t i = 0; i < app.storage.workspace_count; ++i)
        if (strcmp(app.storage.workspaces[i].id, app.current->workspace) == 0)
            app.workspace_index = static_cast<int64_t>(i);
    restore_tabs(app);

    if (!main_window_register(app)) return exit_failure;
    const WindowStart place = window_start(app.settings_path);
    app.dpi = place.dpi;
    dpi_resources_build(app);
    code_face_choose(app);
    app.active_pane = pane_conversations;
    app.edit_row = -1;
    if (!main_window_create(app, place.normal)) return exit_failure;
    int corner = dwm_do_not_round;
    COLORREF caption = RGB(0x31, 0x63, 0xA1), caption_text = RGB(0xFF, 0xFF, 0xFF);
    DwmSetWindowAttribute(app.window, dwm_corner_preference, &corner, sizeof corner);
    DwmSetWindowAttribute(app.window, dwm_caption_colour, &caption, sizeof caption);
    DwmSetWindowAttribute(app.window, dwm_text_colour, &caption_text, sizeof caption_text);
    if (!main_window_controls(app)) return exit_failure;

    layout_update(app);
    workspace_list_fill(app);
    session_activate(app);
    controls_refresh(app);
    log_line(app, text_workspace_ready);
    if (app.storage.skipped_count != 0) log_line(app, text_files_skipped);
    SetTimer(app.window, timer_monitor, 2000, nullptr);
    SetTimer(app.window, timer_status, 250, nullptr);
    const bool normal_start = show_command == SW_SHOWNORMAL || show_command == SW_SHOWDEFAULT;
    ShowWindow(app.window, place.maximised && normal_start ? SW_SHOWMAXIMIZED : show_command);
    UpdateWindow(app.window);
    SetFocus(app.controls.input);

    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    wchar_t ready[64];
    _snwprintf(ready, 64, L"Interface ready in %.1f ms.",
               static_cast<double>(now.QuadPart - app.start.QuadPart) * 1000.0 /
                   static_cast<double>(app.frequency.QuadPart));
    ready[63] = L'\0';
    log_line(app, ready);

    if (app.settings.library_folder[0] != L'\0') model_scan_start(app);
    engine_monitor_tick(&app.engine, app.host);
    if (!paths_usable(app)) PostMessageW(app.window, WM_COMMAND, id_setup, 0);

    MSG message;
    for (;;) {
        BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0 || got == -1) break;
        if (message_loop_route(app, message)) continue;
        if (IsDialogMessageW(app.window, &message)) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    shut_down(app);
    return 0;
}
