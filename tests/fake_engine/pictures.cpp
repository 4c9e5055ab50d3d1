/*
 * Turns a base64 image data URI into its subtype and decoded bytes, or refuses it. The text before
 * the first comma is checked first, then the rest is decoded straight into the caller's Picture,
 * and last the decoded bytes must begin with a listed signature. The subtype is stored after these
 * checks, so a refusal can leave changed bytes beside an old subtype.
 */
#include "tests/fake_engine/pictures.h"

#include <cstdint>

namespace fake_engine {

namespace {

constexpr std::string_view uri_start = "data:image/";
constexpr std::string_view base64_marker = ";base64";

constexpr std::string_view image_signatures[] = {
    std::string_view("\x89PNG\r\n\x1A\n", 8), "\xFF\xD8\xFF", "BM", "GIF87a", "GIF89a",
};

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Letters, digits and "+-.", as a MIME subtype that can also name a file.
bool is_subtype(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

}  // namespace

bool base64_decode(std::string_view text, std::string* bytes) {
    bytes->clear();
    if (text.size() % 4 != 0) return false;
    size_t padding = 0;
    // At most two '=' count as padding; a third stays among the digits, where base64_value refuses
    // it.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    size_t digits = text.size() - padding;
    uint32_t bits = 0;
    int held = 0;
    for (size_t i = 0; i < digits; ++i) {
        int value = base64_value(text[i]);
        if (value < 0) return false;  // a stray '=' included
        // Older bits may shift out of the top, as fewer than 8 are still owed between rounds.
        // "TQ==" gives 19 and 16: 12 bits, whose upper 8 are 77, 'M'.
        bits = (bits << 6) | static_cast<uint32_t>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            bytes->push_back(static_cast<char>((bits >> held) & 0xFF));
        }
    }
    // One '=' leaves 2 bits over and two leave 4, and they must be zero: "TR==" ends in 17, whose
    // low 4 bits are 1, so it is refused.
    return (bits & ((1u << held) - 1)) == 0;
}

bool has_image_signature(std::string_view bytes) {
    for (std::string_view signature : image_signatures)
        if (bytes.substr(0, signature.size()) == signature) return true;
    return false;
}

bool picture_from_data_uri(std::string_view uri, Picture* picture) {
    size_t comma = uri.find(',');
    if (comma == std::string_view::npos) return false;
    std::string_view head = uri.substr(0, comma);
    if (head.substr(0, uri_start.size()) != uri_start ||
        head.size() < uri_start.size() + base64_marker.size() ||
        head.substr(head.size() - base64_marker.size()) != base64_marker)
        return false;
    std::string_view type = head.substr(uri_start.size());
    std::string_view subtype = type.substr(0, type.find(';'));
    if (!is_subtype(subtype)) return false;
    if (!base64_decode(uri.substr(comma + 1), &picture->bytes) || !has_image_signature(picture->bytes))
        return false;
    picture->subtype.clear();
    for (char c : subtype)
        picture->subtype.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    return true;
}

}  // namespace fake_engine
