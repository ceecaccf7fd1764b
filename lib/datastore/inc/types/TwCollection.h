#pragma once
// A datastore object that owns named ref vectors of other objects, keeps the permission sets
// it grants by key, and keeps the bookkeeping of its sharing. The base of folders, workspaces,
// albums, contact groups and the other collection types.
//
// A new collection holds the vectors "share_list" (the share list of "default_perms"),
// "comments", "share_recv_info", "pending_shares", "pending_unshares" and
// "pending_access_updates", and its sync pass "sp" is 3000. A vector is no field: its members
// are the objects whose memberships name the collection and the vector.
//
// Stored fields after the base fields, flag 128:
//     "permset_map"  sub-record: one TwPermissionsSet sub-record per set key (empty: absent);
//                    an entry that is not a sub-record is logged and skipped (kept as it is
//                    on saving), a set without "map" or "col_perms" fails the load
//     "reshare"      bool, required
//     "noti"         bool, false
//     "cover_img"    path, empty
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "TwDatastoreObject.h"
#include "TwPath.h"
#include "TwPermissionsSet.h"
#include "TwRefVector.h"
#include "TwString.h"
#include "TwVisitorHost.h"

class TwAcl;
class TwDatastoreResponseListener;
class TwObjectSession;
class TwShareListAddRequest;
class TwShareListRmvRequest;

// One entry of a collection's recipient list.
class TwShareRecipient {
public:
    TwShareRecipient(const TwString& recipient, const TwString& sharer, int pending)
        : m_recipient(recipient), m_sharer(sharer), m_pending(pending) {}
    const TwString& getRecipient() const { return m_recipient; }
    // Empty for a pending share.
    const TwString& getSharer() const { return m_sharer; }
    // 1 for a pending share, else 0.
    int getPending() const { return m_pending; }

private:
    TwString m_recipient;
    TwString m_sharer;
    int m_pending;
};

class TwCollection : public TwDatastoreObject, public virtual TwVisitorHost {
public:
    using PermissionSetMap = std::map<TwString, TwPermissionsSet>;
    enum : uint32_t { COLLECTION_SYNC_PASS = 3000 };

    TwCollection();
    ~TwCollection() override;

    // --- Vectors ------------------------------------------------------------------------------
    // The vector of exactly that name; a missing one is created when allowed, else null.
    TwRefVector* getRefVector(const TwString& name, bool create);
    // "share_list" for "default_perms", else "share_list_" and the key.
    static TwString shareListVectorName(const TwString& setKey);
    // The share list of the key, created when absent.
    TwRefVector* getShareListVector(const TwString& setKey);
    // Destroys the vector; a vector the collection keeps a handle for loses that handle.
    void removeRefVector(const TwString& name);
    // Appends every vector name in map order (the list is not emptied).
    void getRefVectorNames(std::vector<TwString>& names) const;
    void openCommentsVector(TwRefVectorHost* resultSet);
    void openShareRecvInfoVector(TwRefVectorHost* resultSet);
    void openPendingAccessUpdatesVector(TwRefVectorHost* resultSet);
    // The key's share list, "pending_shares" and "pending_unshares", in this order.
    void openShareVectors(TwRefVectorHost* resultSet, const TwString& setKey);

    // --- Permission sets ----------------------------------------------------------------------
    // Without a set for the key: logged, then TwDatastoreException "perm set not found".
    TwPermissionsSet& getPermissionsSet(const TwString& setKey);
    bool hasPermissionsSet(const TwString& setKey) const { return m_permissionSets.count(setKey) != 0; }
    void setPermissionsSet(const TwString& setKey, const TwPermissionsSet& set) { m_permissionSets[setKey] = set; }
    // The key's set has an entry for the name whose mask shares a bit with the bits.
    bool hasPermission(const TwString& setKey, const TwString& name, uint32_t bits) const;
    const PermissionSetMap& getPermissionSets() const { return m_permissionSets; }

    // --- Flags --------------------------------------------------------------------------------
    bool getReshare() const { return m_reshare; }
    void setReshare(bool reshare) { m_reshare = reshare; }
    bool getNoti() const { return m_noti; }
    void setNoti(bool noti) { m_noti = noti; }
    const TwPath& getCoverImage() const { return m_coverImage; }
    void setCoverImage(const TwPath& path) { m_coverImage = path; }

    // --- Share bookkeeping (names compared exactly) -------------------------------------------
    // The first pending request for the recipient and key when "pending_shares" is open.
    TwShareListAddRequest* findPendingShare(const TwString& recipient, const TwString& setKey);
    TwShareListRmvRequest* findPendingUnshare(const TwString& recipient, const TwString& setKey);
    // A pending share (when included) gives true, a pending unshare false; otherwise whether
    // the key's share list holds the recipient.
    bool isSharedWith(const TwString& recipient, const TwString& setKey, bool includePending);
    // The key's share-list entries without a pending unshare, then every pending share.
    void getShareRecipients(std::vector<TwShareRecipient>& out, const TwString& setKey);
    // A pending share of the key, or a share-list entry without a pending unshare.
    bool hasShares(const TwString& setKey);

