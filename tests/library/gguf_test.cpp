/*
 * Checks how a model entry is filled from GGUF metadata: which values are kept, what replaces a
 * missing or oversized one, and which files are refused. Test files are composed with GgufBuilder
 * and go through read(), which parses each one from memory and from a source and expects the same
 * outcome. Most tests are tables of cases. The limits are tested at their edges, with the last
 * accepted size beside the first that is refused or dropped.
 */
#include "app/library/gguf.h"
#include "tests/library/gguf_builder.h"
#include "tests/library/trickle_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Copies up to the first zero unit, so the field must be terminated; an empty field gives an empty
// string.
std::u16string text(const utf16_unit* units) {
    std::u16string out;
    for (; *units; ++units)
        out.push_back(static_cast<char16_t>(*units));
    return out;
}

std::basic_string<utf16_unit> units(std::u16string_view text) {
    return {text.begin(), text.end()};
}

const std::basic_string<utf16_unit> model_path = units(u"C:\\Models\\Llama_3.2-3B.Q4_K_M.gguf");

// The default initializer gives each Read its own value-initialized entry on the heap, and `ok`
// tells whether its fields mean anything.
struct Read {
    bool ok;
    std::unique_ptr<ModelEntry> entry = std::make_unique<ModelEntry>();
};

// Reads from memory and again through the trickling source; both must agree.
Read read(const std::string& bytes, const std::basic_string<utf16_unit>& path = model_path) {
    Read r;
    r.ok = gguf_read_memory(bytes.data(), bytes.size(), path.c_str(), r.entry.get());
    auto again = std::make_unique<ModelEntry>();
    TrickleSource trickle(bytes.data(), bytes.size(), 7);
    EXPECT_EQ(gguf_read_source(trickle, bytes.size(), path.c_str(), again.get()), r.ok);
    if (r.ok) {
        // Compares the raw bytes of both entries, so leftovers behind a string's terminator would
        // count as a difference too. After a failed read the entries are not compared.
        EXPECT_EQ(memcmp(again.get(), r.entry.get(), sizeof(ModelEntry)), 0);
    }
    return r;
}

TEST(GgufHeader, SmallestFiles) {
    std::string minimal = GgufBuilder().bytes();
    // The header alone: 4 bytes of magic, 4 of version, 8 of tensor count and 8 of pair count. One
    // byte less must fail, as checked below.
    ASSERT_EQ(minimal.size(), 24u);
    Read r = read(minimal);
    ASSERT_TRUE(r.ok);
    // Without a name in the metadata the file name serves: folder and ".gguf" go, underscores
    // become spaces, and the other dots and the hyphen stay.
    EXPECT_EQ(text(r.entry->name), u"Llama 3.2-3B.Q4 K M");
    EXPECT_EQ(text(r.entry->path), u"C:\\Models\\Llama_3.2-3B.Q4_K_M.gguf");
    EXPECT_EQ(r.entry->file_size, 24u);
    EXPECT_EQ(r.entry->file_type, gguf_file_type_absent);
    EXPECT_STREQ(gguf_file_type_label(r.entry->file_type), "Unspecified");
    EXPECT_EQ(text(r.entry->architecture), u"");
    EXPECT_EQ(r.entry->is_projector, 0);

    EXPECT_FALSE(read(minimal.substr(0, 23)).ok);
    EXPECT_FALSE(read("").ok);
}

