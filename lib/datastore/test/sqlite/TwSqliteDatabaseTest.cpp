// The SQLite record database on real files: opening and closing, saving and removing records
// (checked with the sqlite3 tool), transactions on the single write connection, and failures
// that must leave nothing half done.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "TwDatabaseTestSupport.h"
#include "TwSqliteGeneratorTestSupport.h"
#include "TwSqlitePoolManager.h"
#include "TwTestSupport.h"

namespace {

using namespace dbtest;
using gentest::kFileGroup;
using gentest::kKeep;
using gentest::membership;
using gentest::object;
using gentest::setMap;

const char* const kCategory = "datastore.sqlite.database";

// A file group with two memberships and a map entry.
TwRecord fileGroup(const char16_t* path, int64_t ch = 3) {
    TwRecord r = object(kFileGroup, path, ch);
    r.set("over_quota", true, kKeep);
    setMap(r, "vm", {{"children", membership(u"/tw/5/p", u"children")}, {"q", membership(u"/tw/5/q", u"abc")}});
    setMap(r, "global_map", {{"k1", gentest::fileInfo(true)}});
    return r;
}

// The tables of a database file, one name a line.
std::vector<std::string> tablesOf(const ScratchDir& dir, const std::string& file) {
    std::vector<std::string> out;
    std::string text = cli(dir, file, "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'Tw%' ORDER BY name;");
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        if (end > begin)
            out.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return out;
}

struct Opened {
    Opened() : db(sqliteDb(dir)) { db->open(); }
    std::string file() const { return dbFileOf(dir); }
    std::string sql(const std::string& text) const { return cli(dir, file(), text); }
    // Saves in a transaction of its own.
    int save(const TwRecord& r) {
        TwPath p;
        r.get("p", p);
        std::unique_ptr<TwTxn> txn = db->createTxn();
        EXPECT_EQ(0, txn->start());
        const int status = db->saveRecord(p, r, txn.get());
        EXPECT_EQ(0, txn->commit());
        return status;
    }
    int remove(const char16_t* path) {
        std::unique_ptr<TwTxn> txn = db->createTxn();
        EXPECT_EQ(0, txn->start());
        const int status = db->remove(TwPath(path), txn.get());
        EXPECT_EQ(0, txn->commit());
        return status;
    }
    ScratchDir dir;
    std::unique_ptr<TwSqliteDatabase> db;
};

TEST(TwSqliteDatabase, EveryGuardedOperationAnswers2BeforeOpen) {
    ScratchDir dir;
    auto db = sqliteDb(dir);
    twtest::MessageCapture log(kCategory, TW_LEVEL_ERROR);
    TwBuf buf;
    TwRecord rec = object(u"TwDatastoreObject", u"/tw/5/a");
    TwQuery q;
    q.setPath(TwPath(u"/"));
    KeepingListener keep;
    std::unique_ptr<TwTxn> txn = db->createTxn();
    const std::pair<const char*, std::function<int()>> cases[] = {
        {".checkpoint: db is not open", [&] { return db->checkpoint(); }},
        {".getRecord: db is not open", [&] { return db->getRecord(TwPath(u"/tw/5/a"), buf, nullptr); }},
        {".saveRecord: db is not open", [&] { return db->saveRecord(TwPath(u"/tw/5/a"), buf, txn.get()); }},
        {".updateRecord: db is not open", [&] { return db->saveRecord(TwPath(u"/tw/5/a"), rec, txn.get()); }},
        {".remove: db is not open", [&] { return db->remove(TwPath(u"/tw/5/a"), txn.get()); }},
        {".executeQuery: db is not open", [&] { return db->executeQuery(q, keep); }},
        {".getBucketChangeId: db is not open", [&] {
             int64_t chid = 0;
             return db->getBucketChangeId(5, chid);
         }},
        {".startTxn: db is not open", [&] { return txn->start(); }},
        {".commitTxn: db is not open", [&] { return db->commitTxn(static_cast<TwSqliteTxn*>(txn.get())); }},
        {".abortTxn: db is not open", [&] { return db->abortTxn(static_cast<TwSqliteTxn*>(txn.get())); }},
    };
    for (const auto& c : cases) {
        log.clear();
        EXPECT_EQ(2, c.second()) << c.first;
        EXPECT_TRUE(anyEndsWith(log.messages(), c.first)) << c.first;
    }
    uint32_t count = 7;
    EXPECT_EQ(2, db->getQueryResultCount(q, count));
    EXPECT_EQ(7u, count);
    EXPECT_FALSE(dir.exists("vol"));
}

TEST(TwSqliteDatabase, OpenCreatesTheFileAndTablesAndRegistersOnce) {
    ScratchDir dir;
    auto db = sqliteDb(dir, "a/b");
    EXPECT_EQ(0u, TwDatabaseManager::instance().registrations(db.get()));
    db->open();
    EXPECT_TRUE(db->isOpen());
    EXPECT_TRUE(dir.exists("a/b/default_db.sqlite"));
    EXPECT_EQ((std::vector<std::string>{"TwBase", "TwCollection", "TwDatastoreObject", "TwFileGroup", "TwFileInfo",
                                        "TwPermissionsSet", "TwRefVectorMembership"}),
              tablesOf(dir, dbFileOf(dir, "a/b")));
    EXPECT_EQ(1u, TwDatabaseManager::instance().registrations(db.get()));

    // A second open changes nothing: the started transaction keeps its place and connection.
    std::unique_ptr<TwTxn> txn = db->createTxn();
    ASSERT_EQ(0, txn->start());
    {
        twtest::MessageCapture log(kCategory, TW_LEVEL_ERROR);
        db->open();
        EXPECT_TRUE(anyEndsWith(log.messages(), ".open: called when already open ..."));
    }
    EXPECT_EQ(1u, db->getOpenTxnCount());
    EXPECT_EQ(1u, TwDatabaseManager::instance().registrations(db.get()));
    EXPECT_EQ(0, db->saveRecord(TwPath(u"/tw/5/a"), object(u"TwDatastoreObject", u"/tw/5/a"), txn.get()));
    EXPECT_EQ(0, txn->commit());
    txn.reset();

    db->close();
    EXPECT_FALSE(db->isOpen());
    EXPECT_EQ(0u, TwDatabaseManager::instance().registrations(db.get()));
    db->close();  // closing a closed database changes nothing
    db->open();   // and it opens again with its records
    TwBuf buf;
    EXPECT_EQ(0, db->getRecord(TwPath(u"/tw/5/a"), buf, nullptr));
}

TEST(TwSqliteDatabase, OpenThatCannotCreateTheTablesStaysClosed) {
    ScratchDir dir;
    dir.write("vol", "a file where the folder should be");
    auto db = sqliteDb(dir);
    twtest::MessageCapture log(kCategory, TW_LEVEL_ERROR);
    db->open();
    EXPECT_FALSE(db->isOpen());
    EXPECT_EQ(0u, TwDatabaseManager::instance().registrations(db.get()));
    EXPECT_TRUE(anyContains(log.messages(), "unknown Exception caught in TwSqliteDatabase::createAllTables"));
    EXPECT_TRUE(anyContains(log.messages(), "the database stays closed"));
    TwBuf buf;
    EXPECT_EQ(2, db->getRecord(TwPath(u"/tw/5/a"), buf, nullptr));
    EXPECT_EQ(0, db->drop());  // closed: drop may run, and there is no database file
}

TEST(TwSqliteDatabase, DropRemovesOnlyTheDatabaseFileAndOnlyWhileClosed) {
    Opened o;
    o.dir.write("vol/other.txt", "stays");
    twtest::MessageCapture log(kCategory, TW_LEVEL_ERROR);
    EXPECT_EQ(2, o.db->drop());
    EXPECT_TRUE(anyEndsWith(log.messages(), ".drop: database is open"));
    EXPECT_TRUE(o.dir.exists("vol/default_db.sqlite"));
    o.db->close();
    EXPECT_EQ(0, o.db->drop());
    EXPECT_FALSE(o.dir.exists("vol/default_db.sqlite"));
    EXPECT_TRUE(o.dir.exists("vol/other.txt"));
    EXPECT_EQ(0, o.db->drop());
}

TEST(TwSqliteDatabase, InterfaceDefaultsAndTextForm) {
    Opened o;
    EXPECT_EQ(0, o.db->sync());
    EXPECT_EQ(0, o.db->truncate());
    EXPECT_EQ(4, o.db->hasRecord(TwPath(u"/tw/5/a"), nullptr));
    EXPECT_TRUE(o.db->isThreadSafe());
    EXPECT_EQ(0, o.db->checkpoint());
    std::ostringstream text;
    text << o.db.get();
    std::ostringstream address;
    address << static_cast<const void*>(o.db.get());
    EXPECT_EQ("*TwSqliteDatabase(this=" + address.str() + ", path=" + o.dir.native("vol") + ")", text.str());
    std::ostringstream none;
    none << static_cast<const TwSqliteDatabase*>(nullptr);
    EXPECT_EQ("TwSqliteDatabase(this=NULL)", none.str());
}

// A server volume answers its peers' sync sets with this: 0 would stop them from ever starting.
TEST(TwSqliteDatabase, BucketChangeIdIsTheHighestChangeIdOfTheBucketTombstonesIncluded) {
    Opened o;
    int64_t chid = 99;
    EXPECT_EQ(0, o.db->getBucketChangeId(5, chid));
    EXPECT_EQ(0, chid);
    ASSERT_EQ(0, o.save(object(u"TwDatastoreObject", u"/tw/5/a", 7)));
    ASSERT_EQ(0, o.save(fileGroup(u"/tw/5/b", 12)));
    ASSERT_EQ(0, o.save(object(u"TwDatastoreObject", u"/tw/6/c", 30)));
    EXPECT_EQ(0, o.db->getBucketChangeId(5, chid));
    EXPECT_EQ(12, chid);
    EXPECT_EQ(0, o.db->getBucketChangeId(6, chid));
    EXPECT_EQ(30, chid);
    TwRecord removed = object(u"TwDatastoreObject", u"/tw/5/a", 15);
    removed.set("d", true, kKeep);
    ASSERT_EQ(0, o.save(removed));
    EXPECT_EQ(0, o.db->getBucketChangeId(5, chid));
    EXPECT_EQ(15, chid);
}

// A schema without the shredded object table (the cache database's) cannot tell: 4, change id 0.
TEST(TwSqliteDatabase, BucketChangeIdWithoutTheObjectTableFails) {
    ScratchDir dir;
    auto db = sqliteDb(dir, "cache", TwXmlSchema(TwBuiltinSchemas::EMPTY).getSchemaData());
    db->open();
    ASSERT_TRUE(db->isOpen());
    twtest::MessageCapture log(kCategory, TW_LEVEL_ERROR);
    int64_t chid = 99;
    EXPECT_EQ(4, db->getBucketChangeId(5, chid));
    EXPECT_EQ(0, chid);
    EXPECT_TRUE(anyContains(log.messages(), "Exception caught in TwSqliteDatabase::getBucketChangeId"));
}

TEST(TwSqliteDatabase, SavingKeepsTheBaseRowAndWritesTheGeneratorsRows) {
    Opened o;
    TwRecord first = fileGroup(u"/tw/5/g");
    ASSERT_EQ(0, o.save(first));
    const std::string id = o.sql("SELECT id FROM TwBase WHERE p = '/tw/5/g';");
    ASSERT_FALSE(id.empty());
    TwRecord second = fileGroup(u"/tw/5/g", 9);
    second.set("over_quota", false, kKeep);
    ASSERT_EQ(0, o.save(second));
    EXPECT_EQ(id, o.sql("SELECT id FROM TwBase WHERE p = '/tw/5/g';"));
    EXPECT_EQ("1\n", o.sql("SELECT count(*) FROM TwBase;"));

    // The rows hold what the insert generator makes of the record.
    std::vector<TwSqliteWriteStatement> expected;
    TwSqliteInsertGenerator(volumeSchema()).generate(std::stoll(id), TwDsId(u"/tw/5/g"), second, nullptr, expected);
    size_t checked = 0;
    for (const TwSqliteWriteStatement& s : expected) {
        if (s.getKind() != TwSqliteWriteStatement::REPLACE)
            continue;
        const std::string table = toUtf8(s.getTable());
        EXPECT_NE("0\n", o.sql("SELECT count(*) FROM " + table + " WHERE id = " + id.substr(0, id.size() - 1) + ";"))
            << table;
        ++checked;
    }
    EXPECT_GE(checked, 4u);
    EXPECT_EQ("0|9\n", o.sql("SELECT over_quota, (SELECT ch FROM TwDatastoreObject) FROM TwFileGroup;"));
    EXPECT_EQ("children|children\nq|abc\n",
              o.sql("SELECT field_name, vn FROM TwRefVectorMembership ORDER BY field_name;"));

    TwRecord back(TwRecord::noStorage);
    ASSERT_EQ(0, o.db->getRecord(TwPath(u"/tw/5/g"), back, nullptr));
    EXPECT_EQ(second, back);
    TwBuf buf;
    EXPECT_EQ(1, o.db->getRecord(TwPath(u"/tw/5/none"), buf, nullptr));
}

// Every shredded row of the database, table by table, in key order.
std::string allRows(const Opened& o) {
    std::string out;
    for (const std::string& table : tablesOf(o.dir, o.file()))
        if (table != "TwBase")
            out += table + ":\n" + o.sql("SELECT * FROM " + table + " ORDER BY 1, 2, 3;");
    return out;
}

TEST(TwSqliteDatabase, AnUpdateWritesOnlyWhatChanged) {
    Opened o;
    TwRecord first = fileGroup(u"/tw/5/g");
    setMap(first, "global_map",
           {{"k1", gentest::fileInfo(true)}, {"k2", gentest::fileInfo(false)}, {"k3", gentest::fileInfo(true)}});
    ASSERT_EQ(0, o.save(first));
    TwRecord stored(TwRecord::noStorage);
    ASSERT_EQ(0, o.db->getRecord(TwPath(u"/tw/5/g"), stored, nullptr));
    // Rows written from here on are recorded by triggers; the group's row goes missing.
    std::string triggers = "CREATE TABLE written(t TEXT, k TEXT); DELETE FROM TwFileGroup;";
    int n = 0;
    for (const char* table : {"TwFileInfo", "TwFileGroup", "TwRefVectorMembership", "TwDatastoreObject"})
        for (const char* event : {"INSERT", "UPDATE"})
            triggers += "CREATE TRIGGER w" + std::to_string(++n) + " AFTER " + event + " ON " + table +
                        " BEGIN INSERT INTO written VALUES('" + table + " " + event + "', " +
                        (std::string(table) == "TwFileInfo" ? "NEW.field_name" : "''") + "); END;";
    o.sql(triggers);

    // The change id moves, the group's flag changes, k1 changes, k2 stays, k3 goes, k4 comes.
    TwRecord second = fileGroup(u"/tw/5/g", 9);
    second.set("over_quota", false, kKeep);
    setMap(second, "global_map",
           {{"k1", gentest::fileInfo(false)}, {"k2", gentest::fileInfo(false)}, {"k4", gentest::fileInfo(true)}});
    std::unique_ptr<TwTxn> txn = o.db->createTxn();
    ASSERT_EQ(0, txn->start());
    ASSERT_EQ(0, o.db->updateRecord(TwPath(u"/tw/5/g"), &stored, second, txn.get()));
    ASSERT_EQ(0, txn->commit());
    txn.reset();
    // The missing row is written whole; the others only where they changed.
    EXPECT_EQ("TwDatastoreObject UPDATE|\nTwFileGroup INSERT|\nTwFileInfo INSERT|k4\nTwFileInfo UPDATE|k1\n",
              o.sql("SELECT t, k FROM written ORDER BY t, k;"));

    // The rows are those a full save of the new version writes.
    Opened fresh;
    ASSERT_EQ(0, fresh.save(second));
    EXPECT_EQ(allRows(fresh), allRows(o));

    // Without the stored version every row is written again.
    o.sql("DELETE FROM written;");
    ASSERT_EQ(0, o.save(second));
    EXPECT_EQ("TwFileInfo INSERT|k1\nTwFileInfo INSERT|k2\nTwFileInfo INSERT|k4\n",
              o.sql("SELECT t, k FROM written WHERE t LIKE 'TwFileInfo%' ORDER BY t, k;"));
}

// Updates of one table that change other columns each time, on the one write connection: each
// writes its own columns, not those of an update prepared before.
TEST(TwSqliteDatabase, SuccessiveUpdatesWriteTheirOwnColumns) {
    Opened o;
    auto version = [](bool present, bool haveLocal, bool requested) {
        TwRecord info = gentest::fileInfo(present);
        info.set("have_local_copy", haveLocal, kKeep);
        info.set("download_requested", requested, kKeep);
        TwRecord group = fileGroup(u"/tw/5/g");
        setMap(group, "global_map", {{"k1", info}});
        return group;
    };
    const TwRecord steps[] = {version(false, false, false), version(true, false, false), version(true, true, false),
                              version(false, true, true), version(false, false, true)};
    ASSERT_EQ(0, o.save(steps[0]));
    for (size_t i = 1; i < std::size(steps); ++i) {
        TwRecord stored(TwRecord::noStorage);
        ASSERT_EQ(0, o.db->getRecord(TwPath(u"/tw/5/g"), stored, nullptr));
        std::unique_ptr<TwTxn> txn = o.db->createTxn();
        ASSERT_EQ(0, txn->start());
        ASSERT_EQ(0, o.db->updateRecord(TwPath(u"/tw/5/g"), &stored, steps[i], txn.get()));
        ASSERT_EQ(0, txn->commit());
        Opened fresh;
        ASSERT_EQ(0, fresh.save(steps[i]));
        EXPECT_EQ(allRows(fresh), allRows(o)) << "step " << i;
    }
}

TEST(TwSqliteDatabase, RemoveLeavesNoRowOfTheRecord) {
    Opened o;
    ASSERT_EQ(0, o.save(fileGroup(u"/tw/5/g")));
    ASSERT_EQ(0, o.save(fileGroup(u"/tw/5/h")));
    // A type without tables of its own has its TwBase row only.
    TwRecord plain;
    plain.setObjectType(TwObjectType(u"TwUnshreddedThing"));
    plain.set("p", TwPath(u"/tw/5/plain"), kKeep);
    ASSERT_EQ(0, o.save(plain));
    const std::string id = o.sql("SELECT id FROM TwBase WHERE p = '/tw/5/g';");
    ASSERT_EQ(0, o.remove(u"/tw/5/g"));
    for (const std::string& table : tablesOf(o.dir, o.file()))
        EXPECT_EQ("0\n", o.sql("SELECT count(*) FROM " + table + " WHERE id = " + id.substr(0, id.size() - 1) + ";"))
            << table;
    EXPECT_EQ("2\n", o.sql("SELECT count(*) FROM TwRefVectorMembership;"));  // /tw/5/h keeps its rows

    ASSERT_EQ(0, o.remove(u"/tw/5/plain"));
    EXPECT_EQ("0\n", o.sql("SELECT count(*) FROM TwBase WHERE p = '/tw/5/plain';"));
    EXPECT_EQ(1, o.remove(u"/tw/5/g"));
    EXPECT_EQ("1\n", o.sql("SELECT count(*) FROM TwBase;"));
}

TEST(TwSqliteDatabase, BufferFormSaveInsertsOnlyAndNeedsATransaction) {
    Opened o;
    ASSERT_EQ(0, o.save(object(u"TwDatastoreObject", u"/tw/5/a")));
    const TwBuf bytes = bytesOf(object(u"TwDatastoreObject", u"/tw/5/b"));
    twtest::MessageCapture log(kCategory, TW_LEVEL_ERROR);
    EXPECT_EQ(4, o.db->saveRecord(TwPath(u"/tw/5/b"), bytes, nullptr));
    EXPECT_TRUE(anyEndsWith(log.messages(), ".saveRecord: ptxn is NULL"));
    std::unique_ptr<TwTxn> txn = o.db->createTxn();
    ASSERT_EQ(0, txn->start());
    EXPECT_EQ(4, o.db->saveRecord(TwPath(u"/tw/5/a"), bytes, txn.get()));
    EXPECT_EQ(0, o.db->saveRecord(TwPath(u"/tw/5/b"), bytes, txn.get()));
    EXPECT_EQ(0, txn->commit());
    txn.reset();
    EXPECT_EQ("1\n", o.sql("SELECT count(*) FROM TwBase WHERE p = '/tw/5/b';"));
    EXPECT_EQ("1\n", o.sql("SELECT count(*) FROM TwDatastoreObject;"));  // the buffer form writes no type rows
}

TEST(TwSqliteDatabase, QueryResultCountIgnoresTheWindows) {
    Opened o;
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(0, o.save(object(u"TwDatastoreObject", (u"/tw/5/o" + fromUtf8(std::to_string(i))).c_str())));
    TwQuery q;
    q.setPath(TwPath(u"/tw/5"));
    q.addTest(TwObjectType(u"TwDatastoreObject"), nullptr, 2, 1);
    uint32_t count = 0;
    EXPECT_EQ(0, o.db->getQueryResultCount(q, count));
    EXPECT_EQ(6u, count);
    EXPECT_EQ(2u, queryPaths(*o.db, q).size());
}

// A recursive child spec has no SQL: without a tester the query fails; with one, every row the
// rest of the test spec selects is tested, and the window counts only the rows that pass
// (a LIMIT on the pre-selection would lose them).
TEST(TwSqliteDatabase, ARecursiveChildSpecIsDecidedByTheTesterBeforeTheWindow) {
    struct UnderTop : TwRecursiveMembershipTester {
        bool test(const TwRecord& record, const TwDsId& owner) override {
            EXPECT_EQ(u"/tw/5/top", owner.getText());
            TwPath p;
            record.get("p", p);
            return p.getText() == u"/tw/5/c" || p.getText() == u"/tw/5/d";
        }
    } tester;
    Opened o;
    for (const char16_t* path : {u"/tw/5/a", u"/tw/5/b", u"/tw/5/c", u"/tw/5/d"})
        ASSERT_EQ(0, o.save(object(u"TwDatastoreObject", path)));
    TwQuery q;
    q.setPath(TwPath(u"/tw/5"));
    q.addTestSpec(TwObjectType(u"TwDatastoreObject"), nullptr,
                  std::make_unique<TwRecursiveChildSpec>(TwDsId(u"/tw/5/top"), TwString(), false), "p", true, 1, 0);
    KeepingListener keep;
    EXPECT_EQ(0, o.db->executeQueryWithTester(q, keep, &tester));
    EXPECT_EQ(std::vector<std::u16string>{u"/tw/5/c"}, keep.paths());
    EXPECT_TRUE(queryPaths(*o.db, q, 4).empty());
}

// A busy base-row write ends the save: no per-type row gets a bogus id.
TEST(TwSqliteDatabase, BusyBaseRowWriteAnswersItsStatus) {
    Opened o;
    sqlite3* raw = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(o.file().c_str(), &raw));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr));
    std::unique_ptr<TwTxn> txn = o.db->createTxn();
    ASSERT_EQ(0, txn->start());
    EXPECT_EQ(4, o.db->saveRecord(TwPath(u"/tw/5/g"), fileGroup(u"/tw/5/g"), txn.get()));
    EXPECT_EQ(0, txn->abort());
    txn.reset();
    sqlite3_exec(raw, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    EXPECT_EQ("0\n", o.sql("SELECT count(*) FROM TwDatastoreObject;"));
    EXPECT_EQ("0\n", o.sql("SELECT count(*) FROM TwBase;"));
}

