#include "TwDiffSyncManager.h"

#include "TwAuthToken.h"
#include "TwConfigElement.h"
#include "TwDatastoreSession.h"
#include "TwDiffSyncCodec.h"
#include "TwDiffSyncRequest.h"
#include "TwException.h"
#include "TwFileGroup.h"
#include "TwFileHash.h"
#include "TwFileInfo.h"
#include "TwFileRef.h"
#include "TwFileTransferEvents.h"
#include "TwLog.h"
#include "TwLoginManager.h"
#include "TwPlatformEvent.h"
#include "TwQuery.h"
#include "TwRecord.h"
#include "TwStorage.h"
#include "TwTask.h"
#include "TwTaskGroup.h"
#include "TwTestOp.h"
#include "TwURL.h"
#include "TwValue.h"

TW_LOG_CATEGORY(s_log, "datastore.diff_sync_manager");

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

const uint32_t kHighestDownloadPriority = 1789569705u;
const int64_t kRemovedChangeId = 4294967295LL;
const int64_t kDefaultTimeoutSeconds = 300;

TwString versionText(const TwDsId& group, const TwString& key) { return group.getText() + u":" + key; }

}  // namespace

TwDeltaSignature::~TwDeltaSignature() = default;
TwDiffSyncCodec::~TwDiffSyncCodec() = default;

// --- The manager's tasks and listeners ---------------------------------------------------------

// Delivers the changes of the manager's requests to the state machine.
class TwDiffSyncManager::QueryListener : public TwQueryListener {
public:
    QueryListener(TwDiffSyncManager& manager, TwDatastoreSession* session)
        : TwQueryListener(session), m_manager(manager) {}
    ~QueryListener() override = default;

    using TwQueryListener::handleUpdate;
    void handleUpdate(std::unique_ptr<TwDatastoreObject> object, std::unique_ptr<TwRecordChanges> /*changes*/,
                      bool /*moreComing*/) override {
        auto* request = dynamic_cast<TwDiffSyncRequest*>(object.get());
        if (!request)
            return;
        try {
            m_manager.notifyRequestUpdated(*request);
        } catch (...) {
            TW_LOG_ERROR(s_log, "notifyRequestUpdated: unhandled exception");
        }
    }

private:
    TwDiffSyncManager& m_manager;
};

// The signature arrives through the file cache: the reference is let go at once, and the next
// update of the request (which records the local copy) builds the delta.
class TwDiffSyncManager::FileRefListener : public TwFileRefListener {
public:
    explicit FileRefListener(TwDatastoreSession* session) : TwFileRefListener(session) {}
    void handleReference(std::unique_ptr<TwFileRef> reference) override {
        TW_LOG_INFO(s_log, "handleReference: " << reference->getGroupPath() << ":" << reference->getVersionKey());
        reference.reset();
    }
};

class TwDiffSyncManager::UploadTask : public TwTask {
public:
    UploadTask(TwDiffSyncManager& manager, const TwDsId& groupPath, const TwString& storageKey)
        : TwTask(0, manager.m_taskManager.get()), m_manager(manager), m_groupPath(groupPath), m_storageKey(storageKey) {}
    void execute() override { m_manager.requestDifferentialUpload(m_groupPath, m_storageKey); }

private:
    TwDiffSyncManager& m_manager;
    TwDsId m_groupPath;
    TwString m_storageKey;
};

class TwDiffSyncManager::TimeoutTask : public TwTask {
public:
    TimeoutTask(TwDiffSyncManager& manager, const TwDsId& target, const TwString& targetKey, const TwDsId& requestPath)
        : TwTask(0, manager.m_taskManager.get(), manager.m_timeoutDelay),
          m_manager(manager),
          m_target(target),
          m_targetKey(targetKey),
          m_requestPath(requestPath) {}
    void execute() override { m_manager.handleTimeout(m_target, m_targetKey, m_requestPath); }

private:
    TwDiffSyncManager& m_manager;
    TwDsId m_target;
    TwString m_targetKey;
    TwDsId m_requestPath;
};

