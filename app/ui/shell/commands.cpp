// The main window procedure and its dispatch, the close flow, and the services every part of the
// window uses: the output log, the control states, the title, Copy and the layout in settings.ini.
#include "app/messages.h"
#include "app/ui/shell/status.h"
#include "app/ui/style/style.h"
#include "app/ui/transcript/transcript.h"
#include "app/ui/shell/window_internal.h"

#include <commctrl.h>
#include <windowsx.h>

#include <cstdio>
#include <cwchar>

namespace {

constexpr size_t log_line_capacity = 768;

constexpr wchar_t text_stopping_close[] =
    L"Stopping. Close the window again after the partial reply is saved.";
constexpr wchar_t text_cannot_save_close[] =
    L"The current chat could not be saved. The window will stay open.";
constexpr wchar_t about_caption[] = L"About qel-ai";
constexpr wchar_t about_text[] =
    L"qel-ai 0.4.0\r\nLocal AI workspace\r\n\r\nChats with a llama.cpp engine that runs on this computer. "
    L"Conversations and settings are saved in your local application data folder; nothing leaves the "
    L"computer.";

App* app_of(HWND window) {
    return reinterpret_cast<App*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

void enable(HWND control, bool enabled) {
    if (control) EnableWindow(control, enabled);
}

void toggle_pane(App& app, bool* hidden, bool commit_first) {
    if (commit_first) generation_edit_commit(app);
    *hidden = !*hidden;
    layout_update(app);
    settings_save_layout(app);
}

void reset_layout(App& app) {
    generation_edit_commit(app);
    app.settings.hide_left = app.settings.hide_right = app.settings.hide_output = false;
    app.settings.left = layout_default_left;
    app.settings.right = layout_default_right;
    app.settings.output = layout_default_output;
    layout_update(app);
    settings_save_layout(app);
    window_placement_reset(app);
}

void show_library_view(App& app, int view, HWND focus) {
    app.settings.hide_right = false;
    TabCtrl_SetCurSel(app.controls.library_views, view);
    layout_update(app);
    if (focus) SetFocus(focus);
}

void on_close(App& app) {
    if (app.busy) {
        if (app.stop_event) {
            SetEvent(app.stop_event);
            enable(app.controls.stop, false);
            log_line(app, engine_text_stopping);
        }
        log_line(app, text_stopping_close);
        return;
    }
    generation_edit_commit(app);
    settings_save_layout(app);
    window_placement_save(app);
    if (!draft_save(app)) {
        MessageBoxW(app.window, text_cannot_save_close, L"qel-ai", MB_ICONERROR);
        return;
    }
    model_scan_cancel(&app.scan);
    export_cancel(&app.exporting);
    search_cancel(app);
    engine_release(&app.engine.engine);
    DestroyWindow(app.window);
}

void on_command(App& app, int id, int code) {
    const bool engine_held = bool(app.engine.engine.process);
    switch (id) {
        case id_input:
            if (code == EN_CHANGE && !app.draft_loading && app.controls.output) {
                app.draft_unsaved = true;
                SetTimer(app.window, timer_draft, 1200, nullptr);
                InvalidateRect(app.window, nullptr, FALSE);
            }
            break;
        case id_send:
            send_message(app);
            break;
        case id_new:
            if (!app.busy) new_conversation(app);
            break;
        case id_port:
            if (code == EN_CHANGE && app.controls.send) engine_port_edited(&app.engine, app.host);
            break;
        case id_exit:
            SendMessageW(app.window, WM_CLOSE, 0, 0);
            break;
        case id_about:
            MessageBoxW(app.window, about_text, about_caption, MB_ICONINFORMATION);
            break;
        case id_load:
            engine_load(&app.engine, app.host);
            break;
        case id_unload:
            if (!app.busy && engine_held) engine_unload(&app.engine, app.host);
            break;
        case id_model_button:
        case id_engine_button:
            if (!app.busy && !engine_held) file_pick(app, id == id_engine_button);
            break;
        case id_copy:
            value_copy(app);
            break;
        case id_copy_last_reply:
            copy_last_reply(app);
            break;
        case id_export_chat:
            chat_export(app, app.current->id);
            break;
        case id_delete_chat:
            chat_delete_ask(app, app.current->id);
            break;
        case id_rename_chat:
            chat_rename_begin(app, app.current->id);
            break;
        case id_delete_workspace:
            workspace_delete_ask(app, app.workspace_index);
            break;
        case id_export_all:
            chats_export_all(app);
            break;
        case id_find_in_chats:
            search_focus(app);
            break;
        case id_search_box:
            if (code == EN_CHANGE) search_box_changed(app);
            break;
        case id_new_workspace:
        case id_edit_workspace:
            workspace_edit(app, id == id_new_workspace);
            break;
        case id_model_library:
            show_library_view(app, view_library, app.controls.folder);
            break;
        case id_scan:
            model_scan_start(app);
            break;
        case id_stop:
            stream_stop(app.host);
            break;
        case id_close_tab:
            tab_close(app);
            break;
        case id_generation:
            show_library_view(app, view_generation, app.controls.generation);
            break;
        case id_property_edit:
            if (code == EN_KILLFOCUS) generation_edit_commit(app);
            break;
        case id_toggle_left:
            toggle_pane(app, &app.settings.hide_left, true);
            break;
        case id_toggle_right:
            toggle_pane(app, &app.settings.hide_right, true);
            break;
        case id_toggle_output:
            // No commit first: the layout pass abandons a generation edit in progress.
            toggle_pane(app, &app.settings.hide_output, false);
            break;
        case id_reset_layout:
            reset_layout(app);
            break;
        case id_setup:
            setup_apply(app);
            break;
        case id_engine_options:
            engine_options_edit(app);
            break;
        default:
            break;
    }
}

LRESULT on_notify(App& app, NMHDR* header) {
    switch (header->idFrom) {
        case id_tree:
            if (header->code == TVN_BEGINLABELEDITW)
                return tree_label_edit_refused(app, reinterpret_cast<NMTVDISPINFOW*>(header));
            if (header->code == TVN_ENDLABELEDITW) {
                tree_label_edit_end(app, reinterpret_cast<NMTVDISPINFOW*>(header));
                return FALSE;
            }
            if (header->code == TVN_SELCHANGEDW && !app.tree_rebuilding && !app.busy) {
                LPARAM value = reinterpret_cast<NMTREEVIEWW*>(header)->itemNew.lParam;
                if (value > 0 && static_cast<uint64_t>(value) <= app.storage.chat_count) {
                    tab_open(app, app.storage.chats[value - 1].id);
                } else if (value < 0 && static_cast<uint64_t>(-value) <= app.storage.workspace_count) {
                    ComboBox_SetCurSel(app.controls.workspace_list, static_cast<int>(-value - 1));
                    workspace_switch(app);
                }
            }
            break;
        case id_models:
            if (header->code == NM_DBLCLK || header->code == NM_RETURN) {
                model_pick(app, true);
            } else if (header->code == LVN_ITEMCHANGED) {
                auto* change = reinterpret_cast<NMLISTVIEW*>(header);
                if ((change->uChanged & LVIF_STATE) &&
                    ((change->uOldState ^ change->uNewState) & LVIS_SELECTED))
                    model_pick(app, false);
            }
            break;
        case id_tabs:
            if (header->code == TCN_SELCHANGE) {
                int selected = TabCtrl_GetCurSel(app.controls.tabs);
                if (selected >= 0 && static_cast<uint32_t>(selected) < app.open_tab_count)
                    tab_open(app, app.open_tabs[selected]);
            }
            break;
        case id_library_views:
            if (header->code == TCN_SELCHANGE) {
                generation_edit_commit(app);
                layout_update(app);
                SetFocus(app.controls.library_views);
            }
            break;
        case id_properties:
            if (header->code == NM_CUSTOMDRAW) {
                LRESULT result = CDRF_DODEFAULT;
                properties_custom_draw(app, reinterpret_cast<NMLVCUSTOMDRAW*>(header), &result);
                return result;
            }
            break;
        case id_generation:
            if (header->code == NM_DBLCLK || header->code == NM_RETURN) generation_edit_begin(app);
            break;
        case id_search_results:
            return search_results_notify(app, header);
        default:
            break;
    }
    return 0;
}

void on_timer(App& app, UINT_PTR timer) {
    switch (timer) {
        case timer_monitor:
            engine_monitor_tick(&app.engine, app.host);
            break;
        case timer_status:
            reply_worker_check(app);
            if (app.busy || (app.engine.engine.process && app.engine.state != engine_ready)) {
                RECT strip = {0, app.scale(app.H - 24), app.scale(app.W), app.scale(app.H)};
                InvalidateRect(app.window, &strip, FALSE);
            }
            break;
        case timer_draft:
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

DrawContext draw_context(const App& app) {
    return {app.dpi, app.regular, app.bold, app.icons, app.hovered};
}

}  // namespace

LRESULT CALLBACK main_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        auto* app = static_cast<App*>(create->lpCreateParams);
        app->window = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(app));
    }
    App* app = app_of(window);
    if (!app) return DefWindowProcW(window, message, wparam, lparam);
    switch (message) {
        case WM_COMMAND:
            on_command(*app, LOWORD(wparam), HIWORD(wparam));
            return 0;
        case WM_NOTIFY:
            return on_notify(*app, reinterpret_cast<NMHDR*>(lparam));
        case WM_CONTEXTMENU:
            if (reinterpret_cast<HWND>(wparam) == app->controls.transcript && app->controls.transcript) {
                transcript_context_menu(*app, lparam);
                return 0;
            }
            if (reinterpret_cast<HWND>(wparam) == app->controls.tree && app->controls.tree) {
                tree_context_menu(*app, lparam);
                return 0;
            }
            break;
        case WM_INITMENUPOPUP: {
            auto menu = reinterpret_cast<HMENU>(wparam);
            auto state = [](bool enabled) { return MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED); };
            EnableMenuItem(menu, id_copy_last_reply, state(last_reply_turn(*app) >= 0));
            for (UINT id : {id_delete_chat, id_rename_chat})
                EnableMenuItem(menu, id, state(!app->busy));
            EnableMenuItem(menu, id_delete_workspace, state(!app->busy && app->storage.workspace_count > 1));
            EnableMenuItem(menu, id_export_all, state(!app->exporting.running));
            return 0;
        }
        case WM_TIMER:
            on_timer(*app, wparam);
            return 0;
        case WM_CLOSE:
            on_close(*app);
            return 0;
        case WM_DESTROY:
            KillTimer(window, timer_monitor);
            KillTimer(window, timer_status);
            PostQuitMessage(0);
            return 0;
        case WM_SIZE:
            if (app->controls.tree) layout_update(*app);
            return 0;
        case WM_GETMINMAXINFO: {
            auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
            limits->ptMinTrackSize = {app->scale(window_min_width), app->scale(window_min_height)};
            return 0;
        }
        case WM_DPICHANGED:
            on_dpi_changed(*app, HIWORD(wparam), *reinterpret_cast<const RECT*>(lparam));
            return 0;
        case WM_ERASEBKGND:
            return 1;
        case WM_PAINT:
            return on_paint(*app);
        case WM_SETCURSOR:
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
        case WM_CAPTURECHANGED:
            on_capture_changed(*app);
            return 0;
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORLISTBOX:
        case WM_CTLCOLORSTATIC:
            return on_control_colour(*app, reinterpret_cast<HDC>(wparam), reinterpret_cast<HWND>(lparam));
        case WM_DRAWITEM: {
            auto* item = reinterpret_cast<DRAWITEMSTRUCT*>(lparam);
            if (item->CtlType == ODT_TAB) {
                tab_draw(*item, draw_context(*app));
                return TRUE;
            }
            if (item->CtlType == ODT_BUTTON) {
                button_draw(*item, draw_context(*app));
                return TRUE;
            }
            break;
        }
        case WM_MEASUREITEM:
            reinterpret_cast<MEASUREITEMSTRUCT*>(lparam)->itemHeight = measure_item_height(app->dpi);
            return TRUE;
        case msg_reply_finished:
            on_reply_finished(*app, reinterpret_cast<StreamRequest*>(lparam));
            return 0;
        case msg_health_result:
            engine_health_result(&app->engine, app->host, reinterpret_cast<HealthProbe*>(lparam));
            return 0;
        case msg_scan_finished:
            on_scan_finished(*app, reinterpret_cast<ScanJob*>(lparam));
            return 0;
        case msg_reply_text:
            on_reply_text(*app, reinterpret_cast<char*>(lparam));
            return 0;
        case msg_reply_fitted:
            on_reply_fitted(*app, reinterpret_cast<ReplyFit*>(lparam));
            return 0;
        case msg_search_result:
            on_search_finished(*app, reinterpret_cast<SearchJob*>(lparam));
            return 0;
        case msg_props_result:
            engine_props_result(&app->engine, app->host, reinterpret_cast<PropsProbe*>(lparam));
            return 0;
        case msg_export:
            on_export_report(*app, wparam, lparam);
            return 0;
        case msg_rpc_check:
            engine_rpc_checked(&app->engine, app->host, reinterpret_cast<RpcCheck*>(lparam));
            return 0;
        default:
            break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

void log_line(App& app, const wchar_t* text) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    wchar_t line[log_line_capacity];
    int length = _snwprintf(line, log_line_capacity, L"%02u:%02u:%02u   %ls\r\n", now.wHour, now.wMinute,
                            now.wSecond, text);
    if (length < 0 || static_cast<size_t>(length) >= log_line_capacity) {
        line[log_line_capacity - 1] = L'\0';
        length = static_cast<int>(wcslen(line));
    }
    // A full log starts over: it is emptied, not trimmed line by line.
    const bool over = app.log_length + static_cast<size_t>(length) >= output_log_capacity;
    if (over) {
        app.log_length = 0;
        app.log[0] = L'\0';
    }
    wmemcpy(app.log + app.log_length, line, static_cast<size_t>(length) + 1);
    app.log_length += static_cast<size_t>(length);
    if (!app.controls.output) return;
    // A line is added at the end; setting the whole text again would lay all of it out anew.
    if (over || GetWindowTextLengthW(app.controls.output) + length != static_cast<int>(app.log_length)) {
        SetWindowTextW(app.controls.output, app.log);
    } else {
        SendMessageW(app.controls.output, EM_SETSEL, app.log_length - length, app.log_length - length);
        SendMessageW(app.controls.output, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(line));
    }
    SendMessageW(app.controls.output, EM_SETSEL, app.log_length, app.log_length);
    SendMessageW(app.controls.output, EM_SCROLLCARET, 0, 0);
}

