#pragma once
// What a ref vector needs of the result set that holds its owner and members.
//
// The result set (TwResultSet) implements this interface; a datastore object points to it as
// the result set that delivered it, and the ref vectors bound to that object use it. The
// result set keeps, per owner path and vector name, one shared TwRefVectorState: an open flag
// and the ordered index of the members.
#include <cstdint>
#include <map>

#include "TwPath.h"
#include "TwString.h"

class TwDatastoreObject;
class TwRecursiveMutex;
class TwRefVectorMembership;

// The place of a member in a ref vector: its rank (unsigned), then its path.
struct TwRefVectorKey {
    uint32_t rank = 0;
    TwPath path;

    TwRefVectorKey() = default;
    TwRefVectorKey(uint32_t r, const TwPath& p) : rank(r), path(p) {}
    bool operator<(const TwRefVectorKey& other) const {
        if (rank != other.rank)
            return rank < other.rank;
        return path < other.path;
    }
    bool operator==(const TwRefVectorKey& other) const { return rank == other.rank && path == other.path; }
    bool operator!=(const TwRefVectorKey& other) const { return !(*this == other); }
};

// The members of one ref vector by key; the objects belong to their own result-set entries.
using TwRefVectorIndex = std::map<TwRefVectorKey, TwDatastoreObject*>;

// The shared state of one ref vector in a result set; read and changed only under the result
// set's lock.
class TwRefVectorState {
public:
    explicit TwRefVectorState(const TwString& name) : m_name(name) {}
    virtual ~TwRefVectorState();
    TwRefVectorState(const TwRefVectorState&) = delete;
    TwRefVectorState& operator=(const TwRefVectorState&) = delete;

    const TwString& getName() const { return m_name; }
    bool isOpen() const { return m_open; }
    void setOpen(bool open) { m_open = open; }
    TwRefVectorIndex& getMembers() { return m_members; }
    const TwRefVectorIndex& getMembers() const { return m_members; }

private:
    TwString m_name;
    bool m_open = false;
    TwRefVectorIndex m_members;
};

class TwRefVectorHost {
public:
    // Callback kinds of the announcements: about to change, changed, change done.
    enum : int { ABOUT_TO_CHANGE = 5, CHANGED = 6, CHANGE_DONE = 7 };

    virtual ~TwRefVectorHost();

    // The re-entrant lock under which every ref-vector operation runs.
    virtual TwRecursiveMutex& getLock() = 0;
    // Under the lock: the state of the owner's vector of that name, creating the owner's entry
    // and the state when absent.
    virtual TwRefVectorState* getRefVectorState(const TwPath& ownerPath, const TwString& name) = 0;
    // Under the lock: the object held for the path, creating an empty entry when there is
    // none; null when the entry holds no object.
    virtual TwDatastoreObject* getEntryObject(const TwPath& path) = 0;
    // The object held for the path, or null; creates nothing.
    virtual TwDatastoreObject* findObject(const TwPath& path) = 0;
    // Under the lock: records in the member's entry a membership that an insert gave it,
    // until the member's next membership update settles it.
    virtual void setProvisionalMembership(const TwPath& memberPath, const TwRefVectorMembership& membership) = 0;
    // Under the lock: announces every member of the open vector as added, with the kind.
    virtual void announceRefVector(TwRefVectorState& state, int kind) = 0;
    // Saves the held object of the path at once through the session; its status, 1 when no
    // object is held. Called without the lock.
    virtual int saveObject(const TwPath& path) = 0;
    // Queues that save on the result set's worker; nothing when no object is held.
    virtual void queueSaveObject(const TwPath& path) = 0;
};
