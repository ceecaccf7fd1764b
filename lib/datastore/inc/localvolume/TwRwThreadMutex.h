#pragma once
// A reader/writer lock on which a waiting writer holds back new readers (glibc's
// writer-preferring read/write lock). Not re-entrant: a thread that holds it for reading must
// not take it for reading again, since a writer waiting in between would wait for the first
// hold while the second waits for the writer. Usable with std::shared_lock and
// std::unique_lock.
#include <pthread.h>

class TwRwThreadMutex {
public:
    TwRwThreadMutex() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&m_lock, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    ~TwRwThreadMutex() { pthread_rwlock_destroy(&m_lock); }
    TwRwThreadMutex(const TwRwThreadMutex&) = delete;
    TwRwThreadMutex& operator=(const TwRwThreadMutex&) = delete;

    void lock() { pthread_rwlock_wrlock(&m_lock); }
    bool try_lock() { return pthread_rwlock_trywrlock(&m_lock) == 0; }
    void unlock() { pthread_rwlock_unlock(&m_lock); }
    void lock_shared() { pthread_rwlock_rdlock(&m_lock); }
    bool try_lock_shared() { return pthread_rwlock_tryrdlock(&m_lock) == 0; }
    void unlock_shared() { pthread_rwlock_unlock(&m_lock); }

private:
    pthread_rwlock_t m_lock;
};
