// The sync manager's transfers: the file channels and their idle pools, the choice of the
// uploads that run, their completion and failure, and the downloads.
#include <algorithm>
#include <chrono>
#include <ostream>
#include <set>

#include "TwClientFailureReport.h"
#include "TwClientFailureSimpleReporter.h"
#include "TwClientFileTransferFailureReporter.h"
#include "TwConnection.h"
#include "TwDatastoreObject.h"
#include "TwDatastoreSession.h"
#include "TwDiffSyncManager.h"
#include "TwFileCacheManager.h"
#include "TwFileChannel.h"
#include "TwFileGroup.h"
#include "TwFileHash.h"
#include "TwFileTransferEvents.h"
#include "TwFileUploadQueue.h"
#include "TwLog.h"
#include "TwPlatformEvent.h"
#include "TwSyncManager.h"
#include "TwSyncManagerTasks.h"
#include "TwTaskGroup.h"
#include "TwTestOp.h"

namespace {

TwLogCategory* s_log = twSyncManagerLog();

int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const void* address(const void* p) { return p; }

}  // namespace

TwTransferEntry::TwTransferEntry(const TwPath& versionPath, std::unique_ptr<TwFileChannel> fileChannel, uint32_t prio,
                                 int64_t start)
    : path(versionPath), channel(std::move(fileChannel)), priority(prio), startTime(start) {}

TwTransferEntry::~TwTransferEntry() = default;

// ---------------------------------------------------------------------------------------------
// Tasks and listeners

TwCloseFileChannelTask::TwCloseFileChannelTask(TwTaskManager* pool, TwSyncManager& manager,
                                               std::unique_ptr<TwFileChannel> channel)
    : TwTask(0, pool), m_manager(manager), m_channel(std::move(channel)) {}

TwCloseFileChannelTask::~TwCloseFileChannelTask() = default;

void TwCloseFileChannelTask::execute() {
    TW_LOG_DEBUG2(s_log, "TwCloseFileChannelTask::execute - " << address(m_channel.get()));
    std::unique_ptr<TwConnectionRef> connection = m_channel->getRefCountedConnection();
    TwConnection* open = connection ? connection->get() : nullptr;
    m_channel->closeChannel(open, true);
    if (!open)
        TW_LOG_DEBUG2(s_log, "TwCloseFileChannelTask - channel not connected");
    m_manager.getDeallocGroup().schedule(new TwDeallocAsyncTask<TwFileChannel>(
        m_manager.getTaskManager(), std::move(m_channel), m_manager.getTimings().deallocDelay));
}

void TwIdleUploadChannelTask::execute() { m_manager.closeIdleUploadChannels(); }
void TwIdleDownloadChannelTask::execute() { m_manager.closeIdleDownloadChannels(); }

void TwNotifyUploadCompleteTask::execute() { m_manager.handleFileUploadCompletion(m_dsid, m_key, m_channel); }
void TwNotifyUploadTaskFailed::execute() {
    m_manager.handleFileUploadFailure(m_dsid, m_key, m_status, m_channel);
}
void TwUploadRequestTask::execute() { m_manager.requestToUpload(m_dsid, m_priority); }
void TwSignalContinueUploadTask::execute() { m_manager.resumeToUpload(); }
void TwCancelFileToUploadTask::execute() { m_manager.cancelActiveUpload(m_path); }

void TwFileChannelListener::handleChannelStatus(int status) {
    if (status != TwMessageChannel::CHANSTATE_CLOSED)
        return;
    TW_LOG_DEBUG1(s_log, "TwFileChannelListener: channel closed: " << address(m_channel));
    if (m_isDownload)
        m_manager.handleClosedDownloadChannel(m_channel);
    else
        m_manager.handleClosedUploadChannel(m_channel);
}

void TwDefaultDiffSyncListener::handleDiffSyncComplete(bool success, const TwDsId& target, const char16_t* targetKey) {
    m_manager.handleDiffSyncComplete(success, target, targetKey ? TwString(targetKey) : TwString());
}

// ---------------------------------------------------------------------------------------------
// File channels

void TwSyncManager::connectFileChannel(std::unique_ptr<TwFileChannel>& slot, const TwPath& groupPath,
                                       const TwString& storageKey, bool isDownload) {
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    slot = std::make_unique<TwFileChannel>(true);
    TwFileChannel* channel = slot.get();
    TW_LOG_DEBUG2(s_log, "connectFileChannel: ");
    auto listener = std::make_unique<TwFileChannelListener>(channel_listener_group_.get(), *this, channel, isDownload);
    TwFileChannelListener* registered = listener.get();
    channel_listeners_[channel] = std::move(listener);
    channel->setTransferListener(this);
    channel->registerStatusListener(registered);
    if (!groupPath.isEmpty())
        channel->markReceiveInProgress(groupPath, storageKey);
    channel->connect(serverEndpoint(), false, false, 0);
}

