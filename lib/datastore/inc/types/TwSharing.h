#pragma once
// The records through which a user shares collections and learns of shares made to him.
//
// A client shares by saving a request (share with a recipient, stop sharing, replace
// permission sets, mail the members) that lists the collections concerned and joins the
// matching pending vector of each; the service processes it. Each recipient of a shared
// collection is a share-list element in that collection, each share the user received a
// received-share info, and each share to an address of no user yet an unresolved share.
//
// Stored fields after the base fields (flag 128 unless noted; "req" required, else default):
//   TwShareRequestBase          "status_code" uint32 req, "status_txt" text req,
//                               "col_paths" list of paths req
//   TwShareListAddRequest       "recip_name" req (lower-cased), "permset_key" req,
//                               "send_email" bool req, "notified" false, "email_msg" req,
//                               "link" "", "image" ""
//   TwShareListRmvRequest       "recip_name" req (lower-cased), "permset_key" req,
//                               "send_email" false, "link" "", "image" ""
//   TwPermSetUpdateRequest      "permset_map" key -> TwPermissionsSet, empty
//   TwShareUpdateNotificationRequest  "cc_sender" bool req, "email_body" req, "permset_key" req
//   TwShareListElem             "sharer_id", "recip_id" uint32 req, "sharer_email", "recip_email" req
//   TwReceivedShareInfo         "recv_time" int64 req, "unread", "notified", "hidden" bool req,
//                               "modified" false, "noti" false, "syncStatus" int32 -1 (flag 1:
//                               local to the client, never sent), "permset" empty set,
//                               "local_share_hash" ""
//   TwUnresolvedShare           "recip" req (lower-cased), "owner", "sender" uint32 req,
//                               "col_path" path req, "permset_key" req
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "TwDatastoreObject.h"
#include "TwDsId.h"
#include "TwPath.h"
#include "TwPermissionsSet.h"
#include "TwString.h"

class TwCollection;
class TwDatastoreResponseListener;
class TwObjectSession;

class TwShareRequestBase : public TwDatastoreObject {
public:
    // Step codes of the asynchronous collection loading.
    enum : int { LOAD_COMPLETE = 10, LOAD_SAME_INDEX = 11, LOAD_NEXT_INDEX = 12 };

    TwShareRequestBase() = default;
    explicit TwShareRequestBase(const TwString& vectorName) : m_vectorName(vectorName) {}
    ~TwShareRequestBase() override;

    // The vector the request joins in each of its collections; empty: none.
    const TwString& getVectorName() const { return m_vectorName; }

    // Appends the path and, unless the vector name is empty or the request already is a
    // member, joins that collection's vector (rank 0).
    void addCollectionPath(const TwPath& path);
    // Leaves the vector of the first listed equal path and unlists it; frees a loaded
    // collection with that dsid.
    void removeCollectionPath(const TwPath& path);
    // Marks the memberships in every listed collection's vector removed.
    void leaveCollections();
    const std::vector<TwPath>& getCollectionPaths() const { return m_collectionPaths; }

    // Fetches each listed collection in order with the session's blocking get and keeps it: a
    // missing one is logged and unlisted; another failure throws TwDatastoreException "get
    // failed", an object that is no collection "invalid object", and ending with none loaded
    // "no collections loaded". Returns the number of loaded collections.
    uint32_t loadCollections(TwObjectSession& session);
    // Asks the session for the record of the collection listed at the index; the answer reaches
    // the listener, whose get handler passes it to handleCollectionResult with that index. An
    // index past the list throws TwDatastoreException "invalid collection index".
    void fetchCollection(TwObjectSession& session, uint32_t index, TwDatastoreResponseListener* listener);
    // One answer of the asynchronous fetch of the collection at the index (the request takes
    // the object): status 1 unlists the path (LOAD_COMPLETE when it was the last, else
    // LOAD_SAME_INDEX); another non-zero status throws TwDatastoreException "get failed"; an
    // object that is no collection throws "invalid object"; a collection is kept
    // (LOAD_COMPLETE once every path has one, else LOAD_NEXT_INDEX).
    int handleCollectionResult(std::unique_ptr<TwDatastoreObject> object, int status, uint32_t index);
    uint32_t getLoadedCollectionCount() const { return static_cast<uint32_t>(m_loaded.size()); }
    TwCollection* getLoadedCollection(uint32_t index) const;

    uint32_t getStatusCode() const { return m_statusCode; }
    void setStatusCode(uint32_t code) { m_statusCode = code; }
    const TwString& getStatusText() const { return m_statusText; }
    void setStatusText(const char16_t* text);

