#include "TwSingleResultDbListener.h"

#include "TwLog.h"

TW_LOG_CATEGORY(s_log, "datastore.local_volume");

void TwSingleResultDbListener::handleRecord(TwQuery&, std::unique_ptr<TwRecord> record) {
    if (!m_result) {
        m_result = std::move(record);
        return;
    }
    TW_LOG_DEBUG2(s_log, "multiple results received for single-result query listener, discarding");
}
