#pragma once
// The scope of one writing operation of the local volume (a save, a batch, a removal, a counter
// increment, a quota change, an orphan update, the client bootstrap): it holds the operation's
// locks, its transaction, the metrics record the operation changes and the changes that open
// queries are to hear of once the transaction is committed.
//
// Locks, taken by the constructor in this order and released by the destructor in the reverse
// one: the volume's database lock exclusively (nothing when the database locks for itself),
// the volume lock shared (so open and close wait for the operation), the bucket's write mutex.
// Before any lock, a client volume's guard reads the signed-in user's id: the login manager may
// reach back into the volumes while it holds its own lock, so it is never asked under a volume's
// locks. A guard nested in another of the same volume on the thread takes the outer one's id.
// The destructor then frees the undelivered changes, the work that was to follow the commit and
// the held record and deletes the transaction, which rolls back one that was not committed.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "TwAuthToken.h"
#include "TwDbLockGuard.h"
#include "TwRwThreadMutex.h"
#include "TwString.h"

class TwLocalVolume;
class TwRecord;
class TwTxn;

// One change a write operation made, for the open queries of the record's bucket.
class TwLocalVolumeChange {
public:
    // Kind 129 a saved record, 2 a removed one. For a save the detail is 1 when the change is
    // local only (nothing of it has to reach the server), else 0. Both records are copied; the
    // second (the stored version before the save) may be null.
    TwLocalVolumeChange(int32_t kind, int32_t detail, const TwRecord& record, const TwRecord* second);
    ~TwLocalVolumeChange();
    TwLocalVolumeChange(const TwLocalVolumeChange&) = delete;
    TwLocalVolumeChange& operator=(const TwLocalVolumeChange&) = delete;

    int32_t getKind() const { return m_kind; }
    int32_t getDetail() const { return m_detail; }
    const TwRecord& getRecord() const { return *m_record; }
    const TwRecord* getSecondRecord() const { return m_second.get(); }

private:
    int32_t m_kind;
    int32_t m_detail;
    std::unique_ptr<TwRecord> m_second;
    std::unique_ptr<TwRecord> m_record;
};

class TwLocalVolumeWriteGuard {
public:
    // Waits for each lock without limit. priority: 0 for every operation but the batch save (1).
    TwLocalVolumeWriteGuard(TwLocalVolume* volume, int32_t bucket, const TwAuthToken& token, uint32_t flags,
                            const TwString& operationName, int32_t priority);
    ~TwLocalVolumeWriteGuard();
    TwLocalVolumeWriteGuard(const TwLocalVolumeWriteGuard&) = delete;
    TwLocalVolumeWriteGuard& operator=(const TwLocalVolumeWriteGuard&) = delete;

    const TwString& getOperationName() const { return m_operationName; }
    const TwAuthToken& getAuthToken() const { return m_token; }
    uint32_t getFlags() const { return m_flags; }
    // The signed-in user's id as it was when the operation began; -1 when none is known, and
    // always on a server volume (which works with the requester's token instead).
    int32_t getLocalUserId() const { return m_localUserId; }

    TwTxn* getTransaction() const { return m_transaction.get(); }
    // Deletes a different transaction held before.
    void setTransaction(std::unique_ptr<TwTxn> transaction);

    TwRecord* getHeldRecord() const { return m_heldRecord.get(); }
    void setHeldRecord(std::unique_ptr<TwRecord> record);
    void clearHeldRecord();

    void addChange(std::unique_ptr<TwLocalVolumeChange> change);
    // The recorded changes in order; the guard forgets them.
    std::vector<std::unique_ptr<TwLocalVolumeChange>> takeChanges();
    // Work that may start only once the operation's transaction is committed (the hand-off of
    // a save's removal requests); an operation that is not committed drops it.
    void addAfterCommit(std::function<void()> action);
    // Runs that work in order and forgets it; called after the commit.
    void runAfterCommit();
    // The innermost guard of the calling thread on the volume, or null.
    static TwLocalVolumeWriteGuard* current(const TwLocalVolume* volume);

private:
    TwString m_operationName;
    const TwAuthToken& m_token;
    uint32_t m_flags;
    std::unique_ptr<TwTxn> m_transaction;
    std::vector<std::unique_ptr<TwLocalVolumeChange>> m_changes;
    std::unique_ptr<TwRecord> m_heldRecord;
    std::vector<std::function<void()>> m_afterCommit;
    const TwLocalVolume* m_volume;
    // The guard this one nests in on the same thread.
    TwLocalVolumeWriteGuard* m_outer;
    // Read before the locks below are taken.
    int32_t m_localUserId;
    // Destroyed in the reverse order: the bucket mutex, the volume lock, the database lock.
    TwDbLockGuard m_dbLock;
    std::shared_lock<TwRwThreadMutex> m_volumeHold;
    std::unique_lock<std::mutex> m_bucketHold;
};
