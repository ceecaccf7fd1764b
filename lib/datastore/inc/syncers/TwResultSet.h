#pragma once
// A live, in-memory set of datastore objects on one datastore session, at most one per path.
//
// Every change of what it holds is announced to its listeners (an object added or updated,
// and through the ref vectors it keeps for its objects, every change of a ref vector's
// members), on the thread that made the change and under the result set's one re-entrant lock.
// Every object it holds points back to it, so that the object's ref vectors (TwRefVector) can
// find, change and save their members here; the result set implements TwRefVectorHost for
// them.
//
// Objects arrive from the queries its owner opens with the result set's query listeners
// (createQueryListener) and from the owner directly (applyObject).
//
// It also saves and removes objects through its session, blocking or on a worker thread of its
// own, and keeps per path an awaited change stamp: the smallest "rsch" that a query update must
// carry to be applied. A save raises it and a successful removal sets it to the largest value,
// so that an update older than the result set's own latest save never replaces the object and
// one that still shows a removed object never revives it. Suppressed updates are logged at
// debug2 and dropped.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "TwMembershipIterator.h"
#include "TwRefVectorHost.h"
#include "TwString.h"

class TwDatastoreObject;
class TwDatastoreResponseListener;
class TwDatastoreSession;
class TwRsQueryListener;
class TwLogCategory;
class TwRecord;
class TwRsObject;

// Receives the announcements of a result set; every operation has an empty default body.
class TwResultSetListener {
public:
    // Change types of the ref-vector operations.
    enum : int { MEMBER_ADDED = 1, MEMBER_REMOVED = 2, MEMBER_RANK_CHANGED = 3 };

    virtual ~TwResultSetListener();
    virtual void handleObjectAdded(TwDatastoreObject* object, bool moreComing);
    virtual void handleObjectUpdated(TwDatastoreObject* object, bool moreComing);
    virtual void handleObjectRemoved(TwDatastoreObject* object, bool moreComing);
    virtual void handleRefVectorAboutToChange(TwDatastoreObject* owner, const TwString& vectorName,
                                              TwDatastoreObject* member, int changeType, const TwRefVectorKey& newKey,
                                              const TwRefVectorKey& oldKey, bool moreComing);
    virtual void handleRefVectorChanged(TwDatastoreObject* owner, const TwString& vectorName,
                                        TwDatastoreObject* member, int changeType, const TwRefVectorKey& newKey,
                                        const TwRefVectorKey& oldKey, bool moreComing);
    virtual void handleRefVectorChangeDone(TwDatastoreObject* owner, const TwString& vectorName,
                                           TwDatastoreObject* member, int changeType, const TwRefVectorKey& newKey,
                                           const TwRefVectorKey& oldKey, bool moreComing);
    virtual void handleUpdatesComplete();
};

// The arguments of one announcement, by kind: 1 added, 2 updated, 3 removed, 4 updates
// complete, 5 to 7 the three ref-vector passes.
struct TwRsCallbackArgs {
    explicit TwRsCallbackArgs(int k) : kind(k) {}
    virtual ~TwRsCallbackArgs();
    int kind;
};

struct TwRsObjectCallbackArgs : TwRsCallbackArgs {
    TwRsObjectCallbackArgs(int k, TwDatastoreObject* o, bool more) : TwRsCallbackArgs(k), object(o), moreComing(more) {}
    TwDatastoreObject* object;
    bool moreComing;
};

struct TwRsRefVectorCallbackArgs : TwRsCallbackArgs {
    explicit TwRsRefVectorCallbackArgs(int k) : TwRsCallbackArgs(k) {}
    TwDatastoreObject* owner = nullptr;
    TwString vectorName;
    TwDatastoreObject* member = nullptr;
    int changeType = 0;
    TwRefVectorKey newKey;
    TwRefVectorKey oldKey;
    bool moreComing = false;
};

// The shared state of one ref vector of an owner entry.
class TwRsRefVector : public TwRefVectorState {
public:
    TwRsRefVector(TwRsObject* ownerEntry, const TwString& name) : TwRefVectorState(name), m_owner(ownerEntry) {}
    TwRsObject* getOwner() const { return m_owner; }

private:
    TwRsObject* m_owner;
};

// A result set's entry for one path; it stays for the life of the result set.
class TwRsObject {
public:
    // The entry's ref vector of the name; created when absent and asked, else null.
    TwRsRefVector* findOrCreateRefVector(const TwString& name, bool create);
    TwRsRefVector* getRefVector(const TwString& name, bool create) { return findOrCreateRefVector(name, create); }

    TwPath path;
    // Empty when the path holds no object; the result set owns the object.
    std::shared_ptr<TwDatastoreObject> object;
    int64_t awaitedRsch = 0;
    // The held object's "vm" as it stood at its last membership update.
    TwMembershipMap confirmedMemberships;
    std::map<TwString, std::shared_ptr<TwRsRefVector>> refVectors;
    // Memberships that ref-vector inserts gave the object and no update has settled yet.
    TwMembershipMap provisionalMemberships;
};

class TwResultSet : public TwRefVectorHost {
public:
    // The session (not owned) saves for the result set and runs its applied objects.
    explicit TwResultSet(TwDatastoreSession* session);
    // Waits until every queued save has run, then frees the entries; no listener is called.
    ~TwResultSet() override;
    TwResultSet(const TwResultSet&) = delete;
    TwResultSet& operator=(const TwResultSet&) = delete;

    static int64_t createdCount();
    static int64_t destroyedCount();

