// The membership cache and the search cache hear of every record the local volume stores or
// removes.
#include "TwLocalVolume.h"
#include "TwMembershipCache.h"

void TwLocalVolume::updateCachesForSave(const TwRecord& record) {
    if (m_membershipCache)
        m_membershipCache->recordSaved(record);
    m_searchCache.invalidateIfCollection(record);
}

void TwLocalVolume::updateCachesForRemove(const TwRecord& record) {
    if (m_membershipCache)
        m_membershipCache->recordRemoved(record);
    m_searchCache.invalidateIfCollection(record);
}

