// The current chat in the rich edit control: its newest exchanges as one RTF document (earlier
// batches shown on request above them), the writing a reply streaming in needs, and storing a reply
// by rewriting only what it changes.
#include "app/ui/transcript/transcript.h"

#include "app/ui/app.h"
#include "app/ui/common/picture.h"
#include "app/ui/common/window_text.h"
#include "app/ui/shell/shell.h"
#include "app/ui/style/gdi.h"
#include "app/ui/style/style.h"

#include <richedit.h>

#include <algorithm>
#include <cstring>
#include <cwchar>

namespace {

constexpr int twips_per_half_point = 10;
constexpr int twips_per_inch = 1440;
constexpr uint32_t thumbnail_longest = 240;  // layout units
constexpr wchar_t text_thinking_now[] = L"Thinking...";

constexpr wchar_t text_show_earlier[] = L"Show earlier messages (%llu more %ls)";
constexpr wchar_t text_regenerate[] = L"Regenerate";
constexpr wchar_t text_continue[] = L"Continue";
constexpr wchar_t text_link_gap[] = L"     ";

// Text the control underlines and reports clicks on.
void make_link(HWND transcript, long first, long end) {
    CHARFORMAT2W link{};
    link.cbSize = sizeof link;
    link.dwMask = CFM_LINK;
    link.dwEffects = CFE_LINK;
    SendMessageW(transcript, EM_SETSEL, first, end);
    SendMessageW(transcript, EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&link));
}

// The control's text from character `first` to its end.
std::wstring transcript_text_from(const App& app, LONG first) {
    const LONG end = transcript_last(app);
    if (end <= first) return {};
    std::wstring text(static_cast<size_t>(end - first) + 1, L'\0');
    TEXTRANGEW range = {{first, end}, text.data()};
    auto copied = SendMessageW(app.controls.transcript, EM_GETTEXTRANGE, 0, reinterpret_cast<LPARAM>(&range));
    text.resize(static_cast<size_t>(std::max<LRESULT>(copied, 0)));
    return text;
}

// The turns of the current chat the transcript shows.
uint64_t shown_count(const App& app) {
    return std::min(app.current->history.count, app.transcript.shown_end);
}

// A link to `command` at the end of `rtf`, which starts at character `offset`.
void command_link(App& app, RtfBuilder& rtf, long offset, const wchar_t* text, int command) {
    CommandLink link{command, offset + rtf.position(), 0};
    rtf.run(text, RunStyle::hint);
    link.end = offset + rtf.position();
    app.transcript.map.links.push_back(link);
}

// The line under a turn: "< 2 / 3 >" where the chat has versions from `position` on (its arrows links
// while there is a version that way), and under the last reply its Regenerate and, when it was cut
// short, Continue. Nothing when it has neither.
void turn_footer(App& app, RtfBuilder& rtf, long offset, uint64_t position, bool last_reply) {
    const ChatHistory& history = app.current->history;
    const TurnVersions* versions = history_versions_at(&history, position);
    if (!versions && !last_reply) return;
    const long line = offset + rtf.position();
    if (versions) {
        const uint32_t shown = versions->chosen + 1, total = versions->count + 1;
        if (shown > 1)
            command_link(app, rtf, offset, L"<", id_previous_version);
        else
            rtf.run(L"<", RunStyle::hint);
        wchar_t place[48];
        swprintf(place, sizeof place / sizeof place[0], L" %u / %u ", shown, total);
        rtf.run(place, RunStyle::hint);
        if (shown < total)
            command_link(app, rtf, offset, L">", id_next_version);
        else
            rtf.run(L">", RunStyle::hint);
        app.transcript.map.versions.push_back({position, line, offset + rtf.position()});
    }
    TranscriptMap& map = app.transcript.map;
    if (last_reply) {
        map.actions_first = offset + rtf.position();
        if (versions) rtf.run(text_link_gap, RunStyle::hint);
        command_link(app, rtf, offset, text_regenerate, id_regenerate);
        if (app.current->reply_cut) {
            rtf.run(text_link_gap, RunStyle::hint);
            command_link(app, rtf, offset, text_continue, id_continue_reply);
        }
    }
    rtf.run(L"\r\n", RunStyle::hint);
    // A line of these alone goes with them.
    if (last_reply) map.actions_end = offset + rtf.position() - (versions ? 1 : 0);
}

