#include <gtest/gtest.h>

#include "TwObject.h"
#include "TwRecord.h"
#include "TwRecordExchange.h"
#include "TwShareableViaWebLink.h"
#include "TwUser.h"
#include "TwWebLinkInfo.h"

namespace {

// The smallest owner of a web link.
class Shared : public TwObject, public TwShareableViaWebLink {
public:
    void exchange(TwRecordExchange& ex) override {
        TwObject::exchange(ex);
        exchangeWebLink(ex);
    }
};

}  // namespace

TEST(TwShareableViaWebLink, TheInfoRoundTripsAndAMissingFieldClearsIt) {
    Shared out;
    out.setWebLinkInfo(new TwWebLinkInfo(1900000000, true));
    out.getWebLinkInfo()->setAccessCount(3);
    TwRecord stored;
    stored.setObjectType(TwObjectType(u"TwShared"));
    out.save(stored);
    TwRecord nested;
    ASSERT_TRUE(TwShareableViaWebLink::readWebLinkRecord(stored, nested));

    Shared in;
    in.load(stored);
    ASSERT_NE(nullptr, in.getWebLinkInfo());
    EXPECT_EQ(3u, in.getWebLinkInfo()->getAccessCount());
    EXPECT_EQ(1900000000, in.getWebLinkInfo()->getExpiry());
    EXPECT_TRUE(in.getWebLinkInfo()->isNotifyEnabled());

    in.load(TwRecord());
    EXPECT_EQ(nullptr, in.getWebLinkInfo());
    EXPECT_EQ(nullptr, in.getWebLink());
    // Nothing to write: no field appears.
    TwRecord plain;
    plain.setObjectType(TwObjectType(u"TwShared"));
    in.save(plain);
    EXPECT_FALSE(plain.findField("wl").isValid());
}

TEST(TwShareableViaWebLink, ANestedRecordOfAnotherTypeGivesNoInfo) {
    TwRecord stored;
    TwUser other;
    TwShareableViaWebLink::writeWebLinkRecord(stored, other);
    Shared in;
    in.load(stored);
    EXPECT_EQ(nullptr, in.getWebLinkInfo());
}

TEST(TwShareableViaWebLink, SettingTheHeldInfoAgainKeepsIt) {
    Shared s;
    auto* info = new TwWebLinkInfo(5, false);
    s.setWebLinkInfo(info);
    s.setWebLinkInfo(info);
    EXPECT_EQ(info, s.getWebLinkInfo());
    EXPECT_EQ(5, s.getWebLinkInfo()->getExpiry());
}
