// The engine as a real child process: its exact command line and folder, its job, every refusal of
// Load, and Unload.
#include "tests/engine/engine_support.h"

#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string expected_line(const std::wstring& engine, const std::wstring& model, unsigned port) {
    wchar_t line[engine_command_capacity];
    EXPECT_TRUE(engine_command_line(engine.c_str(), model.c_str(), port, EngineOptions{}, line));
    return utf8(line);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

std::string folder_of(const std::wstring& path) {
    return utf8(path.substr(0, path.rfind(L'\\')));
}

struct LauncherTest : testing::Test {
    TempFolder folder;
    EngineProcess engine;
    const std::wstring engine_exe = test_binary(L"fake_engine.exe");
    wchar_t message[engine_message_capacity] = L"";
    const EngineOptions defaults{};

    ~LauncherTest() override { engine_release(&engine); }
};

TEST_F(LauncherTest, StartsTheEngineWithItsCommandLineInItsFolderInsideAJob) {
    std::wstring process_file = folder.file(L"engine.txt"), grandchild_file = folder.file(L"grandchild.txt");
    std::wstring model =
        engine_model_file(folder, L"My Model.gguf",
                          {"process_file=" + utf8(process_file), "grandchild=" + utf8(grandchild_file)});
    uint16_t port = free_loopback_port();
    ASSERT_EQ(engine_start(&engine, engine_exe.c_str(), model.c_str(), port, defaults, message), 1)
        << utf8(message);
    EXPECT_STREQ(message, L"");
    ASSERT_TRUE(engine.process);
    ASSERT_TRUE(engine.job);

    std::string text;
    DWORD engine_id = wait_for_process_file(process_file, &text);
    ASSERT_NE(engine_id, 0u);
    std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(engine_id, GetProcessId(engine.process.get()));
    EXPECT_EQ(lines[1], expected_line(engine_exe, model, port));
    EXPECT_EQ(lines[1],
              "\"" + utf8(engine_exe) + "\" --model \"" + utf8(model) +
                  "\" --alias local --host 127.0.0.1 --port " + std::to_string(port) +
                  " --ctx-size 4096 --parallel 1 --fit on --gpu-layers auto --cache-type-k q8_0 "
                  "--cache-type-v q8_0 "
                  "--no-webui --no-agent --no-ui-mcp-proxy --cors-origins localhost --no-cors-credentials");
    EXPECT_EQ(lines[2], folder_of(engine_exe));
    EXPECT_EQ(health_probe(port), health_ok);

    DWORD grandchild_id = wait_for_process_file(grandchild_file);
    ASSERT_NE(grandchild_id, 0u);
    BOOL in_job = FALSE;
    EXPECT_TRUE(IsProcessInJob(engine.process.get(), engine.job.get(), &in_job) && in_job);

    // Releasing the job ends the engine and everything it started.
    engine_release(&engine);
    EXPECT_FALSE(engine.process);
    EXPECT_FALSE(engine.job);
    EXPECT_TRUE(process_gone(engine_id, 5000));
    EXPECT_TRUE(process_gone(grandchild_id, 5000));
    engine_release(&engine);  // harmless when nothing is held
}