void TwSyncManager::disconnectFileChannel(std::unique_ptr<TwFileChannel> channel) {
    if (!channel)
        return;
    std::shared_ptr<TwFileChannelListener> listener;
    {
        std::lock_guard<TwRecursiveMutex> g(mutex_);
        TW_LOG_DEBUG2(s_log, "disconnectFileChannel: " << address(channel.get()));
        auto it = channel_listeners_.find(channel.get());
        if (it != channel_listeners_.end()) {
            listener = std::move(it->second);
            channel_listeners_.erase(it);
        }
    }
    if (listener) {
        channel->removeStatusListener(listener.get());
        // Deleted by a task of the listener group itself: it runs after every callback already
        // queued there, and never blocks the pool's worker waiting for them.
        channel_listener_group_->execute([listener]() mutable { listener.reset(); }, 0);
    }
    channel->setTransferListener(nullptr);
    main_group_->schedule(new TwCloseFileChannelTask(task_manager_.get(), *this, std::move(channel)));
}

void TwSyncManager::disconnectFileChannels(ChannelList& channels) {
    while (!channels.empty()) {
        TW_LOG_DEBUG2(s_log, "disconnectFileChannels: disconnecting file channel");
        std::unique_ptr<TwFileChannel> channel = std::move(channels.front());
        channels.erase(channels.begin());
        disconnectFileChannel(std::move(channel));
    }
}

void TwSyncManager::closeIdleFileChannel(ChannelList& channels) {
    TW_LOG_DEBUG2(s_log, "closeIdleFileChannels");
    if (running_)
        disconnectFileChannels(channels);
    else
        TW_LOG_DEBUG2(s_log, "closeIdleFileChannel: not running");
}

void TwSyncManager::closeIdleUploadChannels() {
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    closeIdleFileChannel(idle_upload_channels_);
}

void TwSyncManager::closeIdleDownloadChannels() {
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    closeIdleFileChannel(idle_download_channels_);
}

void TwSyncManager::removeTransfer(TransferList& list, TwTransferEntry* entry) {
    auto it = std::find_if(list.begin(), list.end(), [entry](const auto& e) { return e.get() == entry; });
    if (it != list.end())
        list.erase(it);
}

void TwSyncManager::disconnectTransfers(TransferList& list) {
    const int32_t status = &list == &downloads_ ? INACTIVE_DOWNLOAD : INACTIVE_UPLOAD;
    while (!list.empty()) {
        std::unique_ptr<TwTransferEntry> entry = std::move(list.front());
        list.erase(list.begin());
        TW_LOG_DEBUG2(s_log, "Disconnecting and deleting " << address(entry.get()));
        disconnectFileChannel(std::move(entry->channel));
        postFileTransferStatusEvent(entry->path, status);
    }
}

void TwSyncManager::handleClosedFileChannel(ChannelList& idle, TransferList& active, TwFileChannel* channel) {
    auto it = std::find_if(idle.begin(), idle.end(), [channel](const auto& c) { return c.get() == channel; });
    if (it != idle.end()) {
        TW_LOG_DEBUG1(s_log, "closed file channel found in the idle collection, fc: " << address(channel));
        std::unique_ptr<TwFileChannel> closed = std::move(*it);
        idle.erase(it);
        disconnectFileChannel(std::move(closed));
        return;
    }
    if (TwTransferEntry* entry = findTransferByChannel(active, channel)) {
        TW_LOG_DEBUG1(s_log, "closed file channel found in the active collection, fc: " << address(channel));
        std::unique_ptr<TwFileChannel> closed = std::move(entry->channel);
        postFileTransferStatusEvent(entry->path, &active == &downloads_ ? INACTIVE_DOWNLOAD : INACTIVE_UPLOAD);
        removeTransfer(active, entry);
        disconnectFileChannel(std::move(closed));
        return;
    }
    TW_LOG_DEBUG1(s_log, "closed file channel not found in active or idle collections, fc: " << address(channel));
}

void TwSyncManager::handleClosedDownloadChannel(TwFileChannel* channel) {
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    handleClosedFileChannel(idle_download_channels_, downloads_, channel);
}

void TwSyncManager::handleClosedUploadChannel(TwFileChannel* channel) {
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    handleClosedFileChannel(idle_upload_channels_, uploads_, channel);
}

