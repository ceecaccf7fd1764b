#include "TwSharedFolderDownloadSyncer.h"

#include "TwBucketAccess.h"
#include "TwCollection.h"
#include "TwDatastoreObject.h"
#include "TwDatastoreSession.h"
#include "TwDsId.h"
#include "TwLog.h"
#include "TwMembershipSpec.h"
#include "TwPlatformThread.h"
#include "TwRecord.h"
#include "TwRefVectorMembership.h"
#include "TwSyncSet.h"
#include "TwSyncSetHost.h"
#include "TwTask.h"
#include "TwTaskGroup.h"
#include "TwTestOp.h"

TW_LOG_CATEGORY(s_log, "datastore.sync.vol_syncer");

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

const char16_t* const kThreadName = u"TwSharedFolderDownloadSyncer_Background";
// The kernel keeps 15 characters of a thread's name.
const char* const kOsThreadName = "TwSharedFldrSyn";
const uint32_t kMarkerEvery = 10;

// Names the worker for the system (short) and for the log (whole).
class NamingInitializer : public TwTaskThreadInitializer {
public:
    void initializeThread() override {
        TwPlatform::setThreadName(TwPlatform::currentThreadId(), kOsThreadName);
        TW_LOG_DEBUG1(s_log, "thread " << TwPlatform::currentThreadId() << " runs " << kThreadName << " (system name "
                                       << kOsThreadName << ")");
    }
};

std::unique_ptr<TwTestOp> notClientLocal() {
    return std::make_unique<TwNotEqualOp>("f", TwValue(uint32_t(12)), true);
}

bool isCollectionRecord(const TwRecord& record) { return record.getObjectType().isA(TwString(u"TwCollection")); }

}  // namespace

TwSharedFolderDownloadSyncer::TwSharedFolderDownloadSyncer(TwSyncSet& syncSet, uint32_t bucket,
                                                           const FolderMap& folders)
    : TwDownloadSyncer(syncSet, bucket), m_folders(folders) {
    m_syncInfo = getSyncInfoRecord(TwDsIdManager::instance().getSyncChidDsId(bucket), true);
    m_taskManager = std::make_unique<TwThreadTaskManager>(kThreadName, false, new NamingInitializer());
    m_taskManager->setNumThreads(1);
    m_taskManager->start();
    m_syncGroup = std::make_unique<TwTaskGroup>(true, true, m_taskManager.get());
}

TwSharedFolderDownloadSyncer::~TwSharedFolderDownloadSyncer() {
    TwSharedFolderDownloadSyncer::stop(false);
    m_syncGroup.reset();
    m_taskManager->stop();
    m_taskManager.reset();
}

std::set<TwPath> TwSharedFolderDownloadSyncer::getFolderSet() {
    Guard g(m_lock);
    std::set<TwPath> out;
    for (const auto& entry : m_folders)
        out.insert(entry.first);
    return out;
}

int64_t TwSharedFolderDownloadSyncer::getSyncInfoChid() {
    Guard g(m_lock);
    return m_syncInfo ? m_syncInfo->getChid() : 0;
}

void TwSharedFolderDownloadSyncer::start() {
    Guard g(m_lock);
    if (m_folders.empty()) {
        TW_LOG_ERROR(s_log, m_name << " - no folders to sync for path " << m_path);
        return;
    }
    if (m_running) {
        TW_LOG_ERROR(s_log, m_name << " - query already started for " << m_path);
        return;
    }
    m_syncGroup->start();
    m_running = true;
    m_syncGroup->execute([this] { runSync(); });
}

void TwSharedFolderDownloadSyncer::stop(bool keepTaskGroup) {
    TW_LOG_INFO(s_log, m_name << " - shared folder download syncer. stopping " << m_path);
    // Waits for a sync task in progress; its blocking queries end when the sessions answer.
    if (m_syncGroup)
        m_syncGroup->stop();
    TwDownloadSyncer::stop(keepTaskGroup);
}

