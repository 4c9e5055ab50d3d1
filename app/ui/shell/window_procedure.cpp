// The main window procedure: each message handed to its on_xxx handler, the worker messages to the
// rooms that started the workers, and the close flow.
#include "app/messages.h"
#include "app/ui/app.h"
#include "app/ui/shell/shell.h"
#include "app/ui/shell/window_internal.h"
#include "app/ui/style/style.h"

#include <richedit.h>

namespace {

constexpr wchar_t text_stopping_close[] =
    L"Stopping. Close the window again after the partial reply is saved.";

// A close while a reply is streaming only asks it to stop and leaves the window open. Nothing here
// resumes the close, so the user has to close again once `send.busy` is clear.
void on_close(App& app) {
    if (app.send.busy) {
        reply_stop(app);
        log_line(app, text_stopping_close);
        return;
    }
    // The open edit is committed ahead of the two saves, and all three have already run if the
    // next step refuses the close.
    generation_edit_commit(app);
    settings_save_layout(app);
    window_placement_save(app);
    // A false result keeps the window open. The cancels and the engine release come after this
    // point, so a refused close leaves the scan, the export, the search and the engine as they
    // were.
    if (!current_chat_leave(app)) return;
    model_scan_cancel(&app.library.scan);
    export_cancel(&app.exporting);
    search_cancel(app);
    engine_release(&app.engine.engine);
    // DestroyWindow sends WM_DESTROY before it returns, so on_destroy runs inside this call, after
    // the engine has been released.
    DestroyWindow(app.window);
}

// The transcript is matched by window handle, the other controls by identifier. The null test
// matters because a header without a window would otherwise equal a transcript handle that is
// still null.
LRESULT on_notify(App& app, NMHDR* header) {
    if (header->hwndFrom && header->hwndFrom == app.controls.transcript) {
        // Files dragged from Explorer onto the transcript, which takes them as the rich edit does.
        if (header->code == EN_DROPFILES) {
            // ENDROPFILES begins with its NMHDR, which makes the cast valid. Returning zero tells
            // the rich edit not to carry out the drop itself, so the files are handled once, by
            // attach_drop.
            attach_drop(app, static_cast<HDROP>(reinterpret_cast<ENDROPFILES*>(header)->hDrop));
            return 0;
        }
        return transcript_notify(app, header);
    }
    switch (header->idFrom) {
        case id_tree:
            return tree_notify(app, header);
        case id_tabs:
            if (header->code == TCN_SELCHANGE) tabs_selection_changed(app);
            return 0;
        case id_models:
            models_notify(app, header);
            return 0;
        case id_library_views:
            if (header->code == TCN_SELCHANGE) library_views_changed(app);
            return 0;
        case id_properties:
            // The list view reads the returned value to decide which further drawing stages to
            // report, so it must be passed back unchanged.
            if (header->code == NM_CUSTOMDRAW)
                return properties_custom_draw(app, reinterpret_cast<NMLVCUSTOMDRAW*>(header));
            return 0;
        case id_generation:
            if (header->code == NM_DBLCLK || header->code == NM_RETURN) generation_edit_begin(app);
            return 0;
        case id_search_results:
            return search_results_notify(app, header);
        default:
            return 0;
    }
}

void on_timer(App& app, UINT_PTR timer) {
    switch (timer) {
        case timer_monitor:
            engine_monitor_tick(&app.engine, app.host);
            send_waiting_check(app);
            break;
        case timer_status:
            reply_worker_check(app);
            // The strip is repainted on a tick only while its figures can change: during a reply,
            // or while an engine process exists but is not yet ready. An idle window with a ready
            // engine repaints nothing.
            if (app.send.busy || (app.engine.engine.process && app.engine.state != engine_ready))
                status_invalidate(app);
            break;
        case timer_draft:
            // A window timer repeats until it is killed. Killing it first makes this a single
            // shot: one save for each time the timer is set.
            KillTimer(app.window, timer_draft);
            draft_save(app);
            break;
        case timer_search:
            search_timer(app);
            break;
        default:
            break;
    }
}

// Returns false for other windows, and the caller then passes the message to DefWindowProcW.
bool on_context_menu(App& app, HWND control, LPARAM where) {
    if (control && control == app.controls.transcript) {
        transcript_context_menu(app, where);
        return true;
    }
    if (control && control == app.controls.tree) {
        tree_context_menu(app, where);
        return true;
    }
    return false;
}

bool on_draw_item(App& app, const DRAWITEMSTRUCT& item) {
    // The context only borrows the fonts and icons that the App holds, so it must not be kept
    // beyond this one drawing call.
    const DrawContext context{app.platform.dpi, app.platform.regular.get(), app.platform.bold.get(),
                              app.platform.icons.get(), app.shell.hovered};
    if (item.CtlType == ODT_TAB) {
        tab_draw(item, context);
        return true;
    }
    if (item.CtlType == ODT_BUTTON) {
        button_draw(item, context);
        return true;
    }
    return false;
}

// PostQuitMessage puts the quit request in the thread's queue, which ends the message loop once it
// is retrieved.
void on_destroy(App& app) {
    KillTimer(app.window, timer_monitor);
    KillTimer(app.window, timer_status);
    PostQuitMessage(0);
}

}  // namespace

