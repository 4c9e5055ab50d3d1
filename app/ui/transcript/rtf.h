// The transcript as one RTF document, so the whole chat reaches the rich edit control in a single
// call instead of one call per run; assistant replies as formatted Markdown. Portable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// thinking_heading: the line that names a reply's thinking; thinking: its text, shown plain.
enum class RunStyle { title, hint, label_user, label_assistant, body, thinking_heading, thinking };

// How a run of a style looks: bold or not, its size in half-points, its colour as 0x00RRGGBB.
struct RtfLook {
    bool bold;
    int half_points;
    uint32_t colour;
};
RtfLook rtf_look(RunStyle style);

// A code block of a reply as the control shows it, and what "Copy code" puts on the clipboard.
struct CodeBlockSpan {
    long first = 0;  // the control's characters [first, end)
    long end = 0;
    std::string source;  // UTF-8: the block's text without its fences or indent, lines ended by LF
};

// A point of the document between paragraphs: the control's character there, the document's byte,
// and what the paragraph that starts there is.
struct ParagraphMark {
    long position = 0;
    size_t offset = 0;
    bool in_reply = false;  // inside a reply's group of body formatting
    bool plain = false;     // body text at no indent and with no look of its own, as run() writes it
};

class RtfBuilder {
public:
    // `mono_face`: the monospaced font of code, a plain ASCII font name.
    explicit RtfBuilder(const char* mono_face = "Consolas");
    // `text` is window text (UTF-16 units); CR LF and a lone CR end a paragraph.
    void run(const wchar_t* text, RunStyle style);
    // The body of an assistant turn: `size` bytes of untrusted UTF-8 Markdown shown formatted. Ends
    // with its last block's paragraph ended and the formatting of later runs unaffected.
    // `after_block`: the text continues a reply whose earlier blocks are shown already, so a blank
    // line comes first, as between blocks. Every paragraph it writes is marked.
    void markdown(const char* text, size_t size, bool after_block = false);
    // A picture: a device-independent bitmap (its header and rows) of `width` by `height` pixels,
    // shown `width_twips` by `height_twips`; one character.
    void picture(const std::string& dib, int width, int height, int width_twips, int height_twips);
    const std::vector<ParagraphMark>& paragraphs() const { return paragraphs_; }
    // The point after everything written so far.
    ParagraphMark mark() const { return {position_, rtf_.size(), false, false}; }
    // How many characters the control holds for what has been written: one per UTF-16 unit of
    // text, paragraph end, tab and line break.
    long position() const { return position_; }
    const std::vector<CodeBlockSpan>& code_blocks() const { return code_blocks_; }
    // The finished document, for replacing the control's whole text.
    const std::string& finish();
    // The finished document for inserting in place of the control's text from some character to
    // its end: the control keeps its own final paragraph mark there, so nothing is added for it.
    std::string fragment() const;
    // The same from a mark on, for inserting in place of the control's text from its position; for a
    // plain paragraph, from its character `kept` on, in place of the control's text from there.
    std::string fragment_from(const ParagraphMark& mark, long kept = 0) const;
    // The text the control holds for the document from byte `offset` on (before finish()): one
    // character per UTF-16 unit, "\r" a paragraph end, "\t" a tab and "\v" a line break.
    std::wstring text_from(size_t offset) const;

private:
    class MarkdownWriter;  // markdown.cpp

    // Colour table entries, in the order of the header.
    enum Colour { accent = 1, muted = 2, ink = 3, code_shade = 4 };
    static int colour_entry(uint32_t colour);
    // A reply's group: body text, the look of RunStyle::body.
    static constexpr char reply_group_open[] = "{\\b0\\cf3\\fs20 ";
    // Appends one character of text, escaped; gives the UTF-16 units the control holds for it.
    static int append_text(std::string& out, uint32_t code);

    std::string rtf_;
    size_t header_size_ = 0;
    std::vector<CodeBlockSpan> code_blocks_;
    std::vector<ParagraphMark> paragraphs_;
    long position_ = 0;
    bool finished_ = false;
    bool ends_paragraph_ = false;
};

// Where a reply stored after it streamed first differs from what the control shows of it, so only
// the rest is written again. `shown` is the control's text from the reply's first character; `rtf`
// holds the chat written again, the reply from `reply` to `after`. The first `formatted` characters
// of `shown` were written, block by block, by the same writer while the reply streamed; the rest is
// the block still being written, shown plain, which is right for plain paragraphs. Gives the
// paragraph to write again from and, when it is plain, how many of its characters are right already.
ParagraphMark reply_first_difference(const std::wstring& shown, const RtfBuilder& rtf,
                                     const ParagraphMark& reply, const ParagraphMark& after, long formatted,
                                     long* kept);

// Every font size (\fsN, half-points) of an RTF text scaled by numerator / denominator, rounded:
// the control sizes points at the dpi the process started with, the window may be on a monitor of
// another. Escaped text (\\, \{, \}, \'hh) is left as it is.
std::string rtf_scale_font_sizes(const std::string& rtf, int numerator, int denominator);
