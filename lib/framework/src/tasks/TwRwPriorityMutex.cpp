#include "TwRwPriorityMutex.h"

#include "TwLog.h"

TW_LOG_CATEGORY(s_log, "framework.rw_priority_mutex");

namespace {
// Only 0 and 1 are valid; anything else is treated as the nearest of the two.
int32_t level(int32_t priority) {
    return priority <= 0 ? 0 : 1;
}
}  // namespace

bool TwRwPriorityMutex::readerMustWait(int32_t p) const {
    if (m_refCount < 0)
        return true;
    for (int32_t q = 0; q <= p; ++q)
        if (m_writersWaiting[q] > 0)
            return true;
    return false;
}

bool TwRwPriorityMutex::writerMustWait(int32_t p) const {
    if (m_refCount != 0)
        return true;
    for (int32_t q = 0; q < p; ++q)
        if (m_readersWaiting[q] > 0 || m_writersWaiting[q] > 0)
            return true;
    return false;
}

void TwRwPriorityMutex::acquireRead(int32_t priority) {
    int32_t p = level(priority);
    std::unique_lock<std::mutex> lk(m_lock);
    while (readerMustWait(p)) {
        int32_t count = ++m_readersWaiting[p];
        TW_LOG_DEBUG2(s_log, "acquireRead: wait, priority = " << p << ", count = " << count);
        m_readConditions[p].wait(lk);
        --m_readersWaiting[p];
    }
    ++m_refCount;
    TW_LOG_DEBUG1(s_log, "acquireRead: refCount = " << m_refCount);
}

void TwRwPriorityMutex::acquireWrite(int32_t priority) {
    int32_t p = level(priority);
    std::unique_lock<std::mutex> lk(m_lock);
    while (writerMustWait(p)) {
        int32_t count = ++m_writersWaiting[p];
        TW_LOG_DEBUG2(s_log, "acquireWrite: wait, priority = " << p << ", count = " << count);
        m_writeConditions[p].wait(lk);
        --m_writersWaiting[p];
    }
    m_refCount = -1;
    TW_LOG_DEBUG1(s_log, "acquireWrite: refCount = -1");
}

void TwRwPriorityMutex::release() {
    std::lock_guard<std::mutex> lk(m_lock);
    if (m_refCount == -1) {
        m_refCount = 0;
    } else if (m_refCount > 0) {
        --m_refCount;
    } else {
        TW_LOG_ERROR(s_log, "Unable to release lock because nothing was locked");
        return;
    }
    TW_LOG_DEBUG1(s_log, "release: refCount = " << m_refCount);
    if (m_refCount != 0)
        return;
    bool wokeReaders0 = false;
    for (int32_t p = 0; p < 2; ++p) {
        if (m_writersWaiting[p] > 0) {
            // Readers of priority 0 woken just now take the lock first; the writer is woken
            // by the release of the last of them.
            if (wokeReaders0)
                break;
            TW_LOG_DEBUG2(s_log, "release: signal write, priority = " << p);
            m_writeConditions[p].notify_one();
            break;
        }
        if (m_readersWaiting[p] > 0) {
            TW_LOG_DEBUG2(s_log, "release: signal read, priority = " << p);
            m_readConditions[p].notify_all();
            if (p == 0)
                wokeReaders0 = true;
        }
    }
}

int32_t TwRwPriorityMutex::getRefCount() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_refCount;
}
