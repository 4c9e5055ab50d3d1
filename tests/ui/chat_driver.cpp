/*
 * Drives the chat window of another process and prepares or inspects the files that process works
 * with. Structures that a control fills or reads by pointer go through RemoteMemory, because a
 * local address means nothing in the other process; effects that come later are awaited by polling
 * with wait_until. Stored workspaces and chats are built as cJSON documents and written through
 * save_json, and read_chat_file turns a chat file back into the same structures. The session
 * helpers read the section of the settings file that write_chat_settings fills. Several transcript
 * helpers move the app's selection, and transcript_rtf also replaces the clipboard, so the order
 * of calls in a test matters.
 */
#include "tests/ui/chat_driver.h"

#include <cjson/cJSON.h>
#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "win/unique.h"

namespace {

// Deleting the root frees the whole tree, so an item that has been added to a document must not be
// deleted on its own.
struct JsonDeleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// Printed text comes from cJSON's own allocator and has to go back through cJSON_free, not delete.
struct PrintedDeleter {
    void operator()(char* text) const { cJSON_free(text); }
};

// A null object, a missing member and a member that is not a string all give "", so callers cannot
// tell them from an empty string. The text is copied and may outlive the document.
std::string json_text(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) && item->valuestring ? item->valuestring : "";
}

std::wstring chats_folder(const std::wstring& storage_root) {
    return storage_root + L"\\chats";
}

std::wstring chat_path(const std::wstring& storage_root, const std::string& id) {
    return chats_folder(storage_root) + L"\\" + wide(id) + L".json";
}

// CreateDirectoryW makes one level at a time, so the storage root comes first and then the folder
// in it. Both results are ignored because the folders may already exist; a real failure shows when
// the file is written.
bool save_json(const std::wstring& folder, const std::string& id, const cJSON* document) {
    CreateDirectoryW(folder.substr(0, folder.find_last_of(L'\\')).c_str(), nullptr);
    CreateDirectoryW(folder.c_str(), nullptr);
    std::unique_ptr<char, PrintedDeleter> printed(cJSON_PrintUnformatted(document));
    return printed && write_file(folder + L"\\" + wide(id) + L".json", printed.get());
}

// Gives "" for a missing key. The buffer holds 63 characters and the terminator, enough for a
// 32-digit id; longer values are cut.
std::wstring session_text(const std::wstring& ini, const wchar_t* key) {
    wchar_t value[64] = L"";
    GetPrivateProfileStringW(L"session", key, L"", value, 64, ini.c_str());
    return value;
}

}  // namespace

// Indexes into the result match the control's character positions: "a\r\nb" becomes "a\rb", so b
// is at 2 in both. An LF without a CR before it is kept.
std::wstring transcript_text(const QelApp& app) {
    // WM_GETTEXT may give a paragraph end as CR LF; the control itself holds a CR.
    std::wstring text = window_text(find_child(app.window(), L"RichEdit50W")), out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == L'\n' && i > 0 && text[i - 1] == L'\r')) out.push_back(text[i]);
    return out;
}

// Selects the one character at the position and asks for the format of the selection, which stays
// changed afterwards.
bool transcript_char_format(const QelApp& app, long position, CHARFORMAT2W* format) {
    HWND transcript = find_child(app.window(), L"RichEdit50W");
    RemoteMemory remote(transcript, sizeof *format);
    *format = {};
    // The control tells the versions of this structure apart by its size, so the size must be set
    // before the structure is copied over.
    format->cbSize = sizeof *format;
    LRESULT ignored = 0;
    return remote.ok() && send_to(transcript, EM_SETSEL, position, position + 1) &&
           remote.write(format, sizeof *format) &&
           send_to(transcript, EM_GETCHARFORMAT, SCF_SELECTION, remote.at(), &ignored) &&
           remote.read(format, sizeof *format);
}

