// Settings > Engine options driven from outside: what each field refuses, what settings.ini keeps,
// the command line the test engine then receives (the vision projector included), and an engine that
// refuses its options; with screenshots of the dialog at 96 and 144 dpi.
#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/library/gguf_builder.h"
#include "tests/support/test_support.h"
#include "tests/ui/chat_driver.h"
#include "tests/ui/library_driver.h"
#include "tests/ui/ui_driver.h"

namespace {

constexpr wchar_t text_loading[] = L"Loading model...";
constexpr wchar_t text_loaded[] = L"Model loaded. Ready.";
constexpr wchar_t text_unloaded[] = L"Model unloaded.";
constexpr wchar_t text_exited[] = L"Engine exited. Check the selected engine and model.";
constexpr wchar_t text_too_long[] = L"Engine command is too long.";
constexpr wchar_t text_apply[] = L"Unload and Load again to apply.";
constexpr wchar_t text_not_projector[] =
    L"The chosen file is not a vision projector. Choose the model's mmproj .gguf file.";
constexpr wchar_t projector_dialog_title[] = L"Select vision projector";
// The values are the indexes CB_SETCURSEL takes, so their order must match the rows of the
// drop-down list. The third row exists only once a file has been chosen: the tests below count two
// rows before that and three after.
enum ProjectorRow { row_automatic = 0, row_none = 1, row_file = 2 };
// A printf format whose one %s takes the GPU layers. expected_start puts it straight after the
// context size, hence the leading space. The result is compared as text, so the order and spacing
// of the arguments count too.
constexpr char fixed_arguments[] =
    " --parallel 1 --fit on --gpu-layers %s --cache-type-k q8_0 --cache-type-v q8_0 --no-webui --no-agent "
    "--no-ui-mcp-proxy --cors-origins localhost --no-cors-credentials";

// Splits the line by Windows' own quoting rules, so tests can compare arguments without caring how
// they were quoted. The loop starts at 1 to leave out the program's path. A line that cannot be
// split gives an empty list.
std::vector<std::wstring> argv_of(const std::string& line) {
    int count = 0;
    std::wstring text = wide(line);
    LPWSTR* args = CommandLineToArgvW(text.c_str(), &count);
    std::vector<std::wstring> out;
    for (int i = 1; args && i < count; ++i)
        out.push_back(args[i]);
    // CommandLineToArgvW returns the pointers and the strings in one block, so this one call frees
    // them all. It must come after the copies are made; LocalFree accepts null.
    LocalFree(args);
    return out;
}

// Holds the dialog's handle without owning it. The handle is good only while that dialog is open,
// so a test that closes it has to take a new one from open().
struct OptionsWindow {
    HWND window = nullptr;
    HWND field(int id) const { return GetDlgItem(window, id); }
    std::wstring message() const { return window_text(field(options_id_message)); }
    // Sets the four text fields in turn and stops at the first that fails. The API key and the
    // projector are left as they are, so tests set those separately.
    bool fill(const std::wstring& ctx, const std::wstring& gpu, const std::wstring& rpc,
              const std::wstring& extra) const {
        return set_text(field(options_id_ctx_size), ctx) && set_text(field(options_id_gpu_layers), gpu) &&
               set_text(field(options_id_rpc), rpc) && set_text(field(options_id_extra_args), extra);
    }
    // True means only that the click was posted, not that anything was saved. Callers then wait
    // for the result: the window goes away, or message() gives a reason.
    bool save() const { return post_button(window, IDOK); }
    HWND projector() const { return field(options_id_projector); }
    // The chosen row's text, as a drop-down list gives it.
    std::wstring projector_text() const { return window_text(projector()); }
    // The count starts at -1, so a message that brings no answer cannot pass for an empty list.
    LRESULT projector_rows() const {
        LRESULT count = -1;
        send_to(projector(), CB_GETCOUNT, 0, 0, &count);
        return count;
    }
    // CB_SETCURSEL answers with the row it selected, or CB_ERR when there is no such row. Asking
    // for row 2 in a list of two rows therefore gives false.
    bool choose_projector(ProjectorRow row) const {
        LRESULT chosen = -1;
        return send_to(projector(), CB_SETCURSEL, row, 0, &chosen) && chosen == row;
    }
    // Browse..., then `path` typed into the open-file dialog.
    bool browse_projector(const QelApp& app, const std::wstring& path) const {
        return post_button(window, options_id_projector_browse) &&
               choose_file(app, projector_dialog_title, path);
    }
};

// The smallest file these tests use as a projector: just the two metadata strings. The files that
// must not count as projectors say "llama" as their architecture and give no type.
std::string projector_gguf() {
    return GgufBuilder().string("general.architecture", "clip").string("general.type", "mmproj").bytes();
}

// Gives each test its own folder, program and port. A test calls start() first, since the other
// helpers need the running program and the port it sets. Saving through a helper that waits for
// the dialog to close also needs the engine unloaded.
class EngineOptionsTest : public testing::Test {
protected:
    std::wstring process_file() const { return local.file(L"engine.txt"); }

