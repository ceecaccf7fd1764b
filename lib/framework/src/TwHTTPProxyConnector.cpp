#include "TwHTTPProxyConnector.h"

#include <ace/ACE.h>
#include <ace/Countdown_Time.h>
#include <ace/Handle_Set.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "TwLog.h"
#include "TwPlatformError.h"

TW_LOG_CATEGORY(s_log, "framework.connection.proxy");

namespace {

// The longest reply header read before the reply counts as bad.
const size_t kMaxReplyHeader = 16384;

}  // namespace

std::string TwHTTPProxyConnector::buildConnectRequest(const TwString& host, int port) {
    const std::string h = toUtf8(host);
    std::string request = "CONNECT " + h + ":" + std::to_string(port) + " HTTP/1.1\r\n";
    request += "Host: " + h + "\r\n";
    request += "Proxy-Connection: Keep-Alive\r\n";
    request += "\r\n";
    return request;
}

int TwHTTPProxyConnector::classifyReply(const std::string& reply, size_t& headerLength) {
    headerLength = 0;
    const size_t space = reply.find(' ');
    if (space == std::string::npos) {
        if (reply.size() < 10)
            return PROXY_CONTINUE;
        TW_LOG_ERROR(s_log, "handleInput: HTTP proxy returned bad response: '" << reply << "'");
        return PROXY_FAILED;
    }
    const int status = std::atoi(reply.c_str() + space + 1);
    const size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos)
        return reply.size() > kMaxReplyHeader ? PROXY_FAILED : PROXY_CONTINUE;
    headerLength = end + 4;
    switch (status) {
    case 200:
        TW_LOG_INFO(s_log, "handleInput: HTTP proxy returned 200 (success)");
        return PROXY_ESTABLISHED;
    case 302:
        TW_LOG_INFO(s_log, "handleResponse: HTTP proxy returned 302 (redirect)");
        return PROXY_REDIRECT;
    default:
        TW_LOG_INFO(s_log, "handleResponse: HTTP proxy returned " << status << " (handled as proxy failure)");
        return PROXY_FAILED;
    }
}

int TwHTTPProxyConnector::connect(ACE_SOCK_Stream& stream, const TwStringInetAddr& remote,
                                  const ACE_Time_Value* timeout, const TwStringInetAddr&, int reuseAddr, int flags,
                                  int perms) {
    ACE_Time_Value left;
    ACE_Time_Value* leftPtr = nullptr;
    if (timeout) {
        left = *timeout;
        leftPtr = &left;
    }
    ACE_Countdown_Time countdown(leftPtr);
    ACE_INET_Addr proxy;
    if (proxy.set(static_cast<u_short>(m_nProxyPort), toUtf8(m_proxyHost).c_str(), 1, AF_INET) == -1)
        return -1;
    if (m_connector.connect(stream, proxy, leftPtr, ACE_Addr::sap_any, reuseAddr, flags, perms) == -1)
        return -1;
    countdown.update();
    if (negotiateTunnel(stream, remote, leftPtr) == -1) {
        const int err = errno;
        stream.close();
        errno = err;
        return -1;
    }
    return 0;
}

int TwHTTPProxyConnector::complete(ACE_SOCK_Stream& stream, TwStringInetAddr*, const ACE_Time_Value* timeout) {
    ACE_INET_Addr peer;
    if (stream.get_remote_addr(peer) == 0)
        return 0;
    return m_connector.complete(stream, nullptr, timeout);
}

int TwHTTPProxyConnector::negotiateTunnel(ACE_SOCK_Stream& stream, const TwStringInetAddr& remote,
                                          ACE_Time_Value* timeout) {
    ACE_Countdown_Time countdown(timeout);
    const std::string request = buildConnectRequest(remote.getHost(), remote.getPort());
    TW_LOG_INFO(s_log, "Issuing CONNECT command to proxy '" << request << "' size=" << request.size());
    if (stream.send_n(request.data(), request.size(), timeout) != static_cast<ssize_t>(request.size()))
        return -1;
    std::string reply;
    for (;;) {
        countdown.update();
        if (ACE::handle_read_ready(stream.get_handle(), timeout) != 1) {
            if (errno == 0 || errno == ETIME)
                errno = ETIMEDOUT;
            return -1;
        }
        // Only the header is taken from the socket: what follows belongs to the tunnel.
        char buf[4096];
        const ssize_t peeked = ::recv(stream.get_handle(), buf, sizeof buf, MSG_PEEK);
        if (peeked < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return -1;
        }
        if (peeked == 0) {
            errno = ECONNRESET;
            return -1;
        }
        const std::string seen = reply + std::string(buf, static_cast<size_t>(peeked));
        size_t headerLength = 0;
        const int outcome = classifyReply(seen, headerLength);
        if (outcome == PROXY_CONTINUE) {
            // Take what was peeked and wait for more.
            if (::recv(stream.get_handle(), buf, static_cast<size_t>(peeked), 0) != peeked)
                return -1;
            reply = seen;
            continue;
        }
        if (outcome == PROXY_ESTABLISHED) {
            const size_t take = headerLength - reply.size();
            TW_LOG_DEBUG2(s_log, "handleInput: skipping " << headerLength << " proxy bytes");
            if (::recv(stream.get_handle(), buf, take, 0) != static_cast<ssize_t>(take))
                return -1;
            return 0;
        }
        errno = kErrorBase + outcome;
        return -1;
    }
}
