#include "TwBandwidthThrottle.h"

#include "TwLog.h"
#include "TwPlatformTime.h"

TW_LOG_CATEGORY(s_log, "framework.bandwidth_throttle");

TwConnectionThrottleConfigListener::~TwConnectionThrottleConfigListener() = default;
TwThrottleSettingsSource::~TwThrottleSettingsSource() = default;
TwThrottledConnection::~TwThrottledConnection() = default;

using Guard = std::lock_guard<std::recursive_mutex>;

uint32_t TwBandwidthThrottle::SpeedMeter::speed() const {
    if (!valid || elapsed == 0)
        return 0;
    return static_cast<uint32_t>(totalBytes * 1000 / elapsed);
}

void TwBandwidthThrottle::EnabledSubstate::set(int32_t value) {
    if (value == current)
        return;
    previous = current;
    current = value;
}

void TwBandwidthThrottle::EnabledSubstate::update(uint64_t elapsedMs) {
    if (current == Burst) {
        TW_LOG_DEBUG2(s_log, "EnabledSubstate: " << elapsedMs << "ms elapsed in burst.");
        if (elapsedMs >= burstLength) {
            TW_LOG_DEBUG2(s_log, "EnabledSubstate: moved to Throttling period.");
            set(Throttling);
        }
    } else if (current == Throttling) {
        TW_LOG_DEBUG2(s_log, "EnabledSubstate: " << elapsedMs << "ms elapsed in throttling.");
        if (elapsedMs >= throttlingLength) {
            TW_LOG_DEBUG2(s_log, "EnabledSubstate: moved to Burst period.");
            set(Burst);
        }
    }
}

TwBandwidthThrottle::TwBandwidthThrottle(TwThrottleSettingsSource& settings, Clock clock)
    : m_settings(settings), m_clock(std::move(clock)) {
    throttleConfigChanged();
    m_settings.addThrottleConfigListener(this);
}

TwBandwidthThrottle::~TwBandwidthThrottle() { m_settings.removeThrottleConfigListener(this); }

uint64_t TwBandwidthThrottle::now() const {
    if (m_clock)
        return m_clock();
    return TwPlatform::systemTimeMicros() / 1000;
}

void TwBandwidthThrottle::reset() {
    m_ioState = NotBlocked;
    m_substate.set(Burst);
    m_meter.reset();
    m_measuredSpeed = 0;
    m_throttlingStart = 0;
    m_lastBlocked = 0;
    m_bytesSinceTimer = 0;
    m_lastTimerExpiry = 0;
}

void TwBandwidthThrottle::throttleConfigChanged() {
    Guard g(m_lock);
    reset();
    if (m_settings.isUploadThrottleEnabled()) {
        m_bEnabled = true;
        const int64_t given = m_settings.getUploadThrottleUtilization();
        // The share of a throttling period that, after a burst at full speed, makes the
        // average over the whole cycle equal to the given utilization.
        int64_t actual = (given * 190000 - 1000000) / 180000;
        if (actual < 1)
            actual = 1;
        if (actual > 100)
            actual = 100;
        m_actualUtilization = static_cast<uint32_t>(actual);
        TW_LOG_DEBUG1(s_log, "throttle args: "
                                 << "burst=" << m_substate.burstLength << "ms, "
                                 << "throttling=" << m_substate.throttlingLength << "ms, "
                                 << "utilization=given:" << given << " actual:" << actual << "%");
    } else {
        TW_LOG_DEBUG1(s_log, "throttle disabled via connection manager");
        m_bEnabled = false;
    }
}

void TwBandwidthThrottle::setSocketBufSize(uint64_t size) {
    Guard g(m_lock);
    m_socketBufSize = size;
    TW_LOG_DEBUG1(s_log, "setSocketBufSize - buffer size = " << size);
}

bool TwBandwidthThrottle::checkpoint(uint64_t bytes) {
    const uint64_t t = now();
    if (bytes == 0) {
        TW_LOG_DEBUG2(s_log, "SpeedMeter. # of bytes is zero. skipped.");
        return false;
    }
    const uint64_t previous = m_meter.lastCheckpoint;
    m_meter.lastCheckpoint = t;
    if (previous == 0) {
        TW_LOG_DEBUG2(s_log, "SpeedMeter. first checkpoint. timestamp only");
        return false;
    }
    m_meter.totalBytes += bytes;
    // A clock that stood still or went back adds no time.
    if (t > previous)
        m_meter.elapsed += t - previous;
    m_meter.valid = true;
    TW_LOG_DEBUG2(s_log, "SpeedMeter. num_bytes " << bytes << " -> " << m_meter.totalBytes << " / " << m_meter.elapsed
                                                  << "ms = " << m_meter.speed() << " per sec");
    return true;
}

void TwBandwidthThrottle::notifyBlocked(uint64_t written) {
    Guard g(m_lock);
    if (!m_bEnabled) {
        TW_LOG_DEBUG3(s_log, "notifyBlocked: throttle disabled. written=" << written);
        return;
    }
    if (m_ioState != NotBlocked)
        return;
    m_ioState = Blocked;
    switch (m_substate.current) {
    case Burst:
        if (checkpoint(written)) {
            m_substate.update(m_meter.elapsed);
            if (m_substate.current == Throttling) {
                const uint32_t speed = m_meter.speed();
                m_measuredSpeed = speed <= 1 ? 1 : speed;
                m_throttlingStart = m_lastBlocked = now();
                m_bytesSinceTimer = 0;
                m_lastTimerExpiry = 0;
                TW_LOG_DEBUG1(s_log, "burst complete. beginning throttling:" << m_substate.throttlingLength << " ms");
            }
        }
        break;
    case Throttling:
        m_lastBlocked = now();
        m_bytesSinceTimer += written;
        TW_LOG_DEBUG2(s_log, "blocked in throttling. # of bytes " << written);
        m_substate.update(m_lastBlocked - m_throttlingStart);
        if (m_substate.current == Burst) {
            m_meter.reset();
            checkpoint(1);
            TW_LOG_DEBUG1(s_log, "beginning new burst: " << m_substate.burstLength << " ms");
        }
        break;
    default:
        TW_LOG_ERROR(s_log, "internal error. incorrect EnabledSubstate " << m_substate.current);
        break;
    }
}

