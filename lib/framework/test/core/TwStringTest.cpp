#include <gtest/gtest.h>

#include "TwRuntime.h"
#include "TwString.h"

namespace {

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b)
        s.push_back(static_cast<char>(c));
    return s;
}

TEST(TwUtf8, EncodesEachUnitOnItsOwn) {
    // U+1F600 held as two UTF-16 units gives two three-byte sequences and reads back the same.
    TwString smile = u"\U0001F600";
    ASSERT_EQ(smile.size(), 2u);
    EXPECT_EQ(toUtf8(smile), bytes({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}));
    EXPECT_EQ(fromUtf8(bytes({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80})), smile);
    EXPECT_EQ(toUtf8(u"a\u00e9\u20ac"), bytes({'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC}));
}

TEST(TwUtf8, SystemTextCombinesSurrogatePairs) {
    EXPECT_EQ(toSystemUtf8(u"a\U0001F600b"), bytes({'a', 0xF0, 0x9F, 0x98, 0x80, 'b'}));
    EXPECT_EQ(fromUtf8(toSystemUtf8(u"\U0001F600")), u"\U0001F600");
    // A lone surrogate keeps its three-byte form; an unpaired low half too.
    EXPECT_EQ(toSystemUtf8(TwString(1, char16_t(0xD83D))), bytes({0xED, 0xA0, 0xBD}));
    EXPECT_EQ(toSystemUtf8(TwString(1, char16_t(0xDE00)) + u"x"), bytes({0xED, 0xB8, 0x80, 'x'}));
}

TEST(TwUtf8, UnitLengths) {
    const std::pair<char16_t, int> cases[] = {{0x7F, 1}, {0x80, 2}, {0x7FF, 2}, {0x800, 3}, {0xD83D, 3}};
    for (auto& c : cases) {
        EXPECT_EQ(utf8CharLength(c.first), c.second) << c.first;
        char buf[4];
        EXPECT_EQ(encodeUtf8Char(c.first, buf), c.second);
    }
    char buf[4];
    EXPECT_EQ(encodeUtf8Char(0x10FFFF, buf), 4);
    EXPECT_EQ(encodeUtf8Char(0x110000, buf), 0);
}

TEST(TwUtf8, DecodesOutsideText) {
    struct Case {
        std::string in;
        TwString out;
    } cases[] = {
        {bytes({0xF0, 0x9F, 0x98, 0x80}), u"\U0001F600"},      // four bytes: a surrogate pair
        {bytes({'a', 0xC0, 0x80, 'b'}), u"a\uFFFDb"},          // overlong NUL
        {bytes({0xE0, 0x81, 0x81}), u"\uFFFD"},                // overlong three-byte form
        {bytes({'x', 0xF8, 'y'}), u"x\uFFFDy"},                // invalid lead byte
        {bytes({0x80, 'z'}), u"\uFFFDz"},                      // lone continuation byte
        {bytes({0xE2, 0x82, 'q'}), u"\uFFFDq"},                // broken sequence
        {bytes({0xF4, 0x90, 0x80, 0x80}), u"\uFFFD"},          // beyond U+10FFFF
        {bytes({0xE2, 0x82}), u"\uFFFD"},                      // truncated at the end
    };
    for (auto& c : cases)
        EXPECT_EQ(fromUtf8(c.in), c.out);
}

TEST(TwUtf8, DecodeStopsAtNul) {
    TwString out;
    decodeUtf8("ab\0cd", 5, out);
    EXPECT_EQ(out, u"ab");
    decodeUtf8(bytes({0xE2, 0x00, 'c'}).c_str(), out);
    EXPECT_EQ(out, u"\uFFFD");
}

TEST(TwRuntime, SuperFastHash) {
    EXPECT_EQ(superFastHash("", 0), 0u);
    // Tail bytes are taken unsigned: a high tail byte must change the hash.
    const unsigned char a[] = {1, 2, 3, 4, 0x80};
    const unsigned char b[] = {1, 2, 3, 4, 0x00};
    EXPECT_NE(superFastHash(a, 5), superFastHash(b, 5));
    // Values computed independently from the published algorithm (tail bytes unsigned).
    EXPECT_EQ(superFastHash("abcd", 4), 0xdad8b8dbu);
    EXPECT_EQ(superFastHash("hello world", 11), 0xa68c6882u);
    EXPECT_EQ(superFastHash(a, 5), 0xe277d092u);
    EXPECT_EQ(superFastHash("a", 1), 0x115ea782u);
}

}  // namespace