void title_refresh(App& app) {
    wchar_t name[256];
    model_display_name(app.settings.model_path, name);
    if (app.library) {
        const ScanResult& result = app.library->result;
        for (uint32_t i = 0; i < result.count; ++i) {
            if (_wcsicmp(result.entries[i].path, app.settings.model_path) == 0) {
                wcsncpy(name, result.entries[i].name, 255);
                name[255] = L'\0';
                break;
            }
        }
    }
    wchar_t title[320], shown[320];
    window_title(bool(app.engine.engine.process), app.busy, app.engine.state == engine_ready, name, title);
    GetWindowTextW(app.window, shown, 320);
    if (wcscmp(title, shown) != 0) SetWindowTextW(app.window, title);
}

void controls_refresh(App& app) {
    const Controls& c = app.controls;
    const bool busy = app.busy;
    const bool held = bool(app.engine.engine.process);
    const bool ready = app.engine.state == engine_ready;
    title_refresh(app);
    enable(c.send, !busy && ready);
    enable(c.stop, busy && app.stop_event && WaitForSingleObject(app.stop_event, 0) != WAIT_OBJECT_0);
    for (HWND idle_only : {c.tabs, c.close_tab, c.generation, c.tree, c.workspace_list, c.new_workspace,
                           c.edit_workspace, c.new_button, app.search.results})
        enable(idle_only, !busy);
    for (HWND unheld : {c.port, c.model_button, c.engine_button})
        enable(unheld, !held && !busy);
    enable(c.load, !held && !busy && !ready);
    enable(c.unload, held && !busy);
    if (c.input) SendMessageW(c.input, EM_SETREADONLY, busy, 0);
    generation_hint_refresh(app);
    InvalidateRect(app.window, nullptr, FALSE);
}