void TwSharedFolderDownloadSyncer::runSync() {
    const int64_t bucketChid =
        m_sourceSession ? m_sourceSession->getBucketChangeId(static_cast<int32_t>(m_bucket)) : 0;
    if (bucketChid == 0) {
        TW_LOG_ERROR(s_log, m_name << " - initial query. getBucketChid failed for path " << m_path);
        m_syncSet.scheduleRestart();
        return;
    }
    std::vector<TwPath> collected;
    uint32_t mask = 35;
    size_t folderCount = 0;
    {
        Guard g(m_lock);
        if (!m_running)
            return;
        m_bucketChid = bucketChid;
        const int64_t saved = m_syncInfo->getChid();
        if (saved == 0) {
            // Only what is in step with the server goes: local changes not yet uploaded stay.
            getHost().removeAllObjects(m_path, m_saveFlags, true);
        } else {
            mask = 55;
        }
        for (auto& entry : m_folders) {
            if (entry.second == -1 || saved == 0) {
                getHost().setSharedFolderSynced(entry.first, false);
                entry.second = 0;
            }
            if (entry.second == 0)
                collected.push_back(entry.first);
        }
        folderCount = m_folders.size();
    }
    if (collected.empty()) {
        openMainQuery();
        return;
    }
    runInitialQuery(0, mask, collected);
    Guard g(m_lock);
    if (!m_running)
        return;
    if (m_initialQueryRunning) {
        m_initialQueryRunning = false;
        TW_LOG_ERROR(s_log, m_name << " - error executing initial query. Skip main query. Will restart query.");
        return;
    }
    for (auto& folder : collected) {
        TW_LOG_INFO(s_log, m_name << " - marking shared folder " << folder << " as synced");
        getHost().setSharedFolderSynced(folder, true);
        auto it = m_folders.find(folder);
        if (it != m_folders.end())
            it->second = 1;
    }
    if (collected.size() == folderCount)
        recordChidMarker(*m_syncInfo, m_bucketChid);
    openMainQuery();
}

void TwSharedFolderDownloadSyncer::runInitialQuery(int64_t chidMin, uint32_t notifyMask,
                                                   const std::vector<TwPath>& folders) {
    TwQuery query(m_sourceSession);
    query.setName(m_name + u"_initial");
    query.setPath(m_path);
    TwDatastoreObject probe;
    for (const TwPath& folder : folders) {
        query.addTestSpec(probe.getObjectType(), notClientLocal(),
                          std::make_unique<TwRecursiveChildSpec>(TwDsId(folder), TwString(), true), std::string(),
                          true, -1, 0);
        TW_LOG_INFO(s_log, m_name << " - initial query for path " << m_path << " add test for " << folder);
    }
    query.setChidMin(chidMin, true);
    TW_LOG_INFO(s_log, m_name << " - initial query for path " << m_path << " with chidMin " << query.getChidMin());
    {
        Guard g(m_lock);
        m_initialQueryRunning = true;
    }
    TwSyncDownloadListener listener(m_sourceSession, *this);
    listener.resume();
    query.execute(&listener, notifyMask);
    listener.stop();
}

void TwSharedFolderDownloadSyncer::openMainQuery() {
    Guard g(m_lock);
    if (!m_running)
        return;
    auto query = std::make_unique<TwQuery>(m_sourceSession);
    auto listener = std::make_unique<TwSyncDownloadListener>(m_sourceSession, *this);
    int64_t chidMin = m_syncInfo->getChid();
    if (chidMin != 0) {
        chidMin += 1;
    } else {
        TW_LOG_ERROR(s_log, m_name << " - open main query for path " << m_path << ". chidMin is 0. use marker chid "
                                   << m_bucketChid);
        chidMin = m_bucketChid;
    }
    query->setName(m_name + u"_open");
    query->setPath(m_path);
    query->setChidMin(chidMin, false);
    TwDatastoreObject probe;
    query->addTestSpec(probe.getObjectType(), notClientLocal(), "ch", true, -1, 0);
    TW_LOG_INFO(s_log, m_name << " - open main query for path " << m_path << " with chidMin " << chidMin);
    TwQuery* q = query.get();
    TwSyncDownloadListener* l = listener.get();
    setQuery(std::move(query), std::move(listener));
    l->resume();
    q->open(l, 63, false);
}

