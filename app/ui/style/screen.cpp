// The screen's dpi, and the frames of the program's top-level windows.
#include "app/ui/style/gdi.h"
#include "app/ui/style/style.h"

#include <dwmapi.h>

#include <utility>

namespace {

// DWMWA_* attributes of Windows 11, which older SDK headers lack.
constexpr DWORD dwm_corner_preference = 33;
constexpr DWORD dwm_caption_colour = 35;
constexpr DWORD dwm_text_colour = 36;
constexpr int dwm_do_not_round = 1;

constexpr int default_dpi = 96;

}  // namespace

int screen_dpi() {
    qel::UniqueScreenDc screen(GetDC(nullptr));
    const int dpi = screen ? GetDeviceCaps(screen.get(), LOGPIXELSY) : default_dpi;
    return dpi > 0 ? dpi : default_dpi;
}

void window_frame_style(HWND window, const uint32_t* caption, const uint32_t* caption_text) {
    DwmSetWindowAttribute(window, dwm_corner_preference, &dwm_do_not_round, sizeof dwm_do_not_round);
    for (auto [attribute, colour] :
         {std::pair{dwm_caption_colour, caption}, std::pair{dwm_text_colour, caption_text}}) {
        if (!colour) continue;
        const COLORREF value = qel::colorref(*colour);
        DwmSetWindowAttribute(window, attribute, &value, sizeof value);
    }
}
