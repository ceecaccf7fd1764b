#include "TwConnectionT.h"

// ACE's service handler frees its message queue in a way that this warning misreads.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <ace/Reactor.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "TwBandwidthThrottle.h"
#include "TwConnectionManager.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwMessageChannel.h"
#include "TwPlatformError.h"
#include "TwPlatformEvent.h"
#include "TwProtoChannel.h"
#include "TwTaskGroup.h"
#include "TwTsanAnnotations.h"
#include "TwVersion.h"

TW_LOG_CATEGORY(s_log, "framework.connection");

namespace {

const int kSocketBufferSize = 524288;

// How long handle_input keeps reading a socket that ran dry after it delivered data.
const std::chrono::microseconds kInputLinger(20);

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

std::string errorWithNumber(int err) { return TwPlatform::errorText(err) + " (" + std::to_string(err) + ")"; }

// The bytes that one read or one write pass moved, for whoever listens to network events; no
// event is built while nobody listens.
void postNetworkEvent(TwProtoChannel& channel, long bytes, bool received) {
    TwPlatformEventManager& events = TwPlatformEventManager::instance();
    if (events.hasListeners())
        events.postEvent(std::make_unique<TwNetworkEvent>(channel.getAuthToken(), static_cast<int32_t>(bytes), received),
                         2);
}

std::string versionText(const TwVersion& v) {
    return std::to_string(v.getMajor()) + "." + std::to_string(v.getMinor()) + "." + std::to_string(v.getRevision());
}

}  // namespace

template <class Stream>
TwConnectionT<Stream>::TwConnectionT() : SvcHandler(nullptr, nullptr, ACE_Reactor::instance()) {
    this->reference_counting_policy().value(ACE_Event_Handler::Reference_Counting_Policy::ENABLED);
}

// The last release of ACE's reference count (ACE_Event_Handler::remove_reference, whose atomic
// decrement reaches zero) runs this destructor: every holder's accesses, released before its
// own decrement, come before it.
template <class Stream>
TwConnectionT<Stream>::~TwConnectionT() {
    twTsanAcquire(this);
}

template <class Stream>
long TwConnectionT<Stream>::getReferenceCount() const {
    return static_cast<long>(this->reference_count_.load());
}

template <class Stream>
void TwConnectionT<Stream>::addReference() {
    TwFunctionTrace trace(s_log, "addReference");
    const long count = static_cast<long>(SvcHandler::add_reference());
    TW_LOG_DEBUG2(s_log, logPrefix() << "addReference: new count = " << count);
}

template <class Stream>
void TwConnectionT<Stream>::removeReference() {
    TwFunctionTrace trace(s_log, "removeReference");
    // The object may be gone right after the release: the line's prefix is composed before
    // it, and only when the line will be written.
    const bool logged = s_log->isEnabled(TW_LEVEL_DEBUG2);
    const std::string prefix = logged ? logPrefix() : std::string();
    // ACE's atomic decrement orders this thread's accesses before the deletion that the last
    // release runs.
    twTsanRelease(this);
    const long count = static_cast<long>(SvcHandler::remove_reference());
    if (logged)
        TW_LOG_DEBUG2(s_log, prefix << "removeReference: new count = " << count);
}

template <class Stream>
void TwConnectionT<Stream>::cancelTimer(int timerId) {
    TwFunctionTrace trace(s_log, "cancelTimer");
    TW_LOG_DEBUG2(s_log, logPrefix() << "cancel timer with tid " << timerId);
    std::lock_guard<TwRecursiveMutex> g(m_timerLock);
    if (!m_bCanScheduleTimer) {
        TW_LOG_DEBUG2(s_log, logPrefix() << "cancelTimer: m_bCanScheduleTimer=false");
        return;
    }
    // A timer that the reactor no longer holds has fired; its expiry handling releases its
    // reference, so only a timer taken out of the reactor here gives its reference back.
    if (this->reactor()->cancel_timer(timerId, nullptr, 1) == 1)
        removeReference();
    else
        TW_LOG_ERROR(s_log, logPrefix() << " - cancel_timer - timer not found");
}