void TwSyncManager::postFileTransferStatusEvent(const TwPath& versionPath, int32_t status) {
    TwPath group;
    TwString key;
    splitFileVersionPath(versionPath, group, key);
    TwPlatformEventManager::instance().postEvent(
        std::make_unique<TwFileTransferStatusEvent>(TwDsId(group), key, static_cast<uint32_t>(status)), 0);
}

TwTransferEntry* TwSyncManager::findTransferByPath(const TransferList& list, const TwPath& path) {
    for (const auto& entry : list)
        if (entry->path == path)
            return entry.get();
    return nullptr;
}

TwTransferEntry* TwSyncManager::findTransferByChannel(const TransferList& list, const TwFileChannel* channel) {
    for (const auto& entry : list)
        if (entry->channel.get() == channel)
            return entry.get();
    return nullptr;
}

TwTransferEntry* TwSyncManager::findLowestPriorityTransfer(const TransferList& list) {
    TwTransferEntry* lowest = nullptr;
    for (const auto& entry : list)
        if (!lowest || entry->priority < lowest->priority)
            lowest = entry.get();
    return lowest;
}

// ---------------------------------------------------------------------------------------------
// The file channels' outcomes

void TwSyncManager::notifyUploadComplete(const TwDsId& groupPath, const TwString& key, TwFileChannel* channel) {
    if (!configured_)
        return;
    main_group_->schedule(new TwNotifyUploadCompleteTask(task_manager_.get(), *this, groupPath, key, channel));
}

void TwSyncManager::notifyUploadFailed(const TwDsId& groupPath, const TwString& key, uint32_t status,
                                       TwFileChannel* channel) {
    if (!configured_)
        return;
    main_group_->schedule(new TwNotifyUploadTaskFailed(task_manager_.get(), *this, groupPath, key,
                                                       static_cast<int32_t>(status), channel));
}

void TwSyncManager::notifyDownloadComplete(std::unique_ptr<TwFileGroup> group, const TwString& key) {
    TwFileCacheManager::instance().notifyDownloadComplete(std::move(group), key);
}

void TwSyncManager::notifyDownloadFailed(std::unique_ptr<TwFileGroup> group, const TwDsId& groupPath,
                                         const TwString& key, bool fatal, uint32_t status) {
    if (group)
        TwFileCacheManager::instance().notifyDownloadFailed(std::move(group), key, fatal, static_cast<int32_t>(status));
    else
        TwFileCacheManager::instance().notifyDownloadFailed(groupPath, key, fatal, static_cast<int32_t>(status));
}

void TwSyncManager::notifyDownloadVersionObsolete(std::unique_ptr<TwFileGroup> group, const TwString& key,
                                                  std::unique_ptr<TwFileInfo> oldInfo) {
    const TwFileInfo none;
    TwFileCacheManager::instance().notifyDownloadVersionObsolete(std::move(group), key, oldInfo ? *oldInfo : none);
}

// ---------------------------------------------------------------------------------------------
// Upload listener: each request is queued on the main group

void TwSyncManager::requestUpload(TwFileGroup* group, uint32_t priority) {
    std::unique_ptr<TwFileGroup> owned(group);
    if (configured_ && owned)
        main_group_->schedule(new TwUploadRequestTask(task_manager_.get(), *this, owned->getPath(), priority));
}

void TwSyncManager::signalContinueUpload() {
    if (configured_)
        main_group_->schedule(new TwSignalContinueUploadTask(task_manager_.get(), *this));
}

void TwSyncManager::cancelFileToUpload(const TwDsId& dsid, const TwString& fileKey) {
    if (!configured_)
        return;
    TwPath path;
    makeFileVersionPath(path, dsid, fileKey);
    main_group_->schedule(new TwCancelFileToUploadTask(task_manager_.get(), *this, path));
}

// ---------------------------------------------------------------------------------------------
// Uploads

