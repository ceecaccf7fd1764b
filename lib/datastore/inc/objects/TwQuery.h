#pragma once
// A query: the one way to read datastore objects. It names the path under which it looks, one
// or more test specifications that select objects by type and test operator, a lowest change
// id, an overall result limit and a notification mask. A database that runs a query pre-selects
// candidate records and then decides with testRecord, counting the records each specification
// admits so that it can stop reading once resultsComplete says no further record can enter.
//
// A query is configured while closed and handed to its session, which lets the volume that
// holds the path run it: once (execute, executeAsync) or opened, so that later changes keep
// coming until close. The volume answers through the notification operations; each becomes a
// callback task on the listener's serial task group, so one listener never runs two callbacks
// at once and receives them in the order the volume produced them. States:
//     0 closed, 1 opening, 2 open, 3 closing, 4 executing, 5 notifying, 6 stopping.
//
// The query is itself a stored object; its record carries, in exchange order:
//     "notify_mask"      int32      required   which objects and notifications it wants
//     "chid_min"         int64      required   objects changed before it are not selected
//     "ignore_chid_min"  bool       required   switches the chid_min test off
//     "test_specs"       list       required   the TestSpec records under "0000000000", ...
//     "path"             path       required   only objects at or below it are selected
//     "id"               int32      required   the query's id on a relay channel, 0 otherwise
//     "name"             text       ""         label in log lines and generated SQL
//     "hints"            text       ""         the index a database is asked to use
//     "max_res"          uint32     0          results over all specifications, 0 for no limit
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TwAuthToken.h"
#include "TwCountdown.h"
#include "TwDatastoreObject.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwMembershipSpec.h"
#include "TwObject.h"
#include "TwPath.h"
#include "TwQuerySession.h"
#include "TwRecordChanges.h"
#include "TwResponseListener.h"
#include "TwString.h"
#include "TwTestOp.h"

class TwQueryListener;
class TwRecord;
class TwTaskGroup;
class TwThreadTaskManager;

// Supplied by the volume that executes a query with a recursive child spec: whether the record
// lies, directly or through intermediate members, under the vector owner.
class TwRecursiveMembershipTester {
public:
    virtual ~TwRecursiveMembershipTester() = default;
    virtual bool test(const TwRecord& record, const TwDsId& vectorOwner) = 0;
};

class TwQuery : public TwObject {
public:
    // Bits of the notification mask that the life-state test reads.
    enum NotifyMask : uint32_t {
        NOTIFY_LIVE = 1,              // objects not marked deleted
        NOTIFY_DELETED_CHANGE = 2,    // deleted objects arriving as changes to an open query
        NOTIFY_DELETED_EXECUTE = 4,   // deleted objects found by an execution
        NOTIFY_ACL_UPDATE = 64,
        NOTIFY_LIVE_ONLY = 128,       // objects not marked deleted
        NOTIFY_FAIL_TEST_SPEC = 256,  // objects not marked deleted; changes that stop matching
        DEFAULT_NOTIFY_MASK = NOTIFY_LIVE | NOTIFY_DELETED_CHANGE,
    };

    // One test of a query: an object type, an optional test operator (owned), an optional
    // membership spec (owned), a result window and an ordering. Stored keys in exchange order:
    // "type" (the dotted type text), "testop" (the operator's own record, a null value for
    // none), "resmax" (-1: no maximum), "resfirst", "member_spec" (absent for none; an entry
    // that is no membership spec reads as none), "order_by_fld" (default "") and "order_ascend"
    // (default true). A specification is copied through its record, so a copy owns an operator
    // and a membership spec of its own.
    class TestSpec : public TwObject {
    public:
        // No operator, no maximum, first result 0, no order field, ascending flag false.
        TestSpec();
        // The form of the SQL translation: takes the operator over; no order field, ascending
        // flag false.
        TestSpec(const TwObjectType& type, std::unique_ptr<TwTestOp> testOp, int32_t resmax, int32_t resfirst);
        // Every value given; takes the operator and the membership spec over.
        TestSpec(const TwObjectType& type, std::unique_ptr<TwTestOp> testOp,
                 std::unique_ptr<TwMembershipSpec> memberSpec, const std::string& orderByField, bool ascending,
                 int32_t resmax, int32_t resfirst);
        TestSpec(const TestSpec& other);
        TestSpec& operator=(const TestSpec& other);
        TestSpec(TestSpec&&) = default;
        TestSpec& operator=(TestSpec&&) = default;
        ~TestSpec() override;

