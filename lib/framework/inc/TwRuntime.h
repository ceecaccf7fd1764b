#pragma once
// Small process-wide runtime functions.
#include <cstddef>
#include <cstdint>
#include "TwString.h"

// Paul Hsieh's SuperFastHash over the bytes, every byte taken unsigned; 0 for length 0.
uint32_t superFastHash(const void* data, size_t length);

// Suspends the calling thread for the given number of milliseconds.
void sleepMillis(uint32_t millis);

// Makes the thread's name visible to a debugger; never fails visibly.
void setThreadName(int64_t threadId, const TwString& name);
