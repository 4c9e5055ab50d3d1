// Files for the next message: chosen in a dialog, pasted or dropped, stored at once in the chat's
// folder, shown as chips over the message box until the message is sent or they are taken away.
#include "app/ui/send/send.h"

#include "app/ui/app.h"
#include "app/ui/common/picture.h"
#include "app/ui/shell/shell.h"
#include "win/utf.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <vector>

namespace {

constexpr wchar_t text_cannot_read[] = L"%ls could not be read (Windows error %lu).";
constexpr wchar_t text_cannot_store[] = L"%ls could not be stored: %ls";
constexpr wchar_t text_pasted_name[] = L"Pasted picture.png";
constexpr wchar_t text_dialog_title[] = L"Attach files";
// Text files the dialog lists first; any file may still be chosen, and its bytes decide.
constexpr wchar_t dialog_filter[] =
    L"Pictures and text files\0*.png;*.jpg;*.jpeg;*.bmp;*.gif;*.txt;*.md;*.csv;*.json;*.xml;*.html;*.htm;"
    L"*.log;*.c;*.h;*.cpp;*.hpp;*.cc;*.cs;*.java;*.py;*.js;*.ts;*.go;*.rs;*.rb;*.php;*.sh;*.sql;*.yaml;"
    L"*.yml;*.toml;*.ini\0Pictures (PNG, JPEG, BMP, GIF)\0*.png;*.jpg;*.jpeg;*.bmp;*.gif\0All files\0*.*\0";
// Bytes read of a file too large to attach, to say whether it is a picture, text or neither.
constexpr size_t sniff_bytes = 65536;
// Chips, in layout units.
constexpr int chip_height = 22, chip_gap = 6, chip_padding = 8, chip_close = 14, chip_widest = 240;

// `format` must take the name first and the code second, as text_cannot_read does with %ls and
// %lu; swprintf cannot check that order.
void log_name_line(App& app, const wchar_t* format, const wchar_t* name, unsigned long code) {
    wchar_t line[attach_line_capacity + 64];
    swprintf(line, sizeof line / sizeof line[0], format, name, code);
    log_line(app, line);
}

// The current chat's files in order.
uint32_t current_files(const App& app, Attachment (&files)[attachment_count_limit]) {
    // The order here is the order of the chips, and an index into `files` is the index
    // pending_remove expects. Painting, clicking and removing agree because they count the same
    // way.
    return pending_list(app.send.attach.pending, app.current->id, files);
}

// Only an engine that has said it reads no pictures refuses them; a send waits for what it says.
bool vision_refused(const App& app) {
    return engine_props_known(app.engine) && !engine_vision(app.engine);
}

// While a reply streams the message box is the reply's: a file attached then would wait beside the
// files of a message that may come back to the box, past what one message can hold.
bool refused_while_reply(App& app) {
    // True means the refusal is already in the log, so a caller just stops.
    if (!app.send.busy) return false;
    log_line(app, attach_text_after_reply);
    return true;
}

// Text cut at the end of a partial read is still text: up to three bytes of a character.
AttachmentKind sniff_head(const char* bytes, size_t size, const char** type) {
    AttachmentKind kind = attachment_sniff(bytes, size, type);
    // A four-byte character cut after its third byte needs cut = 3 before the rest is whole text
    // again. Just text is accepted from a shortened head: a picture must show itself in the first
    // sniff. `cut < size` keeps at least one byte to look at.
    for (size_t cut = 1; kind == AttachmentKind::none && cut <= 3 && cut < size; ++cut)
        kind = attachment_sniff(bytes, size - cut, type) == AttachmentKind::text ? AttachmentKind::text
                                                                                 : AttachmentKind::none;
    if (kind == AttachmentKind::text) *type = "text/plain";
    return kind;
}

// Checks, stores and lists one file's bytes for the current chat; every refusal is logged.
bool attach_bytes(App& app, const char* utf8_name, const char* bytes, size_t size, uint64_t file_size,
                  bool whole) {
    // `size` counts the bytes in hand and `file_size` those of the file on disk; they differ when
    // attach_path read just the head. The limits are checked against `file_size`, and since
    // attachment_save writes just the bytes in hand, a head has to be refused before that point.
    Attachment file{};
    if (!attachment_name_from(utf8_name, file.name)) strcpy(file.name, "file");
    const char* type = nullptr;
    const AttachmentKind kind = whole ? attachment_sniff(bytes, size, &type) : sniff_head(bytes, size, &type);
    const AttachmentRefusal refusal =
        attachment_check(kind, file_size, pending_count(app.send.attach.pending, app.current->id));
    wchar_t line[attach_line_capacity];
    if (refusal != AttachmentRefusal::none) {
        refusal_line(refusal, file.name, line);
        log_line(app, line);
        return false;
    }
    // Comes after the general check, so a picture refused there gets that reason rather than this
    // one. Text files pass whatever the engine can read.
    if (kind == AttachmentKind::picture && vision_refused(app)) {
        log_line(app, attach_text_no_vision);
        return false;
    }
    strcpy(file.type, type);
    wchar_t name[attachment_name_limit + 1];
    attachment_display_name(file.name, name);
    // Stored first and listed second, so that a row in the pending list has its copy in the chat's
    // folder.
    if (!attachment_save(&app.storage, app.current->id, bytes, size, &file)) {
        wchar_t why[storage_message_capacity + attach_line_capacity];
        swprintf(why, sizeof why / sizeof why[0], text_cannot_store, name, app.storage.message);
        log_line(app, why);
        return false;
    }
    // pending_add fails when the chat's list is full, the chat's id is not valid or memory runs
    // out. No row would then name the stored copy, so it is discarded here.
    if (!pending_add(&app.send.attach.pending, app.current->id, file)) {
        attachment_discard(app.storage.root, app.current->id, file);
        return false;
    }
    return true;
}

// Brings the selection, the strip's text and its visibility back in line with the pending list and
// the edit state. It has to run after either of them changes.
void strip_changed(App& app) {
    AttachState& attach = app.send.attach;
    Attachment files[attachment_count_limit];
    const uint32_t count = current_files(app, files);
    // Keeps the selection on a chip: with chip 2 of three selected and one removed, min(2, 1)
    // gives 1. With no files it becomes -1, and the next file attached makes it 0 again.
    attach.selected = std::min<int>(attach.selected, static_cast<int>(count) - 1);
    if (attach.selected < 0 && count > 0) attach.selected = 0;
    // The chips' texts as the strip's own, for screen readers and tests, after the note of an edit.
    const bool editing = message_editing(app);
    std::wstring text = editing ? edit_text_note : L"";
    for (uint32_t i = 0; i < count; ++i) {
        wchar_t chip[attach_line_capacity];
        chip_text(files[i], chip);
        if (!text.empty()) text += L"; ";
        text += chip;
    }
    if (attach.strip) {
        SetWindowTextW(attach.strip, text.c_str());
        InvalidateRect(attach.strip, nullptr, TRUE);
    }
    // The window is laid out again just when the strip appears or goes, not for each chip. `shown`
    // is set first, so attach_shown gives the new answer during layout_update.
    if ((count > 0 || editing) != attach.shown) {
        attach.shown = count > 0 || editing;
        layout_update(app);
    }
}

// The chips' places in the strip, in pixels.
struct ChipPlace {
    // `close` lies inside `chip`, so a click on the cross hits both rectangles; strip_click tests
    // `close` second to tell them apart.
    RECT chip, close;
};

// The width of an edit's note before the chips, 0 when no message is edited.
int note_width(const App& app, HDC dc) {
    // Measures with the font selected in `dc`, so callers select the interface font first. The
    // extra three gaps part the note from the first chip.
    if (!message_editing(app)) return 0;
    SIZE extent{};
    GetTextExtentPoint32W(dc, edit_text_note, static_cast<int>(wcslen(edit_text_note)), &extent);
    return static_cast<int>(extent.cx) + app.scale(3 * chip_gap);
}

// Painting and clicking both take their rectangles from here, which keeps the cross where it is
// drawn. The caller's `dc` must have the same font selected in both cases, or the widths differ.
uint32_t chip_places(const App& app, HDC dc, const Attachment* files, uint32_t count, ChipPlace* places) {
    int x = note_width(app, dc);
    for (uint32_t i = 0; i < count; ++i) {
        wchar_t text[attach_line_capacity];
        chip_text(files[i], text);
        SIZE extent{};
        GetTextExtentPoint32W(dc, text, static_cast<int>(wcslen(text)), &extent);
        // At one pixel per unit, a text 100 wide gives a chip of 100 + 2 * 8 + 14 + 4 = 134. Its
        // cross spans 114 to 128, and the next chip starts at 140. A longer text stops at 240 and
        // is drawn with an ellipsis.
        const int width = std::min(static_cast<int>(extent.cx) + app.scale(2 * chip_padding + chip_close + 4),
                                   app.scale(chip_widest));
        places[i].chip = {x, app.scale(2), x + width, app.scale(2 + chip_height)};
        places[i].close = {x + width - app.scale(chip_padding + chip_close - 2), app.scale(6),
                           x + width - app.scale(chip_padding - 2), app.scale(6 + chip_close)};
        x += width + app.scale(chip_gap);
    }
    return count;
}

void strip_paint(App& app, HWND strip) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(strip, &ps);
    RECT client;
    GetClientRect(strip, &client);
    // The whole background is filled here because WM_ERASEBKGND leaves it alone.
    FillRect(dc, &client, app.platform.face_brush.get());
    HGDIOBJ old_font = SelectObject(dc, app.platform.regular.get());
    Attachment files[attachment_count_limit];
    ChipPlace places[attachment_count_limit];
    // current_files fills `files` while the arguments are evaluated, before chip_places reads the
    // array through its pointer. The font is selected above because the measuring depends on it.
    const uint32_t count = chip_places(app, dc, files, current_files(app, files), places);
    SetBkMode(dc, TRANSPARENT);
    if (const int width = note_width(app, dc)) {
        RECT note = {0, 0, width, client.bottom};
        SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
        DrawTextW(dc, edit_text_note, -1, &note, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX);
    }
    const bool focused = GetFocus() == strip;
    for (uint32_t i = 0; i < count; ++i) {
        const ChipPlace& place = places[i];
        FillRect(dc, &place.chip, app.platform.white_brush.get());
        FrameRect(dc, &place.chip, static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH)));
        RECT text = place.chip;
        text.left += app.scale(chip_padding);
        // The text ends four units before the cross, so a long name gets its ellipsis there
        // instead of running under it.
        text.right = place.close.left - app.scale(4);
        wchar_t label[attach_line_capacity];
        chip_text(files[i], label);
        SetTextColor(dc, RGB(0x20, 0x20, 0x20));
        DrawTextW(dc, label, -1, &text, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX);
        RECT close = place.close;
        DrawTextW(dc, L"\u00D7", 1, &close, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
        // The selection shows just while the strip has the focus, which is why both focus messages
        // repaint it.
        if (focused && static_cast<int>(i) == app.send.attach.selected) {
            RECT focus = place.chip;
            InflateRect(&focus, -2, -2);
            DrawFocusRect(dc, &focus);
        }
    }
    // The old font goes back before EndPaint gives up the device context, so that the
    // application's font is not left selected in it.
    SelectObject(dc, old_font);
    EndPaint(strip, &ps);
}

