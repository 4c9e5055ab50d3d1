// The first run of a new user, end to end, as one story: empty storage, the setup screen with its
// file pickers, Load, a conversation, a reply stopped halfway, a second tab, a workspace, Unload and
// close; then a second start that must bring all of it back from the storage folder.
#include <gtest/gtest.h>

#include <windows.h>

#include <tlhelp32.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/ui/chat_driver.h"
#include "tests/ui/library_driver.h"

namespace {

constexpr wchar_t text_setup_saved[] = L"Setup saved. Choose Load to start the selected model.";
constexpr wchar_t text_loaded[] = L"Model loaded. Ready.";
constexpr wchar_t text_unloaded[] = L"Model unloaded.";
constexpr wchar_t text_new_chat[] = L"New chat saved.";
constexpr wchar_t text_workspace_saved[] = L"Workspace saved.";
constexpr wchar_t hint_engine[] = L"Choose llama-server.exe from the extracted engine folder.";
constexpr wchar_t hint_done[] = L"Both files are selected. Save setup, then choose Load in the toolbar.";

constexpr char quick_reply[] = "Hello from the test engine.";
constexpr char slow_reply[] = "Once upon a time there was a model that took its time.";
const std::wstring questions[] = {L"What is a GGUF file?", L"And a projector?", L"Tell me a long story."};

DWORD parent_of(DWORD process_id) {
    qel::UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!snapshot || !Process32FirstW(snapshot.get(), &entry)) return 0;
    do {
        if (entry.th32ProcessID == process_id) return entry.th32ParentProcessID;
    } while (Process32NextW(snapshot.get(), &entry));
    return 0;
}

bool contains(const std::wstring& text, const std::wstring& part) {
    return text.find(part) != std::wstring::npos;
}

