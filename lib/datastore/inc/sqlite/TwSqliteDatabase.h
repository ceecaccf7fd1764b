#pragma once
// The record database over one SQLite file ("default_db.sqlite" in a directory): every record
// whole in TwBase under its path, its shredded fields in the per-type tables of the schema set,
// queries pre-selected in SQL and tested again in memory.
//
// Connections: a read pool of up to 50 for lookups and queries without a transaction, and a
// write pool of exactly one that a started transaction (TwSqliteTxn) holds until it is
// destroyed, so at most one transaction of a database runs at a time and reads run beside it,
// seeing the last committed state.
//
// Locks: dbLock, a writer-preferring reader/writer lock: open, close, drop and the destructor
// write, the other operations read. A thread that already reads the database (a query listener
// calling back into it) takes no second read hold, so it cannot wait behind a writer that waits
// for it. txnLock guards the transaction registry and is taken inside dbLock. startTxn waits for
// the write connection without holding dbLock, so a waiting close never holds up the
// transaction that keeps the connection.
//
// Every operation answers a TwDatabaseStatus and turns exceptions into 4; drop alone lets
// TwSqliteException out ("failed drop in unlink").
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>

#include "TwDatabase.h"
#include "TwPath.h"
#include "TwQuery.h"
#include "TwRwPriorityMutex.h"
#include "TwSqlitePoolManager.h"
#include "TwString.h"

class TwSqliteConnection;
class TwSqliteDatabase;
class TwXmlSchemaData;

// The SQLite database's transaction: start, commit and abort run "BEGIN TRANSACTION;", "END
// TRANSACTION;" and "ROLLBACK TRANSACTION;" on the write connection it holds from its start to
// its destruction. After its database closed it answers 4 to everything.
class TwSqliteTxn : public TwTxn {
public:
    // Called by TwSqliteDatabase::createTxn only.
    TwSqliteTxn(int32_t id, TwSqliteDatabase* database);
    // Rolls back a transaction still open, tells the database, then returns the connection.
    ~TwSqliteTxn() override;

    int start() override;
    // Clears the open flag before the database acts, whatever it answers: a failed END is
    // rolled back by the database.
    int commit() override;
    int abort() override;

    // The database is closing: forget it (only when it is this transaction's database).
    void notifyDbClosed(TwSqliteDatabase* database);

    int32_t getId() const { return m_id; }
    bool isOpen() const { return m_open; }
    TwSqliteDatabase* getDatabase() const { return m_database.load(); }
    TwPooledConnection& getConnectionHolder() { return m_connection; }

private:
    int32_t m_id;
    bool m_open = false;
    // Cleared by the closing database's thread while the owner may be reading it.
    std::atomic<TwSqliteDatabase*> m_database;
    TwPooledConnection m_connection;
};

// "(this=<address>, id=<id>, db=<database's pointer form>)".
std::ostream& operator<<(std::ostream& os, const TwSqliteTxn& txn);
// "*" and the text form, or "TwSqliteTxn(this=NULL)".
std::ostream& operator<<(std::ostream& os, const TwSqliteTxn* txn);

class TwSqliteDatabase : public TwDatabase {
public:
    // A relative directory is made absolute against the current directory. Nothing touches the
    // disk before open.
    TwSqliteDatabase(const TwPath& path, std::shared_ptr<TwXmlSchemaData> schema, const char16_t* fileName,
                     int32_t openFlags);
    // Closes as close does (without its log line), swallowing any exception.
    ~TwSqliteDatabase() override;

    // Creates the pools and the tables. When the tables cannot be created the database stays
    // closed (the error is logged) and every operation answers 2.
    void open() override;
    // Rolls back and detaches every started transaction, drops the pools, clears the open flag.
    void close() override;
    int sync() override;
    // Only while closed (2 while open): deletes the database file; a missing file is no error.
    int drop() override;
    int truncate() override;
    int checkpoint() override;
    int getRecord(const TwPath& path, TwBuf& out, TwTxn* txn) override;
    using TwDatabase::getRecord;
    // Inserts a base row only; 4 for a stored path and without a transaction.
    int saveRecord(const TwPath& path, const TwBuf& data, TwTxn* txn) override;
    int saveRecord(const TwPath& path, const TwRecord& record, TwTxn* txn) override;
    // Writes the base row and the per-type rows; the first failing step's status is answered.
    int updateRecord(const TwPath& path, const TwRecord* previous, const TwRecord& record, TwTxn* txn) override;
    // Deletes the base row and every per-type row of the record; 1 for an absent path.
    int remove(const TwPath& path, TwTxn* txn) override;
    int executeQuery(TwQuery& query, TwDatabaseListener& listener) override;
    // A specification with a recursive child spec pre-selects every row that the rest of the
    // specification selects (no LIMIT) and the bridge tests each with the tester.
    int executeQueryWithTester(TwQuery& query, TwDatabaseListener& listener,
                               TwRecursiveMembershipTester* tester) override;
    // The highest change id stored in the bucket (0 when it holds no record): 0, 2 when not
    // open, 4 when SQLite is busy or the database has no object table. A server volume kept
    // here answers its clients with it: their bucket sync sets start only on a change id.
    int getBucketChangeId(int32_t bucket, int64_t& changeId) override;
    std::unique_ptr<TwTxn> createTxn() override;
    bool isThreadSafe() override { return true; }

    // The transaction's side.
    int startTxn(TwSqliteTxn* txn);
    int commitTxn(TwSqliteTxn* txn);
    int abortTxn(TwSqliteTxn* txn);
    void notifyTxnDestroyed(TwSqliteTxn* txn);

    const TwPath& getPath() const { return m_path; }
    const TwString& getFileName() const { return m_fileName; }
    // Transactions started and not yet destroyed.
    size_t getOpenTxnCount();

private:
    class ReadHold;
    enum class Access { READ, WRITE };

    int createAllTables();
    std::shared_ptr<TwSqliteConnection> getConnection(TwTxn* txn, TwPooledConnection& holder, Access access);
    int executeTestSpec(TwQuery& query, const TwQuery::TestSpec* spec, TwDatabaseListener& listener,
                        TwQuery::ResultCounters& counters, size_t specIndex, TwRecursiveMembershipTester* tester);
    void closeInternal();
    // The transaction of this database that txn stands for, or null after the error line.
    TwSqliteTxn* ownTxn(TwTxn* txn, const char* operation);

    TwPath m_path;
    std::shared_ptr<TwXmlSchemaData> m_schema;
    TwString m_fileName;
    std::mutex m_txnLock;
    mutable TwRwPriorityMutex m_dbLock;
    int32_t m_openFlags;
    std::shared_ptr<TwSqlitePoolManager> m_readPool;
    std::shared_ptr<TwSqlitePoolManager> m_writePool;
    int32_t m_txnCounter = 0;
    std::map<int32_t, TwSqliteTxn*> m_openTxns;
};

// "*TwSqliteDatabase(this=<address>, path=<directory>)", or "TwSqliteDatabase(this=NULL)".
std::ostream& operator<<(std::ostream& os, const TwSqliteDatabase* database);