// Turns [first, count) of the current chat into `rtf`, which starts at character `offset` of the
// transcript, and into the transcript map. User turns are shown as typed, replies as Markdown; the
// last reply's body begins at `*reply` and ends at `*after`.
void transcript_turns(App& app, RtfBuilder& rtf, uint64_t first, long offset, ParagraphMark* reply = nullptr,
                      ParagraphMark* after = nullptr) {
    const ChatHistory& history = app.current->history;
    TranscriptMap& map = app.transcript.map;
    const uint64_t count = shown_count(app);
    // Links to commands are shown only while they can be given.
    const bool whole = count == history.count && !reply_running(app);
    for (uint64_t i = std::max(first, map.first_turn); i < count; ++i) {
        bool user = i % 2 == 0;
        map.turn_starts.push_back(offset + rtf.position());
        rtf.run(user ? L"You\r\n" : L"Assistant\r\n",
                user ? RunStyle::label_user : RunStyle::label_assistant);
        const char* content = history.turns[i].content;
        if (user) {
            const Turn& turn = history.turns[i];
            transcript_message(app, rtf, content, turn.attachments, turn.attachment_count, offset,
                               static_cast<long>(i), false);
            if (whole) turn_footer(app, rtf, offset, i, false);
            rtf.run(L"\r\n", RunStyle::body);
        } else {
            const Turn& turn = history.turns[i];
            if (turn.reasoning) {
                // Folded or not as the view says, unless this reply was toggled.
                const std::vector<uint64_t>& toggled_turns = app.transcript.thinking_toggled;
                const bool toggled =
                    std::find(toggled_turns.begin(), toggled_turns.end(), i) != toggled_turns.end();
                ThinkingSpan span;
                span.turn = i;
                span.heading = offset + rtf.position();
                transcript_thinking_section(rtf, turn.thinking_seconds,
                                            app.settings.show_thinking != toggled ? turn.reasoning : nullptr,
                                            &span.heading_end);
                span.heading_end += offset;
                span.end = offset + rtf.position();
                map.thinking.push_back(span);
            }
            const size_t blocks = rtf.code_blocks().size();
            if (reply) *reply = rtf.mark();
            rtf.markdown(content, strlen(content));
            if (after) *after = rtf.mark();
            for (size_t b = blocks; b < rtf.code_blocks().size(); ++b) {
                CodeBlockSpan block = rtf.code_blocks()[b];
                block.first += offset;
                block.end += offset;
                map.code_blocks.push_back(std::move(block));
            }
            if (whole) turn_footer(app, rtf, offset, i, i + 1 == count);
            rtf.run(L"\r\n", RunStyle::body);
        }
    }
    // The versions where the shown turns end, all of whose last exchanges were deleted.
    if (whole && history.end_versions) {
        turn_footer(app, rtf, offset, history.count, false);
        rtf.run(L"\r\n", RunStyle::body);
    }
    map.turns_end = offset + rtf.position();
}

// A picture's thumbnail, made once for each stored file at the window's dpi; all zero when the file
// cannot be read as a picture.
const Thumbnail& thumbnail_of(App& app, const wchar_t* path, const char* file) {
    TranscriptState& state = app.transcript;
    if (state.thumbnail_dpi != app.platform.dpi) {
        state.thumbnails.clear();
        state.thumbnail_dpi = app.platform.dpi;
    }
    auto found = state.thumbnails.find(file);
    if (found != state.thumbnails.end()) return found->second;
    Thumbnail thumbnail;
    if (!picture_thumbnail(path, static_cast<uint32_t>(app.scale(thumbnail_longest)), &thumbnail))
        thumbnail = Thumbnail{};
    return state.thumbnails.emplace(file, std::move(thumbnail)).first->second;
}

void transcript_shown(App& app) {
    SendMessageW(app.controls.transcript, EM_SETSEL, static_cast<WPARAM>(-1), -1);
    transcript_scroll_to_end(app);
    InvalidateRect(app.window, nullptr, FALSE);
    if (app.controls.tree) InvalidateRect(app.controls.tree, nullptr, TRUE);
}

