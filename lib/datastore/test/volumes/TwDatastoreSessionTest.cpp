// Sessions bound to a fixed volume: saves and queries forward to the volume with the session's
// token, and volume failures come back as status 3. Sessions on a volume manager: parked calls
// whose bucket is mapped on the lookup thread, and the failure answers of calls that do not run.
#include <gtest/gtest.h>

#include "TwSessionTestSupport.h"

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
    TwDatastoreSession rootless(&volume, TwThreadTaskManager::instance());
    EXPECT_EQ(rootless.makeAbsolute(TwPath(u"abc")).getText(), u"abc") << "no base path: it stays relative";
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


using sessiontest::Answers;
using sessiontest::superToken;

// The record operations on an in-memory local volume, through a session bound to it.
TEST(TwDatastoreSession, RecordCallsReachTheVolume) {
    auto volume = sessiontest::memVolume(3);
    ASSERT_TRUE(volume->open());
    TwDatastoreSession session(volume.get(), TwThreadTaskManager::instance(), TwPath(u"/tw/5"));
    session.open(superToken());

    TwRecord doc = sessiontest::record(u"/tw/5/doc", u"Doc");
    EXPECT_EQ(0, session.saveRecord(doc, 0));

    std::unique_ptr<TwRecord> read;
    EXPECT_EQ(0, session.getRecord(TwPath(u"doc"), read)) << "relative to the base path";
    ASSERT_TRUE(read);
    EXPECT_EQ(u"Doc", TwDatastoreObject::nameOf(*read));

    // A failed getObject leaves the caller's object; a successful one replaces it.
    auto held = std::make_unique<TwDatastoreObject>();
    TwDatastoreObject* previous = held.get();
    EXPECT_EQ(1, session.getObject(TwPath(u"/tw/5/missing"), held));
    EXPECT_EQ(previous, held.get());
    EXPECT_EQ(0, session.getObject(TwPath(u"/tw/5/doc"), held));
    EXPECT_NE(previous, held.get());
    EXPECT_EQ(u"Doc", held->getName());

    std::unique_ptr<TwDatastoreCounter> counter;
    EXPECT_EQ(0, session.incrCounter(TwPath(u"/tw/5/count"), 10, 2, counter));
    ASSERT_TRUE(counter);
    const uint64_t value = counter->getValue();
    EXPECT_EQ(1, session.incrCounterIfEqual(TwPath(u"/tw/5/count"), 0, value + 1, 3, counter));
    EXPECT_EQ(0, session.incrCounterIfEqual(TwPath(u"/tw/5/count"), 0, value, 3, counter));
    ASSERT_TRUE(counter);
    EXPECT_EQ(value + 3, counter->getValue());
    EXPECT_EQ(0, session.removeRecord(TwPath(u"/tw/5/doc"), 0, 0));
    EXPECT_NE(0, session.getRecord(TwPath(u"/tw/5/doc"), read));

    twtest::MessageCapture log("datastore.datastore_session", TW_LEVEL_ERROR);
    TwVolume::SaveFailures failures;
    TwString error;
    EXPECT_EQ(3, session.saveRecords(5, {}, 0, 0, 0, failures, error));
    EXPECT_TRUE(log.hasErrorLine("TwDatastoreSession.cpp", "saveRecords: empty record vector"));
    volume->close();
}

