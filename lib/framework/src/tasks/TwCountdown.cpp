#include "TwCountdown.h"

#include <chrono>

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
    // The deadline is a system time; the wait runs on the steady clock, so that a change of the
    // system clock neither cuts it short nor stretches it.
    const auto remaining = std::chrono::microseconds((deadline - TwTimeValue::now()).toMicros());
    const auto until = std::chrono::steady_clock::now() + remaining;
    std::unique_lock<std::mutex> lk(m_lock);
    while (m_count > 0) {
        if (m_condition.wait_until(lk, until) == std::cv_status::timeout && m_count > 0)
            return false;
    }
    return true;
}
