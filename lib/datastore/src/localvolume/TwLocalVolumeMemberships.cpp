// Server-mode bookkeeping of the local volume on the record being written: the change ids at
// which ref-vector memberships were added or removed, their orphan flags, the per-agent
// deletion membership of a removal, and the tags of registered taggers. Each step works on a
// copy of the record and merges the copy back, as a local save of this volume.
#include <map>
#include <vector>

#include "TwDatastoreObject.h"
#include "TwDsId.h"
#include "TwException.h"
#include "TwLocalVolume.h"
#include "TwLocalVolumeWriteCommon.h"
#include "TwLog.h"
#include "TwRecord.h"
#include "TwRefVectorMembership.h"
#include "TwTagManager.h"

using namespace twlocalvolume;

TW_LOG_CATEGORY(s_log, "datastore.local_volume");

namespace {

using Memberships = TwDatastoreObject::Memberships;

Memberships membershipsOf(const TwRecord& record) {
    Memberships memberships;
    TwDatastoreObject::membershipsOf(record, memberships);
    return memberships;
}

}  // namespace

void TwLocalVolume::mergeAsLocalSave(const TwRecord& copy, TwRecord& record) {
    TwRecord::resolveConflicts(copy, record, 1, static_cast<uint32_t>(m_volumeId));
}

void TwLocalVolume::diffMemberships(std::vector<TwRefVectorMembership>& removed,
                                    std::vector<TwRefVectorMembership>& added, const TwRecord& merged,
                                    const TwRecord& stored) {
    removed.clear();
    added.clear();
    const Memberships mergedMap = membershipsOf(merged);
    const Memberships storedMap = membershipsOf(stored);
    for (const auto& entry : mergedMap) {
        const TwRefVectorMembership& m = entry.second;
        const auto previous = storedMap.find(entry.first);
        const bool known = previous != storedMap.end();
        if (m.isRemoved() && (!known || m.getRemovedChangeId() == 0))
            removed.push_back(m);
        if (!known || (!m.isRemoved() && (previous->second.getVectorPath() != m.getVectorPath() ||
                                          previous->second.isRemoved())))
            added.push_back(m);
    }
}

void TwLocalVolume::markAddedMemberships(const std::vector<TwRefVectorMembership>& added, TwRecord& record) {
    bool found = false;
    const int64_t ch = TwDatastoreObject::chidOf(record, &found);
    TwRecord copy(record);
    Memberships map = membershipsOf(copy);
    bool stamped = false;
    for (const TwRefVectorMembership& m : added) {
        if (m.isRemoved())
            continue;
        const TwString key = m.getMapKey();
        auto it = map.find(key);
        if (it == map.end())
            continue;
        TW_LOG_DEBUG2(s_log, "Marking added membership " << key << " with changeId " << ch);
        it->second.setAddedChangeId(ch);
        it->second.setAddedTime(nowSeconds());
        stamped = true;
    }
    if (!stamped)
        return;
    TwDatastoreObject::setMembershipsOf(copy, map);
    mergeAsLocalSave(copy, record);
}

void TwLocalVolume::markRemovedMemberships(const std::vector<TwRefVectorMembership>& removed, TwRecord& record) {
    bool found = false;
    const int64_t ch = TwDatastoreObject::chidOf(record, &found);
    TwRecord copy(record);
    Memberships map = membershipsOf(copy);
    for (const TwRefVectorMembership& m : removed) {
        const TwString key = m.getMapKey();
        auto it = map.find(key);
        if (it == map.end())
            continue;
        TW_LOG_DEBUG2(s_log, "Marking removed membership " << key << " with changeId " << ch);
        it->second.setRemovedChangeId(ch);
        if (it->second.isOrphan())
            it->second.setOrphan(false);
    }
    TwDatastoreObject::setMembershipsOf(copy, map);
    mergeAsLocalSave(copy, record);
}

