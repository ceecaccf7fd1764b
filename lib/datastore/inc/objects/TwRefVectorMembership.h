#pragma once
// One membership of a datastore object in an ordered ref vector owned by another object: the
// owner's path, the vector's name, the member's rank in it, and when it was added or removed.
// Memberships live in the member's "vm" map (TwDatastoreObject) and are plain values: maps and
// lists hold copies.
#include <cstdint>

#include "TwObject.h"
#include "TwPath.h"
#include "TwString.h"

class TwRefVectorMembership : public TwObject {
public:
    // The empty owner path, an empty vector name and rank 0: a null membership.
    TwRefVectorMembership();
    TwRefVectorMembership(const TwPath& vectorPath, const TwString& vectorName, uint32_t rank);
    TwRefVectorMembership(const TwRefVectorMembership&) = default;
    TwRefVectorMembership& operator=(const TwRefVectorMembership&) = default;

    const TwString& getVectorName() const { return m_vectorName; }
    void setVectorName(const TwString& name) { m_vectorName = name; }
    const TwPath& getVectorPath() const { return m_vectorPath; }
    void setVectorPath(const TwPath& path) { m_vectorPath = path; }
    uint32_t getRank() const { return m_rank; }
    void setRank(uint32_t rank) { m_rank = rank; }
    bool isRemoved() const { return m_removed; }
    void setRemoved(bool removed) { m_removed = removed; }
    int64_t getRemovedChangeId() const { return m_removedChangeId; }
    void setRemovedChangeId(int64_t chid) { m_removedChangeId = chid; }
    int64_t getAddedChangeId() const { return m_addedChangeId; }
    void setAddedChangeId(int64_t chid) { m_addedChangeId = chid; }
    int64_t getAddedTime() const { return m_addedTime; }
    void setAddedTime(int64_t time) { m_addedTime = time; }
    bool isSingleEntry() const { return m_singleEntry; }
    void setSingleEntry(bool singleEntry) { m_singleEntry = singleEntry; }
    bool isOrphan() const { return m_orphan; }
    void setOrphan(bool orphan) { m_orphan = orphan; }

    // The key in a member's map: the vector name for a single-entry membership, otherwise the
    // vector name, "$" and the owner path's text.
    TwString getMapKey() const;
    // Neither an owner path nor a vector name.
    bool isNull() const { return m_vectorPath.getText().empty() && m_vectorName.empty(); }

    // "vn", "vp" and "rank" are required; "rm", "rmch", "addch", "addtime", "single_entry" and
    // "orphan" load as false or 0 when missing. The rank is stored as a signed 32-bit integer
    // (its bits unchanged).
    void exchange(TwRecordExchange& ex) override;

private:
    TwString m_vectorName;
    TwPath m_vectorPath;
    uint32_t m_rank = 0;
    bool m_removed = false;
    int64_t m_removedChangeId = 0;
    int64_t m_addedChangeId = 0;
    int64_t m_addedTime = 0;
    bool m_singleEntry = false;
    bool m_orphan = false;
};