    // The test engine's settings travel inside the model file it is given; process_file tells it
    // where to write its process id and command line. A failed ASSERT here ends only this helper,
    // not the test that called it.
    void start(std::vector<std::string> engine_settings = {}) {
        engine_settings.push_back("process_file=" + utf8(process_file()));
        std::wstring model = local.file(L"tiny.gguf");
        ASSERT_TRUE(write_file(model, engine_model(engine_settings)));
        // Only the executable and the model are written. The other engine keys stay absent, which
        // lets a later test prove that a refused dialog saved nothing.
        ASSERT_TRUE(write_settings(local.path(), {{L"engine", L"executable", test_binary(L"fake_engine.exe")},
                                                  {L"engine", L"model", model}}));
        ASSERT_TRUE(app.start(local.path())) << utf8(app.failure());
        // Kept in the member because expected_start writes the same number into the command line
        // it expects.
        port = free_loopback_port();
        ASSERT_TRUE(app.set_port(std::to_wstring(port)));
    }

    // Uses EXPECT rather than ASSERT because a gtest ASSERT cannot be used in a function that
    // returns a value. If the dialog does not appear, the failure is recorded and the returned
    // window is null.
    OptionsWindow open() {
        EXPECT_TRUE(app.post_command(id_engine_options));
        OptionsWindow options{app.wait_window(engine_options_class)};
        EXPECT_TRUE(options.window) << "the dialog did not open";
        return options;
    }

    // Loads, and gives the command line the engine received.
    std::string load() {
        // The file of an earlier load would satisfy the wait below at once and give the old
        // command line. On a first load there is nothing to delete, so the result is ignored.
        DeleteFileW(process_file().c_str());
        // Made before the command is sent, so that a line logged at once is not missed.
        LogWatch watch(app);
        EXPECT_TRUE(app.command(id_load));
        EXPECT_TRUE(watch.wait(text_loading)) << utf8(app.log());
        std::string text;
        // The process id is on the first line and the command line on the second. Two different
        // line breaks mean the second line is complete: with "123\n" both searches give 3 and the
        // wait goes on. With no line break both give npos, which are equal as well.
        EXPECT_TRUE(wait_until(
            [&] { return read_file(process_file(), &text) && text.find('\n') != text.rfind('\n'); }));
        size_t first = text.find('\n');
        // Takes what lies between the first two line breaks: for "12\nab\n" they are at 2 and 5,
        // so it takes 5 - 2 - 1 = 2 characters, "ab". If the wait ran out with no line break, npos
        // + 1 wraps to 0 and the whole text comes back, so substr does not throw.
        return text.substr(first + 1, text.find('\n', first + 1) - first - 1);
    }

    // The engine's arguments after the fixed ones of the default options.
    std::vector<std::wstring> after_fixed(const std::string& line) const {
        // Only the number of default arguments matters here: that many are dropped from the front
        // without being compared. The default line itself thus gives an empty list. Tests that
        // care about the front part compare it with expected_start.
        std::vector<std::wstring> args = argv_of(line), fixed = argv_of(expected_start(4096, "auto"));
        // A shorter line would put the start of the range past its end. The text returned instead
        // matches no list a test expects, so the comparison fails visibly.
        if (args.size() < fixed.size()) return {L"(too few)"};
        return {args.begin() + static_cast<ptrdiff_t>(fixed.size()), args.end()};
    }

    // Call it only with no engine running. While one runs, a save leaves the dialog open with the
    // advice to load again, and the wait for it to close would fail.
    void save_projector(ProjectorRow row) {
        OptionsWindow options = open();
        ASSERT_TRUE(options.choose_projector(row));
        ASSERT_TRUE(options.save());
        ASSERT_TRUE(wait_gone(options.window)) << utf8(options.message());
    }

    // Returns once the log tells of the unload, so the next save or load does not overlap with the
    // engine that is ending.
    void unload() {
        LogWatch watch(app);
        ASSERT_TRUE(app.command(id_unload));
        ASSERT_TRUE(watch.wait(text_unloaded));
    }

    // The exact text the engine should receive, with both paths in quotes. It uses the port from
    // start(), so it is right only after that. Options such as --rpc and --mmproj come after this
    // text.
    std::string expected_start(uint32_t ctx, const char* layers) const {
        char fixed[512];
        snprintf(fixed, sizeof fixed, fixed_arguments, layers);
        return "\"" + utf8(test_binary(L"fake_engine.exe")) + "\" --model \"" +
               utf8(local.file(L"tiny.gguf")) + "\" --alias local --host 127.0.0.1 --port " +
               std::to_string(port) + " --ctx-size " + std::to_string(ctx) + fixed;
    }

