// The main window on the screen it opens on: fitted to the work area at the first start, its place
// and maximised state given back at the next, a saved place off every monitor ignored, the least
// size at which every control is still usable, and a change of dpi that keeps the conversation.
// Run on the session's screen; tools/test runs them again on a 1366 x 768 one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/test_support.h"
#include "tests/ui/chat_driver.h"
#include "tests/ui/library_driver.h"
#include "tests/ui/ui_driver.h"

namespace {

// The size at 96 dpi. expect_fitted scales it with MulDiv, so at 144 dpi the usual window is 1860
// x 1230 pixels.
constexpr int usual_width = 1240, usual_height = 820;  // layout units

RECT window_rect(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    return r;
}

// The part of the nearest monitor that the taskbar leaves free, in screen coordinates.
// MONITOR_DEFAULTTONEAREST yields a monitor even for a window that lies off all of them, and
// cbSize must be set before the call or GetMonitorInfoW fails.
RECT work_area(HWND window) {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &info);
    return info.rcWork;
}

std::string describe(const RECT& r) {
    return "(" + std::to_string(r.left) + ", " + std::to_string(r.top) + ", " + std::to_string(r.right) +
           ", " + std::to_string(r.bottom) + ")";
}

// Client rectangle of a child in its parent's client coordinates.
RECT child_rect(HWND parent, HWND child) {
    RECT r{};
    GetWindowRect(child, &r);
    // A RECT is passed as two POINTs, its top-left and bottom-right corners, and both go from
    // screen coordinates (null) to the client coordinates of the parent.
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

size_t count_colour(const Picture& picture, uint8_t r, uint8_t g, uint8_t b) {
    size_t count = 0;
    // Three bytes a pixel, compared exactly, so blended edge pixels do not count. The i + 2 bound
    // also makes an empty picture give 0.
    for (size_t i = 0; i + 2 < picture.rgb.size(); i += 3)
        count += picture.rgb[i] == r && picture.rgb[i + 1] == g && picture.rgb[i + 2] == b;
    return count;
}

// The longest vertical run of one colour in any column.
int tallest_run(const Picture& picture, uint8_t r, uint8_t g, uint8_t b) {
    // The run restarts at each column and at each pixel of another colour: a column of match,
    // match, other, match gives 2. Rows are taken as packed from the top, width * 3 bytes each.
    int tallest = 0;
    for (int x = 0; x < picture.width; ++x) {
        int run = 0;
        for (int y = 0; y < picture.height; ++y) {
            const uint8_t* p = &picture.rgb[(static_cast<size_t>(y) * picture.width + x) * 3];
            run = p[0] == r && p[1] == g && p[2] == b ? run + 1 : 0;
            tallest = std::max(tallest, run);
        }
    }
    return tallest;
}

// How far the 21st character of an edit box lies right of the first: the width of the font's text.
int text_width(HWND edit) {
    // An edit control packs the position into the result, x in the low word. The cast to short
    // keeps the sign, as x is negative for text scrolled off to the left. The text needs at least
    // 21 characters; the draft measured below has 30. A failed message gives -1, which the
    // callers' checks reject.
    LRESULT first = 0, later = 0;
    if (!send_to(edit, EM_POSFROMCHAR, 0, 0, &first) || !send_to(edit, EM_POSFROMCHAR, 20, 0, &later))
        return -1;
    return static_cast<short>(LOWORD(later)) - static_cast<short>(LOWORD(first));
}

// The same for 20 characters of the transcript from `position`, which a rich edit tells through a
// point in its own process.
int transcript_width(HWND transcript, long position) {
    // The buffer lives in the process of the control, because the rich edit writes its answer
    // through the pointer in wParam. Both queries use the same buffer, so the first point has to
    // be read back before the second message overwrites it.
    RemoteMemory remote(transcript, sizeof(POINTL));
    POINTL first{}, later{};
    if (!remote.ok() || !send_to(transcript, EM_POSFROMCHAR, remote.at(), position) ||
        !remote.read(&first, sizeof first) ||
        !send_to(transcript, EM_POSFROMCHAR, remote.at(), position + 20) ||
        !remote.read(&later, sizeof later))
        return -1;
    return later.x - first.x;
}

// Part of the screenshot file names, so that runs on screens of different sizes do not overwrite
// each other's pictures.
std::wstring screen_name() {
    return std::to_wstring(GetSystemMetrics(SM_CXSCREEN)) + L"x" +
           std::to_wstring(GetSystemMetrics(SM_CYSCREEN));
}

// Runs the program one or more times on a single storage folder, so that a test can close it, look
// at settings.ini and start it again on what it saved. The program sits behind a pointer because
// each start needs a fresh QelApp.
class WindowPlacement : public testing::Test {
protected:
    void SetUp() override {
        // The program's pixels, not the ones a dpi-unaware caller would be shown.
        SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
        // Written before any start(), so each test begins with settings that hold no window place
        // unless the test adds one.
        ASSERT_TRUE(write_chat_settings(local.path()));
    }

    std::wstring settings() const { return local.path() + L"\\qel-ai\\settings.ini"; }

    // Close a running program first: the storage folder admits one instance at a time. A failed
    // ASSERT here returns from this helper only, and the calling test goes on with its next line.
    void start() {
        app = std::make_unique<QelApp>();
        ASSERT_TRUE(app->start(local.path())) << utf8(app->failure());
    }
    void close() {
        // 99 is neither success nor the code of a refused instance, so an exit code that was never
        // filled in fails the check below.
        DWORD exit_code = 99;
        ASSERT_TRUE(app->close(&exit_code));
        EXPECT_EQ(exit_code, 0u);
    }
    HWND window() const { return app->window(); }
    // Polls until all four edges match exactly, since the window belongs to another process and
    // may reach its place a little later. The result is false when the wait runs out.
    bool wait_rect(const RECT& expected) const {
        return wait_until([&] {
            const RECT now = window_rect(window());
            return EqualRect(&expected, &now) != 0;
        });
    }
    // Sends what the window's system menu would send, so maximise, restore and minimise take the
    // same path as for a user.
    void system_command(WPARAM command) { ASSERT_TRUE(app->send(WM_SYSCOMMAND, command, 0)); }

    // The first-start rule: the usual size when it fits the work area, otherwise nearly the whole
    // work area; centred; the whole window on the work area when its least size fits there.
    void expect_fitted(int dpi) const {
        // Width and height are judged separately, because a screen can have room for one and not
        // the other: at 96 dpi a 1366 x 768 screen holds the usual 1240 across but not the usual
        // 820 down.
        const RECT r = window_rect(window()), work = work_area(window());
        const int width = r.right - r.left, height = r.bottom - r.top;
        const int room_width = work.right - work.left, room_height = work.bottom - work.top;
        const int usual_w = MulDiv(usual_width, dpi, 96), usual_h = MulDiv(usual_height, dpi, 96);
        const std::string where = describe(r) + " in the work area " + describe(work);
        EXPECT_FALSE(IsZoomed(window()));
        if (usual_w <= room_width) {
            EXPECT_EQ(width, usual_w) << where;
        } else {
            // A lower bound only: the window may leave up to 32 units of the work area unused. At
            // 120 dpi the usual width is 1550, so a work area 1366 wide asks for at least 1366 -
            // 40 = 1326.
            EXPECT_GE(width, room_width - MulDiv(32, dpi, 96)) << where;
        }
        if (usual_h <= room_height) {
            EXPECT_EQ(height, usual_h) << where;
        } else if (MulDiv(580, dpi, 96) <= room_height) {
            // Checked only where 580 units fit. At 144 dpi they are 870 pixels, more than a
            // 768-pixel screen has, and then the height itself is not checked, only where the
            // window's top or its margins lie.
            EXPECT_GE(height, room_height - MulDiv(32, dpi, 96)) << where;
        }
        if (width <= room_width) {
            EXPECT_GE(r.left, work.left) << where;
            EXPECT_LE(r.right, work.right) << where;
            // The left and right margins may differ by one pixel, as an odd remainder cannot be
            // halved: 127 spare pixels split into 63 and 64.
            EXPECT_LE(std::abs((r.left - work.left) - (work.right - r.right)), 1) << where;
        }
        if (height <= room_height) {
            EXPECT_GE(r.top, work.top) << where;
            EXPECT_LE(r.bottom, work.bottom) << where;
            EXPECT_LE(std::abs((r.top - work.top) - (work.bottom - r.bottom)), 1) << where;
        } else {
            EXPECT_EQ(r.top, work.top) << "the title bar stays on the screen: " << where;
        }
    }

    TempFolder local;  // declared first: removed after the program has ended
    std::unique_ptr<QelApp> app;
};

TEST_F(WindowPlacement, FirstStartFitsTheWorkAreaCentredAtEachDpi) {
    for (DWORD dpi : {96u, 120u, 144u}) {
        SCOPED_TRACE(dpi);
        // A new folder for each dpi, because closing saves the window's place and a second pass on
        // the same folder would no longer be a first start.
        TempFolder own;
        ASSERT_TRUE(write_chat_settings(own.path()));
        // Has to be in force before the program starts, which is when it takes the screen dpi.
        ScreenDpiOverride override(dpi);
        ASSERT_TRUE(override.applied());
        app = std::make_unique<QelApp>();
        ASSERT_TRUE(app->start(own.path())) << utf8(app->failure());
        expect_fitted(static_cast<int>(dpi));

        Picture picture;
        ASSERT_TRUE(app->capture(&picture));
        // The status bar's cells are drawn at the window's bottom: its face colour is there.
        EXPECT_GT(count_colour(picture, 0xEC, 0xE9, 0xD8), 50000u);
        // Gives names such as first-start-1366x768-120dpi.png.
        EXPECT_TRUE(write_png(screenshot_folder() + L"\\first-start-" + screen_name() + L"-" +
                                  std::to_wstring(dpi) + L"dpi.png",
                              picture));
        // The program must end inside the loop body: app outlives the iteration, while the folder
        // it uses and the dpi override are undone at the closing brace.
        close();
    }
}

TEST_F(WindowPlacement, PlaceAndMaximisedStateComeBackAndAMinimisedWindowComesBackNormal) {
    start();
    const RECT work = work_area(window());
    // Off the centre and smaller than the usual size, so the place cannot be mistaken for a
    // first-start fit. The size is in layout units: 960 x 640 becomes 1440 x 960 pixels at 144
    // dpi.
    const RECT placed = {work.left + 40, work.top + 30,
                         work.left + 40 + MulDiv(960, GetDpiForWindow(window()), 96),
                         work.top + 30 + MulDiv(640, GetDpiForWindow(window()), 96)};
    ASSERT_TRUE(SetWindowPos(window(), nullptr, placed.left, placed.top, placed.right - placed.left,
                             placed.bottom - placed.top, SWP_NOZORDER | SWP_NOACTIVATE));
    // The place must have been reached before close(), which saves what the window has at that
    // moment.
    ASSERT_TRUE(wait_rect(placed)) << describe(window_rect(window()));
    close();
    EXPECT_EQ(ini_text(settings(), L"window", L"left"), std::to_wstring(placed.left));
    EXPECT_EQ(ini_text(settings(), L"window", L"bottom"), std::to_wstring(placed.bottom));
    EXPECT_EQ(ini_text(settings(), L"window", L"maximised"), L"0");

    start();
    EXPECT_TRUE(wait_rect(placed)) << describe(window_rect(window()));
    EXPECT_FALSE(IsZoomed(window()));
    system_command(SC_MAXIMIZE);
    ASSERT_TRUE(wait_until([&] { return IsZoomed(window()) != 0; }));
    close();
    EXPECT_EQ(ini_text(settings(), L"window", L"maximised"), L"1");
    // Closing while maximised must save the rectangle the window would be restored to, not the one
    // that fills the monitor; the restore after the next start depends on it.
    EXPECT_EQ(ini_text(settings(), L"window", L"left"), std::to_wstring(placed.left)) << "the normal place";

    start();
    EXPECT_TRUE(wait_until([&] { return IsZoomed(window()) != 0; })) << "not maximised again";
    // The restore happens in a new process, so the rectangle can only come from the settings file.
    system_command(SC_RESTORE);
    EXPECT_TRUE(wait_rect(placed)) << "restored to " << describe(window_rect(window()));

    system_command(SC_MINIMIZE);
    ASSERT_TRUE(wait_until([&] { return IsIconic(window()) != 0; }));
    // Closed while minimised, after a restore. The next start must show the window at its normal
    // place, because one that opened minimised would seem not to have started.
    close();
    start();
    EXPECT_FALSE(IsIconic(window()));
    EXPECT_FALSE(IsZoomed(window()));
    EXPECT_TRUE(wait_rect(placed)) << describe(window_rect(window()));
}

TEST_F(WindowPlacement, APlaceOffEveryMonitorIsIgnoredAndResetLayoutFitsTheWindowAgain) {
    const std::wstring ini = settings();
    // The rectangle is a plausible 1000 x 700, so its position alone makes it unusable. The
    // maximised flag has to be dropped along with it: expect_fitted also checks that the window is
    // not zoomed.
    for (auto [key, value] : {std::pair{L"left", L"-9000"},
                              {L"top", L"-9000"},
                              {L"right", L"-8000"},
                              {L"bottom", L"-8300"},
                              {L"dpi", L"96"},
                              {L"maximised", L"1"}})
        ASSERT_TRUE(WritePrivateProfileStringW(L"window", key, value, ini.c_str()));
    start();
    const int dpi = static_cast<int>(GetDpiForWindow(window()));
    expect_fitted(dpi);

    const RECT work = work_area(window());
    // A corner place at 950 x 650 units differs from the fitted one in both position and size, so
    // the reset below has something to undo.
    const RECT moved = {work.left, work.top, work.left + MulDiv(950, dpi, 96),
                        work.top + MulDiv(650, dpi, 96)};
    ASSERT_TRUE(SetWindowPos(window(), nullptr, moved.left, moved.top, moved.right - moved.left,
                             moved.bottom - moved.top, SWP_NOZORDER | SWP_NOACTIVATE));
    ASSERT_TRUE(wait_rect(moved));
    ASSERT_TRUE(app->command(id_reset_layout));
    // Reads the window once, without polling, and so relies on command() coming back after the
    // reset has been carried out.
    expect_fitted(dpi);
    // The key "left" exists in two sections: the reset removes the window's place from [window]
    // but writes the default pane width to [layout].
    EXPECT_EQ(ini_text(ini, L"window", L"left"), L"<absent>") << "the saved place is forgotten";
    EXPECT_EQ(ini_text(ini, L"layout", L"left"), L"210");
}

TEST_F(WindowPlacement, AtItsLeastSizeEveryControlIsOnTheWindowAndNoneOverlaps) {
    start();
    // The system carries this message's record to the other process and back.
    MINMAXINFO limits{};
    ASSERT_TRUE(app->send(WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits)));
    // The smallest outer size, frame included, that the window lets itself be dragged to; here in
    // pixels at the current dpi.
    const POINT least = limits.ptMinTrackSize;
    const RECT work = work_area(window());
    EXPECT_GT(least.x, 0);
    EXPECT_LE(least.x, work.right - work.left) << "a 1366 x 768 screen holds the least window";
    EXPECT_LE(least.y, work.bottom - work.top);

    // Sized by hand to the least size, and asked for less: the window stays at the least.
    RECT r = window_rect(window());
    // Asks for far less than the minimum to show that the limit also holds for sizes set by a
    // program. The second call then sets exactly the least size, which the checks of the controls
    // below need.
    ASSERT_TRUE(SetWindowPos(window(), nullptr, r.left, r.top, 200, 150, SWP_NOZORDER | SWP_NOACTIVATE));
    r = window_rect(window());
    EXPECT_GE(r.right - r.left, least.x);
    ASSERT_TRUE(
        SetWindowPos(window(), nullptr, r.left, r.top, least.x, least.y, SWP_NOZORDER | SWP_NOACTIVATE));

    RECT client{};
    GetClientRect(window(), &client);
    struct Part {
        const char* name;
        HWND control;
    } parts[] = {
        {"tree", app->control(id_tree)},
        {"transcript", find_child(window(), L"RichEdit50W")},
        {"message", app->control(id_input)},
        {"Send", app->control(id_send)},
        {"Stop", app->control(id_stop)},
        {"tabs", app->control(id_tabs)},
        {"models", app->control(id_models)},
        {"library views", app->control(id_library_views)},
        {"output log", app->output_log()},
        {"port", app->control(id_port)},
        {"Model...", app->control(id_model_button)},
    };
    // The floor of 20 x 15 pixels matters because a control squeezed to nothing would pass both
    // the containment and the overlap check. The null check also covers the second loop, which
    // uses the same handles.
    for (const Part& part : parts) {
        ASSERT_TRUE(part.control) << part.name;
        const RECT c = child_rect(window(), part.control);
        EXPECT_GT(c.right - c.left, 20) << part.name;
        EXPECT_GT(c.bottom - c.top, 15) << part.name;
        EXPECT_TRUE(c.left >= 0 && c.top >= 0 && c.right <= client.right && c.bottom <= client.bottom)
            << part.name << " " << describe(c) << " outside the client " << describe(client);
    }
    for (const Part& a : parts)
        for (const Part& b : parts) {
            // Comparing addresses within the array takes each pair once and skips a part paired
            // with itself: 11 parts give 55 pairs.
            if (&a >= &b) continue;
            RECT ra = child_rect(window(), a.control), rb = child_rect(window(), b.control), both;
            // IntersectRect reports nothing for rectangles that merely share an edge, so controls
            // may touch.
            EXPECT_FALSE(IntersectRect(&both, &ra, &rb)) << a.name << " overlaps " << b.name;
        }
}

