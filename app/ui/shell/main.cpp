// qel-ai: start-up, the message loop and shut-down.
#include "app/crash/crash.h"
#include "app/ui/app.h"
#include "app/ui/shell/shell.h"
#include "app/ui/shell/window_internal.h"
#include "app/ui/style/style.h"

#include <commctrl.h>
#include <ole2.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr wchar_t text_no_storage[] = L"Cannot open local storage.";
constexpr wchar_t text_workspace_ready[] = L"Workspace ready. Select a model, then Load.";
constexpr wchar_t text_files_skipped[] =
    L"Some saved files could not be loaded. They were left unchanged in the application data folder.";
constexpr wchar_t text_chats_read[] = L"Reading chats: %llu of %llu.";
constexpr wchar_t text_crash_report[] =
    L"qel-ai closed unexpectedly last time. A crash report was saved to %ls.";
constexpr uint64_t chats_read_worth_telling = 1000;  // fewer are read before anyone could notice
constexpr int exit_failure = 1;
constexpr UINT monitor_period_ms = 2000;
constexpr UINT status_period_ms = 250;

// The whole run's state; the window and the message loop reach it from here.
App the_app;

int fail(App& app) {
    MessageBoxW(nullptr, app.storage.message[0] ? app.storage.message : text_no_storage, L"qel-ai",
                MB_ICONERROR);
    storage_close(&app.storage);
    return exit_failure;
}

double milliseconds_since(const LARGE_INTEGER& start) {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart - start.QuadPart) * 1000.0 /
           static_cast<double>(frequency.QuadPart);
}

// Start-up reading many chats in full (the first start with this version, or after the index was
// lost): what it has read, for the log once the window is there.
void note_chats_read(void* context, uint64_t done, uint64_t total) {
    if (total < chats_read_worth_telling) return;
    wchar_t line[96];
    swprintf(line, sizeof line / sizeof line[0], text_chats_read, static_cast<unsigned long long>(done),
             static_cast<unsigned long long>(total));
    static_cast<std::vector<std::wstring>*>(context)->push_back(line);
}

// Settings and storage: false when the storage folder cannot be opened.
bool storage_start(App& app, std::vector<std::wstring>* progress) {
    wchar_t local_app_data[storage_path_capacity] = L"", root[storage_path_capacity] = L"";
    if (storage_local_app_data(local_app_data) && storage_choose_root(local_app_data, root)) {
        CreateDirectoryW(root, nullptr);
        // As early as the folder is known: reading the stored chats can fault too.
        crash_reports_install(root);
        settings_prepare(root, local_app_data, app.settings.path);
        settings_read(app.settings.path, local_app_data, &app.settings);
    }
    return root[0] != L'\0' && storage_open(&app.storage, root, note_chats_read, progress) &&
           workspace_create_default(&app.storage);
}

// The report of a crash since the last start, once; the storage is locked, so no other instance
// takes it at the same time.
void crash_report_tell(App& app) {
    wchar_t report[crash_path_capacity];
    if (!crash_report_take_new(app.storage.root, report)) return;
    wchar_t line[crash_path_capacity + 96];
    swprintf(line, sizeof line / sizeof line[0], text_crash_report, report);
    log_line(app, line);
}

void shut_down(App& app) {
    engine_release(&app.engine.engine);
    export_wait(&app.exporting);
    chat_clear(app.current.get());
    storage_close(&app.storage);
    app.library.last.reset();
    // The process ends next: its resources go now, in order, not among the static destructors.
    app.platform.icons.reset();
    for (qel::UniqueFont* font : {&app.platform.regular, &app.platform.monospace, &app.platform.bold})
        font->reset();
    app.platform.face_brush.reset();
    app.platform.white_brush.reset();
    app.platform.rich_edit.reset();
}

}  // namespace

bool main_window_register(App& app) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = main_window_procedure;
    window_class.hInstance = app.platform.instance;
    window_class.hIcon = LoadIconW(app.platform.instance, MAKEINTRESOURCEW(101));
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = app.platform.face_brush.get();
    window_class.lpszClassName = main_window_class;
    return RegisterClassExW(&window_class) != 0;
}

HWND main_window_create(App& app, const ScreenRect& normal) {
    return CreateWindowExW(0, main_window_class, main_window_title, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                           normal.left, normal.top, normal.width(), normal.height(), nullptr,
                           menu_bar_build(), app.platform.instance, &app);
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show_command) {
    App& app = the_app;
    Platform& platform = app.platform;
    platform.instance = instance;
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);

    INITCOMMONCONTROLSEX common{sizeof common, ICC_LISTVIEW_CLASSES | ICC_TREEVIEW_CLASSES | ICC_TAB_CLASSES};
    InitCommonControlsEx(&common);
    // The manifest asks for per-monitor awareness; this is the fallback where it is not understood.
    SetProcessDPIAware();
    platform.face_brush.reset(CreateSolidBrush(qel::colorref(palette_face)));
    platform.white_brush.reset(CreateSolidBrush(qel::colorref(palette_white)));
    // The transcript holds pictures as objects, and files are dropped on it: both are OLE's.
    const bool ole = SUCCEEDED(OleInitialize(nullptr));
    platform.rich_edit.reset(LoadLibraryW(L"Msftedit.dll"));
    if (!platform.rich_edit) return exit_failure;

    std::vector<std::wstring> chats_read;
    if (!storage_start(app, &chats_read)) return fail(app);
    app.current = chat_allocate();
    if (!app.current || !chats_start(app)) return fail(app);

    if (!main_window_register(app)) return exit_failure;
    const WindowStart place = window_start(app.settings.path);
    platform.dpi = place.dpi;
    dpi_resources_build(app);
    code_face_choose(app);
    if (!main_window_create(app, place.normal)) return exit_failure;
    window_frame_style(app.window, &palette_title_bar, &palette_white);
    if (!main_window_controls(app)) return exit_failure;

    layout_update(app);
    workspace_list_fill(app);
    current_chat_changed(app);
    controls_refresh(app);
    for (const std::wstring& line : chats_read)
        log_line(app, line.c_str());
    log_line(app, text_workspace_ready);
    if (app.storage.skipped_count != 0) log_line(app, text_files_skipped);
    crash_report_tell(app);
    SetTimer(app.window, timer_monitor, monitor_period_ms, nullptr);
    SetTimer(app.window, timer_status, status_period_ms, nullptr);
    const bool normal_start = show_command == SW_SHOWNORMAL || show_command == SW_SHOWDEFAULT;
    ShowWindow(app.window, place.maximised && normal_start ? SW_SHOWMAXIMIZED : show_command);
    UpdateWindow(app.window);
    SetFocus(app.controls.input);

    wchar_t ready[64];
    swprintf(ready, 64, L"Interface ready in %.1f ms.", milliseconds_since(start));
    log_line(app, ready);

    if (app.settings.library_folder[0] != L'\0') model_scan_start(app);
    engine_monitor_tick(&app.engine, app.host);
    if (!paths_usable(app)) PostMessageW(app.window, WM_COMMAND, id_setup, 0);

    MSG message;
    for (;;) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0 || got == -1) break;
        if (message_loop_route(app, message)) continue;
        if (IsDialogMessageW(app.window, &message)) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    shut_down(app);
    if (ole) OleUninitialize();
    return 0;
}
