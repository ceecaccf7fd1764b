#include "TwServerAddress.h"

#include <ostream>
#include <string>

TwServerAddress::TwServerAddress() { buildText(); }

TwServerAddress::TwServerAddress(const TwString& host, uint16_t port, bool ssl)
    : m_host(host), m_port(port), m_ssl(ssl) {
    buildText();
}

TwServerAddress::TwServerAddress(const TwServerAddress& other)
    : m_host(other.m_host), m_port(other.m_port), m_ssl(other.m_ssl) {
    buildText();
}

TwServerAddress& TwServerAddress::operator=(const TwServerAddress& other) {
    if (this != &other) {
        m_host = other.m_host;
        m_port = other.m_port;
        m_ssl = other.m_ssl;
        buildText();
    }
    return *this;
}

bool TwServerAddress::operator==(const TwServerAddress& o) const {
    return m_host == o.m_host && m_port == o.m_port && m_ssl == o.m_ssl;
}

void TwServerAddress::buildText() { m_text = m_host + u":" + fromUtf8(std::to_string(m_port)); }

std::ostream& operator<<(std::ostream& os, const TwServerAddress& address) { return os << address.getText(); }