class TwDiffSyncManager::NotifyListenerTask : public TwTask {
public:
    NotifyListenerTask(TwDiffSyncListener* listener, const TwDsId& target, const TwString& targetKey, bool success)
        : TwTask(0, listener->getTaskGroup()->getTaskManager()),
          m_listener(listener),
          m_target(target),
          m_targetKey(targetKey),
          m_success(success) {}
    void execute() override { m_listener->handleDiffSyncComplete(m_success, m_target, m_targetKey.c_str()); }

private:
    TwDiffSyncListener* m_listener;
    TwDsId m_target;
    TwString m_targetKey;
    bool m_success;
};

// --- Construction, configuration and lifecycle -------------------------------------------------

TwDiffSyncManager& TwDiffSyncManager::instance() {
    static TwDiffSyncManager* s_instance = new TwDiffSyncManager(nullptr, true);  // lives as long as the process
    return *s_instance;
}

TwDiffSyncManager::TwDiffSyncManager(TwVolume* fixedVolume, bool registerForConfiguration)
    : TwConfigListener(u"TwDiffSyncManager", registerForConfiguration),
      TwLifecycleListener(u"TwDiffSyncManager"),
      m_taskManager(std::make_unique<TwThreadTaskManager>(u"TwDiffSyncManager")),
      m_taskGroup(std::make_unique<TwTaskGroup>(true, false, m_taskManager.get())),
      m_timeoutDelay(kDefaultTimeoutSeconds, 0) {
    m_session = fixedVolume ? std::make_unique<TwDatastoreSession>(fixedVolume, m_taskManager.get())
                            : std::make_unique<TwDatastoreSession>(m_taskManager.get());
}

TwDiffSyncManager::~TwDiffSyncManager() { stop(); }

void TwDiffSyncManager::configure(TwConfigElement* root) {
    Guard g(m_lock);
    TwConfigElementPtr element;
    if (root)
        root->getChild(element, u"diff_sync_manager", false);
    if (element)
        m_enabled = element->getBool(u"enabled", false, false);
}

void TwDiffSyncManager::setEnabled(bool enabled) {
    Guard g(m_lock);
    m_enabled = enabled;
}

bool TwDiffSyncManager::isEnabled() {
    Guard g(m_lock);
    return m_enabled;
}

void TwDiffSyncManager::setCodec(TwDiffSyncCodec* codec) {
    Guard g(m_lock);
    m_codec = codec;
}

void TwDiffSyncManager::setFileReferenceSource(TwFileReferenceSource* source) {
    Guard g(m_lock);
    m_fileReferences = source;
}

void TwDiffSyncManager::setTimeoutDelay(const TwTimeValue& delay) {
    Guard g(m_lock);
    m_timeoutDelay = delay;
}

void TwDiffSyncManager::start() {
    Guard g(m_lock);
    if (!m_enabled) {
        TW_LOG_INFO(s_log, "TwDiffSyncManager not enabled.  This message should appear on all servers");
        return;
    }
    TW_LOG_INFO(s_log, "Starting TwDiffSyncManager.  This should only appear on clients");
    m_taskManager->setNumThreads(2);
    m_taskManager->start();
    m_taskGroup->start();
    m_fileRefListener = std::make_unique<FileRefListener>(m_session.get());

    TwAuthToken token;
    token.roles |= TwAuthToken::ROLE_SUPER_USER;
    token.setAgentName(u"TwDiffSyncManager");
    const int32_t user = TwLoginManager::instance().getUserId();
    token.setUserId(static_cast<uint32_t>(user));
    m_session->setBasePath(TwDsIdManager::instance().getWorkingDsId(static_cast<uint32_t>(user)));
    m_session->setBucketId(user);
    m_session->open(token);

    m_queryListener.reset();
    m_query = std::make_unique<TwQuery>(m_session.get(), false);
    m_queryListener = std::make_unique<QueryListener>(*this, m_session.get());
    auto test = std::make_unique<TwAndOp>(std::make_unique<TwEqualOp>("have_local_target", TwValue(true), false),
                                          std::make_unique<TwEqualOp>("fs", TwValue(true), false));
    m_query->setName(u"TwDiffSyncManager Query");
    m_query->addTest(TwObjectType(u"TwDiffSyncRequest"), std::move(test), -1, 0);
    m_queryListener->resume();
    m_query->open(m_queryListener.get(), 1, false);
}

