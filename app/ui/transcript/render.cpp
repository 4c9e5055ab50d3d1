// The current chat in the rich edit control: the whole chat as one RTF document, the writing a reply
// streaming in needs, and storing a reply by rewriting only what it changes.
#include "app/ui/transcript/transcript.h"

#include "app/ui/app.h"
#include "app/ui/common/window_text.h"
#include "app/ui/style/gdi.h"
#include "app/ui/style/style.h"

#include <richedit.h>

#include <algorithm>
#include <cstring>
#include <cwchar>

namespace {

constexpr int twips_per_half_point = 10;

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

// Turns [first, count) of the current chat into `rtf`, which starts at character `offset` of the
// transcript, and into the transcript map. User turns are shown as typed, replies as Markdown; the
// last reply's body begins at `*reply` and ends at `*after`.
void transcript_turns(App& app, RtfBuilder& rtf, uint64_t first, long offset, ParagraphMark* reply = nullptr,
                      ParagraphMark* after = nullptr) {
    const ChatHistory& history = app.current->history;
    TranscriptMap& map = app.transcript.map;
    for (uint64_t i = first; i < history.count; ++i) {
        bool user = i % 2 == 0;
        map.turn_starts.push_back(offset + rtf.position());
        rtf.run(user ? L"You\r\n" : L"Assistant\r\n",
                user ? RunStyle::label_user : RunStyle::label_assistant);
        const char* content = history.turns[i].content;
        if (user) {
            if (auto shown = to_display_text(content)) rtf.run(shown.get(), RunStyle::body);
            rtf.run(L"\r\n\r\n", RunStyle::body);
        } else {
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
            rtf.run(L"\r\n", RunStyle::body);
        }
    }
    map.turns_end = offset + rtf.position();
}

void transcript_shown(App& app) {
    SendMessageW(app.controls.transcript, EM_SETSEL, static_cast<WPARAM>(-1), -1);
    transcript_scroll_to_end(app);
    InvalidateRect(app.window, nullptr, FALSE);
    if (app.controls.tree) InvalidateRect(app.controls.tree, nullptr, TRUE);
}

}  // namespace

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
    HWND transcript = app.controls.transcript;
    if (!transcript) return;
    RtfBuilder rtf(app.transcript.code_face);
    app.transcript.map = {};
    const ChatHistory& history = app.current->history;
    if (history.count == 0) {
        rtf.run(L"New conversation\r\n\r\n", RunStyle::title);
        rtf.run(app.engine.state == engine_ready ? L"Ready. Enter a message below.\r\n\r\n"
                                                 : L"Select a local model, then choose Load.\r\n\r\n",
                RunStyle::hint);
        rtf.run(L"Chats and drafts are saved locally.\r\n", RunStyle::hint);
    }
    transcript_turns(app, rtf, 0, 0);
    // One document in one call: appending run by run costs far more in a long chat.
    transcript_set_rtf(app, ST_DEFAULT, rtf.finish());
    transcript_shown(app);
}

void transcript_rescale(App& app) {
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
    format.dwMask = CFM_BOLD | CFM_COLOR | CFM_FACE | CFM_SIZE;
    format.dwEffects = look.bold ? CFE_BOLD : 0;
    format.yHeight = look.half_points * twips_per_half_point;
    format.crTextColor = qel::colorref(look.colour);
    wcscpy(format.szFaceName, L"Tahoma");
    SendMessageW(transcript, EM_SETSEL, static_cast<WPARAM>(-1), -1);
    SendMessageW(transcript, EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format));
    SendMessageW(transcript, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text));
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
    if (start < 0 || first != app.transcript.map.turn_starts.size()) {
        render_transcript(app);
        return;
    }
    transcript_map_truncate(&app.transcript.map, first);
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
    transcript_shown(app);
}
