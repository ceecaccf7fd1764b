// The local volume's access rules: the path check, the access decision with its walk through
// an object's memberships and their owners, the two change-id walks that queries use (since
// when may the requester read an object, since when may it no longer), the loading of access
// lists, the protected record types and the stamping of changed access-list entries.
#include <algorithm>
#include <string>

#include "TwAcl.h"
#include "TwBucketAccess.h"
#include "TwDatastoreObject.h"
#include "TwDsId.h"
#include "TwException.h"
#include "TwLocalVolume.h"
#include "TwLog.h"
#include "TwMembershipCache.h"
#include "TwRecord.h"
#include "TwRefVectorMembership.h"

TW_LOG_CATEGORY(s_log, "datastore.local_volume");

namespace {

bool isCollection(const TwRecord& record) { return record.getObjectType().isA(u"TwCollection"); }

// The record's own memberships, in the order of its "vm" map, removed ones included.
std::vector<TwRefVectorMembership> ownMemberships(const TwRecord& record) {
    TwDatastoreObject::Memberships map;
    TwDatastoreObject::membershipsOf(record, map);
    std::vector<TwRefVectorMembership> list;
    list.reserve(map.size());
    for (const auto& entry : map)
        list.push_back(entry.second);
    return list;
}

// The memo key of one (vector owner, vector name, access list) triple, with the flags asked.
TwString memoKey(const TwPath& owner, const TwString& vectorName, const TwAcl& acl, uint32_t flags) {
    return owner.getText() + u"$" + vectorName + u"$" + acl.getPath().getText() + u"$" +
           fromUtf8(std::to_string(flags));
}

int32_t bucketOf(const TwPath& path) { return TwDsId(path).getBucketId(); }

}  // namespace

bool TwLocalVolume::isSuperUser(const TwAuthToken& token) {
    return (token.getRoles() & TwAuthToken::ROLE_SUPER_USER) != 0;
}

bool TwLocalVolume::isDeleted(const TwRecord& record) {
    bool found = false;
    const bool deleted = TwDatastoreObject::isDeletedOf(record, &found);
    return found && deleted;
}

int64_t TwLocalVolume::chidOfRecord(const TwRecord& record) {
    bool found = false;
    const int64_t chid = TwDatastoreObject::chidOf(record, &found);
    return found ? chid : 0;
}

bool TwLocalVolume::isOwnBucket(const TwAuthToken& token, const TwPath& path) {
    const int32_t bucket = bucketOf(path);
    return bucket != -1 && bucket == static_cast<int32_t>(token.getUserId());
}

void TwLocalVolume::checkPath(const TwPath& path) {
    if (!path.getText().empty() && path.isAbsolute())
        return;
    TW_LOG_ERROR(s_log, "Bad path " << path);
    TW_THROW(s_log, TwVolumeException(u"invalid path"));
}

namespace {

// What the two forms of the decision share: rules 1 to 3, or -1 when the lists must decide.
int firstRules(const TwAuthToken& token, const TwRecord& record, uint32_t flags, const TwPath& path) {
    const int32_t user = static_cast<int32_t>(token.getUserId());
    if (TwLocalVolume::isSuperUser(token)) {
        TW_LOG_DEBUG3(s_log, "Access granted, requester=" << user << " reason=superuser objpath=" << path);
        return 1;
    }
    const uint32_t f = TwDatastoreObject::flagsOf(record);
    if (((flags & TwLocalVolume::ACCESS_READ) && !(f & TwLocalVolume::FLAG_READABLE)) ||
        ((flags & TwLocalVolume::ACCESS_WRITE) && !(f & TwLocalVolume::FLAG_WRITABLE))) {
        TW_LOG_DEBUG3(s_log, "Access denied, requester=" << user << " reason=access flags objpath=" << path);
        return 0;
    }
    if (TwLocalVolume::isOwnBucket(token, path)) {
        TW_LOG_DEBUG2(s_log, "Access granted, requester=" << user << " reason=defaultPath objpath=" << path);
        return 1;
    }
    return -1;
}

}  // namespace

bool TwLocalVolume::checkAccess(const TwAuthToken& token, const TwRecord& record, uint32_t flags) {
    // The superuser, the record's own flags and the requester's own bucket decide without a
    // lookup or an access list.
    const int early = firstRules(token, record, flags, TwDatastoreObject::pathOf(record));
    if (early >= 0)
        return early == 1;
    std::unique_ptr<TwMembershipLookup> lookup = m_membershipCache->createLookup();
    std::unique_ptr<TwAcl> requesterAcl;
    std::unique_ptr<TwAcl> publicAcl;
    return checkAccess(token, record, flags, requesterAcl, publicAcl, *lookup);
}


