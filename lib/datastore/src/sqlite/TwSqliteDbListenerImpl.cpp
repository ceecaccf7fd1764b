#include "TwSqliteDbListenerImpl.h"

#include "TwDatabaseListener.h"
#include "TwLog.h"
#include "TwRecord.h"

TW_LOG_CATEGORY(s_log, "sqlite.db.listenerImpl");

TwDatabaseListener::~TwDatabaseListener() = default;

TwSqliteDbListenerImpl::TwSqliteDbListenerImpl(TwQuery& query, TwDatabaseListener& target)
    : m_query(query), m_target(target) {
    m_query.initResultCounters(m_counters);
}

TwSqliteDbListenerImpl::~TwSqliteDbListenerImpl() = default;

void TwSqliteDbListenerImpl::handleRecord(std::unique_ptr<TwRecord> record) {
    TW_LOG_DEBUG2(s_log, "Get object # " << m_rowCount << ". fullname: " << record->getObjectType().getTypeName());
    ++m_rowCount;
    if (m_query.testRecord(*record, &m_counters, false))
        m_target.handleResult(m_query, std::move(record));
}

bool TwSqliteDbListenerImpl::maxResultsFound() {
    TW_LOG_DEBUG2(s_log, "maxResultsFound " << ". num obj: " << m_rowCount);
    return m_query.resultsComplete(m_counters);
}

void TwSqliteDbListenerImpl::handleError() {
    TW_LOG_ERROR(s_log, "error in sqlite query for #" << m_rowCount);
}
