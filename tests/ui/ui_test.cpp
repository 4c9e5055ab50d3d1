// The qel-ai window driven from outside, as its user meets it: start-up and the storage folder it
// makes, the setup screen, the toolbar as the engine state changes, the View commands and the
// splitters with what they write to settings.ini, closing, a second instance, and screenshots of
// the main states at 96 and 144 dpi (written to build/screenshots for people to look at).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/support/unique_socket.h"
#include "tests/ui/ui_driver.h"

namespace {

constexpr wchar_t text_workspace_ready[] = L"Workspace ready. Select a model, then Load.";
constexpr wchar_t text_connected[] = L"Connected to an external local engine.";
constexpr wchar_t text_offline[] = L"Engine offline.";
constexpr wchar_t text_loading[] = L"Loading model...";
constexpr wchar_t text_loaded[] = L"Model loaded. Ready.";
constexpr wchar_t text_unloaded[] = L"Model unloaded.";
constexpr wchar_t text_lock_refused[] =
    L"Storage is in use or unavailable; close the other qel-ai window (Windows error 32).";

constexpr wchar_t title_idle[] = L"qel-ai: Idle";
constexpr wchar_t title_connected[] = L"qel-ai: Connected";
// The model file is tiny_test_model.gguf: the title drops ".gguf" and shows '_' as spaces.
constexpr wchar_t model_file_name[] = L"tiny_test_model.gguf";
constexpr wchar_t title_loading[] = L"qel-ai: Loading tiny test model";
constexpr wchar_t title_loaded[] = L"qel-ai: Loaded tiny test model";

constexpr DWORD setup_timeout_ms = 10000;

bool is_id(std::wstring_view text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](wchar_t c) {
               return std::iswdigit(c) || (c >= 'a' && c <= 'f');
           });
}

int ini_int(const std::wstring& ini, const wchar_t* section, const wchar_t* key) {
    return static_cast<int>(GetPrivateProfileIntW(section, key, -1, ini.c_str()));
}

// True when nothing holds `port` on 127.0.0.1 any more.
bool port_is_free_now(uint16_t port) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    bool free = false;
    {
        qel::UniqueSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        BOOL exclusive = TRUE;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        free = s &&
               setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                          sizeof exclusive) == 0 &&
               bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    WSACleanup();
    return free;
}

// Settings with usable engine and model paths: the test engine, and a model file in
// `local_app_data` whose text configures it.
bool write_engine_settings(const std::wstring& local_app_data,
                           const std::vector<std::string>& engine_settings, std::vector<IniValue> more = {}) {
    std::wstring model = local_app_data + L"\\" + model_file_name;
    if (!write_file(model, engine_model(engine_settings))) return false;
    more.insert(more.begin(),
                {{L"engine", L"executable", test_binary(L"fake_engine.exe")}, {L"engine", L"model", model}});
    return write_settings(local_app_data, more);
}

SIZE window_size(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    return {r.right - r.left, r.bottom - r.top};
}

size_t count_colour(const Picture& picture, uint8_t r, uint8_t g, uint8_t b) {
    size_t count = 0;
    for (size_t i = 0; i + 2 < picture.rgb.size(); i += 3)
        count += picture.rgb[i] == r && picture.rgb[i + 1] == g && picture.rgb[i + 2] == b;
    return count;
}

// Each test has its own LOCALAPPDATA, removed after the program has ended.
class UiTest : public testing::Test {
protected:
    std::wstring root() const { return local.path() + L"\\qel-ai"; }
    std::wstring settings() const { return root() + L"\\settings.ini"; }

    void configure_engine(const std::vector<std::string>& engine_settings = {}) {
        ASSERT_TRUE(write_engine_settings(local.path(), engine_settings));
    }

    void start() { ASSERT_TRUE(app.start(local.path())) << utf8(app.failure()); }

    // The screen dpi the program took at its start (the session's, which this process shares), and
    // conversions between the window's layout units and client pixels.
    int dpi() const { return static_cast<int>(GetDpiForWindow(app.window())); }
    int device(int units) const { return MulDiv(units, dpi(), 96); }
    int units(int pixels) const { return MulDiv(pixels, 96, dpi()); }
    POINT device_point(int x, int y) const { return {device(x), device(y)}; }

    TempFolder local;  // declared first: removed after the program has ended
    QelApp app;
};

