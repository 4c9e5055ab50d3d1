// The main window as engine control sees it.
#include "app/ui/shell/engine_host.h"

#include "app/library/projector.h"
#include "app/ui/app.h"
#include "app/ui/shell/shell.h"

// Answers engine control from the App's present state. Nothing is cached here, so a changed
// setting or control is seen at the next call.
HWND AppEngineHost::window() {
    return app_.window;
}
// The leading :: reaches the free function; the member of the same name would hide it.
void AppEngineHost::log_line(const wchar_t* text) {
    ::log_line(app_, text);
}
void AppEngineHost::controls_refresh() {
    ::controls_refresh(app_);
}
void AppEngineHost::port_box_text(wchar_t (&text)[16]) {
    // Without a port box the text is empty. The 16 includes the terminator, so at most 15
    // characters arrive.
    text[0] = L'\0';
    if (app_.controls.port) GetWindowTextW(app_.controls.port, text, 16);
}
bool AppEngineHost::busy() {
    return app_.send.busy;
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
bool AppEngineHost::model_projector(wchar_t (&path)[engine_path_limit]) {
    static_assert(engine_path_limit == model_path_capacity);
    return projector_find(app_.settings.model_path, path);
}
bool AppEngineHost::run_setup() {
    return setup_apply(app_);
}
// Lends the handle; the reply's stop_event keeps ownership.
HANDLE AppEngineHost::stop_event() {
    return app_.send.reply.stop_event.get();
}
void AppEngineHost::stop_button_disable() {
    if (app_.controls.stop) EnableWindow(app_.controls.stop, FALSE);
}
