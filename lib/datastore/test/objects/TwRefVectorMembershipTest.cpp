// The membership record: its map key, null test and stored form.
#include <gtest/gtest.h>

#include <string>

#include "TwException.h"
#include "TwRecord.h"
#include "TwRefVectorMembership.h"
#include "TwTestSupport.h"
#include "TwRecordTestSupport.h"

namespace {

using twtest::loadError;

// The three required fields, leaving out one and giving another the wrong type when named.
TwRecord requiredOnly(const std::string& without = "", const std::string& mistyped = "") {
    TwRecord r;
    const uint8_t keep = TwRecordField::KEEP_FLAGS;
    if (without != "vn")
        r.set("vn", TwString(u"items"), keep);
    if (without != "vp")
        r.set("vp", TwPath(u"/tw/7/box"), keep);
    if (without != "rank")
        r.set("rank", int32_t(1024), keep);
    if (!mistyped.empty())
        r.set(mistyped.c_str(), true, keep);
    return r;
}

TEST(TwRefVectorMembership, MapKeyAndNull) {
    TwRefVectorMembership m;
    EXPECT_TRUE(m.isNull());
    EXPECT_EQ(m.getRank(), 0u);
    EXPECT_EQ(m.getMapKey(), u"$");

    TwRefVectorMembership named;
    named.setVectorName(u"items");
    EXPECT_FALSE(named.isNull());
    TwRefVectorMembership owned;
    owned.setVectorPath(TwPath(u"/tw/7/box"));
    EXPECT_FALSE(owned.isNull());

    TwRefVectorMembership full(TwPath(u"/tw/7/box"), u"items", 3);
    EXPECT_EQ(full.getMapKey(), u"items$/tw/7/box");
    full.setSingleEntry(true);
    EXPECT_EQ(full.getMapKey(), u"items");
    EXPECT_FALSE(full.isRemoved());
    EXPECT_FALSE(full.isOrphan());
    EXPECT_EQ(full.getAddedChangeId(), 0);
}

TEST(TwRefVectorMembership, OptionalFieldsLoadAsFalseAndZero) {
    TwRefVectorMembership m(TwPath(u"/x"), u"old", 9);
    m.setRemoved(true);
    m.setOrphan(true);
    m.setSingleEntry(true);
    m.setRemovedChangeId(4);
    m.setAddedChangeId(5);
    m.setAddedTime(6);
    m.load(requiredOnly());
    EXPECT_EQ(m.getVectorName(), u"items");
    EXPECT_EQ(m.getVectorPath().getText(), u"/tw/7/box");
    EXPECT_EQ(m.getRank(), 1024u);
    EXPECT_FALSE(m.isRemoved());
    EXPECT_FALSE(m.isSingleEntry());
    EXPECT_FALSE(m.isOrphan());
    EXPECT_EQ(m.getRemovedChangeId(), 0);
    EXPECT_EQ(m.getAddedChangeId(), 0);
    EXPECT_EQ(m.getAddedTime(), 0);
}

TEST(TwRefVectorMembership, RequiredFields) {
    twtest::LogCapture quiet("framework.record_exchange");
    for (const std::string name : {"vn", "vp", "rank"}) {
        TwRefVectorMembership m;
        EXPECT_EQ(loadError(m, requiredOnly(name)), u"exchange of " + fromUtf8(name) + u" failed with status 2");
        EXPECT_EQ(loadError(m, requiredOnly("", name)), u"exchange of " + fromUtf8(name) + u" failed with status 1");
    }
}

TEST(TwRefVectorMembership, RoundTripKeepsEveryField) {
    TwRefVectorMembership m(TwPath(u"/tw/7/box"), u"items", 4294967295u);
    m.setRemoved(true);
    m.setRemovedChangeId(11);
    m.setAddedChangeId(12);
    m.setAddedTime(1700000000);
    m.setSingleEntry(true);
    m.setOrphan(true);
    TwRecord r;
    m.save(r);
    EXPECT_EQ(r.getObjectType().getTypePathText(), u"TwRefVectorMembership");
    int32_t storedRank = 0;
    EXPECT_EQ(r.get("rank", storedRank), 0) << "the rank is a signed integer field";
    EXPECT_EQ(storedRank, -1);

    TwRefVectorMembership back;
    back.load(r);
    EXPECT_EQ(back.getVectorName(), u"items");
    EXPECT_EQ(back.getVectorPath().getText(), u"/tw/7/box");
    EXPECT_EQ(back.getRank(), 4294967295u);
    EXPECT_TRUE(back.isRemoved());
    EXPECT_EQ(back.getRemovedChangeId(), 11);
    EXPECT_EQ(back.getAddedChangeId(), 12);
    EXPECT_EQ(back.getAddedTime(), 1700000000);
    EXPECT_TRUE(back.isSingleEntry());
    EXPECT_TRUE(back.isOrphan());
}

}  // namespace
