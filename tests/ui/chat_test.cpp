// Conversations in the real qel-ai window, driven from outside against the test engine: a reply
// growing in the transcript and then stored, stopped, failed or refused; drafts; closing during a
// reply; the tab strip, the Workspace Explorer tree and the session they leave for the next start.
// Screenshots of a streaming reply and of a full tab strip go to build/screenshots.
#include <gtest/gtest.h>

#include <windows.h>

#include <shlobj.h>

#include <algorithm>
#include <cwctype>
#include <functional>
#include <string>
#include <vector>

#include "app/ui/chats/chats_rules.h"
#include "tests/fake_engine/tokens.h"
#include "tests/support/test_support.h"
#include "tests/ui/chat_driver.h"
#include "tests/ui/library_driver.h"
#include "tests/ui/ui_driver.h"

namespace {

constexpr wchar_t title_connected[] = L"qel-ai: Connected";
constexpr wchar_t title_working[] = L"qel-ai: Working";

constexpr wchar_t text_waiting[] = L"Waiting for reply...";
constexpr wchar_t text_received[] = L"Reply received";
constexpr wchar_t text_partial_saved[] = L"Stopped; partial reply saved";
constexpr wchar_t text_stopped_kept[] = L"Generation stopped. Your draft was retained.";
constexpr wchar_t text_stopping[] = L"Stopping generation...";
constexpr wchar_t text_close_again[] = L"Stopping. Close the window again after the partial reply is saved.";
constexpr wchar_t text_too_long[] = L"This message is longer than 262,144 bytes. Shorten it or split it.";
constexpr wchar_t text_new_chat_saved[] = L"New chat saved.";
constexpr wchar_t text_could_not_save[] = L"Could not save; previous file retained";
constexpr wchar_t new_chat_title[] = L"New chat";

// What the transcript shows of an empty chat once the engine is ready.
constexpr wchar_t empty_chat_header[] =
    L"New conversation\r\rReady. Enter a message below.\r\rChats and drafts are saved locally.\r";

// Stored text as the transcript shows it: a paragraph ends with "\r", whatever the line break was.
std::wstring shown(const std::string& text) {
    const std::wstring in = wide(text);
    std::wstring out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == L'\n' && i > 0 && in[i - 1] == L'\r') continue;
        out.push_back(in[i] == L'\n' ? L'\r' : in[i]);
    }
    return out;
}

// Text as the clipboard holds it: every LF as CR LF.
std::wstring crlf(const std::string& text) {
    std::wstring out;
    for (wchar_t c : wide(text))
        out += c == L'\n' ? std::wstring(L"\r\n") : std::wstring(1, c);
    return out;
}

// A stored reply of plain text as the transcript shows it, formatted as Markdown: every line without
// the spaces at its end.
std::wstring shown_reply(const std::string& text) {
    std::wstring out;
    for (wchar_t c : shown(text)) {
        if (c == L'\r')
            while (!out.empty() && out.back() == L' ')
                out.pop_back();
        out.push_back(c);
    }
    while (!out.empty() && out.back() == L' ')
        out.pop_back();
    return out;
}

// The transcript of stored turns of plain text.
// The links under the last reply of a chat shown at rest: Regenerate, and Continue after a reply cut
// short in this run; none while a reply streams after it.
enum class LastReply { regenerate, resume, bare };

std::wstring rendered(const std::vector<StoredTurn>& turns, LastReply last = LastReply::regenerate) {
    std::wstring text;
    for (size_t i = 0; i < turns.size(); ++i) {
        if (i % 2 == 0) {
            text += L"You\r" + shown(turns[i].content) + L"\r\r";
            continue;
        }
        text += L"Assistant\r" + shown_reply(turns[i].content) + L"\r";
        if (i + 1 == turns.size() && last != LastReply::bare)
            text += last == LastReply::resume ? L"Regenerate     Continue\r" : L"Regenerate\r";
        text += L"\r";
    }
    return text;
}

// What stands above the reply while it streams: the stored turns (none: not even the empty-chat
// header), then the message being answered.
std::wstring pending_head(const std::vector<StoredTurn>& turns, const std::string& message) {
    return rendered(turns, LastReply::bare) + L"You\r" + shown(message) + L"\r\rAssistant\r";
}

// A text as the value of an engine setting, which takes escapes for line breaks and backslashes.
std::string engine_text(const std::string& text) {
    std::string out;
    for (char c : text)
        out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\\' ? "\\\\" : std::string(1, c);
    return out;
}

// Engine settings for a reply that comes in pieces of `piece_bytes`, two seconds apart, so the
// first piece shows long before the second exists. Under Wine, WinHTTP hands the worker a chunk only
// once the next one has come, and a stop there takes effect when data next arrives; the pause
// covers both.
std::vector<std::string> paced_pieces(const std::string& reply, size_t piece_bytes) {
    return {"reply=" + engine_text(reply), "token_bytes=" + std::to_string(piece_bytes),
            "event_delay_ms=2000"};
}

// A reply without text that keeps its connection busy: the opening event and keep-alive comments
// come in small pieces 150 ms apart for a few seconds, then silence. Under Wine a stop while the
// worker waits for data takes effect only when data next arrives; a silent engine would hold it
// until the receive timeout.
std::vector<std::string> no_text_but_keep_alives() {
    return {"raw_after=0", "raw=: keep-alive\\n\\n", "raw_repeat=50", "stall_after=0",
            "split=32",    "split_delay_ms=150"};
}

// A reply whose first `first_bytes` arrive, then nothing but a keep-alive comment, which makes the
// first piece show under Wine too; the reply never ends.
std::vector<std::string> first_piece_then_silence(const std::string& reply, size_t first_bytes) {
    return {"reply=" + engine_text(reply), "token_bytes=" + std::to_string(first_bytes), "stall_after=1",
            "raw_after=1", "raw=: keep-alive\\n\\n"};
}

// A reply stopped after its first piece: the stored turn holds that piece and perhaps more of the
// reply, when a later piece came in just before the stop took effect.
void expect_stopped_reply(const StoredTurn& turn, const std::string& first_piece, const std::string& reply) {
    EXPECT_EQ(turn.role, "assistant");
    EXPECT_TRUE(turn.content.starts_with(first_piece) && reply.starts_with(turn.content)) << turn.content;
}

// A number with exactly two decimals at the start of `text`; its length, or 0.
size_t two_decimals(std::wstring_view text) {
    size_t digits = 0;
    while (digits < text.size() && std::iswdigit(text[digits]))
        ++digits;
    bool ok = digits > 0 && text.size() >= digits + 3 && text[digits] == L'.' &&
              std::iswdigit(text[digits + 1]) && std::iswdigit(text[digits + 2]);
    return ok ? digits + 3 : 0;
}

// "<what> in S.SS s. First text: F.FF s.", with first text no later than the whole reply; a reply
// that ended with the engine's figures adds its speed (the test engine's: 20 ms a token).
void expect_reply_line(const std::wstring& line, std::wstring_view what) {
    std::wstring_view rest = line;
    const std::wstring head = std::wstring(what) + L" in ";
    ASSERT_TRUE(rest.starts_with(head)) << utf8(line);
    rest.remove_prefix(head.size());
    const size_t total = two_decimals(rest);
    ASSERT_GT(total, 0u) << utf8(line);
    const double total_seconds = _wtof(std::wstring(rest.substr(0, total)).c_str());
    rest.remove_prefix(total);
    constexpr std::wstring_view middle = L" s. First text: ";
    ASSERT_TRUE(rest.starts_with(middle)) << utf8(line);
    rest.remove_prefix(middle.size());
    const size_t first = two_decimals(rest);
    ASSERT_GT(first, 0u) << utf8(line);
    EXPECT_EQ(rest.substr(first), what == text_received ? L" s. 50.0 tokens/s." : L" s.") << utf8(line);
    EXPECT_LE(_wtof(std::wstring(rest.substr(0, first)).c_str()), total_seconds) << utf8(line);
}

class ChatTest : public testing::Test {
protected:
    std::wstring root() const { return local.path() + L"\\qel-ai"; }
    std::wstring settings() const { return root() + L"\\settings.ini"; }
    std::string current_chat() const { return session_chat(settings()); }

    // One workspace, "General", holding `chats`; `tabs` open and `current` current at start.
    testing::AssertionResult prepare(const std::vector<StoredChat>& chats, const std::string& current,
                                     const std::vector<std::string>& tabs) {
        if (!write_workspace(root(), {general, "General", "You are a helpful assistant."}))
            return testing::AssertionFailure() << "cannot write the workspace";
        for (const StoredChat& chat : chats)
            if (!write_chat(root(), chat))
                return testing::AssertionFailure() << "cannot write chat " << chat.id;
        if (!write_chat_settings(local.path(), current, tabs))
            return testing::AssertionFailure() << "cannot write settings.ini";
        return testing::AssertionSuccess();
    }

    StoredChat chat(unsigned n, const std::string& title, std::vector<StoredTurn> turns = {},
                    const std::string& draft = {}) const {
        return {numbered_id(n), general, title, draft, std::move(turns)};
    }

    // The program, with the test engine (given these settings) on its port and ready.
    testing::AssertionResult start_connected(const std::vector<std::string>& engine_settings = {}) {
        if (GetFileAttributesW(settings().c_str()) == INVALID_FILE_ATTRIBUTES &&
            !write_chat_settings(local.path()))
            return testing::AssertionFailure() << "cannot write settings.ini";
        if (!app.start(local.path())) return testing::AssertionFailure() << utf8(app.failure());
        return connect(engine_settings);
    }

    // A fresh engine with other settings; the port box change drops the old state at once.
    testing::AssertionResult connect(const std::vector<std::string>& engine_settings) {
        if (!engine.start(engine_settings)) return testing::AssertionFailure() << engine.output();
        if (!app.set_port(std::to_wstring(engine.port())) || !app.wait_title(title_connected))
            return testing::AssertionFailure() << "not connected: " << utf8(app.title()) << "\n"
                                               << utf8(app.log());
        return testing::AssertionSuccess();
    }

    StoredChat stored(const std::string& id) const {
        StoredChat chat;
        EXPECT_TRUE(read_chat(root(), id, &chat)) << id;
        return chat;
    }

    std::wstring chat_file(const std::string& id) const {
        return root() + L"\\chats\\" + wide(id) + L".json";
    }

    std::string chat_file_bytes(const std::string& id) const {
        std::string bytes;
        EXPECT_TRUE(read_file(chat_file(id), &bytes)) << id;
        return bytes;
    }

    size_t log_count(std::wstring_view prefix) const { return log_lines_starting(app, prefix).size(); }

    // Chat requests the engine received (counting requests aside).
    size_t posts() const {
        size_t count = 0;
        for (const RecordedRequest& r : engine.requests())
            count += r.method == "POST" && r.path == "/v1/chat/completions";
        return count;
    }

    // The chat requests' bodies, in order.
    std::vector<std::string> chat_bodies() const {
        std::vector<std::string> bodies;
        for (const RecordedRequest& r : engine.requests())
            if (r.method == "POST" && r.path == "/v1/chat/completions") bodies.push_back(r.body);
        return bodies;
    }

    // Types and sends; the send flow has run when this returns.
    testing::AssertionResult send(const std::wstring& message) {
        if (!type_message(app, message) || message_text(app) != message)
            return testing::AssertionFailure() << "the message box did not take the text (it holds "
                                               << message_text(app).size() << " of " << message.size() << ")";
        if (!app.command(id_send)) return testing::AssertionFailure() << "Send did not answer";
        return testing::AssertionSuccess();
    }

    // Waits until the window knows the engine's context: the Generation page names it.
    bool wait_context_known(const std::wstring& tokens) {
        const std::wstring said = L"Context: " + tokens + L" tokens.";
        return wait_until([&] { return generation_hint(app).find(said) != std::wstring::npos; });
    }

    // Waits until the transcript shows `head` and then reply text, which `reply` must start with.
    testing::AssertionResult wait_reply_text(const std::wstring& head, const std::wstring& reply) {
        std::wstring last;
        if (wait_until([&] {
                last = transcript_text(app);
                return last.starts_with(head) && last.size() > head.size() &&
                       reply.starts_with(std::wstring_view(last).substr(head.size()));
            }))
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "transcript: " << testing::PrintToString(last)
                                           << "\nexpected to start with: " << testing::PrintToString(head);
    }

    void expect_busy_controls(bool busy) {
        EXPECT_EQ(app.enabled(id_send), !busy) << "Send";
        EXPECT_EQ(app.enabled(id_stop), busy) << "Stop";
        EXPECT_EQ(message_read_only(app), busy) << "message box read-only";
        for (int id : {id_tabs, id_close_tab, id_tree, id_new})
            EXPECT_EQ(app.enabled(id), !busy) << "control " << id;
    }

    // The window at 96 and 144 dpi, each time started anew (after `before`) and connected to a test
    // engine of `engine_settings`; `show` brings it to what the picture shows, saved as
    // build/screenshots/NAME-<dpi>dpi.png.
    void shoot_at_each_dpi(const std::vector<std::string>& engine_settings, const std::wstring& name,
                           const std::function<void(QelApp&)>& show,
                           const std::function<void()>& before = {}) {
        for (DWORD dpi : {96u, 144u}) {
            SCOPED_TRACE(dpi);
            if (before) before();
            ScreenDpiOverride override(dpi);
            ASSERT_TRUE(override.applied());
            QelApp shown_app;
            FakeEngine shown_engine;
            ASSERT_TRUE(shown_app.start(local.path())) << utf8(shown_app.failure());
            ASSERT_TRUE(shown_engine.start(engine_settings)) << shown_engine.output();
            ASSERT_TRUE(shown_app.set_port(std::to_wstring(shown_engine.port())) &&
                        shown_app.wait_title(title_connected));
            show(shown_app);
            if (testing::Test::HasFatalFailure()) return;
            Picture picture;
            ASSERT_TRUE(shown_app.capture(&picture));
            EXPECT_TRUE(write_png(
                screenshot_folder() + L"\\" + name + L"-" + std::to_wstring(dpi) + L"dpi.png", picture));
            DWORD exit_code = 99;
            EXPECT_TRUE(shown_app.close(&exit_code));
        }
    }

    const std::string general = numbered_id(0xA0);

    TempFolder local;  // declared first: removed after the program and the engine have ended
    FakeEngine engine;
    QelApp app;
};

// --- Send flow -------------------------------------------------------------------------------------

using Conversation = ChatTest;

TEST_F(Conversation, ReplyGrowsInTheTranscriptThenBothTurnsAreStoredAndNameTheChat) {
    // Paced, so the reply can be seen growing; bare LF and CR LF line breaks both show as one break.
    const std::string reply = "Let it rest overnight in a cool room.\nThen shape it,\r\nand bake it hot.";
    ASSERT_TRUE(start_connected({"reply=" + engine_text(reply), "token_bytes=6", "event_delay_ms=120"}));
    const std::string id = current_chat();
    ASSERT_EQ(stored(id).turns.size(), 0u);

    // 300 bytes with a line break; a 3-byte character spans bytes 238 to 240, so the 240-byte cut
    // for the title falls inside it and moves back to 238.
    std::string message = "How long should the dough rest?\r\n";
    while (message.size() < 238)
        message += "Details about flour, water and salt. ";
    message.resize(238);
    message += "\xE2\x82\xAC";
    while (message.size() < 300)
        message += "y";
    std::string title = message.substr(0, 238);
    std::replace(title.begin(), title.end(), '\r', ' ');
    std::replace(title.begin(), title.end(), '\n', ' ');

    ASSERT_TRUE(send(wide(message)));
    EXPECT_EQ(app.title(), title_working);
    EXPECT_EQ(log_count(text_waiting), 1u);
    expect_busy_controls(true);

    // Until the reply is stored, the transcript shows the pending turn with the placeholder or a
    // growing beginning of the reply, and nothing else.
    const std::wstring head = pending_head({}, message), reply_shown = shown(reply);
    bool partial_seen = false;
    std::wstring sample;
    ASSERT_TRUE(wait_until([&] {
        sample = transcript_text(app);
        if (log_count(text_received) > 0) return true;  // the sample may already be the stored turns
        std::wstring_view rest = std::wstring_view(sample).substr(std::min(head.size(), sample.size()));
        bool shows_pending =
            sample.starts_with(head) && (rest == text_waiting || reply_shown.starts_with(rest));
        EXPECT_TRUE(shows_pending) << "mid-stream transcript: " << utf8(sample);
        partial_seen =
            partial_seen || (!rest.empty() && rest != text_waiting && rest.size() < reply_shown.size());
        return !shows_pending;
    })) << utf8(app.log());
    EXPECT_TRUE(partial_seen) << "the reply never showed before it ended";

    expect_reply_line(wait_log_starting(app, text_received), text_received);
    const std::vector<StoredTurn> turns = {{"user", message}, {"assistant", reply}};
    EXPECT_EQ(transcript_text(app), rendered(turns));
    EXPECT_EQ(message_text(app), L"");
    EXPECT_EQ(app.title(), title_connected);
    expect_busy_controls(false);

    StoredChat after = stored(id);
    EXPECT_EQ(after.turns, turns);
    EXPECT_EQ(after.title, title);
    EXPECT_EQ(after.draft, "");
    // The new title shows in the tab (cut to 28 characters) and the tree.
    TabStrip tabs = read_tabs(app);
    ASSERT_EQ(tabs.labels.size(), 1u);
    EXPECT_EQ(tabs.labels[0], wide(title).substr(0, 28) + L"...");
    std::vector<TreeItem> tree = read_tree(app);
    auto selected = std::find_if(tree.begin(), tree.end(), [](const TreeItem& t) { return t.selected; });
    ASSERT_NE(selected, tree.end());
    EXPECT_EQ(selected->text, wide(title));

    // A later exchange keeps the title.
    ASSERT_TRUE(send(L"And how hot?"));
    expect_reply_line(wait_log_starting(app, text_received, 1), text_received);
    after = stored(id);
    ASSERT_EQ(after.turns.size(), 4u);
    EXPECT_EQ(after.turns[2], (StoredTurn{"user", "And how hot?"}));
    EXPECT_EQ(after.title, title);
}

TEST_F(Conversation, StopBeforeAnyTextKeepsTheMessageAndChangesNothing) {
    const std::vector<StoredTurn> history = sample_turns(1, 40, 60);
    ASSERT_TRUE(prepare({chat(1, "Bread questions", history)}, numbered_id(1), {numbered_id(1)}));
    // The engine takes the request, then sends no text.
    ASSERT_TRUE(start_connected(no_text_but_keep_alives()));
    const std::wstring before = transcript_text(app);
    EXPECT_EQ(before, rendered(history));

    struct Case {
        const char* name;
        bool (*stop)(QelApp&);
    } cases[] = {
        {"Stop button", [](QelApp& a) { return a.command(id_stop); }},
        {"Escape", [](QelApp& a) { return press_escape(a); }},
    };
    size_t round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring message = L"Should I add more salt? (" + wide(c.name) + L")";
        ASSERT_TRUE(send(message));
        ASSERT_TRUE(app.wait_log(text_waiting));
        const std::string file = chat_file_bytes(numbered_id(1));
        ASSERT_TRUE(c.stop(app));
        ASSERT_EQ(wait_log_starting(app, text_stopped_kept, round), text_stopped_kept) << utf8(app.log());
        EXPECT_EQ(log_count(text_stopping), round + 1);
        ++round;

        EXPECT_EQ(message_text(app), message);
        EXPECT_EQ(transcript_text(app), before);
        EXPECT_EQ(chat_file_bytes(numbered_id(1)), file);
        StoredChat after = stored(numbered_id(1));
        EXPECT_EQ(after.turns, history);
        EXPECT_EQ(after.title, "Bread questions");
        EXPECT_EQ(app.title(), title_connected);
        expect_busy_controls(false);
    }
    EXPECT_EQ(log_count(text_partial_saved), 0u);
}

TEST_F(Conversation, StopAfterSomeTextStoresThePartialReply) {
    const std::vector<StoredTurn> history = {
        {"user", "What makes a crust crackle?"},
        {"assistant", "Steam early in the bake, then dry heat, so the surface sets thin and glassy."}};
    ASSERT_TRUE(prepare({chat(1, "Crust", history)}, numbered_id(1), {numbered_id(1)}));
    const std::string partial = "Bake it on a preheated stone. ";
    ASSERT_TRUE(start_connected(paced_pieces(partial + "The stone stores heat.", partial.size())));
    const std::string message = "How do I get a better rise?";
    ASSERT_TRUE(send(wide(message)));
    const std::wstring head = pending_head(history, message);
    ASSERT_TRUE(wait_reply_text(head, shown(partial)));
    ASSERT_TRUE(wait_until([&] { return transcript_text(app) == head + shown(partial); }));
    EXPECT_EQ(app.title(), title_working);
    expect_busy_controls(true);

    ASSERT_TRUE(app.command(id_stop));
    EXPECT_FALSE(app.enabled(id_stop)) << "Stop stays enabled once pressed";
    expect_reply_line(wait_log_starting(app, text_partial_saved), text_partial_saved);
    std::vector<StoredTurn> turns = history;
    turns.push_back({"user", message});
    turns.push_back({"assistant", partial});
    StoredChat after = stored(numbered_id(1));
    EXPECT_EQ(after.turns, turns);
    EXPECT_EQ(after.title, "Crust") << "only the first exchange names a chat";
    EXPECT_EQ(transcript_text(app), rendered(turns, LastReply::resume));
    EXPECT_EQ(message_text(app), L"");
    EXPECT_EQ(log_count(text_stopped_kept), 0u);
    expect_busy_controls(false);
}

TEST_F(Conversation, FailedReplyLeavesHistoryAndMessageAndLogsTheReason) {
    const std::vector<StoredTurn> history = sample_turns(2, 30, 50);
    ASSERT_TRUE(prepare({chat(1, "Jam", history)}, numbered_id(1), {numbered_id(1)}));
    ASSERT_TRUE(start_connected());
    const std::wstring before = transcript_text(app);
    struct Case {
        std::vector<std::string> engine;
        const wchar_t* logged;
    } cases[] = {
        {{"error_after=1"}, L"Invalid or oversized streaming response."},
        {{"close_after=1"}, L"The engine ended the stream before a complete answer arrived."},
        {{"chat_status=503"}, L"Local engine returned HTTP 503: Loading model"},
        {{"chat_status=500", "chat_error_message=CUDA error: out of memory\\n  current device: 0"},
         L"Local engine returned HTTP 500: CUDA error: out of memory   current device: 0"},
        {{"redirect=http://127.0.0.1:1/"}, L"Local engine returned HTTP 302."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.engine[0]);
        ASSERT_TRUE(connect(c.engine));
        const std::wstring message = L"How much sugar per kilo of fruit? " + wide(c.engine[0]);
        ASSERT_TRUE(send(message));
        const std::string file = chat_file_bytes(numbered_id(1));  // the draft is saved at sending
        ASSERT_TRUE(app.wait_log(c.logged)) << utf8(app.log());
        EXPECT_EQ(message_text(app), message);
        EXPECT_EQ(transcript_text(app), before);
        EXPECT_EQ(chat_file_bytes(numbered_id(1)), file);
        EXPECT_EQ(stored(numbered_id(1)).turns, history);
        EXPECT_EQ(app.title(), title_connected);
        expect_busy_controls(false);
    }
    EXPECT_EQ(log_count(text_received), 0u);
    EXPECT_EQ(log_count(text_stopped_kept), 0u);
}

// The chat requests the engine received, in order.
std::vector<std::string> chat_requests(const FakeEngine& engine) {
    std::vector<std::string> bodies;
    for (const RecordedRequest& r : engine.requests())
        if (r.path == "/v1/chat/completions") bodies.push_back(r.body);
    return bodies;
}

TEST_F(Conversation, AChatNeverFillsAndOnlyAMessageOverTheByteLimitIsRefused) {
    ASSERT_TRUE(prepare({chat(1, "Long talk", sample_turns(16, 20, 40))}, numbered_id(1), {numbered_id(1)}));
    ASSERT_TRUE(start_connected({"ctx_size=262144"}));
    ASSERT_TRUE(wait_context_known(L"262,144"));

    // A pasted file of `bytes` in UTF-8: lines of 40 characters `c` with their CR LF, then what makes up
    // the size.
    auto pasted = [](wchar_t c, size_t bytes) {
        const size_t each = utf8(std::wstring(1, c)).size(), line = 40 * each + 2;
        std::wstring text;
        for (size_t lines = bytes / line; lines > 0; --lines)
            text += std::wstring(40, c) + L"\r\n";
        return text + std::wstring(bytes % line / each, c);
    };
    struct Step {
        std::wstring message;
        bool accepted;
        size_t turns_after;
        const char* name;
    } steps[] = {
        {L"One more question", true, 34, "16 exchanges stored"},
        {pasted(L'q', 262145), false, 34, "262,145 bytes"},
        {pasted(L'\u00e9', 262146), false, 34, "262,146 bytes of two-byte characters"},
        {pasted(L'q', 200000), true, 36, "200,000 bytes"},
    };
    size_t received = 0, refused = 0, sent = 0;
    const std::string id = current_chat();
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(send(s.message));
        if (s.accepted) {
            ++sent;
            expect_reply_line(wait_log_starting(app, text_received, received++), text_received);
            EXPECT_EQ(message_text(app), L"");
            EXPECT_EQ(request_messages(chat_requests(engine).back()).back().content, utf8(s.message));
        } else {
            EXPECT_EQ(log_count(text_too_long), ++refused);
            EXPECT_EQ(message_text(app), s.message);
            expect_busy_controls(false);
        }
        EXPECT_EQ(log_count(text_waiting), sent);
        EXPECT_EQ(posts(), sent);
        StoredChat after = stored(id);
        EXPECT_EQ(after.turns.size(), s.turns_after);
        // The box's text is kept as the draft whether it was sent or not.
        if (!s.accepted) {
            EXPECT_EQ(after.draft, utf8(s.message));
        }
    }
}

