// The SQLite connection: opening with its fixed settings, waiting for locks, the statement
// primitives and their failures, several statements in one text, the WAL checkpoint.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <chrono>
#include <thread>

#include "TwException.h"
#include "TwSqliteTestSupport.h"
#include "TwTestSupport.h"

namespace {

using namespace sqlitetest;

const char* const kCategory = "datastore.sqlite.connection";

TEST(TwSqliteConnection, OpenCreatesFoldersAndAppliesTheSettings) {
    ScratchDir dir;
    TwSqliteConnection c(u"store.sqlite", dir.tw("a/b/c"), kOpenFlags, u"read1");
    EXPECT_EQ(nullptr, c.get());
    c.open();
    ASSERT_NE(nullptr, c.get());
    EXPECT_TRUE(dir.exists("a/b/c/store.sqlite"));
    EXPECT_EQ("wal", scalar(c, "PRAGMA journal_mode;"));
    EXPECT_EQ("1", scalar(c, "PRAGMA synchronous;"));
    EXPECT_EQ("4096", scalar(c, "PRAGMA page_size;"));
    EXPECT_EQ("10000", scalar(c, "PRAGMA cache_size;"));
    EXPECT_EQ("normal", scalar(c, "PRAGMA locking_mode;"));
    EXPECT_EQ("0", scalar(c, "SELECT 'A' LIKE 'a';"));

    // The folder exists now: a second connection opens beside the first.
    TwSqliteConnection second(u"store.sqlite", dir.tw("a/b/c"), kOpenFlags, u"read2");
    second.open();
    EXPECT_NE(nullptr, second.get());
}

TEST(TwSqliteConnection, FolderThatCannotBeMadeThrowsWithTheErrorNumber) {
    ScratchDir dir;
    dir.write("plain", "x");
    TwSqliteConnection c(u"store.sqlite", dir.tw("plain/db"), kOpenFlags, u"read1");
    twtest::MessageCapture log(kCategory, TW_LEVEL_ERROR);
    try {
        c.open();
        FAIL() << "open succeeded";
    } catch (const TwSqliteException& e) {
        EXPECT_EQ(u"Failed in creating db directory ... ", e.getMessage());
        EXPECT_EQ(ENOTDIR, e.getCode());
        EXPECT_EQ(u"TwDatastoreException", e.getClassName());
    }
    EXPECT_EQ(nullptr, c.get());
    bool logged = false;
    for (const auto& m : log.messages())
        logged = logged || m.find(" failed in mkdir  ... " + std::to_string(ENOTDIR) + ": ") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST(TwSqliteConnection, FileThatCannotBeOpenedThrowsSqlitesError) {
    ScratchDir dir;
    dir.mkdirs("db/store.sqlite");  // a folder where the file should be
    TwSqliteConnection c(u"store.sqlite", dir.tw("db"), kOpenFlags, u"read1");
    try {
        c.open();
        FAIL() << "open succeeded";
    } catch (const TwSqliteException& e) {
        EXPECT_EQ(SQLITE_CANTOPEN, e.getCode());
    }
    EXPECT_EQ(nullptr, c.get());
}

// A raw connection holding the write lock of the same file.
struct ExclusiveHolder {
    explicit ExclusiveHolder(const std::string& file) {
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr));
    }
    ~ExclusiveHolder() { sqlite3_close(db); }
    void commit() { EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr)); }
    sqlite3* db = nullptr;
};

TEST(TwSqliteConnection, LockHeldElsewhereIsRetriedElevenTimesThenBusy) {
    ScratchDir dir;
    auto c = openConnection(dir, u"write1");
    ASSERT_EQ(0, c->executeStatements("CREATE TABLE TwBase (id INTEGER PRIMARY KEY AUTOINCREMENT,p TEXT NOT NULL,"
                                      "data BLOB NOT NULL);CREATE UNIQUE INDEX idx_p ON TwBase(p);"));
    ExclusiveHolder holder(dbFile(dir));
    twtest::MessageCapture log(kCategory, TW_LEVEL_DEBUG2);
    int64_t id = -1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(4, c->insertBaseTable(id, TwDsId(u"/tw/1/a"), bytesOf(objectRecord(u"/tw/1/a", 1))));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3200));
    EXPECT_EQ(-1, id);
    const auto messages = log.messages();
    for (int n = 0; n <= 10; ++n)
        EXPECT_NE(messages.end(), std::find(messages.begin(), messages.end(),
                                            "callback == incr = " + std::to_string(n) + " conn = write1"))
            << n;
    EXPECT_EQ(messages.end(), std::find(messages.begin(), messages.end(), "callback == incr = 12 conn = write1"));
}

TEST(TwSqliteConnection, LockReleasedWhileWaitingLetsTheWriteThrough) {
    ScratchDir dir;
    auto c = openConnection(dir);
    ASSERT_EQ(0, c->executeStatements("CREATE TABLE TwBase (id INTEGER PRIMARY KEY AUTOINCREMENT,p TEXT NOT NULL,"
                                      "data BLOB NOT NULL);"));
    ExclusiveHolder holder(dbFile(dir));
    std::thread committer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        holder.commit();
    });
    int64_t id = -1;
    EXPECT_EQ(0, c->insertBaseTable(id, TwDsId(u"/tw/1/a"), bytesOf(objectRecord(u"/tw/1/a", 1))));
    committer.join();
    EXPECT_EQ(1, id);
}

