#include "TwHTTPProxyConnector.h"

#include <ace/INET_Addr.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "TwLog.h"

TW_LOG_CATEGORY(s_log, "framework.connection.proxy");

// The end of the exchange's time.
class TwHTTPProxyConnector::Deadline {
public:
    explicit Deadline(int64_t milliseconds)
        : m_end(std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds)) {}
    // Milliseconds left, at least 0.
    int64_t leftMs() const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_end - std::chrono::steady_clock::now());
        return left.count() > 0 ? left.count() : 0;
    }
    ACE_Time_Value left() const {
        ACE_Time_Value tv;
        tv.msec(static_cast<long>(leftMs()));
        return tv;
    }

private:
    std::chrono::steady_clock::time_point m_end;
};

namespace {

int64_t toMilliseconds(const ACE_Time_Value* timeout, int fallback) {
    if (!timeout)
        return fallback;
    return static_cast<int64_t>(timeout->sec()) * 1000 + timeout->usec() / 1000;
}

// Waits until the socket is ready for the events or the deadline passes; false with errno set
// when it did not become ready.
bool waitFor(ACE_HANDLE fd, short events, int64_t leftMs) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int rc = ::poll(&p, 1, static_cast<int>(leftMs));
        if (rc > 0)
            return true;
        if (rc == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR)
            return false;
    }
}

// A destination that could change the request's meaning (blanks, line breaks, controls) is
// never written into it.
bool isSafeHost(const TwString& host) {
    if (host.empty())
        return false;
    for (char16_t c : host)
        if (c <= 0x20 || c == 0x7f)
            return false;
    return true;
}

}  // namespace

int TwHTTPProxyConnector::connectToProxy(ACE_SOCK_Stream& stream, const Deadline& deadline, int reuseAddr, int flags,
                                         int perms) {
    ACE_INET_Addr proxy;
    if (proxy.set(static_cast<u_short>(m_proxyPort), toUtf8(m_proxyHost).c_str(), 1, AF_INET) != 0)
        return -1;
    const ACE_Time_Value left = deadline.left();
    if (left == ACE_Time_Value::zero) {
        errno = ETIMEDOUT;
        return -1;
    }
    return m_connector.connect(stream, proxy, &left, ACE_Addr::sap_any, reuseAddr, flags, perms);
}

int TwHTTPProxyConnector::connect(ACE_SOCK_Stream& stream, const TwStringInetAddr& remote, const ACE_Time_Value* timeout,
                                  const TwStringInetAddr&, int reuseAddr, int flags, int perms) {
    const Deadline deadline(toMilliseconds(timeout, m_exchangeTimeoutMs));
    if (connectToProxy(stream, deadline, reuseAddr, flags, perms) != 0)
        return -1;
    const ACE_Time_Value left = deadline.left();
    if (negotiateTunnel(stream, remote, &left, reuseAddr, flags, perms) != 0) {
        const int error = errno;
        stream.close();
        errno = error;
        return -1;
    }
    return 0;
}

int TwHTTPProxyConnector::complete(ACE_SOCK_Stream& stream, TwStringInetAddr*, const ACE_Time_Value* timeout) {
    ACE_INET_Addr peer;
    if (stream.get_remote_addr(peer) == 0)
        return 0;
    ACE_INET_Addr proxy;
    if (proxy.set(static_cast<u_short>(m_proxyPort), toUtf8(m_proxyHost).c_str(), 1, AF_INET) != 0)
        return -1;
    return m_connector.complete(stream, &proxy, timeout);
}

bool TwHTTPProxyConnector::reset_new_handle(ACE_HANDLE) { return false; }

int TwHTTPProxyConnector::reconnectStream(ACE_SOCK_Stream& stream, const Deadline& deadline, int reuseAddr, int flags,
                                          int perms) {
    stream.close();
    if (connectToProxy(stream, deadline, reuseAddr, flags, perms) != 0) {
        const int error = errno;
        TW_LOG_ERROR(s_log, "reconnectStream - could not connect: " << std::strerror(error));
        errno = error;
        return -1;
    }
    return stream.enable(ACE_NONBLOCK) == -1 ? -1 : 0;
}

int TwHTTPProxyConnector::processResponse(TwHTTPProxyHelper& helper, std::string& input, bool& established) {
    const int code = helper.handleInput(input);
    if (code == TwHTTPProxyHelper::CONTINUE)
        return 0;
    if (code == TwHTTPProxyHelper::ESTABLISHED) {
        established = true;
        return 0;
    }
    errno = TwHTTPProxyHelper::kErrorBase + code;
    return -1;
}

int TwHTTPProxyConnector::negotiateTunnel(ACE_SOCK_Stream& stream, const TwStringInetAddr& remote,
                                          const ACE_Time_Value* timeout, int reuseAddr, int flags, int perms) {
    const Deadline deadline(toMilliseconds(timeout, m_exchangeTimeoutMs));
    if (stream.enable(ACE_NONBLOCK) == -1)
        return -1;
    if (!isSafeHost(remote.getHost())) {
        TW_LOG_ERROR(s_log, "negotiateTunnel: the destination host holds blanks or control characters");
        errno = TwHTTPProxyHelper::kErrorBase + TwHTTPProxyHelper::PROXY_FAILURE;
        return -1;
    }

    TwHTTPProxyHelper helper(
        remote.getHost(), remote.getPort(), m_userName, m_password, m_domain,
        [&stream, &deadline](const std::string& bytes) {
            size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t n = ::send(stream.get_handle(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n > 0) {
                    done += static_cast<size_t>(n);
                } else if (n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR)) {
                    if (!waitFor(stream.get_handle(), POLLOUT, deadline.leftMs()))
                        return false;
                } else {
                    return false;
                }
            }
            return true;
        },
        m_maxAuthRounds);
    helper.issueConnect();

    std::string input;
    bool established = false;
    for (;;) {
        if (!waitFor(stream.get_handle(), POLLIN, deadline.leftMs())) {
            if (errno == ETIMEDOUT)
                TW_LOG_INFO(s_log, "negotiateTunnel: no complete answer from the proxy in time");
            return -1;
        }
        char chunk[4096];
        const ssize_t n = ::recv(stream.get_handle(), chunk, sizeof(chunk), 0);
        if (n < 0 && errno != EWOULDBLOCK && errno != EAGAIN && errno != EINTR)
            return -1;
        if (n == 0) {
            if (!helper.isReconnectPending() || !helper.mayAnswerAgain()) {
                // The proxy hung up before it answered.
                errno = ECONNRESET;
                return -1;
            }
            if (reconnectStream(stream, deadline, reuseAddr, flags, perms) != 0)
                return -1;
            input.clear();
            helper.issueConnect();
            continue;
        }
        if (n > 0)
            input.append(chunk, static_cast<size_t>(n));
        if (processResponse(helper, input, established) == -1)
            return -1;
        if (helper.isDone()) {
            if (established && !input.empty()) {
                // The destination spoke first: what followed the reply is the connection's.
                if (!m_tunnelDataSink) {
                    TW_LOG_ERROR(s_log, "negotiateTunnel: " << input.size()
                                                            << " bytes followed the proxy's reply, which nothing takes");
                    errno = TwHTTPProxyHelper::kErrorBase + TwHTTPProxyHelper::PROXY_FAILURE;
                    return -1;
                }
                TW_LOG_DEBUG2(s_log, "negotiateTunnel: handing on " << input.size() << " bytes that followed the reply");
                m_tunnelDataSink(input.data(), input.size());
            }
            const int error = errno;
            stream.disable(ACE_NONBLOCK);
            errno = error;
            return established ? 0 : -1;
        }
    }
}