// The clipboard is filled with plain text first, which drops older RTF, so what is found
// afterwards was put there after that. Returns an empty string when a step fails or no RTF arrives
// in time.
std::string transcript_rtf(const QelApp& app) {
    HWND transcript = find_child(app.window(), L"RichEdit50W");
    if (!clipboard_fill(L"") || !send_to(transcript, EM_SETSEL, 0, -1) || !send_to(transcript, WM_COPY, 0, 0))
        return {};
    std::string rtf;
    const UINT format = RegisterClipboardFormatW(L"Rich Text Format");
    wait_until([&] {
        // Another process may hold the clipboard for a moment; returning false tries again.
        if (!OpenClipboard(nullptr)) return false;
        if (HANDLE data = GetClipboardData(format)) {
            if (const char* bytes = static_cast<const char*>(GlobalLock(data))) {
                // The block can be larger than its text and need not end in a NUL, so the search
                // for the end is bounded by the block size.
                rtf.assign(bytes, strnlen(bytes, GlobalSize(data)));
                GlobalUnlock(data);
            }
        }
        // Closed on each pass, found or not, since no other process can open the clipboard until
        // then.
        CloseClipboard();
        return !rtf.empty();
    });
    return rtf;
}

// Popup menus are top-level windows of the system class #32768. Other programs may have one open
// too, hence the check of the process id. Null means that no visible menu was found.
HWND open_menu_window(const QelApp& app) {
    HWND found = nullptr;
    struct Search {
        DWORD process_id;
        HWND* found;
    } search = {app.process_id(), &found};
    EnumWindows(
        [](HWND window, LPARAM context) -> BOOL {
            auto* s = reinterpret_cast<Search*>(context);
            DWORD process_id = 0;
            GetWindowThreadProcessId(window, &process_id);
            if (process_id != s->process_id || !IsWindowVisible(window) || !same_class(window, L"#32768"))
                return TRUE;
            *s->found = window;
            // FALSE ends the enumeration at the first match.
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return found;
}

namespace {

// Where the transcript shows its character at `position`, in its client pixels.
bool transcript_point(HWND transcript, long position, POINTL* point) {
    // A rich edit control writes the point through the pointer in wParam, so that pointer must be
    // valid in the control's own process.
    RemoteMemory remote(transcript, sizeof(POINTL));
    LRESULT ignored = 0;
    return remote.ok() && send_to(transcript, EM_POSFROMCHAR, remote.at(), position, &ignored) &&
           remote.read(point, sizeof *point);
}

}  // namespace

bool open_transcript_menu(const QelApp& app, long position) {
    HWND transcript = find_child(app.window(), L"RichEdit50W");
    POINTL point{};
    if (!transcript_point(transcript, position, &point)) return false;
    // Two pixels in from the character's corner, so the point falls on the character and not on
    // the edge it shares with its neighbour.
    POINT screen = {point.x + 2, point.y + 2};
    ClientToScreen(transcript, &screen);
    SetForegroundWindow(app.window());
    // Posted, not sent: a handler that shows a popup menu normally returns only once the menu is
    // closed, so a sent message would hold the test up. WM_CONTEXTMENU takes screen coordinates
    // and names the clicked window in wParam.
    return PostMessageW(app.window(), WM_CONTEXTMENU, reinterpret_cast<WPARAM>(transcript),
                        MAKELPARAM(screen.x, screen.y)) &&
           wait_until([&] { return open_menu_window(app) != nullptr; });
}

bool click_transcript(const QelApp& app, long position) {
    HWND transcript = find_child(app.window(), L"RichEdit50W");
    POINTL point{};
    if (!transcript_point(transcript, position, &point)) return false;
    // Mouse button messages carry client coordinates, so there is no conversion to screen pixels
    // as there is for the menu.
    const LPARAM at = MAKELPARAM(point.x + 2, point.y + 2);
    return send_to(transcript, WM_LBUTTONDOWN, MK_LBUTTON, at) && send_to(transcript, WM_LBUTTONUP, 0, at);
}

// On failure both ends are -1, which no real selection has. Equal ends from 0 up mean a caret with
// nothing selected.
CHARRANGE transcript_selection(const QelApp& app) {
    HWND transcript = find_child(app.window(), L"RichEdit50W");
    RemoteMemory remote(transcript, sizeof(CHARRANGE));
    CHARRANGE range = {-1, -1};
    LRESULT ignored = 0;
    if (!remote.ok() || !send_to(transcript, EM_EXGETSEL, 0, remote.at(), &ignored) ||
        !remote.read(&range, sizeof range))
        return {-1, -1};
    return range;
}

// Asks for the first visible line and then for the index of that line's first character, so the
// result is comparable with other transcript positions. -1 means that a message failed.
long transcript_top_character(const QelApp& app) {
    HWND transcript = find_child(app.window(), L"RichEdit50W");
    LRESULT line = 0, first = -1;
    if (!send_to(transcript, EM_GETFIRSTVISIBLELINE, 0, 0, &line) ||
        !send_to(transcript, EM_LINEINDEX, line, 0, &first))
        return -1;
    return static_cast<long>(first);
}

bool open_tree_menu(const QelApp& app, HTREEITEM item) {
    HWND tree = app.control(id_tree);
    RemoteMemory remote(tree, sizeof(RECT));
    RECT r{};
    LRESULT got = 0;
    // TVM_GETITEMRECT takes the item in the rectangle it fills.
    if (!remote.ok() || !remote.write(&item, sizeof item) ||
        !send_to(tree, TVM_GETITEMRECT, TRUE, remote.at(), &got) || !got || !remote.read(&r, sizeof r))
        return false;
    // Just inside the label at half its height: with top 40 and bottom 60 the point is at y = 50.
    POINT screen = {r.left + 3, (r.top + r.bottom) / 2};
    ClientToScreen(tree, &screen);
    SetForegroundWindow(app.window());
    return PostMessageW(app.window(), WM_CONTEXTMENU, reinterpret_cast<WPARAM>(tree),
                        MAKELPARAM(screen.x, screen.y)) &&
           wait_until([&] { return open_menu_window(app) != nullptr; });
}

// Clicks near the left edge of the second visible row, then waits until the tree has the keyboard
// focus.
bool focus_tree(const QelApp& app) {
    HWND tree = app.control(id_tree);
    LRESULT row = 0;
    if (!send_to(tree, TVM_GETITEMHEIGHT, 0, 0, &row) || row <= 0) return false;
    // One and a half rows down is the middle of the second row: with rows of 20 pixels y is 30.
    const LPARAM indent = MAKELPARAM(2, row + row / 2);
    SetForegroundWindow(app.window());
    return PostMessageW(tree, WM_LBUTTONDOWN, MK_LBUTTON, indent) &&
           PostMessageW(tree, WM_LBUTTONUP, 0, indent) && wait_until([&] {
               // GetFocus only knows the calling thread's windows, so the focus is read from the
               // tree's own thread. The call fails unless cbSize is set.
               GUITHREADINFO info{};
               info.cbSize = sizeof info;
               return GetGUIThreadInfo(GetWindowThreadProcessId(tree, nullptr), &info) &&
                      info.hwndFocus == tree;
           });
}

// The edit control exists only while a label is being edited, so this polls until the tree reports
// one and it is visible.
HWND wait_tree_edit(const QelApp& app) {
    HWND edit = nullptr;
    wait_until([&] {
        LRESULT result = 0;
        if (send_to(app.control(id_tree), TVM_GETEDITCONTROL, 0, 0, &result))
            edit = reinterpret_cast<HWND>(result);
        return edit != nullptr && IsWindowVisible(edit);
    });
    return edit;
}

std::wstring clipboard_text() {
    std::wstring text = L"<none>";
    if (!OpenClipboard(nullptr)) return text;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (const wchar_t* units = static_cast<const wchar_t*>(GlobalLock(data))) {
            // The block size is in bytes and may exceed the text, so it is turned into UTF-16
            // units and used as the limit.
            text.assign(units, wcsnlen(units, GlobalSize(data) / sizeof(wchar_t)));
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return text;
}

bool clipboard_fill(const std::wstring& text) {
    if (!wait_until([] { return OpenClipboard(nullptr) != 0; })) return false;
    bool done = false;
    // Emptying drops every format, not only text; transcript_rtf relies on this.
    if (EmptyClipboard()) {
        // Room for the terminator as well: "ab" takes 6 bytes and an empty text still takes 2.
        size_t bytes = (text.size() + 1) * sizeof(wchar_t);
        if (HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes)) {
            if (void* locked = GlobalLock(block)) {
                memcpy(locked, text.c_str(), bytes);
                GlobalUnlock(block);
                done = SetClipboardData(CF_UNICODETEXT, block) != nullptr;
            }
            // After a successful SetClipboardData the system owns the block and it must not be
            // freed here; in every other case it is still ours.
            if (!done) GlobalFree(block);
        }
    }
    CloseClipboard();
    return done;
}

// Replaces whatever the box held, since everything is selected first. The local pointer works
// because Windows itself carries the text of EM_REPLACESEL across processes.
bool type_message(const QelApp& app, const std::wstring& text) {
    HWND input = app.control(id_input);
    return send_to(input, EM_SETSEL, 0, -1) &&
           send_to(input, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(text.c_str()));
}

std::wstring message_text(const QelApp& app) {
    return app.text(id_input);
}

// The edit control keeps its read-only state in its window style, so this can be read from outside
// without a message.
bool message_read_only(const QelApp& app) {
    return (GetWindowLongW(app.control(id_input), GWL_STYLE) & ES_READONLY) != 0;
}

bool press_escape(const QelApp& app) {
    constexpr LPARAM escape_scan = 0x00010001;  // repeat count 1, scan code 1
    return PostMessageW(app.control(id_input), WM_KEYDOWN, VK_ESCAPE, escape_scan) != 0;
}

// Sends real keyboard input, so that the modifiers count as held down, which posted key messages
// would not achieve.
bool press_shortcut(const QelApp& app, std::initializer_list<WORD> modifiers, WORD key) {
    SetForegroundWindow(app.window());
    // SendInput goes to whatever window is in front, so without this wait the keys could land in
    // another program.
    if (!wait_until([&] { return GetForegroundWindow() == app.window(); })) return false;
    std::vector<INPUT> inputs;
    auto add = [&](WORD k, bool up) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = k;
        input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
        inputs.push_back(input);
    };
    for (WORD m : modifiers)
        add(m, false);
    add(key, false);
    add(key, true);
    // Modifiers are released in reverse order. Ctrl+Shift+T makes six inputs: Ctrl, Shift and T
    // down, then T, Shift and Ctrl up.
    for (auto m = std::rbegin(modifiers); m != std::rend(modifiers); ++m)
        add(*m, true);
    return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)) == inputs.size();
}

