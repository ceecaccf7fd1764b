#include "TwRecursiveMutex.h"

// Both waits give up every level at once: the depth is put aside, the underlying mutex is
// released atomically with entering the wait, and the depth comes back with the mutex.

void TwRecursiveCondition::wait() {
    int depth = m_mutex.m_count;
    m_mutex.m_count = 0;
    m_mutex.m_owner.store(std::thread::id(), std::memory_order_relaxed);
    std::unique_lock<std::mutex> lk(m_mutex.m_mutex, std::adopt_lock);
    m_cv.wait(lk);
    lk.release();
    m_mutex.m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    m_mutex.m_count = depth;
}

bool TwRecursiveCondition::waitUntil(std::chrono::system_clock::time_point deadline) {
    int depth = m_mutex.m_count;
    m_mutex.m_count = 0;
    m_mutex.m_owner.store(std::thread::id(), std::memory_order_relaxed);
    std::unique_lock<std::mutex> lk(m_mutex.m_mutex, std::adopt_lock);
    bool signalled = m_cv.wait_until(lk, deadline) == std::cv_status::no_timeout;
    lk.release();
    m_mutex.m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    m_mutex.m_count = depth;
    return signalled;
}
