// The local volume's life: construction, configuration, open with its volume info record and
// change-id window, close and destruction.
#include "TwLocalVolume.h"
#include "TwOrphanManager.h"
#include "TwVolumeIdSource.h"

#include <algorithm>
#include <string>

#include "TwBucketAccessCache.h"
#include "TwBucketQueryList.h"
#include "TwDatabase.h"
#include "TwDatastoreLoginInfo.h"
#include "TwDsId.h"
#include "TwException.h"
#include "TwFatalEvent.h"
#include "TwLocalVolumeInfo.h"
#include "TwLog.h"
#include "TwLoginManager.h"
#include "TwMemDatabase.h"
#include "TwMembershipCache.h"
#include "TwRecord.h"
#include "TwTaskGroup.h"
#include "TwVolumeServerThreadPool.h"

TW_LOG_CATEGORY(s_log, "datastore.local_volume");
TW_LOG_CATEGORY(s_perf, "perf.datastore.local_volume");

namespace {
template <class T>
TwString num(T value) {
    return fromUtf8(std::to_string(value));
}
}  // namespace

TwLocalVolume::TwLocalVolume()
    : m_membershipCache(std::make_unique<TwMembershipCache>()), m_taskManager(u"TwLocalVolume TwThreadTaskManager") {}

void TwLocalVolume::addPruningCallback(const TwObjectType& type,
                                       std::unique_ptr<TwPostConflictResolutionCallback> callback) {
    m_pruneCallbacks.emplace_back(type, std::move(callback));
}

void TwLocalVolume::addFileFilterCallback(const TwObjectType& type,
                                          std::unique_ptr<TwPreConflictResolutionCallback> callback) {
    m_fileFilterCallbacks.emplace_back(type, std::move(callback));
}

bool TwLocalVolume::runPruningCallbacks(TwRecord& record, const TwAuthToken& token, bool isNew) {
    bool changed = false;
    for (const auto& entry : m_pruneCallbacks)
        if (record.getObjectType().isA(entry.first))
            changed = entry.second->run(record, this, token, m_pTaskGroup.get(), isNew) || changed;
    return changed;
}

TwTimeValue TwLocalVolume::retryDelay(int32_t failures) {
    const int64_t maxSeconds = 300;
    int64_t seconds = 1;
    for (int32_t i = 1; i < failures && seconds < maxSeconds; ++i)
        seconds *= 2;
    return TwTimeValue(std::min(seconds, maxSeconds), 0);
}

void TwLocalVolume::retryLater(std::function<bool()> attempt, const TwString& description, int32_t failures) {
    std::lock_guard<std::mutex> retries(m_retryLock);
    if (!m_retriesOpen || !m_pRetryGroup) {
        TW_LOG_ERROR(s_log, "volume closed; giving up " << description << " after " << failures << " failed attempts");
        return;
    }
    const TwTimeValue delay = retryDelay(failures);
    TW_LOG_INFO(s_log, "retrying " << description << " in " << delay.sec << " s (failed attempts: " << failures
                                   << ")");
    m_pRetryGroup->execute(
        [this, attempt, description, failures]() {
            if (!attempt())
                retryLater(attempt, description, failures + 1);
        },
        0, delay);
}

void TwLocalVolume::runFileFilterCallbacks(TwRecord& incoming, const TwRecord& stored) {
    for (const auto& entry : m_fileFilterCallbacks)
        if (incoming.getObjectType().isA(entry.first))
            entry.second->run(incoming, stored);
}

TwLocalVolume::~TwLocalVolume() {
    m_pruneCallbacks.clear();
    m_fileFilterCallbacks.clear();
    try {
        close();
    } catch (const TwException& e) {
        TW_LOG_ERROR(s_log, "close failed while destroying the volume: " << e);
    }
    m_pOrphanManager.reset();
    m_pBucketAccessCache.reset();
    m_pRetryGroup.reset();
    m_pTaskGroup.reset();
    m_pVolumeInfo.reset();
    m_membershipCache.reset();
    m_bucketQueries.clear();
    m_pDatabase.reset();
}