void TwSyncManager::requestToUpload(const TwPath& fileGroupDsid, uint32_t priority) {
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    std::unique_ptr<TwDatastoreObject> object;
    const int status = local_session_ ? local_session_->getObject(fileGroupDsid, object) : -1;
    if (status != 0) {
        TW_LOG_ERROR(s_log, __FILE__ << ":" << __LINE__ << " requestToUpload: getObject failed at " << fileGroupDsid
                                     << " with status " << static_cast<uint32_t>(status));
        return;
    }
    auto* group = dynamic_cast<TwFileGroup*>(object.get());
    if (!group) {
        TW_LOG_ERROR(s_log, __FILE__ << ":" << __LINE__ << " requestToUpload: object was not a TwFileGroup");
        return;
    }
    if (!running_) {
        TW_LOG_DEBUG2(s_log, "requestToUpload: not running");
        return;
    }
    TwFileGroup::FileInfoIterator it(*group);
    TwString key;
    TwFileInfo* info = nullptr;
    bool global = false;
    while (it.next(key, info, global)) {
        if (!info->hasLocalCopy() || info->isPresentOnServer() || info->isDeferUpload() ||
            !info->getSourceDsid().isEmpty())
            continue;
        TwDiffSyncManager& diff = TwDiffSyncManager::instance();
        if (diff.isEligibleForDifferentialUpload(*group, key) &&
            diff.startDifferentialUpload(*group, key, diff_sync_listener_.get())) {
            TW_LOG_DEBUG2(s_log, "requestToUpload: handling " << fileGroupDsid << ":" << key << " via differential sync");
            upload_queue_->notifyDifferentialUpload(TwDsId(fileGroupDsid), key);
            return;
        }
        TwPath path;
        makeFileVersionPath(path, fileGroupDsid, key);
        TwTransferEntry* running = findTransferByPath(uploads_, path);
        if (!running) {
            serviceUpload();
            return;
        }
        if (running->priority != priority) {
            running->priority = priority;
            serviceUpload();
            return;
        }
    }
}

void TwSyncManager::resumeToUpload() {
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    if (running_)
        serviceUpload();
    else
        TW_LOG_DEBUG2(s_log, "resumeToUpload: not running");
}

void TwSyncManager::serviceUpload() {
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    TW_LOG_DEBUG2(s_log, "serviceUpload");
    // Uploads need the sessions and the channels of a running manager.
    if (!running_) {
        TW_LOG_DEBUG2(s_log, "serviceUpload: not running");
        return;
    }
    if (hasTransferWithPriority(uploads_, MAX_PRIORITY)) {
        TW_LOG_DEBUG2(s_log, "serviceUpload: list has max priority uploads, cleaning any non-max from the active list.");
        cancelUploadsLowerThanPriority(uploads_, MAX_PRIORITY);
    }
    std::set<TwPath> skip;
    for (const auto& entry : uploads_)
        skip.insert(entry->path);
    TwPath path;
    std::unique_ptr<TwMerkleTreeFileHash> hash;
    std::unique_ptr<TwFileInfo> info;
    if (!upload_queue_->getNextFileReadyToUpload(path, hash, info, skip) || !info) {
        TW_LOG_DEBUG2(s_log, "serviceUpload: no available uploads");
        if (!idle_upload_channels_.empty() && idle_upload_group_->getPendingCount() == 0) {
            TW_LOG_DEBUG2(s_log, "serviceUpload: scheduling idle channel timeout task");
            idle_upload_group_->schedule(
                new TwIdleUploadChannelTask(task_manager_.get(), *this, timings_.idleChannelDelay));
        }
        return;
    }
    const uint32_t priority = info->getUploadPriority();
    TwTransferEntry* running = findTransferByPath(uploads_, path);
    if (running) {
        TW_LOG_DEBUG2(s_log, "serviceUpload: " << path << " already in progress at priority " << running->priority
                                               << ", updating to " << priority);
        running->priority = priority;
    }
    if (hasTransferWithPriority(uploads_, MAX_PRIORITY) && priority < MAX_PRIORITY) {
        TW_LOG_DEBUG2(s_log, "serviceUpload:  Queue has max priority items, no room for " << path
                                                                                          << " which has a priority of "
                                                                                          << priority);
        if (running)
            cancelUploadsLowerThanPriority(uploads_, MAX_PRIORITY);
        return;
    }
    if (priority == MAX_PRIORITY) {
        TW_LOG_DEBUG2(s_log, "serviceUpload: queue top has max priority, stopping any non max priority items");
        cancelUploadsLowerThanPriority(uploads_, MAX_PRIORITY);
    }
    if (uploads_.size() >= max_uploads_) {
        TW_LOG_DEBUG2(s_log, "serviceUpload: All upload slots in use");
        TwTransferEntry* lowest = findLowestPriorityTransfer(uploads_);
        if (lowest && lowest->priority >= priority) {
            TW_LOG_DEBUG2(s_log, "serviceUpload: All active uploads are of higher priority than " << path);
            return;
        }
        if (lowest) {
            TW_LOG_DEBUG2(s_log, "serviceUpload: stopping upload of " << lowest->path << " starting higher priority "
                                                                      << path);
            preemptActiveUpload(lowest);
            postFileTransferStatusEvent(lowest->path, INACTIVE_UPLOAD);
            removeTransfer(uploads_, lowest);
        }
    }
    std::unique_ptr<TwFileChannel> channel;
    if (!idle_upload_channels_.empty()) {
        channel = std::move(idle_upload_channels_.back());
        idle_upload_channels_.pop_back();
        TW_LOG_DEBUG2(s_log, "serviceUpload: using cached file channel " << address(channel.get()) << " for " << path);
    } else {
        TW_LOG_DEBUG2(s_log, "serviceUpload: creating a new file channel for " << path);
        connectFileChannel(channel);
    }
    if (idle_upload_channels_.empty() && idle_upload_group_->getPendingCount() > 0) {
        TW_LOG_DEBUG2(s_log, "serviceUpload: cancelling idle channel timeout task group");
        idle_upload_group_->cancelAll(false);
    }
    TwFileChannel* carrier = channel.get();
    uploads_.push_back(std::make_unique<TwTransferEntry>(path, std::move(channel), priority, nowMillis()));
    postFileTransferStatusEvent(path, ACTIVE_UPLOAD);
    TwPath group;
    TwString key;
    splitFileVersionPath(path, group, key);
    TW_LOG_DEBUG2(s_log, "initiateUpload. path = " << path << ", priority = " << priority);
    carrier->requestUpload(group, key, std::move(info), std::move(hash));
    upload_queue_->hashNextToFront(TwDsId(group), key);
    if (uploads_.size() < max_uploads_)
        serviceUpload();
}

