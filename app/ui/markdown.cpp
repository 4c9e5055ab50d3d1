// Markdown bodies for the transcript (being written: shown as plain text until the writer lands).
#include "app/ui/rtf.h"

#include <md4c.h>

#include <string>

void RtfBuilder::markdown(const char* text, size_t size) {
    std::wstring wide;
    for (size_t i = 0; i < size; ++i)
        wide += static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
    run(wide.c_str(), RunStyle::body);
    (void)md_parse;
}
