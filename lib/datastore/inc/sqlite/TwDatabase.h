#pragma once
// The record database interface of the datastore: serialized records (TwRecord) addressed by
// their path, with transactions, queries and checkpointing. TwSqliteDatabase keeps them in one
// SQLite file, TwMemDatabase in process memory.
//
// Statuses (TwDatabaseStatus): 0 success, 1 no record at the path, 2 the database is not open
// (for drop: it is open), 3 refused for good (reported, never retried), 4 failure (an exception
// was caught, the database was busy or locked, the transaction belongs to another database,
// the operation is not supported).
//
// Beside the interface this header holds what every database shares: the transaction
// interface, the result counter and the XML dump writer, and the frame of a migration step with
// its progress events. Databases register with the database manager (TwDatabaseManager.h)
// while they are open.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "TwDatabaseListener.h"
#include "TwPath.h"
#include "TwPlatformEvent.h"
#include "TwString.h"

class TwBuf;
class TwQuery;
class TwRecord;
class TwRecursiveMembershipTester;

class TwLogAppender;

using TwDatabaseStatus = int;
constexpr TwDatabaseStatus DB_OK = 0;
constexpr TwDatabaseStatus DB_NOT_FOUND = 1;
constexpr TwDatabaseStatus DB_BAD_STATE = 2;
constexpr TwDatabaseStatus DB_DISALLOWED = 3;
constexpr TwDatabaseStatus DB_FAILED = 4;

// A unit of work on one database: start, then the record operations that pass it, then commit
// or abort, then deletion by its owner.
class TwTxn {
public:
    virtual ~TwTxn();
    virtual int start() = 0;
    virtual int commit() = 0;
    virtual int abort() = 0;
};

class TwDatabase {
public:
    // Closed; not registered.
    TwDatabase();
    virtual ~TwDatabase();
    TwDatabase(const TwDatabase&) = delete;
    TwDatabase& operator=(const TwDatabase&) = delete;

    // Storage modes (setMode).
    enum Mode : int32_t { MODE_DEFAULT = 0, MODE_SERVER = 1, MODE_CLIENT = 2, MODE_MOBILE = 3, MODE_TEST = 4 };

    // Sets the open flag and registers the database with the database manager, whose
    // checkpoint pass then checkpoints it. An open database registers nothing more, so one
    // close always removes the database from the manager.
    virtual void open();
    // Clears the open flag and unregisters the database; nothing on a closed database.
    virtual void close();
    virtual int sync();
    virtual int drop() = 0;
    virtual int truncate() = 0;
    virtual int checkpoint();
    // 4: not supported by the interface.
    virtual int hasRecord(const TwPath& path, TwTxn* txn);
    virtual int getRecord(const TwPath& path, TwBuf& out, TwTxn* txn) = 0;
    // Reads the buffer form into a fresh buffer and, on 0, decodes the record from it; another
    // status leaves the record as it was. Every block of the stored bytes is validated, in
    // client and server mode alike: a record that fails throws TwRecordException.
    virtual int getRecord(const TwPath& path, TwRecord& out, TwTxn* txn);
    virtual int saveRecord(const TwPath& path, const TwBuf& data, TwTxn* txn) = 0;
    // Packs the record into a buffer and saves the buffer form.
    virtual int saveRecord(const TwPath& path, const TwRecord& record, TwTxn* txn);
    // Saves the new record (previous: the version stored before, or null).
    virtual int updateRecord(const TwPath& path, const TwRecord* previous, const TwRecord& record, TwTxn* txn);
    virtual int remove(const TwPath& path, TwTxn* txn) = 0;
    virtual int executeQuery(TwQuery& query, TwDatabaseListener& listener) = 0;
    // The same with the executing volume's recursive membership tester (null: none): a test
    // specification with a recursive child spec then pre-selects its rows without that spec and
    // each row is tested with the tester. The interface's own form ignores the tester, so that
    // such a query fails there as it does without one.
    virtual int executeQueryWithTester(TwQuery& query, TwDatabaseListener& listener,
                                       TwRecursiveMembershipTester* tester);
    // Runs a copy of the query without result windows (every "resmax" -1, every "resfirst" 0)
    // through executeQuery and, on 0, stores how many records it delivered.
    virtual int getQueryResultCount(const TwQuery& query, uint32_t& count);
    // Sets the id to 0 and answers 4: not supported by the interface.
    virtual int getBucketChangeId(int32_t bucket, int64_t& changeId);
    // A new transaction, owned by the caller.
    virtual std::unique_ptr<TwTxn> createTxn() = 0;
    // Whether callers may use the database from several threads without a lock of their own.
    virtual bool isThreadSafe();

    bool isOpen() const { return m_open.load(); }

    // Turns server mode on for good (a server volume's database, set before open).
    void setServerMode() { m_serverMode = true; }
    bool isServerMode() const { return m_serverMode; }

    // Writes the query's results (none for a null query) as an XML dump appended to the file:
    // the XML declaration, "<dump>", one record element per result, "</dump>". A file that
    // cannot be created is reported by the file appender only; nothing is thrown then.
    void dumpQuery(TwQuery* query, const TwString& filePath);