void TwSyncManager::preemptActiveUpload(TwTransferEntry* entry) {
    TW_LOG_DEBUG2(s_log, "preemptActiveUpload: " << entry->path);
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    if (!running_) {
        TW_LOG_DEBUG2(s_log, "preemptActiveUpload: not running");
        return;
    }
    disconnectFileChannel(std::move(entry->channel));
    std::unique_ptr<TwFileChannel> replacement;
    connectFileChannel(replacement);
    upload_queue_->notifyUploadPreempted(entry->path);
    idle_upload_channels_.push_back(std::move(replacement));
}

void TwSyncManager::cancelActiveUpload(const TwPath& versionPath) {
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    TwTransferEntry* entry = findTransferByPath(uploads_, versionPath);
    if (!entry)
        return;
    TW_LOG_DEBUG2(s_log, "cancelActiveUpload: " << versionPath);
    if (!running_) {
        TW_LOG_DEBUG2(s_log, "cancelActiveUpload: not running");
        return;
    }
    std::unique_ptr<TwFileChannel> channel = std::move(entry->channel);
    postFileTransferStatusEvent(versionPath, INACTIVE_UPLOAD);
    removeTransfer(uploads_, entry);
    disconnectFileChannel(std::move(channel));
    std::unique_ptr<TwFileChannel> replacement;
    connectFileChannel(replacement);
    idle_upload_channels_.push_back(std::move(replacement));
    resumeToUpload();
}

void TwSyncManager::cancelUploadsLowerThanPriority(TransferList& list, uint32_t threshold) {
    TransferList stopped;
    for (auto it = list.begin(); it != list.end();) {
        if ((*it)->priority < threshold) {
            TW_LOG_DEBUG2(s_log, "cancelUploadsLowerThanPriority: " << (*it)->path << " with a priority of "
                                                                    << (*it)->priority
                                                                    << " will be stopped as it is less than "
                                                                    << threshold);
            stopped.push_back(std::move(*it));
            it = list.erase(it);
        } else {
            ++it;
        }
    }
    while (!stopped.empty()) {
        std::unique_ptr<TwTransferEntry> entry = std::move(stopped.front());
        stopped.erase(stopped.begin());
        TW_LOG_DEBUG2(s_log, "Disconnecting and deleting " << address(entry.get()));
        disconnectFileChannel(std::move(entry->channel));
        postFileTransferStatusEvent(entry->path, INACTIVE_UPLOAD);
    }
}

bool TwSyncManager::hasTransferWithPriority(const TransferList& list, uint32_t priority) {
    return std::any_of(list.begin(), list.end(), [priority](const auto& e) { return e->priority == priority; });
}

void TwSyncManager::setMaxConcurrentUploads(uint32_t n) {
    TW_LOG_INFO(s_log, "Max concurrent uploads set to: " << n);
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    // Without a slot the slot check would have no running upload to give way.
    max_uploads_ = std::max<uint32_t>(n, 1);
    serviceUpload();
}

uint32_t TwSyncManager::getMaxConcurrentUploads() {
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    return max_uploads_;
}

