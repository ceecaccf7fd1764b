#pragma once
// Connections through an HTTP proxy: the destination travels as text to the proxy, which
// opens the tunnel on a CONNECT request.
//
// TwHTTPProxyConnector is the peer connector that ACE's connector template uses in place of a
// plain socket connector: it connects to the proxy, sends
//     CONNECT host:port HTTP/1.1 / Host: host / Proxy-Connection: Keep-Alive
// and reads the proxy's reply header. A 200 reply leaves the socket as the tunnel. Any other
// outcome fails with -1 and errno 20000 plus an outcome code: 20003 redirect (302), 20006 any
// other failure. Proxy authentication is not answered here, so a 401 or 407 is a failure too.
// The exchange is bounded by the time-out given to connect.
#include <ace/Addr.h>
#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>

#include <cstdint>
#include <string>

#include "TwString.h"

// The destination as text, never resolved locally: only the proxy resolves it.
class TwStringInetAddr : public ACE_Addr {
public:
    TwStringInetAddr() : ACE_Addr(-1, -1) {}
    TwStringInetAddr(const TwString& host, uint16_t port) : ACE_Addr(-1, -1), m_host(host), m_port(port) {}
    TwStringInetAddr(const TwStringInetAddr& other) = default;
    TwStringInetAddr& operator=(const TwStringInetAddr& other) {
        m_host = other.m_host;
        m_port = other.m_port;
        return *this;
    }
    const TwString& getHost() const { return m_host; }
    uint16_t getPort() const { return m_port; }

private:
    TwString m_host;
    uint16_t m_port = 0;
};

class TwHTTPProxyConnector {
public:
    using PEER_ADDR = TwStringInetAddr;
    using PEER_STREAM = ACE_SOCK_Stream;

    // Outcome codes; a failure sets errno to kErrorBase plus the code.
    enum Outcome : int { PROXY_CONTINUE = 1, PROXY_ESTABLISHED = 2, PROXY_REDIRECT = 3, PROXY_AUTH_FAILED = 4,
                         PROXY_AUTH_NTLM = 5, PROXY_FAILED = 6 };
    static constexpr int kErrorBase = 20000;

    void setProxyHost(const TwString& host) { m_proxyHost = host; }
    void setProxyPort(int port) { m_nProxyPort = port; }
    void setUserName(const TwString& user) { m_userName = user; }
    void setPassword(const TwString& password) { m_password = password; }
    void setDomain(const TwString& domain) { m_domain = domain; }
    const TwString& getProxyHost() const { return m_proxyHost; }
    int getProxyPort() const { return m_nProxyPort; }

    // Connects to the proxy and negotiates the tunnel to the remote address; 0, or -1 with
    // errno set. A null time-out means no limit.
    int connect(ACE_SOCK_Stream& stream, const TwStringInetAddr& remote, const ACE_Time_Value* timeout,
                const TwStringInetAddr& local, int reuseAddr, int flags, int perms);
    // A stream that already has a peer is complete; the tunnel is negotiated in connect only.
    int complete(ACE_SOCK_Stream& stream, TwStringInetAddr* remote = nullptr, const ACE_Time_Value* timeout = nullptr);
    bool reset_new_handle(ACE_HANDLE) { return false; }

    // The request text without authorization.
    static std::string buildConnectRequest(const TwString& host, int port);
    // Classifies the reply bytes received so far; headerLength is set once the header is whole.
    static int classifyReply(const std::string& reply, size_t& headerLength);

private:
    int negotiateTunnel(ACE_SOCK_Stream& stream, const TwStringInetAddr& remote, ACE_Time_Value* timeout);

    TwString m_proxyHost;
    int m_nProxyPort = 8080;
    TwString m_userName;
    TwString m_password;
    TwString m_domain;
    ACE_SOCK_Connector m_connector;
};
