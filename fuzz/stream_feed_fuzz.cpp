// Feeds the input as one chunk and again in chunks whose sizes come from the input's first bytes; both
// must end in the same state (answer, thinking and held text alike, and again once settled), and the
// parser's own invariants must hold after every call.
#include "protocol/protocol.h"

#include <cstdlib>
#include <cstring>

namespace {

StreamParser whole;
StreamParser pieces;

void check(bool condition) {
    if (!condition) abort();
}

void check_invariants(const StreamParser& parser) {
    check(parser.reply.size() <= reply_text_limit);
    check(strlen(parser.reply.c_str()) == parser.reply.size());
    check(parser.reasoning.size() <= reply_text_limit);
    check(strlen(parser.reasoning.c_str()) == parser.reasoning.size());
    check(parser.held.size() <= reply_text_limit);
    check(parser.split == ThinkSplit::answer || parser.reply.size() == 0);
    check(strlen(parser.id) < sizeof parser.id);
    check(parser.line.size() < stream_line_capacity);
    check(parser.received <= stream_body_limit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t seed;
    memcpy(&seed, data, sizeof seed);
    const char* stream = reinterpret_cast<const char*>(data + 4);
    size_t length = size - 4;

    whole = StreamParser{};
    int whole_result = stream_feed(&whole, stream, length);
    check_invariants(whole);

    pieces = StreamParser{};
    int pieces_result = 1;
    size_t offset = 0;
    do {
        seed = seed * 1103515245u + 12345u;
        size_t chunk = (seed >> 16) % 64;  // often tiny, so lines and CR LF pairs are cut everywhere
        if (chunk > length - offset) chunk = length - offset;
        pieces_result = stream_feed(&pieces, stream + offset, chunk);
        check_invariants(pieces);
        offset += chunk;
    } while (offset < length);

    check(whole_result == pieces_result);
    check(whole.failed == pieces.failed && whole.done == pieces.done);
    auto same = [](const HeapText& a, const HeapText& b) {
        check(a.size() == b.size() && memcmp(a.c_str(), b.c_str(), a.size()) == 0);
    };
    same(whole.reply, pieces.reply);
    same(whole.reasoning, pieces.reasoning);
    same(whole.held, pieces.held);
    check(whole.split == pieces.split);
    if (!whole.failed) {
        check(stream_settle(&whole) == 1 && stream_settle(&pieces) == 1);
        check_invariants(whole);
        check(whole.held.size() == 0);
        same(whole.reply, pieces.reply);
        same(whole.reasoning, pieces.reasoning);
    }
    return 0;
}