void TwDiffSyncManager::stop() {
    m_queryListener.reset();
    m_query.reset();
    m_session->close();
    m_fileRefListener.reset();
    m_taskGroup->stop();
    m_taskManager->stop();
    // The stopped group has released the pending time-out tasks; their entries must not be used.
    Guard g(m_lock);
    m_timeoutTasks.clear();
}

// --- Eligibility and starts --------------------------------------------------------------------

TwDsId TwDiffSyncManager::versionPath(const TwDsId& groupPath, const TwString& key) {
    TwPath out;
    makeFileVersionPath(out, groupPath, key);
    return TwDsId(out);
}

bool TwDiffSyncManager::isEligibleForDifferentialUpload(TwFileGroup& fileGroup, const TwString& storageKey) {
    Guard g(m_lock);
    if (!m_enabled || dynamic_cast<TwDiffSyncRequest*>(&fileGroup))
        return false;
    const TwString text = versionText(fileGroup.getPath(), storageKey);
    if (m_failedVersions.count(versionPath(fileGroup.getPath(), storageKey))) {
        TW_LOG_DEBUG2(s_log, text << " is not eligible for differential upload due to prior failure");
        return false;
    }
    const TwFileInfo* info = fileGroup.getFileInfo(storageKey);
    const TwFileInfo* previous = nullptr;
    if (info && !info->getPreviousKey().empty())
        previous = fileGroup.getFileInfo(info->getPreviousKey());
    const bool eligible = info && previous && info->hasLocalCopy() && !info->isPresentOnServer() &&
                          previous->isPresentOnServer() && info->getTotalSize() >= 1048576;
    if (eligible)
        TW_LOG_DEBUG2(s_log, text << " is eligible for differential upload");
    else
        TW_LOG_DEBUG2(s_log, text << " is not eligible for differential upload");
    return eligible;
}

bool TwDiffSyncManager::startDifferentialUpload(TwFileGroup& fileGroup, const TwString& storageKey,
                                                TwDiffSyncListener* listener) {
    Guard g(m_lock);
    const TwDsId path = versionPath(fileGroup.getPath(), storageKey);
    if (!m_activeVersions.count(path)) {
        m_activeVersions.insert(path);
        if (listener)
            m_listenerSets[path].insert(listener);
        m_taskGroup->schedule(new UploadTask(*this, fileGroup.getPath(), storageKey));
    } else {
        TW_LOG_DEBUG1(s_log, "differential sync for " << versionText(fileGroup.getPath(), storageKey)
                                                      << " is already active/pending; adding listener");
        if (listener)
            m_listenerSets[path].insert(listener);
    }
    return true;
}

bool TwDiffSyncManager::isActive(const TwDsId& target, const TwString& targetKey) {
    Guard g(m_lock);
    return m_activeVersions.count(versionPath(target, targetKey)) > 0;
}

bool TwDiffSyncManager::hasFailed(const TwDsId& target, const TwString& targetKey) {
    Guard g(m_lock);
    return m_failedVersions.count(versionPath(target, targetKey)) > 0;
}

bool TwDiffSyncManager::hasTimeoutTask(const TwDsId& requestPath) {
    Guard g(m_lock);
    return m_timeoutTasks.count(requestPath) > 0;
}

int64_t TwDiffSyncManager::getLastChangeId(const TwDsId& requestPath) {
    Guard g(m_lock);
    auto it = m_lastChangeIds.find(requestPath);
    return it == m_lastChangeIds.end() ? -1 : it->second;
}

// --- Requests ----------------------------------------------------------------------------------

