#include "TwOrphanManager.h"

#include <vector>

#include "TwAuthToken.h"
#include "TwDatabase.h"
#include "TwDatabaseListener.h"
#include "TwDatastoreObject.h"
#include "TwDsId.h"
#include "TwLocalVolume.h"
#include "TwLog.h"
#include "TwMySqlThreadInitializer.h"
#include "TwOrphanUpdateRecord.h"
#include "TwQuery.h"
#include "TwRecord.h"
#include "TwTaskGroup.h"
#include "TwTimeValue.h"

TW_LOG_CATEGORY(s_log, "datastore.orphan_manager");

namespace {

// The token of the manager's own writes.
TwAuthToken managerToken() {
    TwAuthToken token;
    token.roles = TwAuthToken::ROLE_SUPER_USER;
    token.setAgentName(u"orphan_manager");
    return token;
}

// Keeps the update records a query delivers.
class UpdateRecordCollector : public TwDatabaseListener {
public:
    void handleRecord(TwQuery&, std::unique_ptr<TwRecord> record) override {
        if (!record)
            return;
        std::unique_ptr<TwDatastoreObject> object = TwDatastoreObject::createFromOwnedRecord(std::move(record));
        if (auto* update = dynamic_cast<TwOrphanUpdateRecord*>(object.get())) {
            object.release();
            records.emplace_back(update);
        }
    }
    std::vector<std::unique_ptr<TwOrphanUpdateRecord>> records;
};

}  // namespace


TwOrphanMarkerTask::TwOrphanMarkerTask(TwOrphanManager& manager, std::unique_ptr<TwOrphanUpdateRecord> record,
                                       int32_t delaySeconds)
    : TwTask(0, &manager.m_taskManager, TwTimeValue(delaySeconds, 0)), m_manager(manager), m_record(std::move(record)) {}

TwOrphanMarkerTask::~TwOrphanMarkerTask() = default;

void TwOrphanMarkerTask::execute() {
    const TwDsId collection = m_record->getCollection();
    const int status = m_manager.m_volume.updateOrphanMemberships(collection);
    if (status == 0 || status == 1) {
        const int removed = m_manager.m_volume.removeRecord(managerToken(), m_record->getPath(), 0, 0);
        if (removed != 0 && removed != 1)
            TW_LOG_ERROR(s_log, "removal of orphan update record at " << m_record->getPath()
                                                                     << " failed with status " << removed);
        return;
    }
    TW_LOG_ERROR(s_log, "re-scheduling orphan update for collection at " << collection << " due to volume failure");
    std::lock_guard<std::recursive_mutex> g(m_manager.m_lock);
    if (m_manager.m_started)
        m_manager.scheduleLocked(std::move(m_record), TwOrphanManager::RETRY_DELAY_SECONDS);
}

TwOrphanManager::TwOrphanManager(TwLocalVolume& volume)
    : m_volume(volume),
      m_taskManager(u"TwOrphanUpdateManager", false, new TwMySqlThreadInitializer()),
      m_group(std::make_unique<TwTaskGroup>(true, true, &m_taskManager)) {}

TwOrphanManager::~TwOrphanManager() { stop(); }

void TwOrphanManager::start() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (m_started)
        return;
    m_taskManager.setNumThreads(1);
    m_taskManager.start();
    m_group->start();
    m_started = true;
    TwQuery query;
    query.setName(u"TwOrphanManager::start");
    query.setPath(TwDsIdManager::instance().getDomainDsId());
    query.addTest(TwObjectType(u"TwOrphanUpdateRecord"), nullptr);
    UpdateRecordCollector collector;
    const int status = m_volume.getDatabase()->executeQuery(query, collector);
    if (status != 0)
        TW_LOG_ERROR(s_log, "query of stored orphan updates failed with status " << status);
    TW_LOG_INFO(s_log, "scheduling " << collector.records.size() << " stored orphan updates");
    for (std::unique_ptr<TwOrphanUpdateRecord>& record : collector.records)
        scheduleLocked(std::move(record), 0);
}

void TwOrphanManager::stop() {
    std::unique_lock<std::recursive_mutex> g(m_lock);
    if (!m_started)
        return;
    m_started = false;
    g.unlock();
    // A running marker task is waited for; the queued ones are deleted without running.
    m_group->stop();
    m_taskManager.stop();
}

bool TwOrphanManager::isStarted() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_started;
}

void TwOrphanManager::scheduleOrphanUpdate(std::unique_ptr<TwOrphanUpdateRecord> record) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    scheduleLocked(std::move(record), 0);
}

void TwOrphanManager::scheduleLocked(std::unique_ptr<TwOrphanUpdateRecord> record, int32_t delaySeconds) {
    TW_LOG_DEBUG1(s_log, "scheduling orphan update for collection at " << record->getCollection());
    m_group->schedule(new TwOrphanMarkerTask(*this, std::move(record), delaySeconds));
}