// --- A chat that cannot be saved -------------------------------------------------------------------

constexpr wchar_t text_question_kept[] =
    L"This chat could not be saved: Could not save; previous file retained "
    L"(Windows error ";
constexpr wchar_t text_question_path[] = L"Go on without saving it? What was not saved is kept in ";
constexpr wchar_t text_left_kept[] = L"The chat was left unsaved. What was not saved is in ";
constexpr wchar_t text_saved_again[] = L"The chat's unsaved changes are saved now.";
constexpr wchar_t text_chat_full[] = L"This chat is full (64 MB). Start a new chat to go on.";

// Files of a folder whose names end in a suffix, as they are made: what the program writes without
// saying so in the window.
class NewFiles {
public:
    explicit NewFiles(const std::wstring& folder)
        : folder_(CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr)),
          event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        armed_ = folder_ && event_ && arm();
    }
    ~NewFiles() {
        if (!armed_) return;
        CancelIoEx(folder_.get(), &overlapped_);
        DWORD ignored = 0;
        GetOverlappedResult(folder_.get(), &overlapped_, &ignored, TRUE);
    }
    NewFiles(const NewFiles&) = delete;
    NewFiles& operator=(const NewFiles&) = delete;

    // Waits for a file ending in `suffix` to be made; true when one was.
    bool wait(std::wstring_view suffix, DWORD timeout_ms = ui_wait_timeout_ms) {
        const ULONGLONG end = GetTickCount64() + timeout_ms;
        while (armed_) {
            const ULONGLONG now = GetTickCount64();
            if (now >= end ||
                WaitForSingleObject(event_.get(), static_cast<DWORD>(end - now)) != WAIT_OBJECT_0)
                return false;
            DWORD bytes = 0;
            if (!GetOverlappedResult(folder_.get(), &overlapped_, &bytes, FALSE)) return armed_ = false;
            bool made = false;
            for (size_t at = 0; bytes > 0;) {
                const auto* entry = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer_ + at);
                const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
                made = made || (entry->Action == FILE_ACTION_ADDED && name.ends_with(suffix));
                if (entry->NextEntryOffset == 0) break;
                at += entry->NextEntryOffset;
            }
            armed_ = arm();
            if (made) return true;
        }
        return false;
    }

private:
    bool arm() {
        ResetEvent(event_.get());
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = event_.get();
        return ReadDirectoryChangesW(folder_.get(), buffer_, sizeof buffer_, FALSE,
                                     FILE_NOTIFY_CHANGE_FILE_NAME, nullptr, &overlapped_, nullptr) != 0;
    }

    qel::UniqueFile folder_;
    qel::UniqueHandle event_;
    OVERLAPPED overlapped_{};
    alignas(DWORD) BYTE buffer_[16384];
    bool armed_ = false;
};

class UnsavedChat : public ChatTest {
protected:
    // The chat file held by this process without sharing, as another program may hold it: the
    // program cannot replace it, and only the holder can read it.
    static qel::UniqueFile hold(const std::wstring& file) {
        return qel::UniqueFile(
            CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    }
    static std::string held_bytes(const qel::UniqueFile& held) {
        std::string bytes;
        LARGE_INTEGER size{}, start{};
        if (!GetFileSizeEx(held.get(), &size) || !SetFilePointerEx(held.get(), start, nullptr, FILE_BEGIN))
            return "<unreadable>";
        bytes.resize(static_cast<size_t>(size.QuadPart));
        DWORD read = 0;
        if (!ReadFile(held.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) ||
            read != bytes.size())
            return "<unreadable>";
        return bytes;
    }

    std::wstring unsaved_folder() const { return root() + L"\\unsaved"; }
    std::vector<std::wstring> recovery_files() const { return list_files(unsaved_folder(), L"*.json"); }

    // The question on leaving the chat, answered with `button`; its caption and default checked, and
    // the recovery file it names in `recovery`.
    testing::AssertionResult answer_question(int button, std::wstring* recovery) {
        std::wstring text, caption;
        int default_button = 0;
        if (!answer_message_box(app, &text, button, &caption, &default_button))
            return testing::AssertionFailure() << "no question came";
        const size_t path = text.find(text_question_path);
        const size_t path_end = text.find(L", and the chat file stays as it was last saved.");
        if (!text.starts_with(text_question_kept) || path == std::wstring::npos ||
            path_end == std::wstring::npos || caption != L"qel-ai" || default_button != IDNO)
            return testing::AssertionFailure()
                   << utf8(text) << " / " << utf8(caption) << " / " << default_button;
        const size_t from = path + wcslen(text_question_path);
        *recovery = text.substr(from, path_end - from);
        return testing::AssertionSuccess();
    }

    // The recovery file's name: the chat's identifier, the local date and time, and ".json".
    testing::AssertionResult named_for(const std::wstring& recovery, const std::string& id) const {
        const std::wstring head = unsaved_folder() + L"\\" + wide(id) + L"-";
        const std::wstring stamp = recovery.substr(std::min(recovery.size(), head.size()));
        const bool digits = stamp.size() == 20 && stamp[8] == L'-' && stamp.ends_with(L".json") &&
                            std::all_of(stamp.begin(), stamp.begin() + 8, iswdigit) &&
                            std::all_of(stamp.begin() + 9, stamp.begin() + 15, iswdigit);
        if (!recovery.starts_with(head) || !digits) return testing::AssertionFailure() << utf8(recovery);
        return testing::AssertionSuccess();
    }
};

TEST_F(UnsavedChat, TheWindowClosesAfterTheQuestionAndTheRecoveryFileHoldsEveryTurn) {
    const std::vector<StoredTurn> earlier = sample_turns(3, 40, 60);
    ASSERT_TRUE(prepare({chat(1, "Trip", earlier)}, numbered_id(1), {numbered_id(1)}));
    const std::string id = numbered_id(1);
    const std::string saved = chat_file_bytes(id);
    const std::string reply = "Take the night train.";
    ASSERT_TRUE(start_connected({"reply=" + engine_text(reply)}));

    // Another program holds the chat file from before the send to the end: the reply cannot be saved.
    qel::UniqueFile held = hold(chat_file(id));
    ASSERT_TRUE(held) << GetLastError();
    ASSERT_TRUE(send(L"And the way back?"));
    expect_reply_line(wait_log_starting(app, text_received), text_received);
    ASSERT_FALSE(wait_log_starting(app, text_could_not_save).empty()) << utf8(app.log());
    ASSERT_TRUE(type_message(app, L"Not sent yet"));

    // No: the window stays with everything it holds, and no recovery file is left behind.
    std::wstring recovery;
    ASSERT_TRUE(PostMessageW(app.window(), WM_CLOSE, 0, 0));
    ASSERT_TRUE(answer_question(IDNO, &recovery));
    EXPECT_TRUE(named_for(recovery, id));
    ASSERT_TRUE(wait_until([&] { return recovery_files().empty(); })) << utf8(recovery);
    EXPECT_TRUE(app.running());
    EXPECT_EQ(message_text(app), L"Not sent yet");
    std::vector<StoredTurn> all = earlier;
    all.push_back({"user", "And the way back?"});
    all.push_back({"assistant", reply});
    EXPECT_EQ(transcript_text(app), rendered(all));

    // Yes: the window closes; the chat file is as it was saved, and the recovery file has it all.
    ASSERT_TRUE(PostMessageW(app.window(), WM_CLOSE, 0, 0));
    ASSERT_TRUE(answer_question(IDYES, &recovery));
    DWORD exit_code = 99;
    ASSERT_TRUE(app.wait_exit(&exit_code));
    EXPECT_EQ(exit_code, 0u);
    EXPECT_EQ(held_bytes(held), saved);
    held.reset();
    EXPECT_EQ(chat_file_bytes(id), saved);
    ASSERT_EQ(recovery_files().size(), 1u);
    ASSERT_TRUE(named_for(recovery, id));
    StoredChat kept;
    ASSERT_TRUE(read_chat_file(recovery, &kept));
    EXPECT_EQ(kept.id, id);
    EXPECT_EQ(kept.title, "Trip");
    EXPECT_EQ(kept.draft, "Not sent yet");
    EXPECT_EQ(kept.turns, all);

    // Put in place of the chat file while qel-ai is closed, it is the chat at the next start.
    std::string bytes;
    ASSERT_TRUE(read_file(recovery, &bytes) && write_file(chat_file(id), bytes));
    QelApp again;
    ASSERT_TRUE(again.start(local.path())) << utf8(again.failure());
    EXPECT_EQ(session_chat(settings()), id);
    EXPECT_EQ(message_text(again), L"Not sent yet");
    EXPECT_TRUE(wait_until([&] { return transcript_text(again).find(shown(reply)) != std::wstring::npos; }))
        << utf8(transcript_text(again));
    EXPECT_TRUE(again.close(&exit_code));
}

TEST_F(UnsavedChat, EachWayOutOfTheChatAsksAndGoesOnOnlyAfterYesWithNothingLost) {
    const std::string other = numbered_id(0xB1);
    ASSERT_TRUE(write_workspace(root(), {other, "Other", ""}));
    ASSERT_TRUE(write_chat(root(), {numbered_id(9), other, "Delta", "", sample_turns(1, 20, 30)}));
    ASSERT_TRUE(prepare({chat(1, "Alpha", sample_turns(1, 20, 30)), chat(2, "Bravo"), chat(3, "Charlie")},
                        numbered_id(1), {numbered_id(1), numbered_id(2), numbered_id(3)}));
    ASSERT_TRUE(start_connected());

    // A click on a tree item, posted: the question it brings holds the window's answer back.
    auto select_in_tree = [&](const std::wstring& text) {
        for (const TreeItem& item : read_tree(app))
            if (item.text == text)
                return PostMessageW(app.control(id_tree), TVM_SELECTITEM, TVGN_CARET,
                                    reinterpret_cast<LPARAM>(item.handle)) != 0;
        return false;
    };
    struct Way {
        const char* what;
        std::function<bool()> take;
    } ways[] = {
        {"New chat", [&] { return app.post_command(id_new); }},
        {"Ctrl+Tab", [&] { return press_shortcut(app, {VK_CONTROL}, VK_TAB); }},
        {"another chat in the tree", [&] { return select_in_tree(L"Charlie"); }},
        {"another workspace in the tree", [&] { return select_in_tree(L"Other"); }},
        {"Close tab", [&] { return app.post_command(id_close_tab); }},
    };
    size_t failures = 0;
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        const std::string id = current_chat();
        const std::string saved = chat_file_bytes(id);
        const TabStrip tabs = read_tabs(app);
        qel::UniqueFile held = hold(chat_file(id));
        ASSERT_TRUE(held) << GetLastError();
        const std::wstring draft = L"Typed before " + wide(way.what);
        ASSERT_TRUE(type_message(app, draft));
        ASSERT_TRUE(wait_until([&] { return log_count(text_could_not_save) > failures; })) << utf8(app.log());
        failures = log_count(text_could_not_save);

        std::wstring recovery;
        ASSERT_TRUE(way.take());
        ASSERT_TRUE(answer_question(IDNO, &recovery));
        EXPECT_TRUE(named_for(recovery, id));
        ASSERT_TRUE(wait_until([&] { return recovery_files().empty(); })) << utf8(recovery);
        EXPECT_EQ(current_chat(), id);
        EXPECT_EQ(message_text(app), draft);
        const TabStrip after_no = read_tabs(app);
        EXPECT_EQ(after_no.labels, tabs.labels);
        EXPECT_EQ(after_no.selected, tabs.selected);
        EXPECT_EQ(tree_selection(read_tree(app)).first, tabs.labels[static_cast<size_t>(tabs.selected)]);

        ASSERT_TRUE(way.take());
        ASSERT_TRUE(answer_question(IDYES, &recovery));
        ASSERT_TRUE(wait_until([&] { return current_chat() != id; }));
        EXPECT_FALSE(wait_log_starting(app, std::wstring(text_left_kept) + recovery + L".").empty());
        EXPECT_EQ(held_bytes(held), saved);
        ASSERT_EQ(recovery_files().size(), 1u);
        StoredChat kept;
        ASSERT_TRUE(read_chat_file(recovery, &kept));
        EXPECT_EQ(kept.id, id);
        EXPECT_EQ(kept.draft, utf8(draft));
        held.reset();
        EXPECT_EQ(chat_file_bytes(id), saved);
        ASSERT_TRUE(DeleteFileW(recovery.c_str()));
        EXPECT_EQ(log_count(text_could_not_save), failures) << "the other chat's saves fail";
    }
    EXPECT_EQ(log_count(text_could_not_save), std::size(ways));
}

TEST_F(UnsavedChat, AFailedSaveIsLoggedOnceAndTriedAgainOnTheTimerUntilItWorks) {
    // About 4 s of streaming: far more than taking the chat file away needs.
    const std::string reply = "Kept in memory until it can be saved.";
    ASSERT_TRUE(start_connected({"reply=" + engine_text(reply), "token_bytes=1", "event_delay_ms=100"}));
    const std::string id = current_chat();
    ASSERT_TRUE(send(L"Will this be saved?"));
    qel::UniqueFile held = hold(chat_file(id));
    ASSERT_TRUE(held) << GetLastError();
    ASSERT_EQ(log_count(text_received), 0u) << "the reply ended before the file was taken";
    const std::string saved = held_bytes(held);
    expect_reply_line(wait_log_starting(app, text_received), text_received);
    const std::wstring failure = wait_log_starting(app, text_could_not_save);
    EXPECT_TRUE(failure.ends_with(L").")) << utf8(app.log());
    const std::vector<std::wstring> lines = app.log_lines();
    const auto said = [&](std::wstring_view prefix) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::wstring& l) { return l.starts_with(prefix); });
    };
    EXPECT_LT(said(text_received), said(failure)) << "the failure is said after the reply line";

    // The save is tried again (each try writes a temporary file in the storage folder) while the file
    // is held, without another line; once it is free, a try saves the chat without anyone typing.
    NewFiles tries(root());
    ASSERT_TRUE(tries.wait(L".tmp")) << "no save was tried again";
    EXPECT_EQ(held_bytes(held), saved);
    held.reset();
    ASSERT_FALSE(wait_log_starting(app, text_saved_again).empty()) << utf8(app.log());
    EXPECT_EQ(log_count(text_could_not_save), 1u) << utf8(app.log());
    const StoredChat after = stored(id);
    ASSERT_EQ(after.turns.size(), 2u);
    EXPECT_EQ(after.turns[1].content, reply);
    EXPECT_EQ(after.title, "Will this be saved?");
}

// A chat file `bytes` long: one exchange shown, the rest kept as a version of its first message, so
// the window shows it at once.
std::string chat_of_size(const std::string& id, const std::string& workspace, size_t bytes) {
    auto turn = [](const char* role, size_t length) {
        return std::string(R"({"role":")") + role + R"(","content":")" + std::string(length, 'x') + "\"}";
    };
    auto pair = [&](size_t user, size_t reply) {
        return turn("user", user) + "," + turn("assistant", reply);
    };
    const std::string head =
        R"({"messages":[{"role":"user","content":"The big question","versions":[{"messages":[)";
    const std::string tail =
        R"(]}],"chosen":1},{"role":"assistant","content":"The big answer"}],"version":2,"id":")" + id +
        R"(","workspace":")" + workspace + R"(","title":"Big","draft":""})";
    constexpr size_t full = 200000;
    std::string versions;
    const size_t one_pair = pair(full, full).size() + 1, last_pair = pair(0, 0).size() + 2;
    while (head.size() + versions.size() + one_pair + last_pair + 2 <= bytes - tail.size())
        versions += pair(full, full) + ",";
    const size_t left = bytes - head.size() - tail.size() - versions.size() - pair(0, 0).size();
    versions += pair(left / 2, left - left / 2);
    return head + versions + tail;
}

TEST_F(UnsavedChat, ASendIsRefusedBeforeItStartsWhenItsReplyCouldOverfillTheChatFile) {
    // 8 KiB short of the limit: less than a reply of the default 1,024 tokens may take.
    const std::string id = numbered_id(1);
    ASSERT_TRUE(prepare({}, id, {id}));
    CreateDirectoryW((root() + L"\\chats").c_str(), nullptr);
    const std::string big = chat_of_size(id, general, 64 * 1024 * 1024 - 8192);
    ASSERT_EQ(big.size(), 64u * 1024 * 1024 - 8192);
    ASSERT_TRUE(write_file(chat_file(id), big));
    ASSERT_TRUE(start_connected({"reply=" + engine_text("A short answer.")}));
    ASSERT_EQ(current_chat(), id) << utf8(app.log());

    ASSERT_TRUE(send(L"One more question"));
    ASSERT_FALSE(wait_log_starting(app, text_chat_full).empty()) << utf8(app.log());
    EXPECT_EQ(posts(), 0u);
    EXPECT_EQ(log_count(text_waiting), 0u);
    EXPECT_EQ(message_text(app), L"One more question");
    expect_busy_controls(false);

    // A new chat takes the message.
    ASSERT_TRUE(app.command(id_new));
    ASSERT_NE(current_chat(), id);
    ASSERT_TRUE(send(L"One more question"));
    expect_reply_line(wait_log_starting(app, text_received), text_received);
    EXPECT_EQ(posts(), 1u);
    // The full chat is as it was, the refused message kept as its draft.
    std::string kept = big;
    kept.insert(kept.size() - 2, "One more question");
    EXPECT_TRUE(chat_file_bytes(id) == kept);
}

// --- Drafts -----------------------------------------------------------------------------------------

using Drafts = ChatTest;

constexpr ULONGLONG draft_delay_ms = 1200;
constexpr ULONGLONG timer_slack_ms = 50;  // a timer may fire up to one tick of the system clock early
constexpr int explorer_column_width = 180;

TEST_F(Drafts, TypingIsSavedAfterAPauseAndFollowsItsChat) {
    ASSERT_TRUE(prepare({chat(1, "Alpha"), chat(2, "Bravo", {}, "Bravo's own draft")}, numbered_id(1),
                        {numbered_id(1), numbered_id(2)}));
    ASSERT_TRUE(start_connected());
    EXPECT_EQ(message_text(app), L"");

    // The explorer pane's column down to the output pane, where "Saved locally" or "Unsaved changes"
    // is painted; nothing else there changes while typing.
    auto explorer_column = [&] {
        Picture picture;
        EXPECT_TRUE(app.capture(&picture));
        RECT window{}, log{};
        GetWindowRect(app.window(), &window);
        GetWindowRect(app.output_log(), &log);
        std::vector<uint8_t> column;
        const int width = std::min(picture.width, explorer_column_width);
        const int height = std::min(picture.height, static_cast<int>(log.top - window.top));
        for (int y = 0; y < height; ++y) {
            auto row = picture.rgb.begin() + static_cast<ptrdiff_t>(y) * picture.width * 3;
            column.insert(column.end(), row, row + width * 3);
        }
        return column;
    };
    const std::vector<uint8_t> saved_look = explorer_column();

    // While another program holds the chat file, the save after the pause fails: the log says so, the
    // file stays as it was and the pane keeps saying the change is unsaved, however long the picture
    // takes. Once the file is free, the next change is saved after the pause, never sooner. The file
    // is read only when no save can be under way: a reader makes a replace fail under Wine.
    const std::string id = numbered_id(1);
    std::string on_disk;
    for (const wchar_t* text : {L"Half a thought", L"Half a thought, now longer"}) {
        SCOPED_TRACE(utf8(text));
        const size_t failures = log_count(text_could_not_save);
        {
            qel::UniqueFile held(CreateFileW(chat_file(id).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                             FILE_ATTRIBUTE_NORMAL, nullptr));
            ASSERT_TRUE(held) << GetLastError();
            ASSERT_TRUE(type_message(app, text));
            ASSERT_TRUE(wait_until([&] { return log_count(text_could_not_save) > failures; }))
                << utf8(app.log());
            EXPECT_NE(explorer_column(), saved_look) << "the pane says the draft is saved";
        }
        EXPECT_EQ(stored(id).draft, on_disk) << "a failed save changed the file";

        const std::wstring typed_text = text + std::wstring(L".");
        const ULONGLONG typed = GetTickCount64();
        ASSERT_TRUE(type_message(app, typed_text));
        ASSERT_TRUE(wait_until([&] { return explorer_column() == saved_look; }))
            << "the pane does not say the draft is saved";
        EXPECT_GE(GetTickCount64() - typed, draft_delay_ms - timer_slack_ms);
        on_disk = utf8(typed_text);
        EXPECT_EQ(stored(id).draft, on_disk);
        EXPECT_EQ(log_count(text_could_not_save), failures + 1) << utf8(app.log());
    }

    // Leaving a chat saves its draft at once; coming back shows it again.
    ASSERT_TRUE(type_message(app, L"Typed just before switching"));
    ASSERT_TRUE(click_tab(app, 1));
    EXPECT_EQ(current_chat(), numbered_id(2));
    EXPECT_EQ(stored(numbered_id(1)).draft, "Typed just before switching");
    EXPECT_EQ(message_text(app), L"Bravo's own draft");
    ASSERT_TRUE(click_tab(app, 0));
    EXPECT_EQ(message_text(app), L"Typed just before switching");
    EXPECT_EQ(stored(numbered_id(2)).draft, "Bravo's own draft") << "showing a draft is no edit";
}

// --- Closing the window -------------------------------------------------------------------------

using ClosingWindow = ChatTest;

TEST_F(ClosingWindow, DuringAReplyIsRefusedThenAllowedOnceTheReplyIsStored) {
    const std::string reply = "First words, then more words a while later.";
    ASSERT_TRUE(start_connected(paced_pieces(reply, 12)));
    const std::string id = current_chat();
    ASSERT_TRUE(send(L"Tell me a story"));
    ASSERT_TRUE(wait_reply_text(pending_head({}, "Tell me a story"), shown(reply)));

    ASSERT_TRUE(app.send(WM_CLOSE, 0, 0));
    EXPECT_TRUE(app.running());
    EXPECT_TRUE(IsWindow(app.window()));
    expect_reply_line(wait_log_starting(app, text_partial_saved), text_partial_saved);
    std::vector<std::wstring> lines = app.log_lines();
    auto at = [&](std::wstring_view prefix) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::wstring& l) { return l.starts_with(prefix); }) -
               lines.begin();
    };
    EXPECT_LT(at(text_stopping), at(text_close_again));
    EXPECT_LT(at(text_close_again), at(text_partial_saved));
    EXPECT_EQ(log_count(text_close_again), 1u);
    EXPECT_TRUE(app.running()) << "the window closed without being asked again";
    StoredChat after = stored(id);
    ASSERT_EQ(after.turns.size(), 2u);
    EXPECT_EQ(after.turns[0], (StoredTurn{"user", "Tell me a story"}));
    expect_stopped_reply(after.turns[1], "First words,", reply);

    DWORD exit_code = 99;
    ASSERT_TRUE(app.close(&exit_code));
    EXPECT_EQ(exit_code, 0u);
}

// --- Tabs, tree and session ---------------------------------------------------------------------

using ChatSession = ChatTest;

TEST_F(ChatSession, OneChatMoreThanTheStripHoldsDropsTheLeftmostTab) {
    // Titles as long as a label and one longer show whole and cut.
    const std::string exactly_28 = "Twenty-eight characters long", twenty_9 = "Twenty-nine characters long!!";
    ASSERT_EQ(exactly_28.size(), tab_label_limit);
    ASSERT_EQ(twenty_9.size(), tab_label_limit + 1);
    std::vector<StoredChat> chats;
    std::vector<std::string> tabs;
    constexpr unsigned full = open_tab_capacity;
    for (unsigned n = 1; n <= full + 1; ++n) {
        char title[16];
        snprintf(title, sizeof title, "Chat %02u", n);
        chats.push_back(chat(n, n == 2 ? exactly_28 : n == 3 ? twenty_9 : title));
        if (n <= full) tabs.push_back(numbered_id(n));
    }
    ASSERT_TRUE(prepare(chats, numbered_id(1), tabs));
    ASSERT_TRUE(start_connected());

    TabStrip strip = read_tabs(app);
    ASSERT_EQ(strip.labels.size(), full);
    EXPECT_EQ(strip.selected, 0);
    EXPECT_EQ(strip.labels[0], L"Chat 01");
    EXPECT_EQ(strip.labels[1], wide(exactly_28));
    EXPECT_EQ(strip.labels[2], wide(twenty_9.substr(0, tab_label_limit)) + L"...");
    EXPECT_EQ(strip.labels[full - 1], L"Chat " + std::to_wstring(full));

    std::vector<TreeItem> tree = read_tree(app);
    int general_item = find_tree_item(tree, L"General");
    ASSERT_GE(general_item, 0);
    EXPECT_EQ(tree_children(tree, general_item).size(), 33u);
    const std::wstring newest = L"Chat " + std::to_wstring(full + 1);
    int last = find_tree_item(tree, newest, general_item);
    ASSERT_GE(last, 0);
    ASSERT_TRUE(select_tree_item(app, tree[last].handle));
    EXPECT_EQ(current_chat(), numbered_id(full + 1));
    strip = read_tabs(app);
    ASSERT_EQ(strip.labels.size(), full);
    EXPECT_EQ(strip.labels[0], wide(exactly_28));
    EXPECT_EQ(strip.labels[full - 1], newest);
    EXPECT_EQ(strip.selected, static_cast<int>(full) - 1);

    Picture picture;
    ASSERT_TRUE(app.capture(&picture));
    EXPECT_TRUE(write_png(screenshot_folder() + L"\\chat-many-tabs.png", picture));

    // New conversation does the same at the right end.
    ASSERT_TRUE(app.command(id_new));
    EXPECT_TRUE(app.wait_log(text_new_chat_saved));
    strip = read_tabs(app);
    ASSERT_EQ(strip.labels.size(), full);
    EXPECT_EQ(strip.labels[0], wide(twenty_9.substr(0, tab_label_limit)) + L"...");
    EXPECT_EQ(strip.labels[full - 2], newest);
    EXPECT_EQ(strip.labels[full - 1], new_chat_title);
    EXPECT_EQ(strip.selected, static_cast<int>(full) - 1);
    EXPECT_EQ(stored_chat_ids(root()).size(), full + 2);
    EXPECT_EQ(stored(current_chat()).title, "New chat");
}