bool TwLocalVolume::isPersistent() {
    std::shared_lock<TwRwThreadMutex> lock(m_volumeLock);
    return dynamic_cast<TwMemDatabase*>(m_pDatabase.get()) == nullptr;
}

uint64_t TwLocalVolume::getVolumeId() {
    std::shared_lock<TwRwThreadMutex> lock(m_volumeLock);
    return static_cast<uint32_t>(m_volumeId);
}

void TwLocalVolume::removeDsResponseListener(TwDatastoreResponseListener*) {}

void TwLocalVolume::setDatabase(std::unique_ptr<TwDatabase> database) {
    std::unique_lock<TwRwThreadMutex> lock(m_volumeLock);
    if (database.get() != m_pDatabase.get())
        m_pDatabase = std::move(database);
}

void TwLocalVolume::setVolumeId(int32_t volumeId) {
    std::unique_lock<TwRwThreadMutex> lock(m_volumeLock);
    m_volumeId = volumeId;
}

bool TwLocalVolume::open() {
    TW_LOG_DEBUG1(s_perf, "open");
    const int32_t configuredId = m_volumeId;
    std::unique_lock<TwRwThreadMutex> lock(m_volumeLock);
    bool databaseOpened = false;
    try {
        if (!m_pDatabase)
            TW_THROW(s_log, TwVolumeException(u"no database"));
        m_taskManager.setNumThreads(1);
        m_taskManager.start();
        if (m_bServer)
            m_pDatabase->setServerMode();
        reportPlatformDependency(u"database", false);
        m_pDatabase->open();
        databaseOpened = true;
        reportPlatformDependency(u"database", true);

        initVolumeInfo();
        m_bOpen = true;
        m_membershipCache->open(static_cast<uint32_t>(m_volumeId), *m_pDatabase,
                                static_cast<uint32_t>(m_cacheSizeKb), static_cast<uint32_t>(m_membershipsThreshold));
        if (m_bServer) {
            m_pBucketAccessCache = std::make_unique<TwBucketAccessCache>(*m_pDatabase);
            // Work that saves hand off (the removal requests of pruned versions) runs one task
            // at a time on the volume server pool, as do its delayed retries beside it.
            TwThreadTaskManager* pool = TwVolumeServerThreadPool::instance();
            m_pTaskGroup = std::make_unique<TwTaskGroup>(true, true, pool);
            m_pTaskGroup->start();
            m_searchProcessor.setVolumeId(static_cast<uint32_t>(m_volumeId));
            m_pRetryGroup = std::make_unique<TwTaskGroup>(true, false, pool);
            m_pRetryGroup->start();
            std::lock_guard<std::mutex> retries(m_retryLock);
            m_retriesOpen = true;
        }
    } catch (const TwException& e) {
        TW_LOG_ERROR(s_log, "error opening volume");
        // The volume goes back to what it was before open: nothing of the attempt was
        // committed, and the database and the worker are closed again.
        m_bOpen = false;
        m_volumeId = configuredId;
        m_pVolumeInfo.reset();
        if (databaseOpened)
            m_pDatabase->close();
        {
            std::lock_guard<std::mutex> retries(m_retryLock);
            m_retriesOpen = false;
        }
        m_pRetryGroup.reset();
        m_pTaskGroup.reset();
        m_taskManager.stop();
        if (m_bServer)
            reportFatalPlatformEvent(u"volume", u"volume open failed");
        throw;
    }
    const bool hasId = m_volumeId != 0;
    if (m_bServer && !m_pOrphanManager)
        m_pOrphanManager = std::make_unique<TwOrphanManager>(*this);
    lock.unlock();
    // Started without the volume lock: its first run reads the stored work items.
    if (m_pOrphanManager)
        m_pOrphanManager->start();
    TW_LOG_DEBUG1(s_perf, "~open");
    return hasId;
}

