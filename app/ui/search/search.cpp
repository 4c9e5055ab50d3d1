// Find in chats: the box, the debounce, one worker at a time with newer queries taking over, the
// result list in the tree's place, and opening a result at its first match.
#include "app/ui/search/search.h"

#include "app/ui/app.h"
#include "app/ui/common/window_text.h"
#include "app/ui/shell/layout.h"
#include "app/ui/shell/shell.h"

#include <commctrl.h>
#include <richedit.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr UINT search_pause_ms = 250;
constexpr int box_text_limit = static_cast<int>(search_query_limit) * 2;
constexpr LPARAM no_chat = -1;  // a row that opens nothing

constexpr wchar_t text_cue[] = L"Find in chats (Ctrl+F)";
constexpr wchar_t text_no_match[] = L"No chats match.";
constexpr wchar_t text_no_thread[] = L"Cannot start the search.";
constexpr wchar_t text_no_memory[] = L"Cannot search: out of memory.";
constexpr wchar_t text_unreadable[] = L"Some chats could not be read for the search.";

std::wstring box_text(const App& app) {
    const int length = GetWindowTextLengthW(app.search.box);
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(app.search.box, text.data(), length + 1)));
    return text;
}

// Shows the results in the tree's place, or the tree again.
void results_show(App& app, bool shown) {
    app.search.shown = shown;
    const bool visible = !app.settings.hide_left;
    if (app.controls.tree) ShowWindow(app.controls.tree, visible && !shown ? SW_SHOW : SW_HIDE);
    if (app.search.results) ShowWindow(app.search.results, visible && shown ? SW_SHOW : SW_HIDE);
}

void results_append(HWND list, const std::wstring& text, LPARAM value) {
    LVITEMW item{};
    item.mask = LVIF_TEXT | LVIF_PARAM;
    item.iItem = ListView_GetItemCount(list);
    item.pszText = const_cast<wchar_t*>(text.c_str());
    item.lParam = value;
    ListView_InsertItem(list, &item);
}

// The query moved on, or the box was emptied: what a running worker finds no longer counts.
void supersede(App& app) {
    InterlockedIncrement(&app.search.generation);
}

void search_start(App& app) {
    SearchState& s = app.search;
    std::wstring query = search_query_trim(box_text(app));
    if (query.empty()) return;
    if (s.running) {
        // One worker at a time: the running one is told to stop, and its report starts this query.
        supersede(app);
        s.waiting = true;
        return;
    }
    std::unique_ptr<SearchJob> job(new (std::nothrow) SearchJob());
    if (!job) {
        log_line(app, text_no_memory);
        return;
    }
    job->window = app.window;
    job->generation = InterlockedIncrement(&s.generation);
    job->latest = &s.generation;
    wcsncpy(job->root, app.storage.root, search_root_capacity - 1);
    job->query = query;
    job->entries.resize(app.storage.chats.size());
    for (uint64_t i = 0; i < app.storage.chats.size(); ++i) {
        const ChatIndexEntry& row = app.storage.chats[i];
        SearchEntry& entry = job->entries[i];
        memcpy(entry.id, row.id, storage_id_capacity);
        memcpy(entry.workspace, row.workspace, storage_id_capacity);
        entry.title = Shown(row.title, L"Chat").text();
    }
    s.running = true;
    s.waiting = false;
    if (!search_launch(job.get())) {
        s.running = false;
        log_line(app, text_no_thread);
        return;
    }
    job.release();  // the worker's now
}

// The search's end: the box emptied, Escape; the tree comes back.
void search_close(App& app, bool focus_tree) {
    SearchState& s = app.search;
    KillTimer(app.window, timer_search);
    supersede(app);
    s.waiting = false;
    s.rows.clear();
    s.query.clear();
    if (s.results) ListView_DeleteAllItems(s.results);
    if (GetWindowTextLengthW(s.box) > 0) {
        s.clearing = true;
        SetWindowTextW(s.box, L"");
        s.clearing = false;
    }
    results_show(app, false);
    if (focus_tree && app.controls.tree && !app.settings.hide_left) SetFocus(app.controls.tree);
}

