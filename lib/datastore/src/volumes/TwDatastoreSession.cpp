#include "TwDatastoreSession.h"

#include <algorithm>
#include <mutex>
#include <random>

#include "TwDatastoreCounter.h"
#include "TwDatastoreObject.h"
#include "TwDatastoreResponseListener.h"
#include "TwDsId.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwQuery.h"
#include "TwRecord.h"
#include "TwTaskGroup.h"
#include "TwTestOp.h"
#include "TwVolumeManager.h"

TW_LOG_CATEGORY(s_log, "datastore.datastore_session");

namespace {

using Guard = std::lock_guard<TwRecursiveMutex>;

int32_t randomRequestId() {
    static std::mutex lock;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard<std::mutex> g(lock);
    return static_cast<int32_t>(generator() & 0x7FFFFFFF);
}

// The path a call resolves: the caller's own when it is absolute (no copy), else the session's
// absolute form of it.
class AbsolutePath {
public:
    AbsolutePath(const TwDatastoreSession& session, const TwPath& path)
        : m_path(path.isAbsolute() ? &path : nullptr) {
        if (!m_path) {
            m_copy = session.makeAbsolute(path);
            m_path = &m_copy;
        }
    }
    AbsolutePath(const AbsolutePath&) = delete;
    AbsolutePath& operator=(const AbsolutePath&) = delete;
    operator const TwPath&() const { return *m_path; }

private:
    const TwPath* m_path;
    TwPath m_copy;
};

TwPath workingPath(int32_t bucket) { return TwDsIdManager::instance().getWorkingDsId(static_cast<uint32_t>(bucket)); }

}  // namespace

TwLogCategory* TwDatastoreSession::logCategory() { return s_log; }

TwDatastoreSession::TwDatastoreSession(TwThreadTaskManager* callbackTaskManager, const TwPath& basePath)
    : m_volumeManager(&TwVolumeManager::instance()), m_callbackTaskManager(callbackTaskManager), m_basePath(basePath) {}

TwDatastoreSession::TwDatastoreSession(TwVolume* fixedVolume, TwThreadTaskManager* callbackTaskManager,
                                       const TwPath& basePath)
    : m_volumeManager(&TwVolumeManager::instance()),
      m_callbackTaskManager(callbackTaskManager),
      m_basePath(basePath),
      m_fixedVolume(fixedVolume) {}

TwDatastoreSession::TwDatastoreSession(TwVolumeManager& volumeManager, TwThreadTaskManager* callbackTaskManager,
                                       const TwPath& basePath)
    : m_volumeManager(&volumeManager), m_callbackTaskManager(callbackTaskManager), m_basePath(basePath) {}

TwDatastoreSession::~TwDatastoreSession() {
    if (isOpen())
        close();
    // Stops the group when it still runs; its parked calls answer with their failure.
    m_taskGroup.reset();
}

void TwDatastoreSession::open(const TwAuthToken& token) { open(token, randomRequestId()); }

void TwDatastoreSession::open(const TwAuthToken& token, int32_t requestId) {
    Guard g(m_lock);
    // The calls parked in the previous group will not run: they answer with their failure.
    // The group goes before the token changes, so that none of its tasks reads the token while
    // it is written.
    m_taskGroup.reset();
    m_token = token;
    m_token.setRequestId(requestId);
    m_bOpen = true;
    // The group of parked calls is made when the first call must wait: most sessions never
    // park one, and a group costs its task manager's lock when it is made, started and stopped.
}

void TwDatastoreSession::close() {
    std::vector<TwQuery*> queries;
    {
        Guard g(m_lock);
        if (!m_bOpen)
            return;
        m_bOpen = false;
        queries = m_openQueries;
    }
    // Nothing is parked in a closed session's group any more; what it holds is withdrawn and
    // answered with its failure.
    if (m_taskGroup)
        m_taskGroup->stop();
    // Each query comes back through closeQuery, which drops it from the list.
    for (TwQuery* query : queries)
        query->close();
}

bool TwDatastoreSession::isOpen() {
    Guard g(m_lock);
    return m_bOpen;
}

void TwDatastoreSession::setBucketId(int32_t bucket) {
    Guard g(m_lock);
    m_bucketId.store(bucket, std::memory_order_relaxed);
}

void TwDatastoreSession::setBasePath(const TwPath& path) {
    Guard g(m_lock);
    m_basePath = path;
}

