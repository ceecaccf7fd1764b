#include "TwLocalVolumeDbListener.h"

#include "TwLocalVolume.h"
#include "TwRecord.h"

void TwLocalVolumeDbListener::handleRecord(TwQuery& query, std::unique_ptr<TwRecord> record) {
    ++m_resultCount;
    m_volume.handleDBQueryResult(query, m_token, std::move(record), 0, m_userAcl, m_publicAcl, m_lookup);
}