// Selects the first match of the query in the transcript, looking from the matched turn on, and
// scrolls it into view. The transcript shows formatted text, so it is searched in its own text;
// a match that formatting took apart leaves the caret at the turn's start.
void transcript_select_match(App& app, int32_t turn) {
    HWND transcript = app.controls.transcript;
    // A turn of an earlier batch is shown first.
    const long shown = turn >= 0 ? transcript_show_turn(app, static_cast<uint64_t>(turn)) : -1;
    const long first = std::max(0L, shown);
    GETTEXTLENGTHEX measure = {GTL_NUMCHARS | GTL_PRECISE, 1200};
    const long end = static_cast<long>(
        SendMessageW(transcript, EM_GETTEXTLENGTHEX, reinterpret_cast<WPARAM>(&measure), 0));
    long from = first, to = first;
    std::wstring query = app.search.query;
    if (end > first && search_fold(&query)) {
        std::wstring text(static_cast<size_t>(end - first) + 1, L'\0');
        TEXTRANGEW range = {{first, end}, text.data()};
        auto copied = SendMessageW(transcript, EM_GETTEXTRANGE, 0, reinterpret_cast<LPARAM>(&range));
        text.resize(static_cast<size_t>(std::max<LRESULT>(copied, 0)));
        size_t at = search_fold(&text) ? search_find(text, query) : std::wstring::npos;
        if (at != std::wstring::npos) {
            from = first + static_cast<long>(at);
            to = from + static_cast<long>(query.size());
        }
    }
    // The caret at the far end first, so scrolling to the match brings it in from the bottom.
    SendMessageW(transcript, EM_SETSEL, end, end);
    SendMessageW(transcript, EM_SCROLLCARET, 0, 0);
    SendMessageW(transcript, EM_SETSEL, from, to);
    SendMessageW(transcript, EM_SCROLLCARET, 0, 0);
}

// Shows the version of the current chat that `path` leads to and saves the chat, so its file's turns
// stay those shown; false, the versions shown as they were, when that cannot be done.
bool version_show(App& app, std::span<const VersionChoice> path) {
    if (!current_chat_settle(app)) return false;
    std::vector<VersionChoice> back;
    if (!search_versions_choose(&app.current->history, path, &back)) return false;
    if (!chat_save(&app.storage, app.current.get())) {
        log_line(app, app.storage.message);
        search_versions_choose(&app.current->history, back, nullptr);
        return false;
    }
    transcript_other_turns(app);
    render_transcript(app);
    return true;
}

void result_open(App& app, int item) {
    SearchState& s = app.search;
    if (item < 0 || reply_running(app)) return;
    LVITEMW wanted{};
    wanted.mask = LVIF_PARAM;
    wanted.iItem = item;
    if (!ListView_GetItem(s.results, &wanted) || wanted.lParam == no_chat ||
        static_cast<size_t>(wanted.lParam) >= s.rows.size())
        return;
    const SearchRow row = s.rows[static_cast<size_t>(wanted.lParam)];
    chat_show(app, row.id);
    if (strcmp(app.current->id, row.id) != 0) return;  // it could not be opened; the log says why
    // A version that can no longer be shown (the chat changed since) leaves the match to be looked for
    // in what is shown.
    const bool shown = row.path.empty() || version_show(app, row.path);
    SetFocus(app.controls.transcript);
    transcript_select_match(app, shown ? row.turn : -1);
}

}  // namespace

void search_controls_prepare(App& app) {
    SearchState& s = app.search;
    if (s.box) {
        SendMessageW(s.box, EM_LIMITTEXT, box_text_limit, 0);
        SendMessageW(s.box, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(text_cue));
    }
    if (s.results) {
        ListView_SetExtendedListViewStyle(s.results, LVS_EX_FULLROWSELECT | LVS_EX_LABELTIP);
        LVCOLUMNW column{};
        column.mask = LVCF_WIDTH;
        column.cx = app.scale(200);
        ListView_InsertColumn(s.results, 0, &column);
        ShowWindow(s.results, SW_HIDE);
    }
}

