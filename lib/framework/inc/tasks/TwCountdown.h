#pragma once
// A counting latch: threads wait until the count reaches zero or below. Reaching zero wakes
// every waiting thread.
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "TwTimeValue.h"

class TwCountdown {
public:
    explicit TwCountdown(int32_t count = 0) : m_count(count) {}
    TwCountdown(const TwCountdown&) = delete;
    TwCountdown& operator=(const TwCountdown&) = delete;

    void countDown();
    void countUp();
    int32_t getCount();
    // Sets the count; 0 wakes the waiters.
    void reset(int32_t count);
    // Blocks until the count is zero or below.
    void wait();
    // As wait; false when the absolute deadline passes first (the count is left as it is).
    bool timedWait(const TwTimeValue& deadline);

private:
    int32_t m_count;
    std::mutex m_lock;
    std::condition_variable m_condition;
};