void value_copy(App& app) {
    HWND focus = GetFocus();
    if (focus && focus == app.controls.transcript) {
        transcript_copy_selection(app);
        return;
    }
    if (focus != app.controls.properties) {
        if (focus) SendMessageW(focus, WM_COPY, 0, 0);
        return;
    }
    int row = ListView_GetNextItem(app.controls.properties, -1, LVNI_SELECTED);
    if (row < 0) return;
    wchar_t value[512] = L"";
    ListView_GetItemText(app.controls.properties, row, 1, value, 512);
    clipboard_put(app, value);
}

void settings_save_layout(App& app) {
    const wchar_t* path = app.settings_path;
    settings_write_int(path, L"session", L"tabs", static_cast<int>(app.open_tab_count));
    for (uint32_t i = 0; i < app.open_tab_count; ++i) {
        wchar_t key[16], value[settings_id_capacity];
        _snwprintf(key, 16, L"tab%d", static_cast<int>(i));
        key[15] = L'\0';
        _snwprintf(value, settings_id_capacity, L"%hs", app.open_tabs[i]);
        value[settings_id_capacity - 1] = L'\0';
        settings_write(path, L"session", key, value);
    }
    settings_write_int(path, L"layout", L"left", app.settings.left);
    settings_write_int(path, L"layout", L"right", app.settings.right);
    settings_write_int(path, L"layout", L"output", app.settings.output);
    settings_write_int(path, L"layout", L"hide_left", app.settings.hide_left ? 1 : 0);
    settings_write_int(path, L"layout", L"hide_right", app.settings.hide_right ? 1 : 0);
    settings_write_int(path, L"layout", L"hide_output", app.settings.hide_output ? 1 : 0);
}