// Measures the chips afresh rather than keeping places from the last paint. The device context is
// released before anything acts on the click, since a removal can lay out the window again.
void strip_click(App& app, HWND strip, POINT point) {
    HDC dc = GetDC(strip);
    HGDIOBJ old_font = SelectObject(dc, app.platform.regular.get());
    Attachment files[attachment_count_limit];
    ChipPlace places[attachment_count_limit];
    const uint32_t count = chip_places(app, dc, files, current_files(app, files), places);
    SelectObject(dc, old_font);
    ReleaseDC(strip, dc);
    for (uint32_t i = 0; i < count; ++i) {
        if (!PtInRect(&places[i].chip, point)) continue;
        if (PtInRect(&places[i].close, point)) {
            attach_remove(app, i);
        } else {
            app.send.attach.selected = static_cast<int>(i);
            SetFocus(strip);
            InvalidateRect(strip, nullptr, TRUE);
        }
        // Stops at the chip hit: after attach_remove, `files` and `places` describe a list that
        // has changed.
        return;
    }
}

// The App pointer given to CreateWindowExW arrives with WM_NCCREATE and is kept in the window's
// user data. A message that comes earlier finds none and gets the default handling. WM_NCCREATE
// itself goes on to DefWindowProcW, whose result lets the creation continue.
LRESULT CALLBACK strip_procedure(HWND strip, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(strip, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* app = reinterpret_cast<App*>(GetWindowLongPtrW(strip, GWLP_USERDATA));
    if (!app) return DefWindowProcW(strip, message, wparam, lparam);
    switch (message) {
        case WM_PAINT:
            strip_paint(*app, strip);
            return 0;
        case WM_ERASEBKGND:
            // Says the background is dealt with; strip_paint fills it, and erasing it here as well
            // would flicker.
            return 1;
        case WM_LBUTTONDOWN:
            strip_click(*app, strip, {GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)});
            return 0;
        case WM_SETFOCUS:
        case WM_KILLFOCUS:
            InvalidateRect(strip, nullptr, TRUE);
            return 0;
        case WM_GETDLGCODE:
            // Asks dialog-style keyboard handling to leave the arrow keys to the strip, which
            // moves its selection with them. Tab is not claimed and still moves the focus.
            return DLGC_WANTARROWS;
        case WM_KEYDOWN: {
            AttachState& attach = app->send.attach;
            const int count = static_cast<int>(pending_count(attach.pending, app->current->id));
            if (wparam == VK_DELETE || wparam == VK_BACK) {
                if (attach.selected >= 0 && attach.selected < count)
                    attach_remove(*app, static_cast<uint32_t>(attach.selected));
            } else if (wparam == VK_LEFT || wparam == VK_RIGHT) {
                // std::clamp needs an upper bound not below the lower one, hence max(0, count -
                // 1). With no files the selection may thus become 0, and the test against `count`
                // above keeps Delete from acting on it.
                attach.selected =
                    std::clamp(attach.selected + (wparam == VK_LEFT ? -1 : 1), 0, std::max(0, count - 1));
                InvalidateRect(strip, nullptr, TRUE);
            }
            return 0;
        }
        default:
            return DefWindowProcW(strip, message, wparam, lparam);
    }
}