TEST(FirstRun, FromEmptyStorageToARestoredSession) {
    TempFolder local;
    // What the user has put on the computer: the test engine stands in for llama-server.exe, and two
    // model files configure it: one answers at once, the other streams a long reply slowly. The
    // first also tells who started the engine. (The slow engine keeps sending: under Wine, closing a
    // request waits for the next data, so an engine gone silent would hold a Stop for 90 s.)
    const std::wstring models = local.file(L"Models"), engine = test_binary(L"fake_engine.exe");
    const std::wstring quick = models + L"\\quick_model.gguf", slow = models + L"\\slow_model.gguf";
    const std::wstring started = local.file(L"engine-process.txt");
    ASSERT_TRUE(CreateDirectoryW(models.c_str(), nullptr));
    ASSERT_TRUE(write_file(
        quick, engine_model({std::string("reply=") + quick_reply, "process_file=" + utf8(started)})));
    ASSERT_TRUE(write_file(
        slow, engine_model({std::string("reply=") + slow_reply, "reply_repeat=50", "event_delay_ms=200"})));

    QelApp app;
    ASSERT_TRUE(app.start(local.path())) << utf8(app.failure());
    const std::wstring root = app.storage_root(), ini = app.settings_path();
    for (const wchar_t* made : {L"settings.ini", L"session.lock", L"workspaces", L"chats"})
        EXPECT_NE(GetFileAttributesW((root + L"\\" + made).c_str()), INVALID_FILE_ATTRIBUTES) << utf8(made);

    // The setup screen greets a new user; both files are chosen with the open-file dialog.
    SetupWindow setup = wait_setup(app);
    ASSERT_TRUE(setup.window && setup.hint) << "no setup screen at the first start";
    EXPECT_EQ(setup.hint_text(), hint_engine);
    ASSERT_TRUE(post_button(setup.window, 12));
    ASSERT_TRUE(choose_file(app, L"Choose the extracted llama-server.exe", engine));
    ASSERT_TRUE(post_button(setup.window, 13));
    ASSERT_TRUE(choose_file(app, L"Choose an existing GGUF model", quick));
    ASSERT_TRUE(wait_until([&] { return setup.save_enabled(); }));
    EXPECT_EQ(setup.hint_text(), hint_done);
    LogWatch saved(app);
    ASSERT_TRUE(post_button(setup.window, IDOK));
    ASSERT_TRUE(wait_gone(setup.window));
    ASSERT_TRUE(saved.wait(text_setup_saved)) << utf8(app.log());
    EXPECT_EQ(window_text(model_name_box(app)), L"quick_model.gguf");
    EXPECT_EQ(ini_text(ini, L"library", L"folder"), models);

    // Load: the engine runs as a child of qel-ai on the port typed into the toolbar.
    ASSERT_TRUE(app.set_port(std::to_wstring(free_loopback_port())));
    LogWatch loading(app);
    ASSERT_TRUE(app.command(id_load));
    ASSERT_TRUE(loading.wait(text_loaded)) << utf8(app.log());
    EXPECT_EQ(app.title(), L"qel-ai: Loaded quick model");
    std::string process_file;
    ASSERT_TRUE(read_file(started, &process_file)) << "the engine did not start";
    const DWORD engine_id = strtoul(process_file.c_str(), nullptr, 10);
    EXPECT_EQ(parent_of(engine_id), app.process_id());

    // Two exchanges.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(utf8(questions[i]));
        ASSERT_TRUE(set_text(app.control(id_input), questions[i]));
        LogWatch reply(app);
        ASSERT_TRUE(app.command(id_send));
        ASSERT_FALSE(reply.wait_prefix(L"Reply received in ").empty()) << utf8(app.log());
        EXPECT_EQ(app.text(id_input), L"") << "the sent message leaves the box";
    }
    std::wstring shown = transcript_text(app);
    for (const std::wstring& part : {questions[0], questions[1], wide(quick_reply)})
        EXPECT_TRUE(contains(shown, part)) << utf8(part) << " is not in:\n" << utf8(shown);

    // Another model, picked from the toolbar, whose reply the user stops halfway.
    LogWatch unloading(app);
    ASSERT_TRUE(app.command(id_unload));
    ASSERT_TRUE(unloading.wait(text_unloaded)) << utf8(app.log());
    qel::UniqueHandle first_engine(OpenProcess(SYNCHRONIZE, FALSE, engine_id));
    EXPECT_TRUE(!first_engine || WaitForSingleObject(first_engine.get(), ui_wait_timeout_ms) == WAIT_OBJECT_0)
        << "the engine outlived Unload";
    ASSERT_TRUE(app.post_command(id_model_button));
    ASSERT_TRUE(choose_file(app, L"Select model", slow));
    EXPECT_EQ(window_text(model_name_box(app)), L"slow_model.gguf");
    LogWatch reloading(app);
    ASSERT_TRUE(app.command(id_load));
    ASSERT_TRUE(reloading.wait(text_loaded)) << utf8(app.log());
    ASSERT_TRUE(set_text(app.control(id_input), questions[2]));
    LogWatch stopped(app);
    ASSERT_TRUE(app.command(id_send));
    std::wstring slow_text;
    for (int i = 0; i < 50; ++i)
        slow_text += wide(slow_reply);
    std::wstring partial;
    // The first words of the reply stand under the last "Assistant" label.
    ASSERT_TRUE(wait_until([&] {
        std::wstring now = transcript_text(app);
        size_t at = now.rfind(L"Assistant");
        if (at == std::wstring::npos) return false;
        at = now.find_first_not_of(L"\r\n", at + 9);
        partial = at == std::wstring::npos ? L"" : now.substr(at);
        partial.erase(partial.find_last_not_of(L"\r\n") + 1);
        return !partial.empty() && slow_text.starts_with(partial);
    })) << "no partial reply shown:\n"
        << utf8(transcript_text(app));
    ASSERT_TRUE(app.enabled(id_stop));
    ASSERT_TRUE(app.command(id_stop));
    ASSERT_FALSE(stopped.wait_prefix(L"Stopped; partial reply saved in ").empty()) << utf8(app.log());

    // A second tab, then a workspace of its own with a chat of its own.
    LogWatch more(app);
    ASSERT_TRUE(app.command(id_new));
    ASSERT_TRUE(more.wait(text_new_chat)) << utf8(app.log());
    ASSERT_TRUE(app.post_command(id_new_workspace));
    WorkspaceEditorWindow editor = wait_workspace_editor(app);
    ASSERT_TRUE(editor.window);
    ASSERT_TRUE(editor.fill(L"Travel", L"Answer as a travel agent would."));
    ASSERT_TRUE(editor.save());
    ASSERT_TRUE(wait_gone(editor.window));
    ASSERT_TRUE(more.wait(text_workspace_saved)) << utf8(app.log());
    const std::vector<std::wstring> tabs_before = read_tabs(app.control(id_tabs)).labels;
    EXPECT_EQ(tabs_before, (std::vector<std::wstring>{questions[0], L"New chat", L"New chat"}));

    ASSERT_TRUE(app.command(id_unload));
    ASSERT_TRUE(more.wait(text_unloaded)) << utf8(app.log());
    EXPECT_EQ(app.title(), L"qel-ai: Idle");
    DWORD exit_code = 99;
    ASSERT_TRUE(app.close(&exit_code));
    EXPECT_EQ(exit_code, 0u);

    // What was stored: the first chat holds three exchanges, the last one cut short.
    StoredDocument first;
    for (const std::wstring& file : list_files(root + L"\\chats", L"*.json")) {
        StoredDocument chat;
        ASSERT_TRUE(read_stored(root + L"\\chats\\" + file, &chat));
        if (!chat.messages.empty()) first = chat;
    }
    ASSERT_FALSE(first.id.empty()) << "no chat file holds the conversation";
    EXPECT_EQ(first.title, utf8(questions[0]));
    ASSERT_EQ(first.messages.size(), 6u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(first.messages[2 * i].role, "user");
        EXPECT_EQ(first.messages[2 * i].content, utf8(questions[i]));
        EXPECT_EQ(first.messages[2 * i + 1].role, "assistant");
    }
    EXPECT_EQ(first.messages[1].content, quick_reply);
    EXPECT_EQ(first.messages[3].content, quick_reply);
    // What had arrived when Stop took effect: at least what was shown, less than the whole reply.
    const std::wstring kept = wide(first.messages[5].content);
    EXPECT_TRUE(kept.starts_with(partial) && slow_text.starts_with(kept) && kept.size() < slow_text.size())
        << utf8(kept);

    // The second start: no setup screen, and everything as it was left.
    QelApp again;
    ASSERT_TRUE(again.start(local.path())) << utf8(again.failure());
    // The start-up scan of the models folder (the two files are not GGUF) reports after the setup
    // request that start-up would have posted.
    ASSERT_TRUE(wait_until([&] { return contains(again.log(), L"0 local files. 2 unreadable or skipped."); }))
        << utf8(again.log());
    EXPECT_FALSE(again.find_window(setup_window_class))
        << "the setup screen opened although both paths are usable";
    EXPECT_EQ(ini_text(ini, L"engine", L"executable"), engine);
    EXPECT_EQ(ini_text(ini, L"engine", L"model"), slow);
    EXPECT_EQ(window_text(model_name_box(again)), L"slow_model.gguf");
    const TabStrip tabs_after = read_tabs(again.control(id_tabs));
    EXPECT_EQ(tabs_after.labels, tabs_before);
    EXPECT_EQ(tabs_after.selected, 2);
    // The stored files are listed in whatever order the file system gives, so the tree is compared
    // as sets: each workspace with the titles of its chats.
    std::multiset<std::pair<std::wstring, std::multiset<std::wstring>>> tree;
    const std::vector<TreeItem> items = read_tree(again.control(id_tree));
    for (int workspace : tree_children(items, -1)) {
        std::multiset<std::wstring> titles;
        for (int chat : tree_children(items, workspace))
            titles.insert(items[static_cast<size_t>(chat)].text);
        tree.insert({items[static_cast<size_t>(workspace)].text, titles});
    }
    EXPECT_EQ(tree, (decltype(tree){{L"General", {questions[0], L"New chat"}}, {L"Travel", {L"New chat"}}}));
    EXPECT_EQ(tree_selection(items), (std::pair<std::wstring, std::wstring>{L"New chat", L"Travel"}));

    // The first tab shows the conversation read back from its file.
    ASSERT_TRUE(click_tab(again.control(id_tabs), 0));
    ASSERT_TRUE(wait_until([&] { return contains(transcript_text(again), questions[2]); }))
        << utf8(transcript_text(again));
    shown = transcript_text(again);
    for (const std::wstring& part : {questions[0], wide(quick_reply), kept})
        EXPECT_TRUE(contains(shown, part)) << utf8(part);
    ASSERT_TRUE(again.close(&exit_code));
    EXPECT_EQ(exit_code, 0u);
}

}  // namespace
