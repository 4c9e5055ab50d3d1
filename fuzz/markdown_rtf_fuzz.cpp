// Any reply written as RTF after a label run: a well-formed document of the allowed control words,
// the control's count as position() says, code blocks that hold their sources, the formatting left as
// the reply found it, and every character md4c reports as the reply's text shown, in order.
#include "app/ui/transcript/rtf.h"
#include "protocol/utf8.h"
#include "tests/ui/transcript/rtf_reader.h"

#include <md4c.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
    fprintf(stderr, "markdown_rtf_fuzz: %s %s\n", what, detail.c_str());
    abort();
}

bool blank(char32_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v';
}

// A text of the reply as the control should show it: invalid UTF-8 and control characters as U+FFFD,
// white space left out.
void append_shown(std::u32string& out, const char* text, size_t size) {
    for (size_t at = 0; at < size;) {
        uint32_t code = 0;
        size_t length = utf8_character(text + at, size - at, &code);
        at += length ? length : 1;
        if (!length || (code < 0x20 && !blank(code)) || (code >= 0x7F && code < 0xA0)) code = 0xFFFD;
        if (!blank(code)) out += static_cast<char32_t>(code);
    }
}

// md4c's own report of the reply's text, walked apart from the writer.
std::u32string text_content(const char* data, size_t size) {
    std::u32string content;
    MD_PARSER parser{};
    parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_NOHTML;
    parser.enter_block = [](MD_BLOCKTYPE, void*, void*) { return 0; };
    parser.leave_block = [](MD_BLOCKTYPE, void*, void*) { return 0; };
    parser.enter_span = [](MD_SPANTYPE, void*, void*) { return 0; };
    parser.leave_span = [](MD_SPANTYPE, void*, void*) { return 0; };
    parser.text = [](MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE length, void* out) {
        if (type == MD_TEXT_NORMAL || type == MD_TEXT_CODE || type == MD_TEXT_HTML)
            append_shown(*static_cast<std::u32string*>(out), text, length);
        return 0;
    };
    if (md_parse(data, static_cast<MD_SIZE>(size), &parser, &content) != 0) fail("md4c failed");
    return content;
}

// The control's text from `first` as characters, without white space; a lone surrogate fails.
std::u32string shown_text(const std::u16string& text, size_t first) {
    std::u32string out;
    for (size_t i = first; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        else if (c >= 0xD800 && c <= 0xDFFF)
            fail("lone surrogate in the text");
        if (!blank(c)) out += c;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto* reply = reinterpret_cast<const char*>(data);
    RtfBuilder rtf;
    rtf.run(L"Assistant\r\n", RunStyle::label_assistant);
    RtfReading before = rtf_read(rtf.fragment());
    long start = rtf.position();
    rtf.markdown(reply, size);

    RtfReading reading = rtf_read(rtf.fragment());
    if (!reading.error.empty()) fail("malformed RTF:", reading.error);
    if (static_cast<long>(reading.text.size()) != rtf.position())
        fail("position", std::to_string(rtf.position()) + " for " + std::to_string(reading.text.size()));
    // The label run writes the one paragraph without \pard.
    if (reading.paragraphs_without_pard != 1) fail("a paragraph of the reply without \\pard");
    if (!(reading.character == before.character) || !(reading.paragraph == before.paragraph))
        fail("formatting left after the reply");
    if (reading.widest_left > 8 * 420 + 360) fail("indent past the cap", std::to_string(reading.widest_left));
    if (!rtf_read(rtf.finish()).error.empty()) fail("malformed finished RTF");

    long last_end = start;
    std::vector<utf16_unit> units;
    for (const CodeBlockSpan& block : rtf.code_blocks()) {
        if (block.first < last_end || block.end < block.first || block.end > rtf.position())
            fail("code block out of place");
        last_end = block.end;
        units.assign(block.source.size() + 1, 0);
        if (!utf8_to_utf16(block.source.data(), block.source.size(), units.data(), units.size()))
            fail("code source not UTF-8");
        std::u16string source(
            units.begin(),
            units.begin() + static_cast<long>(std::char_traits<utf16_unit>::length(units.data())));
        if (reading.text.compare(static_cast<size_t>(block.first),
                                 static_cast<size_t>(block.end - block.first), source) != 0)
            fail("code block text differs from its source");
    }

    // md4c may read a byte past the text; the writer guards against it, the walk here by a copy.
    std::string copy(reply, size);
    std::u32string expected = text_content(copy.data(), size);
    std::u32string shown = shown_text(reading.text, static_cast<size_t>(start));
    size_t found = 0;
    for (char32_t c : shown)
        if (found < expected.size() && c == expected[found]) ++found;
    if (found != expected.size()) fail("reply text missing at character", std::to_string(found));
    return 0;
}
