#pragma once
// The pacing of one connection's outgoing data.
//
// Every connection owns one throttle. The throttle learns from its connection when the socket
// stopped taking data ("would block") and is asked, each time the socket is writable again,
// whether the connection may write now. It follows the connection manager's upload throttle
// settings and rereads them whenever they change. This throttle never holds writing back: the
// measured pacing of an enabled upload throttle is not part of it, so every answer lets the
// connection write at once.
#include <cstdint>
#include <mutex>

#include "TwRecursiveMutex.h"

class TwConnection;
class TwConnectionManager;

// Told by the connection manager whenever the upload throttle settings change.
class TwConnectionThrottleConfigListener {
public:
    virtual ~TwConnectionThrottleConfigListener();
    virtual void throttleConfigChanged() = 0;
};

class TwBandwidthThrottle : public TwConnectionThrottleConfigListener {
public:
    // Reads the settings, then registers with the connection manager.
    TwBandwidthThrottle();
    ~TwBandwidthThrottle() override;
    TwBandwidthThrottle(const TwBandwidthThrottle&) = delete;
    TwBandwidthThrottle& operator=(const TwBandwidthThrottle&) = delete;

    void throttleConfigChanged() override;
    // The socket's send-buffer size.
    void setSocketBufSize(uint64_t size);
    // The socket would block after `written` bytes since the previous such report.
    void notifyBlocked(uint64_t written);
    // Asked with the connection's output lock held when the socket is writable: true when the
    // connection must wait (a throttled-write timer was scheduled and the lock released).
    bool notifyIOReady(TwConnection* connection, std::unique_lock<TwRecursiveMutex>& outputGuard);
    // The throttled-write timer fired: writing resumes.
    void notifyTimerExpired(TwConnection* connection);
    // True while the throttle does not hold writing back.
    bool canWrite();

    bool isEnabled();
    uint32_t getUtilization();
    uint64_t getSocketBufSize();

private:
    std::mutex m_lock;
    bool m_bEnabled = false;
    uint32_t m_nUtilization = 0;
    uint64_t m_cbSocketBuf = 0;
};
