#include "TwFileSyncer.h"

#include "TwDatastoreObject.h"
#include "TwDatastoreSession.h"
#include "TwDownloadSyncer.h"
#include "TwFileGroup.h"
#include "TwFileInfo.h"
#include "TwLog.h"
#include "TwRecord.h"
#include "TwSyncSet.h"
#include "TwSyncSetHost.h"
#include "TwTestOp.h"
#include "TwUploadSyncer.h"

TW_LOG_CATEGORY(s_log, "datastore.sync.vol_syncer");
TW_LOG_CATEGORY(s_managerLog, "datastore.sync.manager");

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

std::unique_ptr<TwFileGroup> asFileGroup(std::unique_ptr<TwDatastoreObject>& object) {
    if (auto* group = dynamic_cast<TwFileGroup*>(object.get())) {
        object.release();
        return std::unique_ptr<TwFileGroup>(group);
    }
    return nullptr;
}

}  // namespace

// ----- TwFileSyncer

TwFileSyncer::TwFileSyncer(TwSyncSet& syncSet, uint32_t bucket)
    : TwVolumeSyncer(syncSet, bucket, u"_files", syncSet.getHost().getLocalSession(),
                     syncSet.getHost().getRemoteSession(), 0) {}

void TwFileSyncer::start() {
    Guard g(m_lock);
    m_running = true;
    auto query = std::make_unique<TwQuery>(m_sourceSession);
    auto listener = std::make_unique<TwFileSyncerListener>(m_sourceSession, *this);
    query->setName(m_name);
    query->setPath(m_path);
    query->setHints(u"qhints_bdb_file_sync");
    TwFileGroup probe;
    query->addTestSpec(probe.getObjectType(), makeFileSyncTest(), std::string(), true, -1, 0);
    TW_LOG_INFO(s_log, m_name << " - opening sync query for path " << m_path);
    TwQuery* q = query.get();
    TwFileSyncerListener* l = listener.get();
    setQuery(std::move(query), std::move(listener));
    l->resume();
    q->open(l, 263, false);
}

void TwFileSyncer::handleFileGroup(std::unique_ptr<TwFileGroup> group) {
    if (!group)
        return;
    {
        Guard g(m_lock);
        TwFileGroup::FileInfoIterator it(*group);
        TwString key;
        TwFileInfo* info = nullptr;
        bool isGlobal = false;
        while (it.next(key, info, isGlobal) && isGlobal) {
            if (info && info->isPresentOnServer() && info->isDownloadRequested() && !info->hasLocalCopy()) {
                getHost().handleDownloadRequest(std::move(group));
                return;
            }
        }
    }
    group.reset();
}

TwFileSyncerListener::TwFileSyncerListener(TwDatastoreSession* session, TwFileSyncer& syncer)
    : TwQueryListener(session), m_syncer(syncer) {}

void TwFileSyncerListener::handleUpdate(std::unique_ptr<TwDatastoreObject> object, std::unique_ptr<TwRecordChanges>,
                                        bool) {
    if (!object)
        return;
    TW_LOG_DEBUG3(s_managerLog, "file syncer handleUpdate " << m_syncer.getName() << ": " << object->getPath());
    m_syncer.handleFileGroup(asFileGroup(object));
}

void TwFileSyncerListener::handleRemove(std::unique_ptr<TwDatastoreObject> object, bool) {
    if (!object)
        return;
    TW_LOG_DEBUG3(s_managerLog, "file syncer handleRemove " << m_syncer.getName() << ": " << object->getPath());
    m_syncer.getHost().cancelDownload(dynamic_cast<TwFileGroup*>(object.get()));
}

void TwFileSyncerListener::handleFailTestSpec(std::unique_ptr<TwDatastoreObject> object,
                                              std::unique_ptr<TwRecordChanges>) {
    if (!object)
        return;
    TW_LOG_DEBUG3(s_managerLog, "file syncer handleFailTestSpec " << m_syncer.getName() << ": " << object->getPath());
    m_syncer.getHost().cancelDownload(dynamic_cast<TwFileGroup*>(object.get()));
}