// The current chat from stored turn `first` on, with the line that shows the earlier exchanges
// above it when there are any.
void render_from(App& app, uint64_t first) {
    HWND transcript = app.controls.transcript;
    RtfBuilder rtf(app.transcript.code_face);
    app.transcript.map = {};
    app.transcript.map.first_turn = first;
    if (strcmp(app.transcript.shown_chat, app.current->id) != 0) app.transcript.thinking_toggled.clear();
    app.transcript.render_pending = false;
    memcpy(app.transcript.shown_chat, app.current->id, sizeof app.transcript.shown_chat);
    if (shown_count(app) == 0 && !app.current->history.end_versions) {
        rtf.run(L"New conversation\r\n\r\n", RunStyle::title);
        rtf.run(app.engine.state == engine_ready ? L"Ready. Enter a message below.\r\n\r\n"
                                                 : L"Select a local model, then choose Load.\r\n\r\n",
                RunStyle::hint);
        rtf.run(L"Chats and drafts are saved locally.\r\n", RunStyle::hint);
    }
    if (first > 0) {
        wchar_t line[96];
        swprintf(line, sizeof line / sizeof line[0], text_show_earlier,
                 static_cast<unsigned long long>(first / 2), first / 2 == 1 ? L"exchange" : L"exchanges");
        rtf.run(line, RunStyle::hint);
        app.transcript.map.earlier_end = rtf.position();
        rtf.run(L"\r\n\r\n", RunStyle::hint);
    }
    transcript_turns(app, rtf, first, 0);
    // One document in one call: appending run by run costs far more in a long chat.
    transcript_set_rtf(app, ST_DEFAULT, rtf.finish());
    // Links, so that a click on them is told and they look like it.
    if (first > 0) make_link(transcript, 0, app.transcript.map.earlier_end);
    transcript_links(app);
}

// The character at the top of the view.
long top_character(HWND transcript) {
    const LRESULT top_line = SendMessageW(transcript, EM_GETFIRSTVISIBLELINE, 0, 0);
    return static_cast<long>(SendMessageW(transcript, EM_LINEINDEX, top_line, 0));
}

// Brings the line of character `top` to the top of the view, the caret at `caret`.
void view_from(HWND transcript, long top, long caret) {
    // The caret at the far end first: scrolling back up to it brings its line to the top.
    SendMessageW(transcript, EM_SETSEL, static_cast<WPARAM>(-1), -1);
    SendMessageW(transcript, EM_SCROLLCARET, 0, 0);
    SendMessageW(transcript, EM_SETSEL, top, top);
    SendMessageW(transcript, EM_SCROLLCARET, 0, 0);
    if (caret != top) SendMessageW(transcript, EM_SETSEL, caret, caret);
    InvalidateRect(transcript, nullptr, TRUE);
}

// Shows the chat from `first` (before what is shown), keeping in view what was in view.
void show_earlier_from(App& app, uint64_t first) {
    HWND transcript = app.controls.transcript;
    const TranscriptMap& map = app.transcript.map;
    if (!transcript || first >= map.first_turn || map.turn_starts.empty()) return;
    const uint64_t old_first = map.first_turn;
    const long into = std::max(0L, top_character(transcript) - map.turn_starts.front());
    SendMessageW(transcript, WM_SETREDRAW, FALSE, 0);
    render_from(app, first);
    SendMessageW(transcript, WM_SETREDRAW, TRUE, 0);
    const long kept = transcript_turn_start(app.transcript.map, old_first) + into;
    view_from(transcript, kept, kept);
}

// The shown turns written again as they now look, the view kept at what was in view around `turn`.
void render_again_at(App& app, uint64_t turn) {
    HWND transcript = app.controls.transcript;
    if (!transcript) return;
    const long was = transcript_turn_start(app.transcript.map, turn);
    const long into = top_character(transcript) - std::max(0L, was);
    SendMessageW(transcript, WM_SETREDRAW, FALSE, 0);
    render_from(app, app.transcript.map.first_turn);
    SendMessageW(transcript, WM_SETREDRAW, TRUE, 0);
    const long now = std::max(0L, transcript_turn_start(app.transcript.map, turn));
    view_from(transcript, std::max(0L, now + into), now);
}

}  // namespace

