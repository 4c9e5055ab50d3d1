// The main window as engine control sees it.
#pragma once

#include "app/engine/engine.h"

// Gives engine control the main window's state and actions through the EngineHost interface, so it
// need not know App. An object holds just a reference, never a copy, so the App must outlive it.
class App;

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
    bool model_projector(wchar_t (&path)[engine_path_limit]) override;
    bool run_setup() override;
    HANDLE stop_event() override;
    void stop_button_disable() override;

private:
    App& app_;
};