template <class Stream>
int TwConnectionT<Stream>::scheduleTimer(const ACE_Time_Value& delay, int kind) {
    TwFunctionTrace trace(s_log, "scheduleTimer");
    std::lock_guard<TwRecursiveMutex> g(m_timerLock);
    if (!m_bCanScheduleTimer) {
        TW_LOG_DEBUG2(s_log, logPrefix() << "scheduleTimer: m_bCanScheduleTimer=false");
        return -1;
    }
    addReference();
    const long id = this->reactor()->schedule_timer(this, reinterpret_cast<const void*>(static_cast<intptr_t>(kind)),
                                                   delay);
    if (id < 0) {
        const int err = errno;
        TW_LOG_ERROR(s_log, logPrefix() << "Error: schedule_timer: " << err);
        removeReference();
        TW_THROW(s_log, TwSysException(err));
    }
    TW_LOG_DEBUG2(s_log, logPrefix() << "Scheduled timer of type " << kind << " with id " << id << " and tvDelay "
                                     << delay.msec());
    return static_cast<int>(id);
}

template <class Stream>
int TwConnectionT<Stream>::close(int flags) {
    return doClose(static_cast<unsigned long>(flags));
}

template <class Stream>
int TwConnectionT<Stream>::close(u_long flags) {
    return doClose(flags);
}

template <class Stream>
int TwConnectionT<Stream>::doClose(unsigned long flags) {
    TwFunctionTrace trace(s_log, "close");
    // The teardown that this close starts may finish on another thread before close returns.
    TwConnectionRef self(this);
    TW_LOG_INFO(s_log, logPrefix() << "Closing connection with flags " << flags);
    std::lock_guard<TwRecursiveMutex> g(m_closeLock);
    if (m_bTeardownScheduled)
        return -1;
    {
        std::lock_guard<TwRecursiveMutex> s(m_setupStateLock);
        if (m_setupState) {
            if (m_setupState->viaProxy)
                m_setupState->proxyFailed = true;
            else
                m_setupState->directFailed = true;
        }
    }
    ACE_Reactor* reactor = this->reactor();
    if (!reactor || reactor->remove_handler(this, ACE_Event_Handler::ALL_EVENTS_MASK) == -1)
        scheduleTeardown();
    return -1;
}

template <class Stream>
void TwConnectionT<Stream>::discardUnopened() {
    {
        std::lock_guard<TwRecursiveMutex> g(m_closeLock);
        if (m_bTeardownScheduled)
            return;  // the scheduled teardown releases it
        m_bTeardownScheduled = true;
    }
    {
        std::lock_guard<TwRecursiveMutex> g(m_timerLock);
        m_bCanScheduleTimer = false;
    }
    TW_LOG_DEBUG2(s_log, logPrefix() << "discarding a connection that was never opened");
    removeReference();
}

// --- Opening ---------------------------------------------------------------------------------

