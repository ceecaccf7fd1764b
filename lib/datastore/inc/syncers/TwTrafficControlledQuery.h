#pragma once
// A query that reads a possibly very large set of objects without flooding its listener.
//
// It runs ordinary queries in batches: every batch is a fresh TwQuery that continues after the
// highest change id delivered so far, asks for ascending change-id order and is limited to the
// batch size. Between batches, and while an open query keeps delivering changes, it watches the
// listener's backlog (the tasks pending in the listener's callback group plus its
// pendingCallbacks) and holds the next batch back, or closes an open query and reopens it later,
// until the backlog has drained to the low watermark.
//
// Three ways to run it:
//   execute                one run in batches; blocks until the last batch was answered, with
//                          the listener's handleUpdatesComplete already scheduled;
//   open, mask bit 0x1     the same batches, one handleUpdatesComplete, then the last query
//                          stays open and delivers changes;
//   open without bit 0x1   opened with the caller's tests; when the backlog reaches the high
//                          watermark the query is closed and reopened with an initial
//                          execution from the last change id delivered.
// Records that share the change id at a batch's boundary are all delivered, each once: a
// batch continues from that change id and passes over what the previous one delivered.
//
// With useClientChid the batches test and order on the client change id "clch" (0 when a record
// has none) and carry the hints "qhints_client_chid"; otherwise they use "ch".
//
// Log lines ("datastore.traffic_controlled_query") begin with the query's name.
#include <cstdint>
#include <memory>

#include "TwQuery.h"

class TwDatastoreSession;
class TwMembershipSpec;
class TwTestOp;
class TwThreadTaskManager;

namespace twtcq_internal {
class QueryCallbackMediator;
class QueryExecutor;
class QueryInfo;
}  // namespace twtcq_internal

// The listener of a traffic-controlled query. Its callbacks run on its own serial group (on the
// session's callback task manager); the batch queries report to its mediator, which runs on a
// task manager of one thread that the listener owns. A listener serves one running query at a
// time and must outlive every query that used it. A subclass whose callbacks use its own members
// calls shutdown() first in its destructor, so that no callback runs on a half-destroyed object.
class TwTrafficControlledQueryListener : public TwQueryListener {
public:
    explicit TwTrafficControlledQueryListener(TwDatastoreSession* session);
    // Shuts the mediator down (its batch query is closed, its queued callbacks dropped), waits
    // until every callback of this listener has run, then stops the internal task manager.
    ~TwTrafficControlledQueryListener() override;

    // Callbacks the listener has accepted but holds outside its callback group (in a queue of
    // its own); they count to its backlog.
    virtual uint32_t pendingCallbacks() { return 0; }

    // Drops the callbacks still queued for the mediator and waits until every callback of this
    // listener has run; further results reach it no more. Safe to call twice.
    void shutdown();

    twtcq_internal::QueryCallbackMediator& getMediator() { return *m_mediator; }
    TwThreadTaskManager& getInternalTaskManager() { return *m_internalTaskManager; }

private:
    std::unique_ptr<TwThreadTaskManager> m_internalTaskManager;
    std::unique_ptr<twtcq_internal::QueryCallbackMediator> m_mediator;
};

class TwTrafficControlledQuery {
public:
    TwTrafficControlledQuery(TwDatastoreSession* session, bool useClientChid);
    // Closes the query, stops its executor (a restart waiting for the low watermark ends at
    // once), deletes an owned listener.
    ~TwTrafficControlledQuery();
    TwTrafficControlledQuery(const TwTrafficControlledQuery&) = delete;
    TwTrafficControlledQuery& operator=(const TwTrafficControlledQuery&) = delete;

    // Appends a test (the operator and its test specification pass into the query; either may
    // be null).
    // applyStartChid false: the first batch runs the test without the change-id bound. Refused
    // (logged, operator and spec deleted) while the query runs.
    void addTest(const TwObjectType& type, bool applyStartChid, std::unique_ptr<TwTestOp> testOp,
                 std::unique_ptr<TwMembershipSpec> memberSpec);

    const TwString& getName() const;
    void setName(const TwString& name);
    TwPath getPath() const;
    void setPath(const TwPath& path);
    const TwString& getHints() const;
    void setHints(const TwString& hints);
    int32_t getId() const;
    void setId(int32_t id);
    TwDatastoreSession* getSession() const { return m_session; }

    // Mask bit 0x100 is refused. With bit 0x1: batches from the start change id, then open;
    // without: opened at once with the caller's tests (start change id and batch size unused).
    // A low watermark not below the high one, or a high watermark of 0, counts as 0.
    void open(TwTrafficControlledQueryListener* listener, int64_t startChid, uint32_t highWatermark,
              uint32_t lowWatermark, int32_t batchSize, int32_t notifyMask, bool takeOwnership);
    // Runs every batch and returns at their end; a batch starts once the listener's backlog has
    // drained to the watermark (0: every callback of the previous batch has run).
    void execute(TwTrafficControlledQueryListener* listener, int64_t startChid, int32_t batchSize, int32_t notifyMask,
                 uint32_t watermark);
    // Closes the current batch query; no further batch starts.
    void close();
    bool isRunning() const;
    uint32_t getBatchCount() const;

    static TwLogCategory* logCategory();

private:
    // Common steps of the two starts; false when refused.
    bool start(TwTrafficControlledQueryListener* listener, bool owned, const char* operation);

    TwDatastoreSession* m_session;
    bool m_useClientChid;
    TwTrafficControlledQueryListener* m_listener = nullptr;
    bool m_ownsListener = false;
    std::unique_ptr<twtcq_internal::QueryInfo> m_info;
    std::unique_ptr<twtcq_internal::QueryExecutor> m_executor;
};
