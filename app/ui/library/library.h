// The right pane: the model library (a folder's GGUF files and the chosen one's properties), the
// generation values edited in place, and choosing the engine and model files.
#pragma once

#include "app/library/scan.h"

#include <windows.h>

#include <commctrl.h>

#include <memory>

class App;

struct ScanJobDeleter {
    void operator()(ScanJob* job) const { scan_job_free(job); }
};

struct LibraryState {
    ScanControl scan{};
    std::unique_ptr<ScanJob, ScanJobDeleter> last;  // the last scan's result, held for the model list
    int edit_row = -1;                              // the generation row being edited, or -1
};

// The library views: Models, Generation and Library; shows the right pane on `view` and focuses
// `focus` when given.
int library_view(const App& app);
void library_view_show(App& app, int view, HWND focus);
void library_views_changed(App& app);

void model_scan_start(App& app);
void on_scan_finished(App& app, ScanJob* job);
// The model chosen in the list: its properties shown; with `use`, it becomes the model to load.
void model_pick(App& app, bool use);
// The toolbar's Model... and Engine... buttons.
void file_pick(App& app, bool engine);
// Settings > Setup: the setup screen, and what it chose applied.
bool setup_apply(App& app);
// The display name of the model at `path` from the last scan; false when the scan did not list it.
bool library_model_name(const App& app, const wchar_t* path, wchar_t (&name)[256]);
// The property list of `entry`, one of the last scan's (a model's with the projector found beside it),
// or the guide rows when it is null.
void properties_show(App& app, const ModelEntry* entry);
LRESULT properties_custom_draw(App& app, NMLVCUSTOMDRAW* draw);

void generation_list_fill(App& app);
void generation_edit_begin(App& app);
void generation_edit_commit(App& app);
void generation_edit_cancel(App& app);
// The hint under the values names the context the engine has said, or the one assumed.
void generation_hint_refresh(App& app);
// The models list's and the generation list's notifications.
void models_notify(App& app, NMHDR* header);
