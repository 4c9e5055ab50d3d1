/*
 * Checks how engine answers are read and how a chat request is cut down to fit the engine's
 * context. The first half feeds literal bodies from case tables to the parsers for messages,
 * errors, properties and stream events. The second half follows one path: request_with builds and
 * parses a request, templated renders it as a prompt, exchange_starts finds offsets in that
 * prompt, pieces_of and tokenize_answer imitate the tokenizer's reply, and the resulting token map
 * decides how many old exchanges to drop. Offsets and token counts are only meaningful for the
 * prompt they were taken from, so these steps must keep this order.
 */
#include "protocol/context.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Shared by the requests built here, so that two bodies compared byte for byte can differ only in
// their history and message.
constexpr GenerationSettings usual = {1024, 0.7, 0.95, thinking_off};
// The 9 bytes of "Be brief." are part of the sum in the upper bound test; changing the text
// changes the figure expected there.
const NamedPrompt general = {"General", "Be brief."};

// Takes over text that the tested functions allocate and releases it with free. A null result
// becomes "(null)", so a failed builder shows up as a readable mismatch instead of building a
// std::string from a null pointer.
std::string take(char* text) {
    std::string copy = text ? text : "(null)";
    free(text);
    return copy;
}

// The count is of pieces, not bytes: a two-byte character repeated 300 times gives 600 bytes.
std::string repeat(std::string_view piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// --- What the engine says ----------------------------------------------------------------------------

std::string one_line(std::string_view text) {
    // The result is read back as a C string, so the function has to terminate it within this
    // capacity. The longest result expected here is 297 four-byte characters and three dots, 1191
    // bytes and the terminator.
    char out[error_message_capacity];
    engine_message_one_line(text.data(), text.size(), out);
    return out;
}

// Each control or separator character turns into one space and runs are not collapsed, so "\r\n\t"
// leaves three; spaces at both ends are dropped. Bytes that are not valid UTF-8 turn into one
// replacement character per byte: the cut sequence E2 82 gives two, the surrogate ED A0 80 three.
TEST(EngineMessage, IsMadeOneLineOfAtMost300Characters) {
    // Two-byte characters tell a limit in characters from one in bytes: 300 of them stay whole
    // although they take 600 bytes. Longer text keeps 297 characters and gets "...", 300 together.
    // If the cut falls after spaces, these go first: 296 letters and one space become 296 letters
    // and the dots.
    const std::string e300 = repeat("\xC3\xA9", 300), e297 = repeat("\xC3\xA9", 297);
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Loading model", "Loading model"},
        {"line one\nline two\r\n\tend", "line one line two   end"},
        {"  \n padded \x7F ", "padded"},
        {"bell\x07 and C1 \xC2\x85 and separator \xE2\x80\xA8.", "bell  and C1   and separator  ."},
        {"bad \xFF byte, cut \xE2\x82", "bad \xEF\xBF\xBD byte, cut \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong \xC0\xAF and surrogate \xED\xA0\x80",
         "overlong \xEF\xBF\xBD\xEF\xBF\xBD and surrogate "
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"", ""},
        {" \r\n ", ""},
        {repeat("a", 300), repeat("a", 300)},
        {repeat("a", 301), repeat("a", 297) + "..."},
        {e300, e300},  // 600 bytes, 300 characters
        {e300 + "x", e297 + "..."},
        {repeat("a", 296) + "    " + repeat("b", 10), repeat("a", 296) + "..."},
        {repeat("\xF0\x9F\x98\x80", 400), repeat("\xF0\x9F\x98\x80", 297) + "..."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(one_line(c.in), c.out) << testing::PrintToString(c.in);
}

// A body counts as an engine error only if it is a single JSON value with an "error" object whose
// "message" is text. Trailing words, an error given as plain text, and a valid body with a message
// of 65536 characters are all refused.
TEST(EngineError, BodiesWithAMessageAreReadAndOthersAreNot) {
    struct Case {
        std::string body;
        bool parsed;
        std::string message;
        bool exceeds;
        // Zero stands for a count that is missing or unusable: the n_ctx of -5 and the
        // n_prompt_tokens given as the text "9" both come out as 0.
        int64_t prompt, context;
    } cases[] = {
        {R"({"error":{"code":400,"message":"request (7211 tokens) exceeds the available context size (4096 )"
         R"(tokens), try increasing it","type":"exceed_context_size_error","n_prompt_tokens":7211,"n_ctx":4096}})",
         true, "request (7211 tokens) exceeds the available context size (4096 tokens), try increasing it",
         true, 7211, 4096},
        {R"({"error":{"code":500,"message":"Context size has been exceeded.","type":"server_error"}})", true,
         "Context size has been exceeded.", false, 0, 0},
        {"\r\n {\"error\":{\"message\":\"Multi\\nline\",\"n_ctx\":-5,\"n_prompt_tokens\":\"9\"}} \n", true,
         "Multi line", false, 0, 0},
        {R"({"error":{"message":""}})", true, "", false, 0, 0},
        {R"({"error":"Loading model"})", false, "", false, 0, 0},
        {R"({"error":{"message":42}})", false, "", false, 0, 0},
        {R"({"message":"no error member"})", false, "", false, 0, 0},
        {R"(["error"])", false, "", false, 0, 0},
        {R"({"error":{"message":"x"}} trailing)", false, "", false, 0, 0},
        {"Internal Server Error", false, "", false, 0, 0},
        {"", false, "", false, 0, 0},
        {R"({"error":{"message":")" + repeat("a", 65536) + R"("}})", false, "", false, 0, 0},
    };
    for (const Case& c : cases) {
        // Only the first 80 bytes go into the trace, since one of the bodies is over 64 KiB.
        SCOPED_TRACE(c.body.substr(0, 80));
        // A new object for each case, because a refused body is expected to leave the flag false
        // and the counts at 0; values from an earlier case would blur that.
        EngineError error;
        EXPECT_EQ(engine_error_parse(c.body.data(), c.body.size(), &error), c.parsed);
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error.exceeds_context, c.exceeds);
        EXPECT_EQ(error.prompt_tokens, c.prompt);
        EXPECT_EQ(error.context_tokens, c.context);
    }
    // A context that fills up is recognised by its wording, as that error comes without counts or
    // a type of its own. A request that is too large from the start is a different case, which
    // engine_error_parse reports through exceeds_context.
    EXPECT_TRUE(engine_message_context_full("Context size has been exceeded."));
    EXPECT_FALSE(engine_message_context_full("request (5000 tokens) exceeds the available context size"));
}

