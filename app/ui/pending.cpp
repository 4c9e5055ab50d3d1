// Entry points of the window whose behaviour comes with the model list and properties, the
// generation editor and the workspace editor. Until those land they change nothing on screen.
#include "app/ui/window_internal.h"

void model_pick(App&, bool) {}
void file_pick(App&, bool) {}
void properties_custom_draw(App&, NMLVCUSTOMDRAW*, LRESULT*) {}
void generation_edit_begin(App&) {}
void generation_edit_commit(App&) {}
void generation_edit_cancel(App&) {}
void workspace_edit(App&, bool) {}