TEST_F(ChatSession, ClosingTabsMovesToANeighbourAndTheLastCloseMakesANewChat) {
    const char* titles[] = {"Alpha", "Bravo", "Charlie", "Delta"};
    std::vector<StoredChat> chats;
    std::vector<std::string> tabs;
    for (unsigned n = 1; n <= 4; ++n) {
        chats.push_back(chat(n, titles[n - 1], sample_turns(1, 20, 30)));
        tabs.push_back(numbered_id(n));
    }
    ASSERT_TRUE(prepare(chats, numbered_id(4), tabs));
    ASSERT_TRUE(start_connected());

    struct Step {
        int click;  // the tab made current before closing, -1 for the current one
        std::vector<std::wstring> labels;
        std::wstring current;
        const char* name;
    } steps[] = {
        {-1, {L"Alpha", L"Bravo", L"Charlie"}, L"Charlie", "the rightmost: its left neighbour"},
        {1, {L"Alpha", L"Charlie"}, L"Charlie", "a middle one: its right neighbour"},
        {0, {L"Charlie"}, L"Charlie", "the leftmost: its right neighbour"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.click >= 0) {
            ASSERT_TRUE(click_tab(app, s.click));
        }
        ASSERT_TRUE(app.command(id_close_tab));
        TabStrip strip = read_tabs(app);
        EXPECT_EQ(strip.labels, s.labels);
        ASSERT_GE(strip.selected, 0);
        EXPECT_EQ(strip.labels[static_cast<size_t>(strip.selected)], s.current);
        EXPECT_EQ(stored(current_chat()).title, utf8(s.current));
        EXPECT_EQ(transcript_text(app), rendered(stored(current_chat()).turns));
    }

    // The only tab: a new empty chat in the same workspace takes its place; nothing is deleted.
    ASSERT_TRUE(app.command(id_close_tab));
    TabStrip strip = read_tabs(app);
    EXPECT_EQ(strip.labels, std::vector<std::wstring>{new_chat_title});
    EXPECT_EQ(strip.selected, 0);
    const std::string fresh = current_chat();
    StoredChat made = stored(fresh);
    EXPECT_EQ(made.title, "New chat");
    EXPECT_EQ(made.workspace, general);
    EXPECT_TRUE(made.turns.empty());
    EXPECT_EQ(transcript_text(app), empty_chat_header);
    EXPECT_EQ(stored_chat_ids(root()).size(), 5u);
    std::vector<TreeItem> tree = read_tree(app);
    int general_item = find_tree_item(tree, L"General");
    for (const char* title : titles)
        EXPECT_GE(find_tree_item(tree, wide(title), general_item), 0) << title;
    EXPECT_EQ(log_count(text_new_chat_saved), 0u);
}

TEST_F(ChatSession, KeyboardMovesBetweenClosesAndOpensTabs) {
    std::vector<StoredChat> chats;
    std::vector<std::string> tabs;
    for (unsigned n = 1; n <= 3; ++n) {
        chats.push_back(chat(n, "Chat " + std::to_string(n)));
        tabs.push_back(numbered_id(n));
    }
    ASSERT_TRUE(prepare(chats, numbered_id(1), tabs));
    ASSERT_TRUE(start_connected());

    auto current_label = [&] {
        TabStrip strip = read_tabs(app);
        return strip.selected >= 0 ? strip.labels[static_cast<size_t>(strip.selected)] : std::wstring();
    };
    struct Step {
        const char* name;
        std::initializer_list<WORD> modifiers;
        WORD key;
        std::vector<std::wstring> labels;
        std::wstring current;
    } steps[] = {
        {"Ctrl+Tab", {VK_CONTROL}, VK_TAB, {L"Chat 1", L"Chat 2", L"Chat 3"}, L"Chat 2"},
        {"Ctrl+Tab again", {VK_CONTROL}, VK_TAB, {L"Chat 1", L"Chat 2", L"Chat 3"}, L"Chat 3"},
        {"Ctrl+Tab from the last wraps", {VK_CONTROL}, VK_TAB, {L"Chat 1", L"Chat 2", L"Chat 3"}, L"Chat 1"},
        {"Ctrl+Shift+Tab from the first wraps",
         {VK_CONTROL, VK_SHIFT},
         VK_TAB,
         {L"Chat 1", L"Chat 2", L"Chat 3"},
         L"Chat 3"},
        {"Ctrl+Shift+Tab", {VK_CONTROL, VK_SHIFT}, VK_TAB, {L"Chat 1", L"Chat 2", L"Chat 3"}, L"Chat 2"},
        {"Ctrl+W", {VK_CONTROL}, 'W', {L"Chat 1", L"Chat 3"}, L"Chat 3"},
        {"Ctrl+N", {VK_CONTROL}, 'N', {L"Chat 1", L"Chat 3", new_chat_title}, new_chat_title},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(press_shortcut(app, s.modifiers, s.key));
        EXPECT_TRUE(wait_until([&] {
            return read_tabs(app).labels == s.labels && current_label() == s.current;
        })) << utf8(current_label());
        EXPECT_EQ(wide(stored(current_chat()).title), s.current);
    }
    EXPECT_EQ(stored_chat_ids(root()).size(), 4u) << "closing a tab deletes nothing";
}

TEST_F(ChatSession, TreeOpensChatsAndTheFirstChatOfAWorkspace) {
    const std::string home = numbered_id(0xB1), work = numbered_id(0xB2), empty = numbered_id(0xB3);
    ASSERT_TRUE(write_workspace(root(), {home, "Home", ""}));
    ASSERT_TRUE(write_workspace(root(), {work, "Work", "Be brief."}));
    ASSERT_TRUE(write_workspace(root(), {empty, "Empty", ""}));
    struct Seed {
        unsigned n;
        const std::string& workspace;
        const char* title;
    } seeds[] = {
        {1, home, "Garden plan"}, {2, home, "Recipes"}, {3, work, "Quarterly notes"}, {4, work, "Hiring"}};
    for (const Seed& s : seeds)
        ASSERT_TRUE(
            write_chat(root(), {numbered_id(s.n), s.workspace, s.title, "", sample_turns(1, 20, 30)}));
    ASSERT_TRUE(write_chat_settings(local.path(), numbered_id(2), {numbered_id(2)}));
    ASSERT_TRUE(start_connected());

    // The tree shows what is current after each selection.
    auto expect_current = [&](const std::wstring& workspace, const std::wstring& title) {
        std::vector<TreeItem> tree = read_tree(app);
        auto selected = std::find_if(tree.begin(), tree.end(), [](const TreeItem& t) { return t.selected; });
        ASSERT_NE(selected, tree.end());
        EXPECT_EQ(selected->text, title);
        ASSERT_GE(selected->parent, 0);
        EXPECT_EQ(tree[static_cast<size_t>(selected->parent)].text, workspace);
        EXPECT_EQ(wide(stored(current_chat()).title), title);
        TabStrip strip = read_tabs(app);
        ASSERT_GE(strip.selected, 0);
        EXPECT_EQ(strip.labels[static_cast<size_t>(strip.selected)], title);
    };
    // The text of the first chat under a workspace item: the index order.
    auto first_chat = [&](const std::wstring& workspace) {
        std::vector<TreeItem> tree = read_tree(app);
        std::vector<int> children = tree_children(tree, find_tree_item(tree, workspace));
        return children.empty() ? std::wstring() : tree[static_cast<size_t>(children[0])].text;
    };
    auto select = [&](const std::wstring& text, const std::wstring& parent_text) {
        std::vector<TreeItem> tree = read_tree(app);
        int parent = parent_text.empty() ? -1 : find_tree_item(tree, parent_text);
        int item = find_tree_item(tree, text, parent);
        ASSERT_GE(item, 0) << utf8(text);
        ASSERT_TRUE(select_tree_item(app, tree[static_cast<size_t>(item)].handle));
    };
    ASSERT_NO_FATAL_FAILURE(expect_current(L"Home", L"Recipes"));
    std::vector<TreeItem> tree = read_tree(app);
    for (size_t i = 0; i < tree.size(); ++i) {
        if (tree[i].parent == -1 && !tree_children(tree, static_cast<int>(i)).empty()) {
            EXPECT_TRUE(tree[i].expanded) << utf8(tree[i].text);
        }
    }

    // A chat item opens that chat, here in another workspace.
    ASSERT_NO_FATAL_FAILURE(select(L"Hiring", L"Work"));
    ASSERT_NO_FATAL_FAILURE(expect_current(L"Work", L"Hiring"));
    // A workspace item opens its first chat, even when one of its chats is current.
    const std::wstring first_work = first_chat(L"Work");
    ASSERT_FALSE(first_work.empty());
    ASSERT_NO_FATAL_FAILURE(select(L"Work", L""));
    ASSERT_NO_FATAL_FAILURE(expect_current(L"Work", first_work));
    ASSERT_NO_FATAL_FAILURE(select(L"Home", L""));
    ASSERT_NO_FATAL_FAILURE(expect_current(L"Home", first_chat(L"Home")));
    // ... and makes one in a workspace without chats.
    ASSERT_NO_FATAL_FAILURE(select(L"Empty", L""));
    ASSERT_NO_FATAL_FAILURE(expect_current(L"Empty", new_chat_title));
    EXPECT_EQ(stored(current_chat()).workspace, empty);
    EXPECT_EQ(stored_chat_ids(root()).size(), 5u);
    EXPECT_EQ(read_tabs(app).labels.size(), 5u);
}

TEST_F(ChatSession, RestartRestoresTabsOfTheLastSaveAndTheLastCurrentChat) {
    const char* titles[] = {"Alpha", "Bravo", "Charlie"};
    std::vector<StoredChat> chats;
    for (unsigned n = 1; n <= 3; ++n)
        chats.push_back(chat(n, titles[n - 1], sample_turns(n, 20, 30), n == 3 ? "Charlie's draft" : ""));
    ASSERT_TRUE(prepare(chats, numbered_id(1), {numbered_id(1)}));
    ASSERT_TRUE(start_connected());
    for (const wchar_t* title : {L"Bravo", L"Charlie"}) {
        std::vector<TreeItem> tree = read_tree(app);
        int item = find_tree_item(tree, title, find_tree_item(tree, L"General"));
        ASSERT_GE(item, 0);
        ASSERT_TRUE(select_tree_item(app, tree[static_cast<size_t>(item)].handle));
    }
    const std::vector<std::wstring> three = {L"Alpha", L"Bravo", L"Charlie"};
    EXPECT_EQ(read_tabs(app).labels, three);
    DWORD exit_code = 99;
    ASSERT_TRUE(app.close(&exit_code));
    EXPECT_EQ(exit_code, 0u);
    EXPECT_EQ(session_tabs(settings()),
              (std::vector<std::string>{numbered_id(1), numbered_id(2), numbered_id(3)}));

    {
        QelApp again;
        ASSERT_TRUE(again.start(local.path())) << utf8(again.failure());
        TabStrip strip = read_tabs(again);
        EXPECT_EQ(strip.labels, three);
        EXPECT_EQ(strip.selected, 2);
        EXPECT_EQ(transcript_text(again), rendered(chats[2].turns));
        EXPECT_EQ(message_text(again), L"Charlie's draft");

        // Tabs opened and closed, then an end without an orderly close.
        ASSERT_TRUE(click_tab(again, 0));
        ASSERT_TRUE(again.command(id_close_tab));
        EXPECT_EQ(read_tabs(again).labels, (std::vector<std::wstring>{L"Bravo", L"Charlie"}));
        EXPECT_EQ(session_chat(settings()), numbered_id(2));
    }  // ended here, as by a crash

    QelApp third;
    ASSERT_TRUE(third.start(local.path())) << utf8(third.failure());
    TabStrip strip = read_tabs(third);
    EXPECT_EQ(strip.labels, three) << "the tabs of the last orderly save";
    EXPECT_EQ(strip.selected, 1) << "the chat that was current last";
    EXPECT_EQ(transcript_text(third), rendered(chats[1].turns));
}

TEST_F(ChatSession, NothingChangesTheCurrentChatWhileAReplyStreams) {
    std::vector<StoredChat> chats;
    for (unsigned n = 1; n <= 3; ++n)
        chats.push_back(chat(n, n == 1 ? "Alpha" : n == 2 ? "Bravo" : "Charlie", sample_turns(1, 20, 30)));
    ASSERT_TRUE(prepare(chats, numbered_id(1), {numbered_id(1), numbered_id(2), numbered_id(3)}));
    const std::string reply = "Streaming now, more later.";
    ASSERT_TRUE(start_connected(paced_pieces(reply, 10)));
    const std::string message = "Are you there?";
    ASSERT_TRUE(send(wide(message)));
    const std::wstring head = pending_head(chats[0].turns, message);
    ASSERT_TRUE(wait_reply_text(head, shown(reply)));
    expect_busy_controls(true);

    std::vector<TreeItem> tree = read_tree(app);
    const int general_item = find_tree_item(tree, L"General");
    const int charlie = find_tree_item(tree, L"Charlie", general_item);
    ASSERT_GE(charlie, 0);
    struct Attempt {
        const char* name;
        std::function<bool()> act;
    } attempts[] = {
        {"clicking a tab", [&] { return click_tab(app, 1); }},
        {"a chat in the tree",
         [&] { return select_tree_item(app, tree[static_cast<size_t>(charlie)].handle); }},
        {"a workspace in the tree",
         [&] { return select_tree_item(app, tree[static_cast<size_t>(general_item)].handle); }},
        {"New", [&] { return app.command(id_new); }},
        {"closing the tab", [&] { return app.command(id_close_tab); }},
        // Neither asks nor edits: the handlers refuse even when the disabled menu items are bypassed.
        {"Delete chat", [&] { return app.command(id_delete_chat) && !app.find_window(message_box_class); }},
        {"Rename chat",
         [&] {
             LRESULT edit = 1;
             return app.command(id_rename_chat) &&
                    send_to(app.control(id_tree), TVM_GETEDITCONTROL, 0, 0, &edit) && edit == 0;
         }},
    };
    for (const Attempt& a : attempts) {
        SCOPED_TRACE(a.name);
        ASSERT_TRUE(a.act());
        EXPECT_EQ(current_chat(), numbered_id(1));
        TabStrip strip = read_tabs(app);
        EXPECT_EQ(strip.labels, (std::vector<std::wstring>{L"Alpha", L"Bravo", L"Charlie"}));
        EXPECT_EQ(strip.selected, 0);
        EXPECT_TRUE(transcript_text(app).starts_with(head));
        EXPECT_EQ(stored_chat_ids(root()).size(), 3u);
        EXPECT_EQ(app.title(), title_working);
    }
    EXPECT_EQ(log_count(text_new_chat_saved), 0u);

    // The reply still belongs to the chat it started in.
    ASSERT_TRUE(app.command(id_stop));
    expect_reply_line(wait_log_starting(app, text_partial_saved), text_partial_saved);
    StoredChat first = stored(numbered_id(1));
    ASSERT_EQ(first.turns.size(), 4u);
    EXPECT_EQ(std::vector<StoredTurn>(first.turns.begin(), first.turns.begin() + 2), chats[0].turns);
    EXPECT_EQ(first.turns[2], (StoredTurn{"user", message}));
    expect_stopped_reply(first.turns[3], "Streaming ", reply);
    EXPECT_EQ(stored(numbered_id(2)).turns, chats[1].turns);
    expect_busy_controls(false);
    ASSERT_TRUE(click_tab(app, 1));
    EXPECT_EQ(current_chat(), numbered_id(2));
}

// --- Long chats and the engine's context -----------------------------------------------------------

using LongChat = ChatTest;

constexpr wchar_t text_left_out[] =
    L"Older messages were left out to fit the model's context: sent the last ";
constexpr wchar_t text_length_limit[] = L"The reply reached the response token limit.";
constexpr wchar_t text_context_full[] = L"The reply filled the model's context; the partial reply was saved.";
constexpr int32_t default_reply_room = 1024;  // the response-token setting's default

// The test engine's count of a chat request's prompt, as the engine gives it.
size_t engine_count(const std::vector<StoredTurn>& messages) {
    std::vector<fake_engine::ChatMessage> counted;
    for (const StoredTurn& m : messages)
        counted.push_back({m.role, m.content});
    return fake_engine::prompt_tokens(counted, true).size();
}
size_t engine_count(const std::string& body) {
    return engine_count(request_messages(body));
}

// "sent the last N of M exchanges." as its two numbers.
std::pair<size_t, size_t> left_out_figures(const std::wstring& line) {
    size_t sent = 0, total = 0;
    swscanf(line.c_str() + wcslen(text_left_out), L"%zu of %zu exchanges.", &sent, &total);
    return {sent, total};
}

std::string text_of(const std::string& head, size_t bytes) {
    std::string text = head;
    while (text.size() < bytes)
        text += " Some more words about proofing, shaping and baking the loaf.";
    text.resize(bytes);
    return text;
}

TEST_F(LongChat, TwentyLongExchangesAllGetTheirRepliesAndTheChatKeepsEveryTurn) {
    // About 3,800 bytes an exchange (800 asked, 3,000 answered: about 950 tokens) in a 4,096-token
    // context: after two exchanges the oldest must be left out of every request.
    const std::string reply = text_of("Here is the answer.", 3000);
    ASSERT_TRUE(start_connected({"limits=1", "reply=" + engine_text(reply)}));
    const std::string id = current_chat();
    const uint32_t budget = 4096 - default_reply_room;

    std::vector<StoredTurn> turns;
    size_t left_out_lines = 0;
    for (size_t i = 1; i <= 20; ++i) {
        SCOPED_TRACE("exchange " + std::to_string(i));
        const std::string message = text_of("Question " + std::to_string(i) + ":", 800);
        ASSERT_TRUE(send(wide(message)));
        expect_reply_line(wait_log_starting(app, text_received, i - 1), text_received);
        turns.push_back({"user", message});
        turns.push_back({"assistant", reply});

        // The request holds the fewest oldest exchanges left out that makes it fit, and says so.
        std::vector<std::string> sent = chat_requests(engine);
        ASSERT_EQ(sent.size(), i) << "one request a send: counted right the first time";
        const size_t exchanges = request_messages(sent.back()).size() / 2 - 1;
        EXPECT_LE(engine_count(sent.back()), budget);
        if (exchanges < i - 1) {
            std::vector<std::wstring> lines = log_lines_starting(app, text_left_out);
            ASSERT_EQ(lines.size(), ++left_out_lines);
            EXPECT_EQ(left_out_figures(lines.back()), std::make_pair(exchanges, i - 1));
        } else {
            EXPECT_EQ(log_lines_starting(app, text_left_out).size(), left_out_lines);
        }
        // One more exchange would not have fitted: the one before those sent.
        if (exchanges < i - 1) {
            std::vector<StoredTurn> one_more = request_messages(sent.back());
            const auto earlier = turns.end() - 2 - 2 * static_cast<ptrdiff_t>(exchanges);
            one_more.insert(one_more.begin() + 1, earlier - 2, earlier);
            EXPECT_GT(engine_count(one_more), budget);
        }
    }
    EXPECT_GT(left_out_lines, 10u);
    EXPECT_TRUE(log_lines_starting(app, L"Local engine returned").empty()) << utf8(app.log());
    EXPECT_TRUE(log_lines_starting(app, L"This message is too long").empty());
    StoredChat after = stored(id);
    ASSERT_EQ(after.turns.size(), 40u);
    EXPECT_EQ(after.turns, turns);

    // The context figure of the last reply: its whole prompt and the reply's 750 tokens.
    const std::wstring figure =
        L"Context: " + std::to_wstring(engine_count(chat_requests(engine).back()) + reply.size() / 4) +
        L" of 4096 tokens";
    std::wstring cell;
    EXPECT_TRUE(wait_until([&] { return (cell = status_cell_text(app.window(), 3)).ends_with(figure); }))
        << utf8(cell);
    EXPECT_TRUE(cell.starts_with(L"127.0.0.1:" + std::to_wstring(engine.port()) + L"   |   20 turns   |"))
        << utf8(cell);
}

TEST_F(LongChat, AMessageTooLongForTheContextStaysInTheBoxAndNothingIsSent) {
    const std::vector<StoredTurn> history = sample_turns(1, 40, 60);
    ASSERT_TRUE(prepare({chat(1, "Short talk", history)}, numbered_id(1), {numbered_id(1)}));
    ASSERT_TRUE(start_connected({"ctx_size=512"}));
    ASSERT_TRUE(wait_context_known(L"512"));
    const std::wstring message = wide(text_of("Please read all of this:", 3000));
    ASSERT_TRUE(send(message));

    // The message with the workspace's instructions, as the engine counts them.
    const size_t alone = engine_count({{"system", "You are a helpful assistant."}, {"user", utf8(message)}});
    const std::wstring line = L"This message is too long for the model's context (" + std::to_wstring(alone) +
                              L" of 512 tokens). Shorten it or start a new chat.";
    ASSERT_TRUE(app.wait_log(line)) << utf8(app.log());
    EXPECT_EQ(message_text(app), message);
    EXPECT_EQ(posts(), 0u);
    // Only the draft, saved as the message was sent, has changed.
    StoredChat after = stored(numbered_id(1));
    EXPECT_EQ(after.turns, history);
    EXPECT_EQ(after.draft, utf8(message));
    EXPECT_EQ(transcript_text(app), rendered(history));
    expect_busy_controls(false);
}

TEST_F(LongChat, RepliesCutShortAreKeptAndSaySoAndEachChatShowsItsOwnFigure) {
    ASSERT_TRUE(
        prepare({chat(1, "Alpha"), chat(2, "Bravo")}, numbered_id(1), {numbered_id(1), numbered_id(2)}));
    // A reply of 1,500 tokens: cut at the 1,024 asked for in a large context, at the context's end in a
    // small one.
    const std::string reply = text_of("A very long answer.", 6000);
    ASSERT_TRUE(start_connected({"limits=1", "reply=" + engine_text(reply), "ctx_size=8192"}));
    ASSERT_TRUE(wait_context_known(L"8,192"));
    ASSERT_TRUE(wait_until([&] { return status_cell_text(app.window(), 3).ends_with(L"Local session"); }));

    ASSERT_TRUE(send(L"Tell me everything."));
    expect_reply_line(wait_log_starting(app, text_received), text_received);
    ASSERT_TRUE(app.wait_log(text_length_limit)) << utf8(app.log());
    StoredChat alpha = stored(numbered_id(1));
    ASSERT_EQ(alpha.turns.size(), 2u);
    EXPECT_EQ(alpha.turns[1].content, reply.substr(0, 4 * default_reply_room));
    const std::wstring alpha_figure =
        L"Context: " + std::to_wstring(engine_count(chat_requests(engine).back()) + default_reply_room) +
        L" of 8192 tokens";
    EXPECT_TRUE(wait_until([&] { return status_cell_text(app.window(), 3).ends_with(alpha_figure); }))
        << utf8(status_cell_text(app.window(), 3));

    // Another chat has no figure yet; coming back shows the first chat's again.
    ASSERT_TRUE(click_tab(app, 1));
    EXPECT_TRUE(wait_until([&] { return status_cell_text(app.window(), 3).ends_with(L"Local session"); }));
    ASSERT_TRUE(connect({"limits=1", "reply=" + engine_text(reply), "ctx_size=1024"}));
    ASSERT_TRUE(wait_context_known(L"1,024"));
    ASSERT_TRUE(send(L"Tell me everything, briefly."));
    ASSERT_TRUE(app.wait_log(text_context_full)) << utf8(app.log());
    EXPECT_EQ(log_count(text_received), 1u);
    StoredChat bravo = stored(numbered_id(2));
    ASSERT_EQ(bravo.turns.size(), 2u);
    const size_t room = 1024 - engine_count(chat_requests(engine).back());
    EXPECT_EQ(bravo.turns[1].content, reply.substr(0, 4 * room));
    EXPECT_TRUE(wait_until([&] {
        return status_cell_text(app.window(), 3).ends_with(L"Context: 1024 of 1024 tokens");
    })) << utf8(status_cell_text(app.window(), 3));
    ASSERT_TRUE(click_tab(app, 0));
    EXPECT_TRUE(wait_until([&] { return status_cell_text(app.window(), 3).ends_with(alpha_figure); }));
}