TEST(TwSqliteDatabase, TransactionIdsAndVisibility) {
    Opened o;
    for (int expected = 1; expected <= 3; ++expected) {
        std::unique_ptr<TwTxn> txn = o.db->createTxn();
        EXPECT_EQ(expected, static_cast<TwSqliteTxn*>(txn.get())->getId());
    }
    std::unique_ptr<TwTxn> txn = o.db->createTxn();
    ASSERT_EQ(0, txn->start());
    ASSERT_EQ(0, o.db->saveRecord(TwPath(u"/tw/5/a"), object(u"TwDatastoreObject", u"/tw/5/a"), txn.get()));
    TwBuf buf;
    EXPECT_EQ(0, o.db->getRecord(TwPath(u"/tw/5/a"), buf, txn.get()));
    EXPECT_EQ(1, o.db->getRecord(TwPath(u"/tw/5/a"), buf, nullptr));
    TwQuery q;
    q.setPath(TwPath(u"/tw/5"));
    EXPECT_TRUE(queryPaths(*o.db, q).empty());
    {
        twtest::MessageCapture log(kCategory, TW_LEVEL_ERROR);
        EXPECT_EQ(0, txn->start());
        EXPECT_TRUE(anyEndsWith(log.messages(), ".startTxn: txn is already open"));
    }
    ASSERT_EQ(0, txn->commit());
    EXPECT_EQ(0, o.db->getRecord(TwPath(u"/tw/5/a"), buf, nullptr));
    EXPECT_EQ(std::vector<std::u16string>{u"/tw/5/a"}, queryPaths(*o.db, q));

    // Destroying a started transaction rolls it back.
    txn.reset();
    txn = o.db->createTxn();
    ASSERT_EQ(0, txn->start());
    ASSERT_EQ(0, o.db->saveRecord(TwPath(u"/tw/5/b"), object(u"TwDatastoreObject", u"/tw/5/b"), txn.get()));
    txn.reset();
    EXPECT_EQ(1, o.db->getRecord(TwPath(u"/tw/5/b"), buf, nullptr));
    EXPECT_EQ(0u, o.db->getOpenTxnCount());

    // A transaction of another database is refused.
    Opened other;
    std::unique_ptr<TwTxn> foreign = other.db->createTxn();
    twtest::MessageCapture log(kCategory, TW_LEVEL_ERROR);
    EXPECT_EQ(4, o.db->startTxn(static_cast<TwSqliteTxn*>(foreign.get())));
    EXPECT_TRUE(anyEndsWith(log.messages(), ".startTxn: txn does not belong to this database"));
    ASSERT_EQ(0, foreign->start());
    EXPECT_EQ(4, o.db->saveRecord(TwPath(u"/tw/5/c"), object(u"TwDatastoreObject", u"/tw/5/c"), foreign.get()));
}

