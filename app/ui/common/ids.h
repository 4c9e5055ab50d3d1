// The names by which the window program and its tests find each other: window classes, the ids of
// controls and commands, and the pages of the tab controls. Portable; no Windows header.
#pragma once

inline constexpr wchar_t main_window_class[] = L"QELTovenor";
inline constexpr wchar_t setup_window_class[] = L"QELSetup";
inline constexpr wchar_t workspace_editor_class[] = L"QELWorkspaceEditor";
inline constexpr wchar_t engine_options_class[] = L"QELEngineOptions";
inline constexpr wchar_t attach_strip_class[] = L"QELAttachments";

// Controls of the main window and the commands of its menus, buttons and keys. A control and the
// command it gives share their id.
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
    id_generation = 126,  // the generation list, and the command that shows it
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
    id_answer_now = 144,  // ends the thinking of the reply in progress
    id_attach = 145,      // the Attach button, and Edit > Attach file...
    // What changes an exchange of the chat; the earlier turns are kept as a version.
    id_regenerate = 146,
    id_edit_message = 147,
    id_continue_reply = 148,
    id_copy_thinking = 149,
    id_search_box = 150,
    id_search_results = 151,
    id_show_thinking = 152,
    id_previous_version = 153,
    id_next_version = 154,
    id_delete_exchange = 155,
    // The transcript's menu over a message's file.
    id_attachment_open = 156,
    id_attachment_save = 157,
    id_attachments = 158,  // the chips over the message box
};

// Pages of the library views tab control, in their order.
enum LibraryView : int { view_models = 0, view_generation = 1, view_library = 2 };

// The setup screen. Save and Later are the dialog's OK and Cancel (IDOK 1, IDCANCEL 2).
enum SetupId : int {
    setup_id_save = 1,
    setup_id_later = 2,
    setup_id_engine_box = 10,
    setup_id_model_box = 11,
    setup_id_engine_browse = 12,
    setup_id_model_browse = 13,
    setup_id_download_engine = 14,
    setup_id_other_builds = 15,
    setup_id_download_model = 16,
};

// The workspace editor; Save and Cancel are its OK and Cancel.
enum EditorId : int { editor_id_save = 1, editor_id_cancel = 2, editor_id_name = 10, editor_id_prompt = 11 };

// The engine options; Save and Cancel are its OK and Cancel.
enum OptionsId : int {
    options_id_save = 1,
    options_id_cancel = 2,
    options_id_ctx_size = 10,
    options_id_gpu_layers = 11,
    options_id_rpc = 12,
    options_id_extra_args = 13,
    options_id_message = 14,
    options_id_projector = 15,
    options_id_projector_browse = 16,
    options_id_api_key = 17,
};
