// The test engine's model as far as counting goes: a fixed chat template and a tokenizer simple
// enough to count by hand, shaped like the real ones (a special marker is one token, a text piece
// may end inside a UTF-8 character). Portable, so any test can compute the counts the engine gives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fake_engine {

struct Token {
    int32_t id;
    std::string piece;  // its bytes in the text; not necessarily whole UTF-8 characters

    bool operator==(const Token&) const = default;
};

struct ChatMessage {
    std::string role;
    std::string content;                     // a content of parts gives its text parts, joined by "\n"
    std::vector<std::string> pictures = {};  // the bytes of its pictures, which follow its text
};

inline constexpr int32_t bos_token_id = 1;
inline constexpr std::string_view bos_token_piece = "<s>";
inline constexpr std::string_view eos_token_piece = "</s>";
inline constexpr size_t text_piece_bytes = 4;
// What a picture costs in the prompt unless the engine's image_tokens says otherwise.
inline constexpr int64_t default_picture_tokens = 256;
// The template as the engine describes it in GET /props.
inline constexpr std::string_view chat_template_source =
    "{% for message in messages %}<|{{ message['role'] }}|>\n{{ message['content'] }}<|end|>\n"
    "{% endfor %}<|assistant|>\n";

// "<|role|>\ncontent<|end|>\n" for each message, then "<|assistant|>\n". Pictures leave no text.
std::string chat_template(const std::vector<ChatMessage>& messages);

// Special markers ("<|" [a-z_]+ "|>") are one token each when `parse_special`; every other run of
// text is cut into pieces of text_piece_bytes, the last one shorter. `add_special` puts the BOS
// token first unless the model has none (`bos` false).
std::vector<Token> tokenize(std::string_view text, bool add_special, bool parse_special, bool bos);

// The prompt of a chat request, counted as the engine counts it: templated, BOS added, markers parsed,
// and `picture_tokens` tokens for each picture after its message's text. A picture's tokens share one
// id drawn from its bytes, so a cached prompt is reused only up to a picture that changed; their
// pieces are empty.
std::vector<Token> prompt_tokens(const std::vector<ChatMessage>& messages, bool bos,
                                 int64_t picture_tokens = default_picture_tokens);

// Tokens at the start of `next` that equal those of `previous`: what a cache of `previous` can reuse.
size_t common_prefix(const std::vector<Token>& previous, const std::vector<Token>& next);

}  // namespace fake_engine