TEST_F(LongChat, AnEngineWithoutPropsStillFitsTheChatOnceItHasSaidItsContext) {
    const std::vector<StoredTurn> history = sample_turns(6, 400, 800);
    ASSERT_TRUE(prepare({chat(1, "Long talk", history)}, numbered_id(1), {numbered_id(1)}));
    ASSERT_TRUE(start_connected({"props=0", "ctx_size=1024"}));
    const uint32_t budget = 1024 - 512;

    // The window assumes 4,096: the first request is refused, the refusal names 1,024, the second fits.
    ASSERT_TRUE(send(L"Where were we?"));
    expect_reply_line(wait_log_starting(app, text_received), text_received);
    std::vector<std::string> sent = chat_requests(engine);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_GT(engine_count(sent[0]), 1024u);
    EXPECT_LE(engine_count(sent[1]), budget);
    std::vector<std::wstring> lines = log_lines_starting(app, text_left_out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(left_out_figures(lines[0]).first, request_messages(sent[1]).size() / 2 - 1);
    EXPECT_EQ(left_out_figures(lines[0]).second, 6u);
    EXPECT_TRUE(log_lines_starting(app, L"Local engine returned").empty()) << utf8(app.log());

    // From then on the context is known: one request a send.
    EXPECT_TRUE(wait_context_known(L"1,024"));
    ASSERT_TRUE(send(L"Go on."));
    expect_reply_line(wait_log_starting(app, text_received, 1), text_received);
    EXPECT_EQ(chat_requests(engine).size(), 3u);
    EXPECT_EQ(stored(numbered_id(1)).turns.size(), history.size() + 4);
    EXPECT_TRUE(wait_until([&] { return status_cell_text(app.window(), 3).ends_with(L" of 1024 tokens"); }))
        << utf8(status_cell_text(app.window(), 3));
}

// The transcript of a chat shown from exchange `first` on: the line that offers the earlier ones, then
// the turns.
std::wstring rendered_from(const std::vector<StoredTurn>& turns, size_t first) {
    const std::wstring earlier =
        first ? L"Show earlier messages (" + std::to_wstring(first) + L" more exchanges)\r\r" : L"";
    return earlier + rendered({turns.begin() + static_cast<ptrdiff_t>(2 * first), turns.end()});
}

TEST_F(LongChat, SixHundredExchangesShowTheNewestBatchAndEarlierOnesOnRequest) {
    // 4,100 characters an exchange: a batch is 50 of them.
    std::vector<StoredTurn> turns = sample_turns(600, 100, 4000);
    ASSERT_TRUE(prepare({chat(1, "Long talk", turns), chat(2, "Other")}, numbered_id(1),
                        {numbered_id(1), numbered_id(2)}));
    ASSERT_TRUE(start_connected());
    ASSERT_EQ(transcript_text(app), rendered_from(turns, 550));

    // A click on the line shows the batch before, and what was at the top stays there.
    HWND transcript = find_child(app.window(), L"RichEdit50W");
    ASSERT_TRUE(send_to(transcript, WM_VSCROLL, SB_TOP, 0));
    ASSERT_TRUE(click_transcript(app, 3));
    ASSERT_TRUE(wait_until([&] { return transcript_text(app) == rendered_from(turns, 500); }));
    const long old_first =
        static_cast<long>(rendered_from(turns, 500).size() - rendered_from(turns, 550).size() +
                          rendered_from(turns, 550).find(L"You\r"));
    EXPECT_EQ(transcript_top_character(app), old_first);

    // Enter on the line does the same.
    ASSERT_TRUE(send_to(transcript, EM_SETSEL, 0, 0));
    ASSERT_TRUE(press_shortcut(app, {}, VK_RETURN));
    ASSERT_TRUE(wait_until([&] { return transcript_text(app) == rendered_from(turns, 450); }));

    // Copy last reply and a send work as in a short chat; the batches shown stay.
    ASSERT_TRUE(clipboard_fill(L"(before)"));
    ASSERT_TRUE(app.command(id_copy_last_reply));
    EXPECT_TRUE(wait_until([&] { return clipboard_text() == crlf(turns.back().content); }));
    ASSERT_TRUE(send(L"And one more?"));
    expect_reply_line(wait_log_starting(app, text_received), text_received);
    turns.push_back({"user", "And one more?"});
    turns.push_back({"assistant", "Hello from the test engine."});
    EXPECT_EQ(stored(numbered_id(1)).turns, turns);
    EXPECT_EQ(transcript_text(app), rendered_from(turns, 450));
    EXPECT_TRUE(status_cell_text(app.window(), 3).find(L"   |   601 turns   |") != std::wstring::npos)
        << utf8(status_cell_text(app.window(), 3));

    // Opened again, the chat shows its newest batch.
    ASSERT_TRUE(click_tab(app, 1));
    ASSERT_TRUE(wait_until([&] { return current_chat() == numbered_id(2); }));
    ASSERT_TRUE(click_tab(app, 0));
    ASSERT_TRUE(wait_until([&] { return current_chat() == numbered_id(1); }));
    EXPECT_EQ(transcript_text(app), rendered_from(turns, 551));
}

TEST_F(LongChat, LongRepliesShowWholeAndCopyTheRightText) {
    // 60 exchanges with replies of 9,000 bytes: the batch of 50 holds 460,000 characters, more than the
    // control held before.
    std::vector<StoredTurn> turns = sample_turns(60, 200, 9000);
    turns.back().content += "\n\n```\nfinal code line\n```\n";
    ASSERT_TRUE(prepare({chat(1, "Long replies", turns)}, numbered_id(1), {numbered_id(1)}));
    ASSERT_TRUE(start_connected());
    const std::wstring text = transcript_text(app);
    EXPECT_TRUE(text.starts_with(L"Show earlier messages (10 more exchanges)\r\rYou\rQuestion 11: "));
    const size_t question = text.find(shown(turns[118].content));
    const size_t answer = text.find(shown_reply(turns[119].content.substr(0, 9000)));
    const size_t code = text.find(L"final code line");
    EXPECT_NE(question, std::wstring::npos);
    EXPECT_NE(answer, std::wstring::npos);
    ASSERT_NE(code, std::wstring::npos);
    EXPECT_LT(question, answer);
    EXPECT_LT(answer, code);

    // Copy code and Copy message over the last reply take its own text.
    for (auto [mnemonic, expected] : {std::pair<WORD, std::wstring>{'O', L"final code line\r\n"},
                                      std::pair<WORD, std::wstring>{'M', crlf(turns.back().content)}}) {
        ASSERT_TRUE(clipboard_fill(L"(before)"));
        ASSERT_TRUE(open_transcript_menu(app, static_cast<long>(code)));
        ASSERT_TRUE(press_shortcut(app, {}, mnemonic));
        EXPECT_TRUE(wait_until([&] { return clipboard_text() == expected; })) << static_cast<char>(mnemonic);
    }
}

// --- Formatted replies -----------------------------------------------------------------------------

// A reply with each kind of block a model writes, and the stored exchange before it.
const std::string formatted_reply =
    "## Proofing times\n"
    "\n"
    "The dough needs **two rests** and `75%` water.\n"
    "\n"
    "- Mix and rest *one hour*\n"
    "- Fold it four times\n"
    "\n"
    "```python\n"
    "def proof(hours):\n"
    "    return hours * 2\n"
    "```\n"
    "\n"
    "| Stage | Time |\n"
    "|-------|-----:|\n"
    "| Bulk  | 4 h  |\n"
    "| Cold  | 12 h |\n";
const std::string formatted_code = "def proof(hours):\n    return hours * 2\n";

const std::vector<StoredTurn> formatted_history = {
    {"user", "What flour should I use?"},
    {"assistant", "Use **bread flour**: it has more protein.\n\n> Whole wheat works too, with more water."},
};

using FormattedReplies = ChatTest;

TEST_F(FormattedReplies, MarkdownShowsFormattedAndTheSameAfterTheChatIsOpenedAgain) {
    ASSERT_TRUE(prepare({chat(1, "Bread", formatted_history)}, numbered_id(1), {numbered_id(1)}));
    // Paced, so blocks complete while the reply still streams. Its last paragraph, shown plain as it
    // streams, loses its trailing spaces and gains a line break once formatted.
    const std::string reply = formatted_reply + "\nEnjoy it warm,  \nor cold.  ";
    ASSERT_TRUE(start_connected({"reply=" + engine_text(reply), "token_bytes=24", "event_delay_ms=100"}));
    ASSERT_TRUE(send(L"How long does it proof?"));
    expect_reply_line(wait_log_starting(app, text_received), text_received);
    EXPECT_EQ(stored(numbered_id(1)).turns.back().content, reply) << "stored byte for byte";

    const std::wstring text = transcript_text(app);
    for (const wchar_t* markup : {L"**", L"```", L"## ", L"|---", L"- Mix", L"`75%`"})
        EXPECT_EQ(text.find(markup), std::wstring::npos) << utf8(markup) << " in " << utf8(text);
    const size_t code = text.find(L"def proof(hours):");
    ASSERT_NE(code, std::wstring::npos) << utf8(text);
    EXPECT_NE(text.find(L"return hours * 2"), std::wstring::npos);
    EXPECT_NE(text.find(L"Use bread flour: it has more protein."), std::wstring::npos) << "the earlier reply";
    EXPECT_TRUE(text.ends_with(L"or cold.\rRegenerate\r\r"))
        << testing::PrintToString(text.substr(text.size() - 30));

    CHARFORMAT2W format;
    ASSERT_TRUE(transcript_char_format(app, static_cast<long>(code), &format));
    EXPECT_TRUE(std::wstring(format.szFaceName) == L"Consolas" ||
                std::wstring(format.szFaceName) == L"Courier New")
        << utf8(format.szFaceName);
    const size_t heading = text.find(L"Proofing times"), strong = text.find(L"two rests");
    const size_t plain = text.find(L"The dough needs");
    ASSERT_NE(heading, std::wstring::npos);
    ASSERT_TRUE(transcript_char_format(app, static_cast<long>(heading), &format));
    EXPECT_TRUE(format.dwEffects & CFE_BOLD);
    const LONG heading_height = format.yHeight;
    ASSERT_TRUE(transcript_char_format(app, static_cast<long>(plain), &format));
    EXPECT_FALSE(format.dwEffects & CFE_BOLD);
    EXPECT_GT(heading_height, format.yHeight);
    EXPECT_EQ(std::wstring(format.szFaceName), L"Tahoma");
    ASSERT_TRUE(transcript_char_format(app, static_cast<long>(strong), &format));
    EXPECT_TRUE(format.dwEffects & CFE_BOLD);

    // Stored, the reply replaced only what streamed; opened again, the whole chat is written anew.
    // The same for the first exchange of a new chat.
    const std::string streamed = transcript_rtf(app);
    ASSERT_FALSE(streamed.empty());
    ASSERT_TRUE(app.command(id_new));
    ASSERT_TRUE(click_tab(app, 0));
    ASSERT_TRUE(wait_until([&] { return current_chat() == numbered_id(1); }));
    EXPECT_EQ(transcript_text(app), text);
    EXPECT_EQ(transcript_rtf(app), streamed);

    ASSERT_TRUE(click_tab(app, 1));
    const std::string new_chat = current_chat();
    ASSERT_NE(new_chat, numbered_id(1));
    ASSERT_TRUE(send(L"And the first time?"));
    expect_reply_line(wait_log_starting(app, text_received, 1), text_received);
    const std::wstring first_text = transcript_text(app);
    const std::string first_streamed = transcript_rtf(app);
    ASSERT_TRUE(click_tab(app, 0));
    ASSERT_TRUE(click_tab(app, 1));
    ASSERT_TRUE(wait_until([&] { return current_chat() == new_chat; }));
    EXPECT_EQ(transcript_text(app), first_text);
    EXPECT_EQ(transcript_rtf(app), first_streamed);
}

// The engine sends the reply up to the middle of its list, then only keep-alives: the heading and
// the paragraph, complete, show formatted; the list, still being written, shows plain.
TEST_F(FormattedReplies, CompleteBlocksShowFormattedWhileTheReplyStillStreams) {
    const std::string first = formatted_reply.substr(0, formatted_reply.find("one hour"));
    ASSERT_TRUE(start_connected(first_piece_then_silence(formatted_reply, first.size())));
    ASSERT_TRUE(send(L"How long does it proof?"));
    std::wstring text;
    EXPECT_TRUE(wait_until([&] {
        text = transcript_text(app);
        return text.ends_with(L"- Mix and rest *");
    })) << testing::PrintToString(text);
    EXPECT_EQ(text.find(L"## "), std::wstring::npos);
    EXPECT_EQ(text.find(L"**two rests**"), std::wstring::npos);
    EXPECT_NE(text.find(L"Proofing times\r\rThe dough needs two rests and 75% water.\r\r- Mix"),
              std::wstring::npos)
        << testing::PrintToString(text);
    EXPECT_EQ(app.title(), title_working);
}

TEST_F(FormattedReplies, CopyCommandsPutTheSourceOnTheClipboard) {
    std::vector<StoredTurn> turns = formatted_history;
    turns.push_back({"user", "How long does it proof?\nIn a warm kitchen."});
    turns.push_back({"assistant", formatted_reply});
    ASSERT_TRUE(prepare({chat(1, "Bread", turns), chat(2, "Empty")}, numbered_id(1),
                        {numbered_id(1), numbered_id(2)}));
    ASSERT_TRUE(app.start(local.path())) << utf8(app.failure());
    const std::wstring text = transcript_text(app);
    const long code = static_cast<long>(text.find(L"return hours"));
    const long question = static_cast<long>(text.find(L"In a warm kitchen."));
    ASSERT_GT(code, 0);
    ASSERT_GT(question, 0);

    auto copied = [](const std::wstring& expected, const char* how) {
        SCOPED_TRACE(how);
        std::wstring got;
        bool same = wait_until([&] { return (got = clipboard_text()) == expected; });
        EXPECT_TRUE(same) << "clipboard: " << testing::PrintToString(got)
                          << "\nexpected: " << testing::PrintToString(expected);
        return same;
    };
    // The menu's item by its mnemonic; a letter no item has leaves the menu open.
    auto pick = [&](long position, WORD mnemonic) {
        ASSERT_TRUE(clipboard_fill(L"(before)"));
        ASSERT_TRUE(open_transcript_menu(app, position));
        ASSERT_TRUE(press_shortcut(app, {}, mnemonic));
        EXPECT_TRUE(wait_until([&] { return open_menu_window(app) == nullptr; }));
    };

    // Over a code block: its source without fences; over the user's turn: the message as typed.
    pick(code, 'O');
    copied(crlf(formatted_code), "Copy code");
    pick(question, 'M');
    copied(crlf(turns[2].content), "Copy message over the question");
    pick(code, 'M');
    copied(crlf(formatted_reply), "Copy message over the code");
    // "Copy code" is there only over a code block: elsewhere its letter does nothing, and the menu
    // stays open for the next one.
    ASSERT_TRUE(clipboard_fill(L"(before)"));
    ASSERT_TRUE(open_transcript_menu(app, question));
    ASSERT_TRUE(press_shortcut(app, {}, 'O'));
    ASSERT_TRUE(press_shortcut(app, {}, 'M'));
    copied(crlf(turns[2].content), "O, then M");

    // A selection across paragraphs, as plain text with CR LF.
    const long from = static_cast<long>(text.find(L"Proofing times"));
    const long to = static_cast<long>(text.find(L" rests"));
    ASSERT_TRUE(send_to(find_child(app.window(), L"RichEdit50W"), EM_SETSEL, from, to));
    pick(from + 2, 'C');
    std::wstring selected;
    for (wchar_t c : text.substr(static_cast<size_t>(from), static_cast<size_t>(to - from)))
        selected += c == L'\r' || c == L'\v' ? std::wstring(L"\r\n") : std::wstring(1, c);
    ASSERT_TRUE(selected.starts_with(L"Proofing times\r\n")) << utf8(selected);
    copied(selected, "Copy");

    // Ctrl+Shift+C: the last reply's source; in a chat without one, nothing.
    ASSERT_TRUE(clipboard_fill(L"(before)"));
    ASSERT_TRUE(press_shortcut(app, {VK_CONTROL, VK_SHIFT}, 'C'));
    copied(crlf(formatted_reply), "Ctrl+Shift+C");

    ASSERT_TRUE(click_tab(app, 1));
    ASSERT_TRUE(wait_until([&] { return current_chat() == numbered_id(2); }));
    ASSERT_TRUE(clipboard_fill(L"(before)"));
    ASSERT_TRUE(app.command(id_copy_last_reply));  // sent: the command has run when this returns
    EXPECT_EQ(clipboard_text(), L"(before)");
}

// --- Export ----------------------------------------------------------------------------------------

using ChatExport = ChatTest;

TEST_F(ChatExport, TheCurrentChatIsWrittenAsMarkdownUnderTheNameOfItsTitle) {
    ASSERT_TRUE(
        prepare({chat(1, "Bread: flour/water", formatted_history)}, numbered_id(1), {numbered_id(1)}));
    ASSERT_TRUE(app.start(local.path())) << utf8(app.failure());
    const std::wstring path = local.file(L"bread.md");
    ASSERT_TRUE(app.post_command(id_export_chat));
    std::wstring proposed;
    ASSERT_TRUE(choose_file(app, L"Export chat", path, &proposed));
    EXPECT_EQ(proposed, L"Bread_ flour_water.md");
    EXPECT_EQ(wait_log_starting(app, L"Chat exported to "), L"Chat exported to " + path + L".");
    std::string bytes;
    ASSERT_TRUE(read_file(path, &bytes));
    EXPECT_EQ(
        bytes,
        "# Bread: flour/water\n\n"
        "## You\n\nWhat flour should I use?\n\n"
        "## Assistant\n\nUse **bread flour**: it has more protein.\n\n> Whole wheat works too, with more "
        "water.\n\n");
}

// --- Deleting and renaming ------------------------------------------------------------------------

constexpr wchar_t text_delete_question[] =
    L"Delete the chat \"%ls\"? It is moved to the deleted folder of your qel-ai data and can be restored "
    L"from there.";

class ManagingChats : public ChatTest {
protected:
    std::wstring deleted(const std::string& name) const { return root() + L"\\deleted\\" + wide(name); }
    bool exists(const std::wstring& path) const {
        return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    }

    HTREEITEM tree_item(const std::wstring& text) const {
        std::vector<TreeItem> tree = read_tree(app);
        for (const TreeItem& item : tree)
            if (item.text == text) return item.handle;
        return nullptr;
    }
    std::vector<std::wstring> tree_texts() const {
        std::vector<std::wstring> texts;
        for (const TreeItem& item : read_tree(app))
            texts.push_back(item.text);
        return texts;
    }

    // The question a delete asks, answered with `button`; checks the box's caption and its default.
    testing::AssertionResult answer(int button, const std::wstring& expected) {
        std::wstring text, caption;
        int default_button = 0;
        if (!answer_message_box(app, &text, button, &caption, &default_button))
            return testing::AssertionFailure() << "no question came";
        if (text != expected || caption != L"qel-ai" || default_button != IDNO)
            return testing::AssertionFailure()
                   << utf8(text) << " / " << utf8(caption) << " / " << default_button;
        return testing::AssertionSuccess();
    }
    static std::wstring question(const std::wstring& title) {
        wchar_t text[1024];
        swprintf(text, 1024, text_delete_question, title.c_str());
        return text;
    }

    // Picks the entry with this letter from the tree item's context menu.
    testing::AssertionResult tree_menu(const std::wstring& item, WORD letter) {
        HTREEITEM handle = tree_item(item);
        if (!handle || !open_tree_menu(app, handle))
            return testing::AssertionFailure() << "no menu on " << utf8(item);
        if (!press_shortcut(app, {}, letter)) return testing::AssertionFailure() << "the key was not typed";
        return testing::AssertionSuccess();
    }

    // Renames through the tree's edit box: the box comes, takes `text`, and the edit ends as Enter ends it.
    testing::AssertionResult type_title(const std::wstring& text) {
        HWND edit = wait_tree_edit(app);
        if (!edit) return testing::AssertionFailure() << "no edit box";
        if (!send_to(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str())) ||
            !send_to(app.control(id_tree), TVM_ENDEDITLABELNOW, FALSE, 0))
            return testing::AssertionFailure() << "the edit did not end";
        return testing::AssertionSuccess();
    }
};

TEST_F(ManagingChats, DeleteAsksFirstThenMovesTheChatAsideAndANeighbourBecomesCurrent) {
    ASSERT_TRUE(
        prepare({chat(1, "Garden plan", sample_turns(1, 20, 30)), chat(2, "Recipes"), chat(3, "Trips")},
                numbered_id(1), {numbered_id(1), numbered_id(2), numbered_id(3)}));
    // A restored and again deleted chat: its earlier file keeps its name in the deleted folder.
    ASSERT_TRUE(CreateDirectoryW((root() + L"\\deleted").c_str(), nullptr));
    ASSERT_TRUE(write_file(deleted(numbered_id(2) + ".json"), "earlier"));
    ASSERT_TRUE(start_connected());
    const std::string recipes = chat_file_bytes(numbered_id(2));

    // No keeps everything; Yes moves the file and the chat leaves the tree and the tabs.
    ASSERT_TRUE(tree_menu(L"Recipes", 'D'));
    ASSERT_TRUE(answer(IDNO, question(L"Recipes")));
    EXPECT_EQ(chat_file_bytes(numbered_id(2)), recipes);
    EXPECT_EQ(read_tabs(app).labels.size(), 3u);
    ASSERT_TRUE(tree_menu(L"Recipes", 'D'));
    ASSERT_TRUE(answer(IDYES, question(L"Recipes")));
    ASSERT_TRUE(wait_until([&] { return read_tabs(app).labels.size() == 2; }));
    EXPECT_EQ(tree_texts(), (std::vector<std::wstring>{L"General", L"Garden plan", L"Trips"}));
    EXPECT_FALSE(exists(root() + L"\\chats\\" + wide(numbered_id(2)) + L".json"));
    std::string moved;
    ASSERT_TRUE(read_file(deleted(numbered_id(2) + " (2).json"), &moved));
    EXPECT_EQ(moved, recipes);
    EXPECT_EQ(current_chat(), numbered_id(1));

    // The current chat, from the Edit menu, with a draft typed: the tab to its right becomes current
    // and the draft is not saved, not even into a new file on the way out.
    ASSERT_TRUE(type_message(app, L"unsent thoughts"));
    const std::string garden = chat_file_bytes(numbered_id(1));
    ASSERT_TRUE(app.post_command(id_delete_chat));
    ASSERT_TRUE(answer(IDYES, question(L"Garden plan")));
    ASSERT_TRUE(wait_until([&] { return current_chat() == numbered_id(3); }));
    EXPECT_EQ(read_tabs(app).labels, std::vector<std::wstring>{L"Trips"});
    EXPECT_EQ(message_text(app), L"");

    // The last chat of the workspace: a new one takes its place.
    ASSERT_TRUE(app.post_command(id_delete_chat));
    ASSERT_TRUE(answer(IDYES, question(L"Trips")));
    ASSERT_TRUE(
        wait_until([&] { return read_tabs(app).labels == std::vector<std::wstring>{new_chat_title}; }));
    EXPECT_EQ(tree_texts(), (std::vector<std::wstring>{L"General", new_chat_title}));
    DWORD exit_code = 1;
    ASSERT_TRUE(app.close(&exit_code));
    EXPECT_EQ(stored_chat_ids(root()), std::vector<std::string>{current_chat()});
    std::string garden_moved;
    ASSERT_TRUE(read_file(deleted(numbered_id(1) + ".json"), &garden_moved));
    EXPECT_EQ(garden_moved, garden);
    EXPECT_EQ(list_files(root() + L"\\deleted", L"*.json").size(), 4u);
}