    // --- Access-list publishing (the server's part) ------------------------------------------
    // A permission set is published into the access list of its principal in the collection's
    // bucket: "public" to the "public" list, "anon" to the "anon" list, any other key to the
    // list of the given user. Each name of the set becomes an element about that vector of the
    // collection, and "col_perms" the element "self". A failed fetch throws
    // TwDatastoreException "ACL lookup failed" (an object of another type "invalid acl
    // object"); a failed save TwVolumeException "ACL lookup failed" ("ACL clear failed" for the
    // save of an asynchronous revoke). A collection without a path throws "path not set".
    //
    // The principal's list dsid (the user id counts only for keys other than the two above).
    TwDsId aclDsIdFor(const TwString& setKey, uint32_t userId) const;
    // The stored list, or a new unsaved one at its dsid when none is stored.
    std::unique_ptr<TwAcl> getAcl(TwObjectSession& session, const TwString& setKey, uint32_t userId);
    // The asynchronous fetch: the dsid goes to the out value, the answer to the listener.
    void requestAcl(TwDatastoreResponseListener* listener, TwDsId& dsid, TwObjectSession& session,
                    const TwString& setKey, uint32_t userId);
    // The list of an answer to requestAcl (the object is taken over).
    static std::unique_ptr<TwAcl> aclFromResponse(int status, std::unique_ptr<TwDatastoreObject> object,
                                                  const TwDsId& dsid);
    // Makes each element of the set's names (and "self") hold exactly the set's mask (the mask
    // history keeps every bit granted before), then saves the list.
    void grantPermissionsSet(TwObjectSession& session, const TwString& setKey, uint32_t userId);
    // Clears the set's bits from the existing elements of its names and "self", then saves.
    void revokePermissionsSet(TwObjectSession& session, const TwString& setKey, uint32_t userId);
    // Adds (grant) or clears the set's bits in the caller's list, then saves it.
    void updateAcl(TwAcl& acl, bool grant, TwObjectSession& session, const TwPermissionsSet& set);
    // The grant or revoke after an asynchronous fetch: the list of the answer goes to the slot
    // (replacing the list it held), is changed and is saved asynchronously to the save
    // listener, whose save handler passes the answer to handleAclGrantSaved or
    // handleAclRevokeSaved.
    void grantPermissionsSetAsync(TwDatastoreResponseListener* saveListener, int fetchStatus,
                                  std::unique_ptr<TwAcl>& slot, TwObjectSession& session, const TwString& setKey,
                                  std::unique_ptr<TwDatastoreObject> fetched, const TwDsId& dsid);
    void revokePermissionsSetAsync(TwDatastoreResponseListener* saveListener, int fetchStatus,
                                   std::unique_ptr<TwAcl>& slot, TwObjectSession& session, const TwString& setKey,
                                   std::unique_ptr<TwDatastoreObject> fetched, const TwDsId& dsid);
    // Free the saved object; a status other than 0 throws.
    static void handleAclGrantSaved(std::unique_ptr<TwDatastoreObject> object, int status);
    static void handleAclRevokeSaved(std::unique_ptr<TwDatastoreObject> object, int status);

    void accept(TwDatastoreVisitor& visitor) override { visitor.visitCollection(*this); }
    void exchange(TwRecordExchange& ex) override;

    static TwLogCategory* logCategory();

private:
    // The set's bits granted (exactly: revoke all first), added or cleared in the list's
    // elements of this collection.
    enum class AclChange { REPLACE, ADD, CLEAR };
    void applySet(TwAcl& acl, const TwPermissionsSet& set, AclChange change) const;
    void publishAsync(TwDatastoreResponseListener* saveListener, int fetchStatus, std::unique_ptr<TwAcl>& slot,
                      TwObjectSession& session, const TwString& setKey, std::unique_ptr<TwDatastoreObject> fetched,
                      const TwDsId& dsid, AclChange change);
    void checkPath() const;

    std::map<TwString, std::unique_ptr<TwRefVector>> m_vectors;
    TwRefVector* m_comments = nullptr;
    TwRefVector* m_pendingShares = nullptr;
    TwRefVector* m_pendingUnshares = nullptr;
    TwRefVector* m_shareRecvInfo = nullptr;
    TwRefVector* m_pendingAccessUpdates = nullptr;
    PermissionSetMap m_permissionSets;
    bool m_reshare = false;
    bool m_noti = false;
    TwPath m_coverImage{u'/'};
};
