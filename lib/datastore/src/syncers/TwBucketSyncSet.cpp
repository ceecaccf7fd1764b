#include "TwBucketSyncSet.h"

#include "TwDownloadSyncer.h"
#include "TwFileSyncer.h"
#include "TwLog.h"
#include "TwSyncSetHost.h"
#include "TwUploadSyncer.h"

TW_LOG_CATEGORY(s_log, "datastore.sync.syncset");

namespace {
using Guard = std::lock_guard<std::recursive_mutex>;
}

TwBucketSyncSet::TwBucketSyncSet(TwSyncSetHost& host, const TwPath& path, bool quiet, bool alwaysInProgress)
    : TwSyncSet(host, path, quiet), m_alwaysInProgress(alwaysInProgress) {}

TwBucketSyncSet::~TwBucketSyncSet() {
    m_fileSyncer.reset();
    m_downloadSyncer.reset();
    m_uploadSyncer.reset();
}

void TwBucketSyncSet::createSyncers() {
    m_uploadSyncer = std::make_unique<TwUploadSyncer>(*this, m_bucket);
    m_downloadSyncer = std::make_unique<TwBucketDownloadSyncer>(*this, m_bucket);
    m_fileSyncer = std::make_unique<TwFileSyncer>(*this, m_bucket);
}

void TwBucketSyncSet::startSyncers() {
    TW_LOG_DEBUG2(s_log, "starting syncers for " << m_path);
    m_downloadSyncer->start();
    m_uploadSyncer->start();
}

void TwBucketSyncSet::stopSyncers() {
    TW_LOG_DEBUG2(s_log, "stop syncers for " << m_path);
    // Taken out under the lock, stopped and deleted outside it: a callback that holds a
    // syncer's lock may be waiting for the set lock.
    std::unique_ptr<TwFileSyncer> files;
    std::unique_ptr<TwUploadSyncer> upload;
    std::unique_ptr<TwBucketDownloadSyncer> download;
    {
        Guard g(m_lock);
        files = std::move(m_fileSyncer);
        upload = std::move(m_uploadSyncer);
        download = std::move(m_downloadSyncer);
    }
    // The download and upload syncers first: a notice of theirs in progress may be starting
    // the file syncer.
    stopAndDelete(std::move(upload));
    stopAndDelete(std::move(download));
    stopAndDelete(std::move(files));
    Guard g(m_lock);
    m_initialDownloadsComplete = false;
    m_initialUploadsComplete = false;
    m_fileSyncStarted = false;
}

void TwBucketSyncSet::notifyInitialSyncComplete(TwVolumeSyncer* syncer) {
    TwFileSyncer* startFiles = nullptr;
    {
        Guard g(m_lock);
        startFiles = noteInitialSyncComplete(syncer);
    }
    // Outside the set lock, as every call into a syncer.
    if (startFiles)
        startFiles->start();
}

TwFileSyncer* TwBucketSyncSet::noteInitialSyncComplete(TwVolumeSyncer* syncer) {
    TwFileSyncer* startFiles = nullptr;
    if (!m_running) {
        TW_LOG_DEBUG2(s_log, "notifyInitialSyncComplete: not running: " << m_path);
        return nullptr;
    }
    if (syncer != nullptr && syncer == m_downloadSyncer.get()) {
        TW_LOG_DEBUG2(s_log, "notifyInitialSyncComplete: downloads: " << m_path);
        m_initialDownloadsComplete = true;
        m_host.notifyBucketDownloadsComplete(m_path);
    } else if (syncer != nullptr && syncer == m_uploadSyncer.get()) {
        TW_LOG_DEBUG2(s_log, "notifyInitialSyncComplete: uploads: " << m_path);
        m_initialUploadsComplete = true;
    }
    if (m_initialDownloadsComplete && m_initialUploadsComplete && !m_fileSyncStarted) {
        TW_LOG_DEBUG2(s_log, "notifyInitialSyncComplete: metadata complete, starting file sync: " << m_path);
        startFiles = m_fileSyncer.get();
        m_fileSyncStarted = true;
    }
    reportStatus(m_alwaysInProgress ? true : !m_fileSyncStarted, m_initialUploadsComplete, m_initialDownloadsComplete);
    return startFiles;
}
