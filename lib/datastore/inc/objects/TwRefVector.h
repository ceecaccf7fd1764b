#pragma once
// Ordered lists of datastore objects that belong to another object under a vector name.
//
// No record stores the list: each member carries a membership in its "vm" map (owner path,
// vector name, rank), and the list is the set of objects whose memberships name that owner and
// vector, ordered by rank, then path. Ranks are sparse unsigned 32-bit numbers, so that an
// insertion normally takes a free rank between its neighbours and touches no other member;
// only when no rank is free does a reserve renumber the cheapest run of neighbours that frees
// enough.
//
// A TwRefVector is a handle on one such list in a result set (TwRefVectorHost): every
// operation runs under the result set's re-entrant lock on the shared state that all handles
// of that owner and vector name share, and the members an operation changed are saved after
// the lock is released, at once (save now) or as queued saves of the result set.
//
// Positions are TwRefVectorIterator values that hold a key (rank, path), not a reference into
// the index: each use looks the key up again, and an iterator whose member left or was
// renumbered stands at the end.
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <utility>
#include <vector>

#include "TwDsId.h"
#include "TwException.h"
#include "TwRefVectorHost.h"
#include "TwString.h"

class TwDatastoreObject;
class TwLogCategory;
class TwRefVector;


class TwRefVectorIterator {
public:
    // Belongs to no vector: every use throws "The iterator is invalid".
    TwRefVectorIterator() = default;

    // One step toward the end (forward) or toward the first entry; never past either.
    TwRefVectorIterator& step(bool forward);
    TwRefVectorIterator& operator++() { return step(true); }
    TwRefVectorIterator& operator--() { return step(false); }
    TwRefVectorIterator operator++(int);
    TwRefVectorIterator operator--(int);
    // The member, or null at the end.
    TwDatastoreObject* operator*() const;
    // The member's path, or the stored path when the iterator designates no member.
    TwPath getPath() const;
    // The number of entries before it.
    uint32_t getIndex() const;
    // Not at the end (forward), or not at the first entry (backward).
    bool hasMore(bool forward) const;
    // Same vector handle and the same entry (every end of one vector is the same).
    bool operator==(const TwRefVectorIterator& other) const;
    bool operator!=(const TwRefVectorIterator& other) const { return !(*this == other); }

    bool isAtEnd() const { return m_atEnd; }
    const TwRefVectorKey& getKey() const { return m_key; }

private:
    friend class TwRefVector;
    TwRefVectorIterator(const TwRefVector* vector, bool atEnd, const TwRefVectorKey& key)
        : m_vector(vector), m_atEnd(atEnd), m_key(key) {}
    const TwRefVector& vector() const;

    const TwRefVector* m_vector = nullptr;
    bool m_atEnd = true;
    TwRefVectorKey m_key;
};

class TwRefVector {
public:
    // Unbound: every operation throws "ref vector is not bound to a result set".
    TwRefVector();
    // Bound to the owner: the result set and the owner path are the owner's, taken at the
    // first operation.
    TwRefVector(TwDatastoreObject* owner, const TwString& vectorName);
    // Bound to an owner path in a result set.
    TwRefVector(TwRefVectorHost* resultSet, const TwPath& ownerPath, const TwString& vectorName);
    ~TwRefVector();
    TwRefVector(const TwRefVector&) = delete;
    TwRefVector& operator=(const TwRefVector&) = delete;

    // Resolves the binding (every operation does so first).
    void bind();
    TwRefVectorHost* getResultSet() const;
    // The result set's lock; throws when there is no result set.
    TwRecursiveMutex& getLock() const;
    const TwString& getVectorName() const { return m_vectorName; }

    // Opens the shared state; a change from closed to open announces the members as added
    // (kinds 5, 6 and 7).
    void open();
    void close();
    bool isOpen() const;