TEST_F(ManagingChats, AFailedMoveLeavesTheChatWhereItWas) {
    ASSERT_TRUE(prepare({chat(1, "Garden plan"), chat(2, "Recipes")}, numbered_id(1),
                        {numbered_id(1), numbered_id(2)}));
    ASSERT_TRUE(start_connected());
    const std::wstring file = root() + L"\\chats\\" + wide(numbered_id(2)) + L".json";
    // Another program reading the file without delete sharing makes the move fail.
    qel::UniqueFile reader(
        CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(reader);
    ASSERT_TRUE(tree_menu(L"Recipes", 'D'));
    ASSERT_TRUE(answer(IDYES, question(L"Recipes")));
    const std::wstring line = wait_log_starting(app, L"The chat could not be deleted (Windows error ");
    EXPECT_TRUE(line.ends_with(L").")) << utf8(line);
    reader.reset();
    EXPECT_TRUE(exists(file));
    EXPECT_EQ(read_tabs(app).labels, (std::vector<std::wstring>{L"Garden plan", L"Recipes"}));
    EXPECT_EQ(tree_texts(), (std::vector<std::wstring>{L"General", L"Garden plan", L"Recipes"}));

    // Once the file is free the same delete goes through.
    ASSERT_TRUE(tree_menu(L"Recipes", 'D'));
    ASSERT_TRUE(answer(IDYES, question(L"Recipes")));
    ASSERT_TRUE(wait_until([&] { return !exists(file); }));
}

TEST_F(ManagingChats, TwentyThousandChatsStartUpAndTheIndexSparesTheNextStarts) {
    // 200 workspaces of 100 chats, written as an earlier version left them: no index yet.
    std::vector<std::string> workspaces;
    for (unsigned w = 0; w < 200; ++w) {
        workspaces.push_back(numbered_id(0x10000 + w));
        ASSERT_TRUE(write_workspace(root(), {workspaces.back(), "Project " + std::to_string(w + 1), ""}));
    }
    for (unsigned n = 1; n <= 20000; ++n)
        ASSERT_TRUE(write_chat(root(), {numbered_id(n), workspaces[n % 200], "Chat " + std::to_string(n), "",
                                        sample_turns(1, 40, 200)}));
    ASSERT_TRUE(write_chat_settings(local.path(), numbered_id(7), {numbered_id(7)}));
    const std::wstring index = root() + L"\\index.txt";
    auto tree_count = [&] {
        LRESULT count = 0;
        return send_to(app.control(id_tree), TVM_GETCOUNT, 0, 0, &count) ? static_cast<size_t>(count) : 0u;
    };
    auto reading_lines = [&] { return log_lines_starting(app, L"Reading chats: "); };
    // The chats under a workspace's item, as far as they have been added.
    auto chats_under = [&](const std::wstring& workspace) {
        std::vector<TreeItem> tree = read_tree(app.control(id_tree));
        size_t count = 0;
        for (const TreeItem& item : tree)
            count += item.parent >= 0 && tree[static_cast<size_t>(item.parent)].text == workspace;
        return count;
    };

    ASSERT_TRUE(start_connected());
    EXPECT_EQ(reading_lines().size(), 20u);
    EXPECT_EQ(reading_lines().back(), L"Reading chats: 20000 of 20000.");
    // Every workspace, and the chats of the current one: the others are added when opened.
    EXPECT_EQ(tree_count(), 300u);
    EXPECT_EQ(chats_under(L"Project 8"), 100u);
    EXPECT_EQ(read_tabs(app).labels, std::vector<std::wstring>{L"Chat 7"});
    ASSERT_TRUE(send_to(app.control(id_tree), TVM_EXPAND, TVE_EXPAND,
                        reinterpret_cast<LPARAM>(tree_item(L"Project 2"))));
    EXPECT_EQ(chats_under(L"Project 2"), 100u);
    EXPECT_EQ(tree_count(), 400u);
    // A new chat and a deleted one, among them all; both opened workspaces stay open.
    ASSERT_TRUE(app.post_command(id_new));
    ASSERT_TRUE(app.wait_log(text_new_chat_saved));
    const std::string made = current_chat();
    EXPECT_EQ(tree_count(), 401u);
    EXPECT_EQ(chats_under(L"Project 2"), 100u);
    ASSERT_TRUE(focus_tree(app));
    ASSERT_TRUE(press_shortcut(app, {}, VK_DELETE));
    ASSERT_TRUE(answer(IDYES, question(L"New chat")));
    ASSERT_TRUE(wait_until([&] { return current_chat() != made; }));
    EXPECT_EQ(stored_chat_ids(root()).size(), 20000u);
    DWORD exit_code = 1;
    ASSERT_TRUE(app.close(&exit_code));
    ASSERT_EQ(exit_code, 0u);
    EXPECT_TRUE(exists(index));

    // A chat changed behind the program's back is read again; the others come from the index.
    ASSERT_TRUE(write_chat(root(), {numbered_id(9), workspaces[9], "Changed behind its back", "", {}}));
    ASSERT_TRUE(write_chat_settings(local.path(), numbered_id(9), {numbered_id(9)}));
    ASSERT_TRUE(app.start(local.path())) << utf8(app.failure());
    EXPECT_TRUE(reading_lines().empty()) << utf8(app.log());
    EXPECT_EQ(read_tabs(app).labels, std::vector<std::wstring>{L"Changed behind its back"});
    EXPECT_EQ(chats_under(L"Project 10"), 100u);
    ASSERT_TRUE(app.close(&exit_code));

    // Without its index the program reads every chat again and writes the index anew.
    ASSERT_TRUE(DeleteFileW(index.c_str()));
    ASSERT_TRUE(app.start(local.path())) << utf8(app.failure());
    EXPECT_EQ(reading_lines().size(), 20u);
    EXPECT_EQ(tree_count(), 300u);
    EXPECT_TRUE(exists(index));
}

TEST_F(ManagingChats, DeletingAWorkspaceTakesItsChatsAndOpensAnotherWorkspace) {
    const std::string work = numbered_id(0xB2);
    ASSERT_TRUE(prepare({chat(1, "Garden plan")}, numbered_id(2), {numbered_id(1), numbered_id(2)}));
    ASSERT_TRUE(write_workspace(root(), {work, "Work", "Be brief."}));
    ASSERT_TRUE(write_chat(root(), {numbered_id(2), work, "Hiring", "", {}}));
    ASSERT_TRUE(write_chat(root(), {numbered_id(3), work, "Budget", "", {}}));
    ASSERT_TRUE(start_connected());

    ASSERT_TRUE(app.post_command(id_delete_workspace));
    ASSERT_TRUE(answer(IDNO,
                       L"Delete the workspace \"Work\" and its 2 chats? They are moved to the deleted "
                       L"folder of your qel-ai data and can be restored from there."));
    EXPECT_EQ(stored_chat_ids(root()).size(), 3u);
    ASSERT_TRUE(app.post_command(id_delete_workspace));
    ASSERT_TRUE(answer(IDYES,
                       L"Delete the workspace \"Work\" and its 2 chats? They are moved to the deleted "
                       L"folder of your qel-ai data and can be restored from there."));
    ASSERT_TRUE(wait_until([&] { return current_chat() == numbered_id(1); }));
    EXPECT_EQ(tree_texts(), (std::vector<std::wstring>{L"General", L"Garden plan"}));
    EXPECT_EQ(read_tabs(app).labels, std::vector<std::wstring>{L"Garden plan"});
    EXPECT_EQ(stored_chat_ids(root()), std::vector<std::string>{numbered_id(1)});
    EXPECT_EQ(list_files(root() + L"\\deleted", L"*.json"),
              (std::vector<std::wstring>{wide(numbered_id(2) + ".json"), wide(numbered_id(3) + ".json"),
                                         wide(work + ".json")}));
    EXPECT_EQ(app.text(id_workspace_list), L"General");
}

TEST_F(ManagingChats, ExportFromTheTreeMenuWritesThatChatNotTheCurrentOne) {
    ASSERT_TRUE(prepare(
        {chat(1, "Garden plan"), chat(2, "Recipes", {{"user", "Scones?"}, {"assistant", "Flour, butter."}})},
        numbered_id(1), {numbered_id(1)}));
    ASSERT_TRUE(start_connected());
    const std::wstring path = local.file(L"recipes.md");
    ASSERT_TRUE(tree_menu(L"Recipes", 'E'));
    std::wstring proposed;
    ASSERT_TRUE(choose_file(app, L"Export chat", path, &proposed));
    EXPECT_EQ(proposed, L"Recipes.md");
    ASSERT_FALSE(wait_log_starting(app, L"Chat exported to ").empty());
    std::string bytes;
    ASSERT_TRUE(read_file(path, &bytes));
    EXPECT_EQ(bytes, "# Recipes\n\n## You\n\nScones?\n\n## Assistant\n\nFlour, butter.\n\n");
    EXPECT_EQ(current_chat(), numbered_id(1));
}

TEST_F(ManagingChats, RenamingInTheTreeKeepsTheTitleOverTheFirstExchange) {
    ASSERT_TRUE(prepare({chat(1, "Garden plan", sample_turns(1, 20, 30)), chat(2, "Recipes")}, numbered_id(1),
                        {numbered_id(1), numbered_id(2)}));
    ASSERT_TRUE(start_connected());

    // Another chat from the tree's menu: spaces at the ends are trimmed; the file and the tab follow.
    ASSERT_TRUE(tree_menu(L"Recipes", 'R'));
    ASSERT_TRUE(type_title(L"  Bread and cakes \t"));
    ASSERT_TRUE(wait_until([&] { return stored(numbered_id(2)).title == "Bread and cakes"; }));
    EXPECT_EQ(tree_texts(), (std::vector<std::wstring>{L"General", L"Garden plan", L"Bread and cakes"}));
    EXPECT_EQ(read_tabs(app).labels, (std::vector<std::wstring>{L"Garden plan", L"Bread and cakes"}));
    EXPECT_EQ(current_chat(), numbered_id(1));

    // Refused titles keep the old one and say why.
    const std::wstring euros(81, L'\x20AC');  // 243 bytes of UTF-8
    const struct {
        std::wstring typed;
        const wchar_t* line;
    } refusals[] = {
        {L"  \t ", L"The chat was not renamed: a title cannot be empty."},
        {euros, L"The chat was not renamed: a title holds at most 240 bytes."},
    };
    for (const auto& refusal : refusals) {
        ASSERT_TRUE(app.post_command(id_rename_chat));
        ASSERT_TRUE(type_title(refusal.typed));
        EXPECT_TRUE(app.wait_log(refusal.line)) << utf8(refusal.line);
        EXPECT_EQ(stored(numbered_id(1)).title, "Garden plan");
        EXPECT_EQ(tree_item(L"Garden plan") != nullptr, true);
    }

    // F2 on the tab strip renames the current chat; Enter ends the edit.
    ASSERT_TRUE(click_tab(app, 0));
    ASSERT_TRUE(press_shortcut(app, {}, VK_F2));
    HWND edit = wait_tree_edit(app);
    ASSERT_NE(edit, nullptr);
    ASSERT_TRUE(send_to(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"Garden \x00E9t\x00E9")));
    ASSERT_TRUE(press_shortcut(app, {}, VK_RETURN));
    ASSERT_TRUE(wait_until([&] { return stored(numbered_id(1)).title == "Garden \xc3\xa9t\xc3\xa9"; }));
    EXPECT_EQ(read_tabs(app).labels[0], L"Garden \x00E9t\x00E9");
    EXPECT_EQ(stored(numbered_id(1)).turns.size(), 2u);
    // Escape ends an edit without a change.
    ASSERT_TRUE(press_shortcut(app, {}, VK_F2));
    edit = wait_tree_edit(app);
    ASSERT_NE(edit, nullptr);
    ASSERT_TRUE(send_to(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"Not this")));
    ASSERT_TRUE(press_shortcut(app, {}, VK_ESCAPE));
    ASSERT_TRUE(wait_until([&] {
        LRESULT box = 0;
        return send_to(app.control(id_tree), TVM_GETEDITCONTROL, 0, 0, &box) && box == 0;
    }));
    EXPECT_EQ(tree_texts(),
              (std::vector<std::wstring>{L"General", L"Garden \x00E9t\x00E9", L"Bread and cakes"}));

    // A new chat named before its first message keeps that name.
    ASSERT_TRUE(app.command(id_new));
    ASSERT_TRUE(app.post_command(id_rename_chat));
    ASSERT_TRUE(type_title(L"Shopping"));
    ASSERT_TRUE(wait_until([&] { return stored(current_chat()).title == "Shopping"; }));
    ASSERT_TRUE(send(L"Milk, eggs and flour"));
    ASSERT_TRUE(wait_log_starting(app, text_received).size() > 0);
    const StoredChat named = stored(current_chat());
    EXPECT_EQ(named.title, "Shopping");
    EXPECT_EQ(named.turns.size(), 2u);
    EXPECT_EQ(read_tabs(app).labels.back(), L"Shopping");
}

// --- Export of every chat --------------------------------------------------------------------------

// Every file under `folder`, as paths relative to it, sorted.
std::vector<std::wstring> files_under(const std::wstring& folder, const std::wstring& prefix = {}) {
    std::vector<std::wstring> files;
    WIN32_FIND_DATAW entry;
    HANDLE listing = FindFirstFileW((folder + L"\\*").c_str(), &entry);
    if (listing == INVALID_HANDLE_VALUE) return files;
    do {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            for (std::wstring& inner : files_under(folder + L"\\" + name, prefix + name + L"\\"))
                files.push_back(std::move(inner));
        } else {
            files.push_back(prefix + name);
        }
    } while (FindNextFileW(listing, &entry));
    FindClose(listing);
    std::sort(files.begin(), files.end());
    return files;
}

// A chat as its exported Markdown file holds it.
std::string markdown(const std::string& title, const std::vector<StoredTurn>& turns) {
    std::string out = "# " + title + "\n\n";
    for (const StoredTurn& turn : turns)
        out += (turn.role == "user" ? "## You\n\n" : "## Assistant\n\n") + turn.content + "\n\n";
    return out;
}

class ChatExportAll : public ChatTest {
protected:
    std::wstring out() const { return local.path() + L"\\Exported chats"; }

    // Starts an export of all chats into `folder`, made first; gives the line that says it started.
    std::wstring export_all(const std::wstring& folder) {
        CreateDirectoryW(folder.c_str(), nullptr);
        LogWatch watch(app);
        if (!app.post_command(id_export_all) || !choose_file(app, L"Export all chats", folder)) return {};
        return watch.wait_prefix(L"Exporting ");
    }
    std::wstring export_all() { return export_all(out()); }
};

TEST_F(ChatExportAll, EveryChatGoesIntoItsWorkspacesFolderUnderANameNoOtherFileHas) {
    const std::string notes = numbered_id(0xA1), other_notes = numbered_id(0xA2), empty = numbered_id(0xA3);
    const std::vector<StoredTurn> other_bread = {{"user", "Rye?"}, {"assistant", "Rye works, *slowly*."}};
    const std::vector<StoredChat> chats = {
        chat(1, "Bread", formatted_history),
        chat(2, "Bread", other_bread),
        chat(3, "bread", sample_turns(1, 10, 20)),  // the same name to Windows
        chat(4, "What? A/B", sample_turns(1, 10, 20)),
        chat(5, "New chat", {}, "a draft, not exported"),
        {numbered_id(6), notes, "Bread", {}, sample_turns(2, 30, 40)},
        {numbered_id(7), other_notes, "Plan", {}, sample_turns(1, 10, 20)},
        chat(8, "Unreadable later", sample_turns(1, 10, 20)),
    };
    ASSERT_TRUE(prepare(chats, numbered_id(1), {numbered_id(1)}));
    const std::pair<std::string, const char*> workspaces[] = {
        {notes, "Notes"}, {other_notes, "Notes"}, {empty, "Empty"}};
    for (const auto& [id, name] : workspaces)
        ASSERT_TRUE(write_workspace(root(), {id, name, "Be brief."}));
    // A folder of the user's where the first workspace's would go.
    ASSERT_TRUE(CreateDirectoryW(out().c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((out() + L"\\General").c_str(), nullptr));
    ASSERT_TRUE(write_file(out() + L"\\General\\Bread.md", "the user's own"));
    ASSERT_TRUE(app.start(local.path())) << utf8(app.failure());
    ASSERT_TRUE(write_file(root() + L"\\chats\\" + wide(numbered_id(8)) + L".json", "{\"not\": \"a chat\"}"));

    LogWatch watch(app);
    EXPECT_EQ(export_all(), L"Exporting 8 chats to " + out() + L"...");
    EXPECT_EQ(watch.wait_prefix(L"Exported "), L"Exported 7 chats to " + out() + L".");
    EXPECT_TRUE(watch.wait(L"1 chat could not be read and was not exported."));

    EXPECT_EQ(files_under(out()), (std::vector<std::wstring>{
                                      L"General (2)\\Bread (2).md",
                                      L"General (2)\\Bread.md",
                                      L"General (2)\\New chat.md",
                                      L"General (2)\\What_ A_B.md",
                                      L"General (2)\\bread (3).md",
                                      L"General\\Bread.md",
                                      L"Notes (2)\\Plan.md",
                                      L"Notes\\Bread.md",
                                  }));
    const std::pair<const wchar_t*, std::string> expected[] = {
        {L"General (2)\\Bread.md", markdown("Bread", formatted_history)},
        {L"General (2)\\Bread (2).md", markdown("Bread", other_bread)},
        {L"General (2)\\New chat.md", "# New chat\n\n"},
        {L"Notes\\Bread.md", markdown("Bread", chats[5].turns)},
        {L"General\\Bread.md", "the user's own"},
    };
    for (const auto& [file, bytes] : expected) {
        std::string written;
        EXPECT_TRUE(read_file(out() + L"\\" + file, &written)) << utf8(file);
        EXPECT_EQ(written, bytes) << utf8(file);
    }
}

TEST_F(ChatExportAll, LongTitlesAreCutSoEveryPathFitsAndAFolderWithoutRoomIsRefused) {
    std::string title;
    while (title.size() < 240)
        title += "How long should a sourdough loaf proof, and why ";
    title.resize(240);
    ASSERT_TRUE(prepare({chat(1, title, formatted_history)}, numbered_id(1), {numbered_id(1)}));
    ASSERT_TRUE(app.start(local.path())) << utf8(app.failure());

    // 150 characters: room for the workspace's folder, and for most of the title.
    const std::wstring roomy = local.path() + L"\\" + std::wstring(149 - local.path().size(), L'r');
    ASSERT_EQ(roomy.size(), 150u);
    LogWatch watch(app);
    EXPECT_EQ(export_all(roomy), L"Exporting 1 chat to " + roomy + L"...");
    EXPECT_EQ(watch.wait_prefix(L"Exported "), L"Exported 1 chat to " + roomy + L".");
    const std::vector<std::wstring> files = files_under(roomy);
    ASSERT_EQ(files.size(), 1u);
    const std::wstring path = roomy + L"\\" + files[0];
    EXPECT_LT(path.size(), size_t{MAX_PATH}) << utf8(path);
    EXPECT_GT(path.size(), size_t{MAX_PATH} - 20) << utf8(path);  // cut no more than it needs
    EXPECT_TRUE(files[0].starts_with(L"General\\") && files[0].ends_with(L".md")) << utf8(files[0]);
    EXPECT_TRUE(wide(title).starts_with(files[0].substr(8, files[0].size() - 11))) << utf8(files[0]);
    std::string written;
    EXPECT_TRUE(read_file(path, &written));
    EXPECT_EQ(written, markdown(title, formatted_history));

    // 245 characters leave no room for a folder and a file name within MAX_PATH.
    const std::wstring cramped = local.path() + L"\\" + std::wstring(244 - local.path().size(), L'c');
    ASSERT_EQ(cramped.size(), 245u);
    EXPECT_FALSE(export_all(cramped).empty());
    EXPECT_TRUE(
        watch.wait(L"The chats could not be exported: the folder's path is too long. Choose a folder with a "
                   L"shorter path."));
    EXPECT_TRUE(files_under(cramped).empty());
}

// A title as long as a title can be, with a file: cut so that the files' folder and the file in it fit
// too. In a folder where a chat's files cannot fit at all, that chat is left out and named, and the
// export goes on.
TEST_F(ChatExportAll, ALongTitleLeavesRoomForItsFilesAndAChatWhoseFilesCannotFitIsNamed) {
    std::string title;
    while (title.size() < 240)
        title += "Shall I feed the starter before the bulk rise, and how often ";
    title.resize(240);
    const std::string id = numbered_id(1), notes_file = std::string(32, 'a') + ".txt";
    const std::string notes = "Fed at 8, doubled by 2.\n";
    const std::wstring stored_folder = root() + L"\\attachments\\" + wide(id);
    ASSERT_EQ(SHCreateDirectoryExW(nullptr, stored_folder.c_str(), nullptr), ERROR_SUCCESS);
    ASSERT_TRUE(write_file(stored_folder + L"\\" + wide(notes_file), notes));
    const std::vector<StoredTurn> turns = {
        {"user", title + " and why?", {}, {{"notes.txt", notes_file, "text/plain", notes.size()}}},
        {"assistant", "Twice a day."}};
    ASSERT_TRUE(prepare({chat(1, title, turns), chat(2, "After it", formatted_history)}, id, {id}));
    ASSERT_TRUE(app.start(local.path())) << utf8(app.failure());

    // 60 characters, as "C:\Users\Ann\Documents\Chats" and a little more.
    ASSERT_LT(local.path().size(), 59u);
    const std::wstring out = local.path() + L"\\" + std::wstring(59 - local.path().size(), L'o');
    LogWatch watch(app);
    EXPECT_EQ(export_all(out), L"Exporting 2 chats to " + out + L"...");
    EXPECT_EQ(watch.wait_prefix(L"Exported "), L"Exported 2 chats to " + out + L".");
    const std::vector<std::wstring> files = files_under(out);
    ASSERT_EQ(files.size(), 3u);
    for (const std::wstring& file : files)
        EXPECT_LE(out.size() + 1 + file.size(), size_t{MAX_PATH - 1}) << utf8(file);
    EXPECT_EQ(files[0], L"General\\After it.md");
    // "General\<stem> files\notes.txt", then "General\<stem>.md".
    const std::wstring md = files[2];
    ASSERT_TRUE(md.starts_with(L"General\\") && md.ends_with(L".md")) << utf8(md);
    const std::wstring stem = md.substr(8, md.size() - 11);
    EXPECT_TRUE(wide(title).starts_with(stem)) << utf8(stem);
    EXPECT_EQ(files[1], L"General\\" + stem + L" files\\notes.txt");
    std::string written;
    ASSERT_TRUE(read_file(out + L"\\" + md, &written));
    EXPECT_EQ(written, "# " + title + "\n\n## You\n\n" + title + " and why?\n\n[notes.txt](<" + utf8(stem) +
                           " files/notes.txt>)\n\n## Assistant\n\nTwice a day.\n\n");
    ASSERT_TRUE(read_file(out + L"\\" + files[1], &written));
    EXPECT_EQ(written, notes);

    // 230 characters: room for a workspace folder "G" and a chat's own name, but not for its files.
    const std::wstring cramped = local.path() + L"\\" + std::wstring(229 - local.path().size(), L'c');
    LogWatch cramped_watch(app);
    EXPECT_FALSE(export_all(cramped).empty());
    EXPECT_EQ(cramped_watch.wait_prefix(L"Exported "), L"Exported 1 chat to " + cramped + L".");
    EXPECT_TRUE(cramped_watch.wait(L"1 chat was not exported: its files need a folder with a shorter path."));
    EXPECT_EQ(files_under(cramped), std::vector<std::wstring>{L"G\\After it.md"});
}

TEST_F(ChatExportAll, ManyChatsReportProgressEveryHundred) {
    std::vector<StoredChat> chats;
    for (unsigned n = 1; n <= 250; ++n)
        chats.push_back(chat(n, "Chat " + std::to_string(n), sample_turns(1, 20, 60)));
    ASSERT_TRUE(prepare(chats, numbered_id(1), {numbered_id(1)}));
    ASSERT_TRUE(app.start(local.path())) << utf8(app.failure());
    LogWatch watch(app);
    EXPECT_EQ(export_all(), L"Exporting 250 chats to " + out() + L"...");
    EXPECT_EQ(watch.wait_prefix(L"Exported "), L"Exported 250 chats to " + out() + L".");
    std::vector<std::wstring> progress;
    for (const std::wstring& line : watch.fresh())
        if (line.starts_with(L"Exporting chats: ")) progress.push_back(line);
    EXPECT_EQ(progress, (std::vector<std::wstring>{L"Exporting chats: 100 of 250 done...",
                                                   L"Exporting chats: 200 of 250 done..."}));
    EXPECT_EQ(files_under(out()).size(), 250u);
    std::string written;
    EXPECT_TRUE(read_file(out() + L"\\General\\Chat 250.md", &written));
    EXPECT_EQ(written, markdown("Chat 250", chats.back().turns));
}

TEST_F(ChatExportAll, ClosingTheWindowDuringAnExportLeavesOnlyWholeFiles) {
    std::vector<StoredChat> chats;
    for (unsigned n = 1; n <= 400; ++n)
        chats.push_back(chat(n, "Chat " + std::to_string(n), sample_turns(4, 2000, 8000)));
    ASSERT_TRUE(prepare(chats, numbered_id(1), {numbered_id(1)}));
    ASSERT_TRUE(app.start(local.path())) << utf8(app.failure());
    EXPECT_FALSE(export_all().empty());
    DWORD exit_code = 1;
    ASSERT_TRUE(app.close(&exit_code));
    EXPECT_EQ(exit_code, 0u);
    // Whatever the worker wrote before it stopped is whole, and nothing half-written is left.
    for (const std::wstring& file : files_under(out())) {
        ASSERT_TRUE(file.starts_with(L"General\\Chat ") && file.ends_with(L".md")) << utf8(file);
        const unsigned n = static_cast<unsigned>(std::stoul(file.substr(13)));
        ASSERT_TRUE(n >= 1 && n <= chats.size()) << utf8(file);
        std::string written;
        EXPECT_TRUE(read_file(out() + L"\\" + file, &written));
        EXPECT_EQ(written, markdown(chats[n - 1].title, chats[n - 1].turns)) << utf8(file);
    }
}

// --- Thinking ----------------------------------------------------------------------------------

constexpr wchar_t text_thinking_now[] = L"Thinking...";
constexpr wchar_t text_ended_thinking[] = L"The reply ended while the model was still thinking.";
constexpr wchar_t text_cannot_end_thinking[] = L"This engine cannot end thinking early.";

// "Thought for S.S s" at `at` of `text`, with one decimal; its length, or 0.
size_t thought_heading(std::wstring_view text, size_t at) {
    constexpr std::wstring_view head = L"Thought for ";
    if (at == std::wstring_view::npos || text.substr(at, head.size()) != head) return 0;
    size_t end = at + head.size();
    while (end < text.size() && std::iswdigit(text[end]))
        ++end;
    if (end == at + head.size() || text.substr(end, 4).size() < 4 || text[end] != L'.' ||
        !std::iswdigit(text[end + 1]) || text.substr(end + 2, 2) != L" s")
        return 0;
    return end + 4 - at;
}

class Thinking : public ChatTest {
protected:
    // settings.ini's Thinking row as the program reads it at start.
    bool thinking_setting(const wchar_t* value) {
        return (GetFileAttributesW(settings().c_str()) != INVALID_FILE_ATTRIBUTES ||
                write_chat_settings(local.path())) &&
               WritePrivateProfileStringW(L"generation", L"thinking", value, settings().c_str());
    }

    // Waits until the reply's place shows `what` after `head`, then gives the transcript.
    testing::AssertionResult wait_shown(const std::wstring& head, const std::wstring& what) {
        std::wstring last;
        if (wait_until([&] {
                last = transcript_text(app);
                return last.starts_with(head + what);
            }))
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "transcript: " << testing::PrintToString(last);
    }
};

TEST_F(Thinking, StreamsUnderItsHeadingThenFoldsUnderItsTimeAndIsNeverSentBack) {
    // Thinking off, by default: a model that thinks anyway has the engine leave its thinking in the
    // text, between tags, which the window takes apart as it would the engine's own field.
    const std::string thought = "The dough needs time. Twelve hours at room temperature is usual.";
    ASSERT_TRUE(start_connected(
        {"thinking=" + thought, "reply=Rest it **overnight**.", "token_bytes=8", "event_delay_ms=250"}));
    EXPECT_NE(generation_hint(app).find(L"Thinking: off."), std::wstring::npos);
    const std::string id = current_chat();
    const std::string message = "How long should it rest?";
    ASSERT_TRUE(send(wide(message)));
    const std::wstring head = pending_head({}, message);

    // While it thinks: the heading, and the thinking growing under it, without its tags.
    const std::wstring thinking_head = head + text_thinking_now + L"\r";
    ASSERT_TRUE(wait_shown(thinking_head, L"The dough"));
    const std::wstring sample = transcript_text(app);
    EXPECT_TRUE(wide(thought).starts_with(sample.substr(thinking_head.size()))) << utf8(sample);

    // Once the answer begins the thinking folds under how long it took.
    expect_reply_line(wait_log_starting(app, text_received), text_received);
    EXPECT_EQ(log_count(text_ended_thinking), 0u);
    const std::wstring folded = transcript_text(app);
    const size_t heading = folded.find(L"Thought for ");
    const size_t heading_length = thought_heading(folded, heading);
    ASSERT_GT(heading_length, 0u) << utf8(folded);
    const std::wstring heading_text = folded.substr(heading, heading_length);
    EXPECT_EQ(folded, head + heading_text + L"\rRest it overnight.\rRegenerate\r\r");
    StoredChat after = stored(id);
    ASSERT_EQ(after.turns.size(), 2u);
    EXPECT_EQ(after.turns[1], (StoredTurn{"assistant", "Rest it **overnight**.", thought}));
    EXPECT_EQ(after.version, 2);
    EXPECT_EQ(chat_file_bytes(id).find("think>"), std::string::npos);

    // A click on the heading unfolds the thinking; another folds it again.
    const std::wstring unfolded =
        head + heading_text + L"\r" + wide(thought) + L"\r\rRest it overnight.\rRegenerate\r\r";
    ASSERT_TRUE(click_transcript(app, static_cast<long>(heading) + 2));
    EXPECT_TRUE(wait_until([&] { return transcript_text(app) == unfolded; })) << utf8(transcript_text(app));
    ASSERT_TRUE(click_transcript(app, static_cast<long>(heading) + 2));
    EXPECT_TRUE(wait_until([&] { return transcript_text(app) == folded; })) << utf8(transcript_text(app));

    // The next request carries the answer alone, and asks for no thinking.
    ASSERT_TRUE(send(L"And then?"));
    expect_reply_line(wait_log_starting(app, text_received, 1), text_received);
    const std::vector<std::string> bodies = chat_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    const std::vector<StoredTurn> sent = request_messages(bodies[1]);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[2], (StoredTurn{"assistant", "Rest it **overnight**."}));
    EXPECT_EQ(bodies[1].find("Twelve hours"), std::string::npos);
    EXPECT_NE(
        bodies[1].find(R"("chat_template_kwargs":{"enable_thinking":false},"reasoning_effort":"none",)"),
        std::string::npos)
        << bodies[1];
    EXPECT_NE(bodies[1].find(R"("reasoning_control":true,"return_progress":true)"), std::string::npos);
    // The first reply keeps its measured heading when the second is stored.
    EXPECT_NE(transcript_text(app).find(heading_text + L"\rRest it overnight."), std::wstring::npos);
}

