#include "protocol/utf8.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

TEST(Utf8, AcceptsExactlyWellFormedText) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ASCII text", true},
        {"caf\xc3\xa9", true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
        {"\xef\xbf\xbf", true},       // U+FFFF, a noncharacter, is still well formed
        {"\xed\x9f\xbf", true},       // U+D7FF, just below the surrogates
        {"\xee\x80\x80", true},       // U+E000, just above them
        {"\xc0\x80", false},          // overlong NUL
        {"\xc1\xbf", false},          // overlong
        {"\xe0\x80\x80", false},      // overlong
        {"\xe0\x9f\xbf", false},      // overlong
        {"\xf0\x8f\xbf\xbf", false},  // overlong
        {"\xed\xa0\x80", false},      // U+D800
        {"\xed\xbf\xbf", false},      // U+DFFF
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\x80", false},          // lone continuation
        {"\xe2\x82", false},      // cut short
        {"\xe2\x28\xa1", false},  // bad continuation
        {"\xff", false},
        {"abcdefgh\xff", false},                  // after a whole ASCII word
        {"abcdefg\xc3\xa9 and more text", true},  // a sequence across the word boundary
        {"abcdefghijklmno\xf0\x9f\x98", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8_valid(c.bytes.data(), c.bytes.size()), c.valid) << c.bytes;
}

#ifdef _WIN32
// The stored-text rule is the platform's strict decoder; compare on many random byte strings biased
// toward the interesting lead and continuation bytes.
TEST(Utf8, AgreesWithTheStrictPlatformDecoder) {
    std::mt19937 random(20261215);
    const unsigned char pool[] = {'a',  0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf,
                                  0xe0, 0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf3, 0xf4, 0xf5, 0xff};
    for (int round = 0; round < 20000; ++round) {
        std::string bytes(1 + random() % 12, 'x');
        for (char& c : bytes)
            c = static_cast<char>(pool[random() % sizeof pool]);
        bool platform = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(),
                                            static_cast<int>(bytes.size()), nullptr, 0) > 0;
        ASSERT_EQ(utf8_valid(bytes.data(), bytes.size()), platform) << testing::PrintToString(bytes);
    }
}
#endif

std::u16string convert(const std::string& bytes, size_t capacity, bool* ok) {
    utf16_unit out[64];
    *ok = utf8_to_utf16(bytes.data(), bytes.size(), out, capacity);
    return std::u16string(out, out + std::char_traits<utf16_unit>::length(out));
}

TEST(Utf8, ConvertsToUtf16WithinCapacity) {
    struct Case {
        std::string bytes;
        size_t capacity;
        bool ok;
        std::u16string text;
    } cases[] = {
        {"", 1, true, u""},
        {"abc", 4, true, u"abc"},
        {"abc", 3, false, u""},  // no room for the terminator
        {"caf\xc3\xa9 \xe2\x82\xac", 7, true, u"caf\u00e9 \u20ac"},
        {"\xf0\x9f\x98\x80", 3, true, u"\U0001F600"},  // a surrogate pair
        {"\xf0\x9f\x98\x80", 2, false, u""},
        {"\xf4\x8f\xbf\xbf", 3, true, u"\U0010FFFF"},
        {"ok \xff", 64, false, u""},
        {"\xed\xa0\x80", 64, false, u""},
    };
    for (const Case& c : cases) {
        bool ok = false;
        std::u16string text = convert(c.bytes, c.capacity, &ok);
        EXPECT_EQ(ok, c.ok) << c.bytes;
        EXPECT_EQ(text, c.text) << c.bytes;
    }
    utf16_unit none[1] = {u'x'};
    EXPECT_FALSE(utf8_to_utf16("a", 1, none, 0));
}

}  // namespace