bool TwLocalVolume::checkAccess(const TwAuthToken& token, const TwRecord& record, uint32_t flags,
                                std::unique_ptr<TwAcl>& requesterAcl, std::unique_ptr<TwAcl>& publicAcl,
                                TwMembershipLookup& lookup) {
    const TwDsId path = TwDatastoreObject::pathOf(record);
    const int early = firstRules(token, record, flags, path);
    if (early >= 0)
        return early == 1;
    const int32_t user = static_cast<int32_t>(token.getUserId());
    const int32_t bucket = bucketOf(path);
    if (bucket != -1) {
        if (!requesterAcl)
            loadUserAcl(user, bucket, requesterAcl);
        if (requesterAcl && checkAclPermissions(requesterAcl.get(), record, flags, lookup)) {
            TW_LOG_DEBUG2(s_log, "Access granted, requester=" << user << " reason=acl objpath=" << path);
            return true;
        }
        if (!publicAcl)
            loadPublicAcl(bucket, publicAcl);
        if (publicAcl && checkAclPermissions(publicAcl.get(), record, flags, lookup)) {
            TW_LOG_DEBUG2(s_log, "Access granted, requester=" << user << " reason=public acl objpath=" << path);
            return true;
        }
    }
    TW_LOG_DEBUG2(s_log, "Access denied, requester=" << user << " objpath=" << path);
    return false;
}

bool TwLocalVolume::checkAccessWithAcls(const TwAuthToken& token, const TwRecord& record, uint32_t flags,
                                        const TwAcl* requesterAcl, const TwAcl* publicAcl, TwMembershipLookup& lookup) {
    const TwDsId path = TwDatastoreObject::pathOf(record);
    const int early = firstRules(token, record, flags, path);
    if (early >= 0)
        return early == 1;
    const int32_t user = static_cast<int32_t>(token.getUserId());
    if (requesterAcl && checkAclPermissions(requesterAcl, record, flags, lookup)) {
        TW_LOG_DEBUG2(s_log, "Access granted, requester=" << user << " reason=requeter_acl objpath=" << path);
        return true;
    }
    if (publicAcl && checkAclPermissions(publicAcl, record, flags, lookup)) {
        TW_LOG_DEBUG2(s_log, "Access granted, requester=" << user << " reason=public_acl objpath=" << path);
        return true;
    }
    TW_LOG_DEBUG2(s_log, "Access denied, requester=" << user << " objpath=" << path);
    return false;
}

bool TwLocalVolume::checkAclPermissions(const TwAcl* acl, const TwRecord& record, uint32_t flags,
                                        TwMembershipLookup& lookup) {
    if (!acl || !acl->hasElements())
        return false;
    const TwDsId path = TwDatastoreObject::pathOf(record);
    if (isCollection(record) && (acl->getMask(path, TwAcl::SELF) & flags)) {
        TW_LOG_DEBUG1(s_log, "checkAclPermissions: pathRec = " << path << ", granted = true");
        return true;
    }
    const bool granted = membershipWalk(*acl, path, ownMemberships(record), bucketOf(path), flags, 0, lookup);
    TW_LOG_DEBUG1(s_log, "checkAclPermissions: pathRec = " << path << ", granted = " << (granted ? 1 : 0));
    return granted;
}

bool TwLocalVolume::membershipWalk(const TwAcl& acl, const TwPath& path,
                                   const std::vector<TwRefVectorMembership>& memberships, int32_t bucket,
                                   uint32_t flags, int32_t depth, TwMembershipLookup& lookup) {
    if (depth == MAX_ACL_DEPTH) {
        TW_LOG_ERROR(s_log, "checkAclPermissions: maximum recursion depth reached. path = " << path);
        return false;
    }
    for (const TwRefVectorMembership& m : memberships) {
        const TwPath& owner = m.getVectorPath();
        if (m.isRemoved() || bucketOf(owner) != bucket)
            continue;
        const uint32_t mask = acl.getMask(owner, m.getVectorName());
        if ((mask & flags) && (depth == 0 || (mask & 8)))
            return true;
        const TwString key = memoKey(owner, m.getVectorName(), acl, flags);
        auto& table = lookup.getAclResults();
        auto it = table.find(key);
        if (it == table.end()) {
            TW_LOG_DEBUG2(s_log, "checkAclPermissions: path = " << path << ", recursing into parent " << owner);
            TwMembershipListPtr parents = lookup.getMemberships(TwDsId(owner));
            const bool granted = membershipWalk(acl, owner, *parents, bucket, flags, depth + 1, lookup);
            lookup.getAclResults()[key] = granted;
            if (granted)
                return true;
        } else if (it->second) {
            return true;
        }
    }
    return false;
}