struct ControlStates {
    bool send, load, unload, port_model_engine;
};

void expect_states(const QelApp& app, const ControlStates& expected) {
    EXPECT_EQ(app.enabled(id_send), expected.send) << "Send";
    EXPECT_EQ(app.enabled(id_load), expected.load) << "Load";
    EXPECT_EQ(app.enabled(id_unload), expected.unload) << "Unload";
    for (int id : {id_port, id_model_button, id_engine_button})
        EXPECT_EQ(app.enabled(id), expected.port_model_engine) << "control " << id;
}

constexpr ControlStates idle_states = {
    .send = false, .load = true, .unload = false, .port_model_engine = true};
constexpr ControlStates connected_states = {
    .send = true, .load = false, .unload = false, .port_model_engine = true};
constexpr ControlStates loading_states = {
    .send = false, .load = false, .unload = true, .port_model_engine = false};
constexpr ControlStates loaded_states = {
    .send = true, .load = false, .unload = true, .port_model_engine = false};

// --- Start-up -----------------------------------------------------------------------------------

using MainWindowStartUp = UiTest;

TEST_F(MainWindowStartUp, LogsReadinessWithItsTimeAndShowsIdle) {
    start();
    std::vector<std::wstring> lines = app.log_lines();
    ASSERT_GE(lines.size(), 2u) << utf8(app.log());
    EXPECT_EQ(lines[0], text_workspace_ready);
    // "Interface ready in %.1f ms.": a positive time with exactly one decimal.
    const std::wstring& ready = lines[1];
    constexpr std::wstring_view prefix = L"Interface ready in ", suffix = L" ms.";
    ASSERT_TRUE(ready.starts_with(prefix) && ready.ends_with(suffix)) << utf8(ready);
    std::wstring number = ready.substr(prefix.size(), ready.size() - prefix.size() - suffix.size());
    ASSERT_GE(number.size(), 3u) << utf8(ready);
    EXPECT_EQ(number[number.size() - 2], L'.') << utf8(ready);
    EXPECT_TRUE(std::all_of(number.begin(), number.end(), [](wchar_t c) {
        return std::iswdigit(c) || c == L'.';
    })) << utf8(ready);
    EXPECT_GT(_wtof(number.c_str()), 0.0) << utf8(ready);
    for (const std::wstring& line : lines)
        EXPECT_FALSE(line.starts_with(L"<no time>")) << "a log line without its time: " << utf8(line);

    EXPECT_EQ(app.title(), title_idle);
    EXPECT_EQ(app.text(id_port), L"8080");
}

