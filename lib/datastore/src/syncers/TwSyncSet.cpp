#include "TwSyncSet.h"

#include <chrono>
#include <memory>

#include "TwDatastoreSession.h"
#include "TwDsId.h"
#include "TwLog.h"
#include "TwPlatformEvent.h"
#include "TwSyncSetHost.h"

TW_LOG_CATEGORY(s_log, "datastore.sync.syncset");

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

const uint32_t kRestartDelay = 10;
const uint32_t kQuietRestartDelay = 600;
const uint32_t kMaxRestartDelay = 180;

uint32_t bucketOf(const TwPath& path) { return static_cast<uint32_t>(TwDsId(path).getBucketId()); }

}  // namespace

TwSyncSet::TwSyncSet(TwSyncSetHost& host, const TwPath& path, bool quiet)
    : m_host(host),
      m_path(path),
      m_bucket(bucketOf(path)),
      m_quiet(quiet),
      m_random(static_cast<std::minstd_rand::result_type>(
          std::chrono::system_clock::now().time_since_epoch().count())) {
    resetRestartDelay();
}

TwSyncSet::~TwSyncSet() = default;

void TwSyncSet::start() {
    std::lock_guard<std::mutex> lifecycle(m_lifecycleLock);
    {
        Guard g(m_lock);
        TW_LOG_INFO(s_log, "Start syncing " << m_path);
        if (m_running) {
            TW_LOG_ERROR(s_log, "attempt to start already running syncer " << m_path);
            return;
        }
        reportStatus(true, false, false);
    }
    TwDatastoreSession* remote = m_host.getRemoteSession();
    const int64_t chid = remote ? remote->getBucketChangeId(static_cast<int32_t>(m_bucket)) : 0;
    if (chid == 0) {
        TW_LOG_ERROR(s_log, "getBucketChid failed for path " << m_path);
        scheduleRestart();
        return;
    }
    {
        Guard g(m_lock);
        m_running = true;
        resetRestartDelay();
        createSyncers();
    }
    startSyncers();
}

void TwSyncSet::stop() {
    std::lock_guard<std::mutex> lifecycle(m_lifecycleLock);
    {
        Guard g(m_lock);
        TW_LOG_INFO(s_log, "Stop syncing " << m_path);
        if (!m_running)
            return;
        m_running = false;
    }
    stopSyncers();
}

void TwSyncSet::scheduleRestart() {
    // The host takes its own lock, which it holds while it adds folders to a set: the set's lock
    // is let go before the host is called, so the two are never taken in both orders.
    uint32_t delay = 0;
    {
        Guard g(m_lock);
        delay = m_restartDelay;
        growRestartDelay();
    }
    m_host.restartWithDelay(m_path, delay);
}

bool TwSyncSet::isInitialDownloadComplete() {
    Guard g(m_lock);
    return m_running && m_initialDownloadsComplete;
}

bool TwSyncSet::isRunning() {
    Guard g(m_lock);
    return m_running;
}

uint32_t TwSyncSet::getRestartDelay() {
    Guard g(m_lock);
    return m_restartDelay;
}

void TwSyncSet::resetRestartDelay() { m_restartDelay = m_quiet ? kQuietRestartDelay : kRestartDelay; }

void TwSyncSet::growRestartDelay() {
    if (m_restartDelay >= kMaxRestartDelay)
        return;
    const uint32_t r = static_cast<uint32_t>(m_random() % 51);
    const double factor = static_cast<double>(r + 150) / 100.0;
    uint32_t next = static_cast<uint32_t>(m_restartDelay * factor);
    if (next > kMaxRestartDelay)
        next = kMaxRestartDelay;
    m_restartDelay = next;
}

void TwSyncSet::reportStatus(bool inProgress, bool initialUploadsComplete, bool initialDownloadsComplete) {
    if (m_quiet)
        return;
    TW_LOG_INFO(s_log, "Bucket sync status. bucket = " << m_bucket << ", bInProgress = " << (inProgress ? 1 : 0)
                                                        << ", bInitialUploadsComplete = "
                                                        << (initialUploadsComplete ? 1 : 0)
                                                        << ", bInitialDownloadsComplete = "
                                                        << (initialDownloadsComplete ? 1 : 0));
    TwPlatformEventManager::instance().postEvent(
        std::make_unique<TwBucketSyncEvent>(m_bucket, inProgress, initialUploadsComplete, initialDownloadsComplete), 0);
}