void TwDiffSyncManager::requestDifferentialUpload(const TwDsId& groupPath, const TwString& storageKey) {
    TW_LOG_INFO(s_log, "requestDifferentialUpload: " << versionText(groupPath, storageKey));
    TwDiffSyncRequest request(groupPath, storageKey);
    request.setHaveLocalTarget(true);
    try {
        // The request goes to the bucket of the user signed in now.
        int32_t bucket = TwLoginManager::instance().getUserId();
        TwDsId path;
        const int status = m_session->reserveDsId(bucket, path);
        if (status != 0)
            TW_THROW(s_log, TwDatastoreException(u"requestDifferentialUpload: no id for the request in bucket " +
                                                 fromUtf8(std::to_string(bucket)) + u", status " +
                                                 fromUtf8(std::to_string(status))));
        request.setPath(path);
        initTargetInfo(request);
        fireStatusEvent(request.getPath(), 1);
        if (!checksumTarget(request)) {
            TW_LOG_ERROR(s_log, "target checksum failed - marking request at " << request.getPath() << " as failed");
            request.setState(TwDiffSyncRequest::FAILED);
        }
        updateRequest(request);
    } catch (...) {
        // The version must not stay under way for the rest of the run: it fails instead.
        TW_LOG_ERROR(s_log, "requestDifferentialUpload: request for " << versionText(groupPath, storageKey)
                                                                        << " could not be made");
        failRequest(request);
    }
}

void TwDiffSyncManager::updateRequest(TwDiffSyncRequest& request) {
    const int status = m_session->saveObject(request, 0);
    if (status != 0) {
        TW_LOG_ERROR(s_log, "updateRequest: save of requestfailed with status " << status);
        TW_THROW(s_log, TwDatastoreException(u"updateRequest: save faied"));
    }
    Guard g(m_lock);
    m_lastChangeIds[request.getPath()] = request.getClch();
}

bool TwDiffSyncManager::lookupTarget(TwDiffSyncRequest& request, std::unique_ptr<TwFileGroup>& out) {
    std::unique_ptr<TwDatastoreObject> object;
    const int status = m_session->getObject(request.getTarget(), object);
    if (status == 0) {
        auto* group = dynamic_cast<TwFileGroup*>(object.get());
        if (!group)
            return false;
        object.release();
        out.reset(group);
        return true;
    }
    if (status == 1) {
        TW_LOG_DEBUG2(s_log, "lookupTarget - not found at " << request.getTarget());
        return false;
    }
    TW_LOG_ERROR(s_log, "target lookup failed at " << request.getTarget());
    TW_THROW(s_log, TwDatastoreException(u"target lookup failed"));
}

void TwDiffSyncManager::initTargetInfo(TwDiffSyncRequest& request) {
    Guard g(m_lock);
    if (m_targetInfos.count(request.getPath())) {
        TW_LOG_DEBUG3(s_log, "initTargetInfo: " << request.getPath() << " already present in map");
        return;
    }
    std::unique_ptr<TwFileGroup> target;
    if (!lookupTarget(request, target)) {
        TW_LOG_INFO(s_log, "initTargetInfo - target not found");
        return;
    }
    auto info = std::make_unique<TargetInfo>();
    info->target = request.getTarget();
    info->targetKey = request.getTargetKey();
    info->targetDisplayName = target->getName();
    m_targetInfos[request.getPath()] = std::move(info);
}