void TwDatastoreSession::setVolume(TwVolume* volume) {
    Guard g(m_lock);
    m_fixedVolume.store(volume, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// Resolution

TwVolume* TwDatastoreSession::findVolume(const TwPath& path) {
    if (TwVolume* fixed = getFixedVolume())
        return fixed;
    try {
        return m_volumeManager->getVolume(path);
    } catch (const TwException&) {
        TW_LOG_ERROR(s_log, "exception getting volume for path " << path);
        return nullptr;
    }
}

TwVolume* TwDatastoreSession::getVolume(const TwPath& path) {
    if (TwVolume* volume = findVolume(path))
        return volume;
    const int32_t bucket = path.getBucketId();
    if (bucket != -1)
        return m_volumeManager->mapBucket(bucket);
    TW_LOG_ERROR(s_log, "getVolume: dsid " << path << " does not resolve to a valid bucket");
    return nullptr;
}

TwVolume* TwDatastoreSession::getVolumeById(int32_t volumeId) {
    if (TwVolume* fixed = getFixedVolume())
        return fixed;
    return m_volumeManager->getVolumeById(volumeId);
}

TwVolume* TwDatastoreSession::requireVolume(const TwPath& path) {
    TwVolume* volume = getVolume(path);
    if (!volume)
        TW_THROW(s_log, TwDatastoreException(u"volume not found"));
    return volume;
}

TwPath TwDatastoreSession::makeAbsolute(const TwPath& path) const {
    // Without a base path a relative path stays as it is (joining would root it at "/").
    if (path.isAbsolute() || m_basePath.isEmpty())
        return path;
    TwPath result = m_basePath;
    result.append(path);
    return result;
}

TwPath TwDatastoreSession::resolveRecordPath(TwRecord& record) const {
    bool found = false;
    TwPath path = TwDatastoreObject::pathOf(record, &found);
    if (path.getText().empty()) {
        path = m_basePath;
        TwDatastoreObject::setPathOf(record, TwDsId(path));
    }
    return path;
}

// ---------------------------------------------------------------------------------------------
// Blocking record operations

int TwDatastoreSession::getRecord(const TwPath& path, std::unique_ptr<TwRecord>& out) {
    const AbsolutePath absolute(*this, path);
    try {
        return requireVolume(absolute)->getRecord(m_token, absolute, out);
    } catch (const TwException&) {
        TW_LOG_ERROR(s_log, "Volume Exception caught in session");
        return 3;
    }
}

int TwDatastoreSession::getObject(const TwPath& path, std::unique_ptr<TwDatastoreObject>& out) {
    std::unique_ptr<TwRecord> record;
    const int status = getRecord(path, record);
    if (status != 0)
        return status;
    try {
        std::unique_ptr<TwDatastoreObject> object = TwDatastoreObject::createFromOwnedRecord(std::move(record));
        if (!object)
            return 3;
        out = std::move(object);
    } catch (...) {
        TW_LOG_ERROR(s_log, "exception loading record");
        return 3;
    }
    return 0;
}

int TwDatastoreSession::saveRecord(TwRecord& record, uint32_t flags) {
    try {
        return requireVolume(resolveRecordPath(record))->saveRecord(m_token, record, flags);
    } catch (const TwException&) {
        TW_LOG_ERROR(s_log, "Volume Exception caught in session");
        return 3;
    }
}

int TwDatastoreSession::saveObject(TwDatastoreObject& object, uint32_t flags) {
    TwRecord* record = object.getRecord(true);
    const int status = saveRecord(*record, flags);
    if (status != 0)
        return status;
    try {
        object.load(*record);
    } catch (...) {
        TW_LOG_ERROR(s_log, "record load failed");
        return 3;
    }
    return 0;
}

int TwDatastoreSession::saveRecords(int32_t bucket, const std::vector<TwRecord*>& records, size_t start,
                                    size_t count, uint32_t flags, TwVolume::SaveFailures& failures,
                                    TwString& errorText) {
    if (records.empty() || !records.front()) {
        TW_LOG_ERROR(s_log, "saveRecords: empty record vector");
        return 3;
    }
    try {
        TwVolume* volume = requireVolume(resolveRecordPath(*records.front()));
        return volume->saveRecords(m_token, bucket, records, start, count, flags, failures, errorText);
    } catch (const TwException&) {
        TW_LOG_ERROR(s_log, "Volume Exception caught in session");
        return 3;
    }
}

int TwDatastoreSession::removeRecord(const TwPath& path, uint32_t flags, uint32_t deletionFlags) {
    const AbsolutePath absolute(*this, path);
    try {
        return requireVolume(absolute)->removeRecord(m_token, absolute, flags, deletionFlags);
    } catch (const TwException&) {
        TW_LOG_ERROR(s_log, "Volume Exception caught in session");
        return 3;
    }
}

int TwDatastoreSession::incrCounter(const TwPath& path, uint64_t initVal, uint64_t incrAmnt,
                                    std::unique_ptr<TwDatastoreCounter>& out) {
    const AbsolutePath absolute(*this, path);
    try {
        return requireVolume(absolute)->incrCounter(m_token, absolute, initVal, incrAmnt, out);
    } catch (const TwException&) {
        TW_LOG_ERROR(s_log, "Volume Exception caught in session");
        return 3;
    }
}

int TwDatastoreSession::incrCounterIfEqual(const TwPath& path, uint64_t initVal, uint64_t ifEqualVal,
                                           uint64_t incrAmnt, std::unique_ptr<TwDatastoreCounter>& out) {
    const AbsolutePath absolute(*this, path);
    try {
        return requireVolume(absolute)->incrCounterIfEqual(m_token, absolute, initVal, ifEqualVal, incrAmnt, out);
    } catch (const TwException&) {
        TW_LOG_ERROR(s_log, "Volume Exception caught in session");
        return 3;
    }
}

int TwDatastoreSession::reserveDsId(int32_t& bucket, TwDsId& out) {
    try {
        return requireVolume(workingPath(bucket))->reserveDsId(m_token, bucket, out);
    } catch (const TwException&) {
        TW_LOG_ERROR(s_log, "Volume Exception caught in session");
        return 3;
    }
}

int64_t TwDatastoreSession::getBucketChangeId(int32_t bucket) {
    try {
        TwVolume* volume = getVolume(workingPath(bucket));
        if (!volume)
            return 0;
        return volume->getBucketChangeId(m_token, bucket);
    } catch (const TwException& e) {
        TW_LOG_ERROR(s_log, "getBucketChangeId: caught volume exception " << e.getMessage());
        return 0;
    }
}

int TwDatastoreSession::getObjectWithTest(const TwObjectType& type, std::unique_ptr<TwTestOp> test,
                                          const TwPath& path, std::unique_ptr<TwDatastoreObject>& out) {
    const AbsolutePath absolute(*this, path);
    try {
        return requireVolume(absolute)->getObjectWithTest(m_token, type, std::move(test), absolute, out);
    } catch (const TwException&) {
        TW_LOG_ERROR(s_log, "Volume Exception caught in session");
        return 3;
    }
}

// ---------------------------------------------------------------------------------------------
// Parked calls

namespace {

class GetObjectBucketMapTask : public TwVolumeLookupTask {
public:
    GetObjectBucketMapTask(TwDatastoreSession* session, const TwPath& path, TwDatastoreResponseListener* listener,
                           std::unique_ptr<TwPendingResponseRef> hold)
        : TwVolumeLookupTask(Kind::GET, session, path.getBucketId(), listener, std::move(hold)), m_path(path) {}
    void operation(TwVolume* volume) override { m_session->issueGetRecord(volume, m_path, m_listener); }

private:
    TwPath m_path;
};

class SaveObjectBucketMapTask : public TwVolumeLookupTask {
public:
    SaveObjectBucketMapTask(TwDatastoreSession* session, const TwPath& path, const TwRecord& record, uint32_t flags,
                            TwDatastoreResponseListener* listener, std::unique_ptr<TwPendingResponseRef> hold)
        : TwVolumeLookupTask(Kind::SAVE, session, path.getBucketId(), listener, std::move(hold)),
          m_record(std::make_unique<TwRecord>(record)),
          m_flags(flags) {}
    void operation(TwVolume* volume) override { m_session->issueSaveRecord(volume, *m_record, m_listener, m_flags); }

private:
    std::unique_ptr<TwRecord> m_record;
    uint32_t m_flags;
};

class RemoveObjectBucketMapTask : public TwVolumeLookupTask {
public:
    RemoveObjectBucketMapTask(TwDatastoreSession* session, const TwPath& path, uint32_t flags, uint32_t deletionFlags,
                              TwDatastoreResponseListener* listener, std::unique_ptr<TwPendingResponseRef> hold)
        : TwVolumeLookupTask(Kind::REMOVE, session, path.getBucketId(), listener, std::move(hold)),
          m_path(path),
          m_flags(flags),
          m_deletionFlags(deletionFlags) {}
    void operation(TwVolume* volume) override {
        m_session->issueRemoveRecord(volume, m_path, m_listener, m_flags, m_deletionFlags);
    }

private:
    TwPath m_path;
    uint32_t m_flags;
    uint32_t m_deletionFlags;
};

class IncrCounterBucketMapTask : public TwVolumeLookupTask {
public:
    IncrCounterBucketMapTask(TwDatastoreSession* session, const TwPath& path, uint64_t initVal, uint64_t incrAmnt,
                             TwDatastoreResponseListener* listener, std::unique_ptr<TwPendingResponseRef> hold)
        : TwVolumeLookupTask(Kind::INCR, session, path.getBucketId(), listener, std::move(hold)),
          m_path(path),
          m_initVal(initVal),
          m_incrAmnt(incrAmnt) {}
    void operation(TwVolume* volume) override {
        m_session->issueIncrCounter(volume, m_path, m_initVal, m_incrAmnt, m_listener);
    }

private:
    TwPath m_path;
    uint64_t m_initVal;
    uint64_t m_incrAmnt;
};

class IncrCounterIfEqualBucketMapTask : public TwVolumeLookupTask {
public:
    IncrCounterIfEqualBucketMapTask(TwDatastoreSession* session, const TwPath& path, uint64_t initVal,
                                    uint64_t ifEqualVal, uint64_t incrAmnt, TwDatastoreResponseListener* listener,
                                    std::unique_ptr<TwPendingResponseRef> hold)
        : TwVolumeLookupTask(Kind::INCR_IF_EQUAL, session, path.getBucketId(), listener, std::move(hold)),
          m_path(path),
          m_initVal(initVal),
          m_ifEqualVal(ifEqualVal),
          m_incrAmnt(incrAmnt) {}
    void operation(TwVolume* volume) override {
        m_session->issueIncrCounterIfEqual(volume, m_path, m_initVal, m_ifEqualVal, m_incrAmnt, m_listener);
    }

private:
    TwPath m_path;
    uint64_t m_initVal;
    uint64_t m_ifEqualVal;
    uint64_t m_incrAmnt;
};

class GetBucketChangeIdBucketMapTask : public TwVolumeLookupTask {
public:
    GetBucketChangeIdBucketMapTask(TwDatastoreSession* session, int32_t bucket, TwDatastoreResponseListener* listener,
                                   std::unique_ptr<TwPendingResponseRef> hold)
        : TwVolumeLookupTask(Kind::BUCKET_CHID, session, bucket, listener, std::move(hold)) {}
    void operation(TwVolume* volume) override { m_session->issueGetBucketChangeId(volume, m_bucketId, m_listener); }
};

void logScheduling(const TwPath& path) {
    TW_LOG_DEBUG2(s_log, "volume not mapped for path " << path << " - scheduling async lookup");
}

}  // namespace

TwVolumeLookupTaskMgr::TwVolumeLookupTaskMgr() : TwThreadTaskManager(u"TwVolumeLookupTaskMgr") {
    setNumThreads(1);
    start();
}

TwVolumeLookupTaskMgr::~TwVolumeLookupTaskMgr() { stop(); }

TwVolumeLookupTaskMgr* TwVolumeLookupTaskMgr::instance() {
    static TwVolumeLookupTaskMgr s_instance;
    return &s_instance;
}

TwVolumeLookupTask::TwVolumeLookupTask(Kind kind, TwDatastoreSession* session, int32_t bucket,
                                       TwDatastoreResponseListener* listener,
                                       std::unique_ptr<TwPendingResponseRef> hold)
    : TwTask(0, TwVolumeLookupTaskMgr::instance()),
      m_session(session),
      m_listener(listener),
      m_bucketId(bucket),
      m_kind(kind),
      m_hold(std::move(hold)) {}

TwVolumeLookupTask::~TwVolumeLookupTask() {
    if (!m_bRan.load(std::memory_order_acquire) && m_listener) {
        // Withdrawn before it ran (the session was closed, reopened or destroyed) or never
        // parked (the session was not open): the caller still hears of its call.
        TW_LOG_DEBUG2(s_log, "lookup of bucket " << static_cast<uint32_t>(m_bucketId)
                                                 << " dropped: answering with the failure result");
        switch (m_kind) {
            case Kind::GET:
                m_listener->postGetResponse(nullptr, 3);
                break;
            case Kind::SAVE:
                m_listener->postSaveResponse(nullptr, 3);
                break;
            case Kind::REMOVE:
                m_listener->postRemoveResponse(nullptr, 3);
                break;
            case Kind::INCR:
                m_listener->postIncrResponse(nullptr, 3);
                break;
            case Kind::INCR_IF_EQUAL:
                m_listener->postIncrCounterIfEqualResponse(nullptr, 3);
                break;
            case Kind::BUCKET_CHID:
                m_listener->postBucketChidResponse(static_cast<uint32_t>(m_bucketId), 0);
                break;
        }
    }
    m_hold.reset();
}

void TwVolumeLookupTask::execute() {
    m_bRan.store(true, std::memory_order_release);
    TW_LOG_DEBUG2(s_log, "TwVolumeLookupTask::execute (),  bucket " << static_cast<uint32_t>(m_bucketId));
    TwVolume* volume = m_session->getVolumeManager().mapBucket(m_bucketId);
    TW_LOG_DEBUG2(s_log, "TwVolumeLookupTask: bucket " << static_cast<uint32_t>(m_bucketId) << " maps to volume "
                                                       << static_cast<const void*>(volume));
    operation(volume);
    m_hold.reset();
}

void TwDatastoreSession::park(std::unique_ptr<TwVolumeLookupTask> task) {
    Guard g(m_lock);
    if (!m_bOpen) {
        TW_LOG_ERROR(s_log, "session not open: the call for bucket " << task->getBucketId()
                                                                     << " cannot wait for its volume and fails");
        return;  // the task answers with the failure result as it goes
    }
    if (!m_taskGroup) {
        m_taskGroup = std::make_unique<TwTaskGroup>(true, false, TwVolumeLookupTaskMgr::instance());
        m_taskGroup->start();
    }
    m_taskGroup->schedule(task.release());
}

void TwDatastoreSession::getRecordAsync(const TwPath& path, TwDatastoreResponseListener* listener) {
    auto hold = std::make_unique<TwPendingResponseRef>(listener);
    const AbsolutePath absolute(*this, path);
    if (TwVolume* volume = findVolume(absolute)) {
        issueGetRecord(volume, absolute, listener);
        return;
    }
    logScheduling(absolute);
    park(std::make_unique<GetObjectBucketMapTask>(this, absolute, listener, std::move(hold)));
}

void TwDatastoreSession::saveRecordAsync(TwRecord& record, TwDatastoreResponseListener* listener, uint32_t flags) {
    auto hold = std::make_unique<TwPendingResponseRef>(listener);
    const TwPath path = resolveRecordPath(record);
    if (TwVolume* volume = findVolume(path)) {
        issueSaveRecord(volume, record, listener, flags);
        return;
    }
    logScheduling(path);
    park(std::make_unique<SaveObjectBucketMapTask>(this, path, record, flags, listener, std::move(hold)));
}

void TwDatastoreSession::saveRecordAsync(TwDatastoreObject& object, TwDatastoreResponseListener* listener,
                                         uint32_t flags) {
    saveRecordAsync(*object.getRecord(true), listener, flags);
}

void TwDatastoreSession::removeRecordAsync(const TwPath& path, TwDatastoreResponseListener* listener, uint32_t flags,
                                           uint32_t deletionFlags) {
    auto hold = std::make_unique<TwPendingResponseRef>(listener);
    const AbsolutePath absolute(*this, path);
    if (TwVolume* volume = findVolume(absolute)) {
        issueRemoveRecord(volume, absolute, listener, flags, deletionFlags);
        return;
    }
    logScheduling(absolute);
    park(std::make_unique<RemoveObjectBucketMapTask>(this, absolute, flags, deletionFlags, listener, std::move(hold)));
}

void TwDatastoreSession::incrCounterAsync(const TwPath& path, uint64_t initVal, uint64_t incrAmnt,
                                          TwDatastoreResponseListener* listener) {
    auto hold = std::make_unique<TwPendingResponseRef>(listener);
    const AbsolutePath absolute(*this, path);
    if (TwVolume* volume = findVolume(absolute)) {
        issueIncrCounter(volume, absolute, initVal, incrAmnt, listener);
        return;
    }
    logScheduling(absolute);
    park(std::make_unique<IncrCounterBucketMapTask>(this, absolute, initVal, incrAmnt, listener, std::move(hold)));
}

void TwDatastoreSession::incrCounterIfEqualAsync(const TwPath& path, uint64_t initVal, uint64_t ifEqualVal,
                                                 uint64_t incrAmnt, TwDatastoreResponseListener* listener) {
    auto hold = std::make_unique<TwPendingResponseRef>(listener);
    const AbsolutePath absolute(*this, path);
    if (TwVolume* volume = findVolume(absolute)) {
        issueIncrCounterIfEqual(volume, absolute, initVal, ifEqualVal, incrAmnt, listener);
        return;
    }
    logScheduling(absolute);
    park(std::make_unique<IncrCounterIfEqualBucketMapTask>(this, absolute, initVal, ifEqualVal, incrAmnt, listener,
                                                           std::move(hold)));
}

void TwDatastoreSession::getBucketChangeIdAsync(int32_t bucket, TwDatastoreResponseListener* listener) {
    auto hold = std::make_unique<TwPendingResponseRef>(listener);
    if (TwVolume* volume = findVolume(workingPath(bucket))) {
        issueGetBucketChangeId(volume, bucket, listener);
        return;
    }
    TW_LOG_DEBUG2(s_log, "volume not mapped for bucket " << bucket << " - scheduling async lookup");
    park(std::make_unique<GetBucketChangeIdBucketMapTask>(this, bucket, listener, std::move(hold)));
}

// ---------------------------------------------------------------------------------------------
// Issuing asynchronous calls

void TwDatastoreSession::issueGetRecord(TwVolume* volume, const TwPath& path, TwDatastoreResponseListener* listener) {
    if (listener)
        listener->setVolume(volume);
    try {
        if (!volume)
            TW_THROW(s_log, TwDatastoreException(u"volume not found"));
        volume->getRecord(m_token, path, listener);
    } catch (const TwException&) {
        TW_LOG_ERROR(s_log, "Volume Exception caught in session");
        if (listener)
            listener->postGetResponse(nullptr, 3);
    }
}

void TwDatastoreSession::issueSaveRecord(TwVolume* volume, const TwRecord& record,
                                         TwDatastoreResponseListener* listener, uint32_t flags) {
    if (listener)
        listener->setVolume(volume);
    try {
        if (!volume)
            TW_THROW(s_log, TwDatastoreException(u"volume not found"));
        volume->saveRecord(m_token, record, listener, flags);
    } catch (const TwException&) {
        TW_LOG_ERROR(s_log, "Volume Exception caught in session");
        if (listener)
            listener->postSaveResponse(nullptr, 3);
    }
}

void TwDatastoreSession::issueRemoveRecord(TwVolume* volume, const TwPath& path,
                                           TwDatastoreResponseListener* listener, uint32_t flags,
                                           uint32_t deletionFlags) {
    if (listener)
        listener->setVolume(volume);
    try {
        if (!volume)
            TW_THROW(s_log, TwDatastoreException(u"volume not found"));
        volume->removeRecord(m_token, path, listener, flags, deletionFlags);
    } catch (const TwException&) {
        TW_LOG_ERROR(s_log, "Volume Exception caught in session");
        if (listener)
            listener->postRemoveResponse(nullptr, 3);
    }
}

void TwDatastoreSession::issueIncrCounter(TwVolume* volume, const TwPath& path, uint64_t initVal, uint64_t incrAmnt,
                                          TwDatastoreResponseListener* listener) {
    if (listener)
        listener->setVolume(volume);
    bool failed = !volume;
    if (volume) {
        try {
            volume->incrCounter(m_token, path, initVal, incrAmnt, listener);
        } catch (...) {
            TW_LOG_ERROR(s_log, "exception caught executing incrCounter");
            failed = true;
        }
    }
    if (failed && listener)
        listener->postIncrResponse(nullptr, 3);
}

void TwDatastoreSession::issueIncrCounterIfEqual(TwVolume* volume, const TwPath& path, uint64_t initVal,
                                                 uint64_t ifEqualVal, uint64_t incrAmnt,
                                                 TwDatastoreResponseListener* listener) {
    if (listener)
        listener->setVolume(volume);
    bool failed = !volume;
    if (volume) {
        try {
            volume->incrCounterIfEqual(m_token, path, initVal, ifEqualVal, incrAmnt, listener);
        } catch (...) {
            TW_LOG_ERROR(s_log, "exception caught executing incrCounterIfEqual");
            failed = true;
        }
    }
    if (failed && listener)
        listener->postIncrCounterIfEqualResponse(nullptr, 3);
}

void TwDatastoreSession::issueGetBucketChangeId(TwVolume* volume, int32_t bucket,
                                                TwDatastoreResponseListener* listener) {
    if (listener)
        listener->setVolume(volume);
    bool failed = !volume;
    if (volume) {
        try {
            volume->getBucketChangeId(m_token, bucket, listener);
        } catch (...) {
            TW_LOG_ERROR(s_log, "exception caught executing getBucketChangeId");
            failed = true;
        }
    }
    if (failed && listener)
        listener->postBucketChidResponse(static_cast<uint32_t>(bucket), 0);
}

// ---------------------------------------------------------------------------------------------
// Queries

namespace {

// The resolved path names the datastore root or a bucket: the volume may run the query.
bool isRunnablePath(const TwPath& path) { return path.getText() == u"/" || path.getBucketId() != -1; }

}  // namespace

TwPath TwDatastoreSession::resolveQueryPath(TwQuery& query) {
    const TwPath path = query.getPath();
    const TwPath resolved = path.isEmpty() ? m_basePath : makeAbsolute(path);
    query.setPathUnchecked(resolved);
    if (!isRunnablePath(resolved))
        TW_LOG_ERROR(s_log, "query \"" << query.getName() << "\" on invalid bucket id at path \"" << resolved << "\"");
    return resolved;
}

int TwDatastoreSession::openQuery(TwQuery& query) {
    Guard g(m_lock);
    if (!m_bOpen) {
        TW_LOG_ERROR(s_log, "openQuery: session not open");
        return 3;
    }
    const TwPath path = resolveQueryPath(query);
    if (!isRunnablePath(path))
        return 3;
    int status;
    try {
        status = requireVolume(path)->openQuery(m_token, query);
    } catch (const TwException&) {
        TW_LOG_ERROR(s_log, "Volume Exception caught in session");
        status = 3;
    }
    if (status == 0)
        m_openQueries.push_back(&query);
    else
        TW_LOG_ERROR(s_log, "Open query failed with status " << status);
    return status;
}

int TwDatastoreSession::closeQuery(TwQuery& query) { return endQuery(query, &TwVolume::closeQuery); }

int TwDatastoreSession::stopQuery(TwQuery& query) { return endQuery(query, &TwVolume::stopQuery); }

int TwDatastoreSession::endQuery(TwQuery& query, int (TwVolume::*end)(const TwAuthToken&, TwQuery&)) {
    Guard g(m_lock);
    int status = 3;
    try {
        if (TwVolume* volume = getVolume(query.getPath()))
            status = (volume->*end)(m_token, query);
        else
            TW_LOG_DEBUG2(s_log, "Volume closed before session.");
    } catch (const TwException&) {
        TW_LOG_ERROR(s_log, "Volume Exception caught in session");
    }
    auto it = std::find(m_openQueries.begin(), m_openQueries.end(), &query);
    if (it != m_openQueries.end())
        m_openQueries.erase(it);
    return status;
}

int TwDatastoreSession::executeQuery(TwQuery& query) { return runQuery(query, &TwVolume::executeQuery); }

int TwDatastoreSession::executeQueryAsync(TwQuery& query) { return runQuery(query, &TwVolume::executeQueryAsync); }

int TwDatastoreSession::runQuery(TwQuery& query, int (TwVolume::*run)(const TwAuthToken&, TwQuery&)) {
    const TwPath path = resolveQueryPath(query);
    if (!isRunnablePath(path))
        return 3;
    try {
        return (requireVolume(path)->*run)(m_token, query);
    } catch (const TwException&) {
        TW_LOG_ERROR(s_log, "Volume Exception caught in session");
        return 3;
    }
}

int TwDatastoreSession::getQueryResultCount(TwQuery& query, int64_t& count) {
    const TwPath path = resolveQueryPath(query);
    try {
        return requireVolume(path)->getQueryResultCount(m_token, query, count);
    } catch (const TwException&) {
        TW_LOG_ERROR(s_log, "Volume Exception caught in session");
        return 3;
    }
}

std::vector<TwQuery*> TwDatastoreSession::getOpenQueries() {
    Guard g(m_lock);
    return m_openQueries;
}
