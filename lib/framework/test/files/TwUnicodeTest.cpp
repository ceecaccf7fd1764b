#include <gtest/gtest.h>

#include <unicode/unistr.h>
#include <unicode/unorm2.h>

#include "TwTestSupport.h"
#include "TwUnicode.h"

using twtest::LogCapture;

namespace {

const TwString kComposed = u"caf\u00e9";
const TwString kDecomposed = u"cafe\u0301";

TEST(TwUnicode, NormalizesBothWays) {
    TwString out;
    TwUnicode::normalize(kDecomposed.data(), static_cast<int32_t>(kDecomposed.size()), out, false);
    EXPECT_EQ(out, kComposed);
    TwUnicode::normalize(kComposed.data(), static_cast<int32_t>(kComposed.size()), out, true);
    EXPECT_EQ(out, kDecomposed);

    TwString inPlace = kDecomposed;
    TwUnicode::normalizeInPlace(inPlace, false);
    EXPECT_EQ(inPlace, kComposed);

    EXPECT_TRUE(TwUnicode::isNormalized(kComposed, false));
    EXPECT_FALSE(TwUnicode::isNormalized(kComposed, true));
    EXPECT_TRUE(TwUnicode::isNormalized(kDecomposed, true));
    EXPECT_FALSE(TwUnicode::isNormalized(kDecomposed, false));
    for (bool decompose : {false, true})
        EXPECT_TRUE(TwUnicode::isNormalized(u"plain ascii.txt", decompose));
}

TEST(TwUnicode, ComparesCanonicalEquivalents) {
    EXPECT_EQ(TwUnicode::compare(u"\u00e9", u"e\u0301"), 0);
    EXPECT_EQ(TwUnicode::compare(kComposed, kDecomposed), 0);
    EXPECT_NE(TwUnicode::compare(u"a", u"A"), 0);
    EXPECT_LT(TwUnicode::compare(u"a", u"b"), 0);
    EXPECT_GT(TwUnicode::compare(u"b\u00e9", u"a"), 0);

    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString a(u"\u00c5"), b(u"A\u030a");
    EXPECT_EQ(TwUnicode::compareWithOptions(a, b, 0, status), 0);
    EXPECT_TRUE(U_SUCCESS(status));
    EXPECT_EQ(TwUnicode::compareWithOptions(icu::UnicodeString(u"x"), icu::UnicodeString(u"X"),
                                            U_COMPARE_IGNORE_CASE, status),
              0);

    TwString copied;
    TwUnicode::toWString(a, copied);
    EXPECT_EQ(copied, u"\u00c5");
    icu::UnicodeString bogus;
    bogus.setToBogus();
    TwUnicode::toWString(bogus, copied);
    EXPECT_TRUE(copied.empty());
}

TEST(TwUnicode, FailedNormalizationKeepsTextAndLogs) {
    LogCapture log("framework.unicode");
    // A length below -1 is no valid text: ICU rejects it and nothing is taken from it.
    TwString out = u"kept";
    const TwString src = u"abc";
    TwUnicode::normalize(src.data(), -7, out, false);
    EXPECT_EQ(out, u"");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("normalize \"\" failed with 1: U_ILLEGAL_ARGUMENT_ERROR"), std::string::npos)
        << log.lines()[0];

    // The text in place is left as it is.
    TwString same = u"x\u0301";
    TwUnicode::normalize(same.data(), -7, same, false);
    EXPECT_EQ(same, u"x\u0301");
}

}  // namespace