// The size is taken from n_ctx inside default_generation_settings and from nowhere else; 0 means
// it is not known. Fractions, text and negative numbers give 0, and so must 1e300: converting a
// double outside the range of uint32_t is undefined, so the range has to be checked before the
// cast.
TEST(EngineProps, ContextSizeIsReadWhereTheEngineGivesIt) {
    struct Case {
        std::string body;
        uint32_t tokens;
    } cases[] = {
        {R"({"default_generation_settings":{"id":0,"n_ctx":4096,"speculative":false},"total_slots":1,)"
         R"("model_alias":"local","build_info":"b10470-34af94cd9"})",
         4096},
        {R"({"default_generation_settings":{"n_ctx":131072}})", 131072},
        {R"({"default_generation_settings":{"n_ctx":0}})", 0},
        {R"({"default_generation_settings":{"n_ctx":-4096}})", 0},
        {R"({"default_generation_settings":{"n_ctx":4096.5}})", 0},
        {R"({"default_generation_settings":{"n_ctx":"4096"}})", 0},
        {R"({"default_generation_settings":{"n_ctx":1e300}})", 0},
        {R"({"default_generation_settings":4096})", 0},
        {R"({"n_ctx":4096})", 0},
        {R"({"error":{"message":"File Not Found"}})", 0},
        {"not json", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(props_context_tokens(c.body.data(), c.body.size()), c.tokens) << c.body;
}

// Only the JSON value true under a top-level "modalities" object counts. The text "true", the
// number 1, an array around the object or the same member nested deeper all mean no vision, as
// does a body with anything after the JSON value.
TEST(EngineProps, VisionOnlyWhenTheModalitiesSaySo) {
    struct Case {
        std::string body;
        bool vision;
    } cases[] = {
        {R"({"default_generation_settings":{"n_ctx":4096},"modalities":{"vision":true,"audio":false},)"
         R"("chat_template":"{{ messages }}"})",
         true},
        {R"({"modalities":{"audio":true,"vision":true}})", true},
        {R"({"modalities":{"vision":false,"audio":true}})", false},
        {R"({"modalities":{"vision":"true"}})", false},
        {R"({"modalities":{"vision":1}})", false},
        {R"({"modalities":{}})", false},
        {R"({"modalities":[{"vision":true}]})", false},
        {R"({"vision":true})", false},
        {R"({"default_generation_settings":{"modalities":{"vision":true}}})", false},
        {R"({"default_generation_settings":{"n_ctx":4096}})", false},
        {R"({"modalities":{"vision":true}} x)", false},
        {"not json", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(props_vision(c.body.data(), c.body.size()), c.vision) << c.body;
}

TEST(EngineAnswers, TemplatedPromptAndTheTokenizeRequest) {
    std::string answer = R"({"prompt":"<|user|>\nhi<|end|>\n<|assistant|>\n"})";
    EXPECT_EQ(take(apply_template_prompt(answer.data(), answer.size())),
              "<|user|>\nhi<|end|>\n<|assistant|>\n");
    // Null is the answer for a prompt that is not text, a missing prompt, a value that is not an
    // object, and JSON that is cut off.
    for (std::string bad : {R"({"prompt":5})", R"({"text":"x"})", R"("x")", "{"})
        EXPECT_EQ(apply_template_prompt(bad.data(), bad.size()), nullptr) << bad;
    // The comparison is with the printed text, so it also fixes the order of the members.
    // with_pieces matters later: token_map_from_pieces works from the text of each piece and
    // refuses an answer with bare token ids.
    EXPECT_EQ(take(tokenize_request("a \"b\"\n")),
              R"({"content":"a \"b\"\n","add_special":true,"parse_special":true,"with_pieces":true})");
}

TEST(EngineAnswers, EndingTheThinkingEarly) {
    // The id is escaped as JSON text, so a quote inside it cannot end the string early.
    EXPECT_EQ(take(reasoning_end_request("chatcmpl-a\"b")),
              R"({"id":"chatcmpl-a\"b","action":"reasoning_end"})");
    EXPECT_EQ(reasoning_end_request(""), nullptr);
    struct Case {
        std::string body;
        bool accepted;
    } cases[] = {
        {R"({"success":true})", true},
        {" {\"success\": true}\r\n", true},
        {R"({"success":false,"message":"no active completion for this id"})", false},
        {R"({"success":"true"})", false},
        {R"({"error":{"code":404,"message":"File Not Found","type":"not_found_error"}})", false},
        {"", false},
        {R"([{"success":true}])", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(reasoning_end_accepted(c.body.data(), c.body.size()), c.accepted) << c.body;
}

// --- The stream's finish and error events ------------------------------------------------------------

TEST(StreamEvents, FinishReasonTimingsAndErrorEventsAreKept) {
    // The events go to the parser in one call, which returns 1 when the stream is accepted and 0
    // when it carries an error. An error may be an object or plain text; a line break in its
    // message becomes a space, and the code is 0 when none is given.
    struct Case {
        const char* name;
        std::string events;
        bool accepted, length, timings, error_event;
        std::string error_message;
        int64_t error_code;
    } cases[] = {
        {"stop with timings",
         "data: "
         "{\"choices\":[{\"finish_reason\":\"stop\",\"index\":0,\"delta\":{}}],\"timings\":{\"cache_n\":12,"
         "\"prompt_n\":11,\"prompt_ms\":12.6,\"prompt_per_token_ms\":1.14,\"prompt_per_second\":874.6,"
         "\"predicted_n\":8,\"predicted_ms\":305.5,\"predicted_per_token_ms\":43.6,\"predicted_per_second\":"
         "22.9}}"
         "\n\ndata: [DONE]\n\n",
         true, false, true, false, "", 0},
        {"length", "data: {\"choices\":[{\"finish_reason\":\"length\",\"index\":0,\"delta\":{}}]}\n\n", true,
         true, false, false, "", 0},
        {"context filled",
         "data: {\"error\":{\"code\":500,\"message\":\"Context size has "
         "been\\nexceeded.\",\"type\":\"server_error\"}}"
         "\n\n",
         false, false, false, true, "Context size has been exceeded.", 500},
        {"error as text", "data: {\"error\":\"broken\"}\n\n", false, false, false, true, "broken", 0},
        {"error without message", "data: {\"error\":{\"code\":503}}\n\n", false, false, false, true, "", 503},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The parser keeps finish, timing and error results in its own fields, so each case starts
        // with a new one.
        auto parser = std::make_unique<StreamParser>();
        EXPECT_EQ(stream_feed(parser.get(), c.events.data(), c.events.size()), c.accepted ? 1 : 0);
        EXPECT_EQ(parser->finish_length, c.length);
        EXPECT_EQ(parser->timings.present, c.timings);
        EXPECT_EQ(parser->error_event, c.error_event);
        EXPECT_EQ(parser->error_message, c.error_message);
        EXPECT_EQ(parser->error_code, c.error_code);
    }
    auto parser = std::make_unique<StreamParser>();
    // The first row is reused by its position: a row placed before it would change the figures
    // checked below.
    const std::string& finish = cases[0].events;
    ASSERT_EQ(stream_feed(parser.get(), finish.data(), finish.size()), 1);
    // The prompt count stays 11 beside a cache count of 12; the two are kept apart and not added
    // up.
    EXPECT_EQ(parser->timings.prompt_n, 11);
    EXPECT_EQ(parser->timings.cache_n, 12);
    EXPECT_EQ(parser->timings.predicted_n, 8);
    EXPECT_DOUBLE_EQ(parser->timings.predicted_per_second, 22.9);
}

// --- Fitting -------------------------------------------------------------------------------------

struct Request {
    ChatHistory history{};
    UniqueJson json;
    std::string body;
    // Frees the turns also when a failed ASSERT returns early from a test.
    ~Request() { history_clear(&history); }
};

// A request with `exchanges` earlier exchanges "u<i>" / "a<i>" of the given sizes, and the new message.
std::unique_ptr<Request> request_with(const std::vector<std::pair<std::string, std::string>>& exchanges,
                                      const char* message = "What next?") {
    auto r = std::make_unique<Request>();
    // Turns are added in pairs, user first, so the history holds an even number of them. The new
    // message is not one of them: it goes to the builder separately.
    for (const auto& [user, assistant] : exchanges) {
        EXPECT_EQ(history_append(&r->history, role_user, user.c_str()), 1);
        EXPECT_EQ(history_append(&r->history, role_assistant, assistant.c_str()), 1);
    }
    r->body = take(request_build_streamed(&r->history, 0, &general, message, &usual));
    // The tree is parsed from the finished body, so json and body describe the same request.
    r->json.reset(json_parse_alone(r->body.data(), r->body.size()));
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_NE(r->json, nullptr);
    return r;
}

TEST(RequestLeaveOut, IsTheRequestBuiltFromTheLaterExchangesOnly) {
    std::vector<std::pair<std::string, std::string>> turns = {
        {"u1", "a1"}, {"u2 \xC3\xA9", "a2\n"}, {"u3", "a3 \"quoted\""}};
    auto whole = request_with(turns);
    EXPECT_EQ(request_exchange_count(whole->json.get()), 3u);
    // Every pass uses the same parsed request, so request_leave_out must not change it: if the
    // first exchange were really removed from the tree, the next pass would drop too many. With 3
    // left out, only the system prompt and the new message remain.
    for (uint32_t left_out = 0; left_out <= 3; ++left_out) {
        auto later = request_with({turns.begin() + left_out, turns.end()});
        EXPECT_EQ(take(request_leave_out(whole->json.get(), left_out)), later->body) << left_out;
    }
    auto none = request_with({});
    // Asking for more than the three exchanges there are leaves out all of them and is no error.
    EXPECT_EQ(take(request_leave_out(whole->json.get(), 7)), none->body);
    EXPECT_EQ(request_exchange_count(none->json.get()), 0u);
}

// Builds a map by hand with the oldest exchange first in costs. The total also covers what belongs
// to no exchange, so it must not be less than their sum: 1000 with costs 300, 200 and 100 leaves
// 400 that can never be dropped.
TokenMap map_of(uint32_t total, std::initializer_list<uint32_t> costs, bool exact) {
    TokenMap map;
    map.total = total;
    map.exchanges = static_cast<uint32_t>(costs.size());
    EXPECT_TRUE(map.cost.append(costs.begin(), costs.size()));
    map.exact = exact;
    return map;
}

// The test engine's template, a common shape: role markers around each message.
std::string templated(const Request& r) {
    std::string prompt;
    const cJSON* messages = cJSON_GetObjectItemCaseSensitive(r.json.get(), "messages");
    // Contents go in unchanged, which lets the tests find the expected offsets by searching the
    // prompt for the message text.
    for (const cJSON* m = messages->child; m; m = m->next)
        prompt += std::string("<|") + cJSON_GetObjectItemCaseSensitive(m, "role")->valuestring + "|>\n" +
                  cJSON_GetObjectItemCaseSensitive(m, "content")->valuestring + "<|end|>\n";
    return prompt + "<|assistant|>\n";
}

TEST(ExchangeStarts, AreTheUserMessagesFoundInOrder) {
    auto r = request_with({{"Tell me about bread.", "Bread is baked. You said: What next?"},
                           {"  padded  ", "ok"},
                           {"Tell me about bread.", "Again?"}});
    std::string prompt = templated(*r);
    HeapArray<size_t> starts;
    ASSERT_TRUE(exchange_starts(prompt.data(), prompt.size(), r->json.get(), &starts));
    // One start for each of the three earlier exchanges and one for the new message, so exchange i
    // reaches from starts[i] up to starts[i + 1].
    ASSERT_EQ(starts.size(), 4u);
    std::vector<size_t> found(starts.begin(), starts.end());
    // The repeated question is found again after the first, and the new message is not taken from
    // the answer that quotes it.
    std::vector<size_t> want = {prompt.find("Tell me"), prompt.find("  padded"), prompt.rfind("Tell me"),
                                prompt.rfind("What next?")};
    EXPECT_EQ(found, want);

    // A template that trims messages still shows where each starts.
    std::string trimmed = prompt;
    // The 10 padded bytes shrink to 6 at the same place, so this start keeps its value while the
    // later ones move back by 4.
    trimmed.replace(trimmed.find("  padded  "), 10, "padded");
    ASSERT_TRUE(exchange_starts(trimmed.data(), trimmed.size(), r->json.get(), &starts));
    EXPECT_EQ(starts[1], trimmed.find("padded"));

    // A message the template changed cannot be placed.
    std::string changed = prompt;
    changed.replace(changed.rfind("What next?"), 10, "WHAT NEXT?");
    // One message that cannot be found fails the whole call, even though the other three are still
    // in place.
    EXPECT_FALSE(exchange_starts(changed.data(), changed.size(), r->json.get(), &starts));
}

TEST(ExchangeStarts, AContinuedReplyBelongsToTheExchangeOfItsMessage) {
    // The request ends with the message and the reply so far: the last exchange starts at the message,
    // so its tokens are not counted as the exchange before it.
    Request r;
    // The role follows from the number of turns already stored: 0 and 2 give the user, 1 and 3 the
    // assistant.
    for (const char* text : {"Tell me about bread.", "Bread is baked.", "And rye?", "Rye is"})
        ASSERT_EQ(history_append(&r.history, r.history.count % 2 ? role_assistant : role_user, text), 1);
    r.body = take(request_build_continue(&r.history, 0, &general, &usual, nullptr));
    r.json.reset(json_parse_alone(r.body.data(), r.body.size()));
    ASSERT_NE(r.json, nullptr);
    // Four turns, but only the first two make an earlier exchange; the question about rye and its
    // unfinished reply are the current one.
    ASSERT_EQ(request_exchange_count(r.json.get()), 1u);
    const std::string prompt = templated(r);
    HeapArray<size_t> starts;
    ASSERT_TRUE(exchange_starts(prompt.data(), prompt.size(), r.json.get(), &starts));
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0], prompt.find("Tell me"));
    EXPECT_EQ(starts[1], prompt.find("And rye?"));
}

// A /tokenize answer: pieces as given, a piece starting with '#' given as byte values.
std::string tokenize_answer(const std::vector<std::string>& pieces) {
    std::string out = R"({"tokens":[)";
    for (size_t i = 0; i < pieces.size(); ++i) {
        out += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i + 2) + R"(,"piece":)";
        // The '#' is a mark of this helper and not part of the piece, so no prompt used here may
        // have a piece that really starts with '#'.
        if (pieces[i][0] == '#') {
            out += "[";
            // The bytes are cast to unsigned char first, because char may be signed and E2 would
            // then be written as -30 instead of 226.
            for (size_t b = 1; b < pieces[i].size(); ++b)
                out += (b > 1 ? "," : "") + std::to_string(static_cast<unsigned char>(pieces[i][b]));
            out += "]}";
        } else {
            UniqueJson text(cJSON_CreateString(pieces[i].c_str()));
            // cJSON escapes the line breaks and quotes in the piece. Its printed text is released
            // with free, which matches cJSON's default allocator.
            char* printed = cJSON_PrintUnformatted(text.get());
            out += printed + std::string("}");
            free(printed);
        }
    }
    return out + "]}";
}

// Pieces of at most 4 bytes, role markers whole.
std::vector<std::string> pieces_of(const std::string& prompt, bool bos) {
    std::vector<std::string> pieces;
    if (bos) pieces.push_back("<s>");
    for (size_t at = 0; at < prompt.size();) {
        // A piece is 4 bytes, a whole marker, or less where the next marker begins. So
        // "<|user|>\naaaabbbb<|end|>" splits into "<|user|>", "\naaa", "abbb", "b" and "<|end|>".
        // The search for the next marker starts one byte on, so that a marker does not find
        // itself.
        size_t size = 4;
        if (prompt.compare(at, 2, "<|") == 0) size = prompt.find("|>", at) + 2 - at;
        size_t marker = prompt.find("<|", at + 1);
        if (marker != std::string::npos) size = std::min(size, marker - at);
        std::string piece = prompt.substr(at, size);
        // A piece cut inside a character goes as byte values, as the engine sends it.
        bool whole = (static_cast<unsigned char>(piece.back()) & 0x80) == 0;
        // The last byte decides, so a piece ending in a complete non-ASCII character is sent as
        // bytes too. With "\nx" and two euro signs, the first piece ends after two bytes of the
        // first sign, and the second holds its last byte and the whole second sign; both go as
        // bytes.
        pieces.push_back(whole ? piece : "#" + piece);
        at += size;
    }
    return pieces;
}

TEST(TokenMap, CostsOfEachExchangeComeFromThePieces) {
    // "x" and the euro signs put a 4-byte piece boundary inside a character: such pieces come as bytes.
    auto r = request_with({{"aaaabbbb", "cccc"}, {"x\xE2\x82\xAC\xE2\x82\xAC", "dd"}});
    std::string prompt = templated(*r);
    HeapArray<size_t> starts;
    ASSERT_TRUE(exchange_starts(prompt.data(), prompt.size(), r->json.get(), &starts));

    // Each exchange costs the tokens that start between its start and the next one's.
    std::vector<std::string> plain = pieces_of(prompt, false);
    uint32_t want[2] = {};
    size_t offset = 0;
    bool split_character = false;
    // The expected costs are counted here independently of the tested function. A piece belongs to
    // the exchange in which its first byte lies: "\naaa" begins one byte before the first message
    // and counts for no exchange, while the second message's marker and the piece "\nx" with its
    // split character count for the first. That gives 11 and 9.
    for (const std::string& piece : plain) {
        for (int i = 0; i < 2; ++i)
            want[i] += offset >= starts[i] && offset < starts[i + 1];
        split_character = split_character || piece[0] == '#';
        offset += piece[0] == '#' ? piece.size() - 1 : piece.size();
    }
    // If the pieces did not cover the prompt exactly, the offsets above and the costs taken from
    // them would be wrong.
    ASSERT_EQ(offset, prompt.size());
    // Makes sure the prompt really produces pieces given as byte values; otherwise that form would
    // go untested without notice.
    ASSERT_TRUE(split_character);

    // The "<s>" piece is not in the prompt, so the pieces then hold 3 bytes more than
    // prompt.size(). The costs must stay the same and only the total grows by one; without
    // allowing for the extra piece, every offset would be 3 too high.
    for (bool bos : {false, true}) {
        SCOPED_TRACE(bos ? "with a beginning-of-text piece" : "the pieces are the prompt");
        std::vector<std::string> pieces = pieces_of(prompt, bos);
        std::string answer = tokenize_answer(pieces);
        TokenMap map;
        ASSERT_TRUE(
            token_map_from_pieces(answer.data(), answer.size(), prompt.size(), starts.data(), 2, &map));
        EXPECT_TRUE(map.exact);
        EXPECT_EQ(map.total, pieces.size());
        EXPECT_EQ(map.exchanges, 2u);
        EXPECT_EQ(map.cost[0], want[0]);
        EXPECT_EQ(map.cost[1], want[1]);
        // Leaving out the first exchange gives the shorter request's count, give or take the piece
        // that straddles a start.
        auto shorter = request_with({{"x\xE2\x82\xAC\xE2\x82\xAC", "dd"}});
        EXPECT_NEAR(map.total - map.cost[0], pieces_of(templated(*shorter), bos).size(), 1.0);
    }
    // Bare ids, a byte value of 300 that fits no byte, a token without a piece, tokens that are
    // not an array, and an answer that is not an object.
    for (std::string bad :
         {std::string(R"({"tokens":[1,2,3]})"), std::string(R"({"tokens":[{"id":1,"piece":[300]}]})"),
          std::string(R"({"tokens":[{"id":1}]})"), std::string(R"({"tokens":{}})"), std::string("[]")}) {
        TokenMap map;
        EXPECT_FALSE(token_map_from_pieces(bad.data(), bad.size(), prompt.size(), starts.data(), 2, &map))
            << bad;
    }
}

TEST(TokenMap, EstimateLeansHighAndIsMendedByTheEngineFigures) {
    auto r = request_with({{repeat("u", 300), repeat("a", 900)}, {repeat("v", 30), repeat("b", 60)}});
    TokenMap map;
    token_map_estimate(r->json.get(), &map);
    EXPECT_FALSE(map.exact);
    EXPECT_EQ(map.exchanges, 2u);
    // The estimate takes one token for 3 bytes and 16 for the frames of an exchange: 300 / 3 + 900
    // / 3 + 16 = 416.
    EXPECT_EQ(map.cost[0], 100u + 300u + 16u);
    EXPECT_EQ(map.cost[1], 10u + 20u + 16u);
    const uint32_t estimated = map.total;
    // The system prompt and the new message are in the total but in neither cost.
    EXPECT_GT(estimated, map.cost[0] + map.cost[1]);

    // The engine says the request without the first exchange has 200 tokens.
    TokenMap mended = map_of(map.total, {map.cost[0], map.cost[1]}, false);
    // The arguments are the number of exchanges left out and the count the engine gave for that
    // request. Afterwards the map must agree with it exactly: a budget of 200 is met by leaving
    // out one, a budget of 199 needs two.
    token_map_correct(&mended, 1, 200);
    EXPECT_EQ(fit_choose(mended, 200).left_out, 1u);
    EXPECT_EQ(fit_choose(mended, 200).tokens, 200u);
    EXPECT_EQ(fit_choose(mended, 199).left_out, 2u);

    // A count of the whole request scales every part.
    TokenMap scaled = map_of(map.total, {map.cost[0], map.cost[1]}, false);
    token_map_scale(&scaled, estimated / 2);
    EXPECT_EQ(scaled.total, estimated / 2);
    EXPECT_NEAR(scaled.cost[0], map.cost[0] / 2.0, 1.0);

    // An exact map is off only by what every request holds.
    TokenMap exact = map_of(1000, {400, 100}, true);
    // The map predicts 1000 - 400 = 600 where the engine counts 650. The 50 missing tokens go to
    // the total and not to the costs, so 1050 - 400 gives 650.
    token_map_correct(&exact, 1, 650);
    EXPECT_EQ(exact.total, 1050u);
    EXPECT_EQ(exact.cost[0], 400u);
}

TEST(TokenMap, UpperBoundIsTheBytesAndAFrameForEachMessage) {
    auto r = request_with({{repeat("u", 300), repeat("a", 900)}});
    // 9 + 300 + 900 + 10 bytes of text, four messages of 16 and 256 for the template.
    EXPECT_EQ(token_upper_bound(r->json.get()), 1219u + 4 * 16 + 256);
    // Above any count: here the pieces of at most 4 bytes and whole markers, with a first token.
    std::string prompt = templated(*r);
    EXPECT_GE(token_upper_bound(r->json.get()), pieces_of(prompt, true).size());
    TokenMap estimate;
    token_map_estimate(r->json.get(), &estimate);
    EXPECT_GE(token_upper_bound(r->json.get()), estimate.total);
}

// The reply gets max_tokens, but no more than half the context: from 4096, a limit of 1024 leaves
// 3072 for the prompt, while 2049 and 16384 both leave 2048. The half is rounded down, so a
// context of 1 still has a budget of 1.
TEST(ContextFit, BudgetLeavesRoomForTheReply) {
    struct Case {
        uint32_t context;
        int32_t max_tokens;
        uint32_t budget;
    } cases[] = {
        {4096, 1024, 3072}, {4096, 2048, 2048}, {4096, 2049, 2048},     {4096, 16384, 2048},
        {4096, 1, 4095},    {512, 256, 256},    {131072, 1024, 130048}, {1, 1, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(context_prompt_budget(c.context, c.max_tokens), c.budget)
            << c.context << " " << c.max_tokens;
}

TEST(ContextFit, LeavesOutTheFewestOldestExchangesThatMakeItFit) {
    // Leaving out 0, 1, 2 or 3 exchanges gives 1000, 700, 500 or 400 tokens. A budget equal to one
    // of these still fits; at 699 the second exchange has to go as well. Below 400 nothing fits,
    // and the choice is then to leave out all three with fits false.
    const TokenMap map = map_of(1000, {300, 200, 100}, true);
    struct Case {
        uint32_t budget;
        FitChoice want;
    } cases[] = {
        {1000, {0, 1000, true}}, {5000, {0, 1000, true}}, {999, {1, 700, true}},  {700, {1, 700, true}},
        {699, {2, 500, true}},   {400, {3, 400, true}},   {399, {3, 400, false}}, {0, {3, 400, false}},
    };
    for (const Case& c : cases) {
        FitChoice got = fit_choose(map, c.budget);
        EXPECT_EQ(got.left_out, c.want.left_out) << c.budget;
        EXPECT_EQ(got.tokens, c.want.tokens) << c.budget;
        EXPECT_EQ(got.fits, c.want.fits) << c.budget;
    }
    // With no exchanges to drop, the total alone decides, and a total equal to the budget fits.
    EXPECT_TRUE(fit_choose(map_of(40, {}, true), 40).fits);
    EXPECT_FALSE(fit_choose(map_of(41, {}, true), 40).fits);
}

TEST(ContextFit, CandidatesAreTheNewestExchangesThatCanFitAtAll) {
    // Each message costs at least its bytes / 16 tokens and 2 for its frame: an exchange of two 320-byte
    // messages at least 44, the system prompt and message of 64 bytes together at least 8.
    ChatHistory history{};
    const std::string text(320, 't');
    for (int i = 0; i < 10000; ++i)
        ASSERT_EQ(history_append(&history, i % 2 ? role_assistant : role_user, text.c_str()), 1);
    // The result is the index of a turn, not of an exchange. At 51 there is no room for an
    // exchange beside the 8 fixed tokens, so first is 10000, past the last turn; 52 = 8 + 44
    // admits one, and 95 is still one short of the second.
    struct Case {
        uint32_t budget;
        uint64_t first;
    } cases[] = {
        {7, 10000}, {8, 10000},          {51, 10000},        {52, 9998},      {95, 9998},
        {96, 9996}, {8 + 44 * 20, 9960}, {8 + 44 * 5000, 0}, {UINT32_MAX, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fit_first_candidate(history, 64, c.budget), c.first) << c.budget;

    // A bound under the engine's count: a request of the candidates for a budget holds at least as
    // many tokens as the budget allows, by the test template and pieces of at most 4 bytes.
    history_truncate(&history, 40);
    const uint64_t first = fit_first_candidate(history, 0, 300);
    ASSERT_LT(first, 40u);
    // The loop below starts at first - 2, which would wrap around for an unsigned 0.
    ASSERT_GT(first, 0u);
    std::unique_ptr<Request> r = std::make_unique<Request>();
    // One exchange more than the candidates. At least 44 tokens each let 6 exchanges into 300, so
    // first is 28 and the loop copies 14 turns from 26 on.
    for (uint64_t i = first - 2; i < 40; ++i)
        ASSERT_EQ(history_append(&r->history, history.turns[i].role, history.turns[i].content), 1);
    r->body = take(request_build_streamed(&r->history, 0, &general, "q", &usual));
    r->json.reset(json_parse_alone(r->body.data(), r->body.size()));
    // If this larger request came to 300 pieces or fewer, the bound would have ruled out an
    // exchange that could have been kept.
    EXPECT_GT(pieces_of(templated(*r), false).size(), 300u) << "one exchange more than the candidates fits";
    history_clear(&history);
}

}  // namespace