TwTransferEntry* TwSyncManager::findResultEntry(const char* caller, const TwDsId& fileGroup,
                                                const TwString& storageKey, TwFileChannel* channel) {
    if (!running_) {
        TW_LOG_DEBUG2(s_log, caller << ": not running");
        return nullptr;
    }
    TwTransferEntry* entry = findTransferByChannel(uploads_, channel);
    if (!entry) {
        TW_LOG_DEBUG2(s_log, "Received file completion update from channel that is no longer active ("
                                 << address(channel) << ") - ignoring");
        return nullptr;
    }
    TwPath path;
    makeFileVersionPath(path, fileGroup, storageKey);
    if (path != entry->path) {
        TW_LOG_DEBUG2(s_log, caller << ": completed file does not match active file");
        return nullptr;
    }
    return entry;
}

void TwSyncManager::handleFileUploadCompletion(const TwDsId& fileGroup, const TwString& storageKey,
                                               TwFileChannel* channel) {
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    TW_LOG_DEBUG2(s_log, "handleFileUploadCompletion: " << fileGroup << ":" << storageKey);
    if (upload_failure_reporter_)
        upload_failure_reporter_->notifyTransferSuccess(fileGroup, storageKey);
    const int32_t bucket = fileGroup.getBucketId();
    TwTransferEntry* entry = findResultEntry("handleFileUploadCompletion", fileGroup, storageKey, channel);
    if (!entry)
        return;
    const TwPath versionPath = entry->path;
    idle_upload_channels_.push_back(std::move(entry->channel));
    const int64_t start = entry->startTime;
    postFileTransferStatusEvent(entry->path, INACTIVE_UPLOAD);
    removeTransfer(uploads_, entry);
    if (isForeignBucket(fileGroup)) {
        std::unique_ptr<TwDatastoreObject> object;
        const int status = local_session_->getObject(fileGroup, object);
        if (status != 0) {
            TW_LOG_ERROR(s_log, "handleFileUploadCompletion: getObject failed at " << fileGroup << " with status "
                                                                                   << status);
        } else if (auto* group = dynamic_cast<TwFileGroup*>(object.get())) {
            if (group->isSharedFolderOverQuota())
                TwPlatformEventManager::instance().postEvent(
                    std::make_unique<TwSharedFolderQuotaEvent>(group->getName(), static_cast<uint32_t>(bucket), false),
                    -1);
        }
    }
    TW_LOG_INFO(s_log, "Completed upload of " << versionPath << " in " << (nowMillis() - start) << " ms.");
    upload_queue_->handleFileUploadCompletion(fileGroup, storageKey);
}

void TwSyncManager::handleFileUploadFailure(const TwDsId& fileGroup, const TwString& storageKey, int32_t status,
                                            TwFileChannel* channel) {
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    if (upload_failure_reporter_)
        upload_failure_reporter_->notifyTransferFailure(fileGroup, storageKey, status, 0);
    const bool foreign = isForeignBucket(fileGroup);
    if (foreign && status == TwFileChannel::ERR_QUOTA && local_session_) {
        std::unique_ptr<TwDatastoreObject> object;
        const int read = local_session_->getObject(fileGroup, object);
        if (read != 0) {
            TW_LOG_ERROR(s_log, "handleFileUploadFailure: getObject failed at " << fileGroup << " with status " << read);
        } else if (auto* group = dynamic_cast<TwFileGroup*>(object.get())) {
            TwPlatformEventManager::instance().postEvent(
                std::make_unique<TwSharedFolderQuotaEvent>(group->getName(),
                                                           static_cast<uint32_t>(fileGroup.getBucketId()), true),
                -1);
        }
    }
    const bool retry = status == TwFileChannel::ERR_SYS_TEMP || status == TwFileChannel::ERR_CONFLICT;
    const bool fatal = !retry && status != TwFileChannel::ERR_QUOTA && !foreign;
    TW_LOG_DEBUG2(s_log, "handleFileUploadFailure: " << fileGroup << ":" << storageKey << " status=" << status
                                                     << "fatal=" << (fatal ? 1 : 0) << " retry=" << (retry ? 1 : 0));
    TwTransferEntry* entry = findResultEntry("handleFileUploadFailure", fileGroup, storageKey, channel);
    if (!entry)
        return;
    std::unique_ptr<TwFileChannel> carrier = std::move(entry->channel);
    postFileTransferStatusEvent(entry->path, INACTIVE_UPLOAD);
    removeTransfer(uploads_, entry);
    if (fatal) {
        idle_upload_channels_.push_back(std::move(carrier));
        upload_queue_->handleFatalFileUploadFailure(fileGroup, storageKey);
    } else if (retry) {
        disconnectFileChannel(std::move(carrier));
        std::unique_ptr<TwFileChannel> replacement;
        connectFileChannel(replacement);
        idle_upload_channels_.push_back(std::move(replacement));
        upload_queue_->handleRequestRetryFileUpload(fileGroup, storageKey, status == TwFileChannel::ERR_CONFLICT);
        TwPlatformEventManager::instance().postEvent(std::make_unique<TwFileUploadFailedEvent>(fileGroup, storageKey),
                                                     2);
    } else {
        idle_upload_channels_.push_back(std::move(carrier));
        upload_queue_->notifyFileUploadFailed(fileGroup, storageKey, false);
    }
}