    void exchange(TwRecordExchange& ex) override;

private:
    // One fetched answer for the path at the index: false when the path was missing and is
    // unlisted, true when the collection is kept; any other outcome throws.
    bool takeCollection(std::unique_ptr<TwDatastoreObject> object, int status, size_t index);

    TwString m_vectorName;
    uint32_t m_statusCode = 0;
    TwString m_statusText;
    std::vector<TwPath> m_collectionPaths;
    std::vector<std::unique_ptr<TwCollection>> m_loaded;
};

class TwShareListAddRequest : public TwShareRequestBase {
public:
    TwShareListAddRequest();
    ~TwShareListAddRequest() override;

    const TwString& getRecipientName() const { return m_recipientName; }
    // Lower-cases A to Z.
    void setRecipientName(const char16_t* name);
    void lowerCaseRecipientName();
    const TwString& getPermissionSetKey() const { return m_permissionSetKey; }
    void setPermissionSetKey(const char16_t* key);
    bool getSendEmail() const { return m_sendEmail; }
    void setSendEmail(bool send) { m_sendEmail = send; }
    bool getNotified() const { return m_notified; }
    void setNotified(bool notified) { m_notified = notified; }
    const TwString& getEmailMessage() const { return m_emailMessage; }
    void setEmailMessage(const char16_t* message);
    const TwString& getLink() const { return m_link; }
    void setLink(const char16_t* link);
    const TwString& getImage() const { return m_image; }
    void setImage(const char16_t* image);

    void exchange(TwRecordExchange& ex) override;

private:
    TwString m_permissionSetKey;
    TwString m_recipientName;
    bool m_sendEmail = false;
    bool m_notified = false;
    TwString m_emailMessage;
    TwString m_link;
    TwString m_image;
};

class TwShareListRmvRequest : public TwShareRequestBase {
public:
    TwShareListRmvRequest();
    ~TwShareListRmvRequest() override;

    const TwString& getRecipientName() const { return m_recipientName; }
    void setRecipientName(const char16_t* name);
    void lowerCaseRecipientName();
    const TwString& getPermissionSetKey() const { return m_permissionSetKey; }
    void setPermissionSetKey(const char16_t* key);
    bool getSendEmail() const { return m_sendEmail; }
    void setSendEmail(bool send) { m_sendEmail = send; }
    const TwString& getLink() const { return m_link; }
    void setLink(const char16_t* link);
    const TwString& getImage() const { return m_image; }
    void setImage(const char16_t* image);

    void exchange(TwRecordExchange& ex) override;

private:
    TwString m_recipientName;
    TwString m_permissionSetKey;
    bool m_sendEmail = false;
    TwString m_link;
    TwString m_image;
};

class TwPermSetUpdateRequest : public TwShareRequestBase {
public:
    using PermissionSetMap = std::map<TwString, TwPermissionsSet>;

    TwPermSetUpdateRequest();
    ~TwPermSetUpdateRequest() override;

    // Stores a copy under the key, replacing a set there.
    void setPermissionSet(const TwString& key, const TwPermissionsSet& set) { m_permissionSets[key] = set; }
    const PermissionSetMap& getPermissionSetMap() const { return m_permissionSets; }

    void exchange(TwRecordExchange& ex) override;

private:
    PermissionSetMap m_permissionSets;
};

class TwShareUpdateNotificationRequest : public TwShareRequestBase {
public:
    // Joins no vector.
    TwShareUpdateNotificationRequest();
    ~TwShareUpdateNotificationRequest() override;

    bool getCcSender() const { return m_ccSender; }
    void setCcSender(bool cc) { m_ccSender = cc; }
    const TwString& getEmailBody() const { return m_emailBody; }
    void setEmailBody(const char16_t* body);
    const TwString& getPermissionSetKey() const { return m_permissionSetKey; }
    void setPermissionSetKey(const char16_t* key);

    void exchange(TwRecordExchange& ex) override;

private:
    bool m_ccSender = false;
    TwString m_emailBody;
    TwString m_permissionSetKey;
};

// One recipient of a shared collection, a member of the collection's share-list vector.
class TwShareListElem : public TwDatastoreObject {
public:
    // Both ids -1, both addresses empty.
    TwShareListElem() = default;
    TwShareListElem(uint32_t sharerId, uint32_t recipientId, const TwString& sharerEmail, const TwString& recipientEmail)
        : m_sharerId(sharerId), m_recipientId(recipientId), m_sharerEmail(sharerEmail), m_recipientEmail(recipientEmail) {}
    ~TwShareListElem() override;