uint64_t TwBandwidthThrottle::throttlingTime() {
    if (m_measuredSpeed == 0 || m_actualUtilization == 0)
        return 0;
    const uint64_t divisor = static_cast<uint64_t>(m_measuredSpeed) * m_actualUtilization;
    if (m_lastTimerExpiry > 0) {
        const uint64_t t = m_bytesSinceTimer * 100000 / divisor;
        TW_LOG_DEBUG2(s_log, "throttling time based on timer expiration=" << t);
        return t;
    }
    const uint64_t t = m_socketBufSize * 100000 / divisor;
    TW_LOG_DEBUG2(s_log, "throttling time based on last blocked=" << t);
    return t;
}

uint64_t TwBandwidthThrottle::calculateThrottleTime() {
    const uint64_t t = now();
    const uint64_t total = throttlingTime();
    if (total == 0) {
        TW_LOG_DEBUG2(s_log, "throttling. calculated throttle time is zero.");
        return 0;
    }
    const bool afterTimer = m_lastTimerExpiry > 0;
    const uint64_t reference = afterTimer ? m_lastTimerExpiry : m_lastBlocked;
    // A clock set back since the reference counts as no time passed, so the wait never grows
    // beyond the pacing step itself.
    const int64_t since = t > reference ? static_cast<int64_t>(t - reference) : 0;
    int64_t delay = static_cast<int64_t>(total) - since;
    if (delay < 0)
        delay = 0;
    TW_LOG_DEBUG2(s_log, "throttling. measured_speed=" << m_measuredSpeed << "byte/sec total_delay=" << total
                                                       << "ms, elapsed_throttle_time=" << (t - m_throttlingStart)
                                                       << "ms, since last " << (afterTimer ? "timer expiration" : "buffer full")
                                                       << "=" << since << "ms, delay_from_now=" << delay << "ms");
    return static_cast<uint64_t>(delay);
}

void TwBandwidthThrottle::changeState(IOState expected, IOState next) {
    if (m_ioState != expected)
        TW_LOG_ERROR(s_log, "prev state is different. expected " << expected << " but is " << m_ioState
                                                                 << " when changing to " << next);
    m_ioState = next;
}

bool TwBandwidthThrottle::notifyIOReady(TwThrottledConnection* connection, const std::function<void()>& releaseOutputLock) {
    if (!connection) {
        TW_LOG_ERROR(s_log, "notifyIOReady: TwConnection* is NULL");
        return false;
    }
    std::unique_lock<std::recursive_mutex> lk(m_lock);
    if (!m_bEnabled) {
        TW_LOG_DEBUG3(s_log, "notifyIOReady: throttle disabled");
        return false;
    }
    if (m_socketBufSize == 0) {
        TW_LOG_DEBUG1(s_log, "notifyIOReady: bypassing throttle for lack of socket params");
        return false;
    }
    if (m_ioState == NotBlocked) {
        TW_LOG_DEBUG1(s_log, "notifyIOReady: not throttling (socket was not blocked)");
        return false;
    }
    uint64_t delay = 0;
    switch (m_substate.current) {
    case Burst:
        break;
    case Throttling:
        delay = calculateThrottleTime();
        break;
    default:
        TW_LOG_ERROR(s_log, "internal error. incorrect EnabledSubstate " << m_substate.current);
        break;
    }
    if (delay > 0) {
        changeState(Blocked, WaitingForTimer);
        // The timer may fire at once on another thread: neither lock may be held while it is
        // scheduled.
        lk.unlock();
        if (releaseOutputLock)
            releaseOutputLock();
        connection->scheduleThrottleTimer(delay);
        return true;
    }
    changeState(Blocked, NotBlocked);
    return false;
}

void TwBandwidthThrottle::notifyTimerExpired(TwThrottledConnection* connection) {
    TW_LOG_DEBUG2(s_log, "throttle timer expired");
    if (!connection)
        return;
    connection->resumeThrottledOutput([this] {
        Guard g(m_lock);
        if (m_bEnabled && m_ioState == WaitingForTimer) {
            m_ioState = NotBlocked;
            m_lastTimerExpiry = now();
            m_bytesSinceTimer = 0;
        }
    });
}

bool TwBandwidthThrottle::canWrite() {
    Guard g(m_lock);
    return m_ioState == NotBlocked;
}

uint32_t TwBandwidthThrottle::getActualUtilization() {
    Guard g(m_lock);
    return m_actualUtilization;
}

bool TwBandwidthThrottle::isEnabled() {
    Guard g(m_lock);
    return m_bEnabled;
}

TwBandwidthThrottle::IOState TwBandwidthThrottle::getIOState() {
    Guard g(m_lock);
    return m_ioState;
}

TwBandwidthThrottle::Substate TwBandwidthThrottle::getSubstate() {
    Guard g(m_lock);
    return static_cast<Substate>(m_substate.current);
}

uint32_t TwBandwidthThrottle::getMeasuredSpeed() {
    Guard g(m_lock);
    return m_measuredSpeed;
}