    TempFolder local;  // declared first: removed after the program has ended
    QelApp app;
    uint16_t port = 0;
};

// Checks the default command line first, then takes each set of options through the whole round:
// dialog, settings.ini, engine and dialog again. Each pass ends unloaded, because the next save
// expects the dialog to close.
TEST_F(EngineOptionsTest, SavedOptionsReachTheEngineAtLoad) {
    start();
    // The defaults: exactly the usual command line.
    EXPECT_EQ(load(), expected_start(4096, "auto"));
    ASSERT_TRUE(wait_until(
        [&] { return generation_hint(app).find(L"Context: 4,096 tokens.") != std::wstring::npos; }));
    unload();

    // The first four members are typed into the dialog and the rest are what must come of them. In
    // the second case two lines with a trailing line break become one comma-separated value with
    // no empty entry. In the third the ini file keeps the quotes as typed, while the engine
    // receives them resolved, as in say "hi".
    struct Case {
        const wchar_t *ctx, *gpu, *rpc, *extra;
        uint32_t ctx_size;
        const char* layers;
        const wchar_t* ini_rpc;
        std::vector<std::wstring> after;  // the engine's arguments after the fixed ones
    } cases[] = {
        {L"32768", L"all", L"", L"", 32768, "all", L"", {}},
        {L"8192",
         L"0",
         L"127.0.0.1:50052\r\n[::1]:50053\r\n",
         L"",
         8192,
         "0",
         L"127.0.0.1:50052,[::1]:50053",
         {L"--rpc", L"127.0.0.1:50052,[::1]:50053"}},
        {L"4096",
         L"auto",
         L"",
         L"--threads 4 --chat-template-file \"C:\\My Templates\\chat.jinja\" --system-prompt-file \"say "
         L"\\\"hi\\\"\"",
         4096,
         "auto",
         L"",
         {L"--threads", L"4", L"--chat-template-file", L"C:\\My Templates\\chat.jinja",
          L"--system-prompt-file", L"say \"hi\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.ctx) + " " + utf8(c.gpu) + " " + utf8(c.extra));
        OptionsWindow options = open();
        ASSERT_TRUE(options.fill(c.ctx, c.gpu, c.rpc, c.extra));
        ASSERT_TRUE(options.save());
        ASSERT_TRUE(wait_gone(options.window)) << utf8(options.message());
        EXPECT_EQ(ini_text(app.settings_path(), L"engine", L"ctx_size"), std::to_wstring(c.ctx_size));
        EXPECT_EQ(ini_text(app.settings_path(), L"engine", L"gpu_layers"), wide(c.layers));
        EXPECT_EQ(ini_text(app.settings_path(), L"engine", L"rpc"), c.ini_rpc);
        EXPECT_EQ(ini_text(app.settings_path(), L"engine", L"extra_args"), c.extra);

        std::string line = load();
        std::string start = expected_start(c.ctx_size, c.layers);
        // The fixed part is compared as text; what follows is compared below as parsed arguments,
        // so its quoting may take any equivalent form.
        EXPECT_EQ(line.substr(0, start.size()), start);
        std::vector<std::wstring> args = argv_of(line), fixed = argv_of(start);
        // Has to be an ASSERT: with fewer arguments than the fixed part, the range built next
        // would start beyond its end.
        ASSERT_GE(args.size(), fixed.size());
        EXPECT_EQ(std::vector<std::wstring>(args.begin() + static_cast<ptrdiff_t>(fixed.size()), args.end()),
                  c.after);
        // The context figure is the engine's own, so it follows the setting.
        EXPECT_TRUE(wait_until([&] {
            // Only the thousands are looked for, up to the separator: 32768 / 1000 gives "Context:
            // 32," and 8192 gives "Context: 8,".
            return generation_hint(app).find(L"Context: " + std::to_wstring(c.ctx_size / 1000) + L",") !=
                   std::wstring::npos;
        })) << utf8(generation_hint(app));
        unload();

        // The dialog shows what was saved, the computers one a line.
        options = open();
        EXPECT_EQ(window_text(options.field(options_id_ctx_size)), std::to_wstring(c.ctx_size));
        EXPECT_EQ(window_text(options.field(options_id_gpu_layers)), wide(c.layers));
        std::wstring rpc_lines = c.ini_rpc;
        // Turns the stored form back into the one shown, one computer a line. The loop ends
        // because the text put in holds no comma; there is no line break after the last entry.
        for (size_t at; (at = rpc_lines.find(L',')) != std::wstring::npos;)
            rpc_lines.replace(at, 1, L"\r\n");
        EXPECT_EQ(window_text(options.field(options_id_rpc)), rpc_lines);
        EXPECT_EQ(window_text(options.field(options_id_extra_args)), c.extra);
        ASSERT_TRUE(post_button(options.window, IDCANCEL));
        ASSERT_TRUE(wait_gone(options.window));
    }
}

// One dialog stays open through all the refusals, which also shows that a refused save can be
// corrected and tried again. The main window must be disabled meanwhile and enabled again once the
// dialog is cancelled.
TEST_F(EngineOptionsTest, ARefusedFieldKeepsTheDialogOpenWithItsReason) {
    start();
    OptionsWindow options = open();
    EXPECT_EQ(window_text(options.window), L"qel-ai Engine options");
    EXPECT_EQ(window_text(options.field(options_id_ctx_size)), L"4096");
    EXPECT_EQ(window_text(options.field(options_id_gpu_layers)), L"auto");
    EXPECT_FALSE(IsWindowEnabled(app.window()));
    // Each row has a single wrong field, so the message and the focus can point to only one place.
    // The numbers lie just outside the limits: 511 and 262145 for 512 to 262144, 1000 for 0 to
    // 999, and port 0. The last rows show that an option is named without its value, whether a
    // space or an equals sign follows it.
    struct Case {
        const wchar_t *ctx, *gpu, *rpc, *extra;
        int field;
        const wchar_t* message;
    } cases[] = {
        {L"511", L"auto", L"", L"", options_id_ctx_size, L"Enter a context size from 512 to 262144 tokens."},
        {L"262145", L"auto", L"", L"", options_id_ctx_size,
         L"Enter a context size from 512 to 262144 tokens."},
        {L"4096", L"most", L"", L"", options_id_gpu_layers,
         L"Enter auto, all, or a number of GPU layers from 0 to 999."},
        {L"4096", L"1000", L"", L"", options_id_gpu_layers,
         L"Enter auto, all, or a number of GPU layers from 0 to 999."},
        {L"4096", L"auto", L"helper:50052\r\nhelper", L"", options_id_rpc,
         L"Other computers, line 2: enter host:port with a port from 1 to 65535."},
        {L"4096", L"auto", L"[::1]:0", L"", options_id_rpc,
         L"Other computers, line 1: enter host:port with a port from 1 to 65535."},
        {L"4096", L"auto", L"", L"--threads 4 --port 9000", options_id_extra_args,
         L"Extra engine arguments cannot set --port; qel-ai sets it."},
        {L"4096", L"auto", L"", L"--host=0.0.0.0", options_id_extra_args,
         L"Extra engine arguments cannot set --host; qel-ai sets it."},
        {L"4096", L"auto", L"", L"-m other.gguf", options_id_extra_args,
         L"Extra engine arguments cannot set -m; qel-ai sets it."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.message));
        ASSERT_TRUE(options.fill(c.ctx, c.gpu, c.rpc, c.extra));
        ASSERT_TRUE(options.save());
        ASSERT_TRUE(wait_until([&] { return options.message() == c.message; })) << utf8(options.message());
        EXPECT_TRUE(IsWindowVisible(options.window));
        // The focus goes to the refused field, so the user can correct it at once.
        EXPECT_EQ(focus_of(options.window), options.field(c.field));
    }
    std::wstring many;
    // Seventeen valid entries, one more than allowed, so the number of computers is the only thing
    // to refuse.
    for (int i = 0; i < 17; ++i)
        many += L"helper" + std::to_wstring(i) + L":50052\r\n";
    ASSERT_TRUE(options.fill(L"4096", L"auto", many, L""));
    ASSERT_TRUE(options.save());
    EXPECT_TRUE(wait_until([&] { return options.message() == L"Enter at most 16 other computers."; }));
    // Nothing was saved.
    EXPECT_EQ(ini_text(app.settings_path(), L"engine", L"ctx_size"), L"<absent>");

    ASSERT_TRUE(post_button(options.window, IDCANCEL));
    ASSERT_TRUE(wait_gone(options.window));
    EXPECT_TRUE(IsWindowEnabled(app.window()));
    EXPECT_EQ(ini_text(app.settings_path(), L"engine", L"ctx_size"), L"<absent>");
}

// With an engine running, a save is written at once but reaches the engine only at the next Load.
// The dialog therefore stays open to say so, unlike a save with nothing loaded.
TEST_F(EngineOptionsTest, SavingWhileAnEngineRunsSaysToLoadAgain) {
    start();
    EXPECT_EQ(load(), expected_start(4096, "auto"));
    OptionsWindow options = open();
    ASSERT_TRUE(options.fill(L"16384", L"auto", L"", L""));
    ASSERT_TRUE(options.save());
    ASSERT_TRUE(wait_until([&] { return options.message() == text_apply; })) << utf8(options.message());
    // The same button, still IDCANCEL, now reads Close, since there is nothing left to cancel.
    EXPECT_EQ(window_text(options.field(IDCANCEL)), L"Close");
    EXPECT_EQ(ini_text(app.settings_path(), L"engine", L"ctx_size"), L"16384");
    ASSERT_TRUE(post_button(options.window, IDCANCEL));
    ASSERT_TRUE(wait_gone(options.window));
    // The running engine keeps its context until it is loaded again.
    EXPECT_TRUE(wait_until(
        [&] { return generation_hint(app).find(L"Context: 4,096 tokens.") != std::wstring::npos; }));
    unload();
    // The new size appears only here, after the unload: the command line is built afresh at each
    // Load.
    EXPECT_EQ(load(), expected_start(16384, "auto"));
}

// Every field is acceptable by itself, so the dialog saves and closes. Only Load, which joins them
// into one command, finds it too long.
TEST_F(EngineOptionsTest, AnOverLongCommandIsRefusedAtLoad) {
    start();
    // 63 characters is the longest label a DNS name allows. Three of them with their dots and 58
    // more make a name of 250 characters, or 256 with the port. Sixteen such entries, the most the
    // dialog takes, come to 4,111 characters when joined by commas.
    std::wstring label(63, L'h');
    std::wstring rpc;
    for (int i = 0; i < 16; ++i)
        rpc += label + L"." + label + L"." + label + L"." + std::wstring(58, L'h') + L":50052\r\n";
    OptionsWindow options = open();
    ASSERT_TRUE(options.fill(L"4096", L"auto", rpc, L"--threads 4"));
    ASSERT_TRUE(options.save());
    ASSERT_TRUE(wait_gone(options.window)) << utf8(options.message());
    LogWatch watch(app);
    ASSERT_TRUE(app.command(id_load));
    EXPECT_TRUE(watch.wait(text_too_long)) << utf8(app.log());
    // Load can be used again and Unload cannot, the state of a program with no engine.
    EXPECT_TRUE(app.enabled(id_load));
    EXPECT_FALSE(app.enabled(id_unload));
}

// The engine starts and then ends by itself, so the log must show the loading line followed by the
// exit line. The loaded line must not appear at all.
TEST_F(EngineOptionsTest, AnEngineThatRefusesItsOptionsIsAnEngineThatExited) {
    // As a llama-server built without RPC answers --rpc.
    start({"refuse_argument=--rpc"});
    OptionsWindow options = open();
    ASSERT_TRUE(options.fill(L"4096", L"auto", L"127.0.0.1:50052", L""));
    ASSERT_TRUE(options.save());
    ASSERT_TRUE(wait_gone(options.window));
    LogWatch watch(app);
    ASSERT_TRUE(app.command(id_load));
    ASSERT_TRUE(watch.wait(text_loading));
    EXPECT_TRUE(watch.wait(text_exited)) << utf8(app.log());
    std::string text;
    ASSERT_TRUE(read_file(process_file(), &text));
    // strtoul stops at the line break after the first line, so the command line that follows does
    // no harm.
    DWORD engine_id = static_cast<DWORD>(strtoul(text.c_str(), nullptr, 10));
    // Null usually means the process is already gone, which is what the test wants. An ended
    // process can still be opened while someone holds a handle to it, so in that case its state
    // decides.
    HANDLE engine = OpenProcess(SYNCHRONIZE, FALSE, engine_id);
    if (engine) {
        // A timeout of 0 only asks: a process handle is signalled once the process has ended, and
        // a running one gives WAIT_TIMEOUT.
        EXPECT_EQ(WaitForSingleObject(engine, 0), WAIT_OBJECT_0) << "the engine is still running";
        CloseHandle(engine);
    }
    EXPECT_TRUE(app.enabled(id_load));
    EXPECT_FALSE(app.enabled(id_unload));
    const std::vector<std::wstring> lines = app.log_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::wstring(text_loaded)), 0);
}

