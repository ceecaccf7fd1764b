#pragma once
// The record database in process memory: every record's serialized bytes under its path, in
// the path's code-unit order, so that a path sorts directly before the paths below it. Queries
// scan from the query's path and test each record with the query's own test; there is no SQL
// and no shredding. Nothing reaches the disk: the records live until the database is closed
// (when it was open), dropped, truncated or destroyed.
//
// Every record operation holds one recursive mutex for its whole duration, so a query listener
// may read or save records of the database that feeds it (but must not remove any during the
// scan). The database answers false to isThreadSafe: callers serialize their own sequences.
// Transactions have no effect: every change applies at once.
#include <map>
#include <memory>
#include <mutex>

#include "TwDatabase.h"
#include "TwPath.h"

class TwMemTxn : public TwTxn {
public:
    // Nothing to do.
    int start() override;
    int commit() override;
    // Nothing can be undone: answers 4, so that no caller takes its writes for rolled back.
    int abort() override;
};

class TwMemDatabase : public TwDatabase {
public:
    TwMemDatabase();
    // Closes, then frees every record.
    ~TwMemDatabase() override;

    // On an open database: clears the open flag, unregisters and discards every record; on a
    // database never opened (or closed) nothing changes.
    void close() override;
    // Discard every record; the open flag stays.
    int drop() override;
    int truncate() override;
    // 0 when a record is stored at exactly that key, else 1.
    int hasRecord(const TwPath& path, TwTxn* txn) override;
    // 0 with a copy of the stored bytes, or 1 with the output untouched.
    int getRecord(const TwPath& path, TwBuf& out, TwTxn* txn) override;
    using TwDatabase::getRecord;
    // Stores a copy of the bytes, replacing what the key held.
    int saveRecord(const TwPath& path, const TwBuf& data, TwTxn* txn) override;
    using TwDatabase::saveRecord;
    int remove(const TwPath& path, TwTxn* txn) override;
    // Every record at or below the query's path that the query accepts, in key order; 0.
    // Exceptions of decoding, of the test or of the listener pass on.
    int executeQuery(TwQuery& query, TwDatabaseListener& listener) override;
    // The same, recursive child specs decided by the tester.
    int executeQueryWithTester(TwQuery& query, TwDatabaseListener& listener,
                               TwRecursiveMembershipTester* tester) override;
    std::unique_ptr<TwTxn> createTxn() override;

    size_t getRecordCount();

private:
    // Code unit by code unit, unsigned; a prefix sorts first.
    struct KeyOrder {
        bool operator()(const TwString& a, const TwString& b) const { return a < b; }
    };
    void discardAll();

    std::map<TwString, std::unique_ptr<TwBuf>, KeyOrder> m_records;
    std::recursive_mutex m_lock;
};