TEST_F(Thinking, ShowThinkingUnfoldsEveryReplyAndIsKeptAndCopyThinkingCopiesIt) {
    std::vector<StoredTurn> turns = {{"user", "Flour?"},
                                     {"assistant", "Bread flour.", "Strong flour holds gas."},
                                     {"user", "Salt?"},
                                     {"assistant", "Two percent.", "Salt slows the yeast.\nKeep it low."}};
    ASSERT_TRUE(prepare({chat(1, "Bread", turns)}, numbered_id(1), {numbered_id(1)}));
    ASSERT_TRUE(start_connected());
    // Read from the chat file, a reply's thinking has no time: its heading just names it.
    const std::wstring folded =
        L"You\rFlour?\r\rAssistant\rThinking\rBread flour.\r\rYou\rSalt?\r\rAssistant\rThinking\rTwo "
        L"percent.\rRegenerate\r\r";
    EXPECT_EQ(transcript_text(app), folded);

    ASSERT_TRUE(app.command(id_show_thinking));
    const std::wstring unfolded =
        L"You\rFlour?\r\rAssistant\rThinking\rStrong flour holds gas.\r\rBread flour.\r\rYou\rSalt?\r\r"
        L"Assistant\rThinking\rSalt slows the yeast.\rKeep it low.\r\rTwo percent.\rRegenerate\r\r";
    EXPECT_EQ(transcript_text(app), unfolded);
    EXPECT_EQ(GetPrivateProfileIntW(L"view", L"show_thinking", -1, settings().c_str()), 1);

    // Over a thinking section the menu copies it; Copy message and Ctrl+Shift+C copy the answer.
    auto pick = [&](long position, WORD mnemonic) {
        ASSERT_TRUE(clipboard_fill(L"(before)"));
        ASSERT_TRUE(open_transcript_menu(app, position));
        ASSERT_TRUE(press_shortcut(app, {}, mnemonic));
        EXPECT_TRUE(wait_until([&] { return open_menu_window(app) == nullptr; }));
    };
    const long second = static_cast<long>(unfolded.find(L"Salt slows"));
    pick(second + 3, 'T');
    EXPECT_TRUE(wait_until([] { return clipboard_text() == L"Salt slows the yeast.\r\nKeep it low."; }))
        << utf8(clipboard_text());
    pick(second + 3, 'M');
    EXPECT_TRUE(wait_until([] { return clipboard_text() == L"Two percent."; })) << utf8(clipboard_text());
    ASSERT_TRUE(clipboard_fill(L"(before)"));
    ASSERT_TRUE(press_shortcut(app, {VK_CONTROL, VK_SHIFT}, 'C'));
    EXPECT_TRUE(wait_until([] { return clipboard_text() == L"Two percent."; })) << utf8(clipboard_text());
    // Outside any thinking the item is not there: its letter leaves the menu open.
    ASSERT_TRUE(open_transcript_menu(app, static_cast<long>(unfolded.find(L"Flour?")) + 1));
    ASSERT_TRUE(clipboard_fill(L"(before)"));
    ASSERT_TRUE(press_shortcut(app, {}, 'T'));
    ASSERT_TRUE(press_shortcut(app, {}, 'M'));
    EXPECT_TRUE(wait_until([] { return clipboard_text() == L"Flour?"; })) << utf8(clipboard_text());

    // Enter on a heading folds that reply against the view; a restart keeps the view's choice.
    ASSERT_TRUE(click_transcript(app, static_cast<long>(unfolded.find(L"Flour?")) + 1));  // the focus
    const long first_heading = static_cast<long>(unfolded.find(L"Thinking"));
    ASSERT_TRUE(send_to(find_child(app.window(), L"RichEdit50W"), EM_SETSEL, first_heading, first_heading));
    ASSERT_TRUE(press_shortcut(app, {}, VK_RETURN));
    const std::wstring first_folded =
        L"You\rFlour?\r\rAssistant\rThinking\rBread flour.\r\rYou\rSalt?\r\r"
        L"Assistant\rThinking\rSalt slows the yeast.\rKeep it low.\r\rTwo percent.\rRegenerate\r\r";
    EXPECT_TRUE(wait_until([&] { return transcript_text(app) == first_folded; }))
        << utf8(transcript_text(app));

    DWORD exit_code = 99;
    ASSERT_TRUE(app.close(&exit_code));
    ASSERT_TRUE(app.start(local.path())) << utf8(app.failure());
    EXPECT_EQ(transcript_text(app), unfolded);
    ASSERT_TRUE(app.command(id_show_thinking));
    EXPECT_EQ(transcript_text(app), folded);
    EXPECT_EQ(GetPrivateProfileIntW(L"view", L"show_thinking", -1, settings().c_str()), 0);
}

TEST_F(Thinking, AReplyThatEndsWhileThinkingKeepsItsThinkingAndTheChatGoesOn) {
    const std::string thought =
        "First the flour, then the water, then the salt, then the time it needs to rest.";
    struct Case {
        const char* what;
        std::vector<std::string> engine;
        bool stop;
        const wchar_t* line;  // the line before the one about thinking
    } cases[] = {
        {"the token limit",
         {"thinking=" + thought, "reply=Never said.", "limits=1", "token_bytes=4"},
         false,
         text_length_limit},
        {"Stop",
         {"thinking=" + thought, "thinking_repeat=100", "reply=Never said.", "token_bytes=4",
          "event_delay_ms=150"},
         true,
         text_partial_saved},
    };
    ASSERT_TRUE(thinking_setting(L"on"));
    ASSERT_TRUE(WritePrivateProfileStringW(L"generation", L"max_tokens", L"6", settings().c_str()));
    ASSERT_TRUE(start_connected());
    const std::string id = current_chat();
    size_t round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(connect(c.engine));
        const std::vector<StoredTurn> before = stored(id).turns;
        const std::string message = std::string("Steps? (") + c.what + ")";
        ASSERT_TRUE(send(wide(message)));
        if (c.stop) {
            ASSERT_TRUE(wait_until(
                [&] { return transcript_text(app).find(L"First the flour") != std::wstring::npos; }));
            ASSERT_TRUE(app.command(id_stop));
        }
        const std::wstring line = wait_log_starting(app, c.line);
        ASSERT_FALSE(line.empty()) << utf8(app.log());
        ASSERT_TRUE(wait_until([&] { return log_count(text_ended_thinking) == round + 1; }))
            << utf8(app.log());
        const std::vector<std::wstring> lines = app.log_lines();
        const auto at = std::find(lines.rbegin(), lines.rend(), text_ended_thinking);
        ASSERT_NE(at + 1, lines.rend());
        EXPECT_TRUE((at + 1)->starts_with(c.line)) << utf8(*(at + 1));

        StoredChat after = stored(id);
        ASSERT_EQ(after.turns.size(), before.size() + 2);
        const StoredTurn& reply = after.turns.back();
        EXPECT_EQ(reply.content, "");
        EXPECT_FALSE(reply.reasoning.empty());
        EXPECT_TRUE(thought.starts_with(reply.reasoning) || reply.reasoning.starts_with(thought))
            << reply.reasoning;
        if (!c.stop) {
            EXPECT_EQ(reply.reasoning, "First the flour, then th");  // six pieces of four bytes
        }
        const std::wstring text = transcript_text(app);
        EXPECT_GT(thought_heading(text, text.rfind(L"Thought for ")), 0u) << utf8(text);
        // Cut short by the limit or by Stop, it can be continued.
        EXPECT_TRUE(text.ends_with(L" s\rRegenerate     Continue\r\r")) << utf8(text);
        EXPECT_EQ(message_text(app), L"");
        expect_busy_controls(false);
        ++round;
    }
    // Such a turn is a reply like any other: the next send goes, carrying it without its thinking.
    ASSERT_TRUE(connect({"reply=Mix, rest, bake."}));
    ASSERT_TRUE(send(L"Short version?"));
    ASSERT_FALSE(wait_log_starting(app, text_received, 1).empty())
        << utf8(app.log());  // the token limit's first
    const std::vector<StoredTurn> sent = request_messages(chat_bodies().back());
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[2], (StoredTurn{"assistant", ""}));
    EXPECT_EQ(sent[4], (StoredTurn{"assistant", ""}));
}

TEST_F(Thinking, AReplyContinuedWhileThinkingKeepsWhatWasThoughtInBothRequests) {
    ASSERT_TRUE(thinking_setting(L"on"));
    ASSERT_TRUE(WritePrivateProfileStringW(L"generation", L"max_tokens", L"6", settings().c_str()));
    ASSERT_TRUE(start_connected({"thinking=First the flour, then the water.", "reply=Never said.", "limits=1",
                                 "token_bytes=4"}));
    ASSERT_TRUE(send(L"Steps?"));
    ASSERT_TRUE(wait_until([&] { return log_count(text_ended_thinking) == 1; })) << utf8(app.log());
    const std::string id = current_chat();
    ASSERT_EQ(stored(id).turns.back().reasoning, "First the flour, then th");

    // The reply had no answer yet, so the model thinks again; both parts of the thinking are kept.
    ASSERT_TRUE(app.command(id_continue_reply));
    ASSERT_TRUE(wait_until([&] { return log_count(text_ended_thinking) == 2; })) << utf8(app.log());
    ASSERT_EQ(chat_bodies().size(), 2u);
    EXPECT_EQ(request_messages(chat_bodies()[1]).back(), (StoredTurn{"assistant", ""}));
    const StoredChat after = stored(id);
    ASSERT_EQ(after.turns.size(), 2u);
    EXPECT_EQ(after.turns[1].content, "");
    EXPECT_EQ(after.turns[1].reasoning, "First the flour, then th\n\nFirst the flour, then th");
    ASSERT_TRUE(app.command(id_show_thinking));
    EXPECT_NE(transcript_text(app).find(L"First the flour, then th\r\rFirst the flour, then th"), std::wstring::npos)
        << utf8(transcript_text(app));
}

TEST_F(Thinking, AnswerNowEndsTheThinkingOrSaysTheEngineCannot) {
    ASSERT_TRUE(thinking_setting(L"on"));
    const std::vector<std::string> long_thinking = {"thinking=Still weighing it up. ", "thinking_repeat=400",
                                                    "reply=Answer now.", "token_bytes=8",
                                                    "event_delay_ms=100"};
    ASSERT_TRUE(start_connected(long_thinking));
    ASSERT_TRUE(send(L"Quick?"));
    ASSERT_TRUE(
        wait_until([&] { return transcript_text(app).find(L"Still weighing") != std::wstring::npos; }));
    ASSERT_TRUE(press_shortcut(app, {VK_CONTROL, VK_SHIFT}, VK_RETURN));
    ASSERT_FALSE(wait_log_starting(app, text_received).empty()) << utf8(app.log());
    StoredChat after = stored(current_chat());
    ASSERT_EQ(after.turns.size(), 2u);
    EXPECT_EQ(after.turns[1].content, "Answer now.");
    EXPECT_LT(after.turns[1].reasoning.size(), 400u * 10) << "the thinking ran its course";
    EXPECT_EQ(log_count(text_cannot_end_thinking), 0u);
    ASSERT_FALSE(chat_bodies().empty());
    EXPECT_NE(chat_bodies()[0].find(R"("chat_template_kwargs":{"enable_thinking":true},"model")"),
              std::string::npos)
        << chat_bodies()[0];
    EXPECT_NE(generation_hint(app).find(L"Thinking: on."), std::wstring::npos);
    bool asked = false;
    for (const RecordedRequest& r : engine.requests())
        if (r.path == "/v1/chat/completions/control") {
            asked = true;
            EXPECT_NE(r.body.find(R"("action":"reasoning_end")"), std::string::npos) << r.body;
        }
    EXPECT_TRUE(asked);

    // An engine without the endpoint: the line, and the thinking goes on to its answer.
    std::vector<std::string> older = long_thinking;
    older[1] = "thinking_repeat=30";
    older.push_back("control=0");
    ASSERT_TRUE(connect(older));
    ASSERT_TRUE(send(L"Quick again?"));
    ASSERT_TRUE(wait_until([&] {
        const std::wstring text = transcript_text(app);
        return text.find(L"Still weighing", text.find(L"Quick again?")) != std::wstring::npos;
    }));
    ASSERT_TRUE(app.command(id_answer_now));
    EXPECT_TRUE(app.wait_log(text_cannot_end_thinking)) << utf8(app.log());
    ASSERT_FALSE(wait_log_starting(app, text_received, 1).empty()) << utf8(app.log());
    EXPECT_EQ(stored(current_chat()).turns.back().reasoning.size(), 30u * 22 - 1);  // without its last space
}

TEST_F(Thinking, TheReadingProgressShowsUntilTheTextBegins) {
    ASSERT_TRUE(start_connected({"progress_batches=4", "progress_delay_ms=700", "reply=Read it all."}));
    const std::string message = "A long conversation to read.";
    ASSERT_TRUE(send(wide(message)));
    const std::wstring head = pending_head({}, message);
    std::vector<std::wstring> seen;
    ASSERT_TRUE(wait_until([&] {
        const std::wstring text = transcript_text(app);
        if (text.starts_with(head) && text.size() > head.size()) {
            const std::wstring shown_now = text.substr(head.size());
            if (seen.empty() || seen.back() != shown_now) seen.push_back(shown_now);
        }
        return log_count(text_received) > 0;
    }));
    // The figures going up (those that came in one read show as the last of them), then the reply in
    // their place.
    std::vector<int> percents;
    for (const std::wstring& line : seen) {
        constexpr std::wstring_view reading = L"Reading the conversation... ";
        if (!line.starts_with(reading)) continue;
        EXPECT_TRUE(line.ends_with(L"%")) << utf8(line);
        percents.push_back(_wtoi(line.c_str() + reading.size()));
    }
    ASSERT_GE(percents.size(), 2u) << "the reading was never shown as it went";
    for (size_t i = 0; i < percents.size(); ++i) {
        EXPECT_TRUE(percents[i] >= 0 && percents[i] <= 100) << percents[i];
        if (i > 0) {
            EXPECT_LT(percents[i - 1], percents[i]);
        }
    }
    EXPECT_EQ(transcript_text(app), rendered({{"user", message}, {"assistant", "Read it all."}}));
}

// --- Own engine between replies -------------------------------------------------------------

using OwnEngineReplies = ChatTest;

TEST_F(OwnEngineReplies, TenRepliesInARowKeepTheEngineReadyWhileTheMonitorProbes) {
    // The program's own engine, which closes each stream's connection without saying so beforehand,
    // as llama-server does, here late enough that the monitor's next probe or the next Send could
    // pick the connection up again meanwhile; it records what it is asked.
    constexpr wchar_t title_loaded[] = L"qel-ai: Loaded tiny test model";
    constexpr wchar_t title_streaming[] = L"qel-ai: Working tiny test model";
    constexpr wchar_t text_loaded[] = L"Model loaded. Ready.";
    const std::wstring record = local.file(L"engine-record.txt");
    ASSERT_TRUE(write_chat_settings(local.path()));
    ASSERT_TRUE(write_file(
        local.file(L"tiny_test_model.gguf"),
        engine_model({"reply=Short and quick.", "close_after_stream_ms=2500", "record=" + utf8(record)})));
    ASSERT_TRUE(app.start(local.path())) << utf8(app.failure());
    const uint16_t port = free_loopback_port();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(app.set_port(std::to_wstring(port)));
    ASSERT_TRUE(app.command(id_load));
    ASSERT_TRUE(app.wait_title(title_loaded)) << utf8(app.title()) << "\n" << utf8(app.log());
    ASSERT_TRUE(app.wait_log(text_loaded)) << utf8(app.log());

    // Any other title seen on the way, sampled while the test waits.
    std::vector<std::wstring> other_titles;
    auto title_holds = [&] {
        const std::wstring title = app.title();
        if (title != title_loaded && title != title_streaming &&
            std::find(other_titles.begin(), other_titles.end(), title) == other_titles.end())
            other_titles.push_back(title);
    };
    // Probes the engine has answered since its last chat request.
    auto probes_since_reply = [&] {
        std::vector<RecordedRequest> requests = read_recorded_requests(record);
        size_t probes = 0;
        for (auto r = requests.rbegin(); r != requests.rend() && r->method == "GET"; ++r)
            probes += r->path == "/health";
        return probes;
    };

    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE("reply " + std::to_string(i + 1));
        const std::wstring message = L"Question number " + std::to_wstring(i + 1) + L".";
        LogWatch watch(app);
        ASSERT_TRUE(send(message));
        // Accepted at once, right after the previous reply: the send flow has run and is waiting (a
        // busy machine may have taken the quick reply in already).
        const std::vector<std::wstring> after_send = watch.fresh();
        ASSERT_FALSE(after_send.empty()) << utf8(app.log());
        EXPECT_EQ(after_send.front(), text_waiting) << utf8(app.log());
        std::wstring received;
        ASSERT_TRUE(wait_until([&] {
            title_holds();
            received = watch.wait_prefix(text_received, 0);
            return !received.empty();
        })) << utf8(app.log());
        // After every other reply the monitor probes before the next send: with two probes answered,
        // the first one's result has been taken in.
        if (i % 2 == 0) {
            ASSERT_TRUE(wait_until([&] {
                title_holds();
                return probes_since_reply() >= 2;
            }));
        }
        EXPECT_EQ(app.title(), title_loaded);
        EXPECT_TRUE(app.enabled(id_send));
    }
    EXPECT_EQ(other_titles, std::vector<std::wstring>{});
    EXPECT_EQ(log_count(text_loaded), 1u) << utf8(app.log());
    EXPECT_EQ(log_count(text_received), 10u) << utf8(app.log());
    size_t chat_requests = 0;
    for (const RecordedRequest& r : read_recorded_requests(record))
        chat_requests += r.method == "POST" && r.path == "/v1/chat/completions";
    EXPECT_EQ(chat_requests, 10u);
}

// --- Screenshots -----------------------------------------------------------------------------------

using ChatScreenshots = ChatTest;

TEST_F(ChatScreenshots, ReplyStreaming) {
    const std::vector<StoredTurn> history = {
        {"user", "I want to bake my first sourdough loaf this weekend. Where do I start?"},
        {"assistant",
         "Start with an active starter: feed it the evening before, and use it when it has doubled and "
         "smells pleasantly sour.\n\nFor a first loaf keep the recipe simple:\n- 500 g bread flour\n- "
         "350 g water\n- 100 g starter\n- 10 g salt"},
    };
    ASSERT_TRUE(prepare(
        {chat(1, "First sourdough loaf", history), chat(2, "Weekly meal plan"), chat(3, "Garden notes")},
        numbered_id(1), {numbered_id(1), numbered_id(2), numbered_id(3)}));
    const std::string first =
        "Mix the flour and water first and let them rest for an hour. This rest, the autolyse, lets the "
        "flour take up the water, so the dough is easier to knead later.\n\nThen add the starter and ";
    const std::string reply = first + "the salt.";
    ASSERT_TRUE(start_connected(first_piece_then_silence(reply, first.size())));
    // The last reply's Regenerate goes as the next exchange starts.
    std::wstring history_shown = transcript_text(app);
    ASSERT_TRUE(history_shown.ends_with(L"\rRegenerate\r\r")) << utf8(history_shown);
    history_shown.erase(history_shown.size() - 12, 11);
    const std::string message = "How long should the dough rest before I shape it?";
    ASSERT_TRUE(send(wide(message)));
    ASSERT_TRUE(wait_reply_text(history_shown + pending_head({}, message), shown(reply)));
    EXPECT_EQ(app.title(), title_working);

    Picture picture;
    ASSERT_TRUE(app.capture(&picture));
    EXPECT_TRUE(write_png(screenshot_folder() + L"\\chat-streaming.png", picture));
}

// A formatted reply at both dpis: the conversation pictured in the user guide.
TEST_F(ChatScreenshots, FormattedReply) {
    const std::vector<StoredTurn> history = {
        {"user", "How do I keep my sourdough starter healthy?"},
        {"assistant",
         "### Daily care\n\nFeed it **once a day** at room temperature, or *once a week* from the fridge.\n\n"
         "1. Discard all but `50 g`\n2. Add 50 g flour and 50 g water\n3. Stir, cover loosely\n\n"
         "> A healthy starter doubles within 4 to 8 hours."},
        {"user", "Can you write the feeding schedule as code?"},
        {"assistant", formatted_reply},
    };
    ASSERT_TRUE(prepare({chat(1, "Sourdough starter", history), chat(2, "Weekly meal plan")}, numbered_id(1),
                        {numbered_id(1), numbered_id(2)}));
    shoot_at_each_dpi({}, L"chat-formatted", [](QelApp& shown_app) {
        ASSERT_NE(transcript_text(shown_app).find(L"def proof(hours):"), std::wstring::npos);
    });
}

// Replies with thinking at both dpis: an earlier one folded, the newest unfolded by a click on its
// heading.
TEST_F(ChatScreenshots, ThinkingFoldedAndUnfolded) {
    const std::vector<StoredTurn> history = {
        {"user", "Is 70% hydration too wet for a first loaf?"},
        {"assistant", "It is manageable. Start at **65%** and go up as you get used to the dough.",
         "Hydration is water over flour. 70% is slack for a beginner; 65% is easier to shape."},
    };
    ASSERT_TRUE(prepare({chat(1, "Sourdough hydration", history)}, numbered_id(1), {numbered_id(1)}));
    ASSERT_TRUE(WritePrivateProfileStringW(L"generation", L"thinking", L"on", settings().c_str()));
    const std::string thought =
        "They want water for 500 g of flour at 65%: 500 x 0.65 = 325 g. A 20% starter is 100 g, and "
        "salt at 2% is 10 g.";
    const std::vector<std::string> thinking_engine = {
        "thinking=" + thought, "token_bytes=24", "event_delay_ms=60",
        "reply=For **500 g** of flour: 325 g water, 100 g starter and 10 g salt."};
    shoot_at_each_dpi(
        thinking_engine, L"chat-thinking",
        [](QelApp& shown_app) {
            ASSERT_TRUE(type_message(shown_app, L"How much water for 500 g of flour?"));
            ASSERT_TRUE(shown_app.command(id_send));
            ASSERT_FALSE(wait_log_starting(shown_app, text_received).empty()) << utf8(shown_app.log());
            const std::wstring text = transcript_text(shown_app);
            const size_t heading = text.rfind(L"Thought for ");
            ASSERT_NE(heading, std::wstring::npos) << utf8(text);
            ASSERT_TRUE(click_transcript(shown_app, static_cast<long>(heading) + 2));
            ASSERT_TRUE(wait_until(
                [&] { return transcript_text(shown_app).find(L"They want water") != std::wstring::npos; }));
        },
        // Each picture starts from the chat as it was.
        [&] { ASSERT_TRUE(write_chat(root(), chat(1, "Sourdough hydration", history))); });
}

// --- Pictures and files in a message ----------------------------------------------------------------

constexpr wchar_t text_no_vision[] =
    L"This model cannot read pictures. Choose its vision projector in Engine options.";
constexpr wchar_t text_after_reply[] = L"Files can be attached when the reply has ended.";
constexpr wchar_t text_editing[] = L"Editing a message. Enter to send, Esc to cancel.";