int64_t TwLocalVolume::chidWalk(const TwAcl& acl, const TwPath& path,
                                const std::vector<TwRefVectorMembership>& memberships, int32_t bucket,
                                int64_t chidMin, uint32_t flags, bool revoked, int32_t depth,
                                TwMembershipLookup& lookup) {
    const char* name = revoked ? "getRevokedChid" : "getQueryAccessChid";
    if (depth == MAX_ACL_DEPTH) {
        TW_LOG_ERROR(s_log, name << ": maximum recursion depth reached. path = " << path);
        return 0;
    }
    int64_t best = 0;
    for (const TwRefVectorMembership& m : memberships) {
        const TwPath& owner = m.getVectorPath();
        if (bucketOf(owner) != bucket || (!revoked && m.isRemoved()))
            continue;
        const TwString& vn = m.getVectorName();
        const uint32_t mask = revoked ? acl.getMaskHistory(owner, vn) : acl.getMask(owner, vn);
        const bool covers = revoked ? (mask & flags) != 0 : (mask & ACCESS_READ) != 0;
        int64_t c = 0;
        if (covers && (depth == 0 || (mask & 8))) {
            c = acl.getUpdateChid(owner, vn);
            if (c != 0 && c >= chidMin)
                return c;
        }
        const TwString key = memoKey(owner, vn, acl, flags);
        auto& table = revoked ? lookup.getRevokedChids() : lookup.getQueryAccessChids();
        int64_t u;
        auto it = table.find(key);
        if (it != table.end()) {
            u = it->second;
        } else {
            TW_LOG_DEBUG2(s_log, name << ": path = " << path << ", recursing into parent " << owner);
            TwMembershipListPtr parents = lookup.getMemberships(TwDsId(owner));
            u = chidWalk(acl, owner, *parents, bucket, chidMin, flags, revoked, depth + 1, lookup);
            (revoked ? lookup.getRevokedChids() : lookup.getQueryAccessChids())[key] = u;
        }
        if (u != 0) {
            if (u >= chidMin)
                return u;
            c = std::max(c, u);
        }
        if (c != 0) {
            // An object added to a vector after access to it was granted becomes readable at its
            // addition; one removed from it loses access at its removal.
            const int64_t stamp = revoked ? (m.isRemoved() ? m.getRemovedChangeId() : 0) : m.getAddedChangeId();
            if (stamp > c) {
                c = stamp;
                if (c >= chidMin)
                    return c;
            }
        }
        best = std::max(best, c);
    }
    return best;
}

int64_t TwLocalVolume::chidDecision(const TwAcl* acl, const TwRecord& record, int64_t chidMin, uint32_t flags,
                                    bool revoked, TwMembershipLookup& lookup) {
    if (!acl || !acl->hasElements())
        return 0;
    const char* name = revoked ? "getRevokedChid: pathRec = " : "getQueryAccessChid: pathRec = ";
    const char* result = revoked ? ", chidRevoked = " : ", chidResult = ";
    const TwDsId path = TwDatastoreObject::pathOf(record);
    int64_t candidate = 0;
    if (isCollection(record)) {
        const bool covers = revoked ? (acl->getMaskHistory(path, TwAcl::SELF) & flags) != 0
                                    : (acl->getMask(path, TwAcl::SELF) & ACCESS_READ) != 0;
        if (covers) {
            const int64_t e = acl->getUpdateChid(path, TwAcl::SELF);
            if (e != 0 && e >= chidMin) {
                TW_LOG_DEBUG1(s_log, name << path << result << e);
                return e;
            }
            candidate = e;
        }
    }
    const int64_t u = chidWalk(*acl, path, ownMemberships(record), bucketOf(path), chidMin, flags, revoked, 0, lookup);
    const int64_t chid = std::max(candidate, u);
    TW_LOG_DEBUG1(s_log, name << path << result << chid);
    return chid;
}

int64_t TwLocalVolume::getQueryAccessChid(const TwAcl* acl, const TwRecord& record, int64_t chidMin,
                                          TwMembershipLookup& lookup) {
    return chidDecision(acl, record, chidMin, ACCESS_READ, false, lookup);
}