// The paths of files dropped, or copied in Explorer.
std::vector<std::wstring> dropped_paths(HDROP drop) {
    std::vector<std::wstring> paths;
    // The index 0xFFFFFFFF asks for the number of files. The handle is not freed here, because a
    // drop's belongs to attach_drop and a paste's to the clipboard.
    const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < count; ++i) {
        // The length leaves out the closing NUL, so the buffer has one character more and is cut
        // back afterwards. A path that does not come out at that length is skipped and the others
        // still count.
        const UINT length = DragQueryFileW(drop, i, nullptr, 0);
        std::wstring path(length + 1, L'\0');
        if (DragQueryFileW(drop, i, path.data(), length + 1) != length) continue;
        path.resize(length);
        paths.push_back(std::move(path));
    }
    return paths;
}

}  // namespace

// Registers the window class on the first call and finds it again on later ones. Gives null when
// the class or the window cannot be made.
HWND attach_strip_create(App& app) {
    WNDCLASSEXW strip_class{};
    strip_class.cbSize = sizeof strip_class;
    if (!GetClassInfoExW(app.platform.instance, attach_strip_class, &strip_class)) {
        strip_class = {};
        strip_class.cbSize = sizeof strip_class;
        strip_class.lpfnWndProc = strip_procedure;
        strip_class.hInstance = app.platform.instance;
        strip_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        strip_class.lpszClassName = attach_strip_class;
        if (!RegisterClassExW(&strip_class)) return nullptr;
    }
    // Created without WS_VISIBLE and one pixel in size, so nothing shows until it is placed and
    // shown. `&app` is what strip_procedure stores, so the App must outlive the window.
    app.send.attach.strip = CreateWindowExW(
        0, attach_strip_class, L"", WS_CHILD | WS_TABSTOP, 0, 0, 1, 1, app.window,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id_attachments)), app.platform.instance, &app);
    return app.send.attach.strip;
}