std::vector<std::wstring> log_lines_starting(const QelApp& app, std::wstring_view prefix) {
    std::vector<std::wstring> found;
    for (std::wstring& line : app.log_lines())
        if (line.starts_with(prefix)) found.push_back(std::move(line));
    return found;
}

// Waits for the match after the first `skip` ones: with skip 1 it needs two matching lines and
// returns the second. An empty result means that time ran out.
std::wstring wait_log_starting(const QelApp& app, std::wstring_view prefix, size_t skip, DWORD timeout_ms) {
    std::wstring line;
    wait_until(
        [&] {
            std::vector<std::wstring> found = log_lines_starting(app, prefix);
            if (found.size() <= skip) return false;
            line = found[skip];
            return true;
        },
        timeout_ms);
    return line;
}

// Pads to 32 lower-case hex digits, so 26 gives thirty zeros and "1a". With equal lengths, sorting
// ids as text also sorts them by number.
std::string numbered_id(unsigned n) {
    char id[33];
    snprintf(id, sizeof id, "%032x", n);
    return id;
}

std::vector<StoredTurn> sample_turns(size_t exchanges, size_t user_bytes, size_t assistant_bytes) {
    std::vector<StoredTurn> turns;
    auto text = [](const std::string& head, size_t bytes) {
        std::string t = head;
        // The filler depends only on the index, so equal arguments give equal text. It runs "abcde
        // ghijk mnopq " and so on, with a line break at every 80th filler character.
        for (size_t i = 0; t.size() < bytes; ++i)
            t.push_back(i % 80 == 79 ? '\n' : i % 6 == 5 ? ' ' : static_cast<char>('a' + i % 26));
        // Brings the text to the exact size. A size below the heading's length cuts the heading, 5
        // giving "Quest", and 0 still leaves one character.
        t.resize(std::max(bytes, size_t{1}));
        return t;
    };
    for (size_t i = 0; i < exchanges; ++i) {
        turns.push_back({"user", text("Question " + std::to_string(i + 1) + ": ", user_bytes)});
        turns.push_back({"assistant", text("Answer " + std::to_string(i + 1) + ": ", assistant_bytes)});
    }
    return turns;
}