// A listener that, when told of an answer, notes whether the issuing call had returned.
class SlowVolume : public twtest::TestVolume {
public:
    void getRecord(const TwAuthToken&, const TwPath&, TwDatastoreResponseListener* listener) override {
        listener->postGetResponse(nullptr, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        returned = true;
    }
    std::atomic<bool> returned{false};
};

TEST(TwDatastoreSession, AnAnswerNeverArrivesBeforeTheCallHasReturned) {
    SlowVolume volume;
    TwDatastoreSession session(&volume, TwThreadTaskManager::instance());
    Answers answers;
    std::atomic<bool> early{false};
    answers.onAnswer = [&] { early = !volume.returned; };
    session.getRecordAsync(TwPath(u"/tw/5/x"), &answers);
    ASSERT_EQ(1u, answers.wait(1).size());
    EXPECT_FALSE(early);
    EXPECT_EQ(&volume, answers.getVolume()) << "the listener knows the volume it waits on";
}

// No volume holds the bucket: a change id of 0, and the session logs neither a throw nor a
// caught volume exception.
TEST(TwDatastoreSession, ABucketNoVolumeHoldsHasChangeIdZero) {
    sessiontest::Volumes volumes;
    TwDatastoreSession session(volumes.manager, TwThreadTaskManager::instance());
    session.open(superToken());
    twtest::MessageCapture log("datastore.datastore_session", TW_LEVEL_ERROR);
    EXPECT_EQ(0, session.getBucketChangeId(43));
    for (const std::string& m : log.messages()) {
        EXPECT_EQ(std::string::npos, m.find("THROW")) << m;
        EXPECT_EQ(std::string::npos, m.find("Volume Exception caught in session")) << m;
    }
}

// A call whose bucket the manager has not mapped yet waits on the lookup thread, which maps the
// bucket through its owner and then issues the call.
TEST(TwDatastoreSession, AParkedCallIsIssuedOnceItsBucketIsMapped) {
    sessiontest::Volumes volumes;
    TwRecord stored = sessiontest::record(u"/tw/42/x", u"X");
    ASSERT_EQ(0, volumes.users->saveRecord(superToken(), stored, 0));
    TwDatastoreSession session(volumes.manager, TwThreadTaskManager::instance());
    session.open(superToken());
    Answers answers;
    twtest::MessageCapture log("datastore.datastore_session", TW_LEVEL_DEBUG2);
    session.getRecordAsync(TwPath(u"/tw/42/x"), &answers);
    const auto got = answers.wait(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("get", got[0].kind);
    EXPECT_EQ(0, got[0].status);
    EXPECT_EQ("/tw/42/x", got[0].detail);
    EXPECT_TRUE(got[0].onListenerPool);
    EXPECT_EQ(volumes.users, volumes.manager.getBucketVolume(42));
    EXPECT_TRUE(sessiontest::logged(log, "volume not mapped for path /tw/42/x - scheduling async lookup"));
    EXPECT_TRUE(sessiontest::logged(log, "TwVolumeLookupTask::execute (),  bucket 42"));
    EXPECT_TRUE(sessiontest::logged(log, "TwVolumeLookupTask: bucket 42 maps to volume "));
    EXPECT_EQ(1, volumes.owners.lookups());

    // Mapped now: the next call goes straight to the volume.
    log.clear();
    session.getRecordAsync(TwPath(u"/tw/42/x"), &answers);
    EXPECT_EQ(2u, answers.wait(2).size());
    EXPECT_FALSE(sessiontest::logged(log, "scheduling async lookup"));
}

// Each parked call for a bucket that maps to no volume gets its failure answer.
TEST(TwDatastoreSession, ParkedCallsForAnUnmappableBucketFail) {
    sessiontest::Volumes volumes;
    TwDatastoreSession session(volumes.manager, TwThreadTaskManager::instance());
    session.open(superToken());
    Answers answers;
    twtest::MessageCapture log("datastore.datastore_session", TW_LEVEL_ERROR);
    TwRecord r = sessiontest::record(u"/tw/43/r");
    session.getRecordAsync(TwPath(u"/tw/43/a"), &answers);
    session.saveRecordAsync(r, &answers, 0);
    session.removeRecordAsync(TwPath(u"/tw/43/a"), &answers, 0, 0);
    session.incrCounterAsync(TwPath(u"/tw/43/c"), 1, 1, &answers);
    session.incrCounterIfEqualAsync(TwPath(u"/tw/43/c"), 1, 1, 1, &answers);
    session.getBucketChangeIdAsync(43, &answers);
    auto got = answers.wait(6);
    ASSERT_EQ(6u, got.size());
    std::map<std::string, int64_t> byKind;
    for (const auto& a : got) {
        byKind[a.kind] = a.status;
        EXPECT_TRUE(a.onListenerPool);
    }
    EXPECT_EQ((std::map<std::string, int64_t>{
                  {"get", 3}, {"save", 3}, {"remove", 3}, {"incr", 3}, {"incrIfEqual", 3}, {"chid", 0}}),
              byKind);
    EXPECT_TRUE(log.hasErrorLine("TwDatastoreSession.cpp", "THROW: TwDatastoreException: volume not found"));
    EXPECT_TRUE(log.hasErrorLine("TwDatastoreSession.cpp", "Volume Exception caught in session"));
}

// Holds the lookup thread with a lookup of bucket 44 that waits until the test lets it go.
struct HeldLookupThread {
    explicit HeldLookupThread(sessiontest::Volumes& v) : volumes(v), session(v.manager, TwThreadTaskManager::instance()) {
        volumes.owners.hold(44);
        session.open(superToken());
        session.getRecordAsync(TwPath(u"/tw/44/blocker"), &answers);
        EXPECT_TRUE(test::waitFor([&] { return volumes.owners.holding(); }));
    }
    ~HeldLookupThread() {
        volumes.owners.release();
        answers.wait(1);
    }
    sessiontest::Volumes& volumes;
    TwDatastoreSession session;
    Answers answers;
};

TEST(TwDatastoreSession, AParkedSaveWorksOnItsOwnCopy) {
    sessiontest::Volumes volumes;
    Answers answers;
    TwDatastoreSession session(volumes.manager, TwThreadTaskManager::instance());
    session.open(superToken());
    {
        HeldLookupThread held(volumes);
        auto r = std::make_unique<TwRecord>(sessiontest::record(u"/tw/42/s", u"before"));
        session.saveRecordAsync(*r, &answers, 0);
        r->set("dn", TwString(u"after"), 0);
        r.reset();
    }
    ASSERT_EQ(1u, answers.wait(1).size());
    std::unique_ptr<TwRecord> saved;
    ASSERT_EQ(0, volumes.users->getRecord(superToken(), TwPath(u"/tw/42/s"), saved));
    EXPECT_EQ(u"before", TwDatastoreObject::nameOf(*saved));
}

// A parked call that will not run, because its session is closed, reopened or destroyed
// first, is answered with its failure result on the listener's pool, while the lookup thread
// is still busy; so is a call that cannot be parked on a session that is not open.
TEST(TwDatastoreSession, ParkedCallsThatWillNotRunAreAnswered) {
    sessiontest::Volumes volumes;
    HeldLookupThread held(volumes);
    for (const char* end : {"close", "reopen", "destroy"}) {
        SCOPED_TRACE(end);
        Answers answers;
        auto session = std::make_unique<TwDatastoreSession>(volumes.manager, TwThreadTaskManager::instance());
        session->open(superToken());
        TwRecord r = sessiontest::record(u"/tw/42/r");
        session->getRecordAsync(TwPath(u"/tw/42/a"), &answers);
        session->saveRecordAsync(r, &answers, 0);
        session->removeRecordAsync(TwPath(u"/tw/42/a"), &answers, 0, 0);
        session->incrCounterAsync(TwPath(u"/tw/42/c"), 1, 1, &answers);
        session->incrCounterIfEqualAsync(TwPath(u"/tw/42/c"), 1, 1, 1, &answers);
        session->getBucketChangeIdAsync(42, &answers);
        EXPECT_EQ(0u, answers.count());
        if (std::string(end) == "close")
            session->close();
        else if (std::string(end) == "reopen")
            session->open(superToken());
        else
            session.reset();
        auto got = answers.wait(6);
        ASSERT_EQ(6u, got.size());
        for (const auto& a : got) {
            EXPECT_EQ(a.kind == "chid" ? 0 : 3, a.status) << a.kind;
            EXPECT_TRUE(a.onListenerPool);
        }
        EXPECT_TRUE(volumes.owners.holding()) << "the lookup thread is still held";
    }

    Answers never;
    TwDatastoreSession unopened(volumes.manager, TwThreadTaskManager::instance());
    unopened.getRecordAsync(TwPath(u"/tw/42/a"), &never);
    unopened.getBucketChangeIdAsync(42, &never);
    TwDatastoreSession closed(volumes.manager, TwThreadTaskManager::instance());
    closed.open(superToken());
    closed.close();
    closed.removeRecordAsync(TwPath(u"/tw/42/a"), &never, 0, 0);
    auto got = never.wait(3);
    ASSERT_EQ(3u, got.size());
    for (const auto& a : got)
        EXPECT_EQ(a.kind == "chid" ? 0 : 3, a.status) << a.kind;
}

// The parked calls of two sessions run one after the other on the one lookup thread.
TEST(TwDatastoreSession, ParkedCallsOfTwoSessionsShareTheLookupThread) {
    sessiontest::Volumes volumes;
    for (uint32_t user = 100; user < 110; ++user)
        volumes.owners.addUser(user, 9);
    TwDatastoreSession first(volumes.manager, TwThreadTaskManager::instance());
    TwDatastoreSession second(volumes.manager, TwThreadTaskManager::instance());
    first.open(superToken());
    second.open(superToken());
    Answers answers;
    for (int bucket = 100; bucket < 110; ++bucket)
        (bucket % 2 ? first : second).getBucketChangeIdAsync(bucket, &answers);
    ASSERT_EQ(10u, answers.wait(10).size());
    EXPECT_EQ(1, volumes.owners.mostAtOnce());
    const auto threads = volumes.owners.threads();
    ASSERT_EQ(10u, threads.size());
    EXPECT_TRUE(std::all_of(threads.begin(), threads.end(), [&](auto id) { return id == threads[0]; }));
}

}  // namespace