TEST(GgufHeader, FixedHeaderBounds) {
    // Both counts are tested without the data they announce. A million tensors pass although the
    // file describes none, while a single announced pair that is not there fails.
    struct Case {
        const char* what;
        std::string bytes;
        bool ok;
    } cases[] = {
        {"version 2", GgufBuilder(2).bytes(), true},
        {"version 1", GgufBuilder(1).bytes(), false},
        {"version 4", GgufBuilder(4).bytes(), false},
        {"wrong magic", "GGML" + GgufBuilder().bytes().substr(4), false},
        {"1,000,000 tensors", GgufBuilder(3, 1000000).bytes(), true},
        {"1,000,001 tensors", GgufBuilder(3, 1000001).bytes(), false},
        {"100,001 pairs", GgufBuilder().pairs(100001).bytes(), false},
        {"pairs missing", GgufBuilder().pairs(1).bytes(), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read(c.bytes).ok, c.ok) << c.what;
}

TEST(GgufHeader, FactsFromTheMetadata) {
    // The pairs after the file type are there to be stepped over: arrays of strings and of 4-byte
    // values, then scalars of 4, 1 and 8 bytes. A wrong size for one of them would put the walk
    // out of step with the next key.
    Read r = read(GgufBuilder()
                      .string("general.architecture", "llama")
                      .string("general.name", "Llama 3.2 3B Instruct")
                      .string("general.size_label", "3B")
                      .u32("general.file_type", 15)
                      .u32("llama.context_length", 131072)
                      .strings("tokenizer.ggml.tokens", {"<s>", "</s>", "\xc3\xa9t\xc3\xa9", ""})
                      .scalars("tokenizer.ggml.token_type", gguf_int32, 4, 4)
                      .f32("llama.rope.freq_base", 500000.0f)
                      .boolean("tokenizer.ggml.add_bos_token", true)
                      .u64("general.parameter_count", 3212749888ull)
                      .bytes());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(text(r.entry->name), u"Llama 3.2 3B Instruct");
    EXPECT_EQ(text(r.entry->architecture), u"llama");
    EXPECT_EQ(text(r.entry->size_label), u"3B");
    EXPECT_EQ(r.entry->file_type, 15u);
    EXPECT_STREQ(gguf_file_type_label(r.entry->file_type), "Q4_K_M");
    EXPECT_EQ(r.entry->is_projector, 0);
}

TEST(GgufHeader, FileTypeMustBeUint32) {
    // The last uint32 value wins, and a value of another type is passed over without clearing an
    // earlier one: 7 then an int32 2 stays 7.
    struct Case {
        GgufBuilder file;
        uint32_t file_type;
    } cases[] = {
        {GgufBuilder().i32("general.file_type", 15), gguf_file_type_absent},
        {GgufBuilder().u32("general.file_type", 7), 7},
        {GgufBuilder().u32("general.file_type", 7).u32("general.file_type", 2), 2},
        {GgufBuilder().u32("general.file_type", 7).i32("general.file_type", 2), 7},
    };
    for (const Case& c : cases) {
        Read r = read(c.file.bytes());
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.entry->file_type, c.file_type);
    }
}

TEST(GgufHeader, FileTypeLabels) {
    // The index is the file type number, so the order must not change: 15 is "Q4_K_M" and 32, the
    // last, is "BF16". Numbers 4 to 6 share the label "Legacy".
    const char* expected[] = {"F32",    "F16",    "Q4_0",    "Q4_1",   "Legacy", "Legacy",  "Legacy",
                              "Q8_0",   "Q5_0",   "Q5_1",    "Q2_K",   "Q3_K_S", "Q3_K_M",  "Q3_K_L",
                              "Q4_K_S", "Q4_K_M", "Q5_K_S",  "Q5_K_M", "Q6_K",   "IQ2_XXS", "IQ2_XS",
                              "Q2_K_S", "IQ3_XS", "IQ3_XXS", "IQ1_S",  "IQ4_NL", "IQ3_S",   "IQ3_M",
                              "IQ2_S",  "IQ2_M",  "IQ4_XS",  "IQ1_M",  "BF16"};
    for (uint32_t i = 0; i < std::size(expected); ++i)
        EXPECT_STREQ(gguf_file_type_label(i), expected[i]) << i;
    // 33 is the first number past the table; the absent marker takes the same label.
    for (uint32_t other : {33u, 1000u, 0xFFFFFFFEu, gguf_file_type_absent})
        EXPECT_STREQ(gguf_file_type_label(other), "Unspecified") << other;
}

TEST(GgufHeader, ProjectorCompanions) {
    // Either key can mark a projector, and the whole value must match: "clip2" and "mmproj2" do
    // not count.
    struct Case {
        GgufBuilder file;
        int32_t projector;
    } cases[] = {
        {GgufBuilder().string("general.architecture", "clip"), 1},
        {GgufBuilder().string("general.type", "mmproj"), 1},
        {GgufBuilder().string("general.type", "mmproj2"), 0},
        {GgufBuilder().string("general.architecture", "clip2"), 0},
        {GgufBuilder().string("general.type", "model"), 0},
        // Once marked, a later key does not unmark it.
        {GgufBuilder().string("general.type", "mmproj").string("general.type", "model"), 1},
    };
    for (const Case& c : cases) {
        Read r = read(c.file.bytes());
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.entry->is_projector, c.projector);
    }
}

