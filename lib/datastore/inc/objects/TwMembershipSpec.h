#pragma once
// Membership specifications: the part of a query's test specification that selects objects by
// their place in reference vectors. Memberships live in each member's "vm" map (owner path
// "vp", vector name "vn", removed flag "rm").
//     TwChildSpec           the members of one owner's vector (tested in memory)
//     TwRecursiveChildSpec  the members at any depth below an owner (tested by the volume)
//     TwParentSpec          the objects that own a vector of the name, whoever its members
//                           (only the SQL store's pre-selection reads it)
// Stored keys, in exchange order: "vec_id" (path, required; empty for any owner), "vec_name"
// (text, required), "recursive" (bool, required), "include_removed" (bool, default false); a
// child spec adds "single_entry" (bool, default false).
#include <memory>

#include "TwDsId.h"
#include "TwObject.h"
#include "TwString.h"

class TwRecord;

class TwMembershipSpec : public TwObject {
public:
    TwMembershipSpec() = default;
    TwMembershipSpec(const TwDsId& vectorOwner, const TwString& vectorName, bool recursive, bool includeRemoved)
        : m_vectorId(vectorOwner), m_vectorName(vectorName), m_recursive(recursive), m_includeRemoved(includeRemoved) {}
    ~TwMembershipSpec() override = default;

    void exchange(TwRecordExchange& ex) override;
    // A new spec of the same class and fields, made through its record; null when the record
    // does not make a membership spec.
    virtual std::unique_ptr<TwMembershipSpec> clone() const;

    const TwDsId& getVectorId() const { return m_vectorId; }
    const TwString& getVectorName() const { return m_vectorName; }
    bool isRecursive() const { return m_recursive; }
    bool includesRemoved() const { return m_includeRemoved; }
    bool getIncludeRemoved() const { return m_includeRemoved; }

    // Flags, owner and name equal; the class and the child spec's single-entry flag do not count.
    bool operator==(const TwMembershipSpec& other) const;
    bool operator!=(const TwMembershipSpec& other) const { return !(*this == other); }

protected:
    TwDsId m_vectorId;
    TwString m_vectorName;
    bool m_recursive = false;
    bool m_includeRemoved = false;
};

class TwChildSpec : public TwMembershipSpec {
public:
    TwChildSpec() = default;
    TwChildSpec(const TwDsId& vectorOwner, const TwString& vectorName, bool includeRemoved)
        : TwMembershipSpec(vectorOwner, vectorName, false, includeRemoved) {}
    void exchange(TwRecordExchange& ex) override;

    void setSingleEntry() { m_singleEntry = true; }
    bool isSingleEntry() const { return m_singleEntry; }
    // The record's "vm" map holds a membership of the vector name (and owner, when one is set)
    // that is not removed, unless removed ones are included.
    bool testRecord(const TwRecord& record) const;

private:
    bool m_singleEntry = false;
};

class TwRecursiveChildSpec : public TwMembershipSpec {
public:
    TwRecursiveChildSpec() { m_recursive = true; }
    TwRecursiveChildSpec(const TwDsId& vectorOwner, const TwString& vectorName, bool includeRemoved)
        : TwMembershipSpec(vectorOwner, vectorName, true, includeRemoved) {}
};

class TwParentSpec : public TwMembershipSpec {
public:
    TwParentSpec() = default;
    explicit TwParentSpec(const TwString& vectorName) : TwMembershipSpec(TwDsId(), vectorName, false, false) {}
};
