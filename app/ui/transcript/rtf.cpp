#include "app/ui/transcript/rtf.h"

#include "app/ui/style/palette.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace {

// A UTF-16 unit by its signed 16-bit value, with "?" for readers without Unicode.
void append_unit(std::string& out, uint32_t unit) {
    int value = static_cast<int16_t>(unit);
    char digits[8];
    int count = 0;
    unsigned magnitude = value < 0 ? static_cast<unsigned>(-value) : static_cast<unsigned>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    out += "\\u";
    if (value < 0) out += '-';
    while (count)
        out += digits[--count];
    out += '?';
}

}  // namespace

RtfLook rtf_look(RunStyle style) {
    switch (style) {
        case RunStyle::title:
            return {true, 20, palette_accent};
        case RunStyle::hint:
            return {false, 18, palette_muted};
        case RunStyle::label_user:
            return {true, 18, palette_muted};
        case RunStyle::label_assistant:
            return {true, 18, palette_accent};
        case RunStyle::thinking_heading:
            return {true, 17, palette_muted};
        case RunStyle::thinking:
            return {false, 18, palette_muted};
        case RunStyle::body:
            break;
    }
    return {false, 20, palette_ink};
}

namespace {

// The colour table's entries from 1 on, in the order of RtfBuilder::Colour.
constexpr uint32_t table_colours[] = {palette_accent, palette_muted, palette_ink, palette_code_shade};

}  // namespace

int RtfBuilder::colour_entry(uint32_t colour) {
    const auto* found = std::find(std::begin(table_colours), std::end(table_colours), colour);
    return found == std::end(table_colours) ? ink : static_cast<int>(found - std::begin(table_colours)) + 1;
}

int RtfBuilder::append_text(std::string& out, uint32_t code) {
    if (code >= 0x20 && code < 0x80) {
        if (code == '\\' || code == '{' || code == '}') out += '\\';
        out += static_cast<char>(code);
        return 1;
    }
    if (code > 0xFFFF) {
        // RTF wants a character beyond the BMP as its UTF-16 pair.
        append_unit(out, 0xD800 + ((code - 0x10000) >> 10));
        append_unit(out, 0xDC00 + ((code - 0x10000) & 0x3FF));
        return 2;
    }
    append_unit(out, code);
    return 1;
}

