#pragma once
// Small process-wide runtime functions.
#include <cstddef>
#include <cstdint>
#include "TwString.h"

class TwContigBuf;

// Paul Hsieh's SuperFastHash over the bytes, every byte taken unsigned; 0 for length 0.
uint32_t superFastHash(const void* data, size_t length);

// Suspends the calling thread for the given number of milliseconds.
void sleepMillis(uint32_t millis);

// Makes the thread's name visible to a debugger; never fails visibly.
void setThreadName(int64_t threadId, const TwString& name);

// Position-advancing steps over a contiguous buffer: each reads or writes one big-endian value
// at the caller's position through the buffer's bounds-checked accessor, then moves the
// position past it. A value that does not fit throws TwContigBufException and leaves the
// position where it was.
uint16_t readU16(const TwContigBuf& buf, size_t& pos);
uint64_t readU64(const TwContigBuf& buf, size_t& pos);
void writeU8(TwContigBuf& buf, size_t& pos, uint8_t value);
void writeU16(TwContigBuf& buf, size_t& pos, uint16_t value);
void writeU32(TwContigBuf& buf, size_t& pos, uint32_t value);
// The 64-bit value given as its low and high 32-bit halves.
void writeU64(TwContigBuf& buf, size_t& pos, uint32_t low, uint32_t high);
