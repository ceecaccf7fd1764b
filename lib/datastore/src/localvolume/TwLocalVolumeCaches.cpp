// The membership cache hears of every record the local volume stores or removes.
#include "TwLocalVolume.h"
#include "TwMembershipCache.h"

void TwLocalVolume::updateCachesForSave(const TwRecord& record) {
    if (m_membershipCache)
        m_membershipCache->recordSaved(record);
}

void TwLocalVolume::updateCachesForRemove(const TwRecord& record) {
    if (m_membershipCache)
        m_membershipCache->recordRemoved(record);
}