RtfBuilder::RtfBuilder(const char* mono_face) {
    rtf_ = "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0\\fnil Tahoma;}{\\f1\\fmodern ";
    // A font name is the program's own, but nothing but letters, digits and spaces reaches the table.
    for (const char* c = mono_face; *c; ++c)
        if ((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == ' ')
            rtf_ += *c;
    rtf_ += ";}}{\\colortbl;";
    for (uint32_t colour : table_colours) {
        char entry[48];
        snprintf(entry, sizeof entry, "\\red%u\\green%u\\blue%u;", colour >> 16, (colour >> 8) & 0xFF,
                 colour & 0xFF);
        rtf_ += entry;
    }
    rtf_ += "}\\f0";
    header_size_ = rtf_.size();
}

void RtfBuilder::run(const wchar_t* text, RunStyle style) {
    const RtfLook look = rtf_look(style);
    char control[48];
    snprintf(control, sizeof control, "%s\\cf%d\\fs%d ", look.bold ? "\\b" : "\\b0",
             colour_entry(look.colour), look.half_points);
    rtf_ += control;
    for (const wchar_t* p = text; *p; ++p) {
        auto unit = static_cast<uint32_t>(*p);
        ends_paragraph_ = unit == L'\r' || unit == L'\n';
        if (unit == L'\r' || unit == L'\n') {
            if (unit == L'\r' && p[1] == L'\n') ++p;
            rtf_ += "\\par\n";
            ++position_;
        } else if (unit == L'\t') {
            rtf_ += "\\tab ";
            ++position_;
        } else {
            // A 32-bit wchar_t holds a whole code point, a 16-bit one each half of a pair.
            position_ += append_text(rtf_, unit);
        }
    }
}

void RtfBuilder::picture(const std::string& dib, int width, int height, int width_twips, int height_twips) {
    static constexpr char hex[] = "0123456789abcdef";
    char control[112];
    snprintf(control, sizeof control, "{\\pict\\dibitmap0\\picw%d\\pich%d\\picwgoal%d\\pichgoal%d\n", width,
             height, width_twips, height_twips);
    rtf_ += control;
    rtf_.reserve(rtf_.size() + 2 * dib.size() + dib.size() / 64 + 2);
    for (size_t i = 0; i < dib.size(); ++i) {
        const auto byte = static_cast<unsigned char>(dib[i]);
        rtf_ += hex[byte >> 4];
        rtf_ += hex[byte & 15];
        if (i % 64 == 63) rtf_ += '\n';
    }
    rtf_ += "}";
    ends_paragraph_ = false;
    ++position_;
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

namespace {

// Where the text of a plain paragraph written at `offset` goes on after its first `kept` characters,
// or 0 when it is not such a paragraph or has fewer.
size_t plain_text_after(const std::string& rtf, size_t offset, long kept) {
    constexpr std::string_view opening = "\\pard{";
    if (rtf.compare(offset, opening.size(), opening) != 0) return 0;
    size_t at = offset + opening.size();
    for (long unit = 0; unit < kept; ++unit) {
        if (at >= rtf.size() || rtf[at] == '{' || rtf[at] == '}') return 0;
        if (rtf[at] != '\\') {
            ++at;
        } else if (rtf.compare(at, 2, "\\u") == 0) {
            at = rtf.find('?', at);
            if (at == std::string::npos) return 0;
            ++at;
        } else if (rtf.compare(at, 5, "\\tab ") == 0) {
            at += 5;
        } else if (rtf.compare(at, 6, "\\line ") == 0) {
            at += 6;
        } else {
            at += 2;  // an escaped symbol
        }
    }
    return at;
}

}  // namespace

std::string RtfBuilder::fragment_from(const ParagraphMark& mark, long kept) const {
    // Inside a plain paragraph, the rest of its text opens the paragraph's group again.
    const size_t rest =
        kept > 0 && mark.plain && mark.in_reply ? plain_text_after(rtf_, mark.offset, kept) : 0;
    std::string out;
    out.reserve(header_size_ + rtf_.size() - mark.offset + 32);
    out.append(rtf_, 0, header_size_);
    if (mark.in_reply) out += reply_group_open;
    if (rest) {
        out += '{';
        out.append(rtf_, rest);
    } else {
        out.append(rtf_, mark.offset);
    }
    out += '}';
    return out;
}

std::wstring RtfBuilder::text_from(size_t offset) const {
    // Reads only what this builder writes: text, escaped symbols, \uN? and the words below.
    std::wstring text;
    const size_t size = rtf_.size();
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    for (size_t i = offset; i < size;) {
        const char c = rtf_[i];
        if (c == '{' || c == '}' || c == '\n' || c == '\r') {
            ++i;
        } else if (c != '\\') {
            text += static_cast<wchar_t>(static_cast<unsigned char>(c));
            ++i;
        } else if (i + 1 < size && !letter(rtf_[i + 1])) {
            text += static_cast<wchar_t>(static_cast<unsigned char>(rtf_[i + 1]));
            i += 2;
        } else {
            size_t end = i + 1;
            while (end < size && letter(rtf_[end]))
                ++end;
            const std::string_view word(rtf_.data() + i + 1, end - i - 1);
            long value = 0;
            bool negative = end < size && rtf_[end] == '-';
            if (negative) ++end;
            while (end < size && rtf_[end] >= '0' && rtf_[end] <= '9')
                value = value * 10 + (rtf_[end++] - '0');
            if (end < size && rtf_[end] == ' ') ++end;
            if (word == "par")
                text += L'\r';
            else if (word == "tab")
                text += L'\t';
            else if (word == "line")
                text += L'\v';
            else if (word == "u") {
                text += static_cast<wchar_t>(static_cast<uint16_t>(negative ? -value : value));
                if (end < size && rtf_[end] == '?') ++end;
            }
            i = end;
        }
    }
    return text;
}

std::string RtfBuilder::fragment() const {
    return finished_ ? rtf_ : rtf_ + '}';
}

std::string rtf_scale_font_sizes(const std::string& rtf, int numerator, int denominator) {
    if (numerator == denominator || numerator <= 0 || denominator <= 0) return rtf;
    std::string out;
    out.reserve(rtf.size() + rtf.size() / 16);
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    size_t i = 0;
    while (i < rtf.size()) {
        if (rtf[i] != '\\' || i + 1 == rtf.size()) {
            out += rtf[i++];
            continue;
        }
        if (!letter(rtf[i + 1])) {  // a control symbol: \\, \{, \}, \'hh, ...
            out.append(rtf, i, 2);
            i += 2;
            continue;
        }
        size_t word_end = i + 1;
        while (word_end < rtf.size() && letter(rtf[word_end]))
            ++word_end;
        size_t number_end = word_end;
        while (number_end < rtf.size() && digit(rtf[number_end]) && number_end - word_end < 6)
            ++number_end;
        if (rtf.compare(i + 1, word_end - i - 1, "fs") == 0 && number_end > word_end &&
            (number_end == rtf.size() || !digit(rtf[number_end]))) {
            const long long size = std::stoll(rtf.substr(word_end, number_end - word_end));
            const long long scaled = (size * numerator + denominator / 2) / denominator;
            out += "\\fs";
            out += std::to_string(scaled < 1 ? 1 : scaled);
        } else {
            out.append(rtf, i, number_end - i);
        }
        i = number_end;
    }
    return out;
}

ParagraphMark reply_first_difference(const std::wstring& shown, const RtfBuilder& rtf,
                                     const ParagraphMark& reply, const ParagraphMark& after, long formatted,
                                     long* kept) {
    // The control is right up to the first difference in text, except for paragraphs after the
    // formatted blocks that are not plain: those were shown plain while they streamed.
    const std::wstring wanted = rtf.text_from(reply.offset);
    const long same = static_cast<long>(
        std::mismatch(shown.begin(), shown.end(), wanted.begin(), wanted.end()).first - shown.begin());
    ParagraphMark keep = reply;
    *kept = 0;
    auto passes = [&](const ParagraphMark& mark) {
        const long at = mark.position - reply.position;
        if (at > same) return false;
        keep = mark;
        const bool plain = at >= formatted && mark.plain;
        *kept = plain ? same - at : 0;
        return at < formatted || plain;
    };
    for (const ParagraphMark& mark : rtf.paragraphs())
        if (mark.position >= reply.position && !passes(mark)) return keep;
    passes(after);
    return keep;
}
