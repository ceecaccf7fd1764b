#pragma once
// What one principal may do in one bucket: an access list with one element per (collection,
// vector name). An element grants a mask on the members of one ref vector of a collection, or,
// under the vector name "self", on the collection itself. Bits: 1 read, 2 write, 8 the element
// also counts for members of members (any other bit is stored, granted and revoked alike).
//
// A bucket holds one list per principal: per user id ("acl_<id>"), "acl_anon" and "acl_public",
// below the bucket's working dsid. Lists live only in the volume that holds them ("f" 12).
//
// Stored field after the base fields, flag 128:
//     "elems"  sub-record: one sub-record per element, named by its key (collection path, "$",
//              vector name), holding "coll_path", "ref_vec_name", "mask", "mask_history" and
//              "update_chid", all required
// An element entry that is not a sub-record is logged and skipped (and kept as it is on saving);
// an element without one of its fields fails the load.
#include <cstdint>
#include <map>

#include "TwDatastoreObject.h"
#include "TwDsId.h"
#include "TwObject.h"
#include "TwPath.h"
#include "TwString.h"

class TwAcl : public TwDatastoreObject {
public:
    class AclElem : public TwObject {
    public:
        AclElem() = default;
        AclElem(const TwPath& collectionPath, const TwString& vectorName, uint32_t mask)
            : m_collectionPath(collectionPath), m_vectorName(vectorName), m_mask(mask), m_maskHistory(mask) {}
        AclElem(const AclElem&) = default;
        AclElem(AclElem&&) = default;
        AclElem& operator=(const AclElem&) = default;
        AclElem& operator=(AclElem&&) = default;
        ~AclElem() override;

        const TwPath& getCollectionPath() const { return m_collectionPath; }
        const TwString& getVectorName() const { return m_vectorName; }
        uint32_t getMask() const { return m_mask; }
        void setMask(uint32_t mask) { m_mask = mask; }
        uint32_t getMaskHistory() const { return m_maskHistory; }
        void setMaskHistory(uint32_t history) { m_maskHistory = history; }
        int64_t getUpdateChid() const { return m_updateChid; }
        void setUpdateChid(int64_t chid) { m_updateChid = chid; }

        // Path, vector name, mask and history; the update change id is not compared.
        bool operator==(const AclElem& other) const;
        bool operator!=(const AclElem& other) const { return !(*this == other); }

        void exchange(TwRecordExchange& ex) override;

    private:
        TwPath m_collectionPath{u'/'};
        TwString m_vectorName;
        uint32_t m_mask = 0;
        uint32_t m_maskHistory = 0;
        int64_t m_updateChid = 0;
    };

    // By element key, ordered by UTF-16 code unit.
    using ElemMap = std::map<TwString, AclElem>;

    // The vector name of the element about the collection itself.
    static const char16_t* const SELF;  // "self"

    // No elements; "f" 12.
    TwAcl();
    ~TwAcl() override;

    // ORs the bits into the element's mask and history; a missing element is created with
    // mask = history = bits and update change id 0 (also for bits 0).
    void grant(const TwPath& collectionPath, const TwString& vectorName, uint32_t bits);
    // Clears the bits of an existing element's mask; creates nothing.
    void revoke(const TwPath& collectionPath, const TwString& vectorName, uint32_t bits);
    // 0 for a missing element.
    uint32_t getMask(const TwPath& collectionPath, const TwString& vectorName) const;
    uint32_t getMaskHistory(const TwPath& collectionPath, const TwString& vectorName) const;
    // 0 for a missing element, which is logged at debug2.
    int64_t getUpdateChid(const TwPath& collectionPath, const TwString& vectorName) const;
    bool hasElements() const { return !m_elems.empty(); }
    // Empties the map, then the mask of every element with exactly that vector name, by
    // collection path.
    void getVectorMasks(const TwString& vectorName, std::map<TwPath, uint32_t>& out) const;
    const ElemMap& getElems() const { return m_elems; }

    // The collection path's text, "$", the vector name.
    static TwString elemKey(const TwPath& collectionPath, const TwString& vectorName);
    // "elems" of a raw access-list record, read and written as the object does.
    static void elemsOf(const TwRecord& record, ElemMap& out);
    static void setElemsOf(TwRecord& record, const ElemMap& elems);

    void exchange(TwRecordExchange& ex) override;

private:
    const AclElem* find(const TwPath& collectionPath, const TwString& vectorName) const;

    ElemMap m_elems;
};

// The dsid of a principal's list in a bucket: the working dsid, then "acl" joined by "_" with
// the principal's name.
TwDsId makeAclDsId(uint32_t bucket, const TwString& principal);
// "acl_anon": the list used for requests without a user.
TwDsId makeAnonDsId(uint32_t bucket);
// "acl_public".
TwDsId makePublicDsId(uint32_t bucket);
// "acl_<user id in unsigned decimal>".
TwDsId makeNumericDsId(uint32_t bucket, uint32_t userId);