// Goes through the projector setting in three steps: found automatically, switched off, and
// automatic again with nothing to find. Each change is saved after an unload, as save_projector
// needs.
TEST_F(EngineOptionsTest, AutomaticPassesTheProjectorFoundBesideTheModel) {
    // Beside the model tiny.gguf: its own projector, another model's, and a model named like it.
    const std::wstring own = local.file(L"mmproj-tiny-f16.gguf"),
                       other = local.file(L"mmproj-other-f16.gguf");
    ASSERT_TRUE(write_file(own, projector_gguf()));
    ASSERT_TRUE(write_file(other, projector_gguf()));
    ASSERT_TRUE(write_file(local.file(L"tiny-vision.gguf"),
                           GgufBuilder().string("general.architecture", "llama").bytes()));
    start();
    // Exactly one projector is passed, the one named after tiny.gguf, and by its full path.
    EXPECT_EQ(after_fixed(load()), (std::vector<std::wstring>{L"--mmproj", own}));
    unload();

    // None passes nothing, though there is one.
    OptionsWindow options = open();
    EXPECT_EQ(options.projector_text(), L"Automatic");
    // Automatic and None only: a projector that was found, not chosen, gets no row of its own.
    EXPECT_EQ(options.projector_rows(), 2);
    ASSERT_TRUE(post_button(options.window, IDCANCEL));
    ASSERT_TRUE(wait_gone(options.window));
    save_projector(row_none);
    EXPECT_EQ(ini_text(app.settings_path(), L"engine", L"mmproj"), L"none");
    EXPECT_EQ(after_fixed(load()), std::vector<std::wstring>{});
    unload();

    // Automatic with no projector left beside the model passes nothing.
    save_projector(row_automatic);
    EXPECT_EQ(ini_text(app.settings_path(), L"engine", L"mmproj"), L"auto");
    // tiny-vision.gguf stays in the folder, so the load below also shows that a model is not
    // passed as a projector for want of a better one.
    ASSERT_TRUE(DeleteFileW(own.c_str()));
    ASSERT_TRUE(DeleteFileW(other.c_str()));
    EXPECT_EQ(after_fixed(load()), std::vector<std::wstring>{});
}

