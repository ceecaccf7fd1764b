#include "TwMembershipIterator.h"

#include "TwDatastoreObject.h"
#include "TwLog.h"

TW_LOG_CATEGORY(s_log, "datastore.datastore_object");

void initMembershipFilter(TwMembershipFilter& filter) { filter = TwMembershipFilter(); }

bool TwMembershipFilter::matches(const TwRefVectorMembership& m) const {
    if (bucket != -1) {
        if (m.getVectorPath().getText().empty() || TwDsId(m.getVectorPath()).getBucketId() != bucket)
            return false;
    }
    if (!vectorOwner.getText().empty() && m.getVectorPath().getText() != vectorOwner.getText())
        return false;
    if (!vectorName.empty() && m.getVectorName() != vectorName)
        return false;
    if (!includeRemoved && m.isRemoved())
        return false;
    if (onlyRemoved && !m.isRemoved())
        return false;
    return m.getRemovedChangeId() >= minRemovedChangeId;
}

TwMembershipIterator::~TwMembershipIterator() = default;

bool TwMembershipIterator::getNext(const TwRefVectorMembership*& membership) {
    TwRefVectorMembership* next = nullptr;
    const bool found = getNext(next);
    membership = next;
    return found;
}

// ---------------------------------------------------------------------------------------------

TwDsoMembershipIterator::TwDsoMembershipIterator() = default;

TwDsoMembershipIterator::TwDsoMembershipIterator(TwDatastoreObject& object, const TwMembershipFilter& filter)
    : m_object(&object), m_filter(filter), m_cursor(object.getMemberships().begin()) {}

TwDsoMembershipIterator::TwDsoMembershipIterator(const TwRecord& record, const TwMembershipFilter& filter)
    : m_memberships(std::make_shared<TwMembershipMap>()), m_filter(filter) {
    TwDatastoreObject::membershipsOf(record, *m_memberships);
    m_cursor = m_memberships->begin();
}

TwDsoMembershipIterator::~TwDsoMembershipIterator() = default;

TwDsoMembershipIterator::TwDsoMembershipIterator(const TwDsoMembershipIterator& other) { *this = other; }

TwDsoMembershipIterator& TwDsoMembershipIterator::operator=(const TwDsoMembershipIterator& other) {
    if (this == &other)
        return *this;
    m_object = other.m_object;
    m_memberships = other.m_memberships;
    m_filter = other.m_filter;
    // A copy walks the same map from the same place.
    m_cursor = other.m_cursor;
    return *this;
}

TwMembershipMap* TwDsoMembershipIterator::walkedMap() const {
    if (m_object)
        return &m_object->getMemberships();
    return m_memberships.get();
}

void TwDsoMembershipIterator::reset() {
    if (TwMembershipMap* map = walkedMap())
        m_cursor = map->begin();
}

bool TwDsoMembershipIterator::getNext(TwRefVectorMembership*& membership) {
    membership = nullptr;
    TwMembershipMap* map = walkedMap();
    if (!map) {
        TW_LOG_ERROR(s_log, "getNext called on invalid iterator");
        return false;
    }
    while (m_cursor != map->end()) {
        TwRefVectorMembership& candidate = (m_cursor++)->second;
        if (m_filter.matches(candidate)) {
            membership = &candidate;
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------

TwMembershipVectorIterator::TwMembershipVectorIterator(std::vector<TwRefVectorMembership>& memberships,
                                                       const TwMembershipFilter& filter)
    : m_memberships(memberships), m_filter(filter) {}

TwMembershipVectorIterator::~TwMembershipVectorIterator() = default;

void TwMembershipVectorIterator::reset() { m_restart = true; }

bool TwMembershipVectorIterator::getNext(TwRefVectorMembership*& membership) {
    membership = nullptr;
    if (m_restart) {
        m_cursor = m_memberships.begin();
        m_restart = false;
    }
    while (m_cursor != m_memberships.end()) {
        TwRefVectorMembership& candidate = *m_cursor++;
        if (m_filter.matches(candidate)) {
            membership = &candidate;
            return true;
        }
    }
    return false;
}