        void exchange(TwRecordExchange& ex) override;

        // The record is of the test specification's type (or derives from it), passes a child
        // spec's membership test, or the tester's for a recursive child spec, and passes the
        // operator (a specification without operator passes every record of its type). A
        // recursive child spec without tester throws TwQueryException "recursive membership
        // tester not provided for query with recursive child spec". Parent and plain
        // membership specs only shape a database's pre-selection.
        bool testRecord(const TwRecord& record, TwRecursiveMembershipTester* tester = nullptr) const;

        const TwObjectType& getType() const { return m_type; }
        TwTestOp* getTestOp() const { return m_testOp.get(); }
        TwMembershipSpec* getMemberSpec() const { return m_memberSpec.get(); }
        void setMemberSpec(std::unique_ptr<TwMembershipSpec> spec) { m_memberSpec = std::move(spec); }
        int32_t getResMax() const { return m_resmax; }
        void setResMax(int32_t resmax) { m_resmax = resmax; }
        int32_t getResFirst() const { return m_resfirst; }
        void setResFirst(int32_t resfirst) { m_resfirst = resfirst; }
        const std::string& getOrderByField() const { return m_orderByField; }
        bool getOrderAscending() const { return m_orderAscending; }
        void setOrder(const std::string& field, bool ascending) {
            m_orderByField = field;
            m_orderAscending = ascending;
        }

    private:
        TwObjectType m_type;
        std::unique_ptr<TwTestOp> m_testOp;
        std::unique_ptr<TwMembershipSpec> m_memberSpec;
        int32_t m_resmax = -1;
        int32_t m_resfirst = 0;
        std::string m_orderByField;
        bool m_orderAscending = false;
    };

    // One counter per test specification, in list order, owned by the caller of an execution.
    using ResultCounters = std::vector<uint32_t>;

    enum State : int32_t { CLOSED = 0, OPENING = 1, OPEN = 2, CLOSING = 3, EXECUTING = 4, NOTIFYING = 5, STOPPING = 6 };

    // Notification mask 3, chid_min 0 with the check on, no test specifications, empty path,
    // closed. An owned session is deleted when the query lets go of it.
    explicit TwQuery(TwQuerySession* session = nullptr, bool ownsSession = false);
    // A query on a path with a lowest change id and notification mask 0; the session is not
    // owned.
    TwQuery(TwQuerySession* session, const TwPath& path, int64_t chidMin);
    // Copies every stored member through a record, and holdCallbacks; no session, no listener,
    // closed.
    TwQuery(const TwQuery& other);
    TwQuery& operator=(const TwQuery&) = delete;
    // Closes the query first.
    ~TwQuery() override;

    void exchange(TwRecordExchange& ex) override;

    // "datastore.query", for the listener templates of this header.
    static TwLogCategory* logCategory();

    // Configuration, refused with TwQueryException while the query is not closed (nothing
    // changes then): "Cannot change session while query is not closed.", "Cannot change path
    // while query is not closed.", "Cannot change change id while query is not closed.",
    // "Cannot change tests while query is not closed.".
    void setSession(TwQuerySession* session, bool ownsSession);

    // Appends a copy of the test specification the arguments describe (the copy owns an
    // operator and a membership spec of its own; those passed in are deleted). Throws
    // TwQueryException "Cannot query on type that are not TwObjects." for a type that is not a
    // TwObject.
    void addTestSpec(const TwObjectType& type, std::unique_ptr<TwTestOp> testOp, const std::string& orderByField,
                     bool ascending, int32_t resmax, int32_t resfirst);
    // The same with a membership spec, which the query owns too (either may be null).
    void addTestSpec(const TwObjectType& type, std::unique_ptr<TwTestOp> testOp,
                     std::unique_ptr<TwMembershipSpec> memberSpec, const std::string& orderByField, bool ascending,
                     int32_t resmax, int32_t resfirst);
    // addTestSpec without an order field, ascending.
    void addTest(const TwObjectType& type, std::unique_ptr<TwTestOp> testOp, int32_t resmax = -1,
                 int32_t resfirst = 0);

