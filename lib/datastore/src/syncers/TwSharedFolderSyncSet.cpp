#include "TwSharedFolderSyncSet.h"

#include "TwFileSyncer.h"
#include "TwLog.h"
#include "TwSharedFolderDownloadSyncer.h"
#include "TwSyncSetHost.h"
#include "TwUploadSyncer.h"

TW_LOG_CATEGORY(s_log, "datastore.sync.syncset");

namespace {
using Guard = std::lock_guard<std::recursive_mutex>;
}

TwSharedFolderSyncSet::TwSharedFolderSyncSet(TwSyncSetHost& host, const TwPath& path, bool quiet)
    : TwSyncSet(host, path, quiet) {}

TwSharedFolderSyncSet::~TwSharedFolderSyncSet() {
    m_resolver.reset();
    m_fileSyncer.reset();
    m_downloadSyncer.reset();
    m_uploadSyncer.reset();
}

bool TwSharedFolderSyncSet::addSyncFolder(const TwPath& folder, int32_t state) {
    Guard g(m_lock);
    return m_syncFolders.emplace(folder, state).second;
}

bool TwSharedFolderSyncSet::removeSyncFolder(const TwPath& folder) {
    Guard g(m_lock);
    return m_syncFolders.erase(folder) != 0;
}

std::vector<TwPath> TwSharedFolderSyncSet::getSyncFolders() {
    Guard g(m_lock);
    std::vector<TwPath> folders;
    folders.reserve(m_syncFolders.size());
    for (const auto& entry : m_syncFolders)
        folders.push_back(entry.first);
    return folders;
}

void TwSharedFolderSyncSet::restartNow() {
    Guard g(m_lock);
    m_host.restartWithDelay(m_path, 0);
}

void TwSharedFolderSyncSet::createSyncers() {
    m_uploadSyncer = std::make_unique<TwUploadSyncer>(*this, m_bucket);
    m_downloadSyncer = std::make_unique<TwSharedFolderDownloadSyncer>(*this, m_bucket, m_syncFolders);
    m_fileSyncer = std::make_unique<TwFileSyncer>(*this, m_bucket);
    m_resolver = std::make_unique<TwFailedSyncResolver>(*this, m_bucket);
    m_startWithFolders = !m_syncFolders.empty();
}

void TwSharedFolderSyncSet::startSyncers() {
    TW_LOG_DEBUG2(s_log, "starting syncers for " << m_path);
    if (m_startWithFolders) {
        m_downloadSyncer->start();
        m_uploadSyncer->start();
        return;
    }
    TW_LOG_INFO(s_log, "No sync folders. not starting syncers for " << m_path);
    reportStatus(false, true, true);
}

void TwSharedFolderSyncSet::stopSyncers() {
    TW_LOG_DEBUG2(s_log, "stop syncers for " << m_path);
    std::unique_ptr<TwFileSyncer> files;
    std::unique_ptr<TwUploadSyncer> upload;
    std::unique_ptr<TwSharedFolderDownloadSyncer> download;
    std::unique_ptr<TwFailedSyncResolver> resolver;
    {
        Guard g(m_lock);
        files = std::move(m_fileSyncer);
        upload = std::move(m_uploadSyncer);
        download = std::move(m_downloadSyncer);
        resolver = std::move(m_resolver);
    }
    // The download and upload syncers first: a notice of theirs in progress may be starting
    // the file syncer and the resolver.
    stopAndDelete(std::move(upload));
    stopAndDelete(std::move(download));
    stopAndDelete(std::move(files));
    stopAndDelete(std::move(resolver));
    Guard g(m_lock);
    m_initialDownloadsComplete = false;
    m_initialUploadsComplete = false;
    m_fileSyncStarted = false;
    m_resolverStarted = false;
}

void TwSharedFolderSyncSet::notifyInitialSyncComplete(TwVolumeSyncer* syncer) {
    TwFileSyncer* startFiles = nullptr;
    TwFailedSyncResolver* startResolver = nullptr;
    {
        Guard g(m_lock);
        noteInitialSyncComplete(syncer, startFiles, startResolver);
    }
    // Outside the set lock, as every call into a syncer.
    if (startFiles)
        startFiles->start();
    if (startResolver)
        startResolver->start();
}

void TwSharedFolderSyncSet::noteInitialSyncComplete(TwVolumeSyncer* syncer, TwFileSyncer*& startFiles,
                                                    TwFailedSyncResolver*& startResolver) {
    if (!m_running) {
        TW_LOG_DEBUG2(s_log, "notifyInitialSyncComplete: not running: " << m_path);
        return;
    }
    if (syncer != nullptr && syncer == static_cast<TwVolumeSyncer*>(m_downloadSyncer.get())) {
        TW_LOG_DEBUG2(s_log, "notifyInitialSyncComplete: downloads: " << m_path);
        m_initialDownloadsComplete = true;
    } else if (syncer != nullptr && syncer == static_cast<TwVolumeSyncer*>(m_uploadSyncer.get())) {
        TW_LOG_DEBUG2(s_log, "notifyInitialSyncComplete: uploads: " << m_path);
        m_initialUploadsComplete = true;
    }
    if (m_initialDownloadsComplete && m_initialUploadsComplete && !m_fileSyncStarted) {
        TW_LOG_DEBUG2(s_log, "notifyInitialSyncComplete: metadata complete, starting file sync: " << m_path);
        startFiles = m_fileSyncer.get();
        m_fileSyncStarted = true;
    }
    if (m_initialDownloadsComplete && m_initialUploadsComplete && !m_resolverStarted) {
        TW_LOG_DEBUG2(s_log, "notifyInitialSyncComplete: metadata complete, starting resolver: " << m_path);
        startResolver = m_resolver.get();
        m_resolverStarted = true;
    }
    reportStatus(!m_fileSyncStarted, m_initialUploadsComplete, m_initialDownloadsComplete);
}