void TwDiffSyncManager::notifyRequestUpdated(TwDiffSyncRequest& request) {
    const TwDsId requestPath = request.getPath();
    TW_LOG_DEBUG1(s_log, "request updated at " << requestPath << " for target file "
                                               << versionText(request.getTarget(), request.getTargetKey()));
    const uint32_t state = request.getState();
    TimeoutTask* cancelled = nullptr;
    bool stale = false;
    {
        Guard g(m_lock);
        const TwDsId path = versionPath(request.getTarget(), request.getTargetKey());
        if (state == TwDiffSyncRequest::SIGNATURE_PENDING || state == TwDiffSyncRequest::PATCH_PENDING) {
            if (!m_timeoutTasks.count(requestPath)) {
                TW_LOG_DEBUG1(s_log, "Request " << requestPath << " for target file "
                                                << versionText(request.getTarget(), request.getTargetKey())
                                                << "has no timeout task. Creating timeout task now.");
                createTimeoutTask(request.getTarget(), request.getTargetKey(), requestPath);
            }
        } else {
            cancelled = takeTimeoutTask(requestPath);
        }
        if (!m_activeVersions.count(path)) {
            TW_LOG_DEBUG2(s_log, "inserting request into active set");
            m_activeVersions.insert(path);
        }
        initTargetInfo(request);
        auto last = m_lastChangeIds.find(requestPath);
        if (last == m_lastChangeIds.end()) {
            m_lastChangeIds[requestPath] = request.getClch();
        } else if (request.getClch() <= last->second) {
            TW_LOG_DEBUG2(s_log, "dropping stale callback for request at " << requestPath);
            stale = true;
        }
    }
    if (cancelled)
        cancelled->complete();
    if (stale)
        return;
    switch (state) {
    case TwDiffSyncRequest::UNINITIALIZED: TW_LOG_DEBUG1(s_log, "uninitialized. nothing to do"); break;
    case TwDiffSyncRequest::SIGNATURE_PENDING: TW_LOG_DEBUG1(s_log, "signature pending. nothing to do"); break;
    case TwDiffSyncRequest::DELTA_PENDING: handleDeltaPending(request); break;
    case TwDiffSyncRequest::PATCH_PENDING: TW_LOG_DEBUG1(s_log, "patch pending.  nothing to do"); break;
    case TwDiffSyncRequest::COMPLETED: completeRequest(request); break;
    case TwDiffSyncRequest::FAILED: failRequest(request); break;
    default: TW_LOG_ERROR(s_log, "notifyRequestUpdated: unexpect request state " << state); break;
    }
}

bool TwDiffSyncManager::createTimeoutTask(const TwDsId& target, const TwString& targetKey, const TwDsId& requestPath) {
    Guard g(m_lock);
    if (m_timeoutTasks.count(requestPath))
        return false;
    auto* task = new TimeoutTask(*this, target, targetKey, requestPath);
    m_timeoutTasks[requestPath] = task;
    m_taskGroup->schedule(task);
    return true;
}

TwDiffSyncManager::TimeoutTask* TwDiffSyncManager::takeTimeoutTask(const TwDsId& requestPath) {
    Guard g(m_lock);
    auto it = m_timeoutTasks.find(requestPath);
    if (it == m_timeoutTasks.end())
        return nullptr;
    TimeoutTask* task = it->second;
    m_timeoutTasks.erase(it);
    return task;
}

void TwDiffSyncManager::cancelTimeoutTask(const TwDsId& requestPath) {
    // Completed without the lock: a time-out that runs meanwhile waits for the lock, and
    // complete waits for it.
    if (TimeoutTask* task = takeTimeoutTask(requestPath))
        task->complete();
}

void TwDiffSyncManager::fireStatusEvent(const TwDsId& requestPath, uint32_t value) {
    Guard g(m_lock);
    auto it = m_targetInfos.find(requestPath);
    if (it == m_targetInfos.end()) {
        TW_LOG_ERROR(s_log, "fireStatusEvent: transfer info not found for " << requestPath);
        return;
    }
    const TargetInfo& info = *it->second;
    TW_LOG_DEBUG2(s_log, "fireStatusEvent: mapped request " << requestPath << " to target file "
                                                            << versionText(info.target, info.targetKey)
                                                            << " with state " << value);
    auto status = std::make_unique<TwDifferentialUploadStatus>();
    status->target = info.target;
    status->targetKey = info.targetKey;
    status->targetDisplayName = info.targetDisplayName;
    status->state = value;
    TwPlatformEventManager::instance().postEvent(std::make_unique<TwDiffTransferStatusEvent>(std::move(status)), 2);
}

