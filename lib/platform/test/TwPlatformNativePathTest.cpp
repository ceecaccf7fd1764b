#include <gtest/gtest.h>

#include "TwPlatformNativePath.h"

namespace {

using TwPlatform::fromNativePath;
using TwPlatform::nativePath;

TEST(TwPlatformNativePath, RoundTripsAsUtf8) {
    struct Case {
        std::u16string text;
        std::string bytes;
    } cases[] = {
        {u"/home/u/a.txt", "/home/u/a.txt"},
        {u"/caf\u00e9/\u20ac", "/caf\xc3\xa9/\xe2\x82\xac"},
        // A pair is one character of four bytes, as other programs name such a file.
        {u"\U0001F600", "\xf0\x9f\x98\x80"},
        // A lone surrogate keeps its own three bytes and comes back unchanged.
        {std::u16string(1, char16_t(0xD83D)) + u"x", "\xed\xa0\xbdx"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nativePath(c.text), c.bytes);
        EXPECT_EQ(fromNativePath(c.bytes), c.text);
    }
}

TEST(TwPlatformNativePath, BytesThatAreNoUtf8BecomeReplacementCharacters) {
    EXPECT_EQ(fromNativePath(std::string("a\xff" "b")), u"a\uFFFDb");
    EXPECT_EQ(fromNativePath(std::string("\xc3")), u"\uFFFD");
    EXPECT_EQ(fromNativePath(std::string("\xc0\xaf")), u"\uFFFD\uFFFD");  // overlong "/"
    EXPECT_EQ(fromNativePath(std::string("\xe2\x82")), u"\uFFFD\uFFFD");
}

}  // namespace
