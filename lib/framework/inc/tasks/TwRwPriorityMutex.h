#pragma once
// A reader/writer lock with two priority levels, 0 (high) and 1 (low). Many readers share it,
// a writer holds it alone. A new reader waits while a writer holds the lock or a writer of
// the same or a higher priority waits; a writer waits while the lock is held at all or while
// anything waits at a higher priority. Not re-entrant: a holder must not acquire it again.
#include <condition_variable>
#include <cstdint>
#include <mutex>

class TwRwPriorityMutex {
public:
    TwRwPriorityMutex() = default;
    TwRwPriorityMutex(const TwRwPriorityMutex&) = delete;
    TwRwPriorityMutex& operator=(const TwRwPriorityMutex&) = delete;

    void acquireRead(int32_t priority);
    void acquireWrite(int32_t priority);
    // Gives up one hold (the writer's or one reader's); on a free lock it logs an error.
    void release();

    // -1 held by a writer, 0 free, n > 0 held by n readers.
    int32_t getRefCount();

private:
    bool readerMustWait(int32_t priority) const;
    bool writerMustWait(int32_t priority) const;

    int32_t m_refCount = 0;
    int32_t m_readersWaiting[2] = {0, 0};
    int32_t m_writersWaiting[2] = {0, 0};
    std::mutex m_lock;
    std::condition_variable m_readConditions[2];
    std::condition_variable m_writeConditions[2];
};

// Holds the lock for reading or writing at a priority for the guard's scope.
class TwRwPriorityGuard {
public:
    enum Mode { READ, WRITE };
    TwRwPriorityGuard(TwRwPriorityMutex& mutex, Mode mode, int32_t priority) : m_mutex(mutex) {
        if (mode == READ)
            m_mutex.acquireRead(priority);
        else
            m_mutex.acquireWrite(priority);
    }
    ~TwRwPriorityGuard() { m_mutex.release(); }
    TwRwPriorityGuard(const TwRwPriorityGuard&) = delete;
    TwRwPriorityGuard& operator=(const TwRwPriorityGuard&) = delete;

private:
    TwRwPriorityMutex& m_mutex;
};