TEST(TwSqliteDatabase, SecondStartWaitsUntilTheFirstTransactionIsDestroyed) {
    Opened o;
    std::unique_ptr<TwTxn> first = o.db->createTxn();
    ASSERT_EQ(0, first->start());
    std::unique_ptr<TwTxn> second = o.db->createTxn();
    std::atomic<bool> started{false};
    std::thread t([&] {
        EXPECT_EQ(0, second->start());
        started = true;
    });
    ASSERT_EQ(0, first->commit());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(started.load());  // committed, yet still holding the write connection
    first.reset();
    t.join();
    EXPECT_TRUE(started.load());
    EXPECT_EQ(0, second->commit());
}

TEST(TwSqliteDatabase, CloseDetachesStartedTransactions) {
    Opened o;
    std::unique_ptr<TwTxn> txn = o.db->createTxn();
    ASSERT_EQ(0, txn->start());
    ASSERT_EQ(0, o.db->saveRecord(TwPath(u"/tw/5/a"), object(u"TwDatastoreObject", u"/tw/5/a"), txn.get()));
    o.db->close();
    std::ostringstream address;
    address << static_cast<const void*>(txn.get());
    {
        twtest::MessageCapture log(kCategory, TW_LEVEL_DEBUG2);
        EXPECT_EQ(4, txn->commit());
        EXPECT_TRUE(anyEndsWith(log.messages(), "*(this=" + address.str() +
                                                    ", id=1, db=TwSqliteDatabase(this=NULL)).commit: called after "
                                                    "the db was closed"));
        EXPECT_EQ(4, txn->start());
        EXPECT_EQ(4, txn->abort());
    }
    txn.reset();
    o.db->open();
    TwBuf buf;
    EXPECT_EQ(1, o.db->getRecord(TwPath(u"/tw/5/a"), buf, nullptr));  // rolled back by the close
    std::unique_ptr<TwTxn> next = o.db->createTxn();
    EXPECT_EQ(2, static_cast<TwSqliteTxn*>(next.get())->getId());
    EXPECT_EQ(0, next->start());
}