bool TwLocalVolume::initVolumeInfo() {
    std::unique_ptr<TwTxn> txn;
    if (!startTxn(txn))
        TW_THROW(s_log, TwVolumeException(u"start txn failed"));
    const TwDsId infoId = TwDsIdManager::instance().getVolInfoDsId();
    std::unique_ptr<TwDatastoreObject> object;
    const int status = readObject(infoId, object, txn.get());
    if (status != 0 && status != 1)
        TW_THROW(s_log, TwVolumeException(u"vol info lookup failed with status " + num(status)));

    bool bootstrapped = false;
    if (status == 0) {
        validateVolumeInfo(std::move(object));
    } else {
        const bool idFromServer = m_volumeId == 0;
        initNewVolumeInfo();
        if (m_volumeId == 0)
            return false;  // the transaction is dropped uncommitted: nothing is saved
        bootstrapped = idFromServer;
        if (!m_bServer) {
            TwLoginInfo login;
            if (!TwLoginManager::instance().getLoginInfo(login, 0, false, kTwServiceLoginDomain))
                TW_THROW(s_log, TwVolumeException(
                                    u"If we just bootstrapped the volume, we should have a login info, but we don't."));
            TwDatastoreLoginInfo loginRecord(login);
            loginRecord.setPath(TwDsIdManager::instance().getLoginInfoDsId());
            if (saveToDb(loginRecord.getPath(), *loginRecord.getRecord(true), txn.get()) != 0)
                TW_THROW(s_log, TwVolumeException(u"could not save login info"));
            TW_LOG_INFO(s_log, "Saved login info to local volume after volume bootstrap.");
        }
    }
    saveVolumeInfo(txn.get());
    if (txn->commit() != 0)
        TW_THROW(s_log, TwVolumeException(u"commit txn failed"));
    return bootstrapped;
}

void TwLocalVolume::initNewVolumeInfo() {
    TW_LOG_INFO(s_log, "initializing new volume info");
    m_pVolumeInfo = std::make_unique<TwLocalVolumeInfo>();
    m_pVolumeInfo->setCurrentChid(0);
    if (m_volumeId == 0) {
        if (m_bServer)
            TW_THROW(s_log, TwVolumeException(u"volume id not set"));
        // A client volume without a configured id asks the bootstrap server for one, which
        // needs the volume bootstrap channel; without it the volume cannot be opened.
        std::unique_ptr<TwVolumeIdSource> fresh = TwVolumeIdSource::create();
        if (!fresh)
            TW_THROW(s_log, TwVolumeException(u"volume id not set and no volume bootstrap channel to obtain one"));
        TwVolumeIdSource* source;
        {
            std::lock_guard<std::mutex> g(m_idSourceLock);
            m_pIdSource = std::move(fresh);  // a previous source goes
            source = m_pIdSource.get();
        }
        m_volumeId = source->getNewVolumeId();
        if (m_volumeId == 0)
            return;  // stopped before an id came: nothing is saved
    }
    m_pVolumeInfo->setVolumeId(static_cast<uint32_t>(m_volumeId));
    m_pVolumeInfo->setSavedChid(10000);
    m_pVolumeInfo->setSchema(SCHEMA_VERSION);
    m_pVolumeInfo->setPath(TwDsIdManager::instance().getVolInfoDsId());
}

