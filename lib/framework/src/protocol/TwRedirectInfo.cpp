#include "TwRedirectInfo.h"

#include <limits>

#include "TwRecordExchange.h"

namespace {

const TwObjectFactoryT<TwRedirectInfo> s_factory(typeid(TwRedirectInfo), u"TwRedirectInfo", u"TwObject");

}  // namespace

TwRedirectInfo& TwRedirectInfo::operator=(const TwRedirectInfo& other) {
    m_host = other.m_host;
    m_port = other.m_port;
    m_ttl = other.m_ttl;
    m_ssl = other.m_ssl;
    return *this;
}

void TwRedirectInfo::clear() {
    m_host.clear();
    m_port = 0;
    m_ttl = 0;
    m_ssl = false;
}

bool TwRedirectInfo::operator==(const TwRedirectInfo& o) const {
    return m_host == o.m_host && m_port == o.m_port && m_ttl == o.m_ttl && m_ssl == o.m_ssl;
}

TwRedirectInfo TwRedirectInfo::holdAt(int64_t now) const {
    TwRedirectInfo held(*this);
    if (m_ttl > 0)
        held.m_ttl = m_ttl > std::numeric_limits<int64_t>::max() - now ? std::numeric_limits<int64_t>::max() : now + m_ttl;
    return held;
}

void TwRedirectInfo::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchangeWithDefault("host", m_host, u"", TwRecordField::KEEP_FLAGS);
    ex.exchangeWithDefault("port", m_port, uint16_t(0), TwRecordField::KEEP_FLAGS);
    ex.exchangeWithDefault("ttl", m_ttl, int64_t(0), TwRecordField::KEEP_FLAGS);
    ex.exchangeWithDefault("ssl", m_ssl, false, TwRecordField::KEEP_FLAGS);
}
