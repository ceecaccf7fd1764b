// The in-memory record database, and the same table of queries run on it and on the SQLite
// database holding the same records: both must deliver the same paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "TwDatabaseTestSupport.h"
#include "TwMembershipSpec.h"
#include "TwSqliteGeneratorTestSupport.h"
#include "TwTestSupport.h"

namespace {

using namespace dbtest;
using gentest::fileInfo;
using gentest::kFileGroup;
using gentest::kKeep;
using gentest::kRootFolder;
using gentest::membership;
using gentest::object;
using gentest::setMap;

std::unique_ptr<TwTestOp> eq(const char* f, const TwValue& v, bool d = false) {
    return std::make_unique<TwEqualOp>(f, v, d);
}

TwString number(int i) {
    char text[8];
    std::snprintf(text, sizeof text, "%03d", i);
    return fromUtf8(text);
}

// 120 records of three types (and a child below every 11th) with maps and memberships; their paths sort as their change ids do
// (zero-padded), so that windows over "ch" see the same order in both databases.
std::vector<TwRecord> corpus() {
    std::vector<TwRecord> out;
    for (int i = 0; i < 120; ++i) {
        const TwString path = (i % 10 == 9 ? u"/tw/6/o" : u"/tw/5/o") + number(i);
        const char16_t* type = i % 3 == 0 ? kFileGroup : (i % 3 == 1 ? kRootFolder : u"TwDatastoreObject");
        TwRecord r = object(type, path.c_str(), 2 * i + 2);
        r.set("d", i % 7 == 0, kKeep);
        if (i % 3 == 0) {
            if (i % 4 == 0)
                r.set("over_quota", true, kKeep);
            else if (i % 4 == 1)
                r.set("over_quota", false, kKeep);
            if (i % 6 == 0)
                setMap(r, "global_map", {{"k1", fileInfo(true)}, {"k2", fileInfo(false)}});
            else if (i % 6 == 3)
                setMap(r, "global_map", {{"k2", fileInfo(true)}});
            r.set("kf", i % 4 < 2 ? "k1" : "k2", kKeep);
        }
        std::vector<std::pair<std::string, TwRecord>> vm;
        if (i % 5 == 0)
            vm.push_back({"children", membership(u"/tw/5/p", u"children")});
        if (i % 5 == 1)
            vm.push_back({"children", membership(u"/tw/5/p", u"children", 1)});
        if (i % 5 == 2)
            vm.push_back({"q", membership(u"/tw/5/q", u"Children", 0)});
        if (!vm.empty())
            setMap(r, "vm", vm);
        out.push_back(r);
        if (i % 11 == 0)
            out.push_back(object(u"TwDatastoreObject", (path + u"/c").c_str(), 2 * i + 3));
    }
    return out;
}

TwQuery queryOn(const char16_t* path) {
    TwQuery q;
    q.setPath(TwPath(path));
    q.setName(u"q");
    return q;
}

TEST(TwMemDatabase, QueriesGiveWhatTheSqliteDatabaseGives) {
    ScratchDir dir;
    auto sqlite = sqliteDb(dir);
    sqlite->open();
    TwMemDatabase mem;
    const std::vector<TwRecord> records = corpus();
    saveAll(*sqlite, records);
    saveAll(mem, records);

    auto spec = [](const char16_t* path, const char16_t* type, std::unique_ptr<TwTestOp> op,
                   std::unique_ptr<TwMembershipSpec> member = nullptr, int32_t resmax = -1, int32_t resfirst = 0,
                   const char* order = "") {
        TwQuery q = queryOn(path);
        q.addTestSpec(TwObjectType(type), std::move(op), std::move(member), order, true, resmax, resfirst);
        return q;
    };
    const char16_t* base = u"TwDatastoreObject";
    struct Case {
        const char* what;
        std::function<TwQuery()> make;
    };
    const Case cases[] = {
        {"equality", [&] { return spec(u"/tw/5", kFileGroup, eq("over_quota", TwValue(true))); }},
        {"default true", [&] { return spec(u"/tw/5", kFileGroup, eq("over_quota", TwValue(false), true)); }},
        {"caseless",
         [&] {
             return spec(u"/tw/5", base,
                         std::make_unique<TwMapOp>(
                             "vm", 2, std::make_unique<TwCaselessCompareOp>("vn", TwValue("CHILDREN"), false)));
         }},
        {"child spec",
         [&] {
             return spec(u"/tw/5", base, nullptr,
                         std::make_unique<TwChildSpec>(TwDsId(u"/tw/5/p"), u"children", false));
         }},
        {"map mode 1",
         [&] {
             return spec(u"/tw", kFileGroup,
                         std::make_unique<TwMapOp>("global_map", TwString(u"k1"), eq("present_on_server", TwValue(true))));
         }},
        {"map mode 3",
         [&] {
             return spec(u"/tw", kFileGroup,
                         std::make_unique<TwMapOp>("global_map", TwString(u"kf"), 3,
                                                   eq("present_on_server", TwValue(true))));
         }},
        {"path prefix", [&] { return spec(u"/tw/5/o011", base, nullptr); }},
        {"mask 7",
         [&] {
             TwQuery q = spec(u"/tw", base, std::make_unique<TwLessThanOp>("ch", TwValue(int64_t(60)), false));
             q.setNotifyMask(7);
             return q;
         }},
        {"chid_min",
         [&] {
             TwQuery q = spec(u"/tw", kFileGroup, nullptr);
             q.setChidMin(50, false);
             return q;
         }},
        {"resfirst above 0", [&] { return spec(u"/tw/5", base, nullptr, nullptr, 7, 4, "ch"); }},
        {"two specs a record matches both",
         [&] {
             TwQuery q = spec(u"/tw/5", kFileGroup, eq("over_quota", TwValue(true)));
             q.addTest(TwObjectType(base), std::make_unique<TwLessThanOp>("ch", TwValue(int64_t(40)), false));
             return q;
         }},
        {"no specification", [&] { return queryOn(u"/tw/6"); }},
    };
    for (const Case& c : cases) {
        TwQuery q1 = c.make();
        TwQuery q2 = c.make();
        std::vector<std::u16string> fromSqlite = queryPaths(*sqlite, q1);
        std::vector<std::u16string> fromMem = queryPaths(mem, q2);
        EXPECT_FALSE(fromMem.empty()) << c.what;
        std::sort(fromSqlite.begin(), fromSqlite.end());
        EXPECT_TRUE(std::adjacent_find(fromSqlite.begin(), fromSqlite.end()) == fromSqlite.end())
            << c.what << ": a record arrived twice";
        EXPECT_EQ(fromMem, fromSqlite) << c.what;
        uint32_t n1 = 0, n2 = 0;
        EXPECT_EQ(0, sqlite->getQueryResultCount(c.make(), n1));
        EXPECT_EQ(0, mem.getQueryResultCount(c.make(), n2));
        EXPECT_EQ(n2, n1) << c.what;
    }
}

TEST(TwMemDatabase, RecordsByKey) {
    TwMemDatabase db;
    EXPECT_FALSE(db.isThreadSafe());
    std::unique_ptr<TwTxn> txn = db.createTxn();
    EXPECT_EQ(0, txn->start());
    TwRecord first = object(u"TwDatastoreObject", u"/a", 1);
    TwRecord second = object(u"TwDatastoreObject", u"/a", 2);
    EXPECT_EQ(0, db.saveRecord(TwPath(u"/a"), first, txn.get()));
    EXPECT_EQ(0, db.saveRecord(TwPath(u"/a"), second, txn.get()));
    EXPECT_EQ(1u, db.getRecordCount());
    TwRecord back(TwRecord::noStorage);
    ASSERT_EQ(0, db.getRecord(TwPath(u"/a"), back, nullptr));
    EXPECT_EQ(second, back);
    EXPECT_EQ(0, db.hasRecord(TwPath(u"/a"), nullptr));
    TwBuf untouched;
    untouched.assign("xyz", 3);
    EXPECT_EQ(1, db.getRecord(TwPath(u"/b"), untouched, nullptr));
    EXPECT_EQ(3u, untouched.length());
    EXPECT_EQ(0, db.remove(TwPath(u"/a"), nullptr));
    EXPECT_EQ(1, db.hasRecord(TwPath(u"/a"), nullptr));
    EXPECT_EQ(1, db.remove(TwPath(u"/a"), nullptr));
    EXPECT_EQ(0, txn->commit());
    // Nothing can be undone: abort says so instead of claiming a rollback.
    EXPECT_EQ(0, db.saveRecord(TwPath(u"/c"), first, txn.get()));
    EXPECT_EQ(4, txn->abort());
    EXPECT_EQ(0, db.hasRecord(TwPath(u"/c"), nullptr));
    int64_t chid = 5;
    EXPECT_EQ(4, db.getBucketChangeId(1, chid));
    EXPECT_EQ(0, chid);
}

TEST(TwMemDatabase, QueryScansThePathAndItsDescendantsOnly) {
    TwMemDatabase db;
    for (const char16_t* p : {u"/a", u"/a/b", u"/ab", u"/a/b/c", u"/b"})
        ASSERT_EQ(0, db.saveRecord(TwPath(p), object(u"TwDatastoreObject", p), nullptr));
    TwQuery q = queryOn(u"/a");
    EXPECT_EQ((std::vector<std::u16string>{u"/a", u"/a/b", u"/a/b/c"}), queryPaths(db, q));
    TwQuery all = queryOn(u"/");
    EXPECT_EQ((std::vector<std::u16string>{u"/a", u"/a/b", u"/a/b/c", u"/ab", u"/b"}), queryPaths(db, all));
    for (const char16_t* relative : {u"", u"a"}) {
        TwQuery r = queryOn(relative);
        EXPECT_TRUE(queryPaths(db, r).empty()) << toUtf8(relative);
    }
}

TEST(TwMemDatabase, CloseDropAndTruncate) {
    TwMemDatabase db;
    ASSERT_EQ(0, db.saveRecord(TwPath(u"/a"), object(u"TwDatastoreObject", u"/a"), nullptr));
    db.close();  // never opened: the records stay
    EXPECT_EQ(1u, db.getRecordCount());
    db.open();
    EXPECT_EQ(1u, TwDatabaseManager::instance().registrations(&db));
    db.close();
    EXPECT_FALSE(db.isOpen());
    EXPECT_EQ(0u, db.getRecordCount());
    EXPECT_EQ(0u, TwDatabaseManager::instance().registrations(&db));

    db.open();
    ASSERT_EQ(0, db.saveRecord(TwPath(u"/a"), object(u"TwDatastoreObject", u"/a"), nullptr));
    EXPECT_EQ(0, db.drop());
    EXPECT_EQ(0u, db.getRecordCount());
    EXPECT_TRUE(db.isOpen());
    ASSERT_EQ(0, db.saveRecord(TwPath(u"/a"), object(u"TwDatastoreObject", u"/a"), nullptr));
    EXPECT_EQ(0, db.truncate());
    EXPECT_EQ(0u, db.getRecordCount());
    EXPECT_TRUE(db.isOpen());
    db.close();
}

// A listener may read and save records of the database that feeds it.
TEST(TwMemDatabase, ListenerMayCallBackIntoTheDatabase) {
    TwMemDatabase db;
    for (const char16_t* p : {u"/a/1", u"/a/2"})
        ASSERT_EQ(0, db.saveRecord(TwPath(p), object(u"TwDatastoreObject", p), nullptr));
    struct Echo : TwDatabaseListener {
        explicit Echo(TwMemDatabase& d) : db(d) {}
        void handleRecord(TwQuery&, std::unique_ptr<TwRecord> record) override {
            TwPath p;
            record->get("p", p);
            TwBuf buf;
            EXPECT_EQ(0, db.getRecord(p, buf, nullptr));
            EXPECT_EQ(0, db.saveRecord(TwPath(u"/z" + p.getText()), buf, nullptr));
            ++seen;
        }
        TwMemDatabase& db;
        int seen = 0;
    } echo(db);
    TwQuery q = queryOn(u"/a");
    EXPECT_EQ(0, db.executeQuery(q, echo));
    EXPECT_EQ(2, echo.seen);
    EXPECT_EQ(0, db.hasRecord(TwPath(u"/z/a/2"), nullptr));
}

}  // namespace