void TwLocalVolume::validateVolumeInfo(std::unique_ptr<TwDatastoreObject> object) {
    auto* info = dynamic_cast<TwLocalVolumeInfo*>(object.get());
    if (!info)
        TW_THROW(s_log, TwVolumeException(u"invalid or corrupt vol info"));
    object.release();
    m_pVolumeInfo.reset(info);
    if (info->getSavedChid() == 0 || info->getVolumeId() == 0)
        TW_THROW(s_log, TwVolumeException(u"invalid or corrupt vol info"));
    const uint64_t stored = info->getVolumeId();
    if (m_volumeId != 0 && static_cast<uint64_t>(static_cast<uint32_t>(m_volumeId)) != stored)
        TW_THROW(s_log, TwVolumeException(u"configured volume id " + num(m_volumeId) +
                                          u" does not match retrieved id " + num(stored)));
    m_volumeId = static_cast<int32_t>(stored);
    if (info->getSchema() != SCHEMA_VERSION) {
        // Stored records of another schema cannot be read safely: the open fails and the caller
        // reports it; nothing on disk changes.
        const TwString text = u"Database schema " + num(info->getSchema()) + u" not compatible with app schema " +
                              num(int32_t(SCHEMA_VERSION)) + u" - delete databases and re-start";
        TW_LOG_ERROR(s_log, text);
        TW_THROW(s_log, TwVolumeException(text));
    }
    TW_LOG_INFO(s_log, "retrieved vol info with vid=" << stored << ", schema=" << info->getSchema()
                                                      << ", and chid=" << info->getSavedChid());
}

void TwLocalVolume::saveVolumeInfo(TwTxn* txn) {
    const int64_t next = (m_pVolumeInfo->getSavedChid() / CHID_WINDOW + 1) * CHID_WINDOW;
    {
        std::unique_lock<TwRwThreadMutex> chid(m_chidLock);
        m_pVolumeInfo->setCurrentChid(next);
        m_pVolumeInfo->setSavedChid(next + CHID_WINDOW);
    }
    if (saveToDb(m_pVolumeInfo->getPath(), *m_pVolumeInfo->getRecord(true), txn) != 0)
        TW_THROW(s_log, TwVolumeException(u"could not save info"));
}

void TwLocalVolume::close() {
    {
        // A bootstrap still waiting for an id ends first: it holds the volume lock.
        std::lock_guard<std::mutex> g(m_idSourceLock);
        if (m_pIdSource)
            m_pIdSource->stop();
    }
    // Before the volume lock: a running orphan update or handed-off save holds that lock
    // shared, and stopping waits for it. The handed-off saves still due run first.
    if (m_pOrphanManager)
        m_pOrphanManager->stop();
    // Retries wait for delays of up to minutes: they are dropped, not waited for. A running one
    // finishes first; one that fails then finds retries closed.
    {
        std::lock_guard<std::mutex> retries(m_retryLock);
        m_retriesOpen = false;
    }
    if (m_pRetryGroup)
        m_pRetryGroup->stop();
    if (m_pTaskGroup) {
        m_pTaskGroup->waitForAllTasks();
        m_pTaskGroup->stop();
    }
    std::unique_lock<TwRwThreadMutex> lock(m_volumeLock);
    if (!m_bOpen)
        return;
    m_membershipCache->close();
    m_pDatabase->close();
    // No writer holds a bucket mutex: writers hold the volume lock shared.
    m_bucketLocks.clear();
    m_taskManager.stop();
    m_bOpen = false;
}

TwBucketQueryList& TwLocalVolume::getBucketQueryList(int32_t bucket) {
    std::lock_guard<std::mutex> guard(m_bucketQueriesLock);
    auto it = m_bucketQueries.find(bucket);
    if (it != m_bucketQueries.end()) {
        TW_LOG_DEBUG3(s_log, "bucket lock for volume exists for bucket: " << bucket);
        return *it->second;
    }
    TW_LOG_DEBUG1(s_log, "initializing bucket lock for volume for bucket:" << bucket);
    auto list = std::make_unique<TwBucketQueryList>();
    TwBucketQueryList& ref = *list;
    m_bucketQueries.emplace(bucket, std::move(list));
    return ref;
}

void TwLocalVolume::logRetry(const std::string& line) { TW_LOG_INFO(s_log, line); }

void TwLocalVolume::logAbort(const char* abortText, int32_t attempts) {
    TW_LOG_ERROR(s_log, abortText << attempts << " failed attempts");
}
