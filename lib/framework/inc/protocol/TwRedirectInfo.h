#pragma once
// A redirect the service ordered in its hello response: connect to another host and port, with
// or without TLS, for a limited time.
//
// The ttl has two readings. As received it is a number of seconds: above 0 the redirect lasts
// that long, 0 until it is replaced, below 0 for the next connection only. As held, a positive
// ttl has become an absolute expiry in seconds since 1970 (holdAt); 0 and negative values stay.
#include <cstdint>

#include "TwObject.h"
#include "TwString.h"

class TwRedirectInfo : public TwObject {
public:
    TwRedirectInfo() = default;
    TwRedirectInfo(const TwString& host, uint16_t port, int64_t ttl, bool ssl)
        : m_host(host), m_port(port), m_ttl(ttl), m_ssl(ssl) {}
    TwRedirectInfo(const TwRedirectInfo&) = default;
    TwRedirectInfo& operator=(const TwRedirectInfo& other);

    const TwString& getHost() const { return m_host; }
    void setHost(const TwString& host) { m_host = host; }
    uint16_t getPort() const { return m_port; }
    void setPort(uint16_t port) { m_port = port; }
    int64_t getTtl() const { return m_ttl; }
    void setTtl(int64_t ttl) { m_ttl = ttl; }
    bool getSsl() const { return m_ssl; }
    void setSsl(bool ssl) { m_ssl = ssl; }

    // Empty host, port 0, ttl 0, no TLS.
    void clear();

    // Host (exact), port, ttl and TLS flag.
    bool operator==(const TwRedirectInfo& other) const;
    bool operator!=(const TwRedirectInfo& other) const { return !(*this == other); }

    // A redirect names somewhere to go: a host and a port other than 0.
    bool isInForce() const { return !m_host.empty() && m_port != 0; }
    // The held form of a received redirect at the time now (seconds since 1970): a positive
    // ttl becomes now + ttl.
    TwRedirectInfo holdAt(int64_t now) const;
    // A held redirect that names somewhere and has not expired at now; an expiry equal to now
    // still counts.
    bool isInForceAt(int64_t now) const { return isInForce() && !(m_ttl > 0 && m_ttl < now); }
    // Serves one connection only.
    bool isOneTime() const { return m_ttl < 0; }

    // "host", "port", "ttl" and "ssl", each optional with the values of an empty redirect.
    void exchange(TwRecordExchange& ex) override;

private:
    TwString m_host;
    uint16_t m_port = 0;
    int64_t m_ttl = 0;
    bool m_ssl = false;
};
