#pragma once
// Clocks and process times of the platform layer.
#include <cstdint>

namespace TwPlatform {

// CPU time used by the whole process so far, in microseconds.
struct ProcessTimes {
    uint64_t userMicros = 0;
    uint64_t kernelMicros = 0;
};
ProcessTimes processTimes();

// A monotonic high-resolution counter in nanoseconds (for elapsed-time measures only).
uint64_t monotonicNanos();

// Microseconds since 1970-01-01 00:00 UTC from the system clock.
uint64_t systemTimeMicros();

// Blocks the calling thread for at least the given milliseconds (none for 0 or less).
void sleepMilliseconds(int64_t milliseconds);

}  // namespace TwPlatform
