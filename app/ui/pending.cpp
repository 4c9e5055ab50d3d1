// Entry points of the window whose behaviour comes with the conversations (tabs, tree, send flow,
// drafts), the model list and properties, the generation editor and the two dialogs. Until those
// land they change nothing on screen; what they receive is still released.
#include "app/ui/window_internal.h"

#include <cstdlib>

void session_activate(App&) {}
void workspace_list_fill(App&) {}
void tabs_rebuild(App&) {}
void tree_rebuild(App&) {}
void tab_open(App&, const char*) {}
void tab_close(App&) {}
void new_conversation(App&) {}
void workspace_switch(App&) {}
void send_message(App&) {}
bool draft_save(App&) {
    return true;
}
void on_reply_text(App&, char* text) {
    free(text);
}
void on_reply_finished(App& app, StreamRequest* request) {
    stream_request_free(request);
    app.busy = false;
    app.active_request = nullptr;
    app.stop_event = nullptr;
    controls_refresh(app);
}
void model_pick(App&, bool) {}
void file_pick(App&, bool) {}
void properties_custom_draw(App&, NMLVCUSTOMDRAW*, LRESULT*) {}
void generation_edit_begin(App&) {}
void generation_edit_commit(App&) {}
void generation_edit_cancel(App&) {}
void workspace_edit(App&, bool) {}
