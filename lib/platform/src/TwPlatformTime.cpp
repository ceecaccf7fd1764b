#include "TwPlatformTime.h"

#include <chrono>
#include <thread>

#include <sys/resource.h>
#include <time.h>

namespace TwPlatform {

ProcessTimes processTimes() {
    ProcessTimes t;
    struct rusage ru {};
    if (::getrusage(RUSAGE_SELF, &ru) == 0) {
        t.userMicros = static_cast<uint64_t>(ru.ru_utime.tv_sec) * 1000000u + static_cast<uint64_t>(ru.ru_utime.tv_usec);
        t.kernelMicros = static_cast<uint64_t>(ru.ru_stime.tv_sec) * 1000000u + static_cast<uint64_t>(ru.ru_stime.tv_usec);
    }
    return t;
}

uint64_t monotonicNanos() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t systemTimeMicros() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void sleepMilliseconds(int64_t milliseconds) {
    if (milliseconds > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace TwPlatform
