#include "TwCollection.h"

#include "TwAcl.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwObjectSession.h"
#include "TwRecordExchange.h"
#include "TwSharing.h"
#include "TwSubRecordMap.h"

TW_LOG_CATEGORY(s_log, "datastore.collection");

namespace {

const TwObjectFactoryT<TwCollection> s_factory(typeid(TwCollection), u"TwCollection", u"TwDatastoreObject");

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;
const uint32_t kAllBits = 0xFFFFFFFFu;

// The status of an access-list save: anything but 0 is logged and thrown with the text.
void checkAclSave(int status, const char16_t* failure) {
    if (status == 0)
        return;
    TW_LOG_ERROR(s_log, "ACL save failed with status " << status);
    TW_THROW(s_log, TwVolumeException(failure));
}

// The members of an open vector of the class T, in vector order.
template <class T, class F>
T* findIn(TwRefVector* vector, F&& matches) {
    if (!vector || !vector->isOpen())
        return nullptr;
    for (TwRefVectorIterator it = vector->begin(); !it.isAtEnd(); ++it)
        if (auto* member = dynamic_cast<T*>(*it))
            if (matches(*member))
                return member;
    return nullptr;
}

}  // namespace

TwLogCategory* TwCollection::logCategory() { return s_log; }

TwCollection::TwCollection() {
    getRefVector(shareListVectorName(TwPermissionsSet::DEFAULT_PERMS), true);
    m_comments = getRefVector(u"comments", true);
    m_shareRecvInfo = getRefVector(u"share_recv_info", true);
    m_pendingShares = getRefVector(u"pending_shares", true);
    m_pendingUnshares = getRefVector(u"pending_unshares", true);
    m_pendingAccessUpdates = getRefVector(u"pending_access_updates", true);
    setSp(COLLECTION_SYNC_PASS);
}

TwCollection::~TwCollection() = default;

TwRefVector* TwCollection::getRefVector(const TwString& name, bool create) {
    auto it = m_vectors.find(name);
    if (it != m_vectors.end())
        return it->second.get();
    if (!create)
        return nullptr;
    auto vector = std::make_unique<TwRefVector>(this, name);
    TwRefVector* raw = vector.get();
    m_vectors.emplace(name, std::move(vector));
    return raw;
}

TwString TwCollection::shareListVectorName(const TwString& setKey) {
    if (setKey == TwPermissionsSet::DEFAULT_PERMS)
        return u"share_list";
    return u"share_list_" + setKey;
}

TwRefVector* TwCollection::getShareListVector(const TwString& setKey) {
    return getRefVector(shareListVectorName(setKey), true);
}

void TwCollection::removeRefVector(const TwString& name) {
    auto it = m_vectors.find(name);
    if (it == m_vectors.end())
        return;
    TwRefVector* gone = it->second.get();
    for (TwRefVector** member :
         {&m_comments, &m_pendingShares, &m_pendingUnshares, &m_shareRecvInfo, &m_pendingAccessUpdates})
        if (*member == gone)
            *member = nullptr;
    m_vectors.erase(it);
}

void TwCollection::getRefVectorNames(std::vector<TwString>& names) const {
    for (const auto& entry : m_vectors)
        names.push_back(entry.first);
}

void TwCollection::openCommentsVector(TwRefVectorHost* resultSet) {
    setResultSet(resultSet);
    getRefVector(u"comments", true)->open();
}

void TwCollection::openShareRecvInfoVector(TwRefVectorHost* resultSet) {
    setResultSet(resultSet);
    getRefVector(u"share_recv_info", true)->open();
}

void TwCollection::openPendingAccessUpdatesVector(TwRefVectorHost* resultSet) {
    setResultSet(resultSet);
    getRefVector(u"pending_access_updates", true)->open();
}

void TwCollection::openShareVectors(TwRefVectorHost* resultSet, const TwString& setKey) {
    setResultSet(resultSet);
    getShareListVector(setKey)->open();
    getRefVector(u"pending_shares", true)->open();
    getRefVector(u"pending_unshares", true)->open();
}

TwPermissionsSet& TwCollection::getPermissionsSet(const TwString& setKey) {
    auto it = m_permissionSets.find(setKey);
    if (it == m_permissionSets.end()) {
        TW_LOG_ERROR(s_log, "perm set not found with key " << setKey);
        TW_THROW(s_log, TwDatastoreException(u"perm set not found"));
    }
    return it->second;
}

