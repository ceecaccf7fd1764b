#include "TwWorkerThread.h"

#include <climits>
#include <exception>
#include <system_error>

#include "TwException.h"
#include "TwLog.h"

TW_LOG_CATEGORY(s_log, "framework.worker_thread");

void TwWorkerThreadBase::Semaphore::release() {
    {
        std::lock_guard<std::mutex> g(m_mutex);
        if (m_count == INT32_MAX)
            return;
        ++m_count;
    }
    m_cv.notify_one();
}

void TwWorkerThreadBase::Semaphore::acquire() {
    std::unique_lock<std::mutex> g(m_mutex);
    m_cv.wait(g, [this] { return m_count > 0; });
    --m_count;
}

TwWorkerThreadBase::TwWorkerThreadBase() = default;

TwWorkerThreadBase::~TwWorkerThreadBase() {
    // The derived class is gone: its thread must end without calling it again.
    if (m_running.load())
        TW_LOG_SEVERE(s_log, "worker thread still running when destroyed; stopping it at once");
    std::lock_guard<std::mutex> j(m_joinLock);
    if (m_thread.joinable()) {
        m_stopNow.store(true);
        m_semaphore.release();
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
    }
}

bool TwWorkerThreadBase::isRunning() const {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_running.load();
}

void TwWorkerThreadBase::endLeftoverThread() {
    std::lock_guard<std::mutex> j(m_joinLock);
    if (!m_thread.joinable())
        return;
    if (m_thread.get_id() == std::this_thread::get_id()) {
        // It sees the new generation and ends when it next looks.
        m_thread.detach();
    } else {
        m_stopNow.store(true);
        m_semaphore.release();
        m_thread.join();
    }
}

bool TwWorkerThreadBase::start() {
    if (isRunning())
        return false;
    // Outside the lock: the leftover thread may need it to finish its unit.
    endLeftoverThread();
    int pending;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        if (m_running.load())
            return false;
        m_stopNow.store(false);
        m_stopWhenDrained.store(false);
        const uint64_t generation = ++m_generation;
        try {
            std::thread t(&TwWorkerThreadBase::threadBody, this, generation);
            std::lock_guard<std::mutex> j(m_joinLock);
            m_thread = std::move(t);
        } catch (const std::system_error& e) {
            TW_LOG_ERROR(s_log, "could not create the worker thread: " << e.what());
            return false;
        }
        m_threadId = m_thread.get_id();
        m_running.store(true);
        pending = pendingCount();
    }
    for (int i = 0; i < pending; ++i)
        m_semaphore.release();
    return true;
}

void TwWorkerThreadBase::wake() {
    if (m_running.load())
        m_semaphore.release();
}

void TwWorkerThreadBase::stopNow() {
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        if (!m_running.load())
            return;
        m_stopNow.store(true);
    }
    m_semaphore.release();
}

void TwWorkerThreadBase::stopNowAndJoin() {
    stopNow();
    join();
}

void TwWorkerThreadBase::stopWhenDrained() {
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        if (!m_running.load())
            return;
        m_stopWhenDrained.store(true);
    }
    m_semaphore.release();
    join();
}

void TwWorkerThreadBase::join() {
    uint64_t generation;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        if (!m_running.load())
            return;
        generation = m_generation.load();
        if (m_threadId == std::this_thread::get_id()) {
            // A thread cannot wait for its own end: it ends at its next wake-up instead, and
            // whoever starts or destroys the object next collects it.
            m_running.store(false);
            m_stopNow.store(true);
            m_semaphore.release();
            return;
        }
    }
    {
        std::lock_guard<std::mutex> j(m_joinLock);
        if (m_thread.joinable() && m_generation.load() == generation)
            m_thread.join();
    }
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (m_generation.load() == generation)
        m_running.store(false);
}

void TwWorkerThreadBase::threadBody(uint64_t generation) {
    for (;;) {
        if (m_generation.load() != generation)
            return;
        m_semaphore.acquire();
        if (m_generation.load() != generation) {
            // The release was meant for the thread that replaced this one.
            m_semaphore.release();
            return;
        }
        if (m_stopNow.load())
            return;
        if (m_stopWhenDrained.load() && pendingCount() == 0)
            return;
        try {
            runOne();
        } catch (const TwException& e) {
            TW_LOG_ERROR(s_log, "a unit of work failed: " << e);
        } catch (const std::exception& e) {
            TW_LOG_ERROR(s_log, "a unit of work failed: " << e.what());
        } catch (...) {
            TW_LOG_ERROR(s_log, "a unit of work failed with an unknown exception");
        }
    }
}

void TwWorkerThreadBase::reportDiscarded(size_t count) {
    TW_LOG_WARNING(s_log, count << " queued unit(s) of work discarded without running");
}
