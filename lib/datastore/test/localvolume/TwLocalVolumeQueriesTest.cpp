// Queries on a local volume: executions with their failures and retries, open queries and the
// notifications after writes, the result count and the slow-query logger.
#include <gtest/gtest.h>

#include <algorithm>

#include "TwDatastoreSession.h"
#include "TwLocalVolumeDbListener.h"
#include "TwLocalVolumeTestSupport.h"
#include "TwLogSlowQueryTask.h"
#include "TwMembershipCache.h"
#include "TwTaskGroup.h"

namespace {

using namespace lvtest;

// A volume, a session bound to it for one token, a listener on a worker of its own.
struct QueryFixture : VolumeFixture {
    explicit QueryFixture(const TwAuthToken& user = superUser(), bool sqlite = true)
        : VolumeFixture(sqlite, true, 5), manager(u"lvtest listener") {
        manager.setNumThreads(1);
        manager.start();
        open();
        session = std::make_unique<TwDatastoreSession>(volume.get(), &manager);
        session->open(user);
        listener = std::make_unique<KeepingQueryListener>(&manager);
    }
    ~QueryFixture() {
        query.close();
        session->close();
    }
    void setQuery(const TwString& path, int64_t chidMin = 0) {
        query.setSession(session.get(), false);
        query.setName(u"q");
        query.setPath(TwPath(path, u'/'));
        query.setChidMin(chidMin, false);
        query.addTest(TwObjectType(u"TwDatastoreObject"), nullptr);
    }

