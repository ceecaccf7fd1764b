#pragma once
// The stream half of a connection: TwConnection joined to ACE's service handler over a plain
// (ACE_SOCK_Stream) or a TLS (ACE_SSL_SOCK_Stream) socket stream, registered with the
// process-wide reactor that the event loop's threads run.
//
// The reactor calls handle_input when bytes can be read, handle_output when a socket that had
// blocked is writable again, handle_timeout when one of the connection's timers expires and
// handle_close when it drops a registration. Every timer's argument is its kind; each
// scheduled timer holds one reference, released when the reactor cancels it or when its expiry
// has been handled.
//
// Both instantiations live in the library; the template's body is in the sources.
#include <ace/SOCK_Stream.h>
#include <ace/SSL/SSL_SOCK_Stream.h>
#include <ace/Svc_Handler.h>
#include <ace/Synch_Traits.h>

#include <atomic>
#include <mutex>

#include "TwConnection.h"

template <class Stream>
class TwConnectionT : public TwConnection, public ACE_Svc_Handler<Stream, ACE_NULL_SYNCH> {
public:
    using SvcHandler = ACE_Svc_Handler<Stream, ACE_NULL_SYNCH>;

    // On the process-wide reactor, reference count 1.
    TwConnectionT();
    ~TwConnectionT() override;

    void addReference() override;
    void removeReference() override;
    void cancelTimer(int timerId) override;
    int scheduleTimer(const ACE_Time_Value& delay, int kind) override;
    void tearDown() override;
    int purgeMsgQueue(int flag, TwOutputGuard& guard) override;
    int purgeBuffer(bool* blocked, bool* failed) override;
    int close(int flags) override;
    // ACE's close; the same operation.
    int close(u_long flags) override;

    // Called by a connector or an acceptor once the stream is connected (and, for TLS, the
    // handshake done); the argument is the connector or the acceptor.
    int open(void* arg) override;
    int handle_input(ACE_HANDLE handle) override;
    int handle_output(ACE_HANDLE handle) override;
    int handle_timeout(const ACE_Time_Value& now, const void* arg) override;
    int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;

    // The reference count as it stands.
    long getReferenceCount() const;

    // Drops a handler that an acceptor made and could not open. Nothing else knows it (it is
    // not registered with the reactor, holds no timer and is in none of the manager's tables),
    // so it goes at once on the calling thread instead of through the teardown pool, which may
    // already have stopped when a late accept fails.
    void discardUnopened();

private:
    // Whether the socket holds bytes to read (or an error or the end of the stream to report),
    // found out without reading and without the session lock.
    bool socketHasInput();
    // One receive into the input buffer / one send from the output buffer: the count, 0 when
    // the peer closed, -1 with errno set.
    long receive(size_t n);
    long send(size_t n);
    int doClose(unsigned long flags);

    uint64_t m_cbWrittenSinceBlock = 0;
    // The reactor holds a write registration that a complete write should drop.
    std::atomic<bool> m_bWriteInterest{false};
    // A TLS session serves one thread at a time: reads and writes take this around each call.
    // A reader and a writer meet here at every message while requests and replies cross; the
    // lock spins for a moment before it sleeps, as one call holds it only briefly.
    TwRecursiveMutex m_sessionLock;
};

template <>
long TwConnectionT<ACE_SOCK_Stream>::receive(size_t n);
template <>
long TwConnectionT<ACE_SSL_SOCK_Stream>::receive(size_t n);
template <>
long TwConnectionT<ACE_SOCK_Stream>::send(size_t n);
template <>
long TwConnectionT<ACE_SSL_SOCK_Stream>::send(size_t n);

extern template class TwConnectionT<ACE_SOCK_Stream>;
extern template class TwConnectionT<ACE_SSL_SOCK_Stream>;

using TwPlainConnection = TwConnectionT<ACE_SOCK_Stream>;
using TwSslConnection = TwConnectionT<ACE_SSL_SOCK_Stream>;
