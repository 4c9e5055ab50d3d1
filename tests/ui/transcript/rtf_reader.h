// Reads a transcript document the way the rich edit control takes it, for the tests and the fuzzer:
// whether it is well formed and uses only the control words the writer may use, the text the control
// would hold, and the formatting in force where the document ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The starting values are those in force before any control word; 24 half-points are 12 pt. The
// defaulted comparison covers each field, so a test can compare whole formats in one step.
struct RtfCharacterFormat {
    bool bold = false, italic = false, underline = false, strike = false;
    long font = 0, half_points = 24, colour = 0, highlight = 0;
    bool operator==(const RtfCharacterFormat&) const = default;
};

// \pard puts all of these back to 0. Only the last \tx is kept.
struct RtfParagraphFormat {
    long left = 0, right = 0, first = 0, before = 0, after = 0, tab = 0;
    bool operator==(const RtfParagraphFormat&) const = default;
};

struct RtfReading {
    std::string error;  // empty for a well-formed document
    // What the control holds: one unit per UTF-16 unit, \par as '\n', \line as '\v', \tab as '\t'.
    std::u16string text;
    // In force before the document's closing brace.
    RtfCharacterFormat character;
    RtfParagraphFormat paragraph;
    long paragraphs_without_pard = 0;  // paragraph ends with no \pard since the one before
    long widest_left = 0;              // the largest left indent of an ended paragraph
};