// A commit that fails answers 4, and the next transaction starts cleanly on the write
// connection, without the failed one's writes.
TEST(TwSqliteDatabase, FailedCommitLeavesTheWriteConnectionClean) {
    Opened o;
    ASSERT_EQ(0, o.save(object(u"TwDatastoreObject", u"/tw/5/kept")));
    std::unique_ptr<TwTxn> txn = o.db->createTxn();
    ASSERT_EQ(0, txn->start());
    sqlite3* write = static_cast<TwSqliteTxn*>(txn.get())->getConnectionHolder().get()->get();
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(write, "PRAGMA max_page_count = 1;", nullptr, nullptr, nullptr));
    int failed = 0;
    for (int i = 0; i < 200 && failed == 0; ++i) {
        TwRecord r = fileGroup((u"/tw/5/big" + fromUtf8(std::to_string(i))).c_str());
        r.set("name", std::string(3000, 'x'), kKeep);
        TwPath p;
        r.get("p", p);
        failed = o.db->saveRecord(p, r, txn.get());
    }
    EXPECT_EQ(4, failed);
    EXPECT_EQ(4, txn->commit());
    EXPECT_TRUE(sqlite3_get_autocommit(write));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(write, "PRAGMA max_page_count = 1073741823;", nullptr, nullptr, nullptr));
    txn.reset();

    std::unique_ptr<TwTxn> next = o.db->createTxn();
    ASSERT_EQ(0, next->start());
    ASSERT_EQ(0, o.db->saveRecord(TwPath(u"/tw/5/next"), object(u"TwDatastoreObject", u"/tw/5/next"), next.get()));
    ASSERT_EQ(0, next->commit());
    next.reset();
    EXPECT_EQ("/tw/5/kept\n/tw/5/next\n", o.sql("SELECT p FROM TwBase ORDER BY p;"));
    EXPECT_EQ("ok\n", o.sql("PRAGMA integrity_check;"));
}

