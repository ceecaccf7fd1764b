#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "TwException.h"
#include "TwObjectManager.h"
#include "TwRecord.h"
#include "TwVersion.h"

namespace {

std::string text(const TwVersion& v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

TEST(TwVersion, PrintsSixNumbersWithTheBuildDateLast) {
    EXPECT_EQ(text(TwVersion::getBuildVersion()), "4.1.2.8.0.20220301");
    EXPECT_EQ(TwVersion(1, 2, 3, 4, 5, 6).toString(), u"1.2.3.4.6.5");
    EXPECT_EQ(text(TwVersion()), "0.0.0.0.0.0");
}

TEST(TwVersion, OrderEqualityAndCompatibility) {
    const struct {
        TwVersion a, b;
        bool equal, less, compatible;
    } cases[] = {
        {TwVersion(5, 2, 0, 0), TwVersion(5, 9, 3, 1), false, true, true},
        {TwVersion(4, 9), TwVersion(5, 0), false, true, false},
        {TwVersion(1, 2, 3, 10), TwVersion(1, 2, 4, 0), false, true, true},
        {TwVersion(1, 2, 3, 4), TwVersion(1, 2, 3, 4), true, false, true},
        {TwVersion(1, 2, 3, 4, 20200101), TwVersion(1, 2, 3, 4, 20220301), true, false, true},
        {TwVersion(1, 2, 3, 4, 0, 1), TwVersion(1, 2, 3, 4, 0, 2), false, false, true},
        {TwVersion(1, 0, 0, 5), TwVersion(1, 0, 0, 4000000000u), false, true, true},
    };
    for (const auto& c : cases) {
        const std::string what = text(c.a) + " vs " + text(c.b);
        EXPECT_EQ(c.a == c.b, c.equal) << what;
        EXPECT_EQ(c.a < c.b, c.less) << what;
        EXPECT_FALSE(c.b < c.a && c.less) << what;
        EXPECT_EQ(c.a.isCompatibleWith(c.b), c.compatible) << what;
        EXPECT_EQ(c.a.isCompatible(c.b.getMajor(), c.b.getMinor()), c.compatible) << what;
    }
    EXPECT_FALSE(TwVersion(1, 2, 3, 4, 0, 2) < TwVersion(1, 2, 3, 4, 0, 1));
}

TEST(TwVersion, CopiesSetsAndStores) {
    TwVersion v;
    v.setVersion(TwVersion(1, 2, 3, 4, 20220301, 7));
    EXPECT_EQ(v.getBuildDate(), 20220301u);
    EXPECT_EQ(v.getExtra(), 7u);
    v.set(9, 8, 7, 6, 5, 4);
    EXPECT_EQ(v, TwVersion(9, 8, 7, 6, 0, 4));
    EXPECT_EQ(v.getBuildDate(), 5u);

    TwRecord r;
    TwVersion(5, 2, 1, 3000000000u, 20240229, 9).save(r);
    EXPECT_EQ(r.getObjectType().getTypePathText(), u"TwVersion");
    EXPECT_FALSE(r.findField("extra").isValid());
    TwVersion back(0, 0, 0, 0, 0, 42);
    back.load(r);
    EXPECT_EQ(text(back), "5.2.1.3000000000.42.20240229") << "extra is not stored: it keeps its value";

    std::unique_ptr<TwObject> created;
    TwObjectManager::instance().createObject(created, r);
    auto* made = dynamic_cast<TwVersion*>(created.get());
    ASSERT_NE(made, nullptr) << "registered as TwVersion";
    EXPECT_EQ(*made, TwVersion(5, 2, 1, 3000000000u));

    TwRecord partial;
    partial.set("major", uint8_t(1), 0);
    partial.set("minor", int32_t(2), 0);
    TwVersion failed;
    try {
        failed.load(partial);
        ADD_FAILURE() << "loaded";
    } catch (const TwRecordException& e) {
        EXPECT_EQ(e.getMessage(), u"exchange of minor failed with status 1");
    }
    EXPECT_EQ(failed.getMajor(), 1) << "the fields before the failing one are loaded";
}

TEST(TwVersion, IncompatibleVersionMessages) {
    const TwIncompatibleVersionException e(u"record", TwVersion(4, 9), TwVersion(5, 2));
    EXPECT_EQ(e.getMessage(), u"Incompatible version 4.9 for type record (requires compatibility with 5.2)");
    EXPECT_EQ(e.getClassName(), u"TwIncompatibleVersionException");
    EXPECT_EQ(e.getRequired(), TwVersion(5, 2));
    const TwIncompatibleVersionException t(u"text", TwVersion(3, 1));
    EXPECT_EQ(t.getMessage(), u"text");
    EXPECT_TRUE(t.getTypeName().empty());
    EXPECT_EQ(t.getRequired(), TwVersion());
}

}  // namespace