int TwLocalVolume::markOrphanAddedMemberships(TwRecord& record, const TwDsId& dsid,
                                              const std::vector<TwRefVectorMembership>& added, TwTxn* txn) {
    try {
        TwRecord copy(record);
        Memberships map = membershipsOf(copy);
        std::map<TwString, bool> memo;
        bool flagged = false;
        for (const TwRefVectorMembership& m : added) {
            if (!checkForOrphanMemberships(dsid, m, memo, txn))
                continue;
            auto it = map.find(m.getMapKey());
            if (it == map.end())
                continue;
            it->second.setOrphan(true);
            flagged = true;
        }
        if (flagged) {
            TwDatastoreObject::setMembershipsOf(copy, map);
            mergeAsLocalSave(copy, record);
        }
        return 0;
    } catch (...) {
        return 3;
    }
}

int TwLocalVolume::markOrphanMemberships(TwRecord& record, const TwDsId& dsid, TwTxn* txn) {
    try {
        TwRecord copy(record);
        Memberships map = membershipsOf(copy);
        std::map<TwString, bool> memo;
        bool flagged = false;
        for (auto& entry : map) {
            if (!checkForOrphanMemberships(dsid, entry.second, memo, txn))
                continue;
            entry.second.setOrphan(true);
            flagged = true;
        }
        if (flagged) {
            TwDatastoreObject::setMembershipsOf(copy, map);
            mergeAsLocalSave(copy, record);
        }
        return 0;
    } catch (...) {
        return 3;
    }
}

void TwLocalVolume::markMembershipsRemoved(TwRecord& record) {
    bool found = false;
    const int64_t ch = TwDatastoreObject::chidOf(record, &found);
    Memberships map = membershipsOf(record);
    bool changed = false;
    for (auto& entry : map) {
        if (entry.second.isRemoved())
            continue;
        entry.second.setRemoved(true);
        entry.second.setRemovedChangeId(ch);
        changed = true;
    }
    if (changed)
        TwDatastoreObject::setMembershipsOf(record, map);
}

TwString TwLocalVolume::deletionVectorName(const TwAuthToken& token) { return u"deleted_by_" + token.agentName; }

TwDsId TwLocalVolume::deletionVectorOwner(const TwAuthToken& token) {
    // The host information is the client's own text, carried by the relay: it may name only an
    // object of the bucket the token acts for, never any path of the server.
    const TwString& hostInfo = token.agentHostInfo;
    const uint32_t uid = token.getUserId();
    const bool hasUser = uid != 0xFFFFFFFFu && uid != 0;
    if (hostInfo.compare(0, 4, u"/tw/") == 0 && hasUser) {
        const TwDsId candidate(hostInfo);
        if (candidate.isValid() && candidate.getBucketId() == static_cast<int32_t>(uid))
            return candidate;
    }
    if (hasUser)
        return TwDsIdManager::instance().getWorkingDsId(uid);
    return TwDsId(u"/tw/9");
}

void TwLocalVolume::addDeletionInfo(const TwAuthToken& token, TwRecord& record) {
    TwRefVectorMembership deletion(deletionVectorOwner(token), deletionVectorName(token), 0);
    deletion.setSingleEntry(false);
    deletion.setAddedTime(nowSeconds());
    const TwDsId dsid = pathOrEmpty(record);
    if (TwDatastoreObject::addMembershipTo(record, deletion))
        TW_LOG_DEBUG2(s_log, dsid << " added deletion info: "
                                  << "vn=" << deletion.getVectorName() << " vp=" << deletion.getVectorPath());
    else
        TW_LOG_ERROR(s_log, dsid << " already has deletion info and cannot add another: "
                                 << "vn=" << deletion.getVectorName() << " vp=" << deletion.getVectorPath());
}

int TwLocalVolume::applyTags(TwRecord& record) {
    const TwDsId dsid = pathOrEmpty(record);
    try {
        TwRecord copy(record);
        bool changed = false;
        {
            TwTagManager::Reader reader;
            while (!reader.atEnd()) {
                const TwTagManager::TaggerEntry& entry = reader.next();
                if (record.getObjectType().isA(entry.getObjectType()))
                    changed = entry.getTagger()->tag(copy) || changed;
            }
        }
        if (changed) {
            TW_LOG_DEBUG2(s_log, "applied tags to " << dsid);
            mergeAsLocalSave(copy, record);
        }
        return 0;
    } catch (...) {
        TW_LOG_ERROR(s_log, "exception caught generating tags for " << dsid);
        return 3;
    }
}