// Reads the document in one pass and stops at the first error. Each turn of the loop takes one
// brace, line end, character, control symbol or control word. On failure the result still holds
// the text read so far, so a caller has to look at error first.
inline RtfReading rtf_read(std::string_view rtf) {
    RtfReading reading;
    auto fail = [&](const std::string& why, size_t at) {
        reading.error = why + " at byte " + std::to_string(at);
        return reading;
    };
    // What a closing brace brings back. Paragraph formatting is not saved, so it outlives the
    // group it was set in until \pard or a new value replaces it.
    struct Group {
        RtfCharacterFormat format;
        bool skipped;  // a destination such as the font table: no text of the body
    };
    std::vector<Group> groups;
    RtfCharacterFormat format;
    RtfParagraphFormat paragraph;
    bool skipped = false, pard_seen = false, group_start = false;
    if (rtf.empty() || rtf[0] != '{') return fail("no opening group", 0);

    for (size_t at = 0; at < rtf.size();) {
        char c = rtf[at];
        if (c == '{') {
            // A group starts with the formatting around it, so only a copy is kept and nothing is
            // reset. Being skipped is inherited too, which silences groups nested in a font table.
            groups.push_back({format, skipped});
            group_start = true;
            ++at;
            continue;
        }
        if (c == '}') {
            if (groups.empty()) return fail("group closed below the top", at);
            if (groups.size() == 1) {
                // The brace that closes the document must be its last byte; even a line end after
                // it is an error.
                if (at + 1 != rtf.size()) return fail("text after the top-level group", at);
                // Must come before the restore below, which would put back the formatting from
                // before the document's opening brace.
                reading.character = format;
                reading.paragraph = paragraph;
            }
            format = groups.back().format;
            skipped = groups.back().skipped;
            groups.pop_back();
            group_start = false;
            ++at;
            continue;
        }
        if (groups.empty()) return fail("text outside the top-level group", at);
        // Bare line ends are not text in RTF, so the writer can break its output after \par
        // freely. group_start is left as it is, so a destination may follow one.
        if (c == '\r' || c == '\n') {
            ++at;
            continue;
        }
        if (c != '\\') {
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
                return fail("raw byte " + std::to_string(static_cast<unsigned char>(c)), at);
            if (!skipped) reading.text += static_cast<char16_t>(c);
            group_start = false;
            ++at;
            continue;
        }
        size_t start = at++;
        if (at == rtf.size()) return fail("backslash at the end", start);
        // Of the control symbols only the three escaped characters are accepted, so \* and \' are
        // errors.
        if (!((rtf[at] >= 'a' && rtf[at] <= 'z') || (rtf[at] >= 'A' && rtf[at] <= 'Z'))) {
            if (rtf[at] != '\\' && rtf[at] != '{' && rtf[at] != '}') return fail("control symbol", start);
            if (!skipped) reading.text += static_cast<char16_t>(rtf[at]);
            group_start = false;
            ++at;
            continue;
        }
        size_t word_start = at;
        while (at < rtf.size() && ((rtf[at] >= 'a' && rtf[at] <= 'z') || (rtf[at] >= 'A' && rtf[at] <= 'Z')))
            ++at;
        std::string_view word = rtf.substr(word_start, at - word_start);
        bool has_value = false;
        long value = 0;
        bool negative = at < rtf.size() && rtf[at] == '-';
        if (negative) ++at;
        size_t digits_start = at;
        while (at < rtf.size() && rtf[at] >= '0' && rtf[at] <= '9' && at - digits_start < 10)
            value = value * 10 + (rtf[at++] - '0');
        if (at > digits_start) {
            has_value = true;
            if (negative) value = -value;
        } else if (negative) {
            return fail("sign without a number", start);
        }
        // One space ends the control word and is not text. A second one is: "\highlight4   if"
        // holds two spaces before "if".
        if (at < rtf.size() && rtf[at] == ' ') ++at;
        // Saved before the flag is cleared, because the destination check further down needs to
        // know whether this word came first in its group.
        bool starts_group = group_start;
        group_start = false;

        // Words that take no number, words whose number is optional, words that need one.
        static constexpr std::string_view bare[] = {"ansi", "fonttbl", "fnil", "fmodern", "colortbl",
                                                    "par",  "pard",    "line", "tab",     "ulnone"};
        static constexpr std::string_view toggles[] = {"b", "i", "ul", "strike"};
        static constexpr std::string_view numbered[] = {"rtf", "deff", "f",         "red", "green", "blue",
                                                        "fs",  "cf",   "highlight", "li",  "ri",    "fi",
                                                        "sb",  "sa",   "tx",        "u"};
        auto among = [&](const auto& words) {
            for (std::string_view w : words)
                if (w == word) return true;
            return false;
        };
        if (among(bare)) {
            if (has_value) return fail("number after \\" + std::string(word), start);
        } else if (among(toggles)) {
            // A toggle has either no number, meaning on, or 0, meaning off, so \b1 is refused.
            if (has_value && value != 0)
                return fail("toggle \\" + std::string(word) + " with a number", start);
        } else if (among(numbered)) {
            if (!has_value) return fail("no number after \\" + std::string(word), start);
        } else {
            return fail("control word \\" + std::string(word), start);
        }
        // From here to the group's closing brace nothing is added to the text. Later in a group
        // the word would silence the rest of it, hence the demand that it come first.
        if (word == "fonttbl" || word == "colortbl") {
            if (!starts_group) return fail("destination not at a group's start", start);
            skipped = true;
        }
        // Only 0 gets past the toggle check, so for a toggle the presence of a number already
        // means off.
        bool on = !has_value;
        if (word == "u") {
            if (at >= rtf.size() || rtf[at] != '?') return fail("\\u without its ? fallback", start);
            ++at;
            if (value < -32768 || value > 65535) return fail("\\u out of range", start);
            // Numbers above 32767 may be written as negative ones. The cast maps both forms to the
            // same unit: -10179 becomes 0xD83D.
            if (!skipped) reading.text += static_cast<char16_t>(static_cast<uint16_t>(value));
        } else if (word == "par" || word == "line" || word == "tab") {
            if (!skipped) reading.text += word == "par" ? u'\n' : word == "line" ? u'\v' : u'\t';
            if (word == "par" && !skipped) {
                if (!pard_seen) ++reading.paragraphs_without_pard;
                // Cleared at each paragraph end, so one \pard cannot serve two paragraphs.
                pard_seen = false;
                // Measured at the paragraph's end, where its indent is settled.
                if (paragraph.left > reading.widest_left) reading.widest_left = paragraph.left;
            }
        } else if (word == "pard") {
            paragraph = {};
            pard_seen = true;
        } else if (word == "b") {
            format.bold = on;
        } else if (word == "i") {
            format.italic = on;
        } else if (word == "ul") {
            format.underline = on;
        } else if (word == "ulnone") {
            format.underline = false;
        } else if (word == "strike") {
            format.strike = on;
        } else if (word == "f" && !skipped) {
            // Inside the font table \f declares a font's number instead of choosing a font, so it
            // takes effect only outside skipped groups.
            format.font = value;
        } else if (word == "fs") {
            format.half_points = value;
        } else if (word == "cf") {
            format.colour = value;
        } else if (word == "highlight") {
            format.highlight = value;
        } else if (word == "li") {
            paragraph.left = value;
        } else if (word == "ri") {
            paragraph.right = value;
        } else if (word == "fi") {
            paragraph.first = value;
        } else if (word == "sb") {
            paragraph.before = value;
        } else if (word == "sa") {
            paragraph.after = value;
        } else if (word == "tx") {
            paragraph.tab = value;
        }
    }
    // Reached with groups still open when the document was cut off before its closing brace.
    if (!groups.empty()) return fail("groups left open", rtf.size());
    return reading;
}
