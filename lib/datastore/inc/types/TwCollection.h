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

    void accept(TwDatastoreVisitor& visitor) override { visitor.visitCollection(*this); }
    void exchange(TwRecordExchange& ex) override;

    static TwLogCategory* logCategory();

private:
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