void transcript_message(App& app, RtfBuilder& rtf, const char* text, const Attachment* files, uint32_t count,
                        long offset, long turn, bool blank) {
    if (text[0] || count == 0) {
        if (auto shown = to_display_text(text)) rtf.run(shown.get(), RunStyle::body);
        rtf.run(L"\r\n", RunStyle::body);
    }
    for (uint32_t i = 0; i < count; ++i) {
        const Attachment& file = files[i];
        AttachmentSpan span{turn < 0 ? 0 : static_cast<uint64_t>(turn), i, offset + rtf.position(), 0};
        wchar_t path[storage_path_capacity];
        const bool present = attachment_path(app.storage.root, app.current->id, file.file, path) &&
                             attachment_exists(app.storage.root, app.current->id, file);
        const bool picture = attachment_kind_of(file.type) == AttachmentKind::picture;
        static const Thumbnail none;
        const Thumbnail& thumbnail = present && picture ? thumbnail_of(app, path, file.file) : none;
        if (!thumbnail.dib.empty()) {
            const auto shown_width = static_cast<int>(thumbnail.shown_width);
            const auto shown_height = static_cast<int>(thumbnail.shown_height);
            rtf.picture(thumbnail.dib, shown_width, shown_height,
                        MulDiv(shown_width, twips_per_inch, app.platform.dpi),
                        MulDiv(shown_height, twips_per_inch, app.platform.dpi));
        } else {
            wchar_t line[attach_line_capacity];
            attachment_line(file, thumbnail.width, thumbnail.height, !present, line);
            rtf.run(line, RunStyle::hint);
        }
        span.end = offset + rtf.position();
        rtf.run(L"\r\n", RunStyle::body);
        if (turn >= 0) app.transcript.map.attachments.push_back(span);
    }
    if (blank) rtf.run(L"\r\n", RunStyle::body);
}

void code_face_choose(App& app) {
    // Consolas comes with Windows since Vista; older or trimmed systems have Courier New.
    qel::UniqueScreenDc dc(GetDC(nullptr));
    LOGFONTW wanted{};
    wanted.lfCharSet = DEFAULT_CHARSET;
    wcscpy(wanted.lfFaceName, L"Consolas");
    bool found = false;
    EnumFontFamiliesExW(
        dc.get(), &wanted,
        [](const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM seen) -> int {
            *reinterpret_cast<bool*>(seen) = true;
            return 0;
        },
        reinterpret_cast<LPARAM>(&found), 0);
    strcpy(app.transcript.code_face, found ? "Consolas" : "Courier New");
}

void render_transcript(App& app) {
    if (!app.controls.transcript) return;
    // The same chat keeps the earlier batches it shows; another starts from its newest.
    const ChatHistory& history = app.current->history;
    const TranscriptMap& map = app.transcript.map;
    const bool same_chat = strcmp(app.transcript.shown_chat, app.current->id) == 0;
    const uint64_t count = shown_count(app);
    render_from(
        app, same_chat && map.first_turn <= count ? map.first_turn : transcript_batch_first(history, count));
    transcript_shown(app);
}

void transcript_show_earlier(App& app) {
    show_earlier_from(app, transcript_batch_first(app.current->history, app.transcript.map.first_turn));
}

void transcript_other_turns(App& app) {
    app.current->reply_cut = false;
    app.transcript.thinking_toggled.clear();
}

long transcript_show_versions(App& app, uint64_t position) {
    const uint64_t turn = position > 0 ? position - (position == app.current->history.count) : 0;
    transcript_show_turn(app, turn);
    for (const VersionSpan& span : app.transcript.map.versions)
        if (span.position == position) return span.first;
    return -1;
}

long transcript_show_turn(App& app, uint64_t turn) {
    uint64_t first = app.transcript.map.first_turn;
    while (first > turn)
        first = transcript_batch_first(app.current->history, first);
    show_earlier_from(app, first);
    return transcript_turn_start(app.transcript.map, turn);
}

namespace {

// The thinking heading at character `at`, or null.
const ThinkingSpan* heading_at(const TranscriptMap& map, long at) {
    const ThinkingSpan* span = transcript_thinking_at(map, at);
    return span && at <= span->heading_end ? span : nullptr;
}

// A link's command given as though from the menu, on the turn the link is under: the caret goes to it.
void link_follow(App& app, const CommandLink& link) {
    SendMessageW(app.controls.transcript, EM_SETSEL, link.first, link.first);
    SetFocus(app.controls.transcript);
    PostMessageW(app.window, WM_COMMAND, MAKEWPARAM(link.command, 0), 0);
}

}  // namespace

bool transcript_enter_key(App& app) {
    CHARRANGE selection{};
    SendMessageW(app.controls.transcript, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&selection));
    if (selection.cpMin < app.transcript.map.earlier_end) {
        transcript_show_earlier(app);
        return true;
    }
    if (const CommandLink* link = transcript_link_at(app.transcript.map, selection.cpMin)) {
        link_follow(app, *link);
        return true;
    }
    const ThinkingSpan* heading = heading_at(app.transcript.map, selection.cpMin);
    if (!heading) return false;
    transcript_thinking_toggle(app, heading->turn);
    return true;
}