TEST(TwSqliteConnection, StatementsRunUpToAnEmptyOneOrAnUnfinishedOne) {
    ScratchDir dir;
    auto c = openConnection(dir);
    {
        twtest::MessageCapture log(kCategory, TW_LEVEL_ERROR);
        EXPECT_EQ(4, c->executeStatements("CREATE TABLE a(x);;CREATE TABLE b(x);"));
        bool logged = false;
        for (const auto& m : log.messages())
            logged = logged || m.find("prepareMultiStmt returns null for statement '") != std::string::npos;
        EXPECT_TRUE(logged);
    }
    EXPECT_EQ(0, c->executeStatements("CREATE TABLE c(x); CREATE TABLE d(x)"));
    EXPECT_EQ("a\nc\n", cli(dir, dbFile(dir), "SELECT name FROM sqlite_master ORDER BY name;"));
    // A failing statement throws; the ones before it stay done.
    EXPECT_THROW(c->executeStatements("CREATE TABLE e(x); CREATE TABLE a(x);"), TwSqliteException);
    EXPECT_EQ("1", scalar(*c, "SELECT count(*) FROM sqlite_master WHERE name = 'e';"));
}

TEST(TwSqliteConnection, CheckpointNeedsWriteAheadLogging) {
    ScratchDir dir;
    auto c = openConnection(dir);
    ASSERT_EQ(0, c->executeStatements("CREATE TABLE a(x); INSERT INTO a VALUES (1);"));
    EXPECT_EQ(0, c->checkpoint());
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(c->get(), "PRAGMA journal_mode=DELETE;", nullptr, nullptr, nullptr));
    twtest::MessageCapture log(kCategory, TW_LEVEL_ERROR);
    EXPECT_EQ(4, c->checkpoint());
    bool logged = false;
    for (const auto& m : log.messages())
        logged = logged || m.find("db is not in WAL mode") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST(TwSqliteConnection, ColumnReadsRefuseOtherTypes) {
    ScratchDir dir;
    auto c = openConnection(dir);
    TwSqliteStmtH stmt = c->prepareMultiStmt("SELECT NULL, 7, 'text';");
    ASSERT_EQ(SQLITE_ROW, c->stepStmt(stmt.get()));
    int32_t i = 0;
    int64_t l = 0;
    double d = 0;
    const char* t = nullptr;
    const void* b = nullptr;
    int bytes = 0;
    const std::function<void()> nullReads[] = {
        [&] { c->readIntCol(stmt.get(), 0, i, bytes); },  [&] { c->readInt64Col(stmt.get(), 0, l, bytes); },
        [&] { c->readDoubleCol(stmt.get(), 0, d, bytes); }, [&] { c->readTextCol(stmt.get(), 0, t, bytes); },
        [&] { c->readBlobCol(stmt.get(), 0, b, bytes); },   [&] { c->readDoubleCol(stmt.get(), 1, d, bytes); },
    };
    for (const auto& read : nullReads) {
        try {
            read();
            ADD_FAILURE() << "read succeeded";
        } catch (const TwSqliteException& e) {
            EXPECT_EQ(u"data column was an unexpected data type", e.getMessage());
            EXPECT_EQ(0, e.getCode());
        }
    }
    c->readInt64Col(stmt.get(), 1, l, bytes);
    EXPECT_EQ(7, l);
    c->readTextCol(stmt.get(), 2, t, bytes);
    EXPECT_EQ("text", std::string(t, bytes));
}

TEST(TwSqliteConnection, RowWhereNoneIsAllowedThrowsAndLeavesTheStatementReset) {
    ScratchDir dir;
    auto c = openConnection(dir);
    ASSERT_EQ(0, c->executeStatements("CREATE TABLE a(x); INSERT INTO a VALUES (1);"));
    TwSqliteStmtH stmt = c->prepareMultiStmt("SELECT x FROM a WHERE x = ?1;");
    c->bindIntVar(stmt.get(), 1, 1);
    twtest::MessageCapture log(kCategory, TW_LEVEL_ERROR);
    EXPECT_THROW(c->stepStmtNoRows(stmt.get()), TwSqliteException);
    bool logged = false;
    for (const auto& m : log.messages())
        logged = logged || m.find(" .stepStmtNoRows: SQLITE_ROW was unexpectedly returned.") != std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_EQ(0, sqlite3_stmt_busy(stmt.get()));
    // Reset and unbound: with ?1 NULL again, nothing matches.
    EXPECT_EQ(SQLITE_DONE, c->stepStmt(stmt.get()));
}

TEST(TwSqliteConnection, ClosedConnectionReportsAGenericError) {
    TwSqliteConnection c(u"store.sqlite", u"/nonexistent", kOpenFlags, u"read1");
    const TwSqliteException e = c.lastSqliteErrorToEx();
    EXPECT_EQ(u"sqlite database error occurred.", e.getMessage());
    EXPECT_EQ(0, e.getCode());
    EXPECT_THROW(c.prepareMultiStmt("SELECT 1;"), TwSqliteException);
}

TEST(TwSqliteConnection, TransactionStatementsCommitAndRollBack) {
    ScratchDir dir;
    auto c = openConnection(dir);
    ASSERT_EQ(0, c->executeStatements("CREATE TABLE a(x);"));
    ASSERT_EQ(0, c->beginTxn());
    ASSERT_EQ(0, c->executeStatements("INSERT INTO a VALUES (1);"));
    ASSERT_EQ(0, c->rollbackTxn());
    ASSERT_EQ(0, c->beginTxn());
    ASSERT_EQ(0, c->executeStatements("INSERT INTO a VALUES (2);"));
    ASSERT_EQ(0, c->commitTxn());
    EXPECT_EQ("2\n", cli(dir, dbFile(dir), "SELECT x FROM a;"));
}

}  // namespace
