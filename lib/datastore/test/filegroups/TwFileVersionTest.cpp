#include <gtest/gtest.h>

#include "TwFileVersion.h"
#include "TwTestSupport.h"

namespace {

TEST(TwFileVersion, ParsesFileKeysWhole) {
    const struct {
        const char16_t* key;
        bool ok;
        uint32_t volume;
        uint64_t counter;
    } cases[] = {
        {u"!12_3456", true, 12, 3456},
        {u"!4294967295_18446744073709551615", true, 4294967295u, 18446744073709551615ull},
        {u"!5_010", true, 5, 10},
        {u"!4294967296_1", false, 0, 0},
        {u"!1_18446744073709551616", false, 0, 0},
        {u"", false, 0, 0},
        {u"12_34", false, 0, 0},
        {u"!", false, 0, 0},
        {u"!1234", false, 0, 0},
        {u"!12_", false, 0, 0},
        {u"!_34", false, 0, 0},
        {u"!12_34_56", false, 0, 0},
        {u"!12a_34", false, 0, 0},
        {u"!12_34x", false, 0, 0},
        // Signs and blanks: a formatted read would take "-1" as 2^64-1 and skip a blank.
        {u"!-1_3", false, 0, 0},
        {u"!7_-1", false, 0, 0},
        {u"!7_+1", false, 0, 0},
        {u"!7_ 1", false, 0, 0},
        {u"! 7_1", false, 0, 0},
        {u"!7_1 ", false, 0, 0},
        {u"!7_\uff11", false, 0, 0},  // a digit outside ASCII
    };
    twtest::LogCapture quiet("datastore.file.group", TW_LEVEL_ERROR);
    for (const auto& c : cases) {
        if (!c.ok) {
            try {
                TwFileVersion version{TwString(c.key)};
                ADD_FAILURE() << toUtf8(c.key) << " parsed";
            } catch (const TwFileKeyFormatException& e) {
                EXPECT_EQ(e.getMessage(), u"Bad file key: " + TwString(c.key));
                EXPECT_EQ(e.getClassName(), u"TwFileKeyFormatException");
            }
            continue;
        }
        const TwFileVersion version{TwString(c.key)};
        EXPECT_EQ(version.getVolumeId(), c.volume) << toUtf8(c.key);
        EXPECT_EQ(version.getCounter(), c.counter) << toUtf8(c.key);
    }
    TwString key = u"old";
    EXPECT_TRUE(makeFileKey(key, 12, 3456));
    EXPECT_EQ(key, u"!12_3456");
    EXPECT_TRUE(isFileKey(u"!x"));
    EXPECT_FALSE(isFileKey(u"delta"));
    EXPECT_FALSE(isFileKey(u""));
}

TEST(TwFileVersion, OrderWithinOneVolume) {
    const TwFileVersion a(TwString(u"!5_10")), b(TwString(u"!5_11")), c(TwString(u"!6_99"));
    EXPECT_TRUE(a.isNotNewerThan(a));
    EXPECT_TRUE(a.isNotNewerThan(b));
    EXPECT_FALSE(b.isNotNewerThan(a));
    EXPECT_FALSE(a.isNotNewerThan(c));
}

}  // namespace