LRESULT transcript_notify(App& app, NMHDR* header) {
    if (header->code != EN_LINK) return 0;
    const auto* link = reinterpret_cast<const ENLINK*>(header);
    if (link->msg != WM_LBUTTONUP) return 0;
    if (link->chrg.cpMin < app.transcript.map.earlier_end) {
        transcript_show_earlier(app);
    } else if (const ThinkingSpan* heading = heading_at(app.transcript.map, link->chrg.cpMin)) {
        transcript_thinking_toggle(app, heading->turn);
    } else if (const CommandLink* command = transcript_link_at(app.transcript.map, link->chrg.cpMin)) {
        link_follow(app, *command);
    }
    return 0;
}

void transcript_thinking_toggle(App& app, uint64_t turn) {
    // While a reply streams, the transcript's end is the stream's to write.
    if (reply_running(app)) return;
    std::vector<uint64_t>& toggled = app.transcript.thinking_toggled;
    const auto found = std::find(toggled.begin(), toggled.end(), turn);
    if (found == toggled.end())
        toggled.push_back(turn);
    else
        toggled.erase(found);
    render_again_at(app, turn);
}

void transcript_show_thinking(App& app) {
    app.settings.show_thinking = !app.settings.show_thinking;
    settings_write_int(app.settings.path, L"view", L"show_thinking", app.settings.show_thinking);
    app.transcript.thinking_toggled.clear();
    if (reply_running(app)) {
        app.transcript.render_pending = true;  // shown so once the reply has been stored
        return;
    }
    const TranscriptMap& map = app.transcript.map;
    const long top = top_character(app.controls.transcript);
    const long at = transcript_turn_at(map, top);
    render_again_at(app, at >= 0 ? static_cast<uint64_t>(at) : map.first_turn);
}

void transcript_thinking_section(RtfBuilder& rtf, double seconds, const char* reasoning, long* heading_end) {
    const std::wstring heading = seconds < 0 ? text_thinking_now : thinking_heading(seconds);
    rtf.run(heading.c_str(), RunStyle::thinking_heading);
    *heading_end = rtf.position();
    rtf.run(L"\r\n", RunStyle::thinking_heading);
    if (!reasoning) return;
    if (auto shown = to_display_text(reasoning)) rtf.run(shown.get(), RunStyle::thinking);
    rtf.run(L"\r\n\r\n", RunStyle::thinking);
}

void transcript_links(App& app, size_t first, size_t first_link) {
    const std::vector<ThinkingSpan>& spans = app.transcript.map.thinking;
    const std::vector<CommandLink>& links = app.transcript.map.links;
    if (first >= spans.size() && first_link >= links.size()) return;
    // Each link is made through a selection, which the control would otherwise scroll to and paint;
    // a caller may have stopped its drawing already.
    HWND transcript = app.controls.transcript;
    const bool drawing = IsWindowVisible(transcript);
    if (drawing) SendMessageW(transcript, WM_SETREDRAW, FALSE, 0);
    for (size_t i = first; i < spans.size(); ++i)
        make_link(transcript, spans[i].heading, spans[i].heading_end);
    for (size_t i = first_link; i < links.size(); ++i)
        make_link(transcript, links[i].first, links[i].end);
    if (!drawing) return;
    SendMessageW(transcript, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(transcript, nullptr, TRUE);
}

void transcript_rescale(App& app) {
    // Shown again from the same turn: render_transcript keeps the batches shown.
    HWND transcript = app.controls.transcript;
    if (!transcript) return;
    CHARRANGE selection{};
    SendMessageW(transcript, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&selection));
    const LRESULT top_line = SendMessageW(transcript, EM_GETFIRSTVISIBLELINE, 0, 0);
    const LRESULT top_char = SendMessageW(transcript, EM_LINEINDEX, top_line, 0);
    SendMessageW(transcript, WM_SETREDRAW, FALSE, 0);
    render_transcript(app);
    SendMessageW(transcript, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&selection));
    const LRESULT line = SendMessageW(transcript, EM_EXLINEFROMCHAR, 0, top_char < 0 ? 0 : top_char);
    const LRESULT shown = SendMessageW(transcript, EM_GETFIRSTVISIBLELINE, 0, 0);
    SendMessageW(transcript, EM_LINESCROLL, 0, line - shown);
    SendMessageW(transcript, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(transcript, nullptr, TRUE);
}

