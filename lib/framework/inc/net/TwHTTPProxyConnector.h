#pragma once
// Connections through an HTTP proxy tunnel.
//
// TwHTTPProxyConnector is a peer connector for ACE's connector template (in place of
// ACE_SOCK_Connector): its connect opens the TCP connection to the proxy, sends a CONNECT
// request for the destination, answers the proxy's authentication challenges (Basic, NTLM) and
// returns once the proxy has answered 200, so that the socket is an ordinary connection to the
// destination. TLS, when wanted, starts on top of the finished tunnel. The whole exchange is
// bounded in time (the caller's timeout, else the connector's exchange timeout) and in the
// number of authorization answers.
//
// Bytes that arrive behind the proxy's "200" reply (in the same read) are the destination's:
// they go to the tunnel-data sink, in order, before connect returns. Without a sink (a TLS
// tunnel, whose server cannot speak before the client's first handshake message) such bytes
// fail the exchange.
//
// A failed exchange returns -1 with errno set: 20003 the proxy redirected, 20004 the proxy
// refused the credentials, 20005 the same with NTLM, 20006 any other proxy failure; ETIMEDOUT
// when the time ran out, the socket's error otherwise.
#include <ace/Addr.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>
#include <ace/Time_Value.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "TwHTTPProxyHelper.h"
#include "TwString.h"

// The final destination as text, carried through the connector framework unresolved: only the
// proxy resolves it.
class TwStringInetAddr : public ACE_Addr {
public:
    TwStringInetAddr() : ACE_Addr(-1, -1) {}
    TwStringInetAddr(const TwString& host, uint16_t port) : ACE_Addr(-1, -1), m_host(host), m_port(port) {}
    TwStringInetAddr(const TwStringInetAddr& other) = default;
    TwStringInetAddr& operator=(const TwStringInetAddr& other) = default;

    const TwString& getHost() const { return m_host; }
    uint16_t getPort() const { return m_port; }

private:
    TwString m_host;
    uint16_t m_port = 0;
};

class TwHTTPProxyConnector {
public:
    typedef TwStringInetAddr PEER_ADDR;
    typedef ACE_SOCK_Stream PEER_STREAM;

    static constexpr int kDefaultExchangeTimeoutMs = 30000;
    // The outcomes of an exchange; a failure sets errno to kErrorBase plus the outcome.
    static constexpr int kErrorBase = TwHTTPProxyHelper::kErrorBase;
    enum Outcome : int {
        PROXY_CONTINUE = TwHTTPProxyHelper::CONTINUE,
        PROXY_ESTABLISHED = TwHTTPProxyHelper::ESTABLISHED,
        PROXY_REDIRECT = TwHTTPProxyHelper::REDIRECTED,
        PROXY_AUTH_FAILED = TwHTTPProxyHelper::AUTH_FAILED,
        PROXY_AUTH_NTLM = TwHTTPProxyHelper::NTLM_FAILED,
        PROXY_FAILED = TwHTTPProxyHelper::PROXY_FAILURE,
    };

    TwHTTPProxyConnector() = default;

    // Connects the stream to the proxy and runs the CONNECT exchange for the destination.
    // The local address is not used (the proxy is reached from any local address).
    int connect(ACE_SOCK_Stream& stream, const TwStringInetAddr& remote, const ACE_Time_Value* timeout = nullptr,
                const TwStringInetAddr& local = TwStringInetAddr(), int reuseAddr = 0, int flags = 0, int perms = 0);
    // 0 when the stream already has a peer; otherwise completes a pending connect to the
    // proxy (no CONNECT is sent).
    int complete(ACE_SOCK_Stream& stream, TwStringInetAddr* remote = nullptr, const ACE_Time_Value* timeout = nullptr);
    // Nothing to reset here (sockets carry no event selection); false means success.
    bool reset_new_handle(ACE_HANDLE handle);

    // The CONNECT exchange over a stream connected to the proxy, within the time given (the
    // exchange timeout without one). 0 once the tunnel is established.
    int negotiateTunnel(ACE_SOCK_Stream& stream, const TwStringInetAddr& remote, const ACE_Time_Value* timeout,
                        int reuseAddr = 0, int flags = 0, int perms = 0);

    void setProxyHost(const TwString& host) { m_proxyHost = host; }
    void setProxyPort(int port) { m_proxyPort = port; }
    void setUserName(const TwString& userName) { m_userName = userName; }
    void setPassword(const TwString& password) { m_password = password; }
    void setDomain(const TwString& domain) { m_domain = domain; }
    // Bounds the exchange when the caller gives no timeout.
    void setExchangeTimeout(int milliseconds) { m_exchangeTimeoutMs = milliseconds; }
    // Bounds how many authorization answers one exchange sends.
    void setMaxAuthRounds(int rounds) { m_maxAuthRounds = rounds; }
    // Takes the destination's bytes that came with the proxy's reply.
    using TunnelDataSink = std::function<void(const char* bytes, size_t count)>;
    void setTunnelDataSink(TunnelDataSink sink) { m_tunnelDataSink = std::move(sink); }

    const TwString& getProxyHost() const { return m_proxyHost; }
    int getProxyPort() const { return m_proxyPort; }
    int getExchangeTimeout() const { return m_exchangeTimeoutMs; }
    int getMaxAuthRounds() const { return m_maxAuthRounds; }

private:
    class Deadline;
    int connectToProxy(ACE_SOCK_Stream& stream, const Deadline& deadline, int reuseAddr, int flags, int perms);
    int reconnectStream(ACE_SOCK_Stream& stream, const Deadline& deadline, int reuseAddr, int flags, int perms);
    int processResponse(TwHTTPProxyHelper& helper, std::string& input, bool& established);

    TwString m_proxyHost;
    int m_proxyPort = 8080;
    TwString m_userName;
    TwString m_password;
    TwString m_domain;
    ACE_SOCK_Connector m_connector;
    int m_exchangeTimeoutMs = kDefaultExchangeTimeoutMs;
    int m_maxAuthRounds = TwHTTPProxyHelper::kDefaultMaxAuthRounds;
    TunnelDataSink m_tunnelDataSink;
};
