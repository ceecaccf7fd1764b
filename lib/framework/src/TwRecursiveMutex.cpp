#include "TwRecursiveMutex.h"

void TwRecursiveMutex::acquireLocked(std::unique_lock<std::mutex>& lk, int depth) {
    while (m_owner.load(std::memory_order_relaxed) != std::thread::id()) {
        ++m_waiters;
        m_free.wait(lk);
        --m_waiters;
    }
    m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    m_count = depth;
}

void TwRecursiveMutex::lock() {
    // Only this thread ever stores its own id, so reading it back without m_mutex is sound.
    if (heldByCaller()) {
        ++m_count;
        return;
    }
    std::unique_lock<std::mutex> lk(m_mutex);
    acquireLocked(lk, 1);
}

bool TwRecursiveMutex::try_lock() {
    if (heldByCaller()) {
        ++m_count;
        return true;
    }
    std::unique_lock<std::mutex> lk(m_mutex);
    if (m_owner.load(std::memory_order_relaxed) != std::thread::id())
        return false;
    m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    m_count = 1;
    return true;
}

void TwRecursiveMutex::unlock() {
    if (--m_count > 0)
        return;
    std::lock_guard<std::mutex> lk(m_mutex);
    m_owner.store(std::thread::id(), std::memory_order_relaxed);
    if (m_waiters > 0)
        m_free.notify_one();
}

void TwRecursiveCondition::wait() {
    std::unique_lock<std::mutex> lk(m_mutex.m_mutex);
    int depth = m_mutex.m_count;
    m_mutex.m_count = 0;
    m_mutex.m_owner.store(std::thread::id(), std::memory_order_relaxed);
    if (m_mutex.m_waiters > 0)
        m_mutex.m_free.notify_one();
    // A signaller must own the recursive mutex, which it can take only after this thread has
    // entered the wait below (both steps happen under m_mutex), so no signal is lost.
    m_cv.wait(lk);
    m_mutex.acquireLocked(lk, depth);
}

bool TwRecursiveCondition::waitUntil(std::chrono::system_clock::time_point deadline) {
    std::unique_lock<std::mutex> lk(m_mutex.m_mutex);
    int depth = m_mutex.m_count;
    m_mutex.m_count = 0;
    m_mutex.m_owner.store(std::thread::id(), std::memory_order_relaxed);
    if (m_mutex.m_waiters > 0)
        m_mutex.m_free.notify_one();
    bool signalled = m_cv.wait_until(lk, deadline) == std::cv_status::no_timeout;
    m_mutex.acquireLocked(lk, depth);
    return signalled;
}