// ----- TwFailedSyncResolver

TwFailedSyncResolver::TwFailedSyncResolver(TwSyncSet& syncSet, uint32_t bucket)
    : TwVolumeSyncer(syncSet, bucket, u"_resolver", syncSet.getHost().getLocalSession(),
                     syncSet.getHost().getRemoteSession(), 16) {}

void TwFailedSyncResolver::start() {
    Guard g(m_lock);
    if (m_running) {
        TW_LOG_ERROR(s_log, m_name << " - already started for " << m_path);
        return;
    }
    TW_LOG_INFO(s_log, m_name << " - starting for path " << m_path);
    m_running = true;
    auto query = std::make_unique<TwQuery>(m_sourceSession);
    auto listener = std::make_unique<TwSyncResolverListener>(m_sourceSession, *this);
    query->setName(m_name);
    query->setPath(m_path);
    TwFailedSyncUpload probe;
    query->addTestSpec(probe.getObjectType(), nullptr, std::string(), true, -1, 0);
    TwQuery* q = query.get();
    TwSyncResolverListener* l = listener.get();
    setQuery(std::move(query), std::move(listener));
    l->resume();
    q->open(l, 3, false);
}

void TwFailedSyncResolver::resolve(std::unique_ptr<TwFailedSyncUpload> marker) {
    Guard g(m_lock);
    const TwPath path = marker->getObjPath();
    std::unique_ptr<TwRecord> remote;
    const int status = m_targetSession->getRecord(path, remote);
    if (status == 0) {
        TW_LOG_INFO(s_log, m_name << " - get remote record " << path);
    } else if (status == 1 || status == 2) {
        TW_LOG_DEBUG2(s_log, m_name << " - get remote record " << path << " returns status " << status);
        remote.reset();
    } else {
        TW_LOG_ERROR(s_log, m_name << " - get remote record " << path << " failed with status " << status);
        return;
    }
    const int purged = m_sourceSession->removeRecord(path, m_saveFlags | 0x42u, 1);
    if (purged == 1) {
        TW_LOG_INFO(s_log, m_name << " - record " << path << " already purged");
    } else if (purged != 0) {
        TW_LOG_ERROR(s_log, m_name << " - purge record " << path << " failed with status " << purged);
        return;
    }
    if (remote) {
        TwDownloadSyncer::checkChangeHistory(*remote);
        const int saved = m_sourceSession->saveRecord(*remote, m_saveFlags | 0x02u);
        if (saved != 0) {
            TW_LOG_ERROR(s_log, m_name << " - save record " << path << " failed with status " << saved);
            return;
        }
    }
    TW_LOG_INFO(s_log, m_name << " - resolved record " << path);
    const int gone = m_sourceSession->removeRecord(marker->getPath(), 0x42u, 0);
    if (gone != 0)
        TW_LOG_ERROR(s_log, m_name << " - purge TwFailedSyncUpload object " << path << " failed with status " << gone);
}

TwSyncResolverListener::TwSyncResolverListener(TwDatastoreSession* session, TwFailedSyncResolver& resolver)
    : TwQueryListener(session), m_resolver(resolver) {}

void TwSyncResolverListener::handleUpdate(std::unique_ptr<TwDatastoreObject> object,
                                          std::unique_ptr<TwRecordChanges>, bool) {
    if (!object)
        return;
    const TwDsId path = object->getPath();
    TW_LOG_DEBUG2(s_log, m_resolver.getName() << " handleUpdate " << path);
    if (auto* marker = dynamic_cast<TwFailedSyncUpload*>(object.get())) {
        object.release();
        m_resolver.resolve(std::unique_ptr<TwFailedSyncUpload>(marker));
        return;
    }
    TW_LOG_ERROR(s_log, m_resolver.getName() << " - object at " << path << " is not of type TwFailedSyncUpload");
}
