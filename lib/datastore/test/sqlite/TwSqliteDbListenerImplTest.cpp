// The query result bridge on a real connection: every row is tested again with the query, only
// accepted records reach the target, and reading stops as soon as the query's results are
// complete, without stepping to another row.
#include <gtest/gtest.h>

#include "TwSqliteDbListenerImpl.h"
#include "TwSqliteTestSupport.h"
#include "TwTestOpTestSupport.h"
#include "TwTestSupport.h"

namespace {

using namespace sqlitetest;

// A database of n object records /tw/1/r0 .. with "ch" 0 .. n-1, and a SELECT of them in order
// through a function that counts the rows SQLite looks at.
struct Rows {
    explicit Rows(int n) : c(openConnection(dir)) {
        EXPECT_EQ(0, c->executeStatements("CREATE TABLE TwBase (id INTEGER PRIMARY KEY AUTOINCREMENT,p TEXT NOT "
                                          "NULL,data BLOB NOT NULL);"));
        for (int i = 0; i < n; ++i) {
            const std::u16string path = u"/tw/1/r" + fromUtf8(std::to_string(i));
            int64_t id = -1;
            EXPECT_EQ(0, c->insertBaseTable(id, TwDsId(path), bytesOf(objectRecord(path, i))));
        }
        sqlite3_create_function(c->get(), "counted", 1, SQLITE_UTF8, &examined,
                                [](sqlite3_context* ctx, int, sqlite3_value**) {
                                    ++*static_cast<int*>(sqlite3_user_data(ctx));
                                    sqlite3_result_int(ctx, 1);
                                },
                                nullptr, nullptr);
    }
    int run(TwQuery& query, KeepingListener& target) {
        TwSqliteDbListenerImpl bridge(query, target);
        const TwSqliteStatement select(std::string("SELECT data FROM TwBase WHERE counted(id) ORDER BY id;"),
                                       query.getName());
        return c->executeQuery(select, bridge);
    }

    ScratchDir dir;
    std::unique_ptr<TwSqliteConnection> c;
    int examined = 0;
};

std::vector<std::u16string> paths(std::initializer_list<int> numbers) {
    std::vector<std::u16string> out;
    for (int n : numbers)
        out.push_back(u"/tw/1/r" + fromUtf8(std::to_string(n)));
    return out;
}

TEST(TwSqliteDbListenerImpl, WindowHandsOnItsRowsAndStopsBeforeTheNext) {
    Rows rows(8);
    TwQuery q;
    q.setPath(TwPath(u"/tw"));
    q.addTest(TwObjectType(u"TwDatastoreObject"), nullptr, 3, 2);
    KeepingListener target;
    twtest::MessageCapture log("sqlite.db.listenerImpl", TW_LEVEL_DEBUG2);
    EXPECT_EQ(0, rows.run(q, target));
    EXPECT_EQ(paths({2, 3, 4}), target.paths());
    EXPECT_EQ(5, rows.examined);
    std::vector<std::string> got;
    for (const auto& m : log.messages())
        if (m.rfind("Get object # ", 0) == 0)
            got.push_back(m);
    std::vector<std::string> expected;
    for (int n = 0; n < 5; ++n)
        expected.push_back("Get object # " + std::to_string(n) + ". fullname: TwDatastoreObject");
    EXPECT_EQ(expected, got);
    EXPECT_EQ("maxResultsFound . num obj: 5", log.messages().back());
}

TEST(TwSqliteDbListenerImpl, OverallMaximumStopsWhenTheCountersAddUpToIt) {
    Rows rows(30);
    TwQuery q;
    q.setPath(TwPath(u"/tw"));
    q.setMaxResults(10);
    // Even change ids count for the first specification, the others for the second.
    q.addTest(TwObjectType(u"TwDatastoreObject"), std::make_unique<TwFieldIsTestOp>("ch", 0, 2));
    q.addTest(TwObjectType(u"TwDatastoreObject"), nullptr);
    KeepingListener target;
    EXPECT_EQ(0, rows.run(q, target));
    EXPECT_EQ(10u, target.records.size());
    EXPECT_EQ(10, rows.examined);
}

TEST(TwSqliteDbListenerImpl, WithoutSpecificationsEveryRowIsReadAndTheQueryStillFilters) {
    Rows rows(6);
    TwQuery q;
    q.setPath(TwPath(u"/tw"));
    q.setChidMin(3, false);
    KeepingListener target;
    EXPECT_EQ(0, rows.run(q, target));
    EXPECT_EQ(paths({3, 4, 5}), target.paths());
    EXPECT_EQ(6, rows.examined);
}

TEST(TwSqliteDbListenerImpl, TargetsExceptionLeavesTheBridgeAndTheStatementReset) {
    Rows rows(3);
    struct Throwing : KeepingListener {
        void handleRecord(TwQuery&, std::unique_ptr<TwRecord>) override { throw TwDatastoreException(u"full"); }
    } target;
    TwQuery q;
    q.setPath(TwPath(u"/tw"));
    EXPECT_THROW(rows.run(q, target), TwDatastoreException);
    KeepingListener again;
    EXPECT_EQ(0, rows.run(q, again));
    EXPECT_EQ(3u, again.records.size());
}

}  // namespace