bool TwCollection::hasPermission(const TwString& setKey, const TwString& name, uint32_t bits) const {
    auto it = m_permissionSets.find(setKey);
    uint32_t mask = 0;
    return it != m_permissionSets.end() && it->second.getPermission(name, mask) && (mask & bits) != 0;
}

TwShareListAddRequest* TwCollection::findPendingShare(const TwString& recipient, const TwString& setKey) {
    return findIn<TwShareListAddRequest>(getRefVector(u"pending_shares", false), [&](TwShareListAddRequest& r) {
        return r.getRecipientName() == recipient && r.getPermissionSetKey() == setKey;
    });
}

TwShareListRmvRequest* TwCollection::findPendingUnshare(const TwString& recipient, const TwString& setKey) {
    return findIn<TwShareListRmvRequest>(getRefVector(u"pending_unshares", false), [&](TwShareListRmvRequest& r) {
        return r.getRecipientName() == recipient && r.getPermissionSetKey() == setKey;
    });
}

bool TwCollection::isSharedWith(const TwString& recipient, const TwString& setKey, bool includePending) {
    if (includePending) {
        if (findPendingShare(recipient, setKey))
            return true;
        if (findPendingUnshare(recipient, setKey))
            return false;
    }
    TwRefVector* list = getShareListVector(setKey);
    for (TwRefVectorIterator it = list->begin(); !it.isAtEnd(); ++it)
        if (auto* elem = dynamic_cast<TwShareListElem*>(*it))
            if (elem->getRecipientEmail() == recipient)
                return true;
    return false;
}

void TwCollection::getShareRecipients(std::vector<TwShareRecipient>& out, const TwString& setKey) {
    out.clear();
    TwRefVector* list = getShareListVector(setKey);
    for (TwRefVectorIterator it = list->begin(); !it.isAtEnd(); ++it) {
        auto* elem = dynamic_cast<TwShareListElem*>(*it);
        if (elem && !findPendingUnshare(elem->getRecipientEmail(), setKey))
            out.emplace_back(elem->getRecipientEmail(), elem->getSharerEmail(), 0);
    }
    TwRefVector* pending = getRefVector(u"pending_shares", false);
    if (!pending || !pending->isOpen())
        return;
    for (TwRefVectorIterator it = pending->begin(); !it.isAtEnd(); ++it)
        if (auto* request = dynamic_cast<TwShareListAddRequest*>(*it))
            out.emplace_back(request->getRecipientName(), TwString(), 1);
}

bool TwCollection::hasShares(const TwString& setKey) {
    if (findIn<TwShareListAddRequest>(getRefVector(u"pending_shares", false),
                                      [&](TwShareListAddRequest& r) { return r.getPermissionSetKey() == setKey; }))
        return true;
    return findIn<TwShareListElem>(getShareListVector(setKey), [&](TwShareListElem& e) {
               return !findPendingUnshare(e.getRecipientEmail(), setKey);
           }) != nullptr;
}

void TwCollection::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    if (ex.isLoading())
        tw_subrecord_map::load(ex.getRecord(), "permset_map", m_permissionSets, s_log);
    else
        tw_subrecord_map::save(ex.getRecord(), "permset_map", m_permissionSets, kKeep);
    ex.exchange("reshare", m_reshare, kKeep);
    ex.exchangeWithDefault("noti", m_noti, false, kKeep);
    ex.exchangeWithDefault("cover_img", m_coverImage, TwPath(u'/'), kKeep);
}

// ---------------------------------------------------------------------------------------------
// Access-list publishing

void TwCollection::checkPath() const {
    if (getPath().isEmpty())
        TW_THROW(s_log, TwDatastoreException(u"path not set"));
}

TwDsId TwCollection::aclDsIdFor(const TwString& setKey, uint32_t userId) const {
    const auto bucket = static_cast<uint32_t>(getPath().getBucketId());
    if (setKey == TwPermissionsSet::PUBLIC_PERMS)
        return makePublicDsId(bucket);
    if (setKey == TwPermissionsSet::ANON_PERMS)
        return makeAnonDsId(bucket);
    return makeNumericDsId(bucket, userId);
}

std::unique_ptr<TwAcl> TwCollection::getAcl(TwObjectSession& session, const TwString& setKey, uint32_t userId) {
    checkPath();
    const TwDsId dsid = aclDsIdFor(setKey, userId);
    std::unique_ptr<TwDatastoreObject> object;
    const int status = session.getObject(dsid, object);
    return aclFromResponse(status, std::move(object), dsid);
}

void TwCollection::requestAcl(TwDatastoreResponseListener* listener, TwDsId& dsid, TwObjectSession& session,
                              const TwString& setKey, uint32_t userId) {
    checkPath();
    dsid = aclDsIdFor(setKey, userId);
    session.getRecordAsync(dsid, listener);
}