// A case that returns has dealt with its message; one that breaks falls through to DefWindowProcW
// at the end. A new handler must choose between them, since some messages need the default
// handling.
LRESULT CALLBACK main_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // The App pointer comes in through the creation parameter. Storing the window here lets
    // handlers that run during creation use `app->window` before the create call has returned. The
    // message then goes on to DefWindowProcW, whose nonzero result lets creation continue.
    if (message == WM_NCCREATE) {
        auto* app = static_cast<App*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
        app->window = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(app));
    }
    App* app = app_of(window);
    // Messages can arrive before WM_NCCREATE, WM_GETMINMAXINFO among them, when no App is attached
    // yet. They get the default handling.
    if (!app) return DefWindowProcW(window, message, wparam, lparam);
    switch (message) {
        case WM_COMMAND:
            on_command(*app, LOWORD(wparam), HIWORD(wparam));
            return 0;
        case WM_NOTIFY:
            return on_notify(*app, reinterpret_cast<NMHDR*>(lparam));
        case WM_CONTEXTMENU:
            if (on_context_menu(*app, reinterpret_cast<HWND>(wparam), lparam)) return 0;
            break;
        case WM_INITMENUPOPUP:
            menu_states_apply(*app, reinterpret_cast<HMENU>(wparam));
            return 0;
        case WM_TIMER:
            on_timer(*app, wparam);
            return 0;
        case WM_CLOSE:
            on_close(*app);
            return 0;
        case WM_DESTROY:
            on_destroy(*app);
            return 0;
        case WM_SIZE:
            // The first WM_SIZE can come during creation, before the child controls exist. The
            // tree's handle serves as the sign that there is something to lay out.
            if (app->controls.tree) layout_update(*app);
            return 0;
        case WM_GETMINMAXINFO:
            reinterpret_cast<MINMAXINFO*>(lparam)->ptMinTrackSize = {app->scale(window_min_width),
                                                                     app->scale(window_min_height)};
            return 0;
        case WM_DPICHANGED:
            // The high word of wparam is the new DPI, and lparam points to the window rectangle
            // the system suggests for it.
            on_dpi_changed(*app, HIWORD(wparam), *reinterpret_cast<const RECT*>(lparam));
            return 0;
        case WM_ERASEBKGND:
            // Nonzero claims the background is already erased, which avoids a flash before
            // painting. on_paint therefore has to cover whatever area no child window covers.
            return 1;
        case WM_PAINT:
            return on_paint(*app);
        case WM_SETCURSOR:
            // TRUE stops further cursor handling. Otherwise the default handling sets the cursor,
            // which would replace one set here.
            if (on_set_cursor(*app, lparam)) return TRUE;
            break;
        case WM_LBUTTONDOWN:
            on_button_down(*app, lparam);
            return 0;
        case WM_MOUSEMOVE:
            on_mouse_move(*app, lparam);
            return 0;
        case WM_LBUTTONUP:
            on_button_up(*app);
            return 0;
        // The system also sends this when the window releases the capture itself, so it can follow
        // an ordinary button release as well as an interrupted drag.
        case WM_CAPTURECHANGED:
            on_capture_changed(*app);
            return 0;
        // The result is the brush for the control's background, returned as an LRESULT. Read-only
        // and disabled edit controls ask through WM_CTLCOLORSTATIC, not WM_CTLCOLOREDIT.
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORLISTBOX:
        case WM_CTLCOLORSTATIC:
            return on_control_colour(*app, reinterpret_cast<HDC>(wparam), reinterpret_cast<HWND>(lparam));
        case WM_DRAWITEM:
            if (on_draw_item(*app, *reinterpret_cast<DRAWITEMSTRUCT*>(lparam))) return TRUE;
            break;
        case WM_MEASUREITEM:
            // The height depends on the DPI alone, so all controls that ask get the same one.
            reinterpret_cast<MEASUREITEMSTRUCT*>(lparam)->itemHeight = measure_item_height(app->platform.dpi);
            return TRUE;
        // Worker messages, each to the room that started the worker.
        case msg_reply_text:
            // Here and in the cases below, lparam is cast without a check, so the sender must post
            // exactly the type named for its message.
            on_reply_text(*app, reinterpret_cast<ReplySnapshot*>(lparam));
            return 0;
        case msg_thinking_ended:
            on_thinking_ended(*app, reinterpret_cast<ThinkingEnd*>(lparam));
            return 0;
        case msg_reply_fitted:
            on_reply_fitted(*app, reinterpret_cast<ReplyFit*>(lparam));
            return 0;
        case msg_reply_finished:
            on_reply_finished(*app, reinterpret_cast<StreamRequest*>(lparam));
            return 0;
        case msg_scan_finished:
            on_scan_finished(*app, reinterpret_cast<ScanJob*>(lparam));
            return 0;
        case msg_search_result:
            on_search_finished(*app, reinterpret_cast<SearchJob*>(lparam));
            return 0;
        case msg_export:
            on_export_report(*app, wparam, lparam);
            return 0;
        case msg_health_result:
            engine_health_result(&app->engine, app->host, reinterpret_cast<HealthProbe*>(lparam));
            return 0;
        case msg_props_result:
            engine_props_result(&app->engine, app->host, reinterpret_cast<PropsProbe*>(lparam));
            // Checked at once, so a waiting send need not wait for the next monitor tick, which
            // makes the same check.
            send_waiting_check(*app);
            return 0;
        case msg_rpc_check:
            engine_rpc_checked(&app->engine, app->host, reinterpret_cast<RpcCheck*>(lparam));
            return 0;
        default:
            break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

void about_show(App& app) {
    static constexpr wchar_t caption[] = L"About qel-ai";
    static constexpr wchar_t text[] =
        L"qel-ai 0.4.0\r\nLocal AI workspace\r\n\r\nChats with a llama.cpp engine that runs on this "
        L"computer. "
        L"Conversations and settings are saved in your local application data folder; nothing leaves the "
        L"computer.";
    // The box is modal to the main window but runs its own message loop, so timers and worker
    // messages still reach the procedure while it is open.
    MessageBoxW(app.window, text, caption, MB_ICONINFORMATION);
}
