// Assistant replies shown formatted. md4c reports the reply's blocks, spans and texts; each block
// becomes paragraphs that start with their own \pard and indents, and all character formatting
// sits inside groups, so nothing of a reply carries over to the runs written after it.
#include "app/ui/transcript/rtf.h"

#include "protocol/utf8.h"

#include <md4c.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Indents in twips.
constexpr int quote_step = 360;
constexpr int list_step = 420;
constexpr int code_step = 360;
// Containers nested deeper than this indent no further, so a deep nesting keeps a usable width.
constexpr int indent_levels = 8;
constexpr int heading_half_points[] = {32, 28, 24};
constexpr int rule_length = 40;
constexpr uint32_t replacement = 0xFFFD;
constexpr uint32_t rule = 0x2500;
constexpr uint32_t bullets[] = {0x2022, 0x25E6, 0x25AA};
// Raw HTML stays text: nothing of a reply is ever interpreted beyond Markdown.
constexpr unsigned parse_flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_NOHTML;

struct NamedEntity {
    std::string_view name;
    uint32_t code;
};

constexpr NamedEntity named_entities[] = {
    {"amp", '&'},       {"lt", '<'},       {"gt", '>'},       {"quot", '"'},     {"apos", '\''},
    {"nbsp", 0xA0},     {"copy", 0xA9},    {"reg", 0xAE},     {"trade", 0x2122}, {"hellip", 0x2026},
    {"mdash", 0x2014},  {"ndash", 0x2013}, {"laquo", 0xAB},   {"raquo", 0xBB},   {"lsquo", 0x2018},
    {"rsquo", 0x2019},  {"ldquo", 0x201C}, {"rdquo", 0x201D}, {"bull", 0x2022},  {"middot", 0xB7},
    {"deg", 0xB0},      {"plusmn", 0xB1},  {"times", 0xD7},   {"divide", 0xF7},  {"minus", 0x2212},
    {"le", 0x2264},     {"ge", 0x2265},    {"ne", 0x2260},    {"larr", 0x2190},  {"rarr", 0x2192},
    {"uarr", 0x2191},   {"darr", 0x2193},  {"harr", 0x2194},  {"euro", 0x20AC},  {"pound", 0xA3},
    {"yen", 0xA5},      {"cent", 0xA2},    {"sect", 0xA7},    {"para", 0xB6},    {"micro", 0xB5},
    {"dagger", 0x2020}, {"frac12", 0xBD},  {"frac14", 0xBC},  {"frac34", 0xBE},  {"shy", 0xAD},
};

