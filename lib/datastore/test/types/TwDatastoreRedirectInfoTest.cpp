// The stored redirect: its well-known id, client-local flags and the "redirect" field.
#include <gtest/gtest.h>

#include <memory>

#include "TwDatastoreRedirectInfo.h"
#include "TwRecordTestSupport.h"
#include "TwTestSupport.h"

namespace {

using twtest::sub;

TEST(TwDatastoreRedirectInfo, NewObjectIsLocalAtTheWellKnownId) {
    // Under the root bucket's working id (/tw/1 unless configured otherwise).
    const TwString expected = TwDsIdManager::instance().getRootWorkingDsId().getText() + u"/redirect_info";
    twtest::LogCapture log("datastore.dsid_manager", TW_LEVEL_DEBUG2);
    TwDatastoreRedirectInfo info;
    EXPECT_EQ(info.getPath().getText(), expected);
    EXPECT_TRUE(info.getPath().isValid());
    EXPECT_TRUE(log.contains("Redirect Info DsId: " + toUtf8(expected))) << log.all();
    EXPECT_EQ(info.getFlags(), 12u);
    EXPECT_EQ(info.getRedirect(), TwRedirectInfo());
    EXPECT_EQ(info.getObjectType().getTypePathText(), u"TwDatastoreRedirectInfo.TwDatastoreObject");

    TwRecord* r = info.getRecord(true);
    EXPECT_TRUE(TwDatastoreObject::isLocalObjectRecord(*r));
    EXPECT_FALSE(r->findField("redirect").isValid()) << "an empty redirect is not written";
    auto back = TwDatastoreObject::createFromRecord(r);
    auto* typed = dynamic_cast<TwDatastoreRedirectInfo*>(back.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->getRedirect(), TwRedirectInfo());
}

TEST(TwDatastoreRedirectInfo, RoundTripAndEmptying) {
    TwDatastoreRedirectInfo info;
    info.setRedirect(TwRedirectInfo(u"relay.example", 443, -1, true));
    TwRecord* r = info.getRecord(true);
    ASSERT_TRUE(r->findField("redirect").isValid());
    EXPECT_EQ(r->findField("redirect").flags(), TwRecordField::LOCAL);
    const TwRecord nested = sub(*r, "redirect");
    TwString host;
    EXPECT_EQ(nested.get("host", host), 0);
    EXPECT_EQ(host, u"relay.example");

    auto back = TwDatastoreObject::createFromRecord(r);
    auto* typed = dynamic_cast<TwDatastoreRedirectInfo*>(back.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(*typed, info);
    EXPECT_EQ(typed->getRedirect().getPort(), 443);
    EXPECT_EQ(typed->getRedirect().getTtl(), -1);
    EXPECT_TRUE(typed->getRedirect().getSsl());

    // Once written, an empty redirect is written over the old one.
    info.getRedirect().clear();
    info.refreshRecord();
    TwDatastoreRedirectInfo reloaded;
    reloaded.load(*info.getRecord(false));
    EXPECT_EQ(reloaded.getRedirect(), TwRedirectInfo());
}

TEST(TwDatastoreRedirectInfo, UnreadableRedirectLoadsEmpty) {
    TwDatastoreRedirectInfo info;
    TwRecord r = *info.getRecord(true);
    r.set("redirect", TwString(u"not a record"), TwRecordField::LOCAL);
    TwDatastoreRedirectInfo loaded;
    loaded.setRedirect(TwRedirectInfo(u"h", 1, 0, false));
    loaded.load(r);
    EXPECT_EQ(loaded.getRedirect(), TwRedirectInfo());
}

TEST(TwDatastoreRedirectInfo, EqualityAndAssignmentConcernTheRedirect) {
    TwDatastoreRedirectInfo a, b;
    a.setRedirect(TwRedirectInfo(u"h", 80, 0, false));
    b.setRedirect(TwRedirectInfo(u"h", 80, 0, true));
    EXPECT_NE(a, b) << "only the TLS flag differs";
    b.setPath(TwDsId(u"/tw/5/other"));
    b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(b.getPath().getText(), u"/tw/5/other") << "the id stays";
}

}  // namespace
