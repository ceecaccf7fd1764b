// Sessions bound to a fixed volume: saves and queries forward to the volume with the session's
// token, and volume failures come back as status 3.
#include <gtest/gtest.h>

#include "TwDatastoreObject.h"
#include "TwDatastoreSession.h"
#include "TwQuery.h"
#include "TwTask.h"
#include "TwTestSupport.h"
#include "TwTestVolume.h"

namespace {

std::unique_ptr<TwDatastoreObject> object(const char16_t* path, const char16_t* name) {
    auto o = std::make_unique<TwDatastoreObject>();
    o->setPath(TwDsId(path));
    o->setName(name);
    return o;
}

TwAuthToken token(uint32_t user) { return TwAuthToken(u"d", u"ann", user, 0, u"127.0.0.1", u"test"); }

TEST(TwDatastoreSession, SavesGoToTheFixedVolumeWithTheToken) {
    twtest::TestVolume volume;
    TwDatastoreSession session(&volume, TwThreadTaskManager::instance(), TwPath(u"/tw/5"));
    EXPECT_FALSE(session.isOpen());
    session.open(token(42), 9);
    EXPECT_TRUE(session.isOpen());
    EXPECT_EQ(session.getAuthToken().getUserId(), 42u);
    EXPECT_EQ(session.getFixedVolume(), &volume);

    auto o = object(u"/tw/5/abc", u"Holiday");
    EXPECT_EQ(session.saveObject(*o, 0x08), 0);
    EXPECT_EQ(volume.saves("/tw/5/abc"), 1);
    EXPECT_EQ(volume.lastUser(), 42u);
    EXPECT_EQ(volume.lastFlags(), 0x08u);
    EXPECT_EQ(TwDatastoreObject::nameOf(*volume.record("/tw/5/abc")), u"Holiday");

    // A record without a path is saved under the base path, which it keeps.
    TwRecord r = *object(u"", u"Root")->getRecord(true);
    EXPECT_EQ(session.saveRecord(r, 0), 0);
    EXPECT_EQ(TwDatastoreObject::pathOf(r).getText(), u"/tw/5");
    EXPECT_EQ(volume.saves("/tw/5"), 1);

    EXPECT_EQ(session.makeAbsolute(TwPath(u"abc")).getText(), u"/tw/5/abc");
    EXPECT_EQ(session.makeAbsolute(TwPath(u"/tw/7/x")).getText(), u"/tw/7/x");
    session.close();
    EXPECT_FALSE(session.isOpen());
}

TEST(TwDatastoreSession, SaveObjectReloadsTheObjectFromTheSavedRecord) {
    twtest::TestVolume volume;
    volume.onSave([](TwRecord& r) { TwDatastoreObject::setChidOf(r, 99); });
    TwDatastoreSession session(&volume, TwThreadTaskManager::instance());
    auto o = object(u"/tw/5/abc", u"Holiday");
    EXPECT_EQ(session.saveObject(*o, 0), 0);
    EXPECT_EQ(o->getChid(), 99) << "the volume's stamp reaches the object";

    // A saved record that no longer loads: the save stands, the answer is 3.
    volume.onSave([](TwRecord& r) { r.findField("dn").setNull(TwRecordField::KEEP_FLAGS); });
    twtest::MessageCapture log("datastore.datastore_session", TW_LEVEL_ERROR);
    twtest::LogCapture quiet("framework.record_exchange");
    EXPECT_EQ(session.saveObject(*o, 0), 3);
    EXPECT_TRUE(log.hasErrorLine("TwDatastoreSession.cpp", "record load failed"));
    EXPECT_EQ(volume.saves("/tw/5/abc"), 2);
}

TEST(TwDatastoreSession, VolumeFailuresAnswerThree) {
    twtest::TestVolume volume;
    TwDatastoreSession session(&volume, TwThreadTaskManager::instance());
    auto o = object(u"/tw/5/abc", u"Holiday");
    twtest::MessageCapture log("datastore.datastore_session", TW_LEVEL_ERROR);

    volume.failWith(2);
    EXPECT_EQ(session.saveObject(*o, 0), 2) << "the volume's own status passes through";
    volume.failWith(0);
    volume.throwOnSave(true);
    EXPECT_EQ(session.saveObject(*o, 0), 3);
    EXPECT_TRUE(log.hasErrorLine("TwDatastoreSession.cpp", "Volume Exception caught in session"));

    log.clear();
    session.setVolume(nullptr);
    EXPECT_EQ(session.saveObject(*o, 0), 3);
    EXPECT_TRUE(log.hasErrorLine("TwDatastoreSession.cpp", "THROW: TwDatastoreException: volume not found"));
    EXPECT_TRUE(log.hasErrorLine("TwDatastoreSession.cpp", "Volume Exception caught in session"));
    EXPECT_EQ(volume.totalSaves(), 0);
}

// Queries: paths made absolute, the bucket check, the open queries that closing the session
// closes.
TEST(TwDatastoreSession, QueriesReachTheVolumeWithAbsolutePaths) {
    twtest::TestVolume volume;
    TwThreadTaskManager manager(u"session queries");
    TwDatastoreSession session(&volume, &manager, TwPath(u"/tw/5"));

    TwQuery notOpen(&session, false);
    {
        twtest::LogCapture log(TwDatastoreSession::logCategory(), TW_LEVEL_ERROR);
        EXPECT_EQ(3, session.openQuery(notOpen));
        EXPECT_TRUE(log.contains("openQuery: session not open"));
        EXPECT_EQ(0, volume.queryCalls("openQuery"));
    }
    session.open(token(7));

    TwQuery relative(&session, false);
    relative.setPath(TwPath(u"docs"));
    EXPECT_EQ(0, session.executeQuery(relative));
    EXPECT_EQ(TwPath(u"/tw/5/docs"), relative.getPath());
    TwQuery empty(&session, false);
    EXPECT_EQ(0, session.executeQueryAsync(empty));
    EXPECT_EQ(TwPath(u"/tw/5"), empty.getPath());

    TwDatastoreSession rootless(&volume, &manager);
    rootless.open(token(7));
    TwQuery noBucket(&rootless, false);
    noBucket.setName(u"orphans");
    {
        twtest::LogCapture log(TwDatastoreSession::logCategory(), TW_LEVEL_ERROR);
        EXPECT_EQ(3, rootless.executeQuery(noBucket));
        EXPECT_EQ(3, rootless.executeQueryAsync(noBucket));
        EXPECT_EQ(3, rootless.openQuery(noBucket));
        EXPECT_TRUE(log.contains("query \"orphans\" on invalid bucket id at path \"\""));
    }
    EXPECT_EQ(2, volume.queryCalls("executeQuery") + volume.queryCalls("executeQueryAsync"));
    TwQuery root(&rootless, false);
    root.setPath(TwPath(u"/"));
    EXPECT_EQ(0, rootless.executeQuery(root));

    // A query the volume does not know still reaches its closeQuery.
    TwQuery stranger(&session, false);
    session.closeQuery(stranger);
    EXPECT_EQ(1, volume.queryCalls("closeQuery"));
}

TEST(TwDatastoreSession, ClosingTheSessionClosesItsOpenQueriesInOrder) {
    twtest::TestVolume volume;
    TwThreadTaskManager manager(u"session queries");
    manager.setNumThreads(1);
    manager.start();
    TwDatastoreSession session(&volume, &manager, TwPath(u"/tw/5"));
    session.open(token(7));
    TwQueryListener l1(&manager, false), l2(&manager, false), l3(&manager, false);
    TwQuery q1(&session, false), q2(&session, false), q3(&session, false);
    ASSERT_EQ(0, q1.open(&l1, 3, false));
    ASSERT_EQ(0, q2.open(&l2, 3, false));
    ASSERT_EQ(0, q3.open(&l3, 3, false));
    EXPECT_EQ((std::vector<TwQuery*>{&q1, &q2, &q3}), session.getOpenQueries());
    EXPECT_EQ(7u, q1.getAuthToken().getUserId());
    session.close();
    EXPECT_TRUE(session.getOpenQueries().empty());
    for (TwQuery* q : {&q1, &q2, &q3}) {
        EXPECT_EQ(TwQuery::CLOSED, q->getState());
        EXPECT_EQ(nullptr, q->getSession());
    }
    EXPECT_EQ(3, volume.queryCalls("closeQuery"));
    EXPECT_EQ(0u, volume.openQueryCount());
}

}  // namespace
