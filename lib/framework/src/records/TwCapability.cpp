#include "TwCapability.h"

#include <ostream>
#include <string>

#include "TwRecordExchange.h"

namespace {

const TwObjectFactoryT<TwCapability> s_factory(typeid(TwCapability), u"TwCapability", u"TwObject");

}  // namespace

bool TwCapability::operator==(const TwCapability& o) const {
    return m_key == o.m_key && m_name == o.m_name && m_version == o.m_version && m_updateStatus == o.m_updateStatus;
}

void TwCapability::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("key", m_key, TwRecordField::KEEP_FLAGS);
    ex.exchange("name", m_name, TwRecordField::KEEP_FLAGS);
    ex.exchange("version", m_version, TwRecordField::KEEP_FLAGS);
    // Signed 32-bit in memory, an unsigned 8-bit number in the record.
    uint8_t status = static_cast<uint8_t>(m_updateStatus);
    ex.exchange("update_status", status, TwRecordField::KEEP_FLAGS);
    if (ex.isLoading())
        m_updateStatus = status;
    ex.exchangeWithDefault("host_info", m_hostInfo, u"", TwRecordField::KEEP_FLAGS);
}

std::ostream& operator<<(std::ostream& os, const TwCapability& c) {
    return os << "{key='" << c.getKey() << "'" << " name='" << c.getName() << "'" << " version=" << c.getVersion()
              << " update_status=" << std::to_string(c.getUpdateStatus()) << " host_info=" << c.getHostInfo() << "}";
}
