#pragma once
// Walking the memberships of an object through a filter, instead of reading its "vm" map.
//
// Three iterators share one interface: one over a datastore object's own memberships, one
// over the memberships stored in a raw record, and one over a list that the caller holds. The
// memberships handed out belong to the iterated map or list and stay valid while it does not
// change.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "TwDsId.h"
#include "TwRefVectorMembership.h"
#include "TwString.h"

class TwDatastoreObject;
class TwRecord;

// Memberships by map key (TwRefVectorMembership::getMapKey), ordered by UTF-16 code unit.
using TwMembershipMap = std::map<TwString, TwRefVectorMembership>;

// Which memberships an iteration yields. The default matches every live membership.
struct TwMembershipFilter {
    // When not empty, "vp" must equal it.
    TwDsId vectorOwner;
    // When not empty, "vn" must equal it.
    TwString vectorName;
    // Removed memberships match only when set.
    bool includeRemoved = false;
    // Live memberships do not match when set.
    bool onlyRemoved = false;
    // "rmch" must be at least this.
    int64_t minRemovedChangeId = 0;
    // When not -1, "vp" must be a path of this bucket.
    int32_t bucket = -1;

    bool matches(const TwRefVectorMembership& membership) const;
};

// Gives the filter its defaults.
void initMembershipFilter(TwMembershipFilter& filter);

class TwMembershipIterator {
public:
    virtual ~TwMembershipIterator();
    // The next getNext starts again at the first membership.
    virtual void reset() = 0;
    // The next matching membership; false and null at the end.
    virtual bool getNext(const TwRefVectorMembership*& membership);
    virtual bool getNext(TwRefVectorMembership*& membership) = 0;
};

class TwDsoMembershipIterator : public TwMembershipIterator {
public:
    // Unbound: every getNext logs and reports the end.
    TwDsoMembershipIterator();
    // Over the object's own memberships; the object must outlive the iterator.
    TwDsoMembershipIterator(TwDatastoreObject& object, const TwMembershipFilter& filter);
    // Over the memberships of the record's "vm", read once; none when it is missing or does
    // not read.
    TwDsoMembershipIterator(const TwRecord& record, const TwMembershipFilter& filter);
    ~TwDsoMembershipIterator() override;
    TwDsoMembershipIterator(const TwDsoMembershipIterator& other);
    TwDsoMembershipIterator& operator=(const TwDsoMembershipIterator& other);

    void reset() override;
    using TwMembershipIterator::getNext;
    bool getNext(TwRefVectorMembership*& membership) override;

private:
    TwMembershipMap* walkedMap() const;

    TwDatastoreObject* m_object = nullptr;
    std::shared_ptr<TwMembershipMap> m_memberships;
    TwMembershipFilter m_filter;
    TwMembershipMap::iterator m_cursor;
};

class TwMembershipVectorIterator : public TwMembershipIterator {
public:
    // The list is not copied: the caller keeps it alive and unchanged while iterating.
    TwMembershipVectorIterator(std::vector<TwRefVectorMembership>& memberships, const TwMembershipFilter& filter);
    ~TwMembershipVectorIterator() override;

    void reset() override;
    using TwMembershipIterator::getNext;
    bool getNext(TwRefVectorMembership*& membership) override;

private:
    std::vector<TwRefVectorMembership>& m_memberships;
    TwMembershipFilter m_filter;
    std::vector<TwRefVectorMembership>::iterator m_cursor;
    bool m_restart = true;
};