void TwDiffSyncManager::notifyFileTransferProgress(const TwDsId& groupPath, const TwString& versionKey,
                                                   int64_t bytesTransferred, int64_t totalBytes) {
    if (versionKey == u"signature")
        fireStatusEvent(groupPath, 2);
    else if (versionKey == u"delta")
        fireStatusEvent(groupPath, bytesTransferred == totalBytes ? 5 : 4);
    else
        TW_LOG_ERROR(s_log, "notifyFileTransferProgress: " << groupPath << ":" << versionKey << " has invalid key");
}

void TwDiffSyncManager::notifyListener(const TwDsId& target, const TwString& targetKey, bool success) {
    Guard g(m_lock);
    TW_LOG_DEBUG2(s_log, "notifyListener: " << versionText(target, targetKey));
    auto it = m_listenerSets.find(versionPath(target, targetKey));
    if (it == m_listenerSets.end()) {
        TW_LOG_ERROR(s_log, "listener set not found for " << versionText(target, targetKey));
        return;
    }
    for (TwDiffSyncListener* listener : it->second)
        listener->getTaskGroup()->schedule(new NotifyListenerTask(listener, target, targetKey, success));
    m_listenerSets.erase(it);
}

void TwDiffSyncManager::completeRequest(TwDiffSyncRequest& request) {
    Guard g(m_lock);
    const TwDsId requestPath = request.getPath();
    TW_LOG_INFO(s_log, "request at " << requestPath << " completed for target file "
                                     << versionText(request.getTarget(), request.getTargetKey()));
    fireStatusEvent(requestPath, 6);
    notifyListener(request.getTarget(), request.getTargetKey(), true);
    deleteTmpFile(request, u"delta");
    m_session->removeRecord(requestPath, 0, 0);
    m_lastChangeIds[requestPath] = kRemovedChangeId;
    m_activeVersions.erase(versionPath(request.getTarget(), request.getTargetKey()));
    m_targetInfos.erase(requestPath);
}

void TwDiffSyncManager::failRequest(TwDiffSyncRequest& request) {
    Guard g(m_lock);
    const TwDsId requestPath = request.getPath();
    TW_LOG_ERROR(s_log, "request at " << requestPath << " failed for target file "
                                      << versionText(request.getTarget(), request.getTargetKey()));
    fireStatusEvent(requestPath, 7);
    deleteTmpFile(request, u"delta");
    deleteTmpFile(request, u"signature");
    if (!requestPath.getText().empty())
        m_session->removeRecord(requestPath, 0, 0);
    const TwDsId path = versionPath(request.getTarget(), request.getTargetKey());
    m_activeVersions.erase(path);
    m_targetInfos.erase(requestPath);
    m_failedVersions.insert(path);
    notifyListener(request.getTarget(), request.getTargetKey(), false);
}

// --- Signatures, deltas and time-outs ----------------------------------------------------------

bool TwDiffSyncManager::checksumTarget(TwDiffSyncRequest& request) {
    std::unique_ptr<TwFileGroup> target;
    TwFileInfo* info = nullptr;
    if (lookupTarget(request, target))
        info = target->getFileInfo(request.getTargetKey());
    if (!info || !info->hasLocalCopy()) {
        TW_LOG_INFO(s_log, "checksumTarget: " << versionText(request.getTarget(), request.getTargetKey())
                                              << " not found");
        return false;
    }
    TW_LOG_DEBUG2(s_log, "hashing file at " << info->getStorageKey());
    std::unique_ptr<TwMerkleTreeFileHash> hash;
    TwDiffSyncCodec* codec = nullptr;
    {
        Guard g(m_lock);
        codec = m_codec;
    }
    try {
        std::unique_ptr<TwStorageTxn> txn;
        if (codec && TwStorageManager::instance()->createReadTxn(info->getStorageKey(), 0, txn) == 0 && txn)
            hash = codec->hashFile(*txn);
    } catch (...) {
        hash.reset();
    }
    if (!hash) {
        TW_LOG_ERROR(s_log, "checksumTarget: hash failed");
        return false;
    }
    info->setFileHashEx(hash.get());
    const int status = m_session->saveObject(*target, 0);
    if (status != 0) {
        TW_LOG_ERROR(s_log, "checksumTarget: save failed at " << target->getPath() << " with status " << status);
        return false;
    }
    return true;
}

