#pragma once
// A recursive mutex whose condition waits release every level the waiting thread holds and
// restore them afterwards, so that a thread may wait while it holds the lock more than once.
// std::recursive_mutex with std::condition_variable_any releases only one level.
//
// A thread that finds the lock taken spins for a moment before it blocks: the framework holds
// its locks for short stretches, and sleeping in the kernel and being woken costs far more
// than waiting for such a stretch to end.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class TwRecursiveMutex {
public:
    TwRecursiveMutex() = default;
    TwRecursiveMutex(const TwRecursiveMutex&) = delete;
    TwRecursiveMutex& operator=(const TwRecursiveMutex&) = delete;

    void lock() {
        // Only this thread ever stores its own id, so the test needs no further ordering.
        if (heldByCaller()) {
            ++m_count;
            return;
        }
        if (!m_mutex.try_lock() && !spinToLock())
            m_mutex.lock();
        m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        m_count = 1;
    }
    bool try_lock() {
        if (heldByCaller()) {
            ++m_count;
            return true;
        }
        if (!m_mutex.try_lock())
            return false;
        m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        m_count = 1;
        return true;
    }
    void unlock() {
        if (--m_count > 0)
            return;
        m_owner.store(std::thread::id(), std::memory_order_relaxed);
        m_mutex.unlock();
    }
    // True when the calling thread holds the lock.
    bool heldByCaller() const { return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
    // Gives up every level the calling thread holds and returns their number (0 when it holds
    // none); relock(depth) takes them back.
    int unlockAll() {
        if (!heldByCaller())
            return 0;
        const int depth = m_count;
        m_count = 0;
        m_owner.store(std::thread::id(), std::memory_order_relaxed);
        m_mutex.unlock();
        return depth;
    }
    void relock(int depth) {
        if (depth <= 0)
            return;
        lock();
        m_count = depth;
    }

private:
    friend class TwRecursiveCondition;
    // A bounded spin for the lock, watching the owner so as not to hammer the mutex; true once
    // taken.
    bool spinToLock() {
        for (int i = 0; i < 200; ++i) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__)
            asm volatile("yield");
#endif
            if (m_owner.load(std::memory_order_relaxed) == std::thread::id() && m_mutex.try_lock())
                return true;
        }
        return false;
    }

    std::mutex m_mutex;  // held while anybody owns the lock, at whatever depth
    std::atomic<std::thread::id> m_owner{};
    int m_count = 0;  // depth; read and written by the owner only
};

// A condition variable on a TwRecursiveMutex. Waiting and signalling require that the caller
// holds the mutex (at any depth); a wait may also end spuriously, so callers wait in a loop.
class TwRecursiveCondition {
public:
    explicit TwRecursiveCondition(TwRecursiveMutex& mutex) : m_mutex(mutex) {}
    TwRecursiveCondition(const TwRecursiveCondition&) = delete;
    TwRecursiveCondition& operator=(const TwRecursiveCondition&) = delete;

    void wait();
    // False when the deadline passed first.
    bool waitUntil(std::chrono::system_clock::time_point deadline);
    void signal() { m_cv.notify_one(); }
    void broadcast() { m_cv.notify_all(); }

private:
    TwRecursiveMutex& m_mutex;
    std::condition_variable m_cv;
};
