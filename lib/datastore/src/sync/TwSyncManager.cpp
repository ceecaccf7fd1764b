#include "TwSyncManager.h"

#include <algorithm>
#include <ostream>

#include "TwAuditDump.h"
#include "TwBucketAccess.h"
#include "TwClientFailureSimpleReporter.h"
#include "TwClientFileTransferFailureReporter.h"
#include "TwConfigElement.h"
#include "TwConnection.h"
#include "TwDatastoreCounter.h"
#include "TwDatastoreObject.h"
#include "TwDatastoreSession.h"
#include "TwException.h"
#include "TwFileChannel.h"
#include "TwFileGroup.h"
#include "TwFileUploadQueue.h"
#include "TwIncrCounterChannel.h"
#include "TwLocalVolume.h"
#include "TwLog.h"
#include "TwPlatformEvent.h"
#include "TwQuery.h"
#include "TwRemoteVolume.h"
#include "TwServerAddress.h"
#include "TwSharedFolderSyncSet.h"
#include "TwSyncSet.h"
#include "TwSyncManagerTasks.h"
#include "TwTask.h"
#include "TwTaskGroup.h"
#include "TwTestOp.h"
#include "TwVolumeManager.h"
#include "TwVolumeSyncer.h"

TW_LOG_CATEGORY(s_log, "datastore.sync.manager");

TwLogCategory* twSyncManagerLog() { return s_log; }