TEST(GgufHeader, NameFallbacks) {
    std::string emoji;
    for (int i = 0; i < 127; ++i)
        emoji += "\xf0\x9f\x98\x80";  // 254 units, 255 with the terminator
    // The name comes from general.name, else general.basename, else the file name. A name fits up
    // to 255 UTF-16 units, which leaves one for the terminator, so 256 letters fall through to the
    // next choice. The extension is dropped in upper case too, but only at the very end of the
    // path.
    struct Case {
        const char* what;
        GgufBuilder file;
        std::u16string path;
        std::u16string name;
    } cases[] = {
        {"name", GgufBuilder().string("general.name", "Qwen2.5 7B").string("general.basename", "Qwen2.5"),
         u"C:\\m\\q.gguf", u"Qwen2.5 7B"},
        {"name of 300 characters, basename",
         GgufBuilder().string("general.name", std::string(300, 'n')).string("general.basename", "Qwen2.5"),
         u"C:\\m\\q.gguf", u"Qwen2.5"},
        {"name of 300 characters, no basename", GgufBuilder().string("general.name", std::string(300, 'n')),
         u"C:\\m\\My_Model-Q4_K_M.GGUF", u"My Model-Q4 K M"},
        {"name of 255 characters", GgufBuilder().string("general.name", std::string(255, 'n')),
         u"C:\\m\\q.gguf", std::u16string(255, u'n')},
        {"name of 256 characters", GgufBuilder().string("general.name", std::string(256, 'n')),
         u"C:\\m\\q.gguf", u"q"},
        {"name of 127 emoji", GgufBuilder().string("general.name", emoji), u"C:\\m\\q.gguf",
         [&] {
             // Each emoji is a surrogate pair, so the expected text is built by appending; the
             // repeating constructor of u16string takes a single unit. The 128th emoji would make
             // 256 units, one too many.
             std::u16string s;
             for (int i = 0; i < 127; ++i)
                 s += u"\U0001F600";
             return s;
         }()},
        {"name of 128 emoji", GgufBuilder().string("general.name", emoji + "\xf0\x9f\x98\x80"),
         u"C:\\m\\q.gguf", u"q"},
        {"invalid UTF-8 name", GgufBuilder().string("general.name", "bad \xff"), u"C:\\m\\x_y.gguf", u"x y"},
        {"name of 1024 bytes is taken as empty", GgufBuilder().string("general.name", std::string(1024, 'n')),
         u"C:\\m\\q.gguf", u"q"},
        {"basename of 256 bytes is not kept", GgufBuilder().string("general.basename", std::string(256, 'b')),
         u"C:\\m\\q.gguf", u"q"},
        {"an unkept basename leaves the kept one",
         GgufBuilder().string("general.basename", "First").string("general.basename", std::string(300, 'b')),
         u"C:\\m\\q.gguf", u"First"},
        {"a later name replaces", GgufBuilder().string("general.name", "One").string("general.name", "Two"),
         u"C:\\m\\q.gguf", u"Two"},
        {"a name of another type is skipped", GgufBuilder().u32("general.name", 5), u"C:\\m\\q.gguf", u"q"},
        {"no backslash", GgufBuilder(), u"plain_name.gguf", u"plain name"},
        {"other extension kept", GgufBuilder(), u"C:\\m\\model.bin", u"model.bin"},
        {"only the last dot counts", GgufBuilder(), u"C:\\m\\a.gguf.part", u"a.gguf.part"},
    };
    for (const Case& c : cases) {
        Read r = read(c.file.bytes(), units(c.path));
        // Stops the test at the first failed read, since the name of a failed entry proves
        // nothing.
        ASSERT_TRUE(r.ok) << c.what;
        EXPECT_EQ(text(r.entry->name), c.name) << c.what;
    }
}

TEST(GgufHeader, ArchitectureAndSizeLabelMustFit) {
    // 79 and 39 characters are the longest that fit; 80 and 40 are dropped whole, not cut short.
    Read fits = read(GgufBuilder()
                         .string("general.architecture", std::string(79, 'a'))
                         .string("general.size_label", std::string(39, 's'))
                         .bytes());
    ASSERT_TRUE(fits.ok);
    EXPECT_EQ(text(fits.entry->architecture).size(), 79u);
    EXPECT_EQ(text(fits.entry->size_label).size(), 39u);
    // The first architecture would fit, but the oversized second one clears it. A basename behaves
    // differently: there the kept one survives, as NameFallbacks shows.
    Read too_long = read(GgufBuilder()
                             .string("general.architecture", "llama")
                             .string("general.architecture", std::string(80, 'a'))
                             .string("general.size_label", std::string(40, 's'))
                             .bytes());
    ASSERT_TRUE(too_long.ok);
    EXPECT_EQ(text(too_long.entry->architecture), u"");
    EXPECT_EQ(text(too_long.entry->size_label), u"");
}