    // Storage options, filled by the database manager (createDatabase, setClientDefaults) and
    // the schema code before open. The SQLite and in-memory databases only keep them.
    void setMode(int32_t mode) { m_mode = mode; }
    void setVerify(bool value) { m_verify = value; }
    void setRecover(bool value) { m_recover = value; }
    void setEnableLocks(bool value) { m_enableLocks = value; }
    void setPrivate(bool value) { m_private = value; }
    void setLogAutoremove(bool value) { m_logAutoremove = value; }
    void setTxnWriteNoSync(bool value) { m_txnWriteNoSync = value; }
    void setLogInMemory(bool value) { m_logInMemory = value; }
    void setLogSize(int32_t value) { m_logSize = value; }
    void setLocks(int32_t value) { m_locks = value; }
    void setCheckpointTimeInterval(int32_t value) { m_checkpointTimeInterval = value; }
    void setCheckpointSizeInterval(int32_t value) { m_checkpointSizeInterval = value; }
    void setCacheSize(uint64_t value) { m_cacheSize = value; }
    void setPageSize(int64_t value) { m_pageSize = value; }

    int32_t getMode() const { return m_mode; }
    bool getVerify() const { return m_verify; }
    bool getRecover() const { return m_recover; }
    bool getEnableLocks() const { return m_enableLocks; }
    bool getPrivate() const { return m_private; }
    bool getLogAutoremove() const { return m_logAutoremove; }
    bool getTxnWriteNoSync() const { return m_txnWriteNoSync; }
    bool getLogInMemory() const { return m_logInMemory; }
    int32_t getLogSize() const { return m_logSize; }
    int32_t getLocks() const { return m_locks; }
    int32_t getCheckpointTimeInterval() const { return m_checkpointTimeInterval; }
    int32_t getCheckpointSizeInterval() const { return m_checkpointSizeInterval; }
    uint64_t getCacheSize() const { return m_cacheSize; }
    int64_t getPageSize() const { return m_pageSize; }

    // The serialized (compacted) bytes of a record, as the databases store it.
    static void packRecord(const TwRecord& record, TwBuf& out);

private:
    // Read by the database manager's checkpoint thread while other threads use the database.
    std::atomic<bool> m_open{false};
    bool m_serverMode = false;
    int32_t m_mode = MODE_DEFAULT;
    bool m_verify = false;
    bool m_logAutoremove = false;
    // Recover, writes without sync and the checkpoint intervals are set by every creator.
    bool m_txnWriteNoSync = true;
    bool m_recover = true;
    bool m_private = false;
    bool m_enableLocks = true;
    bool m_logInMemory = false;
    uint64_t m_cacheSize = 0;
    int64_t m_pageSize = 0;
    int32_t m_logSize = 0;
    int32_t m_locks = 0;
    int32_t m_checkpointTimeInterval = 1;
    int32_t m_checkpointSizeInterval = 1;
};

// Counts the records of a query; each record is freed at once.
class TwResultCountListener : public TwDatabaseListener {
public:
    void handleRecord(TwQuery& query, std::unique_ptr<TwRecord> record) override;
    uint32_t getCount() const { return m_count; }

private:
    uint32_t m_count = 0;
};

// Writes each record of a query into an XML dump, at depth 1 under the dump element, in one
// append per record; each record is freed afterwards.
class TwXmlQueryResultWriter : public TwDatabaseListener {
public:
    explicit TwXmlQueryResultWriter(TwLogAppender& output) : m_output(output) {}
    void handleRecord(TwQuery& query, std::unique_ptr<TwRecord> record) override;
    int32_t getCount() const { return m_count; }

private:
    TwLogAppender& m_output;
    int32_t m_count = 0;
};

// One step of a database migration: carries every record of a source database into a
// destination database of the next schema revision. Failure is reported only by throwing.
class TwDbMigration {
public:
    virtual ~TwDbMigration();
    virtual void migrate(TwDatabase& source, TwDatabase& destination) = 0;
    virtual void migrateRecord(const TwRecord& record) = 0;
    // Run before the records are read.
    virtual void prepareMigration() = 0;
    // Fills the new record from the old one; false: the record is not carried over.
    virtual bool transformRecord(const TwRecord& oldRecord, TwRecord& newRecord) = 0;
};

// Progress of a migration step. States: 0 started, 1 one record migrated (key: its key, count:
// the records migrated before it), 2 finished (count: every record), 3 failed. The last field
// is 0 from every sender.
class TwClientVolumeMigrationProgressEvent : public TwPlatformEvent {
public:
    TwClientVolumeMigrationProgressEvent(int32_t state, const TwString& key, int32_t count, int32_t last = 0)
        : TwPlatformEvent(u"TwClientVolumeMigrationProgressEvent"), state(state), key(key), count(count), last(last) {}
    int32_t state;
    TwString key;
    int32_t count;
    int32_t last;
};

class TwClientCacheMigrationProgressEvent : public TwPlatformEvent {
public:
    TwClientCacheMigrationProgressEvent(int32_t state, const TwString& key, int32_t count, int32_t last = 0)
        : TwPlatformEvent(u"TwClientCacheMigrationProgressEvent"), state(state), key(key), count(count), last(last) {}
    int32_t state;
    TwString key;
    int32_t count;
    int32_t last;
};
