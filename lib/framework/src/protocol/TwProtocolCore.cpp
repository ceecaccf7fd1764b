#include "TwProtocolCore.h"

#include <atomic>
#include <string>

#include "TwConfigElement.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwRecord.h"
#include "TwVersion.h"

TW_LOG_CATEGORY(s_log, "framework.message");

namespace {

// Major in the high byte, minor in the low one, so that both change together.
std::atomic<uint16_t> s_required{(5 << 8) | 2};

}  // namespace

TwProtocolCore::TwProtocolCore() : TwConfigListener(u"TwProtocolCore", true) {}

TwProtocolCore& TwProtocolCore::instance() {
    static TwProtocolCore* s_instance = new TwProtocolCore();  // lives until the process ends
    return *s_instance;
}

void TwProtocolCore::configure(TwConfigElement* root) {
    if (!root)
        return;
    TwConfigElementPtr override;
    root->getChild(override, u"protocol_override", false);
    if (override) {
        // Both are read before either is used: a missing major leaves the version as it was.
        const int32_t major = override->getInt(u"major", true);
        const int32_t minor = override->getInt(u"minor", false, 0);
        setOverrideVersion(static_cast<uint8_t>(major & 0xFF), static_cast<uint8_t>(minor & 0xFF));
        TW_LOG_INFO(s_log, "protocol version overridden: " << (major & 0xFF) << "." << (minor & 0xFF));
    }
    TwConfigElementPtr limits;
    root->getChild(limits, u"message_limits", false);
    if (limits) {
        const int32_t bytes = limits->getInt(u"max_record_bytes", false, static_cast<int32_t>(maxRecordLength()));
        if (bytes < static_cast<int32_t>(TwRecord::HEADER_SIZE))
            TW_THROW(s_log, TwInvalidConfigException(u"invalid max_record_bytes " + fromUtf8(std::to_string(bytes)),
                                                     u"TwProtocolCore"));
        setMaxRecordLength(static_cast<uint32_t>(bytes));
    }
}

TwVersion TwProtocolCore::requiredVersion() {
    const uint16_t v = s_required.load(std::memory_order_relaxed);
    return TwVersion(static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF));
}

void TwProtocolCore::setOverrideVersion(uint8_t major, uint8_t minor) {
    s_required.store(static_cast<uint16_t>((major << 8) | minor), std::memory_order_relaxed);
}

uint32_t TwProtocolCore::maxRecordLength() { return TwRecord::getMaxSerializedSize(); }

void TwProtocolCore::setMaxRecordLength(uint32_t bytes) { TwRecord::setMaxSerializedSize(bytes); }