void TwSyncManager::handleDiffSyncComplete(bool success, const TwDsId& fileGroup, const TwString& storageKey) {
    upload_queue_->notifyDifferentialUploadComplete(success, fileGroup, storageKey);
    if (success) {
        TW_LOG_INFO(s_log, "differential sync of " << fileGroup << ":" << storageKey << " complete");
        return;
    }
    TW_LOG_INFO(s_log, "differential sync of " << fileGroup << ":" << storageKey << " failed");
    // Saved back unchanged, the group reaches the datastore's listeners again, the upload queue
    // among them, which queues the version for a whole upload. The lock keeps a stop from
    // closing the session meanwhile.
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    std::unique_ptr<TwDatastoreObject> object;
    if (local_session_ && local_session_->getObject(fileGroup, object) == 0 && object)
        local_session_->saveObject(*object, 0);
}

// ---------------------------------------------------------------------------------------------
// Download failure records and the sync index checks

void TwSyncManager::saveDownloadFailure(TwClientFailureReportObject& record) {
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    if (remote_session_)
        download_failure_reporter_->saveFailureObject(*remote_session_, record);
    else
        TW_LOG_INFO(s_log, "Skip saving failure object because no remote session. dsid = " << record.getPath());
}

bool TwSyncManager::checkSyncIndex(TwTestOp& test, const TwRecord& record, bool fileGroupsOnly, const char* what) {
    bool answer;
    {
        std::lock_guard<std::mutex> g(query_tests_mutex_);
        answer = (!fileGroupsOnly || record.getObjectType().isA(TwString(u"TwFileGroup"))) && test.test(record);
    }
    TW_LOG_DEBUG3(s_log, "SyncIndex: " << what << " = " << (answer ? 1 : 0) << " for "
                                       << TwDatastoreObject::pathOf(record));
    return answer;
}

bool TwSyncManager::isFileSyncRequired(const TwRecord& record) {
    return checkSyncIndex(*file_sync_required_test_, record, true, "file sync required");
}

bool TwSyncManager::isMetaSyncRequired(const TwRecord& record) {
    return checkSyncIndex(*meta_sync_required_test_, record, false, "meta sync required");
}

bool TwSyncManager::isPendingTransfer(const TwRecord& record) {
    return checkSyncIndex(*pending_transfer_test_, record, true, "pending transfer");
}

// ---------------------------------------------------------------------------------------------
// Downloads

void TwSyncManager::handleDownloadRequest(std::unique_ptr<TwFileGroup> group) {
    if (!group)
        return;
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    const TwDsId groupPath = group->getPath();
    TW_LOG_DEBUG1(s_log, "handleDownloadRequest: " << groupPath);
    if (!running_) {
        TW_LOG_DEBUG1(s_log, "handleDownloadRequest: not running");
        return;
    }
    TwFileGroup::FileInfoIterator it(*group);
    TwString key;
    TwFileInfo* info = nullptr;
    bool global = false;
    bool alreadyDownloading = false;
    while (it.next(key, info, global)) {
        if (info->hasLocalCopy() || !info->isPresentOnServer() || !info->isDownloadRequested())
            continue;
        TwPath path;
        makeFileVersionPath(path, groupPath, key);
        if (findTransferByPath(downloads_, path)) {
            alreadyDownloading = true;
            continue;
        }
        TW_LOG_DEBUG2(s_log, "handleDownloadRequest: inserting pathid " << path);
        std::unique_ptr<TwFileChannel> channel;
        if (!idle_download_channels_.empty()) {
            channel = std::move(idle_download_channels_.back());
            idle_download_channels_.pop_back();
            channel->markReceiveInProgress(groupPath, key);
        } else {
            TW_LOG_DEBUG2(s_log, "handleDownloadRequest: creating a new download file channel");
            connectFileChannel(channel, groupPath, key);
        }
        if (idle_download_group_->getPendingCount() > 0) {
            TW_LOG_DEBUG2(s_log, "handleDownloadRequest: cancelling idle channel timeout task group");
            idle_download_group_->cancelAll(false);
        }
        TwFileChannel* carrier = channel.get();
        downloads_.push_back(std::make_unique<TwTransferEntry>(path, std::move(channel), 0, nowMillis()));
        postFileTransferStatusEvent(path, ACTIVE_DOWNLOAD);
        const TwString startKey = key;
        carrier->requestDownload(std::move(group), startKey);
        return;
    }
    if (alreadyDownloading) {
        // Every version the group needs is on its way: restarting would stop those transfers.
        TW_LOG_DEBUG2(s_log, "handleDownloadRequest: every requested version of " << groupPath
                                                                                  << " is already downloading");
        return;
    }
    TW_LOG_ERROR(s_log, "handleDownloadRequest: download not initiated for " << groupPath
                                                                            << " as no files require downloading");
    restartWorkingPathWithDelay(static_cast<uint32_t>(timings_.restartDelay));
}