// An END that fails with the SQL transaction still open (a deferred constraint) is rolled
// back, so the next transaction on the write connection does not merge with it.
TEST(TwSqliteDatabase, FailedEndIsRolledBack) {
    Opened o;
    std::unique_ptr<TwTxn> txn = o.db->createTxn();
    ASSERT_EQ(0, txn->start());
    sqlite3* write = static_cast<TwSqliteTxn*>(txn.get())->getConnectionHolder().get()->get();
    const char* setup =
        "ROLLBACK; PRAGMA foreign_keys = ON; CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
        "BEGIN; INSERT INTO child VALUES (7);";
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(write, setup, nullptr, nullptr, nullptr));
    ASSERT_EQ(0, o.db->saveRecord(TwPath(u"/tw/5/lost"), object(u"TwDatastoreObject", u"/tw/5/lost"), txn.get()));
    EXPECT_EQ(4, txn->commit());
    EXPECT_TRUE(sqlite3_get_autocommit(write));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(write, "PRAGMA foreign_keys = OFF;", nullptr, nullptr, nullptr));
    txn.reset();
    ASSERT_EQ(0, o.save(object(u"TwDatastoreObject", u"/tw/5/next")));
    EXPECT_EQ("/tw/5/next\n", o.sql("SELECT p FROM TwBase;"));
    EXPECT_EQ("0\n", o.sql("SELECT count(*) FROM child;"));
}

