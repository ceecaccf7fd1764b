#include "TwRuntime.h"

#include <chrono>
#include <thread>

#include "TwContigBuf.h"
#include "TwPlatformThread.h"

uint32_t superFastHash(const void* data, size_t length) {
    const auto* p = static_cast<const unsigned char*>(data);
    if (length == 0 || p == nullptr)
        return 0;
    auto half = [](const unsigned char* b) -> uint32_t { return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8); };
    uint32_t hash = static_cast<uint32_t>(length);
    size_t rem = length & 3;
    for (size_t groups = length >> 2; groups > 0; --groups, p += 4) {
        hash += half(p);
        uint32_t tmp = (half(p + 2) << 11) ^ hash;
        hash = (hash << 16) ^ tmp;
        hash += hash >> 11;
    }
    switch (rem) {
    case 3:
        hash += half(p);
        hash ^= hash << 16;
        hash ^= static_cast<uint32_t>(p[2]) << 18;
        hash += hash >> 11;
        break;
    case 2:
        hash += half(p);
        hash ^= hash << 11;
        hash += hash >> 17;
        break;
    case 1:
        hash += p[0];
        hash ^= hash << 10;
        hash += hash >> 1;
        break;
    default:
        break;
    }
    hash ^= hash << 3;
    hash += hash >> 5;
    hash ^= hash << 4;
    hash += hash >> 17;
    hash ^= hash << 25;
    hash += hash >> 6;
    return hash;
}

void sleepMillis(uint32_t millis) {
    std::this_thread::sleep_for(std::chrono::milliseconds(millis));
}

void setThreadName(int64_t threadId, const TwString& name) {
    // Thread names are UTF-8 here; the platform layer keeps what the kernel can hold.
    TwPlatform::setThreadName(threadId, toSystemUtf8(name));
}

namespace {
// Buffer offsets are 32-bit; a larger position lies past any buffer's end, so it maps to the
// largest offset, which the buffer's bounds check refuses.
uint32_t offsetOf(size_t pos) { return pos > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(pos); }
}  // namespace

uint16_t readU16(const TwContigBuf& buf, size_t& pos) {
    const uint16_t v = buf.readU16At(offsetOf(pos));
    pos += 2;
    return v;
}

uint64_t readU64(const TwContigBuf& buf, size_t& pos) {
    const uint64_t v = buf.readU64At(offsetOf(pos));
    pos += 8;
    return v;
}

void writeU8(TwContigBuf& buf, size_t& pos, uint8_t value) {
    buf.writeU8At(offsetOf(pos), value);
    pos += 1;
}

void writeU16(TwContigBuf& buf, size_t& pos, uint16_t value) {
    buf.writeU16At(offsetOf(pos), value);
    pos += 2;
}

void writeU32(TwContigBuf& buf, size_t& pos, uint32_t value) {
    buf.writeU32At(offsetOf(pos), value);
    pos += 4;
}

void writeU64(TwContigBuf& buf, size_t& pos, uint32_t low, uint32_t high) {
    buf.writeU64At(offsetOf(pos), (static_cast<uint64_t>(high) << 32) | low);
    pos += 8;
}