void TwSyncManager::cancelDownload(TwFileGroup* group) {
    if (!group)
        return;
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    const TwDsId groupPath = group->getPath();
    TW_LOG_DEBUG2(s_log, "cancelDownload: " << groupPath);
    if (!running_) {
        TW_LOG_DEBUG2(s_log, "cancelDownload: not running");
        return;
    }
    TwFileGroup::FileInfoIterator it(*group);
    TwString key;
    TwFileInfo* info = nullptr;
    bool global = false;
    bool found = false;
    while (it.next(key, info, global)) {
        TwPath path;
        makeFileVersionPath(path, groupPath, key);
        TwTransferEntry* entry = findTransferByPath(downloads_, path);
        if (!entry)
            continue;
        found = true;
        std::unique_ptr<TwFileChannel> channel = std::move(entry->channel);
        removeTransfer(downloads_, entry);
        if (info->hasLocalCopy()) {
            TW_LOG_DEBUG2(s_log, "cancelDownload: download complete: " << groupPath << ":" << key);
            idle_download_channels_.push_back(std::move(channel));
            postFileTransferStatusEvent(path, INACTIVE_DOWNLOAD);
            continue;
        }
        TW_LOG_DEBUG2(s_log, "cancelDownload: found active download with key " << key);
        disconnectFileChannel(std::move(channel));
        postFileTransferStatusEvent(path, INACTIVE_DOWNLOAD);
        break;
    }
    if (!found) {
        TW_LOG_DEBUG2(s_log, "cancelDownload: no active downloads found in group");
        return;
    }
    if (!idle_download_channels_.empty() && idle_download_group_->getPendingCount() == 0) {
        TW_LOG_DEBUG2(s_log, "cancelDownload: scheduling idle channel timeout task");
        idle_download_group_->schedule(
            new TwIdleDownloadChannelTask(task_manager_.get(), *this, timings_.idleChannelDelay));
    }
}

// ---------------------------------------------------------------------------------------------
// Inspection

namespace {
template <class F>
auto collect(const TwSyncManager::TransferList& list, F f) {
    std::vector<decltype(f(*list.front()))> out;
    for (const auto& e : list)
        out.push_back(f(*e));
    return out;
}
std::vector<TwFileChannel*> channelsOf(const TwSyncManager::ChannelList& list) {
    std::vector<TwFileChannel*> out;
    for (const auto& c : list)
        out.push_back(c.get());
    return out;
}
}  // namespace

std::vector<TwPath> TwSyncManager::getUploadPaths() {
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    return collect(uploads_, [](const TwTransferEntry& e) { return e.path; });
}
std::vector<uint32_t> TwSyncManager::getUploadPriorities() {
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    return collect(uploads_, [](const TwTransferEntry& e) { return e.priority; });
}
std::vector<TwFileChannel*> TwSyncManager::getUploadChannels() {
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    return collect(uploads_, [](const TwTransferEntry& e) { return e.channel.get(); });
}
std::vector<TwPath> TwSyncManager::getDownloadPaths() {
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    return collect(downloads_, [](const TwTransferEntry& e) { return e.path; });
}
std::vector<TwFileChannel*> TwSyncManager::getDownloadChannels() {
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    return collect(downloads_, [](const TwTransferEntry& e) { return e.channel.get(); });
}
std::vector<TwFileChannel*> TwSyncManager::getIdleUploadChannels() {
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    return channelsOf(idle_upload_channels_);
}
std::vector<TwFileChannel*> TwSyncManager::getIdleDownloadChannels() {
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    return channelsOf(idle_download_channels_);
}
size_t TwSyncManager::getChannelListenerCount() {
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    return channel_listeners_.size();
}