// The database manager's pass checkpoints each registered open database.
TEST(TwSqliteDatabase, CheckpointPassReachesOpenDatabases) {
    Opened o;
    ASSERT_EQ(0, o.save(object(u"TwDatastoreObject", u"/tw/5/a")));
    twtest::MessageCapture log(kCategory, TW_LEVEL_DEBUG1);
    twtest::MessageCapture manager("datastore.database_manager", TW_LEVEL_DEBUG1);
    TwDatabaseManager::instance().checkpointDatabases();
    EXPECT_TRUE(anyEndsWith(manager.messages(), "checkpointing DBs"));
    EXPECT_TRUE(anyEndsWith(log.messages(), "checkpoint " + o.dir.native("vol")));
    o.db->close();
    log.clear();
    TwDatabaseManager::instance().checkpointDatabases();
    EXPECT_FALSE(anyEndsWith(log.messages(), "checkpoint " + o.dir.native("vol")));
}

// A connection that comes back to its pool inside an SQL transaction is rolled back first.
TEST(TwSqliteDatabase, PoolTakesConnectionsBackInAutocommitOnly) {
    ScratchDir dir;
    auto pool = std::make_shared<TwSqlitePoolManager>(u"write", dir.tw("db"), u"p.sqlite", kOpenFlags, 1);
    {
        TwPooledConnection held;
        held.acquire(pool);
        ASSERT_EQ(0, held.get()->executeStatements("CREATE TABLE t (x);"));
        ASSERT_EQ(0, held.get()->beginTxn());
        ASSERT_EQ(0, held.get()->executeStatements("INSERT INTO t VALUES (1);"));
        twtest::MessageCapture log("datastore.sqlite.pool", TW_LEVEL_ERROR);
        held.release();
        EXPECT_TRUE(anyContains(log.messages(), "came back inside a transaction"));
    }
    TwPooledConnection again;
    again.acquire(pool);
    EXPECT_TRUE(sqlite3_get_autocommit(again.get()->get()));
    EXPECT_EQ("0", scalar(*again.get(), "SELECT count(*) FROM t;"));
}

}  // namespace