// The character an entity as md4c hands it over ("&name;", "&#digits;", "&#xhex;") stands for; 0 for
// a name not known here.
uint32_t entity_code(std::string_view entity) {
    if (entity.size() < 3 || entity.front() != '&' || entity.back() != ';') return 0;
    std::string_view body = entity.substr(1, entity.size() - 2);
    if (body[0] != '#') {
        for (const NamedEntity& named : named_entities)
            if (named.name == body) return named.code;
        return 0;
    }
    bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
    std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return 0;
    uint32_t value = 0;
    for (char c : digits) {
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (hex && ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'))
            digit = static_cast<uint32_t>((c | 0x20) - 'a' + 10);
        else
            return 0;
        // Held just above the last code point, so long digit strings cannot wrap round.
        value = std::min<uint32_t>(value * (hex ? 16 : 10) + digit, 0x110000);
    }
    bool valid = value != 0 && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
    return valid ? value : replacement;
}

void append_utf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// "\\word" and its number; printf costs more than the rest of a paragraph's writing.
void append_control(std::string& out, const char* word, int value) {
    out += '\\';
    out += word;
    if (value < 0) out += '-';
    char digits[12];
    int count = 0;
    auto magnitude = static_cast<unsigned>(value < 0 ? -value : value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    while (count)
        out += digits[--count];
}

// Printable ASCII that RTF takes as it is.
bool plain_byte(unsigned char c) {
    return c >= 0x20 && c < 0x7F && c != '\\' && c != '{' && c != '}';
}

// Control characters would reach the control as line breaks or invisible marks.
bool control_character(uint32_t code) {
    return code < 0x20 || (code >= 0x7F && code < 0xA0);
}

// The character of `text` at `*at`, U+FFFD for a byte that starts no valid one.
uint32_t next_character(const char* text, size_t size, size_t* at) {
    uint32_t code = replacement;
    size_t length = utf8_character(text + *at, size - *at, &code);
    *at += length ? length : 1;
    return length ? code : replacement;
}

}  // namespace

class RtfBuilder::MarkdownWriter {
public:
    MarkdownWriter(RtfBuilder& builder, size_t size, bool after_block)
        : b_(builder), out_(&builder.rtf_), budget_(4 * static_cast<long long>(size) + 65536) {
        stack_.reserve(16);
        wrote_ = gap_ = after_block;
    }

    int parse(const char* text, size_t size) {
        MD_PARSER parser{};
        parser.flags = parse_flags;
        parser.enter_block = [](MD_BLOCKTYPE type, void* detail, void* self) {
            return static_cast<MarkdownWriter*>(self)->enter_block(type, detail);
        };
        parser.leave_block = [](MD_BLOCKTYPE type, void*, void* self) {
            return static_cast<MarkdownWriter*>(self)->leave_block(type);
        };
        parser.enter_span = [](MD_SPANTYPE type, void*, void* self) {
            return static_cast<MarkdownWriter*>(self)->enter_span(type);
        };
        parser.leave_span = [](MD_SPANTYPE type, void* detail, void* self) {
            return static_cast<MarkdownWriter*>(self)->leave_span(type, detail);
        };
        parser.text = [](MD_TEXTTYPE type, const MD_CHAR* piece, MD_SIZE length, void* self) {
            return static_cast<MarkdownWriter*>(self)->text(type, piece, length);
        };
        return md_parse(text, static_cast<MD_SIZE>(size), &parser, this);
    }

    void finish() {
        close_paragraph();
        if (!started_) return;
        // The paragraph formatting of the last block ends here; runs written later use the default.
        b_.rtf_ += "}\\pard\n";
        b_.ends_paragraph_ = true;
    }

private:
    // An open quote, list or list item.
    struct Frame {
        MD_BLOCKTYPE type;
        int indent;                 // twips it added to the indent of what it holds
        bool tight;                 // lists and their items: no blank line between items
        unsigned long long number;  // numbered lists: the next item's number
        char delimiter;
    };

    struct Cell {
        size_t begin;  // its RTF in table_text_
        size_t end;
        long long width;  // characters shown; while the cell is open, those shown before it
        MD_ALIGN align;
    };

    // Text of the reply: UTF-8 checked, escaped, and counted as the control will count it.
    void put_text(const char* text, size_t size) {
        size_t at = 0;
        while (at < size) {
            size_t plain = at;
            while (plain < size && plain_byte(static_cast<unsigned char>(text[plain])))
                ++plain;
            if (plain > at) {
                out_->append(text + at, plain - at);
                if (echo_) echo_->append(text + at, plain - at);
                b_.position_ += static_cast<long>(plain - at);
                chars_ += static_cast<long long>(plain - at);
                at = plain;
                continue;
            }
            put_character(next_character(text, size, &at));
        }
    }

    void put_character(uint32_t code) {
        ++chars_;
        if (code == '\t' && !cell_) {
            *out_ += "\\tab ";
            ++b_.position_;
            if (echo_) *echo_ += '\t';
            return;
        }
        if (code == '\t' || code == '\n' || code == '\r')
            code = ' ';
        else if (control_character(code))
            code = replacement;
        b_.position_ += append_text(*out_, code);
        if (echo_) append_utf8(*echo_, code);
    }

    void put_spaces(long long count) {
        if (count <= 0) return;
        out_->append(static_cast<size_t>(count), ' ');
        b_.position_ += static_cast<long>(count);
    }

    void put_rule(long long count) {
        static const std::string one = [] {
            std::string escaped;
            append_text(escaped, rule);
            return escaped;
        }();
        for (long long i = 0; i < count; ++i)
            *out_ += one;
        b_.position_ += static_cast<long>(count);
    }

    void open_group(const char* controls) {
        *out_ += '{';
        *out_ += controls;
        *out_ += ' ';
    }

    // Made-up text (padding, rules, repeated addresses) is limited by the reply's size, so a short
    // reply can never become a huge document.
    bool take_budget(long long amount) {
        if (amount > budget_) return false;
        budget_ -= amount;
        return true;
    }

    void open_paragraph(int extra_indent, const char* look) {
        std::string& out = b_.rtf_;
        if (!started_) {
            out += reply_group_open;
            started_ = true;
        }
        if (gap_ && wrote_) {
            b_.paragraphs_.push_back({b_.position_, out.size(), true, true});
            out += "\\pard\\par\n";
            ++b_.position_;
        }
        gap_ = false;
        int left = indent_ + extra_indent;
        b_.paragraphs_.push_back(
            {b_.position_, out.size(), true, left == 0 && !marker_pending_ && !*look && !quotes_});
        out += "\\pard";
        if (left) append_control(out, "li", left);
        if (marker_pending_) {
            append_control(out, "fi", -list_step);
            append_control(out, "tx", left);
        }
        out += '{';
        out += look;
        look_ = look;
        static_assert(muted == 2, "the looks name the colour table's entries");
        if (quotes_) out += "\\cf2";
        if (*look || quotes_) out += ' ';
        open_ = true;
        if (marker_pending_) {
            marker_pending_ = false;
            put_text(marker_.data(), marker_.size());
            out += "\\tab ";
            ++b_.position_;
        }
    }

    void close_paragraph() {
        if (!open_) return;
        close_spans();
        b_.rtf_ += "}\\par\n";
        ++b_.position_;
        open_ = false;
        wrote_ = true;
    }

    // A line break the model wrote inside a paragraph stays a line break, as in the plain text: a
    // paragraph of its own with the same indent and look and no blank line, so the control lays out
    // short paragraphs rather than one long one. Inside a span, whose group must not hold a paragraph
    // end, it is a line break; in a table cell, a space.
    void soft_break() {
        if (cell_) {
            put_character(' ');
        } else if (!spans_.empty()) {
            *out_ += "\\line ";
            ++b_.position_;
        } else {
            std::string look = look_;
            close_paragraph();
            open_paragraph(0, look.c_str());
        }
    }

    void ensure_paragraph() {
        if (!open_ && !cell_) open_paragraph(0, "");
    }

    // A list item that starts with something other than a paragraph gets its marker on a line alone.
    void flush_marker() {
        close_paragraph();
        if (!marker_pending_) return;
        open_paragraph(0, "");
        close_paragraph();
    }

    // Blocks are set apart by a blank line, except the parts of a tight list's items.
    void end_block() {
        if (stack_.empty() || stack_.back().type != MD_BLOCK_LI || !stack_.back().tight) gap_ = true;
    }

    void push_container(MD_BLOCKTYPE type, int step, bool tight, unsigned long long number, char delimiter) {
        int indent = depth_ < indent_levels ? step : 0;
        ++depth_;
        indent_ += indent;
        stack_.push_back({type, indent, tight, number, delimiter});
    }

    void pop_container() {
        if (stack_.empty()) return;
        const Frame& frame = stack_.back();
        indent_ -= frame.indent;
        if (frame.type != MD_BLOCK_LI) --depth_;
        stack_.pop_back();
    }

    void start_item() {
        close_paragraph();
        Frame& list = stack_.back();
        marker_.clear();
        if (list.type == MD_BLOCK_OL) {
            char number[24];
            snprintf(number, sizeof number, "%llu%c", list.number++, list.delimiter);
            marker_ = number;
        } else {
            append_utf8(marker_, bullets[(lists_ - 1) % 3]);
        }
        marker_pending_ = true;
        stack_.push_back({MD_BLOCK_LI, 0, list.tight, 0, 0});
    }

    void code_line() {
        if (open_) return;
        static_assert(code_shade == 4, "the looks name the colour table's entries");
        open_paragraph(code_step, "\\f1\\highlight4");
        if (!code_started_) {
            code_first_ = b_.position_;
            code_started_ = true;
        }
    }

    // Each line of a code block is a paragraph of its own, kept as it is.
    void code_text(MD_TEXTTYPE type, const char* text, size_t size) {
        if (type == MD_TEXT_NULLCHAR) {
            code_line();
            put_character(replacement);
            return;
        }
        while (size) {
            const auto* end = static_cast<const char*>(memchr(text, '\n', size));
            size_t length = end ? static_cast<size_t>(end - text) : size;
            if (length) {
                code_line();
                put_text(text, length);
            }
            if (!end) break;
            code_line();
            close_paragraph();
            code_source_ += '\n';
            text += length + 1;
            size -= length + 1;
        }
    }

    void end_code() {
        if (open_) {
            code_source_ += '\n';
            close_paragraph();
        }
        long end = b_.position_;
        b_.code_blocks_.push_back({code_started_ ? code_first_ : end, end, std::move(code_source_)});
        code_source_ = std::string();
        code_ = false;
        echo_ = nullptr;
    }

    void start_cell(const MD_BLOCK_TD_DETAIL* detail) {
        cell_ = true;
        out_ = &table_text_;
        cells_.push_back({table_text_.size(), table_text_.size(), chars_, detail->align});
    }

    // md4c fills every row up to the table's columns: empty cells are kept only once a cell with text
    // follows them, so a row's missing cells take no room however many columns the table has.
    void end_cell() {
        if (!cell_) return;
        close_spans();
        cell_ = false;
        out_ = &b_.rtf_;
        Cell cell = cells_.back();
        cells_.pop_back();
        if (cell.begin == table_text_.size()) {
            ++empty_cells_;
            return;
        }
        cell.end = table_text_.size();
        cell.width = chars_ - cell.width;
        cells_.insert(cells_.end(), empty_cells_, Cell{cell.begin, cell.begin, 0, MD_ALIGN_DEFAULT});
        cells_.push_back(cell);
        empty_cells_ = 0;
    }

    // Monospaced columns, each padded to its widest cell; a table whose padding would outgrow the
    // budget shows its cells unpadded.
    void write_table() {
        size_t columns = 0;
        for (size_t row = 0; row < rows_.size(); ++row)
            columns = std::max(columns, row_end(row) - rows_[row]);
        std::vector<long long> widths(columns, 1);
        for (size_t row = 0; row < rows_.size(); ++row)
            for (size_t i = rows_[row]; i < row_end(row); ++i)
                widths[i - rows_[row]] = std::max(widths[i - rows_[row]], cells_[i].width);
        long long line = 2 * static_cast<long long>(columns);
        for (long long width : widths)
            line += width;
        long long padding = line;
        for (size_t row = 0; row < rows_.size(); ++row) {
            padding += line;
            for (size_t i = rows_[row]; i < row_end(row); ++i)
                padding -= cells_[i].width;
        }
        bool padded = take_budget(padding);

        for (size_t row = 0; row < rows_.size(); ++row) {
            open_paragraph(0, row < head_rows_ ? "\\f1\\b" : "\\f1");
            // Empty cells at a row's end would only add spaces.
            size_t count = row_end(row) - rows_[row];
            while (count && cells_[rows_[row] + count - 1].width == 0)
                --count;
            for (size_t column = 0; column < count; ++column) {
                if (column) put_spaces(2);
                const Cell& cell = cells_[rows_[row] + column];
                long long pad = padded ? widths[column] - cell.width : 0;
                long long before = cell.align == MD_ALIGN_RIGHT    ? pad
                                   : cell.align == MD_ALIGN_CENTER ? pad / 2
                                                                   : 0;
                put_spaces(before);
                b_.rtf_.append(table_text_, cell.begin, cell.end - cell.begin);
                if (column + 1 < count) put_spaces(pad - before);
            }
            close_paragraph();
            if (row + 1 != head_rows_) continue;
            open_paragraph(0, "\\f1\\cf2");
            for (size_t column = 0; column < columns; ++column) {
                if (column) put_spaces(2);
                long long header = column < count ? cells_[rows_[row] + column].width : 0;
                put_rule(padded ? widths[column] : std::max(header, 1LL));
            }
            close_paragraph();
        }
    }

    size_t row_end(size_t row) const { return row + 1 < rows_.size() ? rows_[row + 1] : cells_.size(); }

    // A link's or image's address after its text; a link whose text is its address shows it once.
    void put_address(const MD_ATTRIBUTE& attribute, const std::string* text) {
        address_.clear();
        for (unsigned part = 0; attribute.substr_offsets[part] < attribute.size; ++part) {
            const char* piece = attribute.text + attribute.substr_offsets[part];
            size_t length = attribute.substr_offsets[part + 1] - attribute.substr_offsets[part];
            uint32_t code = attribute.substr_types[part] == MD_TEXT_NULLCHAR ? replacement
                            : attribute.substr_types[part] == MD_TEXT_ENTITY
                                ? entity_code(std::string_view(piece, length))
                                : 0;
            if (code)
                append_utf8(address_, code);
            else
                address_.append(piece, length);
        }
        if (address_.empty()) return;
        if (text && (*text == address_ ||
                     (address_.size() == text->size() + 7 && address_.compare(0, 7, "mailto:") == 0 &&
                      address_.compare(7, std::string::npos, *text) == 0)))
            return;
        if (!take_budget(static_cast<long long>(address_.size()) + 3)) return;
        open_group("\\cf2");
        put_text(" (", 2);
        put_text(address_.data(), address_.size());
        put_text(")", 1);
        *out_ += '}';
    }

    int enter_block(MD_BLOCKTYPE type, void* detail) {
        switch (type) {
            case MD_BLOCK_DOC:
                break;
            case MD_BLOCK_THEAD:
            case MD_BLOCK_TBODY:
                in_head_ = type == MD_BLOCK_THEAD;
                break;
            case MD_BLOCK_QUOTE:
                flush_marker();
                push_container(type, quote_step, false, 0, 0);
                ++quotes_;
                break;
            case MD_BLOCK_UL:
            case MD_BLOCK_OL: {
                flush_marker();
                bool tight;
                unsigned long long start = 0;
                char delimiter = 0;
                if (type == MD_BLOCK_UL) {
                    tight = static_cast<MD_BLOCK_UL_DETAIL*>(detail)->is_tight;
                } else {
                    auto* ordered = static_cast<MD_BLOCK_OL_DETAIL*>(detail);
                    tight = ordered->is_tight;
                    start = ordered->start;
                    delimiter = ordered->mark_delimiter;
                }
                push_container(type, list_step, tight, start, delimiter);
                ++lists_;
                break;
            }
            case MD_BLOCK_LI:
                start_item();
                break;
            case MD_BLOCK_HR:
                flush_marker();
                open_paragraph(0, "\\cf2");
                put_rule(take_budget(rule_length) ? rule_length : 3);
                close_paragraph();
                break;
            case MD_BLOCK_H: {
                close_paragraph();
                unsigned level = static_cast<MD_BLOCK_H_DETAIL*>(detail)->level;
                char look[16] = "\\b";
                if (level >= 1 && level <= 3)
                    snprintf(look, sizeof look, "\\b\\fs%d", heading_half_points[level - 1]);
                open_paragraph(0, look);
                break;
            }
            case MD_BLOCK_CODE:
                flush_marker();
                code_ = true;
                code_started_ = false;
                echo_ = &code_source_;
                break;
            case MD_BLOCK_HTML:
            case MD_BLOCK_P:
                close_paragraph();
                open_paragraph(0, "");
                break;
            case MD_BLOCK_TABLE:
                flush_marker();
                table_text_.clear();
                cells_.clear();
                rows_.clear();
                head_rows_ = 0;
                break;
            case MD_BLOCK_TR:
                empty_cells_ = 0;
                rows_.push_back(cells_.size());
                if (in_head_) ++head_rows_;
                break;
            case MD_BLOCK_TH:
            case MD_BLOCK_TD:
                start_cell(static_cast<MD_BLOCK_TD_DETAIL*>(detail));
                break;
        }
        return 0;
    }

    int leave_block(MD_BLOCKTYPE type) {
        switch (type) {
            case MD_BLOCK_DOC:
                close_paragraph();
                break;
            case MD_BLOCK_QUOTE:
                close_paragraph();
                pop_container();
                --quotes_;
                end_block();
                break;
            case MD_BLOCK_UL:
            case MD_BLOCK_OL:
                close_paragraph();
                pop_container();
                --lists_;
                end_block();
                break;
            case MD_BLOCK_LI:
                flush_marker();
                pop_container();
                break;
            case MD_BLOCK_CODE:
                end_code();
                end_block();
                break;
            case MD_BLOCK_HR:
                end_block();
                break;
            case MD_BLOCK_H:
            case MD_BLOCK_HTML:
            case MD_BLOCK_P:
                close_paragraph();
                end_block();
                break;
            case MD_BLOCK_TABLE:
                write_table();
                end_block();
                break;
            case MD_BLOCK_TH:
            case MD_BLOCK_TD:
                end_cell();
                break;
            case MD_BLOCK_THEAD:
            case MD_BLOCK_TBODY:
            case MD_BLOCK_TR:
                break;
        }
        return 0;
    }

    int enter_span(MD_SPANTYPE type) {
        ensure_paragraph();
        if (!cell_ && !b_.paragraphs_.empty()) b_.paragraphs_.back().plain = false;
        switch (type) {
            case MD_SPAN_EM:
                open_group("\\i");
                break;
            case MD_SPAN_STRONG:
                open_group("\\b");
                break;
            case MD_SPAN_DEL:
                open_group("\\strike");
                break;
            case MD_SPAN_CODE:
                open_group("\\f1\\highlight4");
                break;
            case MD_SPAN_A:
                open_group("\\ul");
                links_.push_back(link_text_.size());
                echo_ = &link_text_;
                break;
            case MD_SPAN_IMG:
                open_group("\\cf2");
                put_text("[image: ", 8);
                break;
            default:
                *out_ += '{';
                break;
        }
        spans_.push_back(type);
        return 0;
    }

    // md4c 0.4.8 can leave a span open, or report its end after others opened inside it; a span ends
    // with the paragraph or cell it opened in, and an end closes whatever opened after its span.
    int leave_span(MD_SPANTYPE type, void* detail) {
        if (std::find(spans_.begin(), spans_.end(), type) == spans_.end()) return 0;
        while (spans_.back() != type)
            close_span(nullptr);
        close_span(detail);
        return 0;
    }

    void close_span(void* detail) {
        MD_SPANTYPE type = spans_.back();
        spans_.pop_back();
        if (type == MD_SPAN_A) {
            *out_ += '}';
            std::string text = link_text_.substr(links_.back());
            link_text_.resize(links_.back());
            links_.pop_back();
            if (links_.empty()) echo_ = nullptr;
            if (detail) put_address(static_cast<MD_SPAN_A_DETAIL*>(detail)->href, &text);
            return;
        }
        if (type == MD_SPAN_IMG) {
            put_text("]", 1);
            if (detail) put_address(static_cast<MD_SPAN_IMG_DETAIL*>(detail)->src, nullptr);
        }
        *out_ += '}';
    }

    void close_spans() {
        while (!spans_.empty())
            close_span(nullptr);
    }

    int text(MD_TEXTTYPE type, const char* text, MD_SIZE size) {
        if (code_) {
            code_text(type, text, size);
            return 0;
        }
        ensure_paragraph();
        switch (type) {
            case MD_TEXT_NULLCHAR:
                put_character(replacement);
                break;
            case MD_TEXT_BR:
                if (cell_) {
                    put_character(' ');
                } else {
                    *out_ += "\\line ";
                    ++b_.position_;
                }
                break;
            case MD_TEXT_SOFTBR:
                soft_break();
                break;
            case MD_TEXT_ENTITY:
                if (uint32_t code = entity_code(std::string_view(text, size)))
                    put_character(code);
                else
                    put_text(text, size);
                break;
            default:
                put_text(text, size);
                break;
        }
        return 0;
    }

    RtfBuilder& b_;
    std::string* out_;             // the document, or the table's cell text while a cell is open
    std::string* echo_ = nullptr;  // also gets the shown text: a code block's source, a link's text
    long long budget_;
    long long chars_ = 0;  // characters shown so far, for the widths of cells

    bool started_ = false;  // the reply's group is open
    bool wrote_ = false;    // a paragraph has been written
    bool gap_ = false;      // a blank line is due before the next paragraph
    bool open_ = false;     // a paragraph is open

    std::vector<Frame> stack_;
    int indent_ = 0;
    int depth_ = 0;  // quotes and lists open
    int quotes_ = 0;
    int lists_ = 0;
    std::string look_;    // the character look of the open paragraph
    std::string marker_;  // UTF-8 marker of the list item whose first paragraph is still to come
    bool marker_pending_ = false;

    bool code_ = false;
    bool code_started_ = false;
    long code_first_ = 0;
    std::string code_source_;

    std::vector<MD_SPANTYPE> spans_;
    std::vector<size_t> links_;  // where each open link's text starts in link_text_
    std::string link_text_;
    std::string address_;

    bool cell_ = false;
    bool in_head_ = false;
    size_t head_rows_ = 0;
    std::string table_text_;
    std::vector<Cell> cells_;
    std::vector<size_t> rows_;  // each row's first cell
    size_t empty_cells_ = 0;    // empty cells of the open row not yet kept
};

// An empty reply, or one with no block, writes nothing. When md4c fails (it only fails for memory),
// the reply is shown as plain text.
void RtfBuilder::markdown(const char* text, size_t size, bool after_block) {
    size_t mark = rtf_.size();
    long position = position_;
    size_t blocks = code_blocks_.size(), paragraphs = paragraphs_.size();
    bool ends_paragraph = ends_paragraph_;
    // Grown by doubling, so a transcript built reply by reply is not copied once per reply.
    size_t needed = rtf_.size() + size + size / 2 + 1024;
    if (rtf_.capacity() < needed) rtf_.reserve(std::max(needed, 2 * rtf_.capacity()));
    if (size <= UINT_MAX) {
        // md4c 0.4.8 can read one byte past the text (an inline link cut off at its very end): a copy
        // ends with a NUL it may read.
        std::string copy(text, size);
        MarkdownWriter writer(*this, size, after_block);
        if (writer.parse(copy.data(), size) == 0) {
            writer.finish();
            return;
        }
    }
    rtf_.resize(mark);
    position_ = position;
    code_blocks_.resize(blocks);
    paragraphs_.resize(paragraphs);
    ends_paragraph_ = ends_paragraph;

    std::wstring wide;
    wide.reserve(size + 2);
    for (size_t at = 0; at < size;) {
        uint32_t code = next_character(text, size, &at);
        if (control_character(code) && code != '\t' && code != '\n' && code != '\r') code = replacement;
        if (sizeof(wchar_t) == 2 && code > 0xFFFF) {
            wide += static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10));
            code = 0xDC00 + ((code - 0x10000) & 0x3FF);
        }
        wide += static_cast<wchar_t>(code);
    }
    if (wide.empty()) return;
    if (wide.back() != L'\n' && wide.back() != L'\r') wide += L"\r\n";
    run(wide.c_str(), RunStyle::body);
}
