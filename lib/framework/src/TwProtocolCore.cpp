#include "TwProtocolCore.h"

#include <atomic>

#include "TwVersion.h"

namespace {

// Major in the high byte, minor in the low one, so that both change together.
std::atomic<uint16_t> s_required{(5 << 8) | 2};

}  // namespace

TwVersion TwProtocolCore::requiredVersion() {
    const uint16_t v = s_required.load(std::memory_order_relaxed);
    return TwVersion(static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF));
}

void TwProtocolCore::setOverrideVersion(uint8_t major, uint8_t minor) {
    s_required.store(static_cast<uint16_t>((major << 8) | minor), std::memory_order_relaxed);
}