class Attachments : public ChatTest {
protected:
    // A PNG of a gradient, written by the same encoder as the screenshots; its bytes.
    std::string picture_file(const std::wstring& path, int width = 96, int height = 64) {
        Picture picture{width, height, {}};
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                picture.rgb.insert(picture.rgb.end(), {static_cast<uint8_t>(x * 255 / width),
                                                       static_cast<uint8_t>(y * 255 / height), 160});
        std::string bytes;
        EXPECT_TRUE(write_png(path, picture) && read_file(path, &bytes));
        return bytes;
    }

    std::wstring strip_text() const { return window_text(app.control(id_attachments)); }

    // A picture in the transcript is one character, the object's mark (Wine's control gives a space).
    static constexpr wchar_t picture_mark[] = L"\uFFFC";
    std::wstring shown_pictures() const {
        std::wstring text = transcript_text(app);
        for (size_t at = text.find(L"\r \r"); at != std::wstring::npos; at = text.find(L"\r \r", at + 1))
            text[at + 1] = picture_mark[0];
        return text;
    }

    // Edit > Attach file..., and the file chosen in its dialog.
    testing::AssertionResult attach(const std::wstring& path) {
        const size_t before = strip_text().size();
        if (!app.post_command(id_attach)) return testing::AssertionFailure() << "the command was not posted";
        if (!choose_file(app, L"Attach files", path)) return testing::AssertionFailure() << "no file dialog";
        if (!wait_until([&] { return strip_text().size() != before || !app.log().empty(); }))
            return testing::AssertionFailure() << "nothing happened";
        return testing::AssertionSuccess();
    }

    // Files copied in Explorer: their paths on the clipboard.
    static testing::AssertionResult copy_files(const std::vector<std::wstring>& paths) {
        std::wstring list;
        for (const std::wstring& path : paths)
            list += path + L'\0';
        HGLOBAL drop = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT,
                                   sizeof(DROPFILES) + (list.size() + 1) * sizeof(wchar_t));
        if (!drop) return testing::AssertionFailure() << "no memory";
        auto* files = static_cast<DROPFILES*>(GlobalLock(drop));
        files->pFiles = sizeof(DROPFILES);
        files->fWide = TRUE;
        memcpy(files + 1, list.c_str(), (list.size() + 1) * sizeof(wchar_t));
        GlobalUnlock(drop);
        if (!OpenClipboard(nullptr) || !EmptyClipboard()) return testing::AssertionFailure() << "no clipboard";
        const bool set = SetClipboardData(CF_HDROP, drop) != nullptr;
        CloseClipboard();
        if (!set) return testing::AssertionFailure() << "the clipboard did not take the files";
        return testing::AssertionSuccess();
    }

    std::wstring attachment_file(const std::string& chat, const std::string& file) const {
        return root() + L"\\attachments\\" + wide(chat) + L"\\" + wide(file);
    }

    // The pictures the engine decoded from the requests' data URIs, in order.
    std::vector<std::string> decoded_pictures(const std::wstring& folder) const {
        std::vector<std::string> pictures;
        for (int k = 1;; ++k) {
            std::string bytes;
            WIN32_FIND_DATAW found;
            qel::UniqueFind find(
                FindFirstFileW((folder + L"\\image-" + std::to_wstring(k) + L".*").c_str(), &found));
            if (!find || !read_file(folder + L"\\" + found.cFileName, &bytes)) return pictures;
            pictures.push_back(bytes);
        }
    }
};

TEST_F(Attachments, PictureAndTextFileReachTheEngineAsAttachedAndStayWithTheChat) {
    const std::wstring images = local.path() + L"\\decoded";
    ASSERT_TRUE(CreateDirectoryW(images.c_str(), nullptr));
    ASSERT_TRUE(start_connected({"vision=1", "image_dir=" + utf8(images), "reply=A gradient and a plan."}));
    const std::string id = current_chat();
    const std::wstring photo = local.path() + L"\\photo.png", notes = local.path() + L"\\notes.md";
    const std::string photo_bytes = picture_file(photo);
    // The file's own fences get a longer one around them.
    const std::string notes_bytes = "# Plan\n```sh\nmake\n```\n";
    ASSERT_TRUE(write_file(notes, notes_bytes));
    EXPECT_EQ(strip_text(), L"");

    ASSERT_TRUE(attach(photo));
    ASSERT_TRUE(attach(notes));
    wchar_t photo_size[32];
    swprintf(photo_size, 32, L"%.0f KB", photo_bytes.size() / 1024.0);
    EXPECT_EQ(strip_text(), L"photo.png, " + std::wstring(photo_size) + L"; notes.md, 22 bytes");
    ASSERT_TRUE(send(L"What are these?"));
    ASSERT_FALSE(wait_log_starting(app, text_received).empty()) << utf8(app.log());
    EXPECT_EQ(strip_text(), L"") << "the files went with the message";

    // The engine got the picture byte for byte and the text file in the message's text.
    EXPECT_EQ(decoded_pictures(images), std::vector<std::string>{photo_bytes});
    const std::vector<std::string> bodies = chat_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_NE(
        bodies[0].find(
            R"({"type":"text","text":"What are these?\n\nFile: notes.md\n````\n# Plan\n```sh\nmake\n```\n````"})"),
        std::string::npos)
        << bodies[0];

    // Stored beside the chat, named by the message, the chat written as version 2.
    StoredChat after = stored(id);
    ASSERT_EQ(after.turns.size(), 2u);
    EXPECT_EQ(after.version, 2);
    EXPECT_EQ(after.title, "What are these?");
    const std::vector<StoredFile>& files = after.turns[0].attachments;
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name, "photo.png");
    EXPECT_EQ(files[0].type, "image/png");
    EXPECT_EQ(files[0].bytes, photo_bytes.size());
    EXPECT_EQ(files[1], (StoredFile{"notes.md", files[1].file, "text/plain", 22}));
    EXPECT_TRUE(files[1].file.ends_with(".md"));
    for (size_t i = 0; i < 2; ++i) {
        std::string kept;
        ASSERT_TRUE(read_file(attachment_file(id, files[i].file), &kept)) << files[i].file;
        EXPECT_EQ(kept, i == 0 ? photo_bytes : notes_bytes);
    }

    // The transcript shows the picture (one character: its thumbnail) and the file's line, and shows
    // them again after a restart.
    const std::wstring expected =
        L"You\rWhat are these?\r" + std::wstring(picture_mark) +
        L"\r[file: notes.md, 22 bytes]\r\rAssistant\rA gradient and a plan.\rRegenerate\r\r";
    EXPECT_EQ(shown_pictures(), expected);
    DWORD exit_code = 99;
    ASSERT_TRUE(app.close(&exit_code));
    ASSERT_TRUE(app.start(local.path())) << utf8(app.failure());
    EXPECT_EQ(shown_pictures(), expected);
}

TEST_F(Attachments, PastedBitmapAndCopiedFilesAttachAndAChipCanBeTakenAway) {
    ASSERT_TRUE(start_connected({"vision=1"}));
    const std::string id = current_chat();
    HWND input = app.control(id_input);

    // A bitmap copied in another program: pasted, it becomes a PNG file of its own.
    HDC screen = GetDC(nullptr);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, 40, 30);
    ReleaseDC(nullptr, screen);
    ASSERT_TRUE(bitmap);
    ASSERT_TRUE(OpenClipboard(nullptr) && EmptyClipboard());
    ASSERT_TRUE(SetClipboardData(CF_BITMAP, bitmap));
    CloseClipboard();
    ASSERT_TRUE(send_to(input, WM_PASTE, 0, 0));
    EXPECT_TRUE(wait_until([&] { return strip_text().starts_with(L"Pasted picture.png, "); }))
        << utf8(strip_text());
    EXPECT_EQ(message_text(app), L"") << "the picture is not pasted as text";

    // Files copied in Explorer.
    const std::wstring notes = local.path() + L"\\todo list.txt";
    ASSERT_TRUE(write_file(notes, "milk\neggs\n"));
    ASSERT_TRUE(copy_files({notes}));
    ASSERT_TRUE(send_to(input, WM_PASTE, 0, 0));
    EXPECT_TRUE(wait_until([&] { return strip_text().ends_with(L"; todo list.txt, 10 bytes"); }))
        << utf8(strip_text());

    // Delete on the first chip takes the pasted picture away, and its stored copy with it.
    std::vector<std::wstring> staged;
    WIN32_FIND_DATAW found;
    const std::wstring folder = root() + L"\\attachments\\" + wide(id);
    auto stored_files = [&] {
        std::vector<std::wstring> names;
        qel::UniqueFind find(FindFirstFileW((folder + L"\\*.*").c_str(), &found));
        if (find) do {
                if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(found.cFileName);
            } while (FindNextFileW(find.get(), &found));
        return names;
    };
    ASSERT_EQ(stored_files().size(), 2u);
    ASSERT_TRUE(send_to(app.control(id_attachments), WM_KEYDOWN, VK_DELETE, 0));
    EXPECT_TRUE(wait_until([&] { return strip_text() == L"todo list.txt, 10 bytes"; })) << utf8(strip_text());
    const std::vector<std::wstring> left = stored_files();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].ends_with(L".txt"));

    // Sent alone, the file names the chat.
    ASSERT_TRUE(app.command(id_send));
    ASSERT_FALSE(wait_log_starting(app, text_received).empty()) << utf8(app.log());
    EXPECT_EQ(stored(id).title, "todo list.txt");
    const std::vector<StoredTurn> sent = request_messages(chat_bodies()[0]);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].content, "File: todo list.txt\n```\nmilk\neggs\n```");
}

TEST_F(Attachments, NoFileIsTakenWhileAReplyStreamsAndAStoppedMessageGetsAllItsFilesBack) {
    ASSERT_TRUE(start_connected(no_text_but_keep_alives()));
    std::vector<std::wstring> eight, three;
    for (int i = 1; i <= 11; ++i) {
        const std::wstring path = local.path() + L"\\note" + std::to_wstring(i) + L".txt";
        ASSERT_TRUE(write_file(path, "note\n"));
        (i <= 8 ? eight : three).push_back(path);
    }
    ASSERT_TRUE(copy_files(eight));
    ASSERT_TRUE(send_to(app.control(id_input), WM_PASTE, 0, 0));
    ASSERT_TRUE(wait_until([&] { return strip_text().ends_with(L"note8.txt, 5 bytes"); })) << utf8(strip_text());
    const std::wstring chips = strip_text();
    ASSERT_TRUE(send(L"Eight notes"));
    ASSERT_TRUE(app.wait_log(text_waiting));

    // Pasted or chosen while the reply streams, files are refused with the reason.
    ASSERT_TRUE(copy_files(three));
    ASSERT_TRUE(send_to(app.control(id_input), WM_PASTE, 0, 0));
    ASSERT_TRUE(wait_until([&] { return log_count(text_after_reply) == 1; })) << utf8(app.log());
    ASSERT_TRUE(app.command(id_attach));
    ASSERT_TRUE(wait_until([&] { return log_count(text_after_reply) == 2; })) << utf8(app.log());
    EXPECT_EQ(strip_text(), L"");

    // Stopped before any text: the message and all eight of its files come back.
    ASSERT_TRUE(app.command(id_stop));
    ASSERT_EQ(wait_log_starting(app, text_stopped_kept), text_stopped_kept) << utf8(app.log());
    EXPECT_EQ(message_text(app), L"Eight notes");
    EXPECT_EQ(strip_text(), chips);
}

TEST_F(Attachments, AnEditedMessageHasItsOwnFilesAndTheDraftGetsAllOfItsFilesBack) {
    // The last message has two files; the draft waiting in the box has seven of its own.
    const std::string id = numbered_id(1);
    const std::wstring folder = root() + L"\\attachments\\" + wide(id);
    ASSERT_TRUE(SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr) == ERROR_SUCCESS);
    const std::string plan_file = std::string(32, 'a') + ".md", list_file = std::string(32, 'b') + ".txt";
    ASSERT_TRUE(write_file(folder + L"\\" + wide(plan_file), "Plan A\n"));
    ASSERT_TRUE(write_file(folder + L"\\" + wide(list_file), "eggs\n"));
    StoredTurn message{"user", "Read these", {}, {{"plan.md", plan_file, "text/plain", 7}, {"list.txt", list_file, "text/plain", 5}}};
    ASSERT_TRUE(prepare({chat(1, "Files", {message, {"assistant", "Read."}})}, id, {id}));
    ASSERT_TRUE(start_connected({"reply=Read again."}));
    std::vector<std::wstring> seven;
    for (int i = 1; i <= 7; ++i) {
        seven.push_back(local.path() + L"\\draft" + std::to_wstring(i) + L".txt");
        ASSERT_TRUE(write_file(seven.back(), "draft\n"));
    }
    ASSERT_TRUE(copy_files(seven));
    ASSERT_TRUE(send_to(app.control(id_input), WM_PASTE, 0, 0));
    ASSERT_TRUE(wait_until([&] { return strip_text().ends_with(L"draft7.txt, 6 bytes"); })) << utf8(strip_text());
    const std::wstring draft_chips = strip_text();
    const std::wstring edit_chips = std::wstring(text_editing) + L"; plan.md, 7 bytes; list.txt, 5 bytes";

    // Up edits the message with its two files alone; Escape gives the draft's seven back.
    ASSERT_TRUE(press_shortcut(app, {}, VK_UP));
    ASSERT_TRUE(wait_until([&] { return strip_text() == edit_chips; })) << utf8(strip_text());
    ASSERT_TRUE(press_escape(app));
    ASSERT_TRUE(wait_until([&] { return strip_text() == draft_chips; })) << utf8(strip_text());

    // Sent, the edit carries its own files; the draft's come back whole.
    ASSERT_TRUE(press_shortcut(app, {}, VK_UP));
    ASSERT_TRUE(wait_until([&] { return strip_text() == edit_chips; })) << utf8(strip_text());
    ASSERT_TRUE(press_shortcut(app, {}, VK_RETURN));
    ASSERT_FALSE(wait_log_starting(app, text_received).empty()) << utf8(app.log());
    ASSERT_TRUE(wait_until([&] { return strip_text() == draft_chips; })) << utf8(strip_text());
    const std::vector<StoredTurn> sent = request_messages(chat_bodies().back());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].content, "Read these\n\nFile: plan.md\n```\nPlan A\n```\n\nFile: list.txt\n```\neggs\n```");
    EXPECT_EQ(message_text(app), L"");
    const StoredChat after = stored(id);
    ASSERT_EQ(after.turns.size(), 2u);
    ASSERT_EQ(after.turns[0].attachments.size(), 2u);
    EXPECT_EQ(after.turns[0].attachments[0].name, "plan.md");
}

TEST_F(Attachments, RefusalsNameTheFileAndAModelWithoutVisionGetsNoPicture) {
    ASSERT_TRUE(start_connected({"vision=1"}));
    const std::wstring binary = local.path() + L"\\data.bin", big = local.path() + L"\\big.log",
                       photo = local.path() + L"\\p.png";
    ASSERT_TRUE(write_file(binary, std::string("\x01\x02\0\x03", 4)));
    ASSERT_TRUE(write_file(big, std::string(262145, 'x')));
    picture_file(photo, 8, 8);
    ASSERT_TRUE(attach(binary));
    EXPECT_FALSE(wait_log_starting(app, L"data.bin is not a picture or a text file.").empty());
    ASSERT_TRUE(attach(big));
    EXPECT_FALSE(
        wait_log_starting(app, L"big.log was not attached: a text file can have at most 262,144 bytes.")
            .empty());
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(attach(photo));
    ASSERT_TRUE(attach(photo));
    EXPECT_FALSE(
        wait_log_starting(app, L"p.png was not attached: a message can have at most 8 files.").empty());

    // Another engine, without a projector: the pictures waiting are not sent, and no more are taken.
    ASSERT_TRUE(connect({}));
    ASSERT_TRUE(send(L"And now?"));
    EXPECT_FALSE(wait_log_starting(app, text_no_vision).empty()) << utf8(app.log());
    EXPECT_EQ(posts(), 0u);
    EXPECT_EQ(message_text(app), L"And now?");
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(send_to(app.control(id_attachments), WM_KEYDOWN, VK_DELETE, 0));
    ASSERT_TRUE(wait_until([&] { return strip_text().empty(); }));
    ASSERT_TRUE(attach(photo));
    EXPECT_FALSE(wait_log_starting(app, text_no_vision, 1).empty()) << utf8(app.log());
    EXPECT_EQ(strip_text(), L"");
}

TEST_F(Attachments, AChatsFilesAreSentAgainExportedFoundAndDeletedWithItAndAMissingOneIsNamed) {
    const std::string id = numbered_id(1);
    const std::string photo_file = std::string(32, 'a') + ".png", recipe_file = std::string(32, 'b') + ".md",
                      gone_file = std::string(32, 'c') + ".png";
    const std::wstring folder = root() + L"\\attachments\\" + wide(id);
    ASSERT_TRUE(SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr) == ERROR_SUCCESS);
    const std::string photo = picture_file(folder + L"\\" + wide(photo_file), 300, 200);
    const std::string recipe = "Cook the quinoa for 12 minutes.\n";
    ASSERT_TRUE(write_file(folder + L"\\" + wide(recipe_file), recipe));
    StoredTurn message{"user",
                       "Dinner?",
                       {},
                       {{"plate.png", photo_file, "image/png", photo.size()},
                        {"recipe.md", recipe_file, "text/plain", recipe.size()},
                        {"old.png", gone_file, "image/png", 1234}}};
    ASSERT_TRUE(prepare({chat(1, "Dinner", {message, {"assistant", "Quinoa bowls."}})}, id, {id}));
    const std::wstring images = local.path() + L"\\decoded";
    ASSERT_TRUE(CreateDirectoryW(images.c_str(), nullptr));
    ASSERT_TRUE(start_connected({"vision=1", "image_dir=" + utf8(images)}));

    // A missing file is named as missing; the chat reads as any other.
    EXPECT_EQ(shown_pictures(), L"You\rDinner?\r" + std::wstring(picture_mark) +
                                    L"\r[file: recipe.md, 32 bytes]\r[picture: old.png] (file missing)\r\r"
                                    L"Assistant\rQuinoa bowls.\rRegenerate\r\r");

    // The next request carries the files that are there, and leaves out the one that is not.
    ASSERT_TRUE(send(L"For two?"));
    ASSERT_FALSE(wait_log_starting(app, text_received).empty()) << utf8(app.log());
    EXPECT_EQ(decoded_pictures(images), std::vector<std::string>{photo});
    const std::string body = chat_bodies()[0];
    EXPECT_NE(
        body.find(
            R"({"type":"text","text":"Dinner?\n\nFile: recipe.md\n```\nCook the quinoa for 12 minutes.\n```"})"),
        std::string::npos)
        << body;
    // Counted with the engine's own count, pictures included.
    size_t counts = 0;
    for (const RecordedRequest& r : engine.requests())
        counts += r.path == "/v1/chat/completions/input_tokens";
    EXPECT_EQ(counts, 1u);

    // Export: the pictures and files beside the Markdown file, linked; the missing one named.
    const std::wstring exported = local.file(L"dinner.md");
    ASSERT_TRUE(app.post_command(id_export_chat));
    ASSERT_TRUE(choose_file(app, L"Export chat", exported));
    ASSERT_FALSE(wait_log_starting(app, L"Chat exported to ").empty()) << utf8(app.log());
    std::string markdown, copied;
    ASSERT_TRUE(read_file(exported, &markdown));
    EXPECT_TRUE(
        markdown.starts_with("# Dinner\n\n## You\n\nDinner?\n\n![plate.png](<dinner files/plate.png>)\n\n"
                             "[recipe.md](<dinner files/recipe.md>)\n\nold.png (file missing)\n\n"
                             "## Assistant\n\nQuinoa bowls.\n\n"))
        << markdown;
    ASSERT_TRUE(read_file(local.file(L"dinner files\\plate.png"), &copied));
    EXPECT_EQ(copied, photo);

    // Search looks into the text files too.
    ASSERT_TRUE(set_text(app.control(id_search_box), L"12 minutes"));
    EXPECT_TRUE(wait_until([&] {
        const auto found = list_rows(app.control(id_search_results));
        return found.size() == 1 && !found[0].empty() && found[0][0].starts_with(L"Dinner");
    }));
    ASSERT_TRUE(set_text(app.control(id_search_box), L""));

    // Save as... on the picture's menu copies the stored file where the user chooses.
    const long picture_at = static_cast<long>(shown_pictures().find(picture_mark[0]));
    ASSERT_TRUE(open_transcript_menu(app, picture_at));
    ASSERT_TRUE(press_shortcut(app, {}, 'S'));
    const std::wstring kept_copy = local.file(L"kept.png");
    ASSERT_TRUE(choose_file(app, L"Save attachment", kept_copy));
    EXPECT_FALSE(wait_log_starting(app, L"Saved ").empty()) << utf8(app.log());
    std::string saved;
    ASSERT_TRUE(read_file(kept_copy, &saved));
    EXPECT_EQ(saved, photo);

    // Deleting the chat moves its files with it.
    ASSERT_TRUE(app.post_command(id_delete_chat));
    std::wstring question_text;
    ASSERT_TRUE(answer_message_box(app, &question_text, IDYES));
    ASSERT_TRUE(wait_until([&] { return GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES; }));
    std::string kept;
    EXPECT_TRUE(
        read_file(root() + L"\\deleted\\attachments\\" + wide(id) + L"\\" + wide(recipe_file), &kept));
    EXPECT_EQ(kept, recipe);
}

TEST_F(Attachments, ASendRightAfterConnectingWaitsToLearnThatTheEngineReadsPictures) {
    // A picture in the chat and one in the new message; the engine's /props answers late.
    const std::string id = numbered_id(1);
    const std::wstring folder = root() + L"\\attachments\\" + wide(id);
    ASSERT_TRUE(SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr) == ERROR_SUCCESS);
    const std::string earlier_file = std::string(32, 'a') + ".png";
    const std::string earlier = picture_file(folder + L"\\" + wide(earlier_file), 40, 30);
    StoredTurn message{"user", "Mine?", {}, {{"mine.png", earlier_file, "image/png", earlier.size()}}};
    ASSERT_TRUE(prepare({chat(1, "Pictures", {message, {"assistant", "Yes."}})}, id, {id}));
    ASSERT_TRUE(app.start(local.path())) << utf8(app.failure());
    const std::wstring photo = local.path() + L"\\new.png";
    const std::string added = picture_file(photo, 50, 20);
    ASSERT_TRUE(copy_files({photo}));
    ASSERT_TRUE(send_to(app.control(id_input), WM_PASTE, 0, 0));
    ASSERT_TRUE(wait_until([&] { return strip_text().starts_with(L"new.png, "); })) << utf8(strip_text());
    const std::wstring images = local.path() + L"\\decoded";
    ASSERT_TRUE(CreateDirectoryW(images.c_str(), nullptr));
    ASSERT_TRUE(connect({"vision=1", "image_dir=" + utf8(images), "props_delay_ms=500"}));

    // Sent as soon as the engine is ready: the request waits for the answer and carries both.
    ASSERT_TRUE(send(L"And this one?"));
    ASSERT_FALSE(wait_log_starting(app, text_received).empty()) << utf8(app.log());
    EXPECT_EQ(log_count(text_no_vision), 0u) << utf8(app.log());
    EXPECT_EQ(decoded_pictures(images), (std::vector<std::string>{earlier, added}));
}

// Export chat writes the files beside the Markdown file as Export all does: into a folder of its own,
// never over a file already there, each through a temporary file, under the extension it is stored
// under; so nothing exported runs when opened.
TEST_F(Attachments, ExportingAChatReplacesNoFileAndWritesNoneThatRunsWhenOpened) {
    const std::string id = numbered_id(1);
    const std::wstring folder = root() + L"\\attachments\\" + wide(id);
    ASSERT_EQ(SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr), ERROR_SUCCESS);
    // The page as an earlier version stored it.
    const std::string plate_file = std::string(32, 'a') + ".png", script_file = std::string(32, 'b') + ".txt",
                      page_file = std::string(32, 'c') + ".html";
    const std::string photo = picture_file(folder + L"\\" + wide(plate_file), 30, 20);
    const std::string script = "@echo off\r\necho hello\r\n", page = "<script>alert(1)</script>\n";
    ASSERT_TRUE(write_file(folder + L"\\" + wide(script_file), script));
    ASSERT_TRUE(write_file(folder + L"\\" + wide(page_file), page));
    const StoredTurn message{"user",
                             "What do these do?",
                             {},
                             {{"plate.png", plate_file, "image/png", photo.size()},
                              {"run.bat", script_file, "text/plain", script.size()},
                              {"page.html", page_file, "text/plain", page.size()}}};
    ASSERT_TRUE(prepare({chat(1, "Scripts", {message, {"assistant", "They greet."}})}, id, {id}));
    // The user's own folder and file where the export's would go.
    const std::wstring theirs = local.file(L"scripts files");
    ASSERT_TRUE(CreateDirectoryW(theirs.c_str(), nullptr));
    ASSERT_TRUE(write_file(theirs + L"\\plate.png", "the user's own"));
    ASSERT_TRUE(app.start(local.path())) << utf8(app.failure());

    const std::wstring exported = local.file(L"scripts.md");
    ASSERT_TRUE(app.post_command(id_export_chat));
    ASSERT_TRUE(choose_file(app, L"Export chat", exported));
    EXPECT_EQ(wait_log_starting(app, L"Chat exported to "), L"Chat exported to " + exported + L".");
    std::string markdown, written;
    ASSERT_TRUE(read_file(exported, &markdown));
    EXPECT_EQ(markdown,
              "# Scripts\n\n## You\n\nWhat do these do?\n\n"
              "![plate.png](<scripts files (2)/plate.png>)\n\n[run.bat](<scripts files (2)/run.txt>)\n\n"
              "[page.html](<scripts files (2)/page.txt>)\n\n## Assistant\n\nThey greet.\n\n");
    EXPECT_EQ(files_under(theirs), std::vector<std::wstring>{L"plate.png"});
    ASSERT_TRUE(read_file(theirs + L"\\plate.png", &written));
    EXPECT_EQ(written, "the user's own");
    const std::wstring own = local.file(L"scripts files (2)");
    EXPECT_EQ(files_under(own), (std::vector<std::wstring>{L"page.txt", L"plate.png", L"run.txt"}));
    const std::pair<const wchar_t*, std::string> copies[] = {
        {L"plate.png", photo}, {L"run.txt", script}, {L"page.txt", page}};
    for (const auto& [name, bytes] : copies) {
        EXPECT_TRUE(read_file(own + L"\\" + name, &written)) << utf8(name);
        EXPECT_EQ(written, bytes) << utf8(name);
    }
}