bool write_workspace(const std::wstring& storage_root, const StoredWorkspace& workspace) {
    Json document(cJSON_CreateObject());
    if (!document) return false;
    cJSON_AddNumberToObject(document.get(), "version", 1);
    cJSON_AddStringToObject(document.get(), "id", workspace.id.c_str());
    cJSON_AddStringToObject(document.get(), "name", workspace.name.c_str());
    cJSON_AddStringToObject(document.get(), "master_prompt", workspace.master_prompt.c_str());
    return save_json(storage_root + L"\\workspaces", workspace.id, document.get());
}

bool write_chat(const std::wstring& storage_root, const StoredChat& chat) {
    Json document(cJSON_CreateObject());
    if (!document) return false;
    cJSON* messages = cJSON_AddArrayToObject(document.get(), "messages");
    for (const StoredTurn& turn : chat.turns) {
        cJSON* message = cJSON_CreateObject();
        // Until it is attached the message belongs to this function and is deleted here;
        // afterwards the document frees it.
        if (!message || !cJSON_AddItemToArray(messages, message)) {
            cJSON_Delete(message);
            return false;
        }
        cJSON_AddStringToObject(message, "role", turn.role.c_str());
        cJSON_AddStringToObject(message, "content", turn.content.c_str());
        // Optional members are written only when they have content, so a plain chat keeps to the
        // version 1 form.
        if (!turn.reasoning.empty()) cJSON_AddStringToObject(message, "reasoning", turn.reasoning.c_str());
        if (!turn.attachments.empty()) {
            cJSON* files = cJSON_AddArrayToObject(message, "attachments");
            for (const StoredFile& file : turn.attachments) {
                cJSON* item = cJSON_CreateObject();
                cJSON_AddItemToArray(files, item);
                cJSON_AddStringToObject(item, "name", file.name.c_str());
                cJSON_AddStringToObject(item, "file", file.file.c_str());
                cJSON_AddStringToObject(item, "type", file.type.c_str());
                cJSON_AddNumberToObject(item, "bytes", static_cast<double>(file.bytes));
            }
        }
    }
    // One turn with reasoning or an attachment makes the whole file version 2. The version is
    // derived from the turns; chat.version is not consulted.
    const bool thinking = std::any_of(chat.turns.begin(), chat.turns.end(), [](const StoredTurn& turn) {
        return !turn.reasoning.empty() || !turn.attachments.empty();
    });
    cJSON_AddNumberToObject(document.get(), "version", thinking ? 2 : 1);
    cJSON_AddStringToObject(document.get(), "id", chat.id.c_str());
    cJSON_AddStringToObject(document.get(), "workspace", chat.workspace.c_str());
    cJSON_AddStringToObject(document.get(), "title", chat.title.c_str());
    cJSON_AddStringToObject(document.get(), "draft", chat.draft.c_str());
    return save_json(chats_folder(storage_root), chat.id, document.get());
}