TEST_F(LauncherTest, EngineDiesWithTheProcessThatHoldsIt) {
    std::wstring process_file = folder.file(L"engine.txt"), grandchild_file = folder.file(L"grandchild.txt");
    std::wstring model = engine_model_file(
        folder, L"m.gguf", {"process_file=" + utf8(process_file), "grandchild=" + utf8(grandchild_file)});
    std::wstring event_name = L"Local\\qel-engine-holder-" + std::to_wstring(GetCurrentProcessId());
    qel::UniqueHandle started(CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
    ChildProcess holder;
    ASSERT_TRUE(start_logged_child(test_binary(L"engine_holder.exe"),
                                   {engine_exe, model, std::to_wstring(free_loopback_port()), event_name},
                                   folder.file(L"holder.log"), &holder));
    HANDLE waits[] = {started.get(), holder.process.get()};
    ASSERT_EQ(WaitForMultipleObjects(2, waits, FALSE, 30000), WAIT_OBJECT_0);
    DWORD engine_id = wait_for_process_file(process_file),
          grandchild_id = wait_for_process_file(grandchild_file);
    ASSERT_NE(engine_id, 0u);
    ASSERT_NE(grandchild_id, 0u);

    TerminateProcess(holder.process.get(), 9);
    EXPECT_TRUE(process_gone(engine_id, 5000));
    EXPECT_TRUE(process_gone(grandchild_id, 5000));
}

TEST_F(LauncherTest, RefusalsLeaveNothingHeld) {
    std::wstring model = engine_model_file(folder, L"m.gguf", {});
    std::wstring garbage = folder.file(L"not-a-program.exe");
    ASSERT_TRUE(write_file(garbage, "this is not a Windows program"));
    SilentListener listener;
    ASSERT_NE(listener.port(), 0);
    struct Case {
        std::wstring engine;
        std::wstring model;
        unsigned port;
        std::string message;
    } cases[] = {
        {folder.path(), model, 8080, "Choose the engine executable first."},
        {folder.file(L"missing.exe"), model, 8080, "Choose the engine executable first."},
        {engine_exe, folder.file(L"missing.gguf"), 8080, "Choose an available GGUF model file."},
        {engine_exe, folder.path(), 8080, "Choose an available GGUF model file."},
        // A double quote cannot be in an existing file's name, so the model check refuses it first.
        {engine_exe, folder.file(L"a\"b.gguf"), 8080, "Choose an available GGUF model file."},
        {engine_exe, model, 0, "Invalid engine or model path."},
        {engine_exe, model, listener.port(),
         "Port " + std::to_string(listener.port()) +
             " is already in use. The existing process was left alone."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(engine_start(&engine, c.engine.c_str(), c.model.c_str(), c.port, defaults, message), 0)
            << c.message;
        EXPECT_EQ(utf8(message), c.message);
        EXPECT_FALSE(engine.process);
        EXPECT_FALSE(engine.job);
    }
    EXPECT_TRUE(listener.still_accepts());

    EXPECT_EQ(engine_start(&engine, garbage.c_str(), model.c_str(), free_loopback_port(), defaults, message),
              0);
    std::string refused = utf8(message);
    EXPECT_EQ(refused.rfind("Cannot start the local engine (Windows error ", 0), 0u) << refused;
    EXPECT_FALSE(engine.process);
    EXPECT_FALSE(engine.job);

    // A bare file name in the current folder exists, but the engine's folder cannot be known.
    wchar_t saved[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, saved);
    ASSERT_TRUE(
        SetCurrentDirectoryW(folder_of(engine_exe).empty() ? L"." : wide(folder_of(engine_exe)).c_str()));
    EXPECT_EQ(
        engine_start(&engine, L"fake_engine.exe", model.c_str(), free_loopback_port(), defaults, message), 0);
    SetCurrentDirectoryW(saved);
    EXPECT_EQ(utf8(message), "Use a full engine path.");

    ASSERT_EQ(
        engine_start(&engine, engine_exe.c_str(), model.c_str(), free_loopback_port(), defaults, message), 1);
    EXPECT_EQ(
        engine_start(&engine, engine_exe.c_str(), model.c_str(), free_loopback_port(), defaults, message), 0);
    EXPECT_EQ(utf8(message), "Unload the current model first.");
}

TEST_F(LauncherTest, AnEngineThatEndsByItselfIsReaped) {
    std::wstring model = engine_model_file(folder, L"m.gguf", {"exit_after_ms=300"});
    ASSERT_EQ(
        engine_start(&engine, engine_exe.c_str(), model.c_str(), free_loopback_port(), defaults, message), 1);
    EXPECT_EQ(engine_reap_if_exited(&engine), 0);
    WaitForSingleObject(engine.process.get(), 30000);
    EXPECT_EQ(engine_reap_if_exited(&engine), 1);
    EXPECT_FALSE(engine.process);
    EXPECT_FALSE(engine.job);
    EXPECT_EQ(engine_reap_if_exited(&engine), 0);
}

TEST_F(LauncherTest, PortIsFreeOnlyWhenNothingHoldsIt) {
    SilentListener listener;
    EXPECT_EQ(port_is_free(listener.port()), 0);
    EXPECT_EQ(port_is_free(free_loopback_port()), 1);
}

TEST_F(LauncherTest, LoadAndUnloadCommands) {
    TestHost host;
    EngineMonitor monitor;
    host.engine = engine_exe;
    host.model = engine_model_file(folder, L"m.gguf", {});

    for (const wchar_t* port : {L"", L"0", L"70000", L"80x"}) {
        host.port = port;
        engine_load(&monitor, host);
    }
    EXPECT_EQ(host.lines, std::vector<std::string>(4, "Enter a port from 1 to 65535."));
    EXPECT_FALSE(monitor.engine.process);
    host.lines.clear();

    host.port = std::to_wstring(free_loopback_port());
    host.is_busy = true;
    engine_load(&monitor, host);
    EXPECT_TRUE(host.lines.empty());
    EXPECT_FALSE(monitor.engine.process);
    host.is_busy = false;

    // Unusable paths open the setup screen; cancelling it ends the command.
    std::wstring usable_model = host.model;
    host.model = folder.file(L"missing.gguf");
    engine_load(&monitor, host);
    EXPECT_EQ(host.setup_runs, 1);
    EXPECT_TRUE(host.lines.empty());
    EXPECT_FALSE(monitor.engine.process);

    // Saving it goes on to start the engine with the saved paths.
    host.setup = [&](TestHost& h) {
        h.model = usable_model;
        h.log_line(L"Setup saved. Choose Load to start the selected model.");
        return true;
    };
    uint32_t generation = monitor.generation;
    engine_load(&monitor, host);
    EXPECT_EQ(host.setup_runs, 2);
    EXPECT_EQ(host.lines, (std::vector<std::string>{"Setup saved. Choose Load to start the selected model.",
                                                    "Loading model..."}));
    ASSERT_TRUE(monitor.engine.process);
    EXPECT_EQ(monitor.state, engine_loading);
    EXPECT_EQ(monitor.generation, generation + 1);
    EXPECT_GT(host.refreshes, 0);

    // A second Load does nothing while an engine is held; Unload waits for the reply to end.
    host.lines.clear();
    engine_load(&monitor, host);
    host.is_busy = true;
    engine_unload(&monitor, host);
    EXPECT_TRUE(host.lines.empty());
    EXPECT_TRUE(monitor.engine.process);
    host.is_busy = false;
    engine_unload(&monitor, host);
    EXPECT_EQ(host.lines, (std::vector<std::string>{"Model unloaded."}));
    EXPECT_FALSE(monitor.engine.process);
    EXPECT_EQ(monitor.state, engine_offline);
    EXPECT_EQ(monitor.generation, generation + 2);
    engine_unload(&monitor, host);
    EXPECT_EQ(host.lines.size(), 1u);

    // A failed start is logged with its reason.
    SilentListener listener;
    host.port = std::to_wstring(listener.port());
    engine_load(&monitor, host);
    EXPECT_EQ(host.lines.back(), "Port " + std::to_string(listener.port()) +
                                     " is already in use. The existing process was left alone.");
    EXPECT_FALSE(monitor.engine.process);

    engine_port_edited(&monitor, host);
    EXPECT_EQ(monitor.generation, generation + 3);
    EXPECT_EQ(monitor.state, engine_offline);
}

}  // namespace

namespace {

// The arguments after the program's name, as the engine's C runtime takes them apart.
std::vector<std::string> argv_of(const std::string& line) {
    int count = 0;
    std::wstring text = wide(line);
    LPWSTR* args = CommandLineToArgvW(text.c_str(), &count);
    std::vector<std::string> out;
    for (int i = 1; args && i < count; ++i)
        out.push_back(utf8(args[i]));
    LocalFree(args);
    return out;
}

std::vector<std::string> tail(const std::vector<std::string>& args, size_t from) {
    return from <= args.size()
               ? std::vector<std::string>(args.begin() + static_cast<ptrdiff_t>(from), args.end())
               : std::vector<std::string>{"(too short)"};
}

TEST_F(LauncherTest, TheEngineGetsTheOptionsAsTyped) {
    std::wstring process_file = folder.file(L"engine.txt");
    std::wstring model = engine_model_file(folder, L"My Model.gguf", {"process_file=" + utf8(process_file)});
    auto fixed_tail = [](const std::string& layers) {
        return "--parallel 1 --fit on --gpu-layers " + layers +
               " --cache-type-k q8_0 --cache-type-v q8_0 --no-webui --no-agent --no-ui-mcp-proxy "
               "--cors-origins "
               "localhost --no-cors-credentials";
    };
    struct Case {
        uint32_t ctx_size;
        int32_t gpu_layers;
        const wchar_t* rpc;
        const wchar_t* extra;
        std::string layers;              // as the command line says them
        std::vector<std::string> after;  // the engine's arguments after the fixed ones
    } cases[] = {
        {4096, engine_gpu_layers_auto, L"", L"", "auto", {}},
        {32768, engine_gpu_layers_all, L"", L"", "all", {}},
        {512, 0, L"", L"", "0", {}},
        {8192, 12, L"127.0.0.1:50052,[::1]:50053", L"", "12", {"--rpc", "127.0.0.1:50052,[::1]:50053"}},
        {4096,
         engine_gpu_layers_auto,
         L"",
         L"--threads 4 --chat-template-file \"C:\\My Templates\\chat.jinja\" --system-prompt-file "
         L"\"say \\\"hi\\\"\" --lora C:\\dir\\ \"\"",
         "auto",
         {"--threads", "4", "--chat-template-file", "C:\\My Templates\\chat.jinja", "--system-prompt-file",
          "say \"hi\"", "--lora", "C:\\dir\\", ""}},
    };
    for (const Case& c : cases) {
        EngineOptions options;
        options.ctx_size = c.ctx_size;
        options.gpu_layers = c.gpu_layers;
        wcscpy(options.rpc, c.rpc);
        wcscpy(options.extra_args, c.extra);
        DeleteFileW(process_file.c_str());
        uint16_t port = free_loopback_port();
        ASSERT_EQ(engine_start(&engine, engine_exe.c_str(), model.c_str(), port, options, message), 1)
            << utf8(message);
        std::string text;
        ASSERT_NE(wait_for_process_file(process_file, &text), 0u);
        std::vector<std::string> lines = lines_of(text);
        ASSERT_EQ(lines.size(), 3u);
        std::string expected = "\"" + utf8(engine_exe) + "\" --model \"" + utf8(model) +
                               "\" --alias local --host 127.0.0.1 --port " + std::to_string(port) +
                               " --ctx-size " + std::to_string(c.ctx_size) + " " + fixed_tail(c.layers);
        EXPECT_EQ(lines[1].substr(0, expected.size()), expected);
        EXPECT_EQ(tail(argv_of(lines[1]), argv_of(expected).size()), c.after) << lines[1];
        // The test engine takes --ctx-size as its context, as llama-server does.
        EXPECT_EQ(props_probe(port, nullptr).context_tokens, c.ctx_size);
        engine_release(&engine);
    }
}

TEST_F(LauncherTest, AnOverLongCommandIsRefusedBeforeAnythingStarts) {
    std::wstring model = engine_model_file(folder, L"m.gguf", {});
    // Sixteen computers of the longest names the dialog takes, and a long set of arguments.
    EngineOptions options;
    std::wstring label(63, L'h');
    std::wstring name = label + L"." + label + L"." + label + L"." + std::wstring(58, L'h');
    for (int i = 0; i < 16; ++i)
        wcscat(options.rpc, (std::wstring(i ? L"," : L"") + name + L":50052").c_str());
    wchar_t checked[engine_option_message_capacity];
    ASSERT_TRUE(engine_rpc_parse(std::wstring(options.rpc).c_str(), options.rpc, checked)) << utf8(checked);
    wcscpy(options.extra_args, L"--threads 8");
    uint16_t port = free_loopback_port();
    EXPECT_EQ(engine_start(&engine, engine_exe.c_str(), model.c_str(), port, options, message), 0);
    EXPECT_STREQ(message, L"Engine command is too long.");
    EXPECT_FALSE(engine.process);
    EXPECT_FALSE(engine.job);
    EXPECT_EQ(health_probe(port), health_no_answer);
}

TEST_F(LauncherTest, AnEngineThatRefusesItsArgumentsExitsAndIsReaped) {
    // As a llama-server built without RPC answers "--rpc".
    std::wstring process_file = folder.file(L"engine.txt");
    std::wstring model =
        engine_model_file(folder, L"m.gguf", {"process_file=" + utf8(process_file), "refuse_argument=--rpc"});
    EngineOptions options;
    wcscpy(options.rpc, L"127.0.0.1:50052");
    ASSERT_EQ(
        engine_start(&engine, engine_exe.c_str(), model.c_str(), free_loopback_port(), options, message), 1);
    DWORD id = wait_for_process_file(process_file);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(WaitForSingleObject(engine.process.get(), 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(engine.process.get(), &code));
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(engine_reap_if_exited(&engine), 1);
    EXPECT_FALSE(engine.process);
    EXPECT_FALSE(engine.job);
    EXPECT_TRUE(process_gone(id, 5000));
}

}  // namespace

TEST_F(LauncherTest, TheKeyGoesInTheEnginesEnvironmentInPlaceOfAnyInheritedOne) {
    std::wstring process_file = folder.file(L"engine.txt");
    std::wstring model = engine_model_file(folder, L"m.gguf", {"process_file=" + utf8(process_file)});
    // A key the user's environment already had must not be the one the engine takes.
    ASSERT_TRUE(SetEnvironmentVariableW(L"LLAMA_API_KEY", L"inherited-key"));
    const char key[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    uint16_t port = free_loopback_port();
    const int started =
        engine_start(&engine, engine_exe.c_str(), model.c_str(), port, defaults, message, nullptr, key);
    SetEnvironmentVariableW(L"LLAMA_API_KEY", nullptr);
    ASSERT_EQ(started, 1) << utf8(message);
    std::string text;
    ASSERT_NE(wait_for_process_file(process_file, &text), 0u);
    EXPECT_EQ(text.find(key), std::string::npos) << "the key is on the command line";
    EXPECT_EQ(lines_of(text)[1], expected_line(engine_exe, model, port));

    EXPECT_EQ(health_probe(port), health_ok) << "the health probe needs no key";
    EXPECT_EQ(props_probe(port, key).context_tokens, 4096u);
    EXPECT_EQ(props_probe(port, nullptr).context_tokens, 0u);
    EXPECT_EQ(props_probe(port, "inherited-key").context_tokens, 0u);

    qel::UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const char body[] = R"({"messages":[{"role":"user","content":"hi"}],"stream":true})";
    char error[stream_error_capacity];
    for (const char* sent : {key, static_cast<const char*>(nullptr), "inherited-key"}) {
        char* reply = nullptr;
        const int32_t status =
            stream_chat(port, sent, body, stop.get(), nullptr, nullptr, &reply, error, sizeof error);
        EXPECT_EQ(status, sent == key ? stream_complete : stream_failed) << (sent ? sent : "no key");
        EXPECT_STREQ(error,
                     sent == key ? "" : "The local engine refused the API key. Set it in Engine options.");
        free(reply);
    }
}
