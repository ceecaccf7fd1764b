#include "TwSharing.h"

#include <cstddef>
#include <string>

#include "TwCollection.h"
#include "TwException.h"
#include "TwHash.h"
#include "TwLog.h"
#include "TwObjectSession.h"
#include "TwRecordExchange.h"
#include "TwDatastoreClock.h"
#include "TwSubRecordMap.h"
#include "TwTextNormalise.h"

namespace {

const TwObjectFactoryT<TwShareRequestBase> s_baseFactory(typeid(TwShareRequestBase), u"TwShareRequestBase",
                                                         u"TwDatastoreObject");
const TwObjectFactoryT<TwShareListAddRequest> s_addFactory(typeid(TwShareListAddRequest), u"TwShareListAddRequest",
                                                           u"TwShareRequestBase");
const TwObjectFactoryT<TwShareListRmvRequest> s_rmvFactory(typeid(TwShareListRmvRequest), u"TwShareListRmvRequest",
                                                           u"TwShareRequestBase");
const TwObjectFactoryT<TwPermSetUpdateRequest> s_updateFactory(typeid(TwPermSetUpdateRequest),
                                                               u"TwPermSetUpdateRequest", u"TwShareRequestBase");
const TwObjectFactoryT<TwShareUpdateNotificationRequest> s_notificationFactory(
    typeid(TwShareUpdateNotificationRequest), u"TwShareUpdateNotificationRequest", u"TwShareRequestBase");
const TwObjectFactoryT<TwShareListElem> s_elemFactory(typeid(TwShareListElem), u"TwShareListElem",
                                                      u"TwDatastoreObject");
const TwObjectFactoryT<TwReceivedShareInfo> s_infoFactory(typeid(TwReceivedShareInfo), u"TwReceivedShareInfo",
                                                          u"TwDatastoreObject");
const TwObjectFactoryT<TwUnresolvedShare> s_unresolvedFactory(typeid(TwUnresolvedShare), u"TwUnresolvedShare",
                                                              u"TwDatastoreObject");

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;
// "syncStatus" is the client's own: record sync never carries it.
const uint8_t kLocal = 1;

TwLogCategory* log() { return TwDatastoreObject::logCategory(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Requests

TwShareRequestBase::~TwShareRequestBase() = default;

void TwShareRequestBase::setStatusText(const char16_t* text) { m_statusText = tw_text::of(text); }

void TwShareRequestBase::addCollectionPath(const TwPath& path) {
    m_collectionPaths.push_back(path);
    if (m_vectorName.empty())
        return;
    const TwDsId owner(path);
    if (isMember(owner, m_vectorName))
        return;
    addMembership(owner, m_vectorName, 0, false, false);
}

void TwShareRequestBase::removeCollectionPath(const TwPath& path) {
    for (auto it = m_collectionPaths.begin(); it != m_collectionPaths.end(); ++it) {
        if (*it != path)
            continue;
        if (!m_vectorName.empty())
            removeMemberships(TwDsId(path), m_vectorName);
        m_collectionPaths.erase(it);
        break;
    }
    const TwDsId dsid(path);
    for (auto it = m_loaded.begin(); it != m_loaded.end(); ++it) {
        if ((*it)->getPath() == dsid) {
            m_loaded.erase(it);
            break;
        }
    }
}

void TwShareRequestBase::leaveCollections() {
    if (m_vectorName.empty())
        return;
    for (const TwPath& path : m_collectionPaths)
        removeMemberships(TwDsId(path), m_vectorName);
}

TwCollection* TwShareRequestBase::getLoadedCollection(uint32_t index) const {
    return index < m_loaded.size() ? m_loaded[index].get() : nullptr;
}

bool TwShareRequestBase::takeCollection(std::unique_ptr<TwDatastoreObject> object, int status, size_t index) {
    const TwPath path = index < m_collectionPaths.size() ? m_collectionPaths[index] : TwPath(u'/');
    if (status == 1) {
        TW_LOG_ERROR(log(), "collection at " << path << " not found");
        object.reset();
        if (index < m_collectionPaths.size())
            m_collectionPaths.erase(m_collectionPaths.begin() + static_cast<std::ptrdiff_t>(index));
        return false;
    }
    if (status != 0) {
        TW_LOG_ERROR(log(), "collection lookup at " << path << " failed with status " << status);
        TW_THROW(log(), TwDatastoreException(u"get failed"));
    }
    auto* collection = dynamic_cast<TwCollection*>(object.get());
    if (!collection) {
        TW_LOG_ERROR(log(), "invalid collection at " << path);
        TW_THROW(log(), TwDatastoreException(u"invalid object"));
    }
    TW_LOG_DEBUG2(log(), "collection lookup succeeded at " << path);
    object.release();
    m_loaded.emplace_back(collection);
    return true;
}

uint32_t TwShareRequestBase::loadCollections(TwObjectSession& session) {
    size_t i = 0;
    while (i < m_collectionPaths.size()) {
        std::unique_ptr<TwDatastoreObject> object;
        const int status = session.getObject(m_collectionPaths[i], object);
        // A dropped path moves the next one into its place.
        if (takeCollection(std::move(object), status, i))
            ++i;
    }
    if (m_loaded.empty())
        TW_THROW(log(), TwDatastoreException(u"no collections loaded"));
    return getLoadedCollectionCount();
}

void TwShareRequestBase::fetchCollection(TwObjectSession& session, uint32_t index,
                                         TwDatastoreResponseListener* listener) {
    if (index >= m_collectionPaths.size())
        TW_THROW(log(), TwDatastoreException(u"invalid collection index"));
    session.getRecordAsync(m_collectionPaths[index], listener);
}

int TwShareRequestBase::handleCollectionResult(std::unique_ptr<TwDatastoreObject> object, int status,
                                               uint32_t index) {
    if (!takeCollection(std::move(object), status, index))
        return index >= m_collectionPaths.size() ? LOAD_COMPLETE : LOAD_SAME_INDEX;
    return m_loaded.size() >= m_collectionPaths.size() ? LOAD_COMPLETE : LOAD_NEXT_INDEX;
}

void TwShareRequestBase::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    ex.exchange("status_code", m_statusCode, kKeep);
    ex.exchange("status_txt", m_statusText, kKeep);
    ex.exchange("col_paths", m_collectionPaths, kKeep);
}

TwShareListAddRequest::TwShareListAddRequest() : TwShareRequestBase(u"pending_shares") {}
TwShareListAddRequest::~TwShareListAddRequest() = default;

void TwShareListAddRequest::setRecipientName(const char16_t* name) { m_recipientName = tw_text::lowered(tw_text::of(name)); }
void TwShareListAddRequest::lowerCaseRecipientName() { tw_text::lowerInPlace(m_recipientName); }
void TwShareListAddRequest::setPermissionSetKey(const char16_t* key) { m_permissionSetKey = tw_text::of(key); }
void TwShareListAddRequest::setEmailMessage(const char16_t* message) { m_emailMessage = tw_text::of(message); }
void TwShareListAddRequest::setLink(const char16_t* link) { m_link = tw_text::of(link); }
void TwShareListAddRequest::setImage(const char16_t* image) { m_image = tw_text::of(image); }

void TwShareListAddRequest::exchange(TwRecordExchange& ex) {
    TwShareRequestBase::exchange(ex);
    ex.exchange("recip_name", m_recipientName, kKeep);
    ex.exchange("permset_key", m_permissionSetKey, kKeep);
    ex.exchange("send_email", m_sendEmail, kKeep);
    ex.exchangeWithDefault("notified", m_notified, false, kKeep);
    ex.exchange("email_msg", m_emailMessage, kKeep);
    ex.exchangeWithDefault("link", m_link, TwString(), kKeep);
    ex.exchangeWithDefault("image", m_image, TwString(), kKeep);
}

TwShareListRmvRequest::TwShareListRmvRequest() : TwShareRequestBase(u"pending_unshares") {}
TwShareListRmvRequest::~TwShareListRmvRequest() = default;

void TwShareListRmvRequest::setRecipientName(const char16_t* name) { m_recipientName = tw_text::lowered(tw_text::of(name)); }
void TwShareListRmvRequest::lowerCaseRecipientName() { tw_text::lowerInPlace(m_recipientName); }
void TwShareListRmvRequest::setPermissionSetKey(const char16_t* key) { m_permissionSetKey = tw_text::of(key); }
void TwShareListRmvRequest::setLink(const char16_t* link) { m_link = tw_text::of(link); }
void TwShareListRmvRequest::setImage(const char16_t* image) { m_image = tw_text::of(image); }

void TwShareListRmvRequest::exchange(TwRecordExchange& ex) {
    TwShareRequestBase::exchange(ex);
    ex.exchange("recip_name", m_recipientName, kKeep);
    ex.exchange("permset_key", m_permissionSetKey, kKeep);
    ex.exchangeWithDefault("send_email", m_sendEmail, false, kKeep);
    ex.exchangeWithDefault("link", m_link, TwString(), kKeep);
    ex.exchangeWithDefault("image", m_image, TwString(), kKeep);
}

TwPermSetUpdateRequest::TwPermSetUpdateRequest() : TwShareRequestBase(u"pending_access_updates") {}
TwPermSetUpdateRequest::~TwPermSetUpdateRequest() = default;

void TwPermSetUpdateRequest::exchange(TwRecordExchange& ex) {
    TwShareRequestBase::exchange(ex);
    if (ex.isLoading())
        tw_subrecord_map::load(ex.getRecord(), "permset_map", m_permissionSets, log());
    else
        tw_subrecord_map::save(ex.getRecord(), "permset_map", m_permissionSets, kKeep);
}

TwShareUpdateNotificationRequest::TwShareUpdateNotificationRequest() = default;
TwShareUpdateNotificationRequest::~TwShareUpdateNotificationRequest() = default;

void TwShareUpdateNotificationRequest::setEmailBody(const char16_t* body) { m_emailBody = tw_text::of(body); }
void TwShareUpdateNotificationRequest::setPermissionSetKey(const char16_t* key) {
    m_permissionSetKey = tw_text::of(key);
}

void TwShareUpdateNotificationRequest::exchange(TwRecordExchange& ex) {
    TwShareRequestBase::exchange(ex);
    ex.exchange("cc_sender", m_ccSender, kKeep);
    ex.exchange("email_body", m_emailBody, kKeep);
    ex.exchange("permset_key", m_permissionSetKey, kKeep);
}

// ---------------------------------------------------------------------------------------------
// Share-list elements, received shares, unresolved shares

TwShareListElem::~TwShareListElem() = default;

void TwShareListElem::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    ex.exchange("sharer_id", m_sharerId, kKeep);
    ex.exchange("recip_id", m_recipientId, kKeep);
    ex.exchange("sharer_email", m_sharerEmail, kKeep);
    ex.exchange("recip_email", m_recipientEmail, kKeep);
}

TwReceivedShareInfo::~TwReceivedShareInfo() = default;

void TwReceivedShareInfo::setup(const TwCollection& collection, const TwString& permissionSetKey,
                                uint32_t recipientBucket) {
    const TwDsId& collectionPath = collection.getPath();
    const char16_t* leaf = collectionPath.getLeafName();
    setPath(TwDsIdManager::instance().getRecvShareInfoDsId(
        recipientBucket, permissionSetKey, static_cast<uint32_t>(collectionPath.getBucketId()),
        leaf ? TwString(leaf) : TwString()));
    addMembership(collectionPath, u"share_recv_info", 0, false, false);
    m_recvTime = TwDatastoreClock::nowSeconds();
    m_unread = true;
    m_notified = false;
    m_hidden = false;
    m_modified = false;
}

TwString TwReceivedShareInfo::describe() const {
    std::string text;
    if (m_hidden)
        text += "hidden;";
    if (m_unread)
        text += "unread;";
    if (m_notified)
        text += "notified;";
    text += "time received=" + std::to_string(m_recvTime) + ";";
    text += "permissions=";
    for (const auto& entry : m_permissionSet.getPermissionMap())
        text += toUtf8(entry.first) + "," + std::to_string(entry.second) + ",";
    text += ";";
    text += "colperms=" + std::to_string(m_permissionSet.getColPerms()) + ";";
    return fromUtf8(text);
}

TwString TwReceivedShareInfo::computeShareHash() const {
    uint8_t digest[TwHash::MAX_DIGEST_LENGTH];
    TwHash::instance().hash(TwHash::HASH_MD5, TwByteSpan(), describe(), digest);
    char hex[2 * TwHash::MAX_DIGEST_LENGTH + 1];
    TwHash::toHex(digest, hex, TwHash::digestLength(TwHash::HASH_MD5));
    return fromUtf8(hex);
}

bool TwReceivedShareInfo::isAlbumShare() const {
    const TwDsId& path = getPath();
    return path.isValid() && path.getUniquePart().find(u"default_perms") != TwString::npos;
}

void TwReceivedShareInfo::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    ex.exchange("recv_time", m_recvTime, kKeep);
    ex.exchange("unread", m_unread, kKeep);
    ex.exchange("notified", m_notified, kKeep);
    ex.exchange("hidden", m_hidden, kKeep);
    ex.exchangeWithDefault("modified", m_modified, false, kKeep);
    ex.exchangeWithDefault("noti", m_noti, false, kKeep);
    ex.exchangeWithDefault("syncStatus", m_syncStatus, int32_t(-1), kLocal);
    ex.exchangeWithDefault("permset", m_permissionSet, TwPermissionsSet(), kKeep);
    ex.exchangeWithDefault("local_share_hash", m_localShareHash, TwString(), kKeep);
}

TwUnresolvedShare::~TwUnresolvedShare() = default;

void TwUnresolvedShare::setRecipient(const char16_t* recipient) { m_recipient = tw_text::lowered(tw_text::of(recipient)); }
void TwUnresolvedShare::setPermissionSetKey(const char16_t* key) { m_permissionSetKey = tw_text::of(key); }

void TwUnresolvedShare::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    ex.exchange("recip", m_recipient, kKeep);
    ex.exchange("owner", m_owner, kKeep);
    ex.exchange("sender", m_sender, kKeep);
    ex.exchange("col_path", m_collectionPath, kKeep);
    ex.exchange("permset_key", m_permissionSetKey, kKeep);
}

TwDsId unresolvedSharesDsId() { return TwDsIdManager::instance().getWorkingDsId(2); }

TwDsId sharesListDsId(uint32_t bucket, const TwString& listName) {
    if (listName == u"pending_shares")
        return TwDsIdManager::instance().getPendingSharesDsId(bucket);
    if (listName == u"blocked_shares")
        return TwDsIdManager::instance().getBlockedSharesDsId(bucket);
    return TwDsIdManager::instance().getAcceptedSharesDsId(bucket);
}
