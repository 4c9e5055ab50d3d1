/*
 * Turns plain values from the window into the texts of the status bar and the title, without
 * calling the window or keeping state between calls. paint() fills a StatusInput and gets three
 * cells back, while title_refresh() settles the model name first and then has the title composed.
 * Results go into the caller's arrays, whose sizes are part of the parameter types.
 */
#include "app/ui/shell/status.h"

#include "protocol/protocol.h"

#include <cwchar>

namespace {

// Expects text to start at the dot. A shorter string differs at its terminator, which ends the
// loop before anything beyond it is read.
bool is_gguf_extension(const wchar_t* text) {
    static constexpr wchar_t extension[] = L".gguf";
    for (size_t i = 0; i < 5; ++i) {
        wchar_t c = text[i];
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
        if (c != extension[i]) return false;
    }
    return text[5] == L'\0';
}

}  // namespace

void status_cells(const StatusInput& in, wchar_t (&first)[status_cell_capacity],
                  wchar_t (&second)[status_cell_capacity], wchar_t (&third)[status_cell_capacity]) {
    swprintf(first, status_cell_capacity, L"%ls",
             in.busy           ? L"Generating..."
             : in.engine_ready ? L"Engine ready"
                               : L"Engine offline");
    // The times are unsigned, so now_ms must not lie before send_time_ms: 12500 and 10000 give 2.5
    // s.
    if (in.busy)
        swprintf(second, status_cell_capacity, L"Elapsed: %.1f s", (in.now_ms - in.send_time_ms) / 1000.0);
    else
        swprintf(second, status_cell_capacity, L"Last reply: %.2f s", in.last_reply_seconds);
    // Two stored turns make one exchange and an odd one is not counted: 7 turns show as 3.
    const auto exchanges = static_cast<size_t>(in.stored_turns / 2);
    const wchar_t* turns = exchanges == 1 ? L"turn" : L"turns";
    if (in.context_size)
        swprintf(third, status_cell_capacity, L"127.0.0.1:%u   |   %zu %ls   |   Context: %u of %u %ls", in.port,
                 exchanges, turns, in.context_used, in.context_size, in.context_size == 1 ? L"token" : L"tokens");
    else
        swprintf(third, status_cell_capacity, L"127.0.0.1:%u   |   %zu %ls   |   Local session", in.port,
                 exchanges, turns);
}

void model_display_name(const wchar_t* model_path, wchar_t (&name)[256]) {
    const wchar_t* slash = wcsrchr(model_path, L'\\');
    const wchar_t* start = slash ? slash + 1 : model_path;
    size_t length = wcslen(start);
    // The cut comes before the extension is looked for, so an overlong name may have lost it
    // already. Otherwise "D:\m\my_model.q4.GGUF" becomes "my model.q4": only the last dot is
    // tested, in either case.
    if (length > 255) length = 255;
    wmemcpy(name, start, length);
    name[length] = L'\0';
    wchar_t* dot = wcsrchr(name, L'.');
    if (dot && is_gguf_extension(dot)) *dot = L'\0';
    for (wchar_t* p = name; *p; ++p)
        if (*p == L'_') *p = L' ';
}

void window_title(bool own_engine, bool busy, bool engine_ready, const wchar_t* model_name,
                  wchar_t (&title)[320]) {
    if (own_engine)
        swprintf(title, 320, L"qel-ai: %ls %ls",
                 busy           ? L"Working"
                 : engine_ready ? L"Loaded"
                                : L"Loading",
                 model_name);
    else
        swprintf(title, 320, L"%ls",
                 busy           ? L"qel-ai: Working"
                 : engine_ready ? L"qel-ai: Connected"
                                : L"qel-ai: Idle");
}