namespace {

std::ostream& operator<<(std::ostream& os, const TwSyncStatus& s) {
    return os << "connected=" << (s.connected ? "true" : "false") << " completed_uploads=" << s.completedUploads
              << " pending_downloads=" << s.pendingDownloads;
}

// The sync priority levels that keep a change-id record each.
const uint32_t kSyncPriorities[] = {5000, 4000, 3000, 2000};

void startPool(TwThreadTaskManager& pool) {
    pool.setNumThreads(1);
    pool.start();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tasks and listeners

void TwSyncRestartTask::execute() { m_manager.restart(m_path); }

void TwPauseSyncManagerTask::execute() {
    m_manager.stopSyncManager();
    m_countdown.countDown();
}

void TwStopSyncManagerTask::execute() {
    m_manager.stopAll();
    m_countdown.countDown();
}

TwRemoteVolumeChannelListener::TwRemoteVolumeChannelListener(TwTaskGroup* group, TwSyncManager& manager)
    : m_group(group), m_manager(manager) {}

void TwRemoteVolumeChannelListener::channelStatusChanged(int state) {
    if (state == TwMessageChannel::CHANSTATE_CLOSED)
        m_manager.restartWorkingPathWithDelay(static_cast<uint32_t>(m_manager.getTimings().restartDelay));
    else if (state == TwMessageChannel::CHANSTATE_OPEN)
        m_manager.handleMainChannelConnected();
}

void TwDatastoreCounterListener::handleGetObjectResponse(std::unique_ptr<TwDatastoreObject> object, int status) {
    if (status != 0)
        m_status = status;
    else if (auto* counter = dynamic_cast<TwDatastoreCounter*>(object.get()))
        m_value = counter->getValue();
    if (m_countdown.getCount() > 0)
        m_countdown.countDown();
}

// ---------------------------------------------------------------------------------------------
// Construction, configuration, start and stop

TwSyncManager* TwSyncManager::instance() {
    static std::once_flag once;
    static TwSyncManager* manager = nullptr;
    // Never destroyed: tasks of its pools may still run while the process exits.
    std::call_once(once, [] { manager = new TwSyncManager(TwVolumeManager::instance(), Timings(), true); });
    return manager;
}

TwSyncManager::TwSyncManager(TwVolumeManager& volumeManager, const Timings& timings, bool registerListener)
    : TwConfigListener(u"TwSyncManager", registerListener),
      TwLifecycleListener(u"TwSyncManager"),
      volume_manager_(volumeManager),
      timings_(timings),
      server_addr_(std::make_unique<TwServerAddress>()),
      task_manager_(std::make_unique<TwThreadTaskManager>(u"TwSyncManager")),
      remote_background_task_manager_(std::make_unique<TwThreadTaskManager>(u"TwSyncManager_Remote_Background")),
      restart_task_manager_(std::make_unique<TwThreadTaskManager>(u"TwSyncManager_Restart")),
      background_task_manager_(std::make_unique<TwThreadTaskManager>(u"TwSyncManager_Background")),
      exec_query_task_manager_(std::make_unique<TwThreadTaskManager>(u"TwSyncManager_execQuery")),
      upload_queue_(TwFileUploadQueue::instance()) {
    main_group_ = std::make_unique<TwTaskGroup>(true, true, task_manager_.get());
    idle_upload_group_ = std::make_unique<TwTaskGroup>(true, true, task_manager_.get());
    idle_download_group_ = std::make_unique<TwTaskGroup>(true, true, task_manager_.get());
    dealloc_group_ = std::make_unique<TwTaskGroup>(true, true, task_manager_.get());
    control_group_ = std::make_unique<TwTaskGroup>(true, true, restart_task_manager_.get());
    restart_group_ = std::make_unique<TwTaskGroup>(true, true, restart_task_manager_.get());
    channel_listener_group_ = std::make_unique<TwTaskGroup>(true, true, task_manager_.get());
    background_group_ = std::make_unique<TwTaskGroup>(true, true, background_task_manager_.get());
    remote_volume_channel_listener_ = std::make_unique<TwRemoteVolumeChannelListener>(control_group_.get(), *this);
    download_failure_reporter_ = std::make_unique<TwClientFailureSimpleReporter>(u"SyncDownloadReporter");
    diff_sync_listener_ = std::make_unique<TwDefaultDiffSyncListener>(main_group_.get(), *this);
    meta_sync_required_test_ = TwVolumeSyncer::makeUploadTest();
    file_sync_required_test_ = TwVolumeSyncer::makeFileGroupSyncTest();
    pending_transfer_test_ = TwVolumeSyncer::makeFileGroupQuotaTest();
    max_uploads_ = 1;

    token_.setUserId(0);
    token_.roles |= TwAuthToken::ROLE_SUPER_USER;
    token_.setAgentName(u"syncManager");

    startPool(*restart_task_manager_);
    control_group_->start();
    restart_group_->start();
    channel_listener_group_->start();
    dealloc_group_->start();

    // Counts failed uploads and reports the versions that keep failing.
    upload_failure_reporter_ = createFileTransferFailureReporter(u"upload");
}

TwSyncManager::~TwSyncManager() {
    stopSyncSetStatusListener();
    // Channels of a manager that never stopped go with it, told nothing more.
    {
        std::lock_guard<TwRecursiveMutex> g(mutex_);
        for (auto& entry : channel_listeners_) {
            entry.first->removeStatusListener(entry.second.get());
            entry.first->setTransferListener(nullptr);
        }
    }
    if (upload_listener_registered_)
        upload_queue_->removeUploadListener(this);
    // The sets' syncers run on the pools: they go first, and the remote volume tells this
    // manager nothing more.
    {
        std::lock_guard<TwRecursiveMutex> s(sync_sets_mutex_);
        sync_sets_.clear();
    }
    if (remote_volume_) {
        remote_volume_->removeStatusListener(remote_volume_channel_listener_.get());
        remote_volume_->closeChannels(true);
    }
    // Every pool is stopped before the members they run for go away.
    restart_task_manager_->stop();
    exec_query_task_manager_->stop();
    remote_background_task_manager_->stop();
    task_manager_->stop();
    background_task_manager_->stop();
    control_group_.reset();
    restart_group_.reset();
    main_group_.reset();
    idle_upload_group_.reset();
    idle_download_group_.reset();
    channel_listener_group_.reset();
    background_group_.reset();
    dealloc_group_.reset();
}

void TwSyncManager::configure(TwConfigElement* root) {
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    TwConfigElementPtr element;
    root->getChild(element, u"sync_manager", false);
    if (!element)
        return;
    TwConfigElementPtr server;
    element->getChild(server, u"sync_server", true);
    TwString host;
    server->getAttribute(host, u"hostname", true);
    const int32_t port = server->getInt(u"port", true);
    const bool ssl = server->getBool(u"ssl", false, false);
    *server_addr_ = TwServerAddress(host, static_cast<uint16_t>(port & 0xFFFF), ssl);
    configured_ = true;
}

void TwSyncManager::setServerAddress(const TwServerAddress& address) {
    *server_addr_ = address;
    configured_ = true;
}

void TwSyncManager::start() {
    if (!configured_) {
        TW_LOG_DEBUG2(s_log, "start() - not configured");
        return;
    }
    // One registration however often the component starts: a second one would have every
    // upload request handled twice.
    if (!upload_listener_registered_) {
        upload_queue_->addUploadListener(this);
        upload_listener_registered_ = true;
    }
    TwVolume* root = nullptr;
    try {
        root = volume_manager_.getVolume(TwPath(u"/", u'/'));
    } catch (const TwException&) {
        root = nullptr;
    }
    auto* local = dynamic_cast<TwLocalVolume*>(root);
    if (!local) {
        TW_LOG_ERROR(s_log, "Cannot configure Sync Manager - no local volume mounted at root path.");
        TW_THROW(s_log, TwInvalidConfigException(u"no local volume at root", u"default"));
    }
    volume_ = static_cast<int32_t>(local->getVolumeId());

    startPool(*task_manager_);
    startPool(*exec_query_task_manager_);
    startPool(*remote_background_task_manager_);
    startPool(*background_task_manager_);

    {
        std::lock_guard<TwRecursiveMutex> g(mutex_);
        counter_channel_ = newCounterChannel();
    }
    if (!manual_start_req_)
        addSyncPath(getWorkingPath(), false, true);
    // Reports downloads as soon as this computer's workspace id is known.
    download_failure_reporter_->start();
    startSyncSetStatusListener();
    startSyncManager();
}

void TwSyncManager::startSyncManager() {
    std::lock_guard<std::recursive_mutex> startStop(start_stop_mutex_);
    bool allowed = false;
    {
        std::lock_guard<TwRecursiveMutex> s(sync_sets_mutex_);
        std::lock_guard<TwRecursiveMutex> g(mutex_);
        if (running_)
            return;
        TW_LOG_INFO(s_log, "Starting sync manager");
        main_group_->start();
        idle_upload_group_->start();
        idle_download_group_->start();
        background_group_->start();

        remote_volume_ = std::make_unique<TwRemoteVolume>();
        remote_volume_->setVolumeId(1);
        remote_session_ = newSession(remote_volume_.get(), task_manager_.get());
        remote_background_session_ = newSession(remote_volume_.get(), remote_background_task_manager_.get());
        local_session_ = newSession(nullptr, task_manager_.get());
        restart_session_ = newSession(nullptr, restart_task_manager_.get());
        exec_query_session_ = newSession(nullptr, exec_query_task_manager_.get());
        startUploadFailureReporter();

        remote_volume_->registerStatusListener(remote_volume_channel_listener_.get());
        remote_volume_->setServerAddress(*server_addr_);
        remote_volume_->connect(true, false, 0, nullptr);
        running_ = true;

        allowed = isSyncAllowed();
        if (allowed)
            sync_status_.syncAllowed = true;
    }
    // Posted after the locks are released: a listener may call back into the manager.
    if (allowed) {
        fireSyncStatusEvent(0);
        signalContinueUpload();
    }
}

TwEndpoint TwSyncManager::serverEndpoint() {
    return TwEndpoint(server_addr_->getHost(), server_addr_->getPort(), server_addr_->getSsl());
}

std::unique_ptr<TwIncrCounterIfEqualChannel> TwSyncManager::newCounterChannel() {
    auto channel = std::make_unique<TwIncrCounterIfEqualChannel>();
    channel->setEndpoint(TwEndpoint(server_addr_->getHost(), server_addr_->getPort(), server_addr_->getSsl()));
    return channel;
}

std::unique_ptr<TwDatastoreSession> TwSyncManager::newSession(TwRemoteVolume* volume, TwThreadTaskManager* callbacks) {
    std::unique_ptr<TwDatastoreSession> session =
        volume ? std::make_unique<TwDatastoreSession>(volume, callbacks)
               : std::make_unique<TwDatastoreSession>(volume_manager_, callbacks);
    session->open(token_);
    return session;
}

TwSyncSet* TwSyncManager::findRunningSyncSet(const TwPath& path, bool& running) {
    std::lock_guard<TwRecursiveMutex> s(sync_sets_mutex_);
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    running = running_;
    auto it = sync_sets_.find(path.getBucketId());
    return running && it != sync_sets_.end() ? it->second.get() : nullptr;
}

void TwSyncManager::startSync(const TwPath& path) {
    if (path == getWorkingPath()) {
        startSyncManager();
        return;
    }
    bool running = false;
    TwSyncSet* set = findRunningSyncSet(path, running);
    if (!running)
        return;
    if (set)
        startSyncSet(*set);
    else
        TW_LOG_ERROR(s_log, "unable to find syncset for path " << path);
}

void TwSyncManager::stop() {
    {
        std::lock_guard<TwRecursiveMutex> g(mutex_);
        restart_enabled_ = false;
    }
    if (!control_group_->isStarted())
        return;
    TwCountdown done(1);
    control_group_->schedule(new TwStopSyncManagerTask(restart_task_manager_.get(), *this, done));
    done.wait();
    control_group_->stop();
}

void TwSyncManager::stopAll() {
    stopSyncSetStatusListener();
    stopSyncManager();
    channel_listener_group_->stop();
    restart_group_->stop();
    exec_query_task_manager_->stop();
    remote_background_task_manager_->stop();
    task_manager_->stop();
    background_task_manager_->stop();
}

void TwSyncManager::stopSyncManager() {
    std::lock_guard<std::recursive_mutex> startStop(start_stop_mutex_);
    std::vector<TwSyncSet*> sets;
    {
        std::lock_guard<TwRecursiveMutex> s(sync_sets_mutex_);
        std::lock_guard<TwRecursiveMutex> g(mutex_);
        if (!running_)
            return;
        TW_LOG_INFO(s_log, "Stopping sync manager");
        running_ = false;
        // Every transfer ends and every channel closes; the close tasks run on the main group
        // before it stops below.
        disconnectTransfers(uploads_);
        disconnectTransfers(downloads_);
        disconnectFileChannels(idle_upload_channels_);
        disconnectFileChannels(idle_download_channels_);
        TW_LOG_DEBUG2(s_log, "closing remote volume");
        remote_volume_->removeStatusListener(remote_volume_channel_listener_.get());
        remote_volume_->closeChannels(true);
        // The sets are stopped without the locks; the copy keeps the walk safe from a change of
        // the map meanwhile (the sets themselves live until removed under these locks).
        for (auto& entry : sync_sets_)
            sets.push_back(entry.second.get());
    }
    closeShareInfoQuery();
    for (TwSyncSet* set : sets)
        stopSyncSet(*set);
    remote_background_session_->close();
    remote_session_->close();
    local_session_->close();
    restart_session_->close();
    exec_query_session_->close();
    main_group_->waitForAllTasks();
    main_group_->stop();
    idle_upload_group_->stop();
    idle_download_group_->stop();
    background_group_->stop();
    remote_background_session_.reset();
    remote_session_.reset();
    local_session_.reset();
    restart_session_.reset();
    exec_query_session_.reset();
    if (upload_failure_reporter_)
        upload_failure_reporter_->stop();
    dealloc_group_->schedule(new TwDeallocAsyncTask<TwRemoteVolume>(task_manager_.get(), std::move(remote_volume_),
                                                                     timings_.deallocDelay));
    bool announce = false;
    {
        std::lock_guard<TwRecursiveMutex> s(sync_sets_mutex_);
        std::lock_guard<TwRecursiveMutex> g(mutex_);
        {
            std::lock_guard<std::mutex> c(connected_mutex_);
            connected_ = false;
        }
        removeSharedFolderSyncSets();
        if (sync_status_.connected) {
            sync_status_.connected = false;
            announce = true;
        }
    }
    if (announce)
        fireSyncStatusEvent(STATUS_CONNECTED);
}

void TwSyncManager::stopSync(const TwPath& path) {
    TW_LOG_DEBUG1(s_log, "Stop Sync with path: " << path);
    if (path == getWorkingPath()) {
        stopSyncManager();
        return;
    }
    bool running = false;
    TwSyncSet* set = findRunningSyncSet(path, running);
    if (!running)
        return;
    if (set) {
        TW_LOG_DEBUG1(s_log, "stopSync, stopping syncSet: " << static_cast<const void*>(set));
        stopSyncSet(*set);
    } else {
        TW_LOG_ERROR(s_log, "unable to find syncset for path " << path);
    }
}

void TwSyncManager::fireSyncStatusEvent(int32_t code) {
    TwSyncStatus status;
    {
        std::lock_guard<TwRecursiveMutex> g(mutex_);
        sync_status_.statusCode = code;
        {
            std::lock_guard<std::mutex> p(sync_status_mutex_);
            status = sync_status_;
        }
        sync_status_.statusCode = 0;
    }
    TW_LOG_DEBUG3(s_log, "status: " << status);
    // Posted with no lock held, and without waiting for a delivery on another thread: a
    // listener that calls back into the manager would otherwise wait for the locks held here.
    TwPlatformEventManager::instance().postEvent(std::make_unique<TwSyncEvent>(status), 0);
}

void TwSyncManager::requestSyncStatusEvent() {
    restart_group_->execute([this] { fireSyncStatusEvent(0); }, 0);
}

void TwSyncManager::startUploadFailureReporter() {
    if (upload_failure_reporter_)
        upload_failure_reporter_->start();
}

void TwSyncManager::closeShareInfoQuery() {
    // Destroyed in the reverse order: the query before the listener it calls.
    std::unique_ptr<TwReceivedShareInfoListener> listener;
    std::unique_ptr<TwQuery> query;
    {
        std::lock_guard<TwRecursiveMutex> g(mutex_);
        if (!share_info_query_)
            return;
        listener = std::move(share_info_listener_);
        query = std::move(share_info_query_);
    }
    // Without the lock: stopping waits for the listener's running tasks, and those take it.
    listener->stop();
    query->close();
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    share_info_complete_ = false;
}

// ---------------------------------------------------------------------------------------------
// Accessors

bool TwSyncManager::isRunning() {
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    return running_;
}

bool TwSyncManager::isConnected() {
    std::lock_guard<std::mutex> c(connected_mutex_);
    return connected_;
}

void TwSyncManager::handleMainChannelConnected() {
    bool announce = false;
    TwSyncSet* mainSet = nullptr;
    {
        std::lock_guard<TwRecursiveMutex> s(sync_sets_mutex_);
        std::lock_guard<TwRecursiveMutex> g(mutex_);
        if (!running_)
            return;
        {
            std::lock_guard<std::mutex> c(connected_mutex_);
            if (connected_) {
                TW_LOG_DEBUG2(s_log, "File channel connected");
                return;
            }
            connected_ = true;
        }
        if (!sync_status_.connected) {
            sync_status_.connected = true;
            announce = true;
        }
        if (sync_allowed_) {
            const int32_t bucket = getWorkingPath().getBucketId();
            auto it = sync_sets_.find(bucket);
            if (it != sync_sets_.end())
                mainSet = it->second.get();
            else
                TW_LOG_INFO(s_log, "No syncer for the main bucket " << static_cast<uint32_t>(bucket));
        }
    }
    // Posted and started after the locks are released: a listener of the events they post may
    // call back into the manager.
    if (announce)
        fireSyncStatusEvent(STATUS_CONNECTED);
    if (mainSet)
        startSyncSet(*mainSet);
}

TwPath TwSyncManager::getWorkingPath() {
    TwLoginManager& logins = TwLoginManager::instance();
    TwPath path;
    if (logins.getWorkingPath(path))
        return TwPath(path.getText(), u'/');
    // Without a resolver installed, the working dsid of the signed-in user's bucket.
    const int32_t bucket = logins.getWorkingBucketId();
    if (bucket <= 0)
        return TwPath();
    return TwDsIdManager::instance().getWorkingDsId(static_cast<uint32_t>(bucket));
}

bool TwSyncManager::isForeignBucket(const TwDsId& dsid) {
    return dsid.getBucketId() != TwLoginManager::instance().getWorkingBucketId();
}

int32_t TwSyncManager::getPauseState() {
    std::lock_guard<std::mutex> p(sync_status_mutex_);
    return sync_status_.pauseState;
}

void TwSyncManager::setPauseState(int32_t state) {
    std::lock_guard<std::mutex> p(sync_status_mutex_);
    sync_status_.pauseState = state;
}

TwSyncStatus TwSyncManager::getSyncStatus() {
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    std::lock_guard<std::mutex> p(sync_status_mutex_);
    return sync_status_;
}

// ---------------------------------------------------------------------------------------------
// Sync permission

bool TwSyncManager::isSyncAllowed() {
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    if (sync_allowed_checked_)
        return sync_allowed_;
    uint64_t client = getClientSyncCounter();
    if (client == 0) {
        // A client without a counter syncs for the first time. A failed increment leaves the
        // question open, as an unanswered server read does.
        if (incrementSyncCounter() == 0) {
            restartWorkingPathWithDelay(static_cast<uint32_t>(timings_.restartDelay));
            return false;
        }
        sync_allowed_checked_ = true;
        sync_allowed_ = true;
        TW_LOG_INFO(s_log, "sync allowed: 1, syncing for the first time.");
        return true;
    }
    uint64_t server = getServerSyncCounter();
    if (server == 0) {
        restartWorkingPathWithDelay(static_cast<uint32_t>(timings_.restartDelay));
        return false;
    }
    if (client == server) {
        client = incrementSyncCounter();
        if (client == 0) {
            // Read as 0 this would refuse sync for the whole run: undecided instead.
            restartWorkingPathWithDelay(static_cast<uint32_t>(timings_.restartDelay));
            return false;
        }
    }
    if (server < client) {
        server = incrServerSyncCounterIfEqual(server);
        if (server == 0) {
            restartWorkingPathWithDelay(static_cast<uint32_t>(timings_.restartDelay));
            return false;
        }
    }
    sync_allowed_ = client >= server;
    sync_allowed_checked_ = true;
    TW_LOG_INFO(s_log, "sync allowed: " << (sync_allowed_ ? 1 : 0) << ", client val = " << client
                                         << ", server val = " << server);
    closeCounterChannel();
    if (!sync_allowed_ && manual_start_called_)
        reportSyncNotAllowed();
    if (sync_allowed_ && client > server + 1)
        TW_LOG_ERROR(s_log, "clientSyncCounterVal too large. clientSyncCounterVal = "
                                << client << ", serverSyncCounterVal = " << server);
    return sync_allowed_;
}

void TwSyncManager::closeCounterChannel() {
    if (!counter_channel_)
        return;
    std::unique_ptr<TwConnectionRef> connection = counter_channel_->getRefCountedConnection();
    counter_channel_->closeChannel(connection ? connection->get() : nullptr, true);
    if (connection && connection->get())
        connection->get()->closeWithoutRetry();
    counter_channel_.reset();
}

uint64_t TwSyncManager::getClientSyncCounter() {
    const TwDsId dsid = TwDsIdManager::instance().getClientSyncCounterDsId(
        static_cast<uint32_t>(getWorkingPath().getBucketId()), static_cast<uint32_t>(volume_));
    std::unique_ptr<TwDatastoreObject> object;
    const int status = local_session_ ? local_session_->getObject(dsid, object) : 3;
    if (status == 1)
        return 0;
    if (status != 0) {
        TW_LOG_ERROR(s_log, "Error getting client sync counter. dsid = " << dsid << ", status = " << status);
        return 0;
    }
    auto* counter = dynamic_cast<TwDatastoreCounter*>(object.get());
    if (!counter) {
        TW_LOG_ERROR(s_log, "Client sync counter has wrong object type. dsid = " << dsid);
        return 0;
    }
    return counter->getValue();
}

uint64_t TwSyncManager::incrementSyncCounter() {
    const TwDsId dsid = TwDsIdManager::instance().getClientSyncCounterDsId(
        static_cast<uint32_t>(getWorkingPath().getBucketId()), static_cast<uint32_t>(volume_));
    std::unique_ptr<TwDatastoreCounter> counter;
    const int status = local_session_ ? local_session_->incrCounter(dsid, 1, 1, counter) : 3;
    if (status != 0 || !counter) {
        TW_LOG_ERROR(s_log, "Unable to increment sync counter. dsid = " << dsid << ", status = " << status);
        return 0;
    }
    return counter->getValue();
}

uint64_t TwSyncManager::getServerSyncCounter() {
    const TwDsId dsid = TwDsIdManager::instance().getServerSyncCounterDsId(
        static_cast<uint32_t>(getWorkingPath().getBucketId()), static_cast<uint32_t>(volume_));
    TwCountdown countdown(1);
    uint64_t value = 0;
    int status = 0;
    bool answered = false;
    {
        // The listener goes before the countdown: a late answer finds no listener.
        TwDatastoreCounterListener listener(TwThreadTaskManager::instance(), countdown);
        remote_session_->getRecordAsync(dsid, &listener);
        answered = countdown.timedWait(TwTimeValue::now() + TwTimeValue(timings_.serverCounterWait, 0));
        listener.detach();
        value = listener.getValue();
        status = listener.getStatus();
    }
    if (!answered) {
        TW_LOG_INFO(s_log, "getServerSyncCounter timed out. counterDsId = " << dsid);
        return 0;
    }
    if (status == 1)
        return incrServerSyncCounterIfEqual(0);
    return value;
}

uint64_t TwSyncManager::incrServerSyncCounterIfEqual(uint64_t expected) {
    const TwDsId dsid = TwDsIdManager::instance().getServerSyncCounterDsId(
        static_cast<uint32_t>(getWorkingPath().getBucketId()), static_cast<uint32_t>(volume_));
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    if (!counter_channel_ || counter_channel_->isClosed()) {
        counter_channel_ = newCounterChannel();
    }
    const int64_t value = counter_channel_->incrCounterIfEqual(dsid, static_cast<int64_t>(expected));
    return value > 0 ? static_cast<uint64_t>(value) : 0;
}

void TwSyncManager::reportSyncNotAllowed() {
    TwLoginInfo login;
    TwLoginManager& logins = TwLoginManager::instance();
    if (logins.getLoginInfo(login, 0, false, kTwServiceLoginDomain))
        logins.notifyLoginStatus(login, 12);
}

// ---------------------------------------------------------------------------------------------
// Pause, resume and restarts

void TwSyncManager::pause() {
    if (getPauseState() != 0) {
        TW_LOG_ERROR(s_log, "Cannot pause the client because it is not in sync state");
        return;
    }
    TW_LOG_INFO(s_log, "TURN ON PAUSE STATE...");
    setPauseState(1);
    fireSyncStatusEvent(STATUS_PAUSE);
    {
        std::lock_guard<TwRecursiveMutex> g(mutex_);
        restart_enabled_ = false;
    }
    TwCountdown done(1);
    control_group_->schedule(new TwPauseSyncManagerTask(restart_task_manager_.get(), *this, done));
    done.wait();
    TW_LOG_INFO(s_log, "THE CLIENT IS IN PAUSE STATE");
    setPauseState(2);
    fireSyncStatusEvent(STATUS_PAUSE);
}

void TwSyncManager::resume() {
    {
        std::lock_guard<TwRecursiveMutex> g(mutex_);
        if (getPauseState() != 2) {
            TW_LOG_ERROR(s_log, "Cannot resume the client because it is not in pause state");
            return;
        }
        TW_LOG_INFO(s_log, "TURN ON RESUME STATE...");
    }
    setPauseState(3);
    fireSyncStatusEvent(STATUS_PAUSE);
    startSyncManager();
    {
        std::lock_guard<TwRecursiveMutex> g(mutex_);
        restart_enabled_ = true;
    }
    TW_LOG_INFO(s_log, "THE CLIENT IS IN NORMAL STATE");
    setPauseState(0);
}

void TwSyncManager::restart(const TwPath& path) {
    TW_LOG_DEBUG1(s_log, "restart: " << path);
    std::unique_lock<TwRecursiveMutex> g(mutex_);
    if (restart_enabled_) {
        g.unlock();
        setRestartScheduled(path, false);
        stopSync(path);
        startSync(path);
        return;
    }
    setRestartScheduled(path, false);
    TW_LOG_INFO(s_log, "restart: skip restart of path " << path << " because restart is disabled.");
}

void TwSyncManager::restartWithDelay(const TwPath& path, uint32_t seconds) {
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    if (!restart_enabled_) {
        TW_LOG_INFO(s_log, "restartWithDelay: skip restart of path " << path << " because restart is disabled.");
        return;
    }
    if (isRestartScheduled(path)) {
        TW_LOG_INFO(s_log, "restartWithDelay: skip restart of path " << path << " because it's already scheduled.");
        return;
    }
    const TwPath working = getWorkingPath();
    if (!(path == working) && isRestartScheduled(working)) {
        TW_LOG_INFO(s_log, "restartWithDelay: skip restart of path "
                               << path << " because restart of working path is already scheduled.");
        return;
    }
    TW_LOG_INFO(s_log, "restartWithDelay: schedule restart of path " << path << ", delay = " << seconds << " sec");
    setRestartScheduled(path, true);
    control_group_->schedule(
        new TwSyncRestartTask(restart_task_manager_.get(), *this, path, static_cast<int32_t>(seconds)));
}

void TwSyncManager::restartWorkingPathWithDelay(uint32_t seconds) { restartWithDelay(getWorkingPath(), seconds); }

bool TwSyncManager::isRestartScheduled(const TwPath& path) {
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    auto it = restart_scheduled_.find(path);
    return it != restart_scheduled_.end() && it->second;
}

void TwSyncManager::setRestartScheduled(const TwPath& path, bool scheduled) {
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    restart_scheduled_[path] = scheduled;
}

void TwSyncManager::requestManualStart() {
    TW_LOG_INFO(s_log, "Manual sync requested. TwSyncManager::manualStart() MUST be called in the future!");
    std::lock_guard<TwRecursiveMutex> g(mutex_);
    manual_start_req_ = true;
}

void TwSyncManager::manualStart() {
    TW_LOG_INFO(s_log, "Manual sync starting.");
    std::unique_lock<TwRecursiveMutex> g(mutex_);
    manual_start_called_ = true;
    if (!sync_allowed_checked_ || sync_allowed_) {
        g.unlock();
        addSyncPath(getWorkingPath(), false, true);
        return;
    }
    reportSyncNotAllowed();
}

void TwSyncManager::passwordChanged(int status) {
    if (status != 2 || !isConnected())
        return;
    TW_LOG_INFO(s_log, "Restarting main channel due to password has been changed.");
    restartWorkingPathWithDelay(static_cast<uint32_t>(timings_.restartDelay));
}

void TwSyncManager::scheduleResetSyncChid() {
    control_group_->execute([this] { resetSyncChid(); }, 0);
}

void TwSyncManager::resetSyncChid() {
    TW_LOG_INFO(s_log, "Reset sync chid value to 1");
    stopSyncManager();
    std::set<uint32_t> buckets;
    getBucketsToReset(buckets);
    TwDsIdManager& ids = TwDsIdManager::instance();
    for (uint32_t bucket : buckets)
        resetSyncChidRecord(ids.getSyncChidDsId(bucket));
    const uint32_t own = static_cast<uint32_t>(getWorkingPath().getBucketId());
    resetSyncChidRecord(ids.getSyncChidDsId(own));
    for (uint32_t priority : kSyncPriorities)
        resetSyncChidRecord(ids.getSyncChidDsId(own, priority));
    startSyncManager();
}

void TwSyncManager::resetSyncChidRecord(const TwDsId& dsid) {
    TwDatastoreSession session(volume_manager_, TwThreadTaskManager::instance());
    session.open(token_);
    std::unique_ptr<TwDatastoreObject> object;
    const int status = session.getObject(dsid, object);
    if (status == 1) {
        TW_LOG_DEBUG2(s_log, "No sync chid record at " << dsid);
        return;
    }
    if (status != 0) {
        TW_LOG_ERROR(s_log, "Error getting sync chid record at " << dsid << ". status = " << status);
        return;
    }
    auto* record = dynamic_cast<TwChidRecord*>(object.get());
    if (!record) {
        TW_LOG_ERROR(s_log, "Not a sync chid record at " << dsid);
        return;
    }
    const int64_t old = record->getChid();
    if (old == 0) {
        TW_LOG_DEBUG2(s_log, "Sync chid record at " << dsid << " is " << 0);
        return;
    }
    TwRecord* backing = record->getRecord(true);
    TwChidRecord::setChidOf(*backing, 1);
    const int saved = session.saveRecord(*backing, 2);
    if (saved == 0)
        TW_LOG_INFO(s_log, "Sync chid record at " << dsid << " is reset from " << old << " to " << 1);
    else
        TW_LOG_ERROR(s_log, "Failed to reset sync chid at " << dsid << ", status = " << saved);
}