// Open on a page stored by an earlier version (or named so by a chat file from elsewhere) shows its
// text; the browser would run its script.
TEST_F(Attachments, OpenShowsAStoredPageAsText) {
    const std::string id = numbered_id(1), page_file = std::string(32, 'c') + ".html";
    const std::wstring folder = root() + L"\\attachments\\" + wide(id);
    ASSERT_EQ(SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr), ERROR_SUCCESS);
    const std::string page = "<script>alert(1)</script>\n";
    ASSERT_TRUE(write_file(folder + L"\\" + wide(page_file), page));
    const StoredTurn message{
        "user", "Is this safe?", {}, {{"page.html", page_file, "text/plain", page.size()}}};
    ASSERT_TRUE(prepare({chat(1, "Page", {message, {"assistant", "It alerts."}})}, id, {id}));
    ASSERT_TRUE(app.start(local.path())) << utf8(app.failure());

    const long at = static_cast<long>(transcript_text(app).find(L"[file: page.html"));
    ASSERT_GE(at, 0) << utf8(transcript_text(app));
    ASSERT_TRUE(open_transcript_menu(app, at));
    ASSERT_TRUE(press_shortcut(app, {}, 'O'));
    // Notepad, the program of text files in this Windows, names the file it shows in its title.
    HWND shown = nullptr;
    EXPECT_TRUE(wait_until([&] {
        EnumWindows(
            [](HWND window, LPARAM found) -> BOOL {
                if (!same_class(window, L"Notepad") ||
                    window_text(window).find(wide(std::string(32, 'c'))) == std::wstring::npos)
                    return TRUE;
                *reinterpret_cast<HWND*>(found) = window;
                return FALSE;
            },
            reinterpret_cast<LPARAM>(&shown));
        return shown != nullptr;
    })) << utf8(app.log());
    if (shown) {
        PostMessageW(shown, WM_CLOSE, 0, 0);
        EXPECT_TRUE(wait_until([&] { return !IsWindow(shown); }));
    }
    EXPECT_TRUE(log_lines_starting(app, L"page.html").empty()) << utf8(app.log());
}

TEST_F(Attachments, AnOlderExchangeLeftOutToFitTakesItsPicturesWithIt) {
    // Two earlier exchanges with a picture each: 1,600 tokens a picture, so with the 1,024 kept for the
    // reply only one of them fits a context of 4,096 tokens.
    const std::string id = numbered_id(1);
    const std::wstring folder = root() + L"\\attachments\\" + wide(id);
    ASSERT_TRUE(SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr) == ERROR_SUCCESS);
    const std::string first_file = std::string(32, 'a') + ".png", second_file = std::string(32, 'b') + ".png";
    const std::string first = picture_file(folder + L"\\" + wide(first_file), 20, 10);
    const std::string second = picture_file(folder + L"\\" + wide(second_file), 10, 20);
    ASSERT_NE(first, second);
    const std::vector<StoredTurn> turns = {
        {"user", "The first loaf.", {}, {{"first.png", first_file, "image/png", first.size()}}},
        {"assistant", "Pale."},
        {"user", "The second loaf.", {}, {{"second.png", second_file, "image/png", second.size()}}},
        {"assistant", "Golden."}};
    ASSERT_TRUE(prepare({chat(1, "Loaves", turns)}, id, {id}));
    const std::wstring images = local.path() + L"\\decoded";
    ASSERT_TRUE(CreateDirectoryW(images.c_str(), nullptr));
    ASSERT_TRUE(start_connected({"vision=1", "image_tokens=1600", "image_dir=" + utf8(images)}));
    ASSERT_TRUE(wait_context_known(L"4,096"));

    ASSERT_TRUE(send(L"Which is better?"));
    ASSERT_FALSE(wait_log_starting(app, text_received).empty()) << utf8(app.log());
    EXPECT_EQ(wait_log_starting(app, L"Older messages were left out"),
              L"Older messages were left out to fit the model's context: sent the last 1 of 2 exchanges.");
    EXPECT_EQ(decoded_pictures(images), std::vector<std::string>{second});
    const std::vector<StoredTurn> sent = request_messages(chat_bodies()[0]);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[1].role, "user");
    EXPECT_EQ(sent[2].content, "Golden.");
}

TEST_F(Attachments, AModelWithoutVisionGetsTheChatWithoutItsPictures) {
    const std::string id = numbered_id(1);
    const std::wstring folder = root() + L"\\attachments\\" + wide(id);
    ASSERT_TRUE(SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr) == ERROR_SUCCESS);
    const std::string file = std::string(32, 'a') + ".png";
    const std::string photo = picture_file(folder + L"\\" + wide(file), 20, 10);
    const std::vector<StoredTurn> turns = {
        {"user", "A loaf.", {}, {{"loaf.png", file, "image/png", photo.size()}}}, {"assistant", "Golden."}};
    ASSERT_TRUE(prepare({chat(1, "Loaves", turns)}, id, {id}));
    // The engine refuses any picture, as llama-server without a projector does.
    ASSERT_TRUE(start_connected());
    ASSERT_TRUE(send(L"And the crumb?"));
    ASSERT_FALSE(wait_log_starting(app, text_received).empty()) << utf8(app.log());
    const std::string body = chat_bodies()[0];
    EXPECT_EQ(body.find("image_url"), std::string::npos) << body;
    EXPECT_NE(body.find(R"({"role":"user","content":"A loaf."})"), std::string::npos) << body;
}

// A message with a picture and a text file at both dpis.
TEST_F(ChatScreenshots, MessageWithAPictureAndAFile) {
    const std::string id = numbered_id(1);
    const std::string photo_file = std::string(32, 'a') + ".png", notes_file = std::string(32, 'b') + ".md";
    const std::wstring folder = root() + L"\\attachments\\" + wide(id);
    ASSERT_TRUE(SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr) == ERROR_SUCCESS);
    // A loaf on a board: a warm disc on a wooden stripe, drawn pixel by pixel.
    Picture loaf{320, 200, {}};
    for (int y = 0; y < loaf.height; ++y)
        for (int x = 0; x < loaf.width; ++x) {
            const int dx = x - 160, dy = y - 95;
            const bool bread = dx * dx * 4 + dy * dy * 9 < 120 * 120 * 4;
            const bool board = y > 150;
            const uint8_t r = bread ? static_cast<uint8_t>(200 - dy / 2) : board ? 150 : 235;
            const uint8_t g = bread ? static_cast<uint8_t>(140 - dy / 3) : board ? 100 : 230;
            const uint8_t b = bread ? 70 : board ? 60 : 220;
            loaf.rgb.insert(loaf.rgb.end(), {r, g, b});
        }
    ASSERT_TRUE(write_png(folder + L"\\" + wide(photo_file), loaf));
    std::string photo;
    ASSERT_TRUE(read_file(folder + L"\\" + wide(photo_file), &photo));
    const std::string notes = "# Bake log\n- 500 g flour\n- 350 g water\n";
    ASSERT_TRUE(write_file(folder + L"\\" + wide(notes_file), notes));
    const std::vector<StoredTurn> history = {
        {"user",
         "How does this crumb look? My notes are attached.",
         {},
         {{"loaf.png", photo_file, "image/png", photo.size()},
          {"bake-log.md", notes_file, "text/plain", notes.size()}}},
        {"assistant",
         "The crust is **well browned** and the loaf rose evenly. At 70% hydration, try 10 more "
         "minutes of proofing for a more open crumb."},
    };
    ASSERT_TRUE(prepare({chat(1, "Crumb check", history)}, id, {id}));
    shoot_at_each_dpi({"vision=1"}, L"chat-attachments", [](QelApp& shown_app) {
        ASSERT_NE(transcript_text(shown_app).find(L"[file: bake-log.md, 39 bytes]"), std::wstring::npos)
            << utf8(transcript_text(shown_app));
    });
}

// --- Versions: regenerate, edit, continue and delete ----------------------------------------------

constexpr wchar_t text_delete_exchange[] = L"Delete this exchange?";

class Versions : public ChatTest {
protected:
    std::string shape() const { return chat_versions_shape(root(), current_chat()); }

    // Waits for the `n`th reply line (from 1) since the program started.
    testing::AssertionResult received(size_t n) {
        const std::wstring line = wait_log_starting(app, text_received, n - 1);
        if (line.empty()) return testing::AssertionFailure() << "no reply " << n << ":\n" << utf8(app.log());
        return testing::AssertionSuccess();
    }

    // Where `text` is shown in the transcript, its last place; -1 when it is not.
    long shown_at(const std::wstring& text) const {
        const size_t at = transcript_text(app).rfind(text);
        return at == std::wstring::npos ? -1 : static_cast<long>(at);
    }

    std::wstring strip_text() const { return app.text(id_attachments); }

    // `n` exchanges "Question K" and "Answer K".
    static std::vector<StoredTurn> numbered_exchanges(int n) {
        std::vector<StoredTurn> turns;
        for (int k = 1; k <= n; ++k) {
            turns.push_back({"user", "Question " + std::to_string(k)});
            turns.push_back({"assistant", "Answer " + std::to_string(k)});
        }
        return turns;
    }
};

TEST_F(Versions, RegeneratedRepliesAreKeptAndTheArrowsStepThroughThemAfterARestartToo) {
    ASSERT_TRUE(start_connected({"reply=Reply {n}.", "token_bytes=2", "event_delay_ms=100"}));
    ASSERT_TRUE(send(L"Name a colour"));
    ASSERT_TRUE(received(1));
    EXPECT_NE(shown_at(L"Reply 1.\rRegenerate\r"), -1) << utf8(transcript_text(app));

    // Ctrl+R, then the command from the menu; the request leaves the old reply out.
    ASSERT_TRUE(press_shortcut(app, {VK_CONTROL}, 'R'));
    ASSERT_TRUE(received(2));
    ASSERT_TRUE(app.command(id_regenerate));
    // While it streams, nothing else changes the chat.
    ASSERT_TRUE(wait_until([&] { return app.title() == title_working; }));
    for (int id :
         {id_regenerate, id_continue_reply, id_edit_message, id_delete_exchange, id_previous_version})
        ASSERT_TRUE(app.command(id)) << id;
    ASSERT_TRUE(received(3));
    EXPECT_EQ(posts(), 3u);
    EXPECT_EQ(message_text(app), L"");
    EXPECT_EQ(strip_text(), L"");
    for (const std::string& body : chat_bodies()) {
        const std::vector<StoredTurn> sent = request_messages(body);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1], (StoredTurn{"user", "Name a colour"}));
    }
    EXPECT_EQ(shape(), "Name a colour <Reply 1.|Reply 2.|*>Reply 3.");
    EXPECT_NE(shown_at(L"Reply 3.\r< 3 / 3 >     Regenerate\r"), -1) << utf8(transcript_text(app));
    EXPECT_TRUE(wait_until([&] { return status_cell_text(app.window(), 3).ends_with(L" of 4096 tokens"); }))
        << utf8(status_cell_text(app.window(), 3));

    // A click on the left arrow, then Ctrl+Alt+Left on the line the caret stays on. The context figure
    // was the other version's: none is shown until the next reply.
    ASSERT_TRUE(click_transcript(app, shown_at(L"< 3 / 3 >")));
    ASSERT_TRUE(wait_until([&] { return shown_at(L"Reply 2.\r< 2 / 3 >") != -1; }))
        << utf8(transcript_text(app));
    EXPECT_TRUE(wait_until([&] { return status_cell_text(app.window(), 3).ends_with(L"Local session"); }))
        << utf8(status_cell_text(app.window(), 3));
    EXPECT_EQ(shape(), "Name a colour <Reply 1.|*|Reply 3.>Reply 2.");
    ASSERT_TRUE(press_shortcut(app, {VK_CONTROL, VK_MENU}, VK_LEFT));
    ASSERT_TRUE(wait_until([&] { return shown_at(L"Reply 1.\r< 1 / 3 >") != -1; }))
        << utf8(transcript_text(app));
    ASSERT_TRUE(app.command(id_previous_version));  // there is none before the first
    ASSERT_TRUE(app.command(id_next_version));
    EXPECT_EQ(shape(), "Name a colour <Reply 1.|*|Reply 3.>Reply 2.");
    EXPECT_EQ(shown_at(L"Reply 1."), -1);

    // The chosen version is what the chat file's messages hold, and what a restart shows.
    StoredChat before = stored(current_chat());
    EXPECT_EQ(before.version, 2);
    EXPECT_EQ(before.turns, (std::vector<StoredTurn>{{"user", "Name a colour"}, {"assistant", "Reply 2."}}));
    DWORD exit_code = 99;
    ASSERT_TRUE(app.close(&exit_code));
    ASSERT_TRUE(start_connected({"reply=Reply {n}."}));
    ASSERT_TRUE(wait_until([&] { return shown_at(L"Reply 2.\r< 2 / 3 >     Regenerate\r") != -1; }))
        << utf8(transcript_text(app));
    ASSERT_TRUE(app.command(id_next_version));
    EXPECT_EQ(shape(), "Name a colour <Reply 1.|Reply 2.|*>Reply 3.");
}

TEST_F(Versions, AnEditedFirstMessageKeepsAllFiveExchangesAsTheOldVersion) {
    const std::vector<StoredTurn> history = numbered_exchanges(5);
    ASSERT_TRUE(prepare({chat(1, "Five", history, "Half a thought")}, numbered_id(1), {numbered_id(1)}));
    ASSERT_TRUE(start_connected({"reply=Edited reply."}));
    const std::wstring whole = transcript_text(app);
    ASSERT_EQ(message_text(app), L"Half a thought");

    // Edit from the menu over the first message: its text in the box, the note over it; Escape gives
    // the draft back.
    const long first = shown_at(L"Question 1");
    ASSERT_TRUE(open_transcript_menu(app, first));
    ASSERT_TRUE(press_shortcut(app, {}, 'E'));
    ASSERT_TRUE(wait_until([&] { return message_text(app) == L"Question 1"; })) << utf8(message_text(app));
    EXPECT_EQ(strip_text(), text_editing);
    EXPECT_TRUE(app.visible(id_attachments));
    ASSERT_TRUE(press_escape(app));
    ASSERT_TRUE(wait_until([&] { return message_text(app) == L"Half a thought"; }))
        << utf8(message_text(app));
    EXPECT_FALSE(app.visible(id_attachments));

    // Up in the empty box edits the last message.
    ASSERT_TRUE(type_message(app, L""));
    ASSERT_TRUE(press_shortcut(app, {}, VK_UP));
    ASSERT_TRUE(wait_until([&] { return message_text(app) == L"Question 5"; })) << utf8(message_text(app));
    ASSERT_TRUE(press_escape(app));
    ASSERT_TRUE(wait_until([&] { return message_text(app).empty() && strip_text().empty(); }));
    ASSERT_TRUE(type_message(app, L"Half a thought"));

    ASSERT_TRUE(click_transcript(app, first));
    ASSERT_TRUE(app.command(id_edit_message));
    ASSERT_TRUE(wait_until([&] { return message_text(app) == L"Question 1"; }));
    ASSERT_TRUE(type_message(app, L"Question one, better put"));
    ASSERT_TRUE(press_shortcut(app, {}, VK_RETURN));  // Enter sends an edit
    ASSERT_TRUE(received(1));
    ASSERT_EQ(chat_bodies().size(), 1u);
    EXPECT_EQ(request_messages(chat_bodies()[0]).size(), 2u) << "the request is of the edited message alone";
    EXPECT_EQ(message_text(app), L"Half a thought");
    EXPECT_EQ(strip_text(), L"");
    std::string old;
    for (const StoredTurn& turn : history)
        old += (old.empty() ? "" : " ") + turn.content;
    EXPECT_EQ(shape(), "<" + old + "|*>Question one, better put Edited reply.");
    EXPECT_EQ(stored(numbered_id(1)).draft, "Half a thought");
    EXPECT_NE(shown_at(L"Question one, better put\r< 2 / 2 >\r"), -1) << utf8(transcript_text(app));

    // The old version back: all five exchanges, as shown before, with the arrows under the first.
    ASSERT_TRUE(app.command(id_previous_version));
    EXPECT_EQ(shape(), "<*|Question one, better put Edited reply.>" + old);
    EXPECT_EQ(stored(numbered_id(1)).turns, history);
    std::wstring with_arrows = whole;
    with_arrows.insert(with_arrows.find(L"Question 1\r") + std::wstring_view(L"Question 1\r").size(),
                       L"< 1 / 2 >\r");
    EXPECT_EQ(transcript_text(app), with_arrows);
}

TEST_F(Versions, AReplyCutByItsTokenLimitIsContinuedToItsEnd) {
    ASSERT_TRUE(write_chat_settings(local.path()));
    ASSERT_TRUE(WritePrivateProfileStringW(L"generation", L"max_tokens", L"3", settings().c_str()));
    ASSERT_TRUE(start_connected({"limits=1", "reply=One two three four", "token_bytes=4"}));
    ASSERT_TRUE(send(L"Count to four"));
    ASSERT_TRUE(received(1));
    ASSERT_TRUE(app.wait_log(text_length_limit)) << utf8(app.log());
    EXPECT_NE(shown_at(L"One two thre\rRegenerate     Continue\r"), -1) << utf8(transcript_text(app));

    // The link: the chat goes to the engine with the partial reply last, and the rest is added to it.
    ASSERT_TRUE(click_transcript(app, shown_at(L"Continue") + 1));
    ASSERT_TRUE(received(2));
    ASSERT_EQ(chat_bodies().size(), 2u);
    const std::vector<StoredTurn> sent = request_messages(chat_bodies()[1]);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2], (StoredTurn{"assistant", "One two thre"}));
    const std::vector<StoredTurn> whole = {{"user", "Count to four"}, {"assistant", "One two three four"}};
    StoredChat after = stored(current_chat());
    EXPECT_EQ(after.turns, whole);
    EXPECT_EQ(after.version, 1) << "a reply continued in place keeps no version";
    EXPECT_NE(shown_at(L"One two three four\rRegenerate\r"), -1) << utf8(transcript_text(app));
    EXPECT_EQ(shown_at(L"Continue"), -1) << "the reply ended on its own";
}

TEST_F(Versions, ADeletedExchangeIsAskedForThenKeptAsAVersion) {
    const std::vector<StoredTurn> history = numbered_exchanges(3);
    ASSERT_TRUE(prepare({chat(1, "Three", history)}, numbered_id(1), {numbered_id(1)}));
    ASSERT_TRUE(start_connected());
    const std::string before = chat_file_bytes(numbered_id(1));

    // No, the default, changes nothing.
    const long second = shown_at(L"Answer 2");
    ASSERT_TRUE(open_transcript_menu(app, second));
    ASSERT_TRUE(press_shortcut(app, {}, 'X'));
    std::wstring question;
    int default_button = 0;
    ASSERT_TRUE(answer_message_box(app, &question, IDNO, nullptr, &default_button));
    EXPECT_TRUE(question.starts_with(text_delete_exchange)) << utf8(question);
    EXPECT_EQ(default_button, IDNO);
    EXPECT_EQ(chat_file_bytes(numbered_id(1)), before);

    // Yes over a reply deletes its whole exchange.
    ASSERT_TRUE(click_transcript(app, second));
    ASSERT_TRUE(app.post_command(id_delete_exchange));
    ASSERT_TRUE(answer_message_box(app, &question, IDYES));
    ASSERT_TRUE(wait_until([&] { return stored(numbered_id(1)).turns.size() == 4u; }));
    EXPECT_EQ(shape(), "Question 1 Answer 1 <Question 2 Answer 2 Question 3 Answer 3|*>Question 3 Answer 3");
    EXPECT_EQ(shown_at(L"Answer 2"), -1);
    EXPECT_NE(shown_at(L"Question 3\r< 2 / 2 >\r"), -1) << utf8(transcript_text(app));

    // The last exchange deleted too: the arrows stay where the chat ends, and bring it back.
    ASSERT_TRUE(app.post_command(id_delete_exchange));
    ASSERT_TRUE(answer_message_box(app, &question, IDYES));
    ASSERT_TRUE(wait_until([&] { return stored(numbered_id(1)).turns.size() == 2u; }));
    EXPECT_EQ(shape(), "Question 1 Answer 1 <Question 2 Answer 2 Question 3 Answer 3|Question 3 Answer 3|*>");
    EXPECT_NE(shown_at(L"Answer 1\rRegenerate\r\r< 3 / 3 >\r"), -1) << utf8(transcript_text(app));
    // A new message goes on from there, in the version shown; the arrows move under it.
    ASSERT_TRUE(send(L"Question 4"));
    ASSERT_TRUE(received(1));
    EXPECT_EQ(shape(),
              "Question 1 Answer 1 <Question 2 Answer 2 Question 3 Answer 3|Question 3 Answer 3|*>"
              "Question 4 Hello from the test engine.");
    const std::wstring text = transcript_text(app);
    EXPECT_NE(text.find(L"Answer 1\r\rYou\rQuestion 4\r< 3 / 3 >\r\r"), std::wstring::npos) << utf8(text);
    EXPECT_EQ(text.find(L"< 3 / 3 >"), text.rfind(L"< 3 / 3 >")) << utf8(text);
    ASSERT_TRUE(app.command(id_previous_version));
    ASSERT_TRUE(app.command(id_previous_version));
    EXPECT_EQ(stored(numbered_id(1)).turns, history);
}

TEST_F(Versions, DeletingTheFirstExchangeFiveTimesGrowsTheFileByNoMoreThanTheDeletedExchanges) {
    const std::vector<StoredTurn> history = sample_turns(30, 500, 2500);
    ASSERT_TRUE(prepare({chat(1, "Thirty", history)}, numbered_id(1), {numbered_id(1)}));
    ASSERT_TRUE(start_connected());
    const size_t first_size = chat_file_bytes(numbered_id(1)).size();
    size_t size = first_size;
    std::wstring question;
    for (size_t i = 0; i < 5; ++i) {
        // The deleted exchange's text, and for the JSON around it the version it becomes and the run
        // that names the rest of the chat.
        const size_t bound = history[2 * i].content.size() + history[2 * i + 1].content.size() + 160;
        ASSERT_TRUE(click_transcript(app, shown_at(L"Question " + std::to_wstring(i + 1) + L": ")));
        ASSERT_TRUE(app.post_command(id_delete_exchange));
        ASSERT_TRUE(answer_message_box(app, &question, IDYES));
        ASSERT_TRUE(wait_until([&] { return stored(numbered_id(1)).turns.size() == 58 - 2 * i; }));
        const size_t now = chat_file_bytes(numbered_id(1)).size();
        EXPECT_LE(now, size + bound) << "delete " << i + 1 << " of a file of " << size << " bytes";
        size = now;
    }
    EXPECT_NE(shown_at(L"< 6 / 6 >"), -1) << utf8(transcript_text(app));
    // Each version but the shown one names the turns of the next one after its own exchange.
    const std::string shape_now = shape();
    for (int version = 1; version <= 5; ++version)
        EXPECT_NE(shape_now.find("{" + std::to_string(version) + ":0}"), std::string::npos) << shape_now;

    // Every delete stays recoverable: the first version is the whole chat, and once it is shown the
    // others name its turns, so nothing of the chat is stored twice.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(app.command(id_previous_version));
    EXPECT_NE(shown_at(L"< 1 / 6 >"), -1) << utf8(transcript_text(app));
    EXPECT_EQ(stored(numbered_id(1)).turns, history);
    EXPECT_LE(chat_file_bytes(numbered_id(1)).size(), first_size + 5 * 160);
}

TEST_F(ChatScreenshots, VersionArrowsAndContinue) {
    const std::vector<StoredTurn> history = {
        {"user", "What temperature should I bake sourdough at?"},
        {"assistant", "Bake at **250 C** with steam for 20 minutes, then at 230 C without it."},
    };
    ASSERT_TRUE(prepare({chat(1, "Baking temperature", history)}, numbered_id(1), {numbered_id(1)}));
    ASSERT_TRUE(WritePrivateProfileStringW(L"generation", L"max_tokens", L"24", settings().c_str()));
    shoot_at_each_dpi(
        {"limits=1",
         "reply=Shape the loaf gently, keeping the skin taut, then proof it seam side up in a floured "
         "basket for one to two hours.",
         "token_bytes=4"},
        L"chat-versions",
        [](QelApp& shown_app) {
            ASSERT_TRUE(type_message(shown_app, L"And how do I shape it?"));
            ASSERT_TRUE(shown_app.command(id_send));
            ASSERT_FALSE(wait_log_starting(shown_app, text_received).empty()) << utf8(shown_app.log());
            ASSERT_TRUE(shown_app.command(id_regenerate));
            ASSERT_FALSE(wait_log_starting(shown_app, text_received, 1).empty()) << utf8(shown_app.log());
            ASSERT_TRUE(wait_until([&] {
                return transcript_text(shown_app).find(L"< 2 / 2 >     Regenerate     Continue") !=
                       std::wstring::npos;
            })) << utf8(transcript_text(shown_app));
        },
        [&] { ASSERT_TRUE(write_chat(root(), chat(1, "Baking temperature", history))); });
}

}  // namespace