    void addListener(TwResultSetListener* listener);
    // Removes every registration of the listener.
    void removeListener(TwResultSetListener* listener);

    // A query listener that feeds this result set; queries opened with it must be closed (and
    // the listener destroyed) before the result set is.
    std::unique_ptr<TwRsQueryListener> createQueryListener();

    // The held objects in path order; entries added between two steps are walked too. An object
    // it yields stays valid while the caller holds getLock() (or runs in a callback of the
    // result set).
    class Iterator {
    public:
        explicit Iterator(TwResultSet& resultSet) : m_resultSet(&resultSet) {}
        // The next held object (not owned), or false at the end.
        bool next(TwDatastoreObject*& object);

    private:
        TwResultSet* m_resultSet;
        bool m_first = true;
        TwPath m_current{u'/'};
    };
    Iterator iterate() { return Iterator(*this); }

    // A clone of the held object, pointing to this result set; null when none is held.
    std::unique_ptr<TwDatastoreObject> getObject(const TwPath& path);
    // Applies the object on one of the session's callback threads: a new path adds it, a
    // held one is updated when the new object's "rsch" is higher. Returns the object held for
    // the path afterwards (not owned), or null. On a closed result set it changes nothing.
    TwDatastoreObject* applyObject(std::unique_ptr<TwDatastoreObject> object);
    // Saves a copy of the object's refreshed record; on success the object adopts the saved
    // record.
    int saveObject(TwDatastoreObject& object, uint32_t flags);
    void saveObjectAsync(TwDatastoreObject& object, TwDatastoreResponseListener* listener, uint32_t flags);
    // Blocking save of the record through the session; on success the path's awaited stamp
    // rises to the record's "rsch". A listener (may be null) receives the save response: a copy
    // of the saved record on success, none otherwise, and the status.
    int saveRecord(TwRecord& record, uint32_t flags, TwDatastoreResponseListener* listener = nullptr);
    // Queues the save of a copy of the record on the worker; the awaited stamp rises above
    // the copy's "rsch" at once.
    void saveRecordAsync(const TwRecord& record, uint32_t flags, TwDatastoreResponseListener* listener = nullptr);
    // The held object's record saved; 1 (nothing saved) when the path holds none.
    int saveHeldObject(const TwPath& path, uint32_t flags, TwDatastoreResponseListener* listener = nullptr);
    void saveHeldObjectAsync(const TwPath& path, uint32_t flags, TwDatastoreResponseListener* listener = nullptr);
    // Removes the object through the session. On success every query update of the path is
    // suppressed until the query's removal arrives; a failed removal changes nothing here.
    int removeObject(const TwPath& path, uint32_t flags);
    // Waits for the queued saves; not from the worker itself.
    void waitForPendingSaves();
    // One-way: applyObject no longer changes the result set; the session is closed.
    void close();
    bool isClosed() const;
    // The awaited change stamp of the path (0 when it has no entry).
    int64_t getAwaitedRsch(const TwPath& path);

    // TwRefVectorHost
    TwRecursiveMutex& getLock() override;
    TwRefVectorState* getRefVectorState(const TwPath& ownerPath, const TwString& name) override;
    TwDatastoreObject* getEntryObject(const TwPath& path) override;
    TwDatastoreObject* findObject(const TwPath& path) override;
    void setProvisionalMembership(const TwPath& memberPath, const TwRefVectorMembership& membership) override;
    void announceRefVector(TwRefVectorState& state, int kind) override;
    int saveObject(const TwPath& path) override { return saveHeldObject(path, 0); }
    void queueSaveObject(const TwPath& path) override { saveHeldObjectAsync(path, 0); }

    // What the query listeners deliver: an update applied unless its "rsch" is below the
    // path's awaited stamp, a removal (also of an object that no longer matches), the end of a
    // batch.
    void applyQueryUpdate(std::unique_ptr<TwRecord> record, bool moreComing);
    void updateStateForRemovedObj(const TwPath& path, bool moreComing);
    void announceUpdatesComplete();

    // Under the lock: the path's entry; created when absent and asked, else null.
    TwRsObject* findOrCreateEntry(const TwPath& path, bool create);
    // A copy of the held object's refreshed record; null when none is held.
    std::unique_ptr<TwRecord> getRecord(const TwPath& path);

    static TwLogCategory* logCategory();

private:
    struct Impl;
    using MembershipPair = std::pair<TwRefVectorMembership, TwRefVectorMembership>;
    using MembershipPairs = std::vector<MembershipPair>;

    void addObject(TwRsObject& entry, std::shared_ptr<TwDatastoreObject> object, bool moreComing);
    void updateObject(TwRsObject& entry, std::unique_ptr<TwRecord> record, bool moreComing);
    void updateMemberships(TwRsObject& entry, const TwMembershipMap& memberships);
    void applyMembershipChanges(TwRsObject& member, int changeType, const MembershipPairs& pairs);
    void notifyRefVectorMembers(int changeType, TwRsRefVector& refVector, int kind);
    void notifyOwnedRefVectors(TwRsObject& entry, int changeType);
    void dispatch(const TwRsCallbackArgs& args);
    void startWorker();
    void stopWorker();
    static void diffMemberships(const TwMembershipMap& oldMap, const TwMembershipMap& newMap, MembershipPairs& added,
                                MembershipPairs& removed, MembershipPairs& rankChanged);
    void applyTask(std::shared_ptr<TwDatastoreObject> object);

    std::unique_ptr<Impl> m_impl;
};