    size_t size() const { return m_testSpecs.size(); }
    size_t getTestSpecCount() const { return m_testSpecs.size(); }
    const std::vector<TestSpec>& getTestSpecs() const { return m_testSpecs; }
    // The test specification at that place, to change its window (the caller owns the query).
    TestSpec& getTestSpec(size_t index) { return m_testSpecs[index]; }
    // The test specifications one by one; next answers false after the last.
    class TestSpecIterator {
    public:
        explicit TestSpecIterator(const TwQuery& query) : m_query(query) {}
        bool next(const TestSpec*& spec) {
            if (m_index >= m_query.m_testSpecs.size())
                return false;
            spec = &m_query.m_testSpecs[m_index++];
            return true;
        }

    private:
        const TwQuery& m_query;
        size_t m_index = 0;
    };

    const TwString& getName() const { return m_name; }
    void setName(const TwString& name) { m_name = name; }
    const TwString& getHints() const { return m_hints; }
    void setHints(const TwString& hints) { m_hints = hints; }
    uint32_t getMaxResults() const { return m_maxResults; }
    void setMaxResults(uint32_t maxResults) { m_maxResults = maxResults; }

    // Sets holdCallbacks: the callbacks of an execution wait until the volume has finished.
    void setHoldCallbacks() { m_holdCallbacks = true; }
    bool getHoldCallbacks() const { return m_holdCallbacks; }

    // The members below are read and written under the query's lock.
    TwPath getPath() const;
    void setPath(const TwPath& path);
    // For the session that rewrites the path of a query it is opening or executing.
    void setPathUnchecked(const TwPath& path);
    TwQuerySession* getSession() const;
    TwQueryListener* getListener() const;
    int32_t getState() const;
    // The state is not closed.
    bool isActive() const;
    TwAuthToken getAuthToken() const;
    void setAuthToken(const TwAuthToken& token);
    uint32_t getNotifyMask() const;
    void setNotifyMask(uint32_t mask);
    int64_t getChidMin() const;
    bool getIgnoreChidMin() const;
    void setChidMin(int64_t chidMin, bool ignore);
    int32_t getId() const;
    void setId(int32_t id);

    // Whether a raw record is in the query's result: its life state suits the mask, its change
    // id is not below chid_min (unless ignored), a datastore object lies at or below the query
    // path, and some specification admits it (matchTestSpecs). asChange: the record arrives as
    // a change to an open query rather than being found by an execution.
    bool testRecord(const TwRecord& record, ResultCounters* counters, bool asChange,
                    TwRecursiveMembershipTester* tester = nullptr) const;
    // The test specification stage of testRecord. Without specifications every record passes.
    // Without counters the first passing specification admits the record. With counters each
    // specification numbers the records that pass it from 0 and admits the numbers resfirst
    // to resfirst + resmax - 1 (every number from resfirst when resmax is -1); a record its
    // window refuses may still be admitted by a later specification.
    bool matchTestSpecs(const TwRecord& record, ResultCounters* counters,
                        TwRecursiveMembershipTester* tester = nullptr) const;
    // "d" false (or missing) needs one of the bits 1, 128, 256; "d" true needs bit 2 as a
    // change or bit 4 when found by an execution.
    bool isLifeStateSelected(const TwRecord& record, bool asChange) const;

    // One zeroed counter per test specification.
    void initResultCounters(ResultCounters& counters) const;
    // The counters add up to at least max_res.
    bool maxResultsReached(const ResultCounters& counters) const;
    // No further record can enter the result: false without specifications; true when max_res
    // is set and reached; otherwise true only when every specification has a maximum and its
    // counter has reached resfirst + resmax.
    bool resultsComplete(const ResultCounters& counters) const;