void search_layout(App& app, const LayoutRect& box, const LayoutRect& tree, bool visible) {
    SearchState& s = app.search;
    control_place(app, s.box, box);
    control_place(app, s.results, tree);
    if (s.box) ShowWindow(s.box, visible ? SW_SHOW : SW_HIDE);
    if (s.results) {
        RECT client;
        GetClientRect(s.results, &client);
        ListView_SetColumnWidth(s.results, 0, client.right - client.left);
    }
    results_show(app, s.shown);
}

void search_focus(App& app) {
    if (!app.search.box) return;
    if (app.settings.hide_left) {
        app.settings.hide_left = false;
        layout_update(app);
        settings_save_layout(app);
    }
    SetFocus(app.search.box);
    SendMessageW(app.search.box, EM_SETSEL, 0, -1);
}

void search_box_changed(App& app) {
    if (app.search.clearing) return;
    if (search_query_trim(box_text(app)).empty()) {
        search_close(app, false);
        return;
    }
    SetTimer(app.window, timer_search, search_pause_ms, nullptr);
}

void search_timer(App& app) {
    KillTimer(app.window, timer_search);
    search_start(app);
}

bool search_route_key(App& app, const MSG& message) {
    SearchState& s = app.search;
    const HWND focus = message.hwnd;  // the focused control for typed keys
    if (message.message != WM_KEYDOWN || !focus || (focus != s.box && focus != s.results)) return false;
    switch (message.wParam) {
        case VK_ESCAPE:
            search_close(app, true);
            return true;
        case VK_RETURN:
            if (focus == s.box) {
                KillTimer(app.window, timer_search);
                search_start(app);
            } else {
                result_open(app, ListView_GetNextItem(s.results, -1, LVNI_SELECTED));
            }
            return true;
        case VK_DOWN:
            if (focus != s.box || !s.shown || ListView_GetItemCount(s.results) == 0) return false;
            SetFocus(s.results);
            if (ListView_GetNextItem(s.results, -1, LVNI_SELECTED) < 0)
                ListView_SetItemState(s.results, 0, LVIS_SELECTED | LVIS_FOCUSED,
                                      LVIS_SELECTED | LVIS_FOCUSED);
            return true;
        default:
            return false;
    }
}

LRESULT search_results_notify(App& app, const NMHDR* header) {
    if (header->code == NM_DBLCLK) result_open(app, reinterpret_cast<const NMITEMACTIVATE*>(header)->iItem);
    return 0;
}

void on_search_finished(App& app, SearchJob* finished) {
    std::unique_ptr<SearchJob> job(finished);
    SearchState& s = app.search;
    s.running = false;
    if (job->stopped || job->generation != InterlockedCompareExchange(&s.generation, 0, 0)) {
        if (s.waiting) search_start(app);
        return;
    }
    if (job->unreadable != 0) log_line(app, text_unreadable);
    s.query = job->query;
    s.rows.clear();
    HWND list = s.results;
    SendMessageW(list, WM_SETREDRAW, FALSE, 0);
    ListView_DeleteAllItems(list);
    const size_t shown = search_rows_shown(job->hits.size());
    for (size_t i = 0; i < shown; ++i) {
        const SearchHit& hit = job->hits[i];
        const SearchEntry& entry = job->entries[hit.entry];
        SearchRow row{};
        memcpy(row.id, entry.id, storage_id_capacity);
        row.turn = hit.turn;
        row.path = hit.path;
        s.rows.push_back(std::move(row));
        results_append(list, search_row_text(entry.title, hit.snippet), static_cast<LPARAM>(i));
    }
    if (job->hits.empty()) results_append(list, text_no_match, no_chat);
    const std::wstring more = search_more_line(job->hits.size());
    if (!more.empty()) results_append(list, more, no_chat);
    SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(list, nullptr, TRUE);
    results_show(app, true);
}

void search_refresh(App& app) {
    if (app.search.shown) search_start(app);
}

void search_end(App& app) {
    if (app.search.shown || app.search.running) search_close(app, false);
}

void search_cancel(App& app) {
    KillTimer(app.window, timer_search);
    supersede(app);
    app.search.waiting = false;
}