    TwThreadTaskManager manager;
    std::unique_ptr<TwDatastoreSession> session;
    std::unique_ptr<KeepingQueryListener> listener;
    TwQuery query;
};

TEST(TwLocalVolumeQueries, AnExecutionDeliversWhatTheTokenMayReadThenCompletes) {
    QueryFixture f(token(7));
    f.put({acl(makeNumericDsId(12, 7), {{u"/tw/12/c", u"kids", 1}}), collection(u"/tw/12/c"),
           member(u"/tw/12/m1", {{u"/tw/12/c", u"kids"}}), member(u"/tw/12/m2", {}),
           member(u"/tw/12/m3", {{u"/tw/12/c", u"kids"}})});
    f.setQuery(u"/tw/12");
    EXPECT_EQ(0, f.query.execute(f.listener.get(), 3));
    ASSERT_TRUE(f.listener->waitForLast("done"));
    EXPECT_EQ((std::vector<std::string>{"u /tw/12/m1", "u /tw/12/m3", "done"}), f.listener->events());
}

TEST(TwLocalVolumeQueries, AFailureAfterFiveResultsDeliversEachOnceAndIsNotRepeated) {
    QueryFixture f;
    std::vector<TwRecord> records;
    for (int i = 0; i < 8; ++i)
        records.push_back(record(fromUtf8("/tw/5/r" + std::to_string(i))));
    f.put(records);
    f.db->failQueriesAfter(5, 4);
    f.setQuery(u"/tw/5");
    test::LogCapture log("datastore.local_volume", TW_LEVEL_INFO);
    EXPECT_EQ(3, f.query.execute(f.listener.get(), 3));
    ASSERT_TRUE(f.listener->waitForLast("error"));
    EXPECT_EQ(1, f.db->queries());
    EXPECT_TRUE(log.contains("executeQuery. name = 'q', encountered error 4, 5 results so far"));
    EXPECT_EQ(0u, log.count("re-executing query due to system error"));
    EXPECT_EQ((std::vector<std::string>{"u /tw/5/r0", "u /tw/5/r1", "u /tw/5/r2", "u /tw/5/r3", "u /tw/5/r4",
                                        "error"}),
              f.listener->events());
}

TEST(TwLocalVolumeQueries, AFailureBeforeAnyResultIsRepeatedAndARefusalIsFinal) {
    struct Case {
        int dbStatus;
        int expected;
        int queries;
    };
    for (Case c : {Case{4, 3, 10}, Case{3, 4, 1}}) {
        QueryFixture f;
        f.put({record(u"/tw/5/r")});
        f.db->failQueriesAfter(0, c.dbStatus);
        f.setQuery(u"/tw/5");
        test::LogCapture log("datastore.local_volume", TW_LEVEL_INFO);
        EXPECT_EQ(c.expected, f.query.execute(f.listener.get(), 3));
        EXPECT_EQ(c.queries, f.db->queries());
        EXPECT_EQ(size_t(c.queries - 1), log.count("re-executing query due to system error"));
    }
}

TEST(TwLocalVolumeQueries, AQueryOnOneObjectReadsItAndReportsAFailedRead) {
    struct Case {
        int dbStatus;  // 0: the read passes
        int expected;
    };
    for (Case c : {Case{0, 0}, Case{4, 3}, Case{3, 4}}) {
        QueryFixture f;
        f.put({record(u"/tw/5/x")});
        if (c.dbStatus)
            f.db->failReads(c.dbStatus);
        f.setQuery(u"/tw/5/x");
        EXPECT_EQ(c.expected, f.query.execute(f.listener.get(), 3)) << c.dbStatus;
        EXPECT_EQ(0, f.db->queries());
        if (c.dbStatus == 0) {
            ASSERT_TRUE(f.listener->waitForLast("done"));
            EXPECT_EQ((std::vector<std::string>{"u /tw/5/x", "done"}), f.listener->events());
        }
    }
}

TEST(TwLocalVolumeQueries, OnlyTheSuperuserQueriesAPathWithoutABucket) {
    VolumeFixture f;
    f.open();
    TwQuery query;
    query.setName(u"q");
    query.setPath(TwPath(u"/tw/", u'/'));
    test::LogCapture log("datastore.local_volume", TW_LEVEL_ERROR);
    EXPECT_EQ(2, f.volume->executeQuery(token(7), query));
    EXPECT_TRUE(log.contains("attempt to execute query on non-user path by non-superuser: query path = /tw user = 7"))
        << ::testing::PrintToString(log.lines());
    EXPECT_EQ(0, f.volume->executeQuery(superUser(), query));
    int64_t count = -1;
    EXPECT_EQ(2, f.volume->getQueryResultCount(token(7), query, count));
    EXPECT_TRUE(log.contains("query result count on non-user bucket by non-super user"));
}

TEST(TwLocalVolumeQueries, TheResultCountIsForThoseWhoMayReadTheBucket) {
    VolumeFixture f;
    f.open();
    f.put({record(u"/tw/12/a"), record(u"/tw/12/b"), record(u"/tw/13/c")});
    TwQuery query;
    query.setPath(TwPath(u"/tw/12", u'/'));
    query.addTest(TwObjectType(u"TwDatastoreObject"), nullptr);
    int64_t count = -1;
    EXPECT_EQ(2, f.volume->getQueryResultCount(token(7), query, count));
    EXPECT_EQ(-1, count);
    EXPECT_EQ(0, f.volume->getQueryResultCount(token(12), query, count));
    EXPECT_EQ(2, count);
    f.put({acl(makeNumericDsId(12, 7), {{u"/tw/12/c", u"kids", 1}})});
    EXPECT_EQ(0, f.volume->getQueryResultCount(token(7), query, count));
    EXPECT_EQ(3, count);  // the list itself lies in the bucket too
}

TEST(TwLocalVolumeQueries, OpenWithoutTheExecuteBitSendsOnlyTheCompletion) {
    QueryFixture f;
    f.put({record(u"/tw/5/a")});
    f.setQuery(u"/tw/5");
    EXPECT_EQ(0, f.query.open(f.listener.get(), 2, false));
    ASSERT_TRUE(f.listener->waitForLast("done"));
    EXPECT_EQ(0, f.db->queries());
    EXPECT_EQ((std::vector<std::string>{"done"}), f.listener->events());
    TwQuery never;
    EXPECT_EQ(1, f.volume->closeQuery(superUser(), never));
}

TEST(TwLocalVolumeQueries, AnOpenWhoseFirstExecutionThrowsLeavesNothingRegistered) {
    VolumeFixture f;
    f.open();
    f.db->failReads(4);  // the access lists of bucket 12 cannot be read
    TwQuery query;
    query.setPath(TwPath(u"/tw/12", u'/'));
    EXPECT_THROW(f.volume->openQuery(token(7), query), TwVolumeException);
    EXPECT_EQ(1, f.volume->closeQuery(token(7), query));
}

TEST(TwLocalVolumeQueries, WritesReachTheOpenQueriesWhosePathHoldsTheRecord) {
    QueryFixture f;
    f.setQuery(u"/tw/12/a", 500);
    ASSERT_EQ(0, f.query.open(f.listener.get(), 2 | 1, false));
    ASSERT_TRUE(f.listener->waitForLast("done"));
    // Another object whose name begins with the query's, an old change, then a new one.
    f.volume->notifyUpdate(record(u"/tw/12/ab", 15, 900), 129, false, nullptr, nullptr);
    f.volume->notifyUpdate(record(u"/tw/12/a", 15, 100), 129, false, nullptr, nullptr);
    f.volume->notifyUpdate(record(u"/tw/12/a", 15, 900), 129, false, nullptr, nullptr);
    f.volume->notifyUpdate(record(u"/tw/12/a", 15, 901, true), 129, false, nullptr, nullptr);
    // A kind the query does not listen to.
    f.volume->notifyUpdate(record(u"/tw/12/a", 15, 902), 0x400, false, nullptr, nullptr);
    ASSERT_TRUE(f.listener->waitForLast("r /tw/12/a"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ((std::vector<std::string>{"done", "u /tw/12/a", "r /tw/12/a"}), f.listener->events());
}

TEST(TwLocalVolumeQueries, ARecordThatStoppedMatchingIsAFailedTestSpecOnlyWhenAsked) {
    for (uint32_t mask : {uint32_t(3 | 0x100), uint32_t(3)}) {
        QueryFixture f;
        f.query.setSession(f.session.get(), false);
        f.query.setName(u"q");
        f.query.setPath(TwPath(u"/tw/5", u'/'));
        f.query.addTest(TwObjectType(u"TwDatastoreObject"),
                        std::make_unique<TwEqualOp>("color", TwValue(TwString(u"red")), false));
        ASSERT_EQ(0, f.query.open(f.listener.get(), mask, false));
        ASSERT_TRUE(f.listener->waitForLast("done"));
        TwRecord before = record(u"/tw/5/a");
        before.set("color", TwString(u"red"), TwRecordField::KEEP_FLAGS);
        TwRecord after = record(u"/tw/5/a");
        after.set("color", TwString(u"blue"), TwRecordField::KEEP_FLAGS);
        f.volume->notifyUpdate(after, 129, false, &before, nullptr);
        f.volume->notifyUpdate(before, 129, false, nullptr, nullptr);
        ASSERT_TRUE(f.listener->waitForLast("u /tw/5/a"));
        if (mask & 0x100)
            EXPECT_EQ((std::vector<std::string>{"done", "f /tw/5/a", "u /tw/5/a"}), f.listener->events());
        else
            EXPECT_EQ((std::vector<std::string>{"done", "u /tw/5/a"}), f.listener->events());
    }
}

// A tree below the collection "top" of bucket 12: mid in top, low in mid, cut taken out of mid;
// items at each level, one taken out of low, one in cut; beside it a collection outside the
// tree and two collections that hold each other.
std::vector<TwRecord> folderTree() {
    return {collection(u"/tw/12/top", {}, 10),
            collection(u"/tw/12/mid", {{u"/tw/12/top", u"kids"}}, 10),
            collection(u"/tw/12/low", {{u"/tw/12/mid", u"kids"}}, 10),
            collection(u"/tw/12/cut", {{u"/tw/12/mid", u"kids", 0, true, 11}}, 11),
            member(u"/tw/12/i1", {{u"/tw/12/top", u"kids"}}, 120),
            member(u"/tw/12/i3", {{u"/tw/12/low", u"files"}}, 130),
            member(u"/tw/12/i4", {{u"/tw/12/cut", u"kids"}}, 140),
            member(u"/tw/12/gone", {{u"/tw/12/low", u"kids", 0, true, 150}}, 150),
            collection(u"/tw/12/elsewhere", {}, 10),
            member(u"/tw/12/o", {{u"/tw/12/elsewhere", u"kids"}}, 160),
            collection(u"/tw/12/loop1", {{u"/tw/12/loop2", u"kids"}}, 10),
            collection(u"/tw/12/loop2", {{u"/tw/12/loop1", u"kids"}}, 10),
            member(u"/tw/12/l", {{u"/tw/12/loop1", u"kids"}}, 170)};
}

void addFolderTest(TwQuery& query, bool includeRemoved) {
    query.addTestSpec(TwObjectType(u"TwDatastoreObject"), nullptr,
                      std::make_unique<TwRecursiveChildSpec>(TwDsId(u"/tw/12/top"), TwString(), includeRemoved),
                      std::string(), true, -1, 0);
}

TEST(TwLocalVolumeQueries, AQueryForAFoldersMembersAtAnyDepthFollowsLiveMemberships) {
    struct Case {
        bool includeRemoved;
        int64_t chidMin;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {false, 0, {"u /tw/12/i1", "u /tw/12/i3", "u /tw/12/low", "u /tw/12/mid"}},
        // The record's own removed membership counts; a removed one above it does not.
        {true, 0, {"u /tw/12/cut", "u /tw/12/gone", "u /tw/12/i1", "u /tw/12/i3", "u /tw/12/low", "u /tw/12/mid"}},
        // The collections on the way are read though their changes are older.
        {false, 125, {"u /tw/12/i3"}},
    };
    for (bool sqlite : {true, false}) {
        for (const Case& c : cases) {
            QueryFixture f(superUser(), sqlite);
            f.put(folderTree());
            f.query.setSession(f.session.get(), false);
            f.query.setName(u"q");
            f.query.setPath(TwPath(u"/tw/12", u'/'));
            f.query.setChidMin(c.chidMin, false);
            addFolderTest(f.query, c.includeRemoved);
            ASSERT_EQ(0, f.query.execute(f.listener.get(), 3));
            ASSERT_TRUE(f.listener->waitForLast("done"));
            std::vector<std::string> events = f.listener->events();
            events.pop_back();
            std::sort(events.begin(), events.end());
            EXPECT_EQ(c.expected, events) << sqlite << " " << c.includeRemoved << " " << c.chidMin;
        }
    }
}

TEST(TwLocalVolumeQueries, AnOpenQueryForAFolderHearsOfChangesAtAnyDepth) {
    QueryFixture f;
    f.put(folderTree());
    f.query.setSession(f.session.get(), false);
    f.query.setName(u"q");
    f.query.setPath(TwPath(u"/tw/12", u'/'));
    addFolderTest(f.query, false);
    ASSERT_EQ(0, f.query.open(f.listener.get(), 1 | 2 | 0x100, false));
    ASSERT_TRUE(f.listener->waitForLast("done"));
    const size_t initial = f.listener->events().size();
    // New below low, new outside the tree, and one moved from low to elsewhere.
    f.volume->notifyUpdate(member(u"/tw/12/new", {{u"/tw/12/low", u"kids"}}, 200), 129, false, nullptr, nullptr);
    f.volume->notifyUpdate(member(u"/tw/12/out", {{u"/tw/12/elsewhere", u"kids"}}, 201), 129, false, nullptr, nullptr);
    const TwRecord before = member(u"/tw/12/i3", {{u"/tw/12/low", u"files"}}, 130);
    const TwRecord after = member(u"/tw/12/i3", {{u"/tw/12/elsewhere", u"files"}}, 202);
    f.volume->notifyUpdate(after, 129, false, &before, nullptr);
    f.volume->notifyUpdate(member(u"/tw/12/last", {{u"/tw/12/mid", u"kids"}}, 203), 129, false, nullptr, nullptr);
    ASSERT_TRUE(f.listener->waitForLast("u /tw/12/last"));
    const std::vector<std::string> events = f.listener->events();
    EXPECT_EQ((std::vector<std::string>{"u /tw/12/new", "f /tw/12/i3", "u /tw/12/last"}),
              std::vector<std::string>(events.begin() + initial, events.end()));
}

TEST(TwLocalVolumeQueries, ASlowQueryIsReportedEverySecondOnlyAtInfoOrAbove) {
    struct Case {
        int32_t level;
        size_t lines;
    };
    for (const Case& c : {Case{TW_LEVEL_INFO, 2}, Case{TW_LEVEL_INFO - 1, 0}}) {
        SCOPED_TRACE(c.level);
        QueryFixture f;
        f.put({record(u"/tw/5/a")});
        f.db->delayQueries(std::chrono::milliseconds(2500));
        f.setQuery(u"/tw/5");
        test::LogCapture log("datastore.slow_query_logger", c.level);
        EXPECT_EQ(0, f.query.execute(f.listener.get(), 3));
        const std::vector<std::string> lines = log.lines();
        ASSERT_EQ(c.lines, lines.size());
        if (c.lines == 0)
            continue;
        EXPECT_NE(std::string::npos, lines[0].find("Slow Query still running after 1 second(s): \n    name: q\n"));
        EXPECT_NE(std::string::npos, lines[1].find("Slow Query still running after 2 second(s): "));
        EXPECT_NE(std::string::npos, lines[0].find("    test_count: 1"));
        // A query that ends within a second writes nothing.
        f.db->delayQueries(std::chrono::milliseconds(0));
        TwQuery quick;
        quick.setPath(TwPath(u"/tw/5", u'/'));
        EXPECT_EQ(0, f.volume->executeQuery(superUser(), quick));
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        EXPECT_EQ(2u, log.lines().size());
    }
}

TEST(TwLocalVolumeQueries, TheSlowQueryDescriptionHasFiveLabelledLines) {
    TwQuery query;
    query.setName(u"q7");
    query.setPath(TwPath(u"/tw/5/x", u'/'));
    query.setChidMin(42, false);
    const std::string text = TwLogSlowQueryTask::describe(query);
    EXPECT_EQ(0u, text.find("    name: q7\n    auth_tok: ")) << text;
    const std::string tail = "\n    path: /tw/5/x\n    chid: 42\n    test_count: 0";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(tail, text.substr(text.size() - tail.size())) << text;
    EXPECT_EQ(4, std::count(text.begin(), text.end(), '\n'));
}

// A task that runs while its execution stops its group leaves no successor in the group.
TEST(TwLocalVolumeQueries, ASlowQueryTaskSchedulesNoSuccessorIntoAStoppedGroup) {
    TwThreadTaskManager manager(u"slow query");
    manager.start();
    TwQuery query;
    query.setPath(TwPath(u"/tw/5", u'/'));
    {
        TwTaskGroup group(true, true, &manager);
        TwLogSlowQueryTask task(&manager, query, &group);
        task.execute();
        EXPECT_EQ(0u, group.getPendingCount());
        group.start();
        task.execute();
        EXPECT_EQ(1u, group.getPendingCount()) << "a started group gets the successor";
        group.stop();
        EXPECT_EQ(0u, group.getPendingCount());
    }
    manager.stop();
}

// The execution's listener counts every record the database hands it, whether the caller may
// read it or not.
TEST(TwLocalVolumeQueries, TheExecutionListenerCountsEveryResultWhateverTheAccessDecision) {
    struct Case {
        TwAuthToken user;
        int records;
    };
    for (const Case& c : {Case{superUser(), 0}, Case{superUser(), 3}, Case{token(7), 3}}) {
        SCOPED_TRACE(c.user.getUserId());
        QueryFixture f(c.user);
        std::vector<TwRecord> records;
        for (int i = 0; i < c.records; ++i)
            records.push_back(record(fromUtf8("/tw/12/r" + std::to_string(i))));
        f.put(records);
        f.setQuery(u"/tw/12");
        std::unique_ptr<TwMembershipLookup> lookup = f.volume->getMembershipCache().createLookup();
        TwLocalVolumeDbListener counting(*f.volume, c.user, nullptr, nullptr, *lookup);
        ASSERT_EQ(0, f.volume->getDatabase()->executeQuery(f.query, counting));
        EXPECT_EQ(c.records, counting.getResultCount());
    }
}

TEST(TwLocalVolumeQueries, TheDumpWritesEveryResultWithoutFiltering) {
    VolumeFixture f;
    f.open();
    f.put({record(u"/tw/12/a"), record(u"/tw/12/b")});
    TwQuery query;
    query.setPath(TwPath(u"/tw/12", u'/'));
    query.addTest(TwObjectType(u"TwDatastoreObject"), nullptr);
    const std::string file = f.dir.native("dump.xml");
    f.volume->dumpQuery(query, fromUtf8(file));
    const std::string text = readFile(file);
    EXPECT_NE(std::string::npos, text.find("<dump>")) << text;
    EXPECT_NE(std::string::npos, text.find("/tw/12/a")) << text;
    EXPECT_NE(std::string::npos, text.find("/tw/12/b")) << text;
}

TEST(TwLocalVolumeQueries, AClientRefusesAQueryFromAChangeId) {
    VolumeFixture f(true, true, 5);
    f.open();
    f.volume->close();
    f.volume->setServer(false);
    f.open();
    TwQuery query;
    query.setPath(TwPath(u"/tw/5", u'/'));
    query.setChidMin(10, false);
    test::LogCapture log("datastore.local_volume", TW_LEVEL_ERROR);
    EXPECT_EQ(4, f.volume->executeQuery(superUser(), query));
    EXPECT_TRUE(log.contains("executing query with non-zero min-chid on the client."));
}

}  // namespace
