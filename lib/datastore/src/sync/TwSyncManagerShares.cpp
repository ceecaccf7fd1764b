// The sync manager's sync sets and shared folders, the removal of what is no longer shared,
// what the sync sets ask of it, and its state dump.
#include <ostream>

#include "TwAuditDump.h"
#include "TwBucketSyncSet.h"
#include "TwClientFailureReport.h"
#include "TwClientFailureSimpleReporter.h"
#include "TwCollection.h"
#include "TwDatastoreObject.h"
#include "TwDatastoreSession.h"
#include "TwFileGroup.h"
#include "TwFileUploadQueue.h"
#include "TwLog.h"
#include "TwMembershipSpec.h"
#include "TwPermissionsSet.h"
#include "TwPlatformEvent.h"
#include "TwQuery.h"
#include "TwServerAddress.h"
#include "TwSharedFolderSyncSet.h"
#include "TwSharing.h"
#include "TwSyncManager.h"
#include "TwSyncManagerTasks.h"
#include "TwTask.h"
#include "TwTaskGroup.h"

TW_LOG_CATEGORY(s_log, "datastore.sync.manager");

namespace {

const char16_t* const kShareRecvVector = u"share_recv_info";
const char16_t* const kFolderVector = u"filefolder";
const char16_t* const kGraveyardVector = u"graveyard";

}  // namespace

void TwReceivedShareInfoListener::handleUpdate(std::unique_ptr<TwDatastoreObject> object,
                                               std::unique_ptr<TwRecordChanges>, bool) {
    m_manager.handleShareInfoUpdate(std::move(object));
}

void TwReceivedShareInfoListener::handleUpdatesComplete() { m_manager.handleShareInfoUpdatesComplete(); }

void TwSyncSetStatusEventListener::handleEvent(const TwPlatformEvent* event, int32_t priority) {
    if (auto* bucketEvent = dynamic_cast<const TwBucketSyncEvent*>(event))
        m_manager.postSyncSetSyncStatusChange(*bucketEvent, priority);
}

// ---------------------------------------------------------------------------------------------
// Sync sets

void TwSyncManager::startSyncSet(TwSyncSet& set) { set.start(); }

void TwSyncManager::stopSyncSet(TwSyncSet& set) { set.stop(); }

void TwSyncManager::startSyncSetStatusListener() {
    stopSyncSetStatusListener();
    sync_set_status_listener_ = std::make_unique<TwSyncSetStatusEventListener>(*this);
    // Registered, so that the bucket sync events of the sets reach the manager.
    TwPlatformEventManager::instance().addListener(sync_set_status_listener_.get());
}

void TwSyncManager::stopSyncSetStatusListener() {
    if (!sync_set_status_listener_)
        return;
    TwPlatformEventManager::instance().removeListener(sync_set_status_listener_.get());
    sync_set_status_listener_.reset();
}

void TwSyncManager::addSyncPath(const TwPath& path, bool quiet, bool alwaysInProgress) {
    std::lock_guard<TwRecursiveMutex> s(sync_sets_mutex_);
    const int32_t bucket = path.getBucketId();
    if (sync_sets_.count(bucket)) {
        TW_LOG_DEBUG2(s_log, "addSyncPath - path already being synced: " << path);
        return;
    }
    TW_LOG_DEBUG2(s_log, "Adding syncer at path " << path);
    auto set = std::make_unique<TwBucketSyncSet>(*this, path, quiet, alwaysInProgress);
    TwSyncSet* added = set.get();
    sync_sets_[bucket] = std::move(set);
    sync_set_states_[bucket] = false;
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    if (running_ && isConnected() && sync_allowed_)
        added->start();
}

std::map<int32_t, TwSyncSet*> TwSyncManager::getSyncSets() {
    std::lock_guard<TwRecursiveMutex> s(sync_sets_mutex_);
    std::map<int32_t, TwSyncSet*> out;
    for (auto& entry : sync_sets_)
        out[entry.first] = entry.second.get();
    return out;
}

