// The state of qel-ai: one record for the whole run, owned by the user-interface thread, reached by
// the window procedure through the window's user data and by start-up and shut-down directly.
#pragma once

#include "app/engine/engine.h"
#include "app/library/scan.h"
#include "app/storage/storage.h"
#include "app/ui/export/export.h"
#include "app/ui/shell/layout.h"
#include "app/ui/placement/placement.h"
#include "app/ui/send/reply_figures.h"
#include "app/ui/search/search.h"
#include "app/ui/settings/settings.h"
#include "app/ui/shell/status.h"
#include "app/ui/transcript/transcript_map.h"

#include <windows.h>

#include <commctrl.h>

inline constexpr size_t open_tab_capacity = 32;
inline constexpr size_t output_log_capacity = 8192;

// Control ids.
enum ControlId : int {
    id_tree = 100,
    id_input = 101,
    id_send = 102,
    id_new = 103,
    id_port = 104,
    id_exit = 105,
    id_about = 106,
    id_load = 107,
    id_unload = 108,
    id_model_button = 109,
    id_engine_button = 110,
    id_copy = 112,
    id_workspace_list = 113,
    id_new_workspace = 114,
    id_edit_workspace = 115,
    id_model_library = 116,
    id_scan = 117,
    id_folder = 118,
    id_recursive = 119,
    id_models = 120,
    id_tabs = 121,
    id_library_views = 122,
    id_properties = 123,
    id_stop = 124,
    id_close_tab = 125,
    id_generation = 126,
    id_property_edit = 127,
    id_toggle_left = 128,
    id_toggle_right = 129,
    id_toggle_output = 130,
    id_reset_layout = 131,
    id_setup = 132,
    id_copy_last_reply = 133,
    id_copy_message = 134,
    id_delete_chat = 135,
    id_rename_chat = 136,
    id_delete_workspace = 137,
    id_find_in_chats = 138,
    id_export_chat = 139,
    id_export_all = 140,
    id_engine_options = 141,
    id_copy_code = 142,
    id_select_all = 143,
    id_search_box = 150,
    id_search_results = 151,
};

enum Timer : UINT_PTR { timer_monitor = 1, timer_status = 2, timer_draft = 3, timer_search = 4 };

enum Pane : int { pane_explorer = 0, pane_conversations = 1, pane_properties = 2, pane_output = 3 };

struct Controls {
    HWND new_button, load, unload, engine_button, workspace_list, new_workspace, edit_workspace, tree;
    HWND transcript, input, stop, close_tab, send, model_name, model_button, port, output;
    HWND tabs, library_views, models, properties, generation, property_edit, hint, folder_label, folder;
    HWND recursive, scan;
    HWND tooltip;
};

// The status bar's cells as tooltips: each cell's whole text, which a narrow cell cuts short.
struct StatusTips {
    bool added;
    RECT cells[3];
    wchar_t texts[3][status_cell_capacity];
};

class App;

// The main window as engine control sees it.
class AppEngineHost final : public EngineHost {
public:
    explicit AppEngineHost(App& app) : app_(app) {}
    HWND window() override;
    void log_line(const wchar_t* text) override;
    void controls_refresh() override;
    void port_box_text(wchar_t (&text)[16]) override;
    bool busy() override;
    const wchar_t* engine_path() override;
    const wchar_t* model_path() override;
    const EngineOptions& engine_options() override;
    bool run_setup() override;
    HANDLE stop_event() override;
    void stop_button_disable() override;

private:
    App& app_;
};

class App {
public:
    App() : host(*this) {}

    // Platform.
    HINSTANCE instance = nullptr;
    int dpi = 96;
    HBRUSH face_brush = nullptr;
    HBRUSH white_brush = nullptr;
    HFONT regular = nullptr;
    HFONT monospace = nullptr;
    char code_face[LF_FACESIZE] = "Consolas";  // the transcript's font of code: Consolas or Courier New
    HFONT bold = nullptr;
    HIMAGELIST icons = nullptr;
    HMODULE rich_edit = nullptr;
    LARGE_INTEGER start{};
    LARGE_INTEGER frequency{};

    // Settings and storage.
    wchar_t local_app_data[settings_path_capacity] = L"";
    wchar_t root[storage_path_capacity] = L"";
    wchar_t settings_path[settings_path_capacity] = L"";
    AppSettings settings{};
    StorageRoot storage{};
    UniqueChat current;

    // Session: the open tabs, the current workspace.
    char open_tabs[open_tab_capacity][storage_id_capacity] = {};
    uint32_t open_tab_count = 0;
    int64_t workspace_index = 0;
    bool tree_rebuilding = false;