bool read_chat(const std::wstring& storage_root, const std::string& id, StoredChat* chat) {
    return read_chat_file(chat_path(storage_root, id), chat);
}

// Fails when the file cannot be read, is not a JSON object or has no messages array. Beyond that
// it is lenient: missing strings become "", and a missing version or size becomes 0.
bool read_chat_file(const std::wstring& path, StoredChat* chat) {
    *chat = {};
    std::string bytes;
    if (!read_file(path, &bytes)) return false;
    Json document(cJSON_ParseWithLength(bytes.data(), bytes.size()));
    const cJSON* messages = cJSON_GetObjectItemCaseSensitive(document.get(), "messages");
    if (!cJSON_IsObject(document.get()) || !cJSON_IsArray(messages)) return false;
    chat->id = json_text(document.get(), "id");
    chat->workspace = json_text(document.get(), "workspace");
    chat->title = json_text(document.get(), "title");
    chat->draft = json_text(document.get(), "draft");
    const cJSON* version = cJSON_GetObjectItemCaseSensitive(document.get(), "version");
    chat->version = cJSON_IsNumber(version) ? version->valueint : 0;
    const cJSON* message = nullptr;
    cJSON_ArrayForEach(message, messages) {
        StoredTurn turn{json_text(message, "role"), json_text(message, "content"),
                        json_text(message, "reasoning")};
        const cJSON* file = nullptr;
        // A turn without attachments gives a null array here, over which the loop runs zero times.
        cJSON_ArrayForEach(file, cJSON_GetObjectItemCaseSensitive(message, "attachments")) {
            const cJSON* size = cJSON_GetObjectItemCaseSensitive(file, "bytes");
            turn.attachments.push_back({json_text(file, "name"), json_text(file, "file"),
                                        json_text(file, "type"),
                                        cJSON_IsNumber(size) ? static_cast<uint64_t>(size->valuedouble) : 0});
        }
        chat->turns.push_back(std::move(turn));
    }
    return true;
}