// Follows a chosen file from the open-file dialog to settings.ini, back into the dialog and on to
// the engine, and then through a load after the file is deleted.
TEST_F(EngineOptionsTest, AChosenProjectorIsKeptAndOneThatHasGoneIsNamedAtLoad) {
    start();
    // The space in the name matters: without quotes around the path the engine would receive two
    // arguments. The check of the raw line below looks for those quotes.
    const std::wstring folder = local.file(L"Other Folder");
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    const std::wstring chosen = folder + L"\\mmproj-vision-f16.gguf", model = folder + L"\\vision.gguf";
    ASSERT_TRUE(write_file(chosen, projector_gguf()));
    ASSERT_TRUE(write_file(model, GgufBuilder().string("general.architecture", "llama").bytes()));

    // A model is no projector: refused, and the choice stays as it was.
    OptionsWindow options = open();
    ASSERT_TRUE(options.browse_projector(app, model));
    EXPECT_TRUE(wait_until([&] { return options.message() == text_not_projector; }))
        << utf8(options.message());
    EXPECT_EQ(options.projector_text(), L"Automatic");
    EXPECT_EQ(options.projector_rows(), 2);
    ASSERT_TRUE(options.browse_projector(app, chosen));
    EXPECT_TRUE(wait_until([&] { return options.projector_text() == chosen; }))
        << utf8(options.projector_text());
    // The reason given for the refused model must be cleared once a proper file is chosen.
    EXPECT_EQ(options.message(), L"");
    ASSERT_TRUE(options.save());
    ASSERT_TRUE(wait_gone(options.window)) << utf8(options.message());
    EXPECT_EQ(ini_text(app.settings_path(), L"engine", L"mmproj"), chosen);

    // Opened again, the file is among the choices and chosen; Automatic and None are still there.
    options = open();
    EXPECT_EQ(options.projector_text(), chosen);
    EXPECT_EQ(options.projector_rows(), 3);
    ASSERT_TRUE(post_button(options.window, IDCANCEL));
    ASSERT_TRUE(wait_gone(options.window));
    std::string line = load();
    EXPECT_NE(line.find(" --mmproj \"" + utf8(chosen) + "\""), std::string::npos) << line;
    EXPECT_EQ(after_fixed(line), (std::vector<std::wstring>{L"--mmproj", chosen}));
    unload();

    // Gone by the next Load: named, and the model loads without it.
    ASSERT_TRUE(DeleteFileW(chosen.c_str()));
    // Made before load(), which keeps a watch of its own, so the warning is caught wherever it
    // falls during the load.
    LogWatch watch(app);
    EXPECT_EQ(after_fixed(load()), std::vector<std::wstring>{});
    EXPECT_TRUE(
        watch.wait(L"The vision projector was not found: " + chosen + L". The model loads without it."))
        << utf8(app.log());
    EXPECT_TRUE(watch.wait(text_loaded)) << utf8(app.log());
    // The missing file changes only this load; the user's choice stays in settings.ini.
    EXPECT_EQ(ini_text(app.settings_path(), L"engine", L"mmproj"), chosen);
}

