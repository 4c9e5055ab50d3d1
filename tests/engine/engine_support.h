// What the engine tests share: a stand-in for the main window (EngineHost) that records what engine
// control asks of it, a message-only window that receives the workers' messages, and model files
// that configure the test engine.
#pragma once

#include "app/engine/engine.h"
#include "tests/support/test_support.h"

#include <functional>
#include <string>
#include <vector>

class TestHost final : public EngineHost {
public:
    TestHost();
    ~TestHost();

    HWND window() override { return window_; }
    void log_line(const wchar_t* text) override { lines.push_back(utf8(text)); }
    void controls_refresh() override { ++refreshes; }
    void port_box_text(wchar_t (&text)[16]) override;
    bool busy() override { return is_busy; }
    const wchar_t* engine_path() override { return engine.c_str(); }
    const wchar_t* model_path() override { return model.c_str(); }
    const EngineOptions& engine_options() override { return options; }
    bool model_projector(wchar_t (&path)[engine_path_limit]) override;
    bool run_setup() override;
    HANDLE stop_event() override { return stop; }
    void stop_button_disable() override { stop_disabled = true; }

    // The next message `message` posted to the window, or a zeroed MSG after `timeout_ms`.
    MSG wait_for(UINT message, DWORD timeout_ms);
    // Whether a message is already waiting, without taking it.
    bool has_message(UINT message);

    std::wstring port = L"8080";
    bool is_busy = false;
    std::wstring engine;
    std::wstring model;
    EngineOptions options{};
    std::wstring projector;                // found beside the model; empty: none
    std::function<bool(TestHost&)> setup;  // what the setup screen does; none: cancelled
    int setup_runs = 0;
    HANDLE stop = nullptr;
    bool stop_disabled = false;
    std::vector<std::string> lines;
    int refreshes = 0;

private:
    HWND window_;
};

// A .gguf model file in `folder` whose text configures the test engine.
std::wstring engine_model_file(const TempFolder& folder, const wchar_t* name,
                               const std::vector<std::string>& settings);

// The first line (the process id) of a file the test engine writes at start, once it exists.
DWORD wait_for_process_file(const std::wstring& path, std::string* text = nullptr, DWORD timeout_ms = 30000);
// Whether the process has ended (or never was) within `timeout_ms`.
bool process_gone(DWORD id, DWORD timeout_ms);

// Runs one monitor tick and handles the result it posts, as the main window would.
void tick_and_handle(EngineMonitor* monitor, TestHost& host);
