#include "app/ui/rtf.h"

#include <cstdint>
#include <cstdio>

namespace {

// Colour table entries, in the order of the header below.
enum Colour { accent = 1, muted = 2, ink = 3 };

struct Look {
    bool bold;
    int half_points;
    int colour;
};

Look look_of(RunStyle style) {
    switch (style) {
        case RunStyle::title:
            return {true, 20, accent};
        case RunStyle::hint:
            return {false, 18, muted};
        case RunStyle::label_user:
            return {true, 18, muted};
        case RunStyle::label_assistant:
            return {true, 18, accent};
        case RunStyle::body:
            break;
    }
    return {false, 20, ink};
}

}  // namespace

RtfBuilder::RtfBuilder(const char* mono_face) {
    rtf_ = "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0\\fnil Tahoma;}{\\f1\\fmodern ";
    // A font name is the program's own, but nothing but letters, digits and spaces reaches the table.
    for (const char* c = mono_face; *c; ++c)
        if ((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == ' ')
            rtf_ += *c;
    rtf_ +=
        ";}}{\\colortbl;\\red49\\green76\\blue96;\\red103\\green113\\blue115;\\red47\\green55\\blue58;}"
        "\\f0";
}

void RtfBuilder::run(const wchar_t* text, RunStyle style) {
    Look look = look_of(style);
    char control[48];
    snprintf(control, sizeof control, "%s\\cf%d\\fs%d ", look.bold ? "\\b" : "\\b0", look.colour,
             look.half_points);
    rtf_ += control;
    auto escape = [&](unsigned unit) {
        // By its signed 16-bit value, with "?" for readers without Unicode.
        snprintf(control, sizeof control, "\\u%d?", static_cast<int>(static_cast<int16_t>(unit)));
        rtf_ += control;
    };
    for (const wchar_t* p = text; *p; ++p) {
        auto unit = static_cast<uint32_t>(*p);
        ++position_;
        if (unit > 0xFFFF) {
            // A 32-bit wchar_t holds a whole code point: RTF wants its UTF-16 pair.
            ++position_;
            ends_paragraph_ = false;
            escape(0xD800 + ((unit - 0x10000) >> 10));
            escape(0xDC00 + ((unit - 0x10000) & 0x3FF));
            continue;
        }
        ends_paragraph_ = unit == L'\r' || unit == L'\n';
        if (unit == L'\r') {
            if (p[1] == L'\n') ++p;
            rtf_ += "\\par\n";
        } else if (unit == L'\n') {
            rtf_ += "\\par\n";
        } else if (unit == L'\\' || unit == L'{' || unit == L'}') {
            rtf_ += '\\';
            rtf_ += static_cast<char>(unit);
        } else if (unit == L'\t') {
            rtf_ += "\\tab ";
        } else if (unit >= 0x20 && unit < 0x80) {
            rtf_ += static_cast<char>(unit);
        } else {
            escape(unit);
        }
    }
}

const std::string& RtfBuilder::finish() {
    if (!finished_) {
        // A reader replacing the whole text takes the last \par as the text's own final mark, which
        // is never shown; without one more, a text ending in a line break would lose it.
        if (ends_paragraph_) rtf_ += "\\par\n";
        rtf_ += '}';
        finished_ = true;
    }
    return rtf_;
}

std::string RtfBuilder::fragment() const {
    return finished_ ? rtf_ : rtf_ + '}';
}