std::unique_ptr<TwAcl> TwCollection::aclFromResponse(int status, std::unique_ptr<TwDatastoreObject> object,
                                                     const TwDsId& dsid) {
    if (status == 0) {
        if (auto* acl = dynamic_cast<TwAcl*>(object.get())) {
            object.release();
            return std::unique_ptr<TwAcl>(acl);
        }
        TW_LOG_ERROR(s_log, "invalid ACL at " << dsid);
        TW_THROW(s_log, TwDatastoreException(u"invalid acl object"));
    }
    if (status == 1) {
        auto acl = std::make_unique<TwAcl>();
        acl->setPath(dsid);
        return acl;
    }
    TW_LOG_ERROR(s_log, "ACL lookup at " << dsid << " failed with status " << status);
    TW_THROW(s_log, TwDatastoreException(u"ACL lookup failed"));
}

void TwCollection::applySet(TwAcl& acl, const TwPermissionsSet& set, AclChange change) const {
    const TwPath& path = getPath();
    auto apply = [&](const TwString& name, uint32_t mask) {
        switch (change) {
        case AclChange::REPLACE:
            acl.revoke(path, name, kAllBits);
            acl.grant(path, name, mask);
            break;
        case AclChange::ADD:
            acl.grant(path, name, mask);
            break;
        case AclChange::CLEAR:
            acl.revoke(path, name, mask);
            break;
        }
    };
    for (const auto& entry : set.getPermissionMap())
        apply(entry.first, entry.second);
    apply(TwAcl::SELF, set.getColPerms());
}

void TwCollection::grantPermissionsSet(TwObjectSession& session, const TwString& setKey, uint32_t userId) {
    std::unique_ptr<TwAcl> acl = getAcl(session, setKey, userId);
    applySet(*acl, getPermissionsSet(setKey), AclChange::REPLACE);
    checkAclSave(session.saveObject(*acl, 0), u"ACL lookup failed");
}

void TwCollection::revokePermissionsSet(TwObjectSession& session, const TwString& setKey, uint32_t userId) {
    std::unique_ptr<TwAcl> acl = getAcl(session, setKey, userId);
    applySet(*acl, getPermissionsSet(setKey), AclChange::CLEAR);
    checkAclSave(session.saveObject(*acl, 0), u"ACL lookup failed");
}

void TwCollection::updateAcl(TwAcl& acl, bool grant, TwObjectSession& session, const TwPermissionsSet& set) {
    applySet(acl, set, grant ? AclChange::ADD : AclChange::CLEAR);
    checkAclSave(session.saveObject(acl, 0), u"ACL lookup failed");
}

void TwCollection::publishAsync(TwDatastoreResponseListener* saveListener, int fetchStatus,
                                std::unique_ptr<TwAcl>& slot, TwObjectSession& session, const TwString& setKey,
                                std::unique_ptr<TwDatastoreObject> fetched, const TwDsId& dsid, AclChange change) {
    slot = aclFromResponse(fetchStatus, std::move(fetched), dsid);
    applySet(*slot, getPermissionsSet(setKey), change);
    session.saveRecordAsync(*slot, saveListener, 0);
}

void TwCollection::grantPermissionsSetAsync(TwDatastoreResponseListener* saveListener, int fetchStatus,
                                            std::unique_ptr<TwAcl>& slot, TwObjectSession& session,
                                            const TwString& setKey, std::unique_ptr<TwDatastoreObject> fetched,
                                            const TwDsId& dsid) {
    publishAsync(saveListener, fetchStatus, slot, session, setKey, std::move(fetched), dsid, AclChange::REPLACE);
}

void TwCollection::revokePermissionsSetAsync(TwDatastoreResponseListener* saveListener, int fetchStatus,
                                             std::unique_ptr<TwAcl>& slot, TwObjectSession& session,
                                             const TwString& setKey, std::unique_ptr<TwDatastoreObject> fetched,
                                             const TwDsId& dsid) {
    publishAsync(saveListener, fetchStatus, slot, session, setKey, std::move(fetched), dsid, AclChange::CLEAR);
}

void TwCollection::handleAclGrantSaved(std::unique_ptr<TwDatastoreObject> object, int status) {
    object.reset();
    checkAclSave(status, u"ACL lookup failed");
}

void TwCollection::handleAclRevokeSaved(std::unique_ptr<TwDatastoreObject> object, int status) {
    object.reset();
    checkAclSave(status, u"ACL clear failed");
}