bool attach_shown(const App& app) {
    return app.send.attach.shown;
}

// Updates the strip and the tip of the attach button. The tip depends on a running reply and on
// what the engine reads, so this must also run when one of those changes, not just when files do.
// A running reply is named first when both apply.
void attach_refresh(App& app) {
    strip_changed(app);
    HWND tooltip = app.controls.tooltip;
    if (!tooltip || !app.controls.attach) return;
    TOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.hwnd = app.window;
    // The tooltip finds the tool by `hwnd` and `uId` together; both must match those it was
    // registered with, or the text is not updated.
    tool.uId = reinterpret_cast<UINT_PTR>(app.controls.attach);
    tool.lpszText = const_cast<wchar_t*>(app.send.busy      ? attach_text_after_reply
                                         : vision_refused(app) ? attach_text_no_vision
                                                               : attach_text_attach_tip);
    SendMessageW(tooltip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
}

// Reads one file and hands it to attach_bytes. It does not refresh the strip: attach_paths does
// that once after the last file.
void attach_path(App& app, const wchar_t* path) {
    const wchar_t* slash = wcsrchr(path, L'\\');
    const wchar_t* name = slash ? slash + 1 : path;
    qel::UniqueMalloc<char> utf8_name(qel::utf8_from_wide(name));
    // Sharing for writing lets a file be attached while another program has it open to write, such
    // as a log.
    qel::UniqueFile file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    LARGE_INTEGER size{};
    if (!file || !GetFileSizeEx(file.get(), &size) || !utf8_name) {
        log_name_line(app, text_cannot_read, name, GetLastError());
        return;
    }
    const auto file_size = static_cast<uint64_t>(size.QuadPart);
    // Whole when it may be attached; only its head when its size refuses it anyway.
    const bool whole = file_size <= attachment_picture_limit;
    const size_t wanted = whole ? static_cast<size_t>(file_size) : sniff_bytes;
    HeapArray<char> bytes;
    DWORD got = 0;
    // The extra byte gives an empty file a buffer too, and its read is skipped, so it reaches
    // attach_bytes with size 0 and is judged there. A read shorter than `wanted` counts as a
    // failure, so that no cut-off file is stored as whole.
    if (!bytes.resize(wanted + 1) ||
        (wanted &&
         (!ReadFile(file.get(), bytes.data(), static_cast<DWORD>(wanted), &got, nullptr) || got != wanted))) {
        log_name_line(app, text_cannot_read, name, GetLastError());
        return;
    }
    attach_bytes(app, utf8_name.get(), bytes.data(), wanted, file_size, whole);
}

// A file refused or unreadable does not stop those after it.
void attach_paths(App& app, const std::vector<std::wstring>& paths) {
    for (const std::wstring& path : paths)
        attach_path(app, path.c_str());
    attach_refresh(app);
}

void attach_choose(App& app) {
    if (refused_while_reply(app)) return;
    // One buffer takes the folder and the names of a multiple choice, so it is far larger than one
    // path. Its first character must be NUL, or the dialog would take the contents as a file name
    // to start with.
    std::vector<wchar_t> chosen(32768, L'\0');
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = app.window;
    dialog.lpstrFile = chosen.data();
    dialog.nMaxFile = static_cast<DWORD>(chosen.size());
    dialog.lpstrTitle = text_dialog_title;
    dialog.lpstrFilter = dialog_filter;
    // OFN_EXPLORER matters to the parsing below: with it a multiple choice comes back separated by
    // NULs, without it by spaces.
    dialog.Flags = OFN_ALLOWMULTISELECT | OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST |
                   OFN_NOCHANGEDIR | OFN_DONTADDTORECENT;
    if (!GetOpenFileNameW(&dialog)) return;
    // One file: its path. Several: the folder, then each name, each ended by a NUL.
    std::vector<std::wstring> paths;
    const wchar_t* first = chosen.data();
    // For one file a second NUL follows the path at once, so `next` points to an empty string. For
    // C:\a, x.txt and y.txt it points to x.txt, and the loop makes C:\a\x.txt and C:\a\y.txt
    // before the empty string ends it.
    const wchar_t* next = first + wcslen(first) + 1;
    if (!*next) {
        paths.emplace_back(first);
    } else {
        for (; *next; next += wcslen(next) + 1)
            paths.push_back(std::wstring(first) + L"\\" + next);
    }
    attach_paths(app, paths);
    SetFocus(app.controls.input);
}

void attach_drop(App& app, HDROP drop) {
    const std::vector<std::wstring> paths = dropped_paths(drop);
    // Frees the drop's memory on each way out, so the paths are copied before it and the reply is
    // checked after it.
    DragFinish(drop);
    if (!paths.empty() && refused_while_reply(app)) return;
    attach_paths(app, paths);
}

// True means the paste was dealt with here, even if by a refusal; false leaves the clipboard to
// the ordinary text paste.
bool attach_paste(App& app) {
    // Files copied in Explorer come first; a bitmap only when there is no text to paste.
    if (IsClipboardFormatAvailable(CF_HDROP) && OpenClipboard(app.window)) {
        std::vector<std::wstring> paths;
        // The clipboard owns this handle: the paths are copied out before CloseClipboard, and
        // DragFinish must not be called on it.
        if (auto drop = static_cast<HDROP>(GetClipboardData(CF_HDROP))) paths = dropped_paths(drop);
        CloseClipboard();
        if (paths.empty()) return false;
        if (!refused_while_reply(app)) attach_paths(app, paths);
        return true;
    }
    // Programs often offer a picture of copied text beside the text itself; the text wins then.
    if (IsClipboardFormatAvailable(CF_UNICODETEXT) || !IsClipboardFormatAvailable(CF_BITMAP)) return false;
    if (refused_while_reply(app)) return true;
    HeapText png;
    if (!clipboard_picture_png(app.window, &png)) return false;
    qel::UniqueMalloc<char> name(qel::utf8_from_wide(text_pasted_name));
    if (name) attach_bytes(app, name.get(), png.c_str(), png.size(), png.size(), true);
    attach_refresh(app);
    return true;
}

// The row goes first, then the stored copy, unless a turn of the chat or of one of its kept
// versions still names that file.
void attach_remove(App& app, uint32_t index) {
    Attachment removed{};
    if (!pending_remove(&app.send.attach.pending, app.current->id, index, &removed)) return;
    // A file of a message being edited stays that message's.
    if (!chat_uses_file(app, removed.file)) attachment_discard(app.storage.root, app.current->id, removed);
    attach_refresh(app);
    // With no chip left for the keys to act on, typing goes on in the message box.
    if (pending_count(app.send.attach.pending, app.current->id) == 0) SetFocus(app.controls.input);
}