namespace {

// The versions of `owner` ("versions" and "chosen") as "<A|*|B>".
std::string versions_shape(const cJSON* owner);

// The contents of `owner`'s "messages" in order, each point with versions before its turn, and a run
// of another version's turns as "{V:F}" (to its end) or "{V:F+N}".
std::string messages_shape(const cJSON* owner) {
    std::string text;
    const cJSON* message = nullptr;
    cJSON_ArrayForEach(message, cJSON_GetObjectItemCaseSensitive(owner, "messages")) {
        const std::string versions = versions_shape(message);
        // versions_shape starts with a space of its own, so one is added only when the entry has
        // no versions. Turn "q" followed by turn "b" with one other version A before it gives "q
        // <A|*>b".
        if (!text.empty() && versions.empty()) text += " ";
        const cJSON* run = cJSON_GetObjectItemCaseSensitive(message, "version");
        const cJSON* count = cJSON_GetObjectItemCaseSensitive(message, "count");
        if (cJSON_IsNumber(run)) {
            text += "{" + std::to_string(run->valueint) + ":" +
                    std::to_string(cJSON_GetObjectItemCaseSensitive(message, "from")->valueint) +
                    (cJSON_IsNumber(count) ? "+" + std::to_string(count->valueint) : "") + "}";
            continue;
        }
        text += versions + json_text(message, "content");
    }
    // The owner's own versions come last, as an alternative to what follows its final turn.
    return text + versions_shape(owner);
}

// The chosen version has no entry in the array, only its slot number, and appears as a star. Every
// other version is spelled out by messages_shape, which calls back here for versions nested inside
// it.
std::string versions_shape(const cJSON* owner) {
    const cJSON* versions = cJSON_GetObjectItemCaseSensitive(owner, "versions");
    const cJSON* chosen = cJSON_GetObjectItemCaseSensitive(owner, "chosen");
    if (!cJSON_IsArray(versions) || !cJSON_IsNumber(chosen)) return {};
    std::string text = " <";
    int slot = 0;
    const cJSON* version = nullptr;
    cJSON_ArrayForEach(version, versions) {
        // With versions A and B and chosen 1, A takes slot 0, the star slot 1 and B slot 2, which
        // gives " <A|*|B>".
        if (slot == chosen->valueint) text += slot++ ? "|*" : "*";
        text += slot++ ? "|" + messages_shape(version) : messages_shape(version);
    }
    // A chosen slot after the last stored version is not met inside the loop, so its star is added
    // here.
    if (slot == chosen->valueint) text += "|*";
    return text + ">";
}

}  // namespace

std::string chat_versions_shape(const std::wstring& storage_root, const std::string& id) {
    std::string bytes;
    if (!read_file(chat_path(storage_root, id), &bytes)) return "<unreadable>";
    Json document(cJSON_ParseWithLength(bytes.data(), bytes.size()));
    std::string shape = messages_shape(document.get());
    // A shape that begins with versions starts with their separating space, which is cut off.
    return shape.starts_with(" ") ? shape.substr(1) : shape;
}

