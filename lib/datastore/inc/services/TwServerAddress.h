#pragma once
// The address of a server: host, port and whether TLS is wanted, with the display text
// "<host>:<port>" built from host and port.
#include <cstdint>
#include <iosfwd>

#include "TwString.h"

class TwServerAddress {
public:
    // Empty host, port 0, no TLS.
    TwServerAddress();
    TwServerAddress(const TwString& host, uint16_t port, bool ssl);
    // Copies take host, port and TLS flag and build their own text.
    TwServerAddress(const TwServerAddress& other);
    TwServerAddress& operator=(const TwServerAddress& other);

    const TwString& getHost() const { return m_host; }
    uint16_t getPort() const { return m_port; }
    bool getSsl() const { return m_ssl; }
    // "<host>:<port>", the port in decimal.
    const TwString& getText() const { return m_text; }

    // Host (exactly), port and TLS flag.
    bool operator==(const TwServerAddress& other) const;
    bool operator!=(const TwServerAddress& other) const { return !(*this == other); }

private:
    void buildText();

    TwString m_host;
    uint16_t m_port = 0;
    bool m_ssl = false;
    TwString m_text;
};

// The display text.
std::ostream& operator<<(std::ostream& os, const TwServerAddress& address);