TEST_F(WindowPlacement, ADpiChangeRelaysTheWindowOutLargerAndKeepsTheConversation) {
    const std::string general = numbered_id(0xA0), chat = numbered_id(1);
    const std::wstring root = local.path() + L"\\qel-ai";
    ASSERT_TRUE(write_workspace(root, {general, "General", "You are a helpful assistant."}));
    // Stored before the start, so that the transcript has text whose width can be measured before
    // and after the change.
    ASSERT_TRUE(write_chat(root, {chat, general, "Screens", "", sample_turns(3, 40, 300)}));
    ASSERT_TRUE(write_chat_settings(local.path(), chat, {chat}));
    // Fixes the starting point at 96 dpi whatever the session uses, which the factor of 3/2 below
    // relies on. It lasts to the end of the test, so the second start is at 96 dpi too.
    ScreenDpiOverride override(96);
    ASSERT_TRUE(override.applied());
    start();
    EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetWindowDpiAwarenessContext(window())),
              DPI_AWARENESS_PER_MONITOR_AWARE)
        << "the manifest's per-monitor awareness";
    // The workspace editor's client width, opened and cancelled again.
    HWND last_editor = nullptr;
    // Gives -1 when any step fails. It waits until the editor is gone, so that the main window is
    // free for the next command, and it runs once at each dpi.
    auto editor_width = [&] {
        if (!app->post_command(id_edit_workspace)) return -1;
        WorkspaceEditorWindow editor = wait_workspace_editor(*app, last_editor);
        if (!editor.window) return -1;
        RECT client{};
        GetClientRect(editor.window, &client);
        last_editor = editor.window;
        if (!editor.cancel() || !wait_until([&] { return !IsWindow(editor.window); })) return -1;
        return static_cast<int>(client.right);
    };
    const int editor_before = editor_width();
    ASSERT_GT(editor_before, 0);
    ASSERT_TRUE(type_message(*app, L"A draft that outlives the move"));
    // Selects characters 2 to 7, the word "draft", so the selection can be checked along with the
    // text.
    ASSERT_TRUE(send_to(app->control(id_input), EM_SETSEL, 2, 7));
    const std::wstring transcript = transcript_text(*app);
    ASSERT_FALSE(transcript.empty());
    const int draft_width = text_width(app->control(id_input));
    ASSERT_GT(draft_width, 0);
    HWND transcript_box = find_child(window(), L"RichEdit50W");
    // A failed find gives npos, which becomes -1 in a long; the next line catches that before the
    // value is used as a character position.
    const long answer = static_cast<long>(transcript.find(L"Answer 1"));
    ASSERT_NE(answer, -1);
    const int transcript_before = transcript_width(transcript_box, answer);
    ASSERT_GT(transcript_before, 0);

    Picture before;
    ASSERT_TRUE(app->capture(&before));
    EXPECT_TRUE(write_png(screenshot_folder() + L"\\dpi-change-before-96dpi.png", before));

    MINMAXINFO old_limits{};
    ASSERT_TRUE(app->send(WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&old_limits)));
    const POINT old_least = old_limits.ptMinTrackSize;

    // What Windows sends when the window is dragged onto a monitor at 150 %.
    const RECT old_rect = window_rect(window()), work = work_area(window());
    // One and a half times the old size, cut off at the work area: a width of 1240 becomes 1860,
    // or 1366 on a work area that wide starting at 0.
    const RECT suggested = {work.left, work.top,
                            std::min<LONG>(work.right, work.left + (old_rect.right - old_rect.left) * 3 / 2),
                            std::min<LONG>(work.bottom, work.top + (old_rect.bottom - old_rect.top) * 3 / 2)};
    // WM_DPICHANGED carries a pointer to the suggested rectangle, which the window reads in its
    // own process, so the rectangle is first copied there.
    RemoteMemory memory(window(), sizeof(RECT));
    ASSERT_TRUE(memory.ok());
    ASSERT_TRUE(memory.write(&suggested, sizeof suggested));
    // The two words are the horizontal and vertical dpi, which are equal on Windows.
    ASSERT_TRUE(app->send(WM_DPICHANGED, MAKEWPARAM(144, 144), memory.at()));

    // The suggested rectangle, unless it is below the least size at the new dpi.
    MINMAXINFO limits{};
    ASSERT_TRUE(app->send(WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits)));
    // The factor 4/3 rather than 3/2 leaves slack for parts that do not grow by exactly half; the
    // font checks below use it for the same measure of growth.
    EXPECT_GT(limits.ptMinTrackSize.x, MulDiv(old_least.x, 4, 3)) << "the least size follows the dpi";
    // The top-left corner stays as suggested, and only the right and bottom edges move out when
    // the suggestion is under the new minimum.
    const RECT expected = {suggested.left, suggested.top,
                           std::max(suggested.right, suggested.left + limits.ptMinTrackSize.x),
                           std::max(suggested.bottom, suggested.top + limits.ptMinTrackSize.y)};
    const RECT moved = window_rect(window());
    EXPECT_TRUE(EqualRect(&expected, &moved)) << describe(moved) << " for " << describe(expected);
    auto height_of = [&](HWND control) {
        RECT r = child_rect(window(), control);
        return r.bottom - r.top;
    };
    EXPECT_NEAR(height_of(app->control(id_load)), MulDiv(23, 144, 96), 1) << "toolbar buttons";
    EXPECT_NEAR(height_of(app->control(id_input)), MulDiv(76, 144, 96), 1) << "message box";
    LRESULT item_height = 0;
    EXPECT_TRUE(send_to(app->control(id_tree), TVM_GETITEMHEIGHT, 0, 0, &item_height));
    // MulDiv rounds to nearest, so 21 units become 32 pixels (31.5 rounded up), and the left
    // margin of 7 below becomes 11.
    EXPECT_EQ(item_height, MulDiv(21, 144, 96)) << "tree rows, which hold the icons";
    LRESULT margins = 0;
    EXPECT_TRUE(send_to(app->control(id_input), EM_GETMARGINS, 0, 0, &margins));
    EXPECT_EQ(LOWORD(margins), MulDiv(7, 144, 96));
    EXPECT_GE(text_width(app->control(id_input)), draft_width * 4 / 3) << "the fonts follow the dpi";
    EXPECT_GE(transcript_width(transcript_box, answer), transcript_before * 4 / 3) << "and the transcript's";

    EXPECT_EQ(message_text(*app), L"A draft that outlives the move");
    // With null pointers EM_GETSEL still returns the start in the low word and the end in the high
    // word, so no memory in the other process is needed.
    LRESULT selection = 0;
    EXPECT_TRUE(send_to(app->control(id_input), EM_GETSEL, 0, 0, &selection));
    EXPECT_EQ(LOWORD(selection), 2);
    EXPECT_EQ(HIWORD(selection), 7);
    EXPECT_EQ(transcript_text(*app), transcript);
    // Opens the editor a second time; its client width should be half as large again, give or take
    // two pixels of rounding.
    EXPECT_NEAR(editor_width(), editor_before * 3 / 2, 2) << "dialogs open at the window's dpi";

    Picture after;
    ASSERT_TRUE(app->capture(&after));
    EXPECT_TRUE(write_png(screenshot_folder() + L"\\dpi-change-after-144dpi.png", after));
    // The active pane's caption bar is drawn 1.5 times as high.
    EXPECT_GE(tallest_run(after, 0x4C, 0x70, 0x9D), tallest_run(before, 0x4C, 0x70, 0x9D) * 4 / 3);

    close();
    EXPECT_EQ(ini_text(settings(), L"window", L"dpi"), L"144");
    // Back on a 96 dpi screen, the place taken at 144 dpi keeps its corner and shrinks to match.
    start();
    const RECT again = window_rect(window());
    EXPECT_EQ(again.left, suggested.left);
    // 2/3 is 96/144: a window 1860 wide comes back 1240 wide, with one pixel allowed for rounding.
    EXPECT_NEAR(again.right - again.left, (suggested.right - suggested.left) * 2 / 3, 1);
}

}  // namespace
