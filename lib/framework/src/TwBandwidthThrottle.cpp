#include "TwBandwidthThrottle.h"

#include "TwConnection.h"
#include "TwConnectionManager.h"
#include "TwLog.h"

TW_LOG_CATEGORY(s_log, "framework.bandwidth_throttle");

TwConnectionThrottleConfigListener::~TwConnectionThrottleConfigListener() = default;

TwBandwidthThrottle::TwBandwidthThrottle() {
    throttleConfigChanged();
    TwConnectionManager::instance()->addThrottle(this);
}

TwBandwidthThrottle::~TwBandwidthThrottle() { TwConnectionManager::instance()->removeThrottle(this); }

void TwBandwidthThrottle::throttleConfigChanged() {
    TwConnectionManager* manager = TwConnectionManager::instance();
    const bool enabled = manager->isUploadThrottleEnabled();
    const uint32_t utilization = manager->getUploadUtilization();
    std::lock_guard<std::mutex> g(m_lock);
    m_bEnabled = enabled;
    m_nUtilization = utilization;
    if (!enabled)
        TW_LOG_DEBUG1(s_log, "throttle disabled via connection manager");
}

void TwBandwidthThrottle::setSocketBufSize(uint64_t size) {
    std::lock_guard<std::mutex> g(m_lock);
    m_cbSocketBuf = size;
    TW_LOG_DEBUG1(s_log, "setSocketBufSize - buffer size = " << size);
}

void TwBandwidthThrottle::notifyBlocked(uint64_t written) {
    TW_LOG_DEBUG3(s_log, "notifyBlocked: written=" << written);
}

bool TwBandwidthThrottle::notifyIOReady(TwConnection* connection, std::unique_lock<TwRecursiveMutex>&) {
    if (!connection) {
        TW_LOG_ERROR(s_log, "notifyIOReady: TwConnection* is NULL");
        return false;
    }
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_bEnabled)
        TW_LOG_DEBUG3(s_log, "notifyIOReady: throttle disabled");
    else
        TW_LOG_DEBUG1(s_log, "notifyIOReady: not throttling (socket was not blocked)");
    return false;
}

void TwBandwidthThrottle::notifyTimerExpired(TwConnection* connection) {
    TW_LOG_DEBUG2(s_log, "throttle timer expired");
    TwOutputGuard guard(connection->getOutputLock());
    connection->purgeMsgQueue(0, guard);
}

bool TwBandwidthThrottle::canWrite() { return true; }

bool TwBandwidthThrottle::isEnabled() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_bEnabled;
}

uint32_t TwBandwidthThrottle::getUtilization() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_nUtilization;
}

uint64_t TwBandwidthThrottle::getSocketBufSize() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_cbSocketBuf;
}
