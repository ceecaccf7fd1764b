#pragma once
// Upload pacing of one connection.
//
// The throttle alternates between a burst period, in which the connection writes at full speed
// and the throttle measures the speed the link achieves, and a throttling period, in which the
// connection is held to a share of that speed so that the average over both periods equals the
// utilization the user chose. It never counts bytes itself: the connection reports each time its
// socket's send buffer filled up ("would block") with the bytes written since the last report,
// and asks, whenever the socket is writable again, whether it may write now. Waiting is a timer
// on the connection (kind 3, throttled write).
//
// Lock order: the connection's output lock before the throttle's lock; the settings holder's
// listener lock before the throttle's lock.
#include <cstdint>
#include <functional>
#include <mutex>

// Told when the upload throttle is switched on, off or given another utilization.
class TwConnectionThrottleConfigListener {
public:
    virtual ~TwConnectionThrottleConfigListener();
    virtual void throttleConfigChanged() = 0;
};

// Holds the process's upload throttle settings (the connection manager) and the set of
// throttles that follow them.
class TwThrottleSettingsSource {
public:
    virtual ~TwThrottleSettingsSource();
    virtual bool isUploadThrottleEnabled() = 0;
    // The utilization the user chose, in percent (1 to 99 as the holder accepts it).
    virtual uint32_t getUploadThrottleUtilization() = 0;
    virtual void addThrottleConfigListener(TwConnectionThrottleConfigListener* listener) = 0;
    virtual void removeThrottleConfigListener(TwConnectionThrottleConfigListener* listener) = 0;
};

// What the throttle asks of the connection it paces.
class TwThrottledConnection {
public:
    virtual ~TwThrottledConnection();
    // Schedules the connection's throttled-write timer the given milliseconds from now. Called
    // with neither the throttle's lock nor the connection's output lock held.
    virtual void scheduleThrottleTimer(uint64_t delayMs) = 0;
    // Takes the output lock, runs the step under it, then writes what is queued and releases
    // the output lock.
    virtual void resumeThrottledOutput(const std::function<void()>& underOutputLock) = 0;
};

class TwBandwidthThrottle : public TwConnectionThrottleConfigListener {
public:
    // Wall-clock milliseconds since 1970.
    using Clock = std::function<uint64_t()>;

    enum IOState : int32_t { NotBlocked = 0, Blocked = 1, WaitingForTimer = 2 };
    enum Substate : int32_t { Burst = 1, Throttling = 2 };

    static constexpr uint64_t kBurstLengthMs = 10000;
    static constexpr uint64_t kThrottlingLengthMs = 180000;

    // Reads the settings once, then registers with the holder. Without a clock the system
    // clock is used.
    explicit TwBandwidthThrottle(TwThrottleSettingsSource& settings, Clock clock = Clock());
    ~TwBandwidthThrottle() override;
    TwBandwidthThrottle(const TwBandwidthThrottle&) = delete;
    TwBandwidthThrottle& operator=(const TwBandwidthThrottle&) = delete;

    // Starts over in a burst period and rereads the settings.
    void throttleConfigChanged() override;

    // The socket's send-buffer size; without it the throttle never delays.
    void setSocketBufSize(uint64_t size);
    // A socket write would block; written is the byte count since the previous report.
    void notifyBlocked(uint64_t written);
    // The socket is writable, and the caller holds the connection's output lock. False: write
    // now. True: a throttle timer is scheduled, releaseOutputLock has been called, and the
    // caller must not write.
    bool notifyIOReady(TwThrottledConnection* connection, const std::function<void()>& releaseOutputLock);
    // The connection's throttle timer fired.
    void notifyTimerExpired(TwThrottledConnection* connection);
    // True when no "would block" is pending, so queued output may be written.
    bool canWrite();

    // The share of the measured speed allowed while throttling, in percent.
    uint32_t getActualUtilization();
    bool isEnabled();
    IOState getIOState();
    Substate getSubstate();
    // The speed of the last burst in bytes per second (0 before one has completed).
    uint32_t getMeasuredSpeed();

private:
    struct SpeedMeter {
        uint64_t totalBytes = 0;
        uint64_t lastCheckpoint = 0;
        uint64_t elapsed = 0;
        bool valid = false;
        void reset() { *this = SpeedMeter(); }
        uint32_t speed() const;
    };

    struct EnabledSubstate {
        uint64_t burstLength = kBurstLengthMs;
        uint64_t throttlingLength = kThrottlingLengthMs;
        int32_t previous = 0;
        int32_t current = Burst;
        void set(int32_t value);
        void update(uint64_t elapsedMs);
    };

    uint64_t now() const;
    void reset();
    bool checkpoint(uint64_t bytes);
    uint64_t throttlingTime();
    uint64_t calculateThrottleTime();
    void changeState(IOState expected, IOState next);

    TwThrottleSettingsSource& m_settings;
    Clock m_clock;
    uint32_t m_actualUtilization = 100;
    uint64_t m_socketBufSize = 0;
    bool m_bEnabled = false;
    IOState m_ioState = NotBlocked;
    uint32_t m_measuredSpeed = 0;
    uint64_t m_throttlingStart = 0;
    uint64_t m_lastBlocked = 0;
    uint64_t m_bytesSinceTimer = 0;
    uint64_t m_lastTimerExpiry = 0;
    std::recursive_mutex m_lock;
    SpeedMeter m_meter;
    EnabledSubstate m_substate;
};