int64_t TwLocalVolume::getRevokedChid(const TwAcl* acl, const TwRecord& record, int64_t chidMin, uint32_t flags,
                                      TwMembershipLookup& lookup) {
    return chidDecision(acl, record, chidMin, flags, true, lookup);
}

bool TwLocalVolume::isVisibleSinceChid(const TwAuthToken& token, const TwRecord& record, int64_t chidMin,
                                       const TwAcl* requesterAcl, const TwAcl* publicAcl, TwMembershipLookup& lookup) {
    if (chidMin == 0)
        return true;
    if (chidOfRecord(record) >= chidMin)
        return true;
    if (isSuperUser(token) || isOwnBucket(token, TwDatastoreObject::pathOf(record)))
        return false;
    const int64_t u = getQueryAccessChid(publicAcl, record, chidMin, lookup);
    const int64_t w = getQueryAccessChid(requesterAcl, record, chidMin, lookup);
    const int64_t since = std::max(u, w);
    return since != 0 && since >= chidMin;
}

bool TwLocalVolume::isAccessRevoked(const TwAuthToken& token, const TwRecord& record, uint32_t flags,
                                    int64_t chidMin, const TwAcl* requesterAcl, const TwAcl* publicAcl,
                                    TwMembershipLookup& lookup, int64_t& revokedChid) {
    revokedChid = 0;
    if (isSuperUser(token) || isOwnBucket(token, TwDatastoreObject::pathOf(record)))
        return false;
    const int64_t f = getRevokedChid(publicAcl, record, chidMin, flags, lookup);
    const int64_t g = getRevokedChid(requesterAcl, record, chidMin, flags, lookup);
    const int64_t revoked = std::max(f, g);
    if (revoked != 0 && revoked >= chidMin) {
        revokedChid = revoked;
        return true;
    }
    return false;
}

int TwLocalVolume::checkProtectedRecordAccess(const TwAuthToken& token, const TwRecord&, const TwPath& path,
                                              bool isAcl, bool isBucketAccess) {
    if ((!isAcl && !isBucketAccess) || isSuperUser(token))
        return 0;
    TW_LOG_ERROR(s_log, "Access to " << path << " denied, requester=" << static_cast<int32_t>(token.getUserId()));
    return 2;
}

bool TwLocalVolume::loadAcl(const TwPath& path, std::unique_ptr<TwAcl>& holder) {
    // The caller holds the volume's locks: the list is read directly, not through getRecord.
    std::unique_ptr<TwDatastoreObject> object;
    const int status = readObject(path, object, nullptr);
    if (status == 1)
        return false;
    if (status != 0)
        TW_THROW(s_log, TwVolumeException(u"could not retrieve ACL"));
    auto* acl = dynamic_cast<TwAcl*>(object.get());
    if (!acl) {
        TW_LOG_ERROR(s_log, "invalid acl record at " << path);
        return false;
    }
    object.release();
    holder.reset(acl);
    return true;
}

bool TwLocalVolume::loadPublicAcl(int32_t bucket, std::unique_ptr<TwAcl>& holder) {
    return loadAcl(makePublicDsId(static_cast<uint32_t>(bucket)), holder);
}

bool TwLocalVolume::loadUserAcl(int32_t userId, int32_t bucket, std::unique_ptr<TwAcl>& holder) {
    const uint32_t b = static_cast<uint32_t>(bucket);
    return loadAcl(userId == -1 ? makeAnonDsId(b) : makeNumericDsId(b, static_cast<uint32_t>(userId)), holder);
}

bool TwLocalVolume::loadUserAcl(const TwAuthToken& token, int32_t bucket, std::unique_ptr<TwAcl>& holder) {
    return loadUserAcl(static_cast<int32_t>(token.getUserId()), bucket, holder);
}

void TwLocalVolume::updateAclChids(TwRecord& newAcl, const TwRecord* storedAcl) {
    const int64_t chid = chidOfRecord(newAcl);
    const TwDsId path = TwDatastoreObject::pathOf(newAcl);
    TwAcl::ElemMap elems;
    TwAcl::elemsOf(newAcl, elems);
    TwAcl::ElemMap stored;
    if (storedAcl)
        TwAcl::elemsOf(*storedAcl, stored);
    bool changed = false;
    for (auto& entry : elems) {
        auto it = stored.find(entry.first);
        if (it != stored.end() && it->second.getMask() == entry.second.getMask())
            continue;
        TW_LOG_DEBUG3(s_log, "updating ACL at " << path << ":" << entry.first << " with chid " << chid);
        entry.second.setUpdateChid(chid);
        changed = true;
    }
    if (changed)
        TwAcl::setElemsOf(newAcl, elems);
}