    // Running. Each throws TwQueryException "Cannot execute query when is not closed." when the
    // query is not closed, and "Cannot execute query without a session." when it has none;
    // nothing changes then. An exception of the session detaches the listener, returns the
    // query to closed and passes on.
    //
    // Opens the query: results and later changes arrive at the listener. A session that
    // refuses the query (a status other than 0) leaves it closed, and the listener receives
    // handleError. Returns the session's status.
    int open(TwQueryListener* listener, uint32_t notifyMask, bool ownsListener);
    // Runs the query once; returns when the session has finished and, when the listener owns a
    // running group, every callback has run. A failure reaches the listener as handleError.
    // The query does not own the listener and is closed afterwards.
    int execute(TwQueryListener* listener, uint32_t notifyMask);
    // Starts one execution and returns; the query stays executing until close.
    int executeAsync(TwQueryListener* listener, uint32_t notifyMask, bool ownsListener);
    // Ends an open query or stops an execution at the session, forgets (and, when owned,
    // deletes) the session and detaches the listener, which has then delivered every callback
    // scheduled before (unless called from one of its own callbacks). Never fails; safe on a
    // closed query.
    void close();
    // Asks the session for the number of results; count is -1 unless the session sets it.
    // Throws TwQueryException without a session.
    int getResultCount(int64_t& count);
    // Schedules a task on the group (which owns its tasks) that closes and deletes the query.
    void deleteLater(TwTaskGroup* group);

    // Notifications from the volume that runs the query. Each takes the records and change
    // sets it is given; while the query is closing or stopping, or without a listener, they are
    // freed and nothing is delivered.
    void handleUpdate(std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges> changes, bool moreComing);
    void handleRemove(std::unique_ptr<TwRecord> record, bool moreComing);
    void notifyFailTestSpec(std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges> changes);
    void handleAccessRevoked(const TwPath& path, int64_t changeId, bool moreComing);
    void handleAclUpdate();
    void updatesComplete();
    void notifyReopening();
    void notifyError();
    // The volume's bracket around one change to an open query: open to notifying and back;
    // each answers whether it moved the state.
    bool beginNotify();
    bool endNotify();

private:
    // A listener taken off the query under the lock, to be stopped (and deleted when owned)
    // outside it.
    struct Detached {
        TwQueryListener* listener = nullptr;
        bool owned = false;
    };
    // Under the lock: moves the state from closed to the given one; throws when not closed or
    // without a session.
    void beginRun(int32_t state);
    void attachListenerLocked(TwQueryListener* listener, uint32_t notifyMask, bool ownsListener);
    Detached detachListenerLocked();
    // Waits for the listener's callbacks (not from one of them) and deletes an owned listener;
    // never throws.
    static void finishDetach(const Detached& detached);
    // Detaches the listener and sets the state to closed; then finishes the detach.
    void endRun();
    // The group a notification schedules on, or null when it is to be dropped; under the lock.
    TwTaskGroup* deliveryGroupLocked() const;

    mutable std::recursive_mutex m_lock;
    TwQuerySession* m_session = nullptr;
    bool m_ownsSession = false;
    TwQueryListener* m_listener = nullptr;
    bool m_ownsListener = false;
    TwAuthToken m_authToken;
    int32_t m_state = CLOSED;
    bool m_holdCallbacks = false;
    uint32_t m_notifyMask = DEFAULT_NOTIFY_MASK;
    int64_t m_chidMin = 0;
    bool m_ignoreChidMin = false;
    std::vector<TestSpec> m_testSpecs;
    TwPath m_path;
    int32_t m_id = 0;
    TwString m_name;
    TwString m_hints;
    uint32_t m_maxResults = 0;
};

// The receiver of a query's results. Every callback runs as a task on the listener's serial
// task group; whatever a callback receives as owned belongs to it. The record forms build the
// object of the record's type and call the object forms; the defaults free what they receive.
// An adopted task group must own its tasks.
class TwQueryListener : public TwResponseListener {
public:
    // An owned serial group on the session's callback task manager, not started.
    explicit TwQueryListener(TwCallbackTaskSource* session);
    TwQueryListener(TwTaskGroup* group, bool ownsGroup, bool start);
    TwQueryListener(TwThreadTaskManager* manager, bool start);
    // Closes the attached query, if any, then stops an owned group (see TwResponseListener).
    void stop() override;
    // Closes the attached query, if any.
    ~TwQueryListener() override;

