#pragma once
// Where a channel or a connection connects to: host, port and whether the stream is TLS.
//
// The key names the endpoint in the connection manager's table of shared connections. It is
// the host, ":" and the port in decimal, followed by "/tls" for a TLS endpoint, so that a TLS
// channel is never handed a plain connection to the same host and port. It is rebuilt
// whenever a member changes.
#include <cstdint>

#include "TwString.h"

class TwEndpoint {
public:
    TwEndpoint() { rebuildKey(); }
    TwEndpoint(const TwString& host, uint16_t port, bool ssl) : m_host(host), m_port(port), m_bSsl(ssl) {
        rebuildKey();
    }
    TwEndpoint(const TwEndpoint& other) = default;
    TwEndpoint& operator=(const TwEndpoint& other) {
        m_host = other.m_host;
        m_port = other.m_port;
        m_bSsl = other.m_bSsl;
        rebuildKey();
        return *this;
    }

    const TwString& getHost() const { return m_host; }
    uint16_t getPort() const { return m_port; }
    bool isSsl() const { return m_bSsl; }
    const TwString& getKey() const { return m_key; }

    void setHost(const TwString& host) {
        m_host = host;
        rebuildKey();
    }
    void setPort(uint16_t port) {
        m_port = port;
        rebuildKey();
    }
    void setSsl(bool ssl) {
        m_bSsl = ssl;
        rebuildKey();
    }

    // The key an endpoint of this host, port and TLS flag has.
    static TwString makeKey(const TwString& host, uint16_t port, bool ssl);

private:
    void rebuildKey() { m_key = makeKey(m_host, m_port, m_bSsl); }

    TwString m_host;
    uint16_t m_port = 0;
    bool m_bSsl = false;
    TwString m_key;
};