void TwDiffSyncManager::handleDeltaPending(TwDiffSyncRequest& request) {
    const TwDsId requestPath = request.getPath();
    TwFileInfo* signature = request.getSignatureInfo();
    if (!signature) {
        TW_LOG_ERROR(s_log, "request at " << requestPath << " is in DELTA_PENDING "
                                          << " but does not contain a signature");
        return;
    }
    if (!signature->isPresentOnServer()) {
        TW_LOG_ERROR(s_log, "request at " << requestPath << " is in DELTA_PENDING "
                                          << " but signature is not present on server");
        return;
    }
    if (signature->hasLocalCopy()) {
        try {
            generateDelta(request);
        } catch (...) {
            // Any failure, a framework one or not, ends the request: the version must not stay
            // under way for the rest of the run.
            failRequest(request);
        }
        return;
    }
    if (signature->isResumableDownloadRequested()) {
        TW_LOG_DEBUG2(s_log, "handleDeltaPending: signature download queued");
        return;
    }
    TW_LOG_INFO(s_log, "handleDeltaPending: requesting download of signature for request at "
                           << requestPath << " referencing target "
                           << versionText(request.getTarget(), request.getTargetKey()));
    TwFileReferenceSource* source = nullptr;
    {
        Guard g(m_lock);
        source = m_fileReferences;
    }
    if (!source || !source->getFileReference(requestPath, u"signature", m_fileRefListener.get(), u"Cache None",
                                             kHighestDownloadPriority, true, nullptr, true))
        TW_LOG_ERROR(s_log, "getFileReference failed");
}

void TwDiffSyncManager::generateDelta(TwDiffSyncRequest& request) {
    const TwDsId requestPath = request.getPath();
    TW_LOG_INFO(s_log, "generating delta for request at " << requestPath << " for target file "
                                                          << versionText(request.getTarget(), request.getTargetKey()));
    std::unique_ptr<TwStorageTxn> writeTxn;
    std::unique_ptr<TwStorageTxn> readTxn;
    std::unique_ptr<TwDeltaSignature> signature;
    TwString deltaKey;
    TwString deltaClass;
    // Whatever ends the delta, its file goes with it; a linked delta stays for the upload.
    auto removeDelta = [&] {
        signature.reset();
        readTxn.reset();
        writeTxn.reset();
        if (!deltaKey.empty() && !request.getFileInfo(u"delta")) {
            try {
                TwStorageManager::instance()->remove(deltaKey);
            } catch (const TwStorageException& e) {
                TW_LOG_ERROR(s_log, "generateDelta: could not remove delta at " << deltaKey << ": " << e.getMessage());
            }
        }
    };
    try {
        fireStatusEvent(requestPath, 3);
        createDeltaFile(request, writeTxn, deltaKey, deltaClass);
        int64_t totalSize = 0;
        openBasisReadTxn(readTxn, request, totalSize);
        TwDiffSyncCodec* codec = nullptr;
        {
            Guard g(m_lock);
            codec = m_codec;
        }
        if (!codec)
            TW_THROW(s_log, TwDatastoreException(u"writeDelta: failed to instantiate delta generator"));
        signature = codec->loadSignature(TwURL(request.getSignatureInfo()->getStorageKey()));
        try {
            codec->writeDelta(*signature, readTxn->getHandle(), totalSize, writeTxn->getHandle());
        } catch (...) {
            TW_LOG_ERROR(s_log, "writeDelta: failed to invoke delta generator");
            TW_THROW(s_log, TwDatastoreException(u"writeDelta: failed to instantiate delta generator"));
        }
        if (!writeTxn->commit()) {
            TW_LOG_ERROR(s_log, "writeDelta: could not commit write txn");
            TW_THROW(s_log, TwDatastoreException(u"delta processing failed"));
        }
        readTxn.reset();
        writeTxn.reset();
        if (!request.addDelta(deltaKey))
            TW_THROW(s_log, TwDatastoreException(u"delta load failed"));
        request.setState(TwDiffSyncRequest::PATCH_PENDING);
        deleteTmpFile(request, u"signature");
        updateRequest(request);
        fireStatusEvent(requestPath, 4);
        signature.reset();
    } catch (const TwException&) {
        removeDelta();
        TW_THROW(s_log, TwDatastoreException(u"generateDelta openBasisReadTxn: target unavailable"));
    } catch (...) {
        removeDelta();
        throw;
    }
}

