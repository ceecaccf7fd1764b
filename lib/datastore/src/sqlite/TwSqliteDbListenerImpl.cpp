#include "TwSqliteDbListenerImpl.h"

#include "TwDatabaseListener.h"
#include "TwLog.h"
#include "TwRecord.h"

TW_LOG_CATEGORY(s_log, "sqlite.db.listenerImpl");

TwDatabaseListener::~TwDatabaseListener() = default;

void TwDatabaseListener::handleResult(TwQuery&) {}

TwSqliteDbListenerImpl::TwSqliteDbListenerImpl(TwQuery& query, TwDatabaseListener& target)
    : m_query(query), m_counters(&m_ownCounters), m_target(target) {
    m_query.initResultCounters(m_ownCounters);
}

TwSqliteDbListenerImpl::TwSqliteDbListenerImpl(TwQuery& query, TwDatabaseListener& target,
                                               TwQuery::ResultCounters& counters, size_t specIndex,
                                               TwRecursiveMembershipTester* tester)
    : m_query(query), m_counters(&counters), m_target(target), m_tester(tester), m_specIndex(specIndex) {
    if (m_counters->size() < m_query.getTestSpecCount())
        m_counters->resize(m_query.getTestSpecCount(), 0);
    m_perSpec = m_specIndex < m_query.getTestSpecCount();
    if (m_perSpec) {
        m_stageQuery = std::make_unique<TwQuery>();
        m_stageQuery->setPath(m_query.getPath());
        m_stageQuery->setNotifyMask(m_query.getNotifyMask());
        m_stageQuery->setChidMin(m_query.getChidMin(), m_query.getIgnoreChidMin());
    }
}

TwSqliteDbListenerImpl::~TwSqliteDbListenerImpl() = default;

bool TwSqliteDbListenerImpl::acceptForSpec(const TwRecord& record) {
    const std::vector<TwQuery::TestSpec>& specs = m_query.getTestSpecs();
    for (size_t i = 0; i < m_specIndex; ++i) {
        if (specs[i].testRecord(record, m_tester)) {
            TW_LOG_DEBUG3(s_log, "row belongs to the earlier test spec " << i);
            return false;
        }
    }
    const TwQuery::TestSpec& spec = specs[m_specIndex];
    if (!spec.testRecord(record, m_tester) || !m_stageQuery->testRecord(record, nullptr, false))
        return false;
    const int64_t n = (*m_counters)[m_specIndex]++;
    const int64_t first = spec.getResFirst();
    const int64_t max = spec.getResMax();
    return n >= first && (max == -1 || n < first + max);
}

void TwSqliteDbListenerImpl::handleRecord(std::unique_ptr<TwRecord> record) {
    TW_LOG_DEBUG2(s_log, "Get object # " << m_rowCount << ". fullname: " << record->getObjectType().getTypeName());
    ++m_rowCount;
    const bool accepted = m_perSpec ? acceptForSpec(*record) : m_query.testRecord(*record, m_counters, false, m_tester);
    if (accepted)
        m_target.handleRecord(m_query, std::move(record));
}

bool TwSqliteDbListenerImpl::maxResultsFound() {
    TW_LOG_DEBUG2(s_log, "maxResultsFound " << ". num obj: " << m_rowCount);
    if (m_query.resultsComplete(*m_counters))
        return true;
    if (!m_perSpec)
        return false;
    const TwQuery::TestSpec& spec = m_query.getTestSpecs()[m_specIndex];
    return spec.getResMax() != -1 &&
           int64_t((*m_counters)[m_specIndex]) >= int64_t(spec.getResFirst()) + spec.getResMax();
}

void TwSqliteDbListenerImpl::handleError() {
    TW_LOG_ERROR(s_log, "error in sqlite query for #" << m_rowCount);
}
