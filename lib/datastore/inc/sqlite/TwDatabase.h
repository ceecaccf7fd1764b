#pragma once
// The record database interface of the datastore: serialized records (TwRecord) addressed by
// their path, with transactions, queries and checkpointing. TwSqliteDatabase keeps them in one
// SQLite file, TwMemDatabase in process memory.
//
// Statuses (TwDatabaseStatus): 0 success, 1 no record at the path, 2 the database is not open
// (for drop: it is open), 4 failure (an exception was caught, the database was busy or locked,
// the transaction belongs to another database, the operation is not supported).
//
// Beside the interface this header holds what every database shares: the transaction
// interface, the receiver of query results and the result counter, the database manager's
// registry of open databases with its checkpoint pass, and the frame of a migration step with
// its progress events.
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

using TwDatabaseStatus = int;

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

    // Sets the open flag and registers the database with the database manager, whose
    // checkpoint pass then checkpoints it.
    virtual void open();
    // Clears the open flag and unregisters the database; safe on a closed database.
    virtual void close();
    virtual int sync();
    virtual int drop() = 0;
    virtual int truncate() = 0;
    virtual int checkpoint();
    // 4: not supported by the interface.
    virtual int hasRecord(const TwPath& path, TwTxn* txn);
    virtual int getRecord(const TwPath& path, TwBuf& out, TwTxn* txn) = 0;
    // Reads the buffer form into a fresh buffer and, on 0, decodes the record from it (the
    // stored bytes are validated).
    virtual int getRecord(const TwPath& path, TwRecord& out, TwTxn* txn);
    virtual int saveRecord(const TwPath& path, const TwBuf& data, TwTxn* txn) = 0;
    // Packs the record into a buffer and saves the buffer form.
    virtual int saveRecord(const TwPath& path, const TwRecord& record, TwTxn* txn);
    // Saves the new record (previous: the version stored before, or null).
    virtual int updateRecord(const TwPath& path, const TwRecord* previous, const TwRecord& record, TwTxn* txn);
    virtual int remove(const TwPath& path, TwTxn* txn) = 0;
    virtual int executeQuery(TwQuery& query, TwDatabaseListener& listener) = 0;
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

    // The serialized (compacted) bytes of a record, as the databases store it.
    static void packRecord(const TwRecord& record, TwBuf& out);

private:
    // Read by the database manager's checkpoint thread while other threads use the database.
    std::atomic<bool> m_open{false};
};

// Counts the records of a query; each record is freed at once.
class TwResultCountListener : public TwDatabaseListener {
public:
    void handleRecord(TwQuery& query, std::unique_ptr<TwRecord> record) override;
    uint32_t getCount() const { return m_count; }

private:
    uint32_t m_count = 0;
};

// The process-wide registry of open databases. Every database registers when it opens and
// unregisters when it closes; the checkpoint pass checkpoints each registered open database
// in registration order under the manager's lock, so a database that opens or closes meanwhile
// waits for the pass to end. The registry keeps plain pointers: a database is closed before it
// is deleted.
class TwDatabaseManager {
public:
    static TwDatabaseManager& instance();

    // Appends the database (a database opened twice is there twice).
    void registerDatabase(TwDatabase* database);
    // Removes its first occurrence; nothing when absent.
    void unregisterDatabase(TwDatabase* database);
    // Logs "checkpointing DBs" at debug1, then checkpoints every open registered database; a
    // failed checkpoint does not stop the pass.
    void checkpointDatabases();
    // How often the database is registered.
    size_t registrations(const TwDatabase* database);

private:
    TwDatabaseManager() = default;

    std::recursive_mutex m_lock;
    std::vector<TwDatabase*> m_registry;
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