void TwDiffSyncManager::createDeltaFile(TwDiffSyncRequest& request, std::unique_ptr<TwStorageTxn>& writeTxn,
                                        TwString& deltaKey, TwString& deltaClass) {
    TwStorageManager* storage = TwStorageManager::instance();
    if (storage->createStorageKey(request, u"delta", m_session.get(), deltaKey, deltaClass, nullptr) != 0)
        TW_THROW(s_log, TwDatastoreException(u"createDeltaFile: could not create storage key"));
    if (storage->createWriteTxn(deltaKey, deltaClass, 0, -1, writeTxn) != 0 || !writeTxn)
        TW_THROW(s_log, TwDatastoreException(u"createDeltaFile: could not create write txn"));
}

void TwDiffSyncManager::openBasisReadTxn(std::unique_ptr<TwStorageTxn>& readTxn, TwDiffSyncRequest& request,
                                         int64_t& totalSize) {
    std::unique_ptr<TwFileGroup> target;
    TwFileInfo* info = nullptr;
    if (lookupTarget(request, target))
        info = target->getFileInfo(request.getTargetKey());
    if (!info)
        TW_THROW(s_log, TwDatastoreException(u"openBasisReadTxn: target unavailable"));
    if (TwStorageManager::instance()->createReadTxn(info->getStorageKey(), 0, readTxn) != 0 || !readTxn)
        TW_THROW(s_log, TwDatastoreException(u"openBasisReadTxn: could not open read txn for target"));
    totalSize = info->getTotalSize();
}

void TwDiffSyncManager::deleteTmpFile(TwDiffSyncRequest& request, const TwString& versionName) {
    TwFileInfo* info = request.getFileInfo(versionName);
    if (!info || !info->hasLocalCopy()) {
        TW_LOG_DEBUG2(s_log, "deleteTmpFile: file not found");
        return;
    }
    int status = 0;
    try {
        status = TwStorageManager::instance()->remove(info->getStorageKey());
    } catch (const TwException&) {
        status = -1;
    }
    if (status != 0) {
        TW_LOG_ERROR(s_log, "failed to delete signature at " << info->getStorageKey());
        return;
    }
    info->setHaveLocalCopy(false);
    info->setLocalCopyReleased(false);
    info->setLocalSize(0);
}

void TwDiffSyncManager::handleTimeout(const TwDsId& target, const TwString& targetKey, const TwDsId& requestPath) {
    Guard g(m_lock);
    const TwDsId path = versionPath(target, targetKey);
    m_timeoutTasks.erase(requestPath);
    std::unique_ptr<TwDatastoreObject> object;
    const int status = m_session->getObject(requestPath, object);
    auto* request = dynamic_cast<TwDiffSyncRequest*>(object.get());
    if (status == 0 && request) {
        TW_LOG_ERROR(s_log, "The was a timeout while doing a differential update for: " << path);
        request->setState(TwDiffSyncRequest::FAILED);
        failRequest(*request);
    } else if (status == 1) {
        TW_LOG_DEBUG2(s_log, "Differential request for " << path << "completed before timeout");
    } else if (status == 3) {
        // A temporary failure of the volume: look again after another wait.
        TW_LOG_DEBUG2(s_log, "handleTimeout: lookup of " << requestPath << " failed for now; waiting again");
        createTimeoutTask(target, targetKey, requestPath);
    } else {
        // The request cannot be read back: end it here so that the version does not stay under
        // way for the rest of the run.
        TW_LOG_ERROR(s_log, "The was a timeout while doing a differential update for: " << path);
        TwDiffSyncRequest gone(target, targetKey);
        gone.setPath(requestPath);
        failRequest(gone);
    }
}