    // Starts the callback group: the callbacks scheduled so far and every later one run.
    virtual void resume();
    virtual void handleUpdate(std::unique_ptr<TwDatastoreObject> object, std::unique_ptr<TwRecordChanges> changes,
                              bool moreComing);
    virtual void handleUpdate(std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges> changes,
                              bool moreComing);
    virtual void handleRemove(std::unique_ptr<TwDatastoreObject> object, bool moreComing);
    virtual void handleRemove(std::unique_ptr<TwRecord> record, bool moreComing);
    virtual void handleAccessRevoked(const TwPath& path, int64_t changeId, bool moreComing);
    virtual void handleFailTestSpec(std::unique_ptr<TwDatastoreObject> object,
                                    std::unique_ptr<TwRecordChanges> changes);
    virtual void handleFailTestSpec(std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges> changes);
    virtual void handleAclUpdate();
    virtual void handleUpdatesComplete();
    virtual void handleReopening();
    virtual void handleError();

    // Set by the query when it attaches the listener, cleared when it detaches it.
    TwQuery* getQuery() const { return m_query.load(); }
    void setQuery(TwQuery* query) { m_query.store(query); }
    // Flags given to every callback task created for this listener.
    int32_t getTaskFlags() const { return m_taskFlags.load(); }
    void setTaskFlags(int32_t flags) { m_taskFlags.store(flags); }

private:
    std::atomic<TwQuery*> m_query{nullptr};
    std::atomic<int32_t> m_taskFlags{0};
};

// Collects the objects of type T that a query delivers and hands them to a waiting caller.
template <class T>
class TwResultAggregator : public TwQueryListener {
public:
    using TwQueryListener::handleRemove;
    using TwQueryListener::handleUpdate;

    explicit TwResultAggregator(TwCallbackTaskSource* session) : TwQueryListener(session) {}
    // Closes an attached query first, so that no callback adds to the lists being freed.
    ~TwResultAggregator() override {
        if (TwQuery* query = getQuery())
            query->close();
    }

    void handleUpdate(std::unique_ptr<TwDatastoreObject> object, std::unique_ptr<TwRecordChanges> changes,
                      bool moreComing) override {
        keep(std::move(object), m_results);
        changes.reset();
    }
    void handleRemove(std::unique_ptr<TwDatastoreObject> object, bool moreComing) override {
        keep(std::move(object), m_removed);
    }
    void handleAccessRevoked(const TwPath& path, int64_t changeId, bool moreComing) override {
        m_revoked.push_back(path);
    }
    void handleUpdatesComplete() override { m_completion.countDown(); }
    void handleError() override {
        m_error = true;
        if (m_completion.getCount() > 0)
            m_completion.countDown();
    }

    // Waits until the updates are complete or an error arrived; throws TwQueryException "A
    // query error occurred." after an error. The aggregator keeps the objects: take them out of
    // the list to keep them beyond it. Not from the aggregator's own callbacks while results
    // are pending.
    std::vector<std::unique_ptr<T>>& getResults() {
        if (m_completion.getCount() > 0)
            m_completion.wait();
        if (m_error)
            TW_THROW(TwQuery::logCategory(), TwQueryException(u"A query error occurred."));
        return m_results;
    }
    std::vector<std::unique_ptr<T>>& getRemoved() { return m_removed; }
    const std::vector<TwPath>& getRevokedPaths() const { return m_revoked; }

private:
    void keep(std::unique_ptr<TwDatastoreObject> object, std::vector<std::unique_ptr<T>>& into) {
        if (T* typed = dynamic_cast<T*>(object.get())) {
            object.release();
            into.emplace_back(typed);
            return;
        }
        TW_LOG_ERROR(TwQuery::logCategory(), "invalid object at " << (object ? object->getPath() : TwDsId()));
    }

    TwCountdown m_completion{1};
    std::vector<std::unique_ptr<T>> m_results;
    std::vector<std::unique_ptr<T>> m_removed;
    std::vector<TwPath> m_revoked;
    std::atomic<bool> m_error{false};
};