    // The reply in progress and the draft.
    bool busy = false;
    StreamRequest* active_request = nullptr;  // the worker's until it reports; never dereferenced here
    HANDLE stop_event = nullptr;              // the window's own handle to the request's stop event
    HANDLE worker = nullptr;                  // the worker thread, to notice an end without a report
    uint64_t send_time = 0;
    double first_text_seconds = 0;
    double last_reply_seconds = 0;
    LONG exchange_start = 0;  // where the exchange in progress begins in the transcript
    LONG reply_start = 0;
    bool reply_text_shown = false;  // the placeholder has given way to the reply's text
    ReplyBlocks reply_blocks{};     // the reply's complete blocks, shown formatted as they come
    size_t reply_formatted = 0;     // bytes of the reply shown formatted
    LONG reply_plain_start = 0;     // where the block still being written begins, shown plain
    size_t reply_plain_shown = 0;   // UTF-16 units of it shown
    bool draft_unsaved = false;
    bool draft_loading = false;

    // Where the transcript shows each stored turn and each code block.
    TranscriptMap transcript_map;

    // What replies said beyond their text: each chat's context use after its last reply.
    ReplyFigures figures{};

    // Window and layout.
    HWND window = nullptr;
    Controls controls{};
    StatusTips status_tips{};
    int W = 0, H = 0;
    int active_pane = pane_conversations;
    int splitter_drag = splitter_none;
    HWND hovered = nullptr;
    int edit_row = -1;

    // Engine and library.
    EngineMonitor engine;
    AppEngineHost host;
    ScanControl scan{};
    ScanJob* library = nullptr;  // the last scan's result, held for the model list

    // Exporting all chats.
    ExportState exporting{};
    // Find in chats.
    SearchState search;

    // Output log.
    wchar_t log[output_log_capacity] = L"";
    size_t log_length = 0;

    int scale(int value) const { return MulDiv(value, dpi, 96); }
    LayoutInput layout_input() const {
        return {W,
                H,
                settings.left,
                settings.right,
                settings.output,
                settings.hide_left,
                settings.hide_right,
                settings.hide_output};
    }
};

// Window services.
void log_line(App& app, const wchar_t* text);
void controls_refresh(App& app);
void title_refresh(App& app);
void layout_update(App& app);
void value_copy(App& app);
void settings_save_layout(App& app);
uint16_t port_box_value(App& app);
bool paths_usable(const App& app);

// The main window.
inline constexpr wchar_t main_window_class[] = L"QELTovenor";
bool main_window_register(App& app);
HWND main_window_create(App& app, const ScreenRect& normal);
bool main_window_controls(App& app);              // false when a required control is missing
bool message_loop_route(App& app, MSG& message);  // true when the keyboard shortcut took the message

// The conversations, the library pane, the generation editor and the dialogs.
void session_activate(App& app);
void workspace_list_fill(App& app);
void tabs_rebuild(App& app);
void tree_rebuild(App& app);
void tab_open(App& app, const char* chat_id);
void tab_close(App& app);
void new_conversation(App& app);
void workspace_switch(App& app);
void send_message(App& app);
bool draft_save(App& app);
void on_reply_text(App& app, char* text);
void on_reply_finished(App& app, StreamRequest* request);
void on_reply_fitted(App& app, ReplyFit* fit);
void reply_worker_check(App& app);
void on_scan_finished(App& app, ScanJob* job);
void model_scan_start(App& app);
void model_pick(App& app, bool use);
void file_pick(App& app, bool engine);
void properties_custom_draw(App& app, NMLVCUSTOMDRAW* draw, LRESULT* result);
void properties_show(App& app, const ModelEntry* entry);
void generation_list_fill(App& app);
void generation_edit_begin(App& app);
void generation_edit_commit(App& app);
void generation_edit_cancel(App& app);
// The hint under the values names the context the engine has said, or the one assumed.
void generation_hint_refresh(App& app);
bool setup_apply(App& app);
int setup_run(App& app, wchar_t (&engine_path)[settings_path_capacity],
              wchar_t (&model_path)[settings_path_capacity]);
void workspace_edit(App& app, bool new_workspace);
// Settings > Engine options: the context size, GPU layers, RPC computers and extra arguments of Load.
void engine_options_edit(App& app);
// The chat as Markdown in a file the user picks; the current chat or any other of the index.
void chat_export(App& app, const char* chat_id);
// Deleting and renaming chats and workspaces, asked for by the menus, the tree and its keys.
int64_t workspace_row(const App& app, const char* id);
void chat_delete_ask(App& app, const char* chat_id);
void workspace_delete_ask(App& app, int64_t workspace_index);
void chat_rename_begin(App& app, const char* chat_id);
// TVN_BEGINLABELEDIT (true: no edit) and TVN_ENDLABELEDIT of the tree, which sets the item text itself.
bool tree_label_edit_refused(App& app, const NMTVDISPINFOW* info);
void tree_label_edit_end(App& app, const NMTVDISPINFOW* info);
void tree_context_menu(App& app, LPARAM where);
// The chat or workspace (-1 - row) an item of the tree stands for: its lParam.
LPARAM tree_item_value(const App& app, HTREEITEM item);
int workspace_editor_run(App& app, const wchar_t* title, wchar_t* name, uint32_t name_size, wchar_t* prompt,
                         uint32_t prompt_size);