uint16_t port_box_value(App& app) {
    wchar_t text[16];
    app.host.port_box_text(text);
    return port_box_parse(text);
}

bool paths_usable(const App& app) {
    return engine_path_usable(app.settings.engine_path, L".exe") &&
           engine_path_usable(app.settings.model_path, L".gguf");
}

HWND AppEngineHost::window() {
    return app_.window;
}
void AppEngineHost::log_line(const wchar_t* text) {
    ::log_line(app_, text);
}
void AppEngineHost::controls_refresh() {
    ::controls_refresh(app_);
}
void AppEngineHost::port_box_text(wchar_t (&text)[16]) {
    text[0] = L'\0';
    if (app_.controls.port) GetWindowTextW(app_.controls.port, text, 16);
}
bool AppEngineHost::busy() {
    return app_.busy;
}
const wchar_t* AppEngineHost::engine_path() {
    return app_.settings.engine_path;
}
const wchar_t* AppEngineHost::model_path() {
    return app_.settings.model_path;
}
const EngineOptions& AppEngineHost::engine_options() {
    return app_.settings.engine;
}
bool AppEngineHost::run_setup() {
    return setup_apply(app_);
}
HANDLE AppEngineHost::stop_event() {
    return app_.stop_event;
}
void AppEngineHost::stop_button_disable() {
    enable(app_.controls.stop, false);
}
