/*
 * Turns chat messages into a token sequence by fixed rules. The messages are rendered into one
 * template text, which is then cut into special markers and short byte pieces, and text, marker
 * and picture ids come from a hash of the bytes they stand for. prompt_tokens runs both steps and
 * splices picture tokens in at the content ends noted during rendering. Nothing is kept between
 * calls, so equal input gives equal tokens, and common_prefix relies on that when it compares two
 * prompts.
 */
#include "tests/fake_engine/tokens.h"

namespace fake_engine {

namespace {

constexpr std::string_view marker_open = "<|";
constexpr std::string_view marker_close = "|>";
// Ids below 3 are the unknown, BOS and EOS tokens of a llama vocabulary.
constexpr uint32_t text_id_first = 3;
// Text ids run from 3 to 32002, so they stay clear of the marker ids from 100000 and the picture
// ids from 200000.
constexpr uint32_t text_id_count = 32000;
constexpr uint32_t special_id_first = 100000;
constexpr uint32_t special_id_count = 100000;
constexpr uint32_t picture_id_first = 200000;
constexpr uint32_t picture_id_count = 100000;

// 32-bit FNV-1a; the multiplication wraps, as unsigned arithmetic does. Two inputs can end up with
// one id after the modulo. Text tokens still differ by their piece, but picture tokens have empty
// pieces and are told apart by id alone.
uint32_t fnv1a(std::string_view bytes) {
    uint32_t hash = 2166136261u;
    for (char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

// The length of the special marker `text` starts with; 0 when it starts with none.
size_t marker_length(std::string_view text) {
    if (text.substr(0, marker_open.size()) != marker_open) return 0;
    size_t end = marker_open.size();
    while (end < text.size() && ((text[end] >= 'a' && text[end] <= 'z') || text[end] == '_'))
        ++end;
    // "<||>" has no name between the bars and is plain text. When the name runs to the end of the
    // text, substr gets end == size, which is allowed and gives an empty view.
    if (end == marker_open.size() || text.substr(end, marker_close.size()) != marker_close) return 0;
    return end + marker_close.size();
}

void add_text(std::vector<Token>* tokens, std::string_view run) {
    for (size_t at = 0; at < run.size(); at += text_piece_bytes) {
        std::string_view piece = run.substr(at, text_piece_bytes);
        tokens->push_back(
            {static_cast<int32_t>(text_id_first + fnv1a(piece) % text_id_count), std::string(piece)});
    }
}

// The template's text, and where each message's content ends in it.
std::string template_text(const std::vector<ChatMessage>& messages, std::vector<size_t>* content_ends) {
    std::string text;
    for (const ChatMessage& m : messages) {
        text += "<|";
        text += m.role;
        text += "|>\n";
        text += m.content;
        content_ends->push_back(text.size());
        text += "<|end|>\n";
    }
    text += "<|assistant|>\n";
    return text;
}

}  // namespace

std::string chat_template(const std::vector<ChatMessage>& messages) {
    std::vector<size_t> content_ends;
    return template_text(messages, &content_ends);
}

std::vector<Token> tokenize(std::string_view text, bool add_special, bool parse_special, bool bos) {
    std::vector<Token> tokens;
    if (add_special && bos) tokens.push_back({bos_token_id, std::string(bos_token_piece)});
    size_t run_start = 0;
    for (size_t at = 0; parse_special && (at = text.find(marker_open, at)) != std::string_view::npos;) {
        size_t length = marker_length(text.substr(at));
        if (length == 0) {
            // The failed opener stays in the current run because run_start does not move. In
            // "<|<|end|>" the search goes on from 1 and finds the real marker at 2.
            ++at;
            continue;
        }
        add_text(&tokens, text.substr(run_start, at - run_start));
        std::string_view marker = text.substr(at, length);
        tokens.push_back(
            {static_cast<int32_t>(special_id_first + fnv1a(marker) % special_id_count), std::string(marker)});
        at += length;
        run_start = at;
    }
    add_text(&tokens, text.substr(run_start));
    return tokens;
}

std::vector<Token> prompt_tokens(const std::vector<ChatMessage>& messages, bool bos, int64_t picture_tokens) {
    std::vector<size_t> content_ends;
    std::string text = template_text(messages, &content_ends);
    std::vector<Token> text_tokens = tokenize(text, true, true, bos);
    std::vector<Token> tokens;
    size_t taken = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].pictures.empty()) continue;
        // A content is always followed by the "<|end|>" marker, so the text up to its end gives the
        // first tokens of the whole text.
        size_t end = tokenize(std::string_view(text).substr(0, content_ends[i]), true, true, bos).size();
        // For one "user" message "Hi", the text up to the content's end gives BOS, "<|user|>" and
        // "\nHi", so its pictures go in at 3, before "<|end|>".
        tokens.insert(tokens.end(), text_tokens.begin() + taken, text_tokens.begin() + end);
        taken = end;
        for (const std::string& picture : messages[i].pictures) {
            Token token{static_cast<int32_t>(picture_id_first + fnv1a(picture) % picture_id_count), ""};
            tokens.insert(tokens.end(), static_cast<size_t>(picture_tokens), token);
        }
    }
    tokens.insert(tokens.end(), text_tokens.begin() + taken, text_tokens.end());
    return tokens;
}

size_t common_prefix(const std::vector<Token>& previous, const std::vector<Token>& next) {
    size_t n = 0;
    while (n < previous.size() && n < next.size() && previous[n] == next[n])
        ++n;
    return n;
}

}  // namespace fake_engine
