#pragma once
// Holds a local volume's database lock for one scope: shared for an operation that only reads
// the database, exclusive for one that writes it. A database that serializes access itself
// (TwDatabase::isThreadSafe: the SQLite database) needs no such lock, and then the guard takes
// nothing; the in-memory database does not, and then readers share the lock and a writer holds
// it alone (a waiting writer holds back new readers, TwRwPriorityMutex).
//
// The guard is not copied; it lives on the stack of the operation or inside a larger guard.
#include <cstdint>

class TwDatabase;
class TwRwPriorityMutex;

// What a lock guard needs of the volume whose database it locks: the volume's record database
// and the lock the volume owns for it. The local volume implements it.
class TwDbLockOwner {
public:
    virtual ~TwDbLockOwner();
    // The volume's database; null while the volume has none (then the lock is taken).
    virtual TwDatabase* getDatabase() const = 0;
    virtual TwRwPriorityMutex& getDbLock() = 0;
};

class TwDbLockGuard {
public:
    // write false for reading operations, true for writing ones; priority 0 is the high one.
    TwDbLockGuard(TwDbLockOwner& volume, bool write, int32_t priority = 0);
    // The same for a database and its lock given directly.
    TwDbLockGuard(TwDatabase* database, TwRwPriorityMutex& lock, bool write, int32_t priority = 0);
    // Releases the lock when this guard took it.
    ~TwDbLockGuard();
    TwDbLockGuard(const TwDbLockGuard&) = delete;
    TwDbLockGuard& operator=(const TwDbLockGuard&) = delete;

    // Whether this guard holds the lock.
    bool isHeld() const { return m_bHeld; }

private:
    void take(TwDatabase* database, bool write, int32_t priority);

    TwRwPriorityMutex& m_lock;
    bool m_bHeld = false;
};