void TwSharedFolderDownloadSyncer::syncRecord(const TwPath& path, std::unique_ptr<TwRecord> record,
                                              int32_t syncType, int64_t chid) {
    Guard g(m_lock);
    int status = 0;
    if (syncType == SYNC_REMOVE || syncType == SYNC_ACCESS_REVOKED) {
        const uint32_t deletionFlags = record ? TwDatastoreObject::dfOf(*record) : 0;
        const uint32_t flags = m_saveFlags | (syncType == SYNC_ACCESS_REVOKED ? 0x40u : 0u);
        TW_LOG_INFO(s_log, m_name << " - removing rec at path " << path << " with chid " << chid << ", sync type "
                                  << syncType << ", save flags " << flags << ", and del flags " << deletionFlags);
        bool folder = false;
        if (!m_initialQueryRunning) {
            if (record) {
                folder = isCollectionRecord(*record);
            } else {
                std::unique_ptr<TwDatastoreObject> object;
                status = m_targetSession->getObject(path, object);
                if (status != 0) {
                    TW_LOG_ERROR(s_log, m_name << " - sync of record " << path << " failed with status " << status);
                    return;
                }
                folder = dynamic_cast<TwCollection*>(object.get()) != nullptr;
            }
        }
        if (folder)
            getHost().removeFolderObjects(path, flags | 0x40u, deletionFlags, getFolderSet());
        else
            status = m_targetSession->removeRecord(path, flags, deletionFlags);
    } else {
        TW_LOG_INFO(s_log, m_name << " - adding/updating rec with type " << record->getObjectType().getTypeName()
                                  << " at path " << path << " with chid " << chid);
        checkChangeHistory(*record);
        status = m_targetSession->saveRecord(*record, m_saveFlags);
        if (status == 0 && !m_initialQueryRunning && isCollectionRecord(*record)) {
            std::unique_ptr<TwDatastoreObject> folder = TwDatastoreObject::createFromRecord(record.get());
            const int64_t limit = m_initialSyncComplete ? m_highestSyncedChid : m_syncInfo->getChid();
            TwRefVectorMembership* member =
                folder ? folder->findMembership(TwDsId(), u"filefolder", false) : nullptr;
            if (member && member->getAddedChangeId() > limit) {
                TwRefVectorMembership* grave = folder->findMembership(TwDsId(member->getVectorPath()), u"graveyard", true);
                const bool removedSince = grave && grave->isRemoved() && grave->getRemovedChangeId() >= limit;
                if (!removedSince)
                    manualSyncFolder(path);
            }
        }
    }
    if (status != 0 && status != 1) {
        TW_LOG_ERROR(s_log, m_name << " - sync of record " << path << " failed with status " << status);
        holdMarkersBelow(chid);
        return;
    }
    if (!m_initialQueryRunning) {
        if (chid > m_highestSyncedChid)
            m_highestSyncedChid = chid;
        if (++m_recordsSinceMarker % kMarkerEvery == 0)
            recordChidMarker(*m_syncInfo, m_highestSyncedChid);
    }
}

void TwSharedFolderDownloadSyncer::handleExecComplete() {
    Guard g(m_lock);
    if (!m_running) {
        TW_LOG_DEBUG2(s_log, m_name << " - handleExecComplete: not running");
        return;
    }
    if (m_initialQueryRunning) {
        TW_LOG_INFO(s_log, m_name << " - initial query done");
        m_initialQueryRunning = false;
        return;
    }
    if (m_bucketChid > m_highestSyncedChid)
        m_highestSyncedChid = m_bucketChid;
    recordChidMarker(*m_syncInfo, m_highestSyncedChid);
    TwVolumeSyncer::handleExecComplete();
}

bool TwSharedFolderDownloadSyncer::manualSyncFolder(const TwPath& folder) {
    if (folder.getText().empty()) {
        TW_LOG_ERROR(s_log, m_name << " - manualSyncFolder: empty folder dsid");
        return false;
    }
    TW_LOG_INFO(s_log, m_name << " - manual syncing folder " << folder);
    TwDatastoreSession* session = getHost().getManualSyncSession();
    TwQuery query(session);
    query.setName(u"TwSharedFolderDownloadSyncer::manualSyncFolder");
    query.setPath(TwDsIdManager::instance().getObjectWorkingDsId(TwDsId(folder)));
    TwDatastoreObject probe;
    query.addTestSpec(probe.getObjectType(), nullptr,
                      std::make_unique<TwRecursiveChildSpec>(TwDsId(folder), TwString(), false), std::string(), true,
                      -1, 0);
    TwSyncSharedFolderDownloadListener listener(session, *this);
    listener.resume();
    query.execute(&listener, 3);
    listener.stop();
    return true;
}

void TwSharedFolderDownloadSyncer::manualSyncRecord(std::unique_ptr<TwRecord> record) {
    const TwDsId path = TwDatastoreObject::pathOf(*record);
    TW_LOG_INFO(s_log, m_name << " - manual adding/updating rec with type " << record->getObjectType().getTypeName()
                              << " at path " << path);
    std::unique_ptr<TwDatastoreObject> object = TwDatastoreObject::createFromOwnedRecord(std::move(record));
    const int status = object ? m_targetSession->saveObject(*object, m_saveFlags) : 3;
    if (status != 0)
        TW_LOG_ERROR(s_log, m_name << " - manual sync of record " << path << " failed with status " << status);
}

TwSyncSharedFolderDownloadListener::TwSyncSharedFolderDownloadListener(TwDatastoreSession* session,
                                                                       TwSharedFolderDownloadSyncer& syncer)
    : TwQueryListener(session), m_syncer(syncer) {}

void TwSyncSharedFolderDownloadListener::handleUpdate(std::unique_ptr<TwRecord> record,
                                                      std::unique_ptr<TwRecordChanges>, bool) {
    m_syncer.manualSyncRecord(std::move(record));
}
