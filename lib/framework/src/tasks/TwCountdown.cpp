#include "TwCountdown.h"

// The condition is signalled with the lock held: a waiter that returns may destroy the latch
// at once, so nothing may touch it after the lock is released.

void TwCountdown::countDown() {
    std::lock_guard<std::mutex> lk(m_lock);
    if (--m_count <= 0)
        m_condition.notify_all();
}

void TwCountdown::countUp() {
    std::lock_guard<std::mutex> lk(m_lock);
    ++m_count;
}

int32_t TwCountdown::getCount() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_count;
}

void TwCountdown::reset(int32_t count) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_count = count;
    if (count <= 0)
        m_condition.notify_all();
}

void TwCountdown::wait() {
    std::unique_lock<std::mutex> lk(m_lock);
    while (m_count > 0)
        m_condition.wait(lk);
}

bool TwCountdown::timedWait(const TwTimeValue& deadline) {
    std::unique_lock<std::mutex> lk(m_lock);
    auto until = deadline.toTimePoint();
    while (m_count > 0) {
        if (m_condition.wait_until(lk, until) == std::cv_status::timeout && m_count > 0)
            return false;
    }
    return true;
}