TEST_F(MainWindowStartUp, EmptyFolderGetsSettingsLockGeneralWorkspaceAndFirstChat) {
    start();
    std::string ini;
    ASSERT_TRUE(read_file(settings(), &ini));
    ASSERT_GE(ini.size(), 2u);
    EXPECT_EQ(ini.substr(0, 2), "\xFF\xFE") << "settings.ini is UTF-16, so non-ASCII paths survive";

    // The lock file is there and held without sharing.
    ASSERT_NE(GetFileAttributesW((root() + L"\\session.lock").c_str()), INVALID_FILE_ATTRIBUTES);
    qel::UniqueFile lock(CreateFileW((root() + L"\\session.lock").c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_FALSE(lock);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

    std::vector<std::wstring> workspaces = list_files(root() + L"\\workspaces", L"*");
    ASSERT_EQ(workspaces.size(), 1u);
    std::wstring workspace_id = workspaces[0].substr(0, workspaces[0].find(L'.'));
    EXPECT_TRUE(is_id(workspace_id) && workspaces[0] == workspace_id + L".json") << utf8(workspaces[0]);
    std::string workspace;
    ASSERT_TRUE(read_file(root() + L"\\workspaces\\" + workspaces[0], &workspace));
    EXPECT_NE(workspace.find("\"id\":\"" + utf8(workspace_id) + "\",\"name\":\"General\""), std::string::npos)
        << workspace;

    std::vector<std::wstring> chats = list_files(root() + L"\\chats", L"*");
    ASSERT_EQ(chats.size(), 1u);
    std::wstring chat_id = chats[0].substr(0, chats[0].find(L'.'));
    EXPECT_TRUE(is_id(chat_id) && chats[0] == chat_id + L".json") << utf8(chats[0]);
    std::string chat;
    ASSERT_TRUE(read_file(root() + L"\\chats\\" + chats[0], &chat));
    EXPECT_NE(chat.find("\"workspace\":\"" + utf8(workspace_id) + "\""), std::string::npos) << chat;

    // Nothing half-saved is left behind.
    EXPECT_TRUE(list_files(root(), L"*.tmp").empty());
}

// --- Setup screen -------------------------------------------------------------------------------

using SetupScreen = UiTest;

// Waits for the setup screen and checks that it is the modal screen of the main window.
HWND expect_setup_screen(const QelApp& app) {
    HWND setup = app.wait_window(setup_window_class, setup_timeout_ms);
    EXPECT_TRUE(setup) << "no setup screen";
    if (!setup) return nullptr;
    EXPECT_EQ(window_text(setup), L"qel-ai Setup");
    EXPECT_EQ(GetWindow(setup, GW_OWNER), app.window());
    EXPECT_TRUE(wait_until([&] { return !IsWindowEnabled(app.window()); }))
        << "the main window stays enabled";
    return setup;
}

// "Later" closes the screen and gives the main window back.
void press_later(const QelApp& app, HWND setup) {
    ASSERT_TRUE(PostMessageW(setup, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0));
    EXPECT_TRUE(wait_until([&] { return !IsWindow(setup); })) << "the setup screen stays open";
    EXPECT_TRUE(wait_until([&] { return IsWindowEnabled(app.window()) != 0; }))
        << "the main window stays disabled";
}

TEST_F(SetupScreen, OpensAtStartWhenEngineOrModelIsUnusable) {
    struct Case {
        const char* name;
        const wchar_t* engine;  // null: keep the default engine path (not on this computer)
        const wchar_t* model;
    };
    const std::wstring engine = test_binary(L"fake_engine.exe");
    const Case cases[] = {
        {"nothing configured", nullptr, nullptr},
        {"engine file missing", L"missing\\llama-server.exe", model_file_name},
        {"engine is a folder named .exe", L"engine.exe", model_file_name},
        {"model is not .gguf", engine.c_str(), L"tiny_test_model.bin"},
        {"model file missing", engine.c_str(), L"missing.gguf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        ASSERT_TRUE(write_file(folder.file(model_file_name), engine_model({})));
        ASSERT_TRUE(write_file(folder.file(L"tiny_test_model.bin"), engine_model({})));
        ASSERT_TRUE(CreateDirectoryW(folder.file(L"engine.exe").c_str(), nullptr));
        if (c.engine) {
            std::wstring engine_path =
                std::wstring(c.engine).find(L':') == std::wstring::npos ? folder.file(c.engine) : c.engine;
            ASSERT_TRUE(write_settings(folder.path(), {{L"engine", L"executable", engine_path},
                                                       {L"engine", L"model", folder.file(c.model)}}));
        }
        QelApp instance;
        ASSERT_TRUE(instance.start(folder.path())) << utf8(instance.failure());
        HWND setup = expect_setup_screen(instance);
        if (setup) press_later(instance, setup);
    }
}

TEST_F(SetupScreen, LaterChangesNothingAndTheScreenComesBack) {
    start();
    HWND setup = expect_setup_screen(app);
    ASSERT_TRUE(setup);
    press_later(app, setup);
    EXPECT_EQ(ini_text(settings(), L"engine", L"executable"), L"<absent>");
    EXPECT_EQ(ini_text(settings(), L"engine", L"model"), L"<absent>");

    // Load with unusable paths asks for them the same way, and starts nothing when refused.
    ASSERT_TRUE(app.post_command(id_load));
    setup = expect_setup_screen(app);
    ASSERT_TRUE(setup);
    press_later(app, setup);
    EXPECT_EQ(app.title(), title_idle);
    std::vector<std::wstring> lines = app.log_lines();
    EXPECT_EQ(std::find(lines.begin(), lines.end(), text_loading), lines.end());

    DWORD exit_code = 99;
    ASSERT_TRUE(app.close(&exit_code));
    EXPECT_EQ(exit_code, 0u);
    QelApp again;
    ASSERT_TRUE(again.start(local.path())) << utf8(again.failure());
    setup = expect_setup_screen(again);
    if (setup) press_later(again, setup);
}

TEST_F(SetupScreen, StaysClosedWhenBothPathsAreUsable) {
    struct Case {
        const char* name;
        const wchar_t* engine;
        const wchar_t* model;
    };
    const Case cases[] = {
        {"lower-case extensions", L"llama-server.exe", L"model.gguf"},
        {"extensions in other letter cases", L"Engine.EXE", L"Model.GgUf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        // Only the name and the kind of file count; neither is started here.
        ASSERT_TRUE(write_file(folder.file(c.engine), "MZ"));
        ASSERT_TRUE(write_file(folder.file(c.model), engine_model({})));
        ASSERT_TRUE(write_settings(folder.path(), {{L"engine", L"executable", folder.file(c.engine)},
                                                   {L"engine", L"model", folder.file(c.model)}}));
        std::wstring ini = folder.file(L"qel-ai\\settings.ini");

        QelApp instance;
        ASSERT_TRUE(instance.start(folder.path())) << utf8(instance.failure());
        // The log is read through the message loop, so start-up has posted whatever it posts;
        // a command posted now runs after the setup request would have.
        ASSERT_TRUE(instance.post_command(id_reset_layout));
        ASSERT_TRUE(wait_until([&] { return ini_int(ini, L"layout", L"left") == 210; }));
        EXPECT_FALSE(instance.find_window(setup_window_class));
        EXPECT_TRUE(IsWindowEnabled(instance.window()));
    }
}

// --- Engine states ------------------------------------------------------------------------------

using EngineStates = UiTest;

TEST_F(EngineStates, ExternalEngineConnectsAndIsDroppedWhenItGoesAway) {
    configure_engine();
    start();
    const uint16_t empty_port = free_loopback_port();
    ASSERT_NE(empty_port, 0);
    ASSERT_TRUE(app.set_port(std::to_wstring(empty_port)));
    EXPECT_EQ(app.title(), title_idle);
    expect_states(app, idle_states);

    FakeEngine engine;
    ASSERT_TRUE(engine.start({})) << engine.output();
    ASSERT_TRUE(app.set_port(std::to_wstring(engine.port())));
    ASSERT_TRUE(app.wait_title(title_connected)) << utf8(app.title()) << "\n" << utf8(app.log());
    EXPECT_TRUE(app.wait_log(text_connected)) << utf8(app.log());
    expect_states(app, connected_states);

    // Editing the port drops the connection at once; the next probe finds the engine again.
    ASSERT_TRUE(app.set_port(std::to_wstring(empty_port)));
    EXPECT_EQ(app.title(), title_idle);
    expect_states(app, idle_states);
    ASSERT_TRUE(app.set_port(std::to_wstring(engine.port())));
    ASSERT_TRUE(app.wait_title(title_connected)) << utf8(app.log());

    engine.stop();
    ASSERT_TRUE(app.wait_log(text_offline)) << utf8(app.log());
    EXPECT_EQ(app.title(), title_idle);
    expect_states(app, idle_states);
}

TEST_F(EngineStates, OwnEngineWhileLoadingThenUnloaded) {
    // The engine answers 503 for as long as it runs, and records what it is asked.
    const std::wstring record = local.file(L"engine-record.txt");
    configure_engine({"loading_ms=-1", "record=" + utf8(record)});
    start();
    const uint16_t port = free_loopback_port();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(app.set_port(std::to_wstring(port)));
    ASSERT_TRUE(app.command(id_load));
    EXPECT_EQ(app.title(), title_loading);
    EXPECT_TRUE(app.wait_log(text_loading)) << utf8(app.log());
    expect_states(app, loading_states);

    // A probe starts only after the previous result was handled: with two probes seen, a "still
    // loading" answer has been taken in, and the state holds.
    ASSERT_TRUE(wait_until([&] { return read_recorded_requests(record).size() >= 2; }))
        << "the engine was not probed on the port of the box";
    EXPECT_EQ(read_recorded_requests(record)[0].path, "/health");
    EXPECT_EQ(app.title(), title_loading);
    expect_states(app, loading_states);
    ASSERT_TRUE(app.command(id_load));  // a second Load while one is held does nothing
    EXPECT_EQ(app.title(), title_loading);

    ASSERT_TRUE(app.command(id_unload));
    EXPECT_TRUE(app.wait_log(text_unloaded)) << utf8(app.log());
    EXPECT_EQ(app.title(), title_idle);
    expect_states(app, idle_states);
    EXPECT_TRUE(wait_until([&] { return port_is_free_now(port); })) << "the engine outlived Unload";
}

TEST_F(EngineStates, OwnEngineLoadedThenUnloaded) {
    configure_engine();
    start();
    const uint16_t port = free_loopback_port();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(app.set_port(std::to_wstring(port)));
    ASSERT_TRUE(app.command(id_load));
    ASSERT_TRUE(app.wait_title(title_loaded)) << utf8(app.title()) << "\n" << utf8(app.log());
    EXPECT_TRUE(app.wait_log(text_loaded)) << utf8(app.log());
    expect_states(app, loaded_states);

    ASSERT_TRUE(app.command(id_unload));
    EXPECT_TRUE(app.wait_log(text_unloaded)) << utf8(app.log());
    EXPECT_EQ(app.title(), title_idle);
    expect_states(app, idle_states);
    EXPECT_TRUE(wait_until([&] { return port_is_free_now(port); })) << "the engine outlived Unload";
}

// --- Layout -------------------------------------------------------------------------------------

using PaneLayout = UiTest;

TEST_F(PaneLayout, ViewCommandsHideAndShowPanesAndWriteTheirFlags) {
    configure_engine();
    start();
    struct Case {
        int command;
        const wchar_t* key;
        std::function<HWND()> pane_control;
    };
    const Case cases[] = {
        {id_toggle_left, L"hide_left", [&] { return app.control(id_tree); }},
        {id_toggle_right, L"hide_right", [&] { return app.control(id_library_views); }},
        {id_toggle_output, L"hide_output", [&] { return app.output_log(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.key));
        ASSERT_TRUE(app.command(c.command));
        EXPECT_EQ(ini_int(settings(), L"layout", c.key), 1);
        EXPECT_FALSE(IsWindowVisible(c.pane_control()));
        ASSERT_TRUE(app.command(c.command));
        EXPECT_EQ(ini_int(settings(), L"layout", c.key), 0);
        EXPECT_TRUE(IsWindowVisible(c.pane_control()));
    }

    // Reset brings every pane back at its default size, whatever was hidden or dragged.
    for (const Case& c : cases)
        ASSERT_TRUE(app.command(c.command));
    ASSERT_TRUE(app.drag(device_point(212, 200), device_point(300, 200)));
    ASSERT_TRUE(app.command(id_reset_layout));
    for (const Case& c : cases) {
        EXPECT_EQ(ini_int(settings(), L"layout", c.key), 0) << utf8(c.key);
        EXPECT_TRUE(IsWindowVisible(c.pane_control())) << utf8(c.key);
    }
    EXPECT_EQ(ini_int(settings(), L"layout", L"left"), 210);
    EXPECT_EQ(ini_int(settings(), L"layout", L"right"), 280);
    EXPECT_EQ(ini_int(settings(), L"layout", L"output"), 128);
}

TEST_F(PaneLayout, SplitterDragsAreClampedSavedAndShown) {
    configure_engine();
    start();
    const SIZE client = app.client_size();
    const int W = units(client.cx), H = units(client.cy);
    const int B = H - 128;  // top of the output band at the default size
    struct Case {
        const char* name;
        POINT from, to;  // layout units
        const wchar_t* key;
        int expected;
        int shown_control;  // whose width (or, for the output log, height) follows the size
        int shown_offset;
    };
    constexpr int output_log = 0;
    const Case cases[] = {
        {"left below its minimum", {212, 200}, {100, 200}, L"left", 160, id_tree, -14},
        {"left in range", {210, 200}, {300, 200}, L"left", 300, id_tree, -14},
        {"left past the room it has", {214, 200}, {W, 200}, L"left", W - 280 - 336, id_tree, -14},
        {"right below its minimum", {W - 287, 200}, {W - 100, 200}, L"right", 220, id_library_views, -4},
        {"right in range", {W - 289, 200}, {W - 400, 200}, L"right", 396, id_library_views, -4},
        {"right past the room it has",
         {W - 285, 200},
         {0, 200},
         L"right",
         W - 210 - 336,
         id_library_views,
         -4},
        {"output below its minimum", {W / 2, B - 3}, {W / 2, H - 50}, L"output", 100, output_log, -59},
        {"output in range", {W / 2, B - 5}, {W / 2, H - 200}, L"output", 200, output_log, -59},
        {"output past the room it has", {W / 2, B - 1}, {W / 2, 0}, L"output", H - 420, output_log, -59},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(app.command(id_reset_layout));
        ASSERT_TRUE(app.drag(device_point(c.from.x, c.from.y), device_point(c.to.x, c.to.y)));
        EXPECT_EQ(ini_int(settings(), L"layout", c.key), c.expected);
        HWND shown = c.shown_control == output_log ? app.output_log() : app.control(c.shown_control);
        SIZE size = window_size(shown);
        EXPECT_EQ(units(c.shown_control == output_log ? size.cy : size.cx), c.expected + c.shown_offset);
    }

    // Away from the splitters a press starts no drag.
    ASSERT_TRUE(app.command(id_reset_layout));
    ASSERT_TRUE(app.drag(device_point(150, 200), device_point(400, 200)));
    ASSERT_TRUE(app.drag(device_point(212, 20), device_point(400, 20)));  // level with the toolbar
    EXPECT_EQ(ini_int(settings(), L"layout", L"left"), 210);
}

TEST_F(PaneLayout, LosingTheCaptureKeepsTheSizeButDoesNotSaveIt) {
    configure_engine();
    start();
    ASSERT_TRUE(app.command(id_reset_layout));
    auto at = [&](int x) { return static_cast<LPARAM>(MAKELPARAM(device(x), device(200))); };
    // The real pointer waits where the drag goes, so a mouse move the system makes up while the
    // window holds the capture carries the same point (as in QelApp::drag).
    POINT target = {device(300), device(200)};
    ClientToScreen(app.window(), &target);
    SetCursorPos(target.x, target.y);
    ASSERT_TRUE(app.send(WM_LBUTTONDOWN, MK_LBUTTON, at(212)));
    ASSERT_TRUE(app.send(WM_MOUSEMOVE, MK_LBUTTON, at(300)));
    ASSERT_TRUE(app.send(WM_CAPTURECHANGED, 0, 0));
    ASSERT_TRUE(app.send(WM_LBUTTONUP, 0, at(300)));
    EXPECT_EQ(units(window_size(app.control(id_tree)).cx), 300 - 14);
    EXPECT_EQ(ini_int(settings(), L"layout", L"left"), 210);
}

// --- Closing and a second instance --------------------------------------------------------------

using MainWindowClose = UiTest;

TEST_F(MainWindowClose, WritesLayoutAndTabsAndExitsWithZero) {
    struct Case {
        const char* name;
        std::function<bool(QelApp&)> ask;
    };
    const Case cases[] = {
        {"close box", [](QelApp& a) { return PostMessageW(a.window(), WM_CLOSE, 0, 0) != 0; }},
        {"File > Exit", [](QelApp& a) { return a.post_command(id_exit); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        // Values that differ from the defaults show that the window's own state is written.
        ASSERT_TRUE(write_engine_settings(folder.path(), {},
                                          {{L"layout", L"left", L"300"}, {L"layout", L"hide_right", L"1"}}));
        std::wstring root = folder.file(L"qel-ai"), ini = root + L"\\settings.ini";

        QelApp instance;
        ASSERT_TRUE(instance.start(folder.path())) << utf8(instance.failure());
        HWND window = instance.window();
        ASSERT_TRUE(c.ask(instance));
        DWORD exit_code = 99;
        ASSERT_TRUE(instance.wait_exit(&exit_code)) << "the program did not end";
        EXPECT_EQ(exit_code, 0u);
        EXPECT_FALSE(IsWindow(window));

        EXPECT_EQ(ini_int(ini, L"layout", L"left"), 300);
        EXPECT_EQ(ini_int(ini, L"layout", L"right"), 280);
        EXPECT_EQ(ini_int(ini, L"layout", L"output"), 128);
        EXPECT_EQ(ini_int(ini, L"layout", L"hide_left"), 0);
        EXPECT_EQ(ini_int(ini, L"layout", L"hide_right"), 1);
        EXPECT_EQ(ini_int(ini, L"layout", L"hide_output"), 0);
        // The first start made one chat and opened it as the only tab.
        std::vector<std::wstring> chats = list_files(root + L"\\chats", L"*.json");
        ASSERT_EQ(chats.size(), 1u);
        std::wstring chat_id = chats[0].substr(0, chats[0].find(L'.'));
        EXPECT_EQ(ini_int(ini, L"session", L"tabs"), 1);
        EXPECT_EQ(ini_text(ini, L"session", L"tab0"), chat_id);
        // The lock is released with the process.
        qel::UniqueFile lock(CreateFileW((root + L"\\session.lock").c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        EXPECT_TRUE(lock);
    }
}

using SecondInstance = UiTest;

TEST_F(SecondInstance, IsRefusedWithTheLockMessageWhileTheFirstRuns) {
    configure_engine();
    start();
    QelApp second;
    ASSERT_TRUE(second.launch(local.path()));
    HWND box = second.wait_window(message_box_class);
    ASSERT_TRUE(box) << "no message box from the second instance";
    EXPECT_EQ(window_text(box), L"qel-ai");
    EXPECT_EQ(message_box_text(box), text_lock_refused);
    EXPECT_FALSE(second.find_window(main_window_class));

    ASSERT_TRUE(PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0));
    DWORD exit_code = 99;
    ASSERT_TRUE(second.wait_exit(&exit_code)) << "the second instance did not end after OK";
    EXPECT_EQ(exit_code, 1u);

    // The first instance is untouched: still running, answering and holding the storage.
    EXPECT_TRUE(app.running());
    EXPECT_EQ(app.title(), title_idle);
    ASSERT_TRUE(app.command(id_reset_layout));
    EXPECT_EQ(ini_int(settings(), L"layout", L"left"), 210);
    DWORD first_exit = 99;
    ASSERT_TRUE(app.close(&first_exit));
    EXPECT_EQ(first_exit, 0u);
}

// --- Screenshots --------------------------------------------------------------------------------

class MainWindowScreenshots : public UiTest {
protected:
    // Idle, connected to an external engine, and with its own engine loaded, each as a PNG.
    void shoot_main_states(DWORD wanted_dpi) {
        ScreenDpiOverride override(wanted_dpi);
        ASSERT_TRUE(override.applied());
        configure_engine();
        start();
        // The toolbar follows the dpi: a 23-unit button.
        EXPECT_EQ(window_size(app.control(id_load)).cy, MulDiv(23, static_cast<int>(wanted_dpi), 96))
            << "either the program ignores the dpi, or new processes do not take the dpi from the registry "
               "(Windows takes it at the next sign-in)";

        const std::wstring folder = screenshot_folder();
        const std::wstring suffix = L"-" + std::to_wstring(wanted_dpi) + L"dpi.png";
        auto shoot = [&](const wchar_t* state) {
            Picture picture;
            ASSERT_TRUE(app.capture(&picture));
            // The face colour of the surface and the caption of the active Conversations pane.
            const size_t area_scale = wanted_dpi * wanted_dpi / (96 * 96);
            EXPECT_GT(count_colour(picture, 0xEC, 0xE9, 0xD8), 50000 * area_scale) << utf8(state);
            EXPECT_GT(count_colour(picture, 0x4C, 0x70, 0x9D), 5000 * area_scale) << utf8(state);
            std::wstring path = folder + L"\\main-" + state + suffix;
            EXPECT_TRUE(write_png(path, picture)) << utf8(path);
        };

        ASSERT_TRUE(app.set_port(std::to_wstring(free_loopback_port())));
        ASSERT_EQ(app.title(), title_idle);
        shoot(L"idle");

        FakeEngine engine;
        ASSERT_TRUE(engine.start({})) << engine.output();
        ASSERT_TRUE(app.set_port(std::to_wstring(engine.port())));
        ASSERT_TRUE(app.wait_title(title_connected)) << utf8(app.log());
        shoot(L"connected");

        ASSERT_TRUE(app.set_port(std::to_wstring(free_loopback_port())));
        ASSERT_TRUE(app.command(id_load));
        ASSERT_TRUE(app.wait_title(title_loaded)) << utf8(app.log());
        shoot(L"loaded");
    }
};

TEST_F(MainWindowScreenshots, MainStatesAt96Dpi) {
    shoot_main_states(96);
}

TEST_F(MainWindowScreenshots, MainStatesAt144Dpi) {
    shoot_main_states(144);
}

}  // namespace