// --- The engine's key ----------------------------------------------------------------------------

constexpr wchar_t text_key_refused[] = L"The local engine refused the API key. Set it in Engine options.";
// Used as the start of a log line, not the whole of it: send_and_wait matches by prefix.
constexpr wchar_t text_reply_received[] = L"Reply received";
constexpr wchar_t text_connected[] = L"qel-ai: Connected";
constexpr char reply_text[] = "Hello from the test engine.";

// A chat request as another program on the computer could send it, without any key.
std::string keyless_request() {
    // The Content-Length is taken from this text, 45 bytes as it stands, so the body can be
    // changed without touching the headers.
    const std::string body = R"({"messages":[{"role":"user","content":"hi"}]})";
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The bearer keys of the recorded requests, one for each request ("" for none).
std::vector<std::string> bearers(const std::vector<RecordedRequest>& requests) {
    // Keeps the order and number of the requests, so keys[i] belongs to requests[i]; own_key
    // relies on that. "Bearer " is 7 characters, which substr(7) removes. Another scheme gets a
    // marker in front, so it cannot be taken for a key or for none.
    std::vector<std::string> keys;
    for (const RecordedRequest& r : requests) {
        const std::string* header = r.header("Authorization");
        keys.push_back(!header                          ? ""
                       : header->starts_with("Bearer ") ? header->substr(7)
                                                        : "(not bearer) " + *header);
    }
    return keys;
}

// Capitals A to F do not pass. An empty text does, as all_of is true for nothing, so own_key
// checks the length as well.
bool lowercase_hex(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Adds to the options tests what is needed to see which key each request carried. The record file
// is filled only when start() is given a "record=" setting with its path.
class EngineKeyTest : public EngineOptionsTest {
protected:
    std::wstring record_file() const { return local.file(L"record.txt"); }

    // Types a message, sends it, and waits for a log line that starts with `expected`.
    testing::AssertionResult send_and_wait(const std::wstring& text, const std::wstring& expected) {
        // The watch comes before the message is sent, because the log may already hold the same
        // line from an earlier message.
        LogWatch watch(app);
        if (!type_message(app, text) || !app.command(id_send))
            return testing::AssertionFailure() << "cannot send";
        // An empty result means no such line came in time. The log goes into the result, so the
        // caller's ASSERT_TRUE shows what was logged instead.
        if (watch.wait_prefix(expected).empty()) return testing::AssertionFailure() << utf8(app.log());
        return testing::AssertionSuccess();
    }

    // The own engine's key as its chat requests carried it: every request but the health probe's
    // carries the one key, of 64 lowercase hexadecimal characters.
    std::string own_key(const std::vector<RecordedRequest>& requests) {
        std::string key;
        const std::vector<std::string> keys = bearers(requests);
        for (size_t i = 0; i < requests.size(); ++i) {
            SCOPED_TRACE(requests[i].method + " " + requests[i].path);
            if (requests[i].path == "/health") {
                // The health probe must carry no key at all.
                EXPECT_EQ(keys[i], "");
                continue;
            }
            // The first request that is not a health probe sets the key and the later ones must
            // match it. If nothing but probes was recorded, the key stays empty and the length
            // check below fails.
            if (key.empty()) key = keys[i];
            EXPECT_EQ(keys[i], key);
        }
        EXPECT_EQ(key.size(), 64u);
        EXPECT_TRUE(lowercase_hex(key)) << key;
        return key;
    }

    // settings.ini as the program writes it, in UTF-16.
    std::wstring settings_text() const {
        std::string bytes;
        EXPECT_TRUE(read_file(app.settings_path(), &bytes));
        // wchar_t is two bytes on Windows, so the byte count is halved. The text is only searched,
        // so a byte order mark at its start would not matter.
        return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
    }
};

// Loads twice to compare the keys. On each pass the key is learned from the recorded requests, and
// then looked for in the places where it must not appear.
TEST_F(EngineKeyTest, EachLoadGivesTheEngineAKeyThatOnlyTheWindowSends) {
    start({"record=" + utf8(record_file())});
    std::string keys[2];
    for (size_t load_count = 0; load_count < 2; ++load_count) {
        SCOPED_TRACE(load_count);
        std::string& key = keys[load_count];
        // Without this the second pass would read the first load's requests too, and own_key would
        // find two different keys.
        DeleteFileW(record_file().c_str());
        const std::string line = load();
        // load() returns as soon as the engine has reported its command line, which may be before
        // the model is ready. On the second pass the log already holds one such line from the
        // first, hence the count.
        ASSERT_FALSE(wait_log_starting(app, text_loaded, load_count).empty()) << utf8(app.log());
        // The context comes from /props, which needs the key.
        EXPECT_TRUE(wait_until(
            [&] { return generation_hint(app).find(L"Context: 4,096 tokens.") != std::wstring::npos; }));
        ASSERT_TRUE(send_and_wait(L"Is anyone else listening?", text_reply_received));
        EXPECT_NE(transcript_text(app).find(wide(reply_text)), std::wstring::npos);

        // Read before the keyless request is sent. The engine records refused requests as well,
        // and one without a key would fail the check that all carry the same.
        key = own_key(read_recorded_requests(record_file()));
        // Searching for an empty text succeeds at position 0, so without this stop the three
        // searches below would report a leaked key that does not exist.
        ASSERT_FALSE(key.empty());
        const std::string refused = loopback_exchange(port, keyless_request());
        EXPECT_TRUE(refused.starts_with("HTTP/1.1 401 ")) << refused;
        EXPECT_NE(refused.find("Invalid API Key"), std::string::npos) << refused;
        EXPECT_EQ(line.find(key), std::string::npos) << "the key is on the command line";
        EXPECT_EQ(settings_text().find(wide(key)), std::wstring::npos) << "the key is in settings.ini";
        EXPECT_EQ(app.log().find(wide(key)), std::wstring::npos) << "the key is in the log";
        unload();
    }
    EXPECT_NE(keys[0], keys[1]) << "a second Load kept the key";
}

// The engine here is started by the test, not by the program, so its key has to be typed in. The
// test covers no key, the right key, a restart, a wrong key, an emptied field and keys the dialog
// refuses.
TEST_F(EngineKeyTest, AnExternalEnginesKeyIsKeptEncryptedAndAWrongOneIsNamed) {
    const std::string secret = "ext3rnal-K3y/with+punctuation";
    FakeEngine external;
    ASSERT_TRUE(external.start({"api_key=" + secret})) << external.output();
    start();
    // Replaces the port start() chose, so the program talks to the external engine; no Load is
    // needed.
    ASSERT_TRUE(app.set_port(std::to_wstring(external.port())));
    ASSERT_TRUE(app.wait_title(text_connected)) << utf8(app.title());
    ASSERT_TRUE(send_and_wait(L"First try", text_key_refused));

    // Set in Engine options, it goes with the next request and survives a restart.
    OptionsWindow options = open();
    EXPECT_EQ(window_text(options.field(options_id_api_key)), L"");
    // The spaces around the key must be trimmed: the engine is later shown to have received the
    // key without them.
    ASSERT_TRUE(set_text(options.field(options_id_api_key), L"  " + wide(secret) + L" "));
    ASSERT_TRUE(options.save());
    ASSERT_TRUE(wait_gone(options.window)) << utf8(options.message());
    const std::wstring stored = ini_text(app.settings_path(), L"engine", L"api_key");
    // The key has 29 characters, which plain Base64 would turn into 40. More than 100 shows that
    // something larger was stored.
    EXPECT_GT(stored.size(), 100u) << utf8(stored);
    EXPECT_EQ(stored.find(wide(secret)), std::wstring::npos);
    DWORD length = 0;
    // Called with no buffer, the function only gives the length needed; the second call then fills
    // a buffer of that size.
    ASSERT_TRUE(
        CryptStringToBinaryW(stored.c_str(), 0, CRYPT_STRING_BASE64, nullptr, &length, nullptr, nullptr));
    std::string sealed(length, '\0');
    ASSERT_TRUE(CryptStringToBinaryW(stored.c_str(), 0, CRYPT_STRING_BASE64,
                                     reinterpret_cast<BYTE*>(sealed.data()), &length, nullptr, nullptr));
    // The search has to be made in the decoded bytes, because Base64 alone would hide a key that
    // was not encrypted.
    EXPECT_EQ(sealed.find(secret), std::string::npos) << "stored in the clear";
    EXPECT_EQ(settings_text().find(wide(secret)), std::wstring::npos);

    ASSERT_TRUE(send_and_wait(L"Second try", text_reply_received));
    // The first pass checks the request just sent by the running program. The second closes and
    // starts it again with the same folder, so the key can only come from what was stored.
    for (int restart = 0; restart < 2; ++restart) {
        if (restart) {
            DWORD exit_code = 99;
            ASSERT_TRUE(app.close(&exit_code));
            ASSERT_TRUE(app.start(local.path())) << utf8(app.failure());
            ASSERT_TRUE(app.set_port(std::to_wstring(external.port())));
            ASSERT_TRUE(app.wait_title(text_connected));
            ASSERT_TRUE(send_and_wait(L"After a restart", text_reply_received));
        }
        const std::vector<std::string> keys = bearers(external.requests());
        ASSERT_FALSE(keys.empty());
        // The last request is the one that counts, since the first try, sent before the key was
        // set, is in the list too.
        EXPECT_EQ(keys.back(), secret);
    }
    EXPECT_EQ(app.log().find(wide(secret)), std::wstring::npos) << "the key is in the log";

    // A wrong key is named as such; an emptied field sends none.
    for (const std::wstring& typed : {std::wstring(L"not-the-key"), std::wstring()}) {
        OptionsWindow wrong = open();
        // The field shows what the previous step saved: the right key on the first pass, the wrong
        // one on the second.
        EXPECT_EQ(window_text(wrong.field(options_id_api_key)),
                  typed.empty() ? L"not-the-key" : wide(secret));
        ASSERT_TRUE(set_text(wrong.field(options_id_api_key), typed));
        ASSERT_TRUE(wrong.save());
        ASSERT_TRUE(wait_gone(wrong.window)) << utf8(wrong.message());
        ASSERT_TRUE(send_and_wait(L"Third try", text_key_refused));
        // For the emptied field this expects "", which is how bearers() shows a request without
        // the header.
        EXPECT_EQ(bearers(external.requests()).back(), utf8(typed));
    }
    // An emptied key leaves an empty value.
    EXPECT_EQ(ini_text(app.settings_path(), L"engine", L"api_key"), L"");

    // A key with a space, or longer than 256 characters, is refused in the dialog.
    OptionsWindow refused = open();
    // One key breaks the rule on characters with its inner space, the other the rule on length,
    // 257 against 256. Neither may close the dialog.
    for (const std::wstring& typed : {std::wstring(L"two words"), std::wstring(257, L'k')}) {
        ASSERT_TRUE(set_text(refused.field(options_id_api_key), typed));
        ASSERT_TRUE(refused.save());
        EXPECT_TRUE(wait_until([&] {
            return refused.message() ==
                   L"The API key can have at most 256 characters: letters, digits and punctuation, no "
                   L"spaces.";
        })) << utf8(refused.message());
    }
    ASSERT_TRUE(post_button(refused.window, IDCANCEL));
    ASSERT_TRUE(wait_gone(refused.window));
}

class EngineOptionsScreenshots : public EngineOptionsTest {
protected:
    void shoot(DWORD dpi) {
        // Set before start(), so the program and its dialog are created under the wanted dpi. It
        // has to stay in place until the picture is taken.
        ScreenDpiOverride override(dpi);
        ASSERT_TRUE(override.applied());
        start();
        OptionsWindow options = open();
        ASSERT_TRUE(
            options.fill(L"32768", L"all", L"192.168.1.20:50052\r\n192.168.1.21:50052", L"--threads 8"));
        ASSERT_TRUE(set_text(options.field(options_id_api_key), L"example-key"));
        RECT frame{};
        GetWindowRect(options.window, &frame);
        // The least height grows with the dpi: 492 pixels at 96, and 492 * 144 / 96 = 738 at 144.
        // If the rectangle could not be read, the zeroed frame has height 0 and the check fails.
        EXPECT_GT(frame.bottom - frame.top, MulDiv(492, static_cast<int>(dpi), 96))
            << "the dialog follows the dpi";
        Picture picture;
        ASSERT_TRUE(capture_window(options.window, &picture));
        EXPECT_TRUE(write_png(
            screenshot_path((L"dialog-engine-options-" + std::to_wstring(dpi) + L"dpi.png").c_str()),
            picture));
        // Cancelled, as the values were typed in only for the picture.
        ASSERT_TRUE(post_button(options.window, IDCANCEL));
        ASSERT_TRUE(wait_gone(options.window));
    }
};

TEST_F(EngineOptionsScreenshots, At96Dpi) {
    shoot(96);
}

TEST_F(EngineOptionsScreenshots, At144Dpi) {
    shoot(144);
}

}  // namespace
