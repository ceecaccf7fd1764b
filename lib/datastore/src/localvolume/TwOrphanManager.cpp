#include "TwOrphanManager.h"

#include <algorithm>
#include <exception>

#include "TwAuthToken.h"
#include "TwDsId.h"
#include "TwFatalEvent.h"
#include "TwLocalVolume.h"
#include "TwLog.h"
#include "TwMySqlThreadInitializer.h"
#include "TwOrphanUpdateRecord.h"
#include "TwQuery.h"
#include "TwQuerySession.h"
#include "TwTaskGroup.h"
#include "TwTimeValue.h"

TW_LOG_CATEGORY(s_log, "datastore.orphan_mgr");

namespace {
const uint32_t kRemoveOutright = 64;
}

// The manager's view of its volume: queries and removals under its own token. Query callbacks
// run on the manager's own worker, which start has started before its query (the marker tasks
// wait in the group until after it): so start does not depend on any other pool running.
class TwOrphanManagerSession : public TwQuerySession {
public:
    TwOrphanManagerSession(TwLocalVolume& volume, TwThreadTaskManager& callbacks)
        : m_volume(volume), m_callbacks(callbacks) {}
    void open(const TwAuthToken& token) { m_token = token; }
    TwThreadTaskManager* getTaskManager() const override { return &m_callbacks; }
    int openQuery(TwQuery& query) override { return m_volume.openQuery(m_token, query); }
    int closeQuery(TwQuery& query) override { return m_volume.closeQuery(m_token, query); }
    int stopQuery(TwQuery& query) override { return m_volume.stopQuery(m_token, query); }
    int executeQuery(TwQuery& query) override { return m_volume.executeQuery(m_token, query); }
    int executeQueryAsync(TwQuery& query) override { return m_volume.executeQueryAsync(m_token, query); }
    int getQueryResultCount(TwQuery& query, int64_t& count) override {
        return m_volume.getQueryResultCount(m_token, query, count);
    }
    int removeRecord(const TwPath& path, uint32_t flags, uint32_t deletionFlags) {
        return m_volume.removeRecord(m_token, path, flags, deletionFlags);
    }

private:
    TwLocalVolume& m_volume;
    TwThreadTaskManager& m_callbacks;
    TwAuthToken m_token;
};

// ----- marker tasks

TwOrphanMarkerTask::TwOrphanMarkerTask(std::unique_ptr<TwOrphanUpdateRecord> record, TwTaskGroup& group,
                                       TwLocalVolume& volume, TwOrphanManagerSession& session,
                                       TwThreadTaskManager& manager, const std::atomic<bool>& running,
                                       int32_t delaySeconds)
    : TwTask(-2, &manager, TwTimeValue(delaySeconds, 0)), m_record(std::move(record)), m_group(group),
      m_volume(volume), m_session(session), m_manager(manager), m_running(running), m_delaySeconds(delaySeconds) {}

TwOrphanMarkerTask::~TwOrphanMarkerTask() = default;

int32_t TwOrphanMarkerTask::nextRetryDelay(int32_t seconds) {
    return seconds <= 0 ? FIRST_RETRY_SECONDS : std::min<int32_t>(seconds * 2, MAX_RETRY_SECONDS);
}

void TwOrphanMarkerTask::execute() {
    const TwDsId collection = m_record->getCollection();
    const int status = m_volume.updateOrphanMemberships(collection);
    if (status == 0 || status == 1) {
        // Deleted outright, not left behind as a deleted record; a failure leaves it stored for
        // the next start.
        m_session.removeRecord(m_record->getPath(), kRemoveOutright, 0);
        return;
    }
    TW_LOG_ERROR(s_log, "re-scheduling orphan update for collection at " << collection << " due to volume failure");
    // A stopped manager leaves the record stored for its next start.
    if (!m_running)
        return;
    m_group.schedule(new TwOrphanMarkerTask(std::move(m_record), m_group, m_volume, m_session, m_manager, m_running,
                                            nextRetryDelay(m_delaySeconds)));
}

// ----- the manager

TwOrphanManager::TwOrphanManager(TwLocalVolume& volume)
    : m_volume(volume),
      m_taskManager(std::make_unique<TwThreadTaskManager>(u"TwOrphanUpdateManager", false,
                                                          new TwMySqlThreadInitializer())),
      m_session(std::make_unique<TwOrphanManagerSession>(volume, *m_taskManager)),
      m_group(std::make_unique<TwTaskGroup>(true, true, m_taskManager.get())) {}

TwOrphanManager::~TwOrphanManager() {
    stop();
    m_group.reset();
    m_taskManager.reset();
    m_session.reset();
}

void TwOrphanManager::start() {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_running || m_bStopped)
        return;
    m_taskManager->setNumThreads(1);
    m_taskManager->start();
    TW_LOG_DEBUG2(s_log, "starting...");
    m_running = true;
    TwAuthToken token;
    token.setUserId(0);
    token.roles = TwAuthToken::ROLE_SUPER_USER;
    token.setAgentName(u"TwOrphanManager");
    m_session->open(token);
    {
        TwQuery query;
        query.setName(u"TwOrphanManager");
        // The root of the datastore's paths: every bucket.
        query.setPath(TwDsIdManager::instance().getDomainDsId());
        query.setSession(m_session.get(), false);
        query.addTest(TwObjectType(u"TwOrphanUpdateRecord"), nullptr);
        TwResultAggregator<TwOrphanUpdateRecord> aggregator(m_session.get());
        try {
            TW_LOG_INFO(s_log, "querying for existing orphan update records");
            const int status = query.execute(&aggregator, 3);
            if (status != 0)
                TW_THROW(s_log, TwQueryException(u"the orphan update query failed"));
            std::vector<std::unique_ptr<TwOrphanUpdateRecord>>& records = aggregator.getResults();
            TW_LOG_INFO(s_log, "found " << records.size() << " orphan update records");
            while (!records.empty()) {
                std::unique_ptr<TwOrphanUpdateRecord> record = std::move(records.back());
                records.pop_back();
                scheduleOrphanUpdate(std::move(record));
            }
        } catch (...) {
            TW_LOG_ERROR(s_log, "error retrieving orphan update records");
            reportFatalPlatformEvent(u"volume", u"orphan update retrieval failed");
        }
        query.close();
    }
    m_group->start();
}

void TwOrphanManager::scheduleOrphanUpdate(std::unique_ptr<TwOrphanUpdateRecord> record) {
    TW_LOG_DEBUG1(s_log, "scheduling orphan update for dsid " << record->getCollection());
    m_group->schedule(
        new TwOrphanMarkerTask(std::move(record), *m_group, m_volume, *m_session, *m_taskManager, m_running));
}

void TwOrphanManager::stop() {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_running)
        return;
    m_running = false;
    m_bStopped = true;
    // A running marker task is waited for; the queued ones, retries included, are deleted
    // without running.
    m_group->stop();
    m_taskManager->stop();
}