TEST(GgufHeader, LongKeysAndSkippedValuesKeepTheWalkGoing) {
    // Each odd pair comes before one whose value is checked, so a wrong step over it would show.
    // The long keys must be passed over with their values, the empty array takes no element bytes,
    // and a million elements is still within the limit. The architecture has a float64 type, so
    // its 8 bytes are skipped and the field stays empty.
    Read r = read(GgufBuilder()
                      .string(std::string(200, 'k'), "its value")
                      .strings(std::string(128, 'k'), {"a", "b"})
                      .string("general.name", "After")
                      .scalars("empty", gguf_uint8, 0, 1)
                      .scalars("bytes", gguf_uint8, 1000000, 1)
                      .pair("general.architecture", gguf_float64, std::string(8, '\x01'))
                      .string("general.size_label", "8B")
                      .bytes());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(text(r.entry->name), u"After");
    EXPECT_EQ(text(r.entry->size_label), u"8B");
    EXPECT_EQ(text(r.entry->architecture), u"");
}

TEST(GgufHeader, DamagedFilesFail) {
    // A length word of 1000 with at most one byte behind it, used for a value and for a key.
    std::string length_beyond;
    GgufBuilder::append(&length_beyond, 1000, 8);
    // The array literals hold the element type in 4 bytes and the count in 8, lowest byte first:
    // 41 42 0F is 0x0F4241, or 1,000,001. Their length is passed because they contain NULs, at
    // which a plain literal would end. Type 13 is the first past gguf_float64 and is refused as an
    // element type even with no elements. The "Whole" file has 24 + 24 + 8 + 5 = 61 bytes, so
    // cutting it at 60 loses just the last letter.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"string length beyond the budget",
         GgufBuilder().pair("general.name", gguf_string, length_beyond + "x").bytes()},
        {"key length beyond the budget", GgufBuilder().pairs(1).raw(length_beyond).bytes()},
        {"array of arrays",
         GgufBuilder().pair("nested", gguf_array, std::string("\x09\0\0\0\1\0\0\0\0\0\0\0", 12)).bytes()},
        {"value type 13", GgufBuilder().pair("odd", 13, "").bytes()},
        {"element type 13",
         GgufBuilder().pair("odd", gguf_array, std::string("\x0d\0\0\0\0\0\0\0\0\0\0\0", 12)).bytes()},
        {"1,000,001 elements",
         GgufBuilder().pair("many", gguf_array, std::string("\0\0\0\0\x41\x42\x0f\0\0\0\0\0", 12)).bytes()},
        {"NUL inside a key", GgufBuilder().string(std::string("gen\0eral", 8), "x").bytes()},
        {"NUL inside a kept value", GgufBuilder().string("general.name", std::string("a\0b", 3)).bytes()},
        {"cut inside a value", GgufBuilder().string("general.name", "Whole").bytes().substr(0, 60)},
        {"cut inside an array", GgufBuilder().scalars("t", gguf_int32, 100, 4).bytes().substr(0, 200)},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(read(c.bytes).ok) << c.what;

    // A NUL inside a value that is only skipped does no harm.
    EXPECT_TRUE(read(GgufBuilder().string("general.description", std::string("a\0b", 3)).bytes()).ok);
}

TEST(GgufHeader, WalkStopsAt64MiB) {
    // Eight arrays of 1,000,000 eight-byte values: 64,000,000 bytes of metadata, under 64 MiB.
    GgufBuilder within;
    // Keys, types and counts add only 30 bytes per array, so the name that follows is still well
    // below 67,108,864 bytes.
    for (int i = 0; i < 8; ++i)
        within.scalars("block" + std::to_string(i), gguf_uint64, 1000000, 8);
    within.string("general.name", "Reached");
    std::string bytes = within.bytes();
    ASSERT_LT(bytes.size(), 64u << 20);
    bytes.resize((64u << 20) + 4096, '\0');  // tensor data follows, never read
    Read ok = read(bytes);
    ASSERT_TRUE(ok.ok);
    EXPECT_EQ(text(ok.entry->name), u"Reached");
    // The recorded size is that of the whole file, not of the part that was walked.
    EXPECT_EQ(ok.entry->file_size, bytes.size());

    // The copy takes over the pairs and their count. The new array adds 3,200,000 bytes and ends
    // above 67,200,000, past the limit. It lies whole inside the file, so the failure comes from
    // the limit and not from missing bytes.
    GgufBuilder beyond = within;
    beyond.scalars("more", gguf_uint64, 400000, 8);  // runs past 64 MiB
    std::string past = beyond.bytes();
    past.resize(past.size() + 4096, '\0');
    EXPECT_FALSE(read(past).ok);
}

TEST(GgufHeader, LongPathsFail) {
    // 259 units and a terminator make 260; one more unit is refused, not cut, even though the file
    // itself is valid.
    std::basic_string<utf16_unit> longest(259, u'p'), too_long(260, u'p');
    EXPECT_TRUE(read(GgufBuilder().bytes(), longest).ok);
    EXPECT_FALSE(read(GgufBuilder().bytes(), too_long).ok);
}

}  // namespace