template <class Stream>
int TwConnectionT<Stream>::open(void* arg) {
    TwFunctionTrace trace(s_log, "open");
    TwConnectionRef self(this);
    TwConnectionManager* manager = TwConnectionManager::instance();

    int one = 1;
    if (this->peer().set_option(IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == -1) {
        const int err = errno;
        TW_LOG_ERROR(s_log, logPrefix() << "open() - could not set TCP_NODELAY socket option: " << errorWithNumber(err));
        return -1;
    }
    ACE_INET_Addr remote;
    if (this->peer().get_remote_addr(remote) == -1) {
        const int err = errno;
        TW_LOG_ERROR(s_log, logPrefix() << "open() - could not get remote address: " << errorWithNumber(err));
        return -1;
    }
    const bool incoming = manager->isAcceptor(arg);
    // An incoming connection that fails after joining the manager's table leaves it again:
    // the acceptor then discards it without a teardown.
    bool added = false;
    auto failAfterAdding = [&] {
        if (added)
            manager->removeConnection(this);
        return -1;
    };
    if (incoming) {
        char ip[40];
        if (!remote.get_host_addr(ip, sizeof ip)) {
            TW_LOG_ERROR(s_log, logPrefix() << "open() - could not get remote ip address");
            return -1;
        }
        setPeer(fromUtf8(ip), remote.get_port_number());
        TW_LOG_INFO(s_log, logPrefix() << "Received incoming connection. peer name = " << ip);
        if (manager->addNewConnection(this) < 0) {
            TW_LOG_ERROR(s_log, logPrefix() << "Could not add incoming connection to Connection Manager.  Closing connection.");
            return -1;
        }
        added = true;
    } else {
        TW_LOG_INFO(s_log, logPrefix() << "Opened connection");
        int size = kSocketBufferSize;
        if (this->peer().set_option(SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == -1)
            TW_LOG_ERROR(s_log, "Failed to set send buffer size");
        size = kSocketBufferSize;
        if (this->peer().set_option(SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == -1)
            TW_LOG_ERROR(s_log, "Failed to set receive buffer size");
    }
    int sendBuffer = 0;
    int length = sizeof sendBuffer;
    if (this->peer().get_option(SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length) == -1) {
        const int err = errno;
        TW_LOG_ERROR(s_log, logPrefix() << "open() - couldn't get send buffer size: " << errorWithNumber(err));
        return failAfterAdding();
    }
    m_throttle->setSocketBufSize(static_cast<uint64_t>(sendBuffer));
    // The accepting side's protocol channel takes its role, its channel ids and its idle
    // time-out before the stream registers for input: from then on another reactor thread can
    // dispatch the peer's first message at once.
    if (incoming)
        m_protoChannel->open(this, false);
    {
        // A close that came while the stream was being connected has already scheduled the
        // teardown: the stream must not register behind it.
        std::lock_guard<TwRecursiveMutex> g(m_closeLock);
        if (m_bTeardownScheduled) {
            TW_LOG_INFO(s_log, logPrefix() << "open - connection closed while connecting");
            return -1;
        }
        if (this->reactor()->register_handler(this, ACE_Event_Handler::READ_MASK) == -1) {
            const int err = errno;
            TW_LOG_ERROR(s_log, logPrefix() << "open - couldn't register for read events: " << errorWithNumber(err));
            return failAfterAdding();
        }
        m_bStreamOpen = true;
    }
    scheduleIdleTimer();
    if (!incoming) {
        m_protoChannel->open(this, true);
        manager->reportSuccessfulSetup(this);
    }
    // What was queued while the stream was being connected goes out now.
    flush();
    // Bytes that came behind a proxy's reply wait in the input: the reactor never reports
    // them, so they are processed here (a read meanwhile processes them first itself).
    bool preloaded;
    {
        std::lock_guard<TwRecursiveMutex> g(m_inputLock);
        preloaded = m_bInputPreloaded;
    }
    if (preloaded)
        handle_input(this->get_handle());
    return 0;
}

// --- Socket work -----------------------------------------------------------------------------

template <class Stream>
bool TwConnectionT<Stream>::socketHasInput() {
    char byte;
    const ssize_t n = ::recv(this->peer().get_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // An error other than "nothing yet", or the end of the stream, is for the read to report.
    return n >= 0 || !wouldBlock(errno);
}

template <>
long TwConnectionT<ACE_SOCK_Stream>::receive(size_t n) {
    return m_inputWriter.recvFromSocket(this->peer().get_handle(), n);
}

template <>
long TwConnectionT<ACE_SSL_SOCK_Stream>::receive(size_t n) {
    std::lock_guard<TwRecursiveMutex> g(m_sessionLock);
    return m_inputWriter.recvFromTls(this->peer().ssl(), n);
}

template <>
long TwConnectionT<ACE_SOCK_Stream>::send(size_t n) {
    return m_outputReader.sendToSocket(this->peer().get_handle(), n);
}

template <>
long TwConnectionT<ACE_SSL_SOCK_Stream>::send(size_t n) {
    std::lock_guard<TwRecursiveMutex> g(m_sessionLock);
    return m_outputReader.sendToTls(this->peer().ssl(), n);
}

template <class Stream>
int TwConnectionT<Stream>::purgeBuffer(bool* blocked, bool* failed) {
    TwFunctionTrace trace(s_log, "purgeBuffer");
    *blocked = false;
    *failed = false;
    const uint64_t pending = m_outputReader.remaining();
    uint64_t total = 0;
    long last = 0;
    int err = 0;
    while (total < pending) {
        last = send(static_cast<size_t>(pending - total));
        if (last < 0) {
            err = errno;
            break;
        }
        if (last == 0) {
            // Nothing taken from a non-empty buffer: the peer closed the stream.
            err = EPIPE;
            last = -1;
            break;
        }
        total += static_cast<uint64_t>(last);
    }
    if (m_cbWrittenSinceBlock + total <= 4294967295ull)
        m_cbWrittenSinceBlock += total;
    if (last >= 0) {
        TW_LOG_DEBUG2(s_log, logPrefix() << "purgeBuffer: wrote " << total << " bytes");
    } else if (wouldBlock(err)) {
        TW_LOG_DEBUG2(s_log, logPrefix() << "purgeBuffer: EWOULDBLOCK (wrote " << total << " of " << pending
                                         << " bytes)");
        m_throttle->notifyBlocked(m_cbWrittenSinceBlock);
        m_cbWrittenSinceBlock = 0;
        *blocked = true;
    } else {
        TW_LOG_INFO(s_log, logPrefix() << "purgeBuffer: write failed - " << errorWithNumber(err));
        *failed = true;
    }
    if (total > 0)
        postNetworkEvent(*m_protoChannel, static_cast<long>(total), false);
    return static_cast<int>(total);
}

template <class Stream>
int TwConnectionT<Stream>::purgeMsgQueue(int, TwOutputGuard& guard) {
    TwFunctionTrace trace(s_log, "purgeMsgQueue");
    if (!m_bStreamOpen) {
        // Not connected yet: the queues wait for the stream to open.
        if (guard.owns_lock())
            guard.unlock();
        return 0;
    }
    bool failed = false;
    bool blocked = false;
    const int64_t written = bufferAndSendData(failed, blocked);
    int writeTimer = -1;
    if (!failed && !blocked) {
        writeTimer = m_writeTimerId;
        m_writeTimerId = -1;
    }
    if (guard.owns_lock())
        guard.unlock();
    if (failed) {
        close(0);
        return -1;
    }
    if (blocked) {
        if (written > 0)
            scheduleWriteTimer();
        m_bWriteInterest = true;
        if (this->reactor()->register_handler(this, ACE_Event_Handler::WRITE_MASK) == -1) {
            const int err = errno;
            TW_LOG_ERROR(s_log, logPrefix() << "purgeMsgQ: could not register for write callbacks");
            TW_THROW(s_log, TwSysException(err));
        }
        TW_LOG_DEBUG2(s_log, "purgeMsgQ blocked, return 0");
        return 0;
    }
    if (writeTimer != -1)
        cancelTimer(writeTimer);
    if (m_bWriteInterest.exchange(false) &&
        this->reactor()->remove_handler(this, ACE_Event_Handler::WRITE_MASK | ACE_Event_Handler::DONT_CALL) == -1)
        TW_LOG_WARNING(s_log, logPrefix() << "purgeMsgQ: could not remove write callbacks");
    TW_LOG_DEBUG2(s_log, "purgeMsgQ: return after removing write handler");
    return 0;
}

// --- Reactor callbacks -----------------------------------------------------------------------

template <class Stream>
int TwConnectionT<Stream>::handle_input(ACE_HANDLE) {
    // The reactor holds a reference around each upcall and drops it through ACE's reference
    // count once the upcall returns.
    TwTsanReleaseOnExit upcallDone(this);
    TwFunctionTrace trace(s_log, "handle_input");
    TW_LOG_DEBUG1(s_log, "handle_input: peer name = " << m_peerName);
    int status = 0;
    TwString statusText = u"An unknown error occurred.";
    bool error = false;
    bool processed = false;
    // Decided once: a redirect during this call does not change how its error is reported.
    const bool notifyPeer = !m_protoChannel->isClient();
    {
        std::lock_guard<TwRecursiveMutex> g(m_inputLock);
        try {
            if (m_bInputPreloaded) {
                m_bInputPreloaded = false;
                processed = true;
                processInputBuf();
            }
            // Once data came, the socket is read again for a short while after it ran dry: the
            // next message of a stream of them is then read here instead of through another
            // round of the reactor (wake-up, token hand-over, resume), which costs more.
            std::chrono::steady_clock::time_point lingerUntil{};
            bool peekFirst = false;
            for (;;) {
                // While lingering, the socket is only peeked at: the read takes the session
                // lock, which a writer on another thread needs as well, so it is taken only
                // once bytes (or the end of the stream) have come.
                if (peekFirst && !socketHasInput()) {
                    if (std::chrono::steady_clock::now() >= lingerUntil)
                        break;
                    continue;
                }
                peekFirst = false;
                const long n = receive(kBufferBlockSize);
                if (n < 0) {
                    const int err = errno;
                    if (wouldBlock(err)) {
                        if (!processed)
                            break;
                        const auto now = std::chrono::steady_clock::now();
                        if (lingerUntil == std::chrono::steady_clock::time_point{})
                            lingerUntil = now + kInputLinger;
                        if (now >= lingerUntil)
                            break;
                        peekFirst = true;
                        continue;
                    }
                    TW_LOG_INFO(s_log, logPrefix() << "handle_input: peer name = " << m_peerName << ". read failed - "
                                                   << errorWithNumber(err));
                    status = 8;
                    statusText = u"Read failed.";
                    error = true;
                    break;
                }
                if (n == 0) {
                    TW_LOG_INFO(s_log, logPrefix() << "handle_input: peer name = " << m_peerName
                                                   << ". connection closed by peer");
                    status = 9;
                    statusText = u"The connection was closed when reading.";
                    error = true;
                    break;
                }
                TW_LOG_DEBUG2(s_log, logPrefix() << "handle_input: read " << n << " bytes");
                postNetworkEvent(*m_protoChannel, n, true);
                processed = true;
                lingerUntil = std::chrono::steady_clock::time_point{};
                processInputBuf();
            }
        } catch (const TwMessageException& e) {
            TW_LOG_ERROR(s_log, logPrefix() << "handle_input: peer name = " << m_peerName
                                            << ". message exception reading incoming message: " << e.getStatusText());
            status = e.getStatus();
            statusText = e.getStatusText();
            error = true;
            if (status == 2)
                TwConnectionManager::reportIncompatibleProtocol();
        } catch (const TwIncompatibleVersionException& e) {
            TW_LOG_ERROR(s_log, logPrefix() << "handle_input: peer name = " << m_peerName << ". incompatible version: type "
                                            << e.getTypeName() << ", version " << versionText(e.getFound())
                                            << ", required version " << versionText(e.getRequired()));
            status = 2;
            statusText = u"Received version is incompatible";
            TwConnectionManager::reportIncompatibleProtocol();
            if (m_protoChannel->isClient())
                TwConnectionManager::instance()->setIncompatibleVersion();
            error = true;
        } catch (const TwException& e) {
            TW_LOG_ERROR(s_log, logPrefix() << e.getClassName() << ": " << e.getMessage());
            status = 7;
            statusText = e.getMessage();
            error = true;
        } catch (...) {
            TW_LOG_ERROR(s_log, logPrefix() << "handle_input: peer name = " << m_peerName
                                            << ". exception reading incoming message");
            status = 7;
            statusText = u"An error occurred while processing.";
            error = true;
        }
    }
    if (error)
        handleInputError(status, statusText, notifyPeer);
    else if (processed)
        noteInputArrived();
    TW_LOG_DEBUG1(s_log, "Done with handle_input: peer name = " << m_peerName);
    return error ? -1 : 0;
}

template <class Stream>
int TwConnectionT<Stream>::handle_output(ACE_HANDLE) {
    TwTsanReleaseOnExit upcallDone(this);  // as in handle_input
    TwFunctionTrace trace(s_log, "handle_output");
    TwOutputGuard guard(m_outputLock);
    if (m_throttle->notifyIOReady(this, [&guard] {
            if (guard.owns_lock())
                guard.unlock();
        })) {
        TW_LOG_DEBUG2(s_log, "handle_output: throttling");
        m_bWriteInterest = false;  // the reactor drops the registration on -1
        return -1;
    }
    TW_LOG_DEBUG2(s_log, "handle_output: purging queue");
    return purgeMsgQueue(1, guard);
}

template <class Stream>
int TwConnectionT<Stream>::handle_timeout(const ACE_Time_Value& now, const void* arg) {
    TwFunctionTrace trace(s_log, "handle_timeout");
    const int tag = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    const int kind = (tag & ~kIdleTimerTag) == TIMER_IDLE ? TIMER_IDLE : tag;
    {
        std::lock_guard<TwRecursiveMutex> connectLock(m_delayedConnectLock);
        TW_LOG_DEBUG2(s_log, logPrefix() << "received timer event with type " << kind);
        if (kind == TIMER_DELAYED_CONNECT && m_delayedConnectTimerId != -1) {
            m_delayedConnectTimerId = -1;
            bool closing;
            {
                std::lock_guard<TwRecursiveMutex> g(m_closeLock);
                closing = m_bTeardownScheduled;
                if (closing)
                    TW_LOG_INFO(s_log, "Skipping delayed connect for " << identity()
                                                                        << " because the connection is closing.");
                else {
                    TW_LOG_DEBUG2(s_log, "Re-initiating connection from timeout.");
                    TW_LOG_INFO(s_log, "Handling delayed connect for connection " << identity());
                }
            }
            if (!closing)
                TwConnectionManager::instance()->initiateConnection(this);
            removeReference();
            return 0;
        }
    }
    int result = 0;
    switch (kind) {
    case TIMER_HEARTBEAT:
        handleHeartbeatTimer(now);
        break;
    case TIMER_THROTTLED_WRITE:
        handleThrottledWriteTimer(now);
        break;
    case TIMER_IDLE:
        // The idle timer comes early when data arrived meanwhile; it then waits out the rest.
        if ((tag & kIdleTimerTag) && idleTimerRearmed())
            break;
        handleTimeout(now);
        TW_LOG_DEBUG2(s_log, "handleTimeout returns -1");
        result = -1;
        break;
    default:
        TW_LOG_ERROR(s_log, "bad timer type: " << kind);
        break;
    }
    // The expired timer's reference, whatever its kind.
    removeReference();
    return result;
}

template <class Stream>
int TwConnectionT<Stream>::handle_close(ACE_HANDLE, ACE_Reactor_Mask mask) {
    // The reactor drops its registration's reference through ACE's reference count right after
    // this returns.
    TwTsanReleaseOnExit upcallDone(this);
    TwFunctionTrace trace(s_log, "handle_close");
    const int current = this->reactor()->mask_ops(this, 0, ACE_Reactor::GET_MASK);
    TW_LOG_DEBUG2(s_log, logPrefix() << "handle_close (" << identity() << ") with mask " << mask << " : curMask "
                                     << current);
    if (mask == ACE_Event_Handler::ALL_EVENTS_MASK && current < 1)
        scheduleTeardown();
    return -1;
}

// --- Teardown --------------------------------------------------------------------------------

template <class Stream>
void TwConnectionT<Stream>::tearDown() {
    TwFunctionTrace trace(s_log, "teardown");
    const std::string id = identity();
    TW_LOG_DEBUG2(s_log, "Teardown " << id);
    m_protoChannel->getTaskGroup().stop();
    TwConnectionManager::instance()->removeConnection(this);
    {
        std::lock_guard<TwRecursiveMutex> life(TwMessageChannel::lifeLock());
        std::lock_guard<TwRecursiveMutex> g(m_channelLock);
        // A channel may leave the list while it is told.
        const std::vector<TwMessageChannel*> channels = m_channels;
        for (TwMessageChannel* channel : channels) {
            TW_LOG_DEBUG2(s_log, "Teardown " << id << " - notifyConnectionClose");
            TwMessageChannel::notifyConnectionCloseIfAlive(channel, this);
        }
        // Every channel has been told; none is reached through this connection any more.
        m_channels.clear();
        TW_LOG_DEBUG2(s_log, "Teardown " << id << " - notify proto ConnectionClose");
        m_protoChannel->notifyConnectionClose(this);
    }
    int timer;
    {
        std::lock_guard<TwRecursiveMutex> g(m_outputLock);
        TW_LOG_DEBUG2(s_log, "Teardown " << id << " - clear tidWrite");
        timer = m_writeTimerId;
        m_writeTimerId = -1;
    }
    if (timer != -1) {
        TW_LOG_DEBUG2(s_log, "Teardown " << id << " - cancel tidWrite");
        cancelTimer(timer);
    }
    {
        std::lock_guard<TwRecursiveMutex> g(m_idleLock);
        TW_LOG_DEBUG2(s_log, "Teardown " << id << " - clear tidIdle");
        timer = m_idleTimerId;
        m_idleTimerId = -1;
    }
    if (timer != -1) {
        TW_LOG_DEBUG2(s_log, "Teardown " << id << " - cancel tidIdle");
        cancelTimer(timer);
    }
    {
        std::lock_guard<TwRecursiveMutex> g(m_delayedConnectLock);
        TW_LOG_DEBUG2(s_log, "Teardown " << id << " - clear tidDelayConnec");
        timer = m_delayedConnectTimerId;
        m_delayedConnectTimerId = -1;
    }
    if (timer != -1) {
        TW_LOG_DEBUG2(s_log, "Teardown " << id << " - cancel tidDelayConnec");
        cancelTimer(timer);
    }
    {
        std::lock_guard<TwRecursiveMutex> g(m_timerLock);
        m_bCanScheduleTimer = false;
        const int cancelled = this->reactor()->cancel_timer(this, 1);
        TW_LOG_DEBUG2(s_log, "tearDown: " << id << " cancelled " << cancelled << " timers");
        for (int i = 0; i < cancelled; ++i)
            removeReference();
    }
    removeReference();
}

template class TwConnectionT<ACE_SOCK_Stream>;
template class TwConnectionT<ACE_SSL_SOCK_Stream>;

