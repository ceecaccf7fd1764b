// Reads of a local volume: the retry rule, the status mapping, deleted and oversized records,
// the path check, getObjectWithTest and the listener form of getRecord.
#include <gtest/gtest.h>

#include "TwDatastoreResponseListener.h"
#include "TwLocalVolumeTestSupport.h"
#include "TwSingleResultDbListener.h"
#include "TwTestOp.h"

namespace {

using namespace lvtest;

struct ReadCase {
    const char* name;
    int dbStatus;     // what the database answers on every read (0: the real answer)
    int expected;     // the volume's answer
    int attempts;     // reads that reach the database
    size_t retryLines;
};

class TwLocalVolumeRetry : public ::testing::TestWithParam<ReadCase> {};

TEST_P(TwLocalVolumeRetry, ReadsFollowTheRetryRule) {
    const ReadCase c = GetParam();
    VolumeFixture f;
    f.open();
    f.put({record(u"/tw/5/x")});
    if (c.dbStatus)
        f.db->failReads(c.dbStatus);
    const int before = f.db->reads();
    test::LogCapture log("datastore.local_volume", TW_LEVEL_INFO);
    std::unique_ptr<TwRecord> out;
    EXPECT_EQ(c.expected, f.volume->getRecord(superUser(), TwDsId(u"/tw/5/x"), out));
    EXPECT_EQ(c.attempts, f.db->reads() - before);
    EXPECT_EQ(c.retryLines, log.count("re-executing getRecord at /tw/5/x due to system error"));
    EXPECT_EQ(c.expected == 0, out != nullptr);
    EXPECT_EQ(c.expected == 3 ? 1u : 0u, log.count("getRecord: aborting after 10 failed attempts"));
}

INSTANTIATE_TEST_SUITE_P(Statuses, TwLocalVolumeRetry,
                         ::testing::Values(ReadCase{"Found", 0, 0, 1, 0}, ReadCase{"KeepsFailing", 4, 3, 10, 9},
                                           ReadCase{"Refused", 3, 4, 1, 0}, ReadCase{"NotOpen", 2, 3, 10, 9}),
                         [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(TwLocalVolumeReads, AFailureThatPassesIsRetriedUntilTheRecordIsRead) {
    VolumeFixture f;
    f.open();
    f.put({record(u"/tw/5/x")});
    f.db->failReads(4, 3);
    std::unique_ptr<TwRecord> out;
    EXPECT_EQ(0, f.volume->getRecord(superUser(), TwDsId(u"/tw/5/x"), out));
    ASSERT_NE(nullptr, out);
}

TEST(TwLocalVolumeReads, MissingDeletedAndUnreadableRecordsAreNotHandedOut) {
    VolumeFixture f;
    f.open();
    f.put({record(u"/tw/5/gone", 15, 0, true), record(u"/tw/9/other")});
    test::LogCapture log("datastore.local_volume", TW_LEVEL_INFO);
    std::unique_ptr<TwRecord> out;
    EXPECT_EQ(1, f.volume->getRecord(superUser(), TwDsId(u"/tw/5/missing"), out));
    EXPECT_EQ(0u, log.count("re-executing"));
    EXPECT_EQ(1, f.volume->getRecord(superUser(), TwDsId(u"/tw/5/gone"), out));
    // A user reading in someone else's bucket without any access list there.
    EXPECT_EQ(2, f.volume->getRecord(token(5), TwDsId(u"/tw/9/other"), out));
    EXPECT_EQ(nullptr, out);
    // A stored record with no "d" and no "ch" at all is an ordinary live record.
    TwRecord bare;
    bare.setObjectType(TwObjectType(u"TwDatastoreObject"));
    bare.set("p", TwPath(u"/tw/5/bare", u'/'), TwRecordField::KEEP_FLAGS);
    f.put({bare});
    EXPECT_EQ(0, f.volume->getRecord(superUser(), TwDsId(u"/tw/5/bare"), out));
}

TEST(TwLocalVolumeReads, ARelativePathIsRefusedBeforeTheDatabaseIsAsked) {
    VolumeFixture f;
    f.open();
    const int before = f.db->reads();
    test::LogCapture log("datastore.local_volume", TW_LEVEL_ERROR);
    std::unique_ptr<TwRecord> out;
    try {
        f.volume->getRecord(superUser(), TwPath(u"x", u'/'), out);
        FAIL() << "no exception";
    } catch (const TwVolumeException& e) {
        EXPECT_EQ(u"invalid path", e.getMessage());
    }
    EXPECT_TRUE(log.contains("Bad path x"));
    EXPECT_EQ(before, f.db->reads());
}

// A record whose serialized form is exactly the given number of bytes.
TwRecord recordOfSize(const TwString& path, size_t bytes) {
    TwRecord r = record(path);
    TwBuf packed;
    std::string pad;
    for (int round = 0; round < 3; ++round) {
        r.set("pad", pad, TwRecordField::KEEP_FLAGS);
        TwDatabase::packRecord(r, packed);
        if (packed.length() == bytes)
            break;
        pad.resize(pad.size() + bytes - packed.length(), 'z');
    }
    TwDatabase::packRecord(r, packed);
    EXPECT_EQ(bytes, packed.length());
    return r;
}

TEST(TwLocalVolumeReads, AServerVolumeReturnsRecordsUpToTheMaximumSizeAndAClientAnyRecord) {
    for (bool server : {true, false}) {
        VolumeFixture f(true, server, 5);
        if (!server) {
            // A client volume saves its login when it is new: give it a volume info first.
            f.volume->setServer(true);
            f.open();
            f.volume->close();
            f.volume->setServer(false);
        }
        f.volume->setMaxRecordSize(256000);
        f.open();
        f.put({recordOfSize(u"/tw/5/exact", 256000), recordOfSize(u"/tw/5/over", 256001)});
        test::LogCapture log("datastore.local_volume", TW_LEVEL_INFO);
        std::unique_ptr<TwRecord> out;
        EXPECT_EQ(0, f.volume->getRecord(superUser(), TwDsId(u"/tw/5/exact"), out)) << server;
        EXPECT_EQ(server ? 1 : 0, f.volume->getRecord(superUser(), TwDsId(u"/tw/5/over"), out)) << server;
        EXPECT_EQ(server, log.contains("not returning record at /tw/5/over - maximum size exceeded"));
    }
}

TEST(TwLocalVolumeReads, GetObjectWithTestReturnsTheFirstMatchAndDiscardsTheRest) {
    VolumeFixture f;
    f.open();
    TwRecord a = record(u"/tw/5/a");
    TwRecord b = record(u"/tw/5/b");
    a.set("color", TwString(u"red"), TwRecordField::KEEP_FLAGS);
    b.set("color", TwString(u"red"), TwRecordField::KEEP_FLAGS);
    f.put({a, b});
    test::LogCapture log("datastore.local_volume", TW_LEVEL_DEBUG2);
    std::unique_ptr<TwDatastoreObject> out;
    EXPECT_EQ(0, f.volume->getObjectWithTest(superUser(), TwObjectType(u"TwDatastoreObject"),
                                             std::make_unique<TwEqualOp>("color", TwValue(TwString(u"red")), false),
                                             TwDsId(u"/tw/5"), out));
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(u"/tw/5/a", out->getPath().getText());
    // The database stops at the query's one result; a database that delivers more meets the
    // listener's discard.
    TwSingleResultDbListener single;
    TwQuery query;
    single.handleRecord(query, std::make_unique<TwRecord>(a));
    single.handleRecord(query, std::make_unique<TwRecord>(b));
    EXPECT_EQ(1u, log.count("multiple results received for single-result query listener, discarding"));
    std::unique_ptr<TwRecord> kept = single.takeResult();
    ASSERT_NE(nullptr, kept);
    EXPECT_EQ(u"/tw/5/a", TwDatastoreObject::pathOf(*kept).getText());
    EXPECT_EQ(nullptr, single.takeResult());
    EXPECT_EQ(1, f.volume->getObjectWithTest(superUser(), TwObjectType(u"TwDatastoreObject"),
                                             std::make_unique<TwEqualOp>("color", TwValue(TwString(u"blue")), false),
                                             TwDsId(u"/tw/5"), out));
}

TEST(TwLocalVolumeReads, AFailingDatabaseIsNeverNotFound) {
    struct Case {
        int dbStatus;
        int expected;
    };
    for (Case c : {Case{4, 3}, Case{3, 4}}) {
        VolumeFixture f;
        f.open();
        f.put({record(u"/tw/5/a")});
        f.db->failQueriesAfter(0, c.dbStatus);
        std::unique_ptr<TwDatastoreObject> out;
        EXPECT_EQ(c.expected,
                  f.volume->getObjectWithTest(superUser(), TwObjectType(u"TwDatastoreObject"), nullptr,
                                              TwDsId(u"/tw/5"), out));
        EXPECT_EQ(nullptr, out);
        EXPECT_EQ(c.dbStatus == 4 ? 10 : 1, f.db->queries());
    }
}

class KeepingResponse : public TwDatastoreResponseListener {
public:
    explicit KeepingResponse(TwThreadTaskManager* manager) : TwDatastoreResponseListener(manager) {}
    void handleGetObjectResponse(std::unique_ptr<TwDatastoreObject> object, int s) override {
        std::lock_guard<std::mutex> g(lock);
        path = object ? toUtf8(object->getPath().getText()) : "";
        status = s;
        done = true;
    }
    std::mutex lock;
    std::string path;
    int status = -1;
    bool done = false;
};

TEST(TwLocalVolumeReads, TheListenerFormPostsTheResultAfterTheIssuerLetsGo) {
    VolumeFixture f;
    f.open();
    f.put({record(u"/tw/5/x")});
    TwThreadTaskManager manager(u"lvtest responses");
    manager.setNumThreads(1);
    manager.start();
    KeepingResponse listener(&manager);
    {
        TwPendingResponseRef hold(&listener);
        f.volume->getRecord(superUser(), TwDsId(u"/tw/5/x"), &listener);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard<std::mutex> g(listener.lock);
        EXPECT_FALSE(listener.done);
    }
    ASSERT_TRUE(test::waitFor([&] {
        std::lock_guard<std::mutex> g(listener.lock);
        return listener.done;
    }));
    EXPECT_EQ("/tw/5/x", listener.path);
    EXPECT_EQ(0, listener.status);
    // Without a listener the record is read and dropped.
    f.volume->getRecord(superUser(), TwDsId(u"/tw/5/x"), nullptr);
}

}  // namespace