void transcript_set_rtf(App& app, DWORD flags, const std::string& rtf) {
    // The control sizes points at the dpi the process started with, so on a monitor of another dpi
    // the sizes are scaled to the window's.
    const int started_dpi = screen_dpi();
    SETTEXTEX replace = {flags, CP_ACP};
    auto set = [&](const std::string& text) {
        SendMessageW(app.controls.transcript, EM_SETTEXTEX, reinterpret_cast<WPARAM>(&replace),
                     reinterpret_cast<LPARAM>(text.c_str()));
    };
    if (started_dpi == app.platform.dpi)
        set(rtf);
    else
        set(rtf_scale_font_sizes(rtf, app.platform.dpi, started_dpi));
}

void transcript_replace(App& app, LONG first, const std::string& rtf) {
    SendMessageW(app.controls.transcript, EM_SETSEL, first, -1);
    transcript_set_rtf(app, ST_SELECTION, rtf);
}

void transcript_append(App& app, const wchar_t* text, RunStyle style) {
    HWND transcript = app.controls.transcript;
    const RtfLook look = rtf_look(style);
    CHARFORMAT2W format{};
    format.cbSize = sizeof format;
    // Not a link, though it may follow one.
    format.dwMask = CFM_BOLD | CFM_COLOR | CFM_FACE | CFM_SIZE;
    format.dwEffects = look.bold ? CFE_BOLD : 0;
    format.yHeight = look.half_points * twips_per_half_point;
    format.crTextColor = qel::colorref(look.colour);
    wcscpy(format.szFaceName, L"Tahoma");
    SendMessageW(transcript, EM_SETSEL, static_cast<WPARAM>(-1), -1);
    SendMessageW(transcript, EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format));
    SendMessageW(transcript, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text));
}

void transcript_actions_remove(App& app) {
    TranscriptMap& map = app.transcript.map;
    if (map.actions_first < 0) return;
    const long first = map.actions_first, end = map.actions_end;
    map.actions_first = map.actions_end = -1;
    std::erase_if(map.links, [first](const CommandLink& link) { return link.first >= first; });
    if (map.turns_end >= end) map.turns_end -= end - first;
    SendMessageW(app.controls.transcript, EM_SETSEL, first, end);
    SendMessageW(app.controls.transcript, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(L""));
}

void transcript_clear_from(App& app, LONG first) {
    const auto length = SendMessageW(app.controls.transcript, WM_GETTEXTLENGTH, 0, 0);
    SendMessageW(app.controls.transcript, EM_SETSEL, first, length);
    SendMessageW(app.controls.transcript, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(L""));
}

LONG transcript_last(const App& app) {
    SendMessageW(app.controls.transcript, EM_SETSEL, static_cast<WPARAM>(-1), -1);
    CHARRANGE selection{};
    SendMessageW(app.controls.transcript, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&selection));
    return selection.cpMax;
}

void transcript_scroll_to_end(const App& app) {
    SendMessageW(app.controls.transcript, EM_SCROLLCARET, 0, 0);
}

void transcript_show_from(App& app, uint64_t first, LONG start, LONG reply_start, LONG plain_start) {
    // Storing a reply then costs about what its last block holds, in a long chat as in a short one.
    const TranscriptMap& map = app.transcript.map;
    if (start < 0 || first != map.first_turn + map.turn_starts.size()) {
        render_transcript(app);
        return;
    }
    transcript_map_truncate(&app.transcript.map, first);
    const size_t thinking_kept = app.transcript.map.thinking.size();
    const size_t links_kept = app.transcript.map.links.size();
    RtfBuilder rtf(app.transcript.code_face);
    ParagraphMark reply, after;
    transcript_turns(app, rtf, first, start, &reply, &after);
    if (first + 2 == app.current->history.count && start + reply.position == reply_start) {
        long kept = 0;
        const ParagraphMark from = reply_first_difference(transcript_text_from(app, reply_start), rtf, reply,
                                                          after, plain_start - reply_start, &kept);
        transcript_replace(app, start + from.position + kept, rtf.fragment_from(from, kept));
    } else {
        transcript_replace(app, start, rtf.fragment());
    }
    transcript_links(app, thinking_kept, links_kept);
    transcript_shown(app);
}
