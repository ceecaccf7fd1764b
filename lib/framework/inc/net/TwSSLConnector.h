#pragma once
// A TLS connector over a socket that another strategy connects: the inner strategy (the HTTP
// proxy connector) makes the tunnel, then the TLS client handshake runs over it, with what is
// left of the time-out.
#include <ace/Countdown_Time.h>
#include <ace/SSL/SSL_SOCK_Connector.h>

#include <cerrno>
#include <memory>

template <class Inner>
class TwSSLConnector : public ACE_SSL_SOCK_Connector {
public:
    using PEER_ADDR = typename Inner::PEER_ADDR;
    using PEER_STREAM = ACE_SSL_SOCK_Stream;

    // Takes ownership of the inner strategy, freeing a previous one.
    void setInner(Inner* inner) { m_inner.reset(inner); }
    Inner* getInner() const { return m_inner.get(); }

    // 0 when the connection and the handshake are done; -1 on failure, or while the inner
    // connect is still in progress (errno EWOULDBLOCK or EINPROGRESS; the stream then already
    // holds the socket).
    int connect(ACE_SSL_SOCK_Stream& stream, const PEER_ADDR& remote, const ACE_Time_Value* timeout,
                const PEER_ADDR& local, int reuseAddr, int flags, int perms) {
        ACE_Time_Value left;
        ACE_Time_Value* leftPtr = nullptr;
        if (timeout) {
            left = *timeout;
            leftPtr = &left;
        }
        ACE_Countdown_Time countdown(leftPtr);
        if (!m_inner) {
            errno = EINVAL;
            return -1;
        }
        const int result = m_inner->connect(stream.peer(), remote, timeout, local, reuseAddr, flags, perms);
        if (result == -1 && errno != EWOULDBLOCK && errno != EINPROGRESS)
            return -1;
        stream.set_handle(stream.peer().get_handle());
        if (result == -1)
            return -1;
        countdown.update();
        if (leftPtr && *leftPtr == ACE_Time_Value::zero) {
            // Nothing left for the handshake: a zero time-out would mean "do not wait".
            stream.close();
            errno = ETIME;
            return -1;
        }
        const int handshake = this->ssl_connect(stream, leftPtr);
        if (handshake == -1) {
            const int err = errno;
            stream.close();
            errno = err;
        }
        return handshake;
    }

    int complete(ACE_SSL_SOCK_Stream& stream, PEER_ADDR* = nullptr, const ACE_Time_Value* timeout = nullptr) {
        return ACE_SSL_SOCK_Connector::complete(stream, nullptr, timeout);
    }

private:
    std::unique_ptr<Inner> m_inner;
};