std::vector<TwDsId> TwSyncManager::getPendingShareIds() {
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    return pending_share_ids_;
}

void TwSyncManager::removeSharedFolderSyncSets() {
    std::lock_guard<TwRecursiveMutex> s(sync_sets_mutex_);
    for (auto it = sync_sets_.begin(); it != sync_sets_.end();) {
        if (dynamic_cast<TwSharedFolderSyncSet*>(it->second.get())) {
            sync_set_states_.erase(it->first);
            it = sync_sets_.erase(it);
        } else {
            ++it;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Shared folders

void TwSyncManager::scheduleSyncSharedFolders(const TwPath& path) {
    if (!(path == getWorkingPath()))
        return;
    main_group_->execute([this] { syncSharedFolders(); }, 0);
}

void TwSyncManager::syncSharedFolders() {
    const int32_t pauseState = getPauseState();
    if (pauseState == 1 || pauseState == 2) {
        TW_LOG_INFO(s_log, "Skip syncing shared folders since the client is in pausing state");
        return;
    }
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    pending_share_ids_.clear();
    if (!running_) {
        TW_LOG_DEBUG2(s_log, "syncSharedFolders: sync manager not running");
        return;
    }
    if (share_info_query_) {
        TW_LOG_ERROR(s_log, "syncSharedFolders: previous query not properly stopped");
        return;
    }
    share_info_query_ = std::make_unique<TwQuery>(restart_session_.get(), false);
    share_info_listener_ = std::make_unique<TwReceivedShareInfoListener>(*this, restart_session_.get());
    share_info_query_->setName(u"TwSyncManager::syncSharedFolders");
    share_info_query_->setPath(getWorkingPath());
    share_info_query_->addTest(TwObjectType(u"TwReceivedShareInfo"), nullptr);
    TW_LOG_DEBUG2(s_log, "opening query for TwReceivedShardInfo");
    share_info_query_->open(share_info_listener_.get(), 3, false);
}

bool TwSyncManager::retrieveShareInfo(const TwReceivedShareInfo& info, TwDsId& folder, uint32_t& mask) {
    if (!info.getPermissionSet().getPermission(kFolderVector, mask))
        mask = 0;
    for (const auto& entry : info.getMemberships()) {
        if (entry.second.getVectorName() == kShareRecvVector) {
            folder = TwDsId(entry.second.getVectorPath());
            return true;
        }
    }
    TW_LOG_ERROR(s_log, "retrieveShareInfo: failed to retrieve share info. dsid = " << info.getPath());
    return false;
}

void TwSyncManager::handleShareInfoUpdate(std::unique_ptr<TwDatastoreObject> object) {
    auto* info = dynamic_cast<TwReceivedShareInfo*>(object.get());
    if (!info) {
        TW_LOG_ERROR(s_log, "handleShareInfoUpdate: getting wrong object type at " << (object ? object->getPath() : TwDsId()));
        return;
    }
    if (info->isAlbumShare()) {
        TW_LOG_INFO(s_log, "handleShareInfoUpdate: ignoring album share record: " << info->getPath());
        return;
    }
    TwDsId folder;
    uint32_t mask = 0;
    if (!retrieveShareInfo(*info, folder, mask))
        return;
    const int32_t bucket = folder.getBucketId();
    if (bucket == getWorkingPath().getBucketId()) {
        TW_LOG_ERROR(s_log, "handleShareInfoUpdate: Getting folder shared with oneself at " << info->getPath());
        return;
    }
    TW_LOG_INFO(s_log, "handleShareInfoUpdate: folder dsid = " << folder << ", mask = " << mask
                                                                 << ", hidden = " << (info->isHidden() ? 1 : 0));
    std::lock_guard<TwRecursiveMutex> s(sync_sets_mutex_);
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    if (!running_) {
        TW_LOG_INFO(s_log, "handleShareInfoUpdate: sync manager not running. folder dsid = " << folder);
        return;
    }
    if ((mask & 1) != 0 && !info->isHidden()) {
        TwSharedFolderSyncSet* set = nullptr;
        auto it = sync_sets_.find(bucket);
        if (it != sync_sets_.end()) {
            set = dynamic_cast<TwSharedFolderSyncSet*>(it->second.get());
        } else {
            auto created = createSharedFolderSyncSet(folder);
            set = created.get();
            sync_sets_[bucket] = std::move(created);
        }
        if (!set) {
            TW_LOG_ERROR(s_log, "handleShareInfoUpdate: No sync set for folder dsid " << folder);
            return;
        }
        if (set->addSyncFolder(folder, info->getSyncStatus()) && share_info_complete_ && isConnected())
            set->restartNow();
        return;
    }
    info->setSyncStatus(0);
    const int saved = exec_query_session_->saveObject(*info, 2);
    if (saved != 0)
        TW_LOG_ERROR(s_log, "Unable to save TwReceivedShareInfo at path " << info->getPath() << ". status = " << saved);
    if (!share_info_complete_) {
        pending_share_ids_.push_back(folder);
        return;
    }
    auto it = sync_sets_.find(bucket);
    auto* set = it == sync_sets_.end() ? nullptr : dynamic_cast<TwSharedFolderSyncSet*>(it->second.get());
    if (!set) {
        TW_LOG_ERROR(s_log, "handleShareInfoUpdate: No sync set for folder dsid " << folder);
        return;
    }
    set->removeSyncFolder(folder);
    if (isConnected())
        set->restartNow();
    auto state = sync_set_states_.find(bucket);
    if (state == sync_set_states_.end())
        TW_LOG_ERROR(s_log, "handleShareInfoUpdate: No entry in bucket synced map for dsid: " << folder);
    else if (state->second)
        removeSharedFolder(folder);
}

std::unique_ptr<TwSharedFolderSyncSet> TwSyncManager::createSharedFolderSyncSet(const TwDsId& folder) {
    const TwDsId working = TwDsIdManager::instance().getWorkingDsId(static_cast<uint32_t>(folder.getBucketId()));
    return std::make_unique<TwSharedFolderSyncSet>(*this, working, false);
}

void TwSyncManager::handleShareInfoUpdatesComplete() {
    const uint32_t own = static_cast<uint32_t>(getWorkingPath().getBucketId());
    {
        std::lock_guard<TwRecursiveMutex> s(sync_sets_mutex_);
        std::lock_guard<TwRecursiveMutex> g(mutex_);
        if (!running_) {
            TW_LOG_INFO(s_log, "handleShareInfoUpdatesComplete: sync manager not running.");
            return;
        }
        TW_LOG_INFO(s_log, "handleShareInfoUpdatesComplete");
        if (isConnected())
            for (auto& entry : sync_sets_)
                if (dynamic_cast<TwSharedFolderSyncSet*>(entry.second.get()))
                    entry.second->start();
        share_info_complete_ = true;
        TW_LOG_INFO(s_log, "Bucket sync status. bucket = " << own
                                                           << ", bInProgress = 0, bInitialUploadsComplete = 1, "
                                                              "bInitialDownloadsComplete = 1");
    }
    // Posted without the locks: the delivery runs listeners that take them.
    TwPlatformEventManager::instance().postEvent(std::make_unique<TwBucketSyncEvent>(own, false, true, true), 0);
    upload_queue_->notifyShareInfoUpdatesComplete();

    std::lock_guard<TwRecursiveMutex> s(sync_sets_mutex_);
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    std::set<int32_t> removed;
    std::vector<TwDsId> kept;
    for (const TwDsId& folder : pending_share_ids_) {
        const int32_t bucket = folder.getBucketId();
        if (sync_sets_.count(bucket)) {
            kept.push_back(folder);
            continue;
        }
        if (removed.insert(bucket).second)
            removeSharedBucket(bucket);
    }
    pending_share_ids_ = kept;
}

void TwSyncManager::getBucketsToReset(std::set<uint32_t>& buckets) {
    TwDatastoreSession session(volume_manager_, TwThreadTaskManager::instance());
    session.open(token_);
    TwResultAggregator<TwReceivedShareInfo> results(&session);
    TwQuery query(&session, false);
    query.setName(u"TwSyncManager::getBucketsToReset");
    query.setPath(getWorkingPath());
    query.addTest(TwObjectType(u"TwReceivedShareInfo"), nullptr);
    query.execute(&results, 3);
    for (const auto& info : results.getResults()) {
        TwDsId folder;
        uint32_t mask = 0;
        if (retrieveShareInfo(*info, folder, mask))
            buckets.insert(static_cast<uint32_t>(folder.getBucketId()));
    }
}

bool TwSyncManager::updateShareInfoSyncStatus(const TwDsId& folder, int32_t status) {
    const TwDsId dsid = TwDsIdManager::instance().getRecvShareInfoDsId(
        static_cast<uint32_t>(getWorkingPath().getBucketId()), u"sharefolder_perms",
        static_cast<uint32_t>(folder.getBucketId()), folder.getUniquePart());
    TwDatastoreSession* session = exec_query_session_.get();
    if (!session)
        return false;
    std::unique_ptr<TwDatastoreObject> object;
    const int got = session->getObject(dsid, object);
    if (got != 0) {
        TW_LOG_ERROR(s_log, "Unable to get TwReceivedShareInfo at path " << dsid << ". status = " << got);
        return false;
    }
    auto* info = dynamic_cast<TwReceivedShareInfo*>(object.get());
    if (!info) {
        TW_LOG_ERROR(s_log, "Object not a TwReceivedShareInfo at path " << dsid);
        return false;
    }
    info->setSyncStatus(status);
    const int saved = session->saveObject(*info, 0);
    if (saved != 0) {
        TW_LOG_ERROR(s_log, "Unable to save TwReceivedShareInfo at path " << dsid << ". status = " << saved);
        return false;
    }
    return true;
}

void TwSyncManager::postSyncSetSyncStatusChange(const TwBucketSyncEvent& event, int32_t flags) {
    const TwBucketSyncEvent copy = event;
    main_group_->execute([this, copy] { notifySyncSetSyncStatusChange(copy); }, flags);
}

void TwSyncManager::notifySyncSetSyncStatusChange(const TwBucketSyncEvent& event) {
    if (!event.initialDownloadsComplete)
        return;
    std::lock_guard<TwRecursiveMutex> s(sync_sets_mutex_);
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    if (!running_) {
        TW_LOG_DEBUG2(s_log, "TwSyncManager::notifySyncSetSyncStatusChange: syncer not running");
        return;
    }
    const int32_t bucket = static_cast<int32_t>(event.bucket);
    if (!sync_sets_.count(bucket))
        return;
    sync_set_states_[bucket] = true;
    std::vector<TwDsId> kept;
    for (const TwDsId& folder : pending_share_ids_) {
        if (folder.getBucketId() != bucket) {
            kept.push_back(folder);
            continue;
        }
        if (!isParentInLocalDatastore(folder))
            removeSharedFolder(folder);
    }
    pending_share_ids_ = kept;
}

bool TwSyncManager::isParentInLocalDatastore(const TwDsId& dsid) {
    if (!local_session_) {
        TW_LOG_DEBUG2(s_log, "isParentInLocalDatastore: session is null, cannot continue");
        return true;
    }
    std::unique_ptr<TwDatastoreObject> object;
    if (local_session_->getObject(dsid, object) != 0 || !object)
        return false;
    std::unique_ptr<TwDatastoreObject> parent;
    return getParentObject(*local_session_, *object, parent);
}

bool TwSyncManager::getParentObject(TwDatastoreSession& session, const TwDatastoreObject& object,
                                    std::unique_ptr<TwDatastoreObject>& parent) {
    for (const auto& entry : object.getMemberships()) {
        if (entry.second.getVectorName() == kFolderVector)
            return session.getObject(entry.second.getVectorPath(), parent) == 0 && parent;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Removing objects

bool TwSyncManager::removeObject(const TwDsId& dsid, uint32_t removeFlags, uint32_t deletionFlags) {
    if (!exec_query_session_)
        return false;
    const int status = exec_query_session_->removeRecord(dsid, removeFlags, deletionFlags);
    if (status == 0) {
        TW_LOG_DEBUG2(s_log, "removeObject: Removed object with dsid " << dsid);
        return true;
    }
    if (status == 1)
        TW_LOG_DEBUG1(s_log, "removeObject: failed to remove object with dsid " << dsid << ". object not found");
    else
        TW_LOG_ERROR(s_log, "removeObject: failed to remove object with dsid " << dsid << ". status = " << status);
    return false;
}

void TwSyncManager::removeAllObjects(const TwPath& path, uint32_t deletionFlags) {
    removeAllObjects(path, deletionFlags, false);
}

void TwSyncManager::removeAllObjects(const TwPath& path, uint32_t deletionFlags, bool inStepOnly) {
    if (!exec_query_session_) {
        TW_LOG_ERROR(s_log, "removeAllObjects: Empty datastore session.");
        return;
    }
    TwResultAggregator<TwDatastoreObject> results(exec_query_session_.get());
    TwQuery query(exec_query_session_.get(), false);
    query.setPath(path);
    query.setName(u"TwSyncManager::removeAllObjects");
    query.addTest(TwObjectType(u"TwDatastoreObject"), nullptr);
    query.execute(&results, 7);
    for (const auto& object : results.getResults())
        if (!inStepOnly || object->getFs())
            removeObject(object->getPath(), REMOVE_FLAGS, deletionFlags);
    for (const auto& object : results.getRemoved())
        if (!inStepOnly || object->getFs())
            removeObject(object->getPath(), REMOVE_FLAGS, deletionFlags);
}

bool TwSyncManager::removeFolderObjects(const TwDsId& folder, uint32_t removeFlags, uint32_t deletionFlags,
                                        const std::set<TwPath>& keep, uint32_t depth) {
    if (depth >= MAX_REMOVE_DEPTH) {
        TW_LOG_ERROR(s_log, "removeFolderObjects: maximum recursion depth reached.");
        return false;
    }
    if (!exec_query_session_) {
        TW_LOG_ERROR(s_log, "removeFolderObjects: empty datastore session.");
        return false;
    }
    TwResultAggregator<TwDatastoreObject> results(exec_query_session_.get());
    TwQuery query(exec_query_session_.get(), false);
    query.setPath(TwDsIdManager::instance().getWorkingDsId(static_cast<uint32_t>(folder.getBucketId())));
    query.setName(u"TwSyncManager::removeFolderObjects");
    for (const char16_t* vector : {kFolderVector, kGraveyardVector})
        query.addTestSpec(TwObjectType(u"TwDatastoreObject"), nullptr,
                          std::make_unique<TwChildSpec>(folder, vector, false), "", true, -1, 0);
    query.execute(&results, 3);
    for (const auto& object : results.getResults()) {
        if (dynamic_cast<TwCollection*>(object.get())) {
            if (keep.count(object->getPath()))
                continue;
            if (!removeFolderObjects(object->getPath(), removeFlags, deletionFlags, keep, depth + 1))
                return false;
        } else {
            removeObject(object->getPath(), removeFlags, deletionFlags);
        }
    }
    removeObject(folder, removeFlags, deletionFlags);
    return true;
}

void TwSyncManager::removeFolderObjects(const TwPath& folder, uint32_t removeFlags, uint32_t deletionFlags,
                                        const std::set<TwPath>& sharedFolders) {
    removeFolderObjects(TwDsId(folder), removeFlags, deletionFlags, sharedFolders, 0);
}

bool TwSyncManager::removeSyncChidRecord(const TwPath& path) {
    return removeObject(TwDsIdManager::instance().getSyncChidDsId(static_cast<uint32_t>(path.getBucketId())),
                        REMOVE_FLAGS, 1);
}

bool TwSyncManager::removeSharedBucket(int32_t bucket) {
    const TwDsId working = TwDsIdManager::instance().getWorkingDsId(static_cast<uint32_t>(bucket));
    removeSyncChidRecord(working);
    removeAllObjects(working, 1);
    return true;
}

bool TwSyncManager::removeSharedFolder(const TwDsId& folder) {
    std::lock_guard<TwRecursiveMutex> s(sync_sets_mutex_);
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    const int32_t bucket = folder.getBucketId();
    auto it = sync_sets_.find(bucket);
    if (it != sync_sets_.end()) {
        if (auto* set = dynamic_cast<TwSharedFolderSyncSet*>(it->second.get())) {
            std::set<TwPath> keep;
            for (const TwPath& shared : set->getSyncFolders())
                keep.insert(shared);
            return removeFolderObjects(folder, REMOVE_FLAGS, 1, keep, 0);
        }
    }
    // Only a bucket that other users share with this one may go whole: never the user's own,
    // nor one synced by a set of another kind.
    if (bucket == getWorkingPath().getBucketId() || it != sync_sets_.end()) {
        TW_LOG_ERROR(s_log, "removeSharedFolder: refusing to remove bucket " << bucket << " for folder " << folder);
        return false;
    }
    removeSharedBucket(bucket);
    return false;
}

// ---------------------------------------------------------------------------------------------
// What the sync sets ask of the manager

void TwSyncManager::setSharedFolderSynced(const TwPath& folder, bool synced) {
    updateShareInfoSyncStatus(TwDsId(folder), synced ? 1 : 0);
}

// ---------------------------------------------------------------------------------------------
// State dump

void TwSyncManager::dump(TwAuditDump& out) {
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    out.startElement("sync_manager");
    out.attribute("volume", volume_);
    out.attribute("configured", configured_.load());
    out.attribute("running", running_);
    out.attribute("connected", isConnected());
    out.attribute("restart_enabled", restart_enabled_);
    out.attribute("manual_start_req", manual_start_req_);
    // A path cannot be part of an XML name: one child per scheduled path.
    for (const auto& entry : restart_scheduled_) {
        out.startElement("restart_scheduled");
        out.attribute("path", entry.first.getText());
        out.attribute("scheduled", entry.second);
        out.endElement();
    }
    out.startElement("server_addr");
    out.attribute("host", server_addr_->getHost());
    out.attribute("port", server_addr_->getPort());
    out.attribute("ssl", server_addr_->getSsl());
    out.endElement();
    out.startElement("login");
    out.attribute("uid", login_.getUserId());
    out.attribute("name", login_.getUsername());
    out.attribute("display_name", login_.getDisplayName());
    out.attribute("retries", retries_);
    out.endElement();
    TwSyncStatus status;
    {
        std::lock_guard<std::mutex> p(sync_status_mutex_);
        status = sync_status_;
    }
    out.startElement("sync_status");
    out.attribute("upload_bandwidth", status.uploadBandwidth);
    out.attribute("download_bandwidth", status.downloadBandwidth);
    out.attribute("pending_downloads", status.pendingDownloads);
    out.attribute("completed_uploads", status.completedUploads);
    out.endElement();
    // The count keeps empty lists in the dump, which leaves out elements without attributes.
    for (const auto* list : {&downloads_, &uploads_}) {
        out.startElement(list == &downloads_ ? "downloads" : "uploads");
        out.attribute("count", static_cast<int64_t>(list->size()));
        for (const auto& entry : *list) {
            out.startElement("transfer");
            out.attribute("path", entry->path.getText());
            out.attribute("priority", static_cast<int64_t>(entry->priority));
            out.attribute("start", entry->startTime);
            out.endElement();
        }
        out.endElement();
    }
    out.endElement();
}