    // Reading (works on a vector that is not open, except getKey).
    uint32_t size() const;
    bool empty() const { return size() == 0; }
    TwRefVectorIterator begin() const;
    TwRefVectorIterator end() const;
    // begin stepped forward count times; the end once past the last entry.
    TwRefVectorIterator at(uint32_t count) const;
    // The member's entry, or the end.
    TwRefVectorIterator find(const TwPath& memberPath) const;
    TwRefVectorIterator find(const TwDatastoreObject* member) const;
    TwRefVectorIterator findKey(const TwRefVectorKey& key) const;
    bool contains(const TwPath& memberPath) const { return !find(memberPath).isAtEnd(); }
    bool contains(const TwDatastoreObject* member) const { return !find(member).isAtEnd(); }
    // The member's key from its own membership; the null key (0, empty path) when it has none.
    TwRefVectorKey getKey(const TwPath& memberPath) const;
    TwRefVectorKey getKey(const TwDatastoreObject* member) const;

    // Changing; each saves the members it changed, at once or queued.
    void insert(const TwRefVectorIterator& position, const TwPath& memberPath, bool saveNow);
    void insert(const TwRefVectorIterator& position, const TwDatastoreObject* member, bool saveNow);
    void pushBack(const TwPath& memberPath, bool saveNow);
    void pushBack(const TwDatastoreObject* member, bool saveNow);
    void erase(const TwRefVectorIterator& position, bool saveNow);
    void popBack(bool saveNow);
    void clear(bool saveNow);
    // Moves the member so that it sits right before the destination.
    void move(const TwRefVectorIterator& destination, const TwRefVectorIterator& member, bool saveNow);
    // Replaces the member at the position by another object at the same place.
    void set(const TwRefVectorIterator& position, const TwPath& memberPath, bool saveNow);
    void set(const TwRefVectorIterator& position, const TwDatastoreObject* member, bool saveNow);
    // Makes at least count ranks free right before the position, renumbering neighbours when
    // needed; throws, changing nothing, when no run of neighbours can free them.
    void reserve(const TwRefVectorIterator& position, uint32_t count, bool saveNow);

    // Free ranks at a position: right bound - left bound - 1.
    int64_t freeRanksAt(const TwRefVectorIterator& position) const;

    static TwLogCategory* logCategory();

private:
    friend class TwRefVectorIterator;
    using Changed = std::vector<TwDatastoreObject*>;
    using Index = TwRefVectorIndex;
    // (freed ranks, members renumbered)
    using CostTable = std::vector<std::pair<int64_t, uint32_t>>;

    enum Binding { UNBOUND, OWNER, RESULT_SET };

    void bindLocked() const;
    Index& index() const;
    void requireOpen() const;
    TwRefVectorIterator iteratorAt(Index::iterator it) const;
    Index::iterator resolve(const TwRefVectorIterator& it) const;
    void checkIterator(const TwRefVectorIterator& it) const;
    uint32_t leftBound(Index::iterator it) const;
    uint32_t rightBound(Index::iterator it) const;

    void insertLocked(const TwRefVectorIterator& position, const TwPath& memberPath, Changed& changed);
    void eraseLocked(const TwRefVectorIterator& position, Changed& changed);
    std::pair<uint32_t, uint32_t> reserveLocked(TwRefVectorIterator& position, uint32_t count, Changed& changed);
    CostTable leftCosts(Index::iterator position, int64_t needed) const;
    CostTable rightCosts(Index::iterator position, int64_t needed) const;
    // The run to renumber, as (entries before the position, entries from the position on);
    // false when no run frees enough ranks.
    bool chooseReserveRange(Index::iterator position, int64_t needed, uint32_t& countLeft,
                            uint32_t& countRight) const;
    void renumberRange(TwRefVectorIterator& position, uint32_t count, Index::iterator left, Index::iterator right,
                       Changed& changed);
    // Under the lock: the distinct paths of the changed members, in order.
    static std::vector<TwPath> changedPaths(const Changed& changed);
    // Without the lock.
    void saveChanged(const std::vector<TwPath>& paths, bool saveNow) const;
    void dumpIndex(std::ostream& os) const;

    Binding m_binding = UNBOUND;
    TwDatastoreObject* m_owner = nullptr;
    TwString m_vectorName;
    // Set at construction (result-set binding) or when the binding is resolved.
    mutable TwRefVectorHost* m_resultSet = nullptr;
    mutable TwPath m_ownerPath;
    mutable TwRefVectorState* m_state = nullptr;
    // Written under the result set's lock, read by the lock lookup without it.
    mutable std::atomic<bool> m_resolved{false};
};