    uint32_t getSharerId() const { return m_sharerId; }
    void setSharerId(uint32_t id) { m_sharerId = id; }
    uint32_t getRecipientId() const { return m_recipientId; }
    void setRecipientId(uint32_t id) { m_recipientId = id; }
    const TwString& getSharerEmail() const { return m_sharerEmail; }
    void setSharerEmail(const TwString& email) { m_sharerEmail = email; }
    const TwString& getRecipientEmail() const { return m_recipientEmail; }
    void setRecipientEmail(const TwString& email) { m_recipientEmail = email; }

    void exchange(TwRecordExchange& ex) override;

private:
    uint32_t m_sharerId = NO_USER;
    uint32_t m_recipientId = NO_USER;
    TwString m_sharerEmail;
    TwString m_recipientEmail;
};

// A share the user received, a member of the shared collection's "share_recv_info" vector.
class TwReceivedShareInfo : public TwDatastoreObject {
public:
    TwReceivedShareInfo() = default;
    ~TwReceivedShareInfo() override;

    // A new info of the collection for the recipient's bucket: its dsid from the id manager,
    // the membership, the current time, unread, every other flag false.
    void setup(const TwCollection& collection, const TwString& permissionSetKey, uint32_t recipientBucket);
    // "hidden;" "unread;" "notified;" as set, then "time received=<t>;", "permissions=" with
    // "<name>,<mask>," per entry and ";", "colperms=<mask>;".
    TwString describe() const;
    // The MD5 digest of the description in 32 upper-case hexadecimal digits.
    TwString computeShareHash() const;
    // A valid dsid whose unique part holds "default_perms" (an album share).
    bool isAlbumShare() const;

    int64_t getRecvTime() const { return m_recvTime; }
    void setRecvTime(int64_t t) { m_recvTime = t; }
    bool isUnread() const { return m_unread; }
    void setUnread(bool v) { m_unread = v; }
    bool isNotified() const { return m_notified; }
    void setNotified(bool v) { m_notified = v; }
    bool isHidden() const { return m_hidden; }
    void setHidden(bool v) { m_hidden = v; }
    bool isModified() const { return m_modified; }
    void setModified(bool v) { m_modified = v; }
    bool getNoti() const { return m_noti; }
    void setNoti(bool v) { m_noti = v; }
    int32_t getSyncStatus() const { return m_syncStatus; }
    void setSyncStatus(int32_t status) { m_syncStatus = status; }
    TwPermissionsSet& getPermissionSet() { return m_permissionSet; }
    const TwPermissionsSet& getPermissionSet() const { return m_permissionSet; }
    void setPermissionSet(const TwPermissionsSet& set) { m_permissionSet = set; }
    const TwString& getLocalShareHash() const { return m_localShareHash; }
    void setLocalShareHash(const TwString& hash) { m_localShareHash = hash; }

    void exchange(TwRecordExchange& ex) override;

private:
    int64_t m_recvTime = 0;
    bool m_unread = false;
    bool m_notified = false;
    bool m_hidden = false;
    bool m_modified = false;
    bool m_noti = false;
    int32_t m_syncStatus = 0;
    TwPermissionsSet m_permissionSet;
    TwString m_localShareHash;
};

// A share to an address that belongs to no user yet.
class TwUnresolvedShare : public TwDatastoreObject {
public:
    TwUnresolvedShare() = default;
    ~TwUnresolvedShare() override;

    const TwString& getRecipient() const { return m_recipient; }
    // Lower-cases A to Z.
    void setRecipient(const char16_t* recipient);
    uint32_t getOwner() const { return m_owner; }
    void setOwner(uint32_t owner) { m_owner = owner; }
    uint32_t getSender() const { return m_sender; }
    void setSender(uint32_t sender) { m_sender = sender; }
    const TwPath& getCollectionPath() const { return m_collectionPath; }
    void setCollectionPath(const TwPath& path) { m_collectionPath = path; }
    const TwString& getPermissionSetKey() const { return m_permissionSetKey; }
    void setPermissionSetKey(const char16_t* key);

    void exchange(TwRecordExchange& ex) override;

private:
    TwString m_recipient;
    uint32_t m_owner = NO_USER;
    uint32_t m_sender = NO_USER;
    TwPath m_collectionPath{u'/'};
    TwString m_permissionSetKey;
};

// The working dsid of bucket 2, the service's placeholder user for unresolved shares.
TwDsId unresolvedSharesDsId();
// The bucket's "pending_shares" or "blocked_shares" list for those names, its accepted-shares
// list for any other.
TwDsId sharesListDsId(uint32_t bucket, const TwString& listName);