// Finds the label by its wording, not by an id, so a change to this text in the window also has to
// be made here. Empty when no label matches.
std::wstring generation_hint(const QelApp& app) {
    struct Search {
        std::wstring text;
    } search;
    EnumChildWindows(
        app.window(),
        [](HWND child, LPARAM parameter) -> BOOL {
            auto* s = reinterpret_cast<Search*>(parameter);
            std::wstring text = window_text(child);
            if (!same_class(child, L"Static") || text.find(L". Thinking: ") == std::wstring::npos)
                return TRUE;
            s->text = text;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.text;
}

// Content that is not a string comes out as "", and a body that is not JSON gives no turns.
std::vector<StoredTurn> request_messages(const std::string& body) {
    std::vector<StoredTurn> turns;
    Json document(cJSON_ParseWithLength(body.data(), body.size()));
    const cJSON* messages = cJSON_GetObjectItemCaseSensitive(document.get(), "messages");
    const cJSON* message = nullptr;
    cJSON_ArrayForEach(message, messages) {
        turns.push_back({json_text(message, "role"), json_text(message, "content")});
    }
    return turns;
}

std::vector<std::string> stored_chat_ids(const std::wstring& storage_root) {
    std::vector<std::string> ids;
    WIN32_FIND_DATAW found;
    qel::UniqueFind find(FindFirstFileW((chats_folder(storage_root) + L"\\*.json").c_str(), &found));
    if (!find) return ids;
    do {
        std::wstring name = found.cFileName;
        // Cuts the five characters of ".json" to leave the id.
        ids.push_back(utf8(name.substr(0, name.size() - 5)));
    } while (FindNextFileW(find.get(), &found));
    // The order in which files are found depends on the file system, so the ids are sorted to make
    // results comparable.
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool write_chat_settings(const std::wstring& local_app_data, const std::string& current_chat,
                         const std::vector<std::string>& tabs) {
    const std::wstring root = local_app_data + L"\\qel-ai", ini = root + L"\\settings.ini";
    const std::wstring model = local_app_data + L"\\tiny_test_model.gguf";
    CreateDirectoryW(root.c_str(), nullptr);
    // The settings file starts as a bare UTF-16 byte order mark. WritePrivateProfileStringW keeps
    // a file in Unicode only if it already is, and would otherwise lose characters outside the
    // ANSI code page. This has to precede the first value.
    if (!write_file(model, engine_model({})) || !write_file(ini, "\xFF\xFE")) return false;
    std::vector<std::pair<std::wstring, std::wstring>> values = {
        {L"executable", test_binary(L"fake_engine.exe")}, {L"model", model}};
    for (const auto& [key, value] : values)
        if (!WritePrivateProfileStringW(L"engine", key.c_str(), value.c_str(), ini.c_str())) return false;
    if (!current_chat.empty() &&
        !WritePrivateProfileStringW(L"session", L"chat", wide(current_chat).c_str(), ini.c_str()))
        return false;
    if (tabs.empty()) return true;
    if (!WritePrivateProfileStringW(L"session", L"tabs", std::to_wstring(tabs.size()).c_str(), ini.c_str()))
        return false;
    // Two tabs are stored as tabs=2, tab0 and tab1, the layout session_tabs reads back.
    for (size_t i = 0; i < tabs.size(); ++i)
        if (!WritePrivateProfileStringW(L"session", (L"tab" + std::to_wstring(i)).c_str(),
                                        wide(tabs[i]).c_str(), ini.c_str()))
            return false;
    return true;
}

std::string session_chat(const std::wstring& settings_path) {
    return utf8(session_text(settings_path, L"chat"));
}

std::vector<std::string> session_tabs(const std::wstring& settings_path) {
    std::vector<std::string> tabs;
    // A missing count reads as 0 and gives no tabs. A missing tab entry becomes "" and keeps its
    // place in the list.
    int count = _wtoi(session_text(settings_path, L"tabs").c_str());
    for (int i = 0; i < count; ++i)
        tabs.push_back(utf8(session_text(settings_path, (L"tab" + std::to_wstring(i)).c_str())));
    return tabs;
}
