// Redirect records: when a redirect is in force, its lifetimes and its record form.
#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "TwObjectManager.h"
#include "TwRecord.h"
#include "TwRedirectInfo.h"

namespace {

TEST(TwRedirectInfo, InForceOnlyWithHostAndPort) {
    for (int64_t ttl : {int64_t(-1), int64_t(0), int64_t(3600)}) {
        EXPECT_FALSE(TwRedirectInfo(u"", 443, ttl, true).isInForce()) << ttl;
        EXPECT_FALSE(TwRedirectInfo(u"pod2", 0, ttl, true).isInForce()) << ttl;
        EXPECT_FALSE(TwRedirectInfo(u"pod2", 0, ttl, true).holdAt(1000).isInForceAt(1000)) << ttl;
        EXPECT_TRUE(TwRedirectInfo(u"pod2", 443, ttl, true).isInForce()) << ttl;
    }
}

TEST(TwRedirectInfo, LifetimesOfHeldRedirects) {
    const int64_t t = 1700000000;
    // A ttl of 3600 held at t holds up to and including t + 3600.
    const TwRedirectInfo timed = TwRedirectInfo(u"pod2", 443, 3600, true).holdAt(t);
    EXPECT_EQ(timed.getTtl(), t + 3600);
    EXPECT_TRUE(timed.isInForceAt(t));
    EXPECT_TRUE(timed.isInForceAt(t + 3600));
    EXPECT_FALSE(timed.isInForceAt(t + 3601));
    EXPECT_FALSE(timed.isOneTime());

    // 0 holds until replaced; below 0 serves one connection.
    const TwRedirectInfo lasting = TwRedirectInfo(u"pod2", 443, 0, false).holdAt(t);
    EXPECT_EQ(lasting.getTtl(), 0);
    EXPECT_TRUE(lasting.isInForceAt(std::numeric_limits<int64_t>::max()));
    const TwRedirectInfo once = TwRedirectInfo(u"pod2", 443, -1, false).holdAt(t);
    EXPECT_EQ(once.getTtl(), -1);
    EXPECT_TRUE(once.isOneTime());
    EXPECT_TRUE(once.isInForceAt(t + 100000));

    // A peer's huge ttl does not wrap into the past.
    const TwRedirectInfo huge = TwRedirectInfo(u"pod2", 443, std::numeric_limits<int64_t>::max(), false).holdAt(t);
    EXPECT_TRUE(huge.isInForceAt(t + 1));
}

TEST(TwRedirectInfo, EqualityClearAndRecordForm) {
    const TwRedirectInfo a(u"pod2", 443, 60, true);
    EXPECT_NE(a, TwRedirectInfo(u"pod2", 443, 60, false));
    EXPECT_NE(a, TwRedirectInfo(u"POD2", 443, 60, true));
    TwRedirectInfo b;
    b = a;
    EXPECT_EQ(a, b);
    b.clear();
    EXPECT_EQ(b, TwRedirectInfo());

    TwRecord r;
    TwRedirectInfo copy(a);
    copy.save(r);
    EXPECT_EQ(r.getObjectType().getTypeName(), u"TwRedirectInfo");
    std::unique_ptr<TwObject> object;
    TwObjectManager::instance().createObject(object, r);
    auto* back = dynamic_cast<TwRedirectInfo*>(object.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(*back, a);

    // Every field is optional: an empty redirect writes none and an empty record loads as one.
    TwRecord empty;
    TwRedirectInfo none;
    none.save(empty);
    EXPECT_EQ(empty.fieldCount(), 0u);
    TwRedirectInfo loaded = a;
    loaded.load(empty);
    EXPECT_EQ(loaded, TwRedirectInfo());
}

}  // namespace
