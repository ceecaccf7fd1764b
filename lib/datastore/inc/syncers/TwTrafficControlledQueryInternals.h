#pragma once
// The machinery behind TwTrafficControlledQuery: the query info that builds every batch query,
// the runner that starts and closes it, the executor with its worker thread, run mode, running
// flag and batch count, and the mediator between the batch queries and the user listener.
//
// Threads: the caller runs the starts, close and a blocking execute; the batch queries report
// to the mediator on the user listener's internal task manager (one thread); the restart tasks,
// with their waits for the backlog (50 ms polls) and for the previous batch query to be done
// (10 ms polls), run on the executor's worker thread. The mediator's lock is taken before the
// executor's, and the worker's queue lock last.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "TwCountdown.h"
#include "TwMembershipSpec.h"
#include "TwQuery.h"
#include "TwTestOp.h"
#include "TwWorkerThread.h"

class TwTrafficControlledQueryListener;

namespace twtcq_internal {

class QueryExecutor;

// The template query (name, path, hints, id) and the tests of a traffic-controlled query.
class QueryInfo {
public:
    struct Entry {
        TwObjectType type;
        bool applyStartChid = true;
        std::unique_ptr<TwTestOp> testOp;
        std::unique_ptr<TwMembershipSpec> memberSpec;
    };

    QueryInfo(TwQuerySession* session, bool useClientChid);
    ~QueryInfo();

    void addTest(const TwObjectType& type, bool applyStartChid, std::unique_ptr<TwTestOp> testOp,
                 std::unique_ptr<TwMembershipSpec> memberSpec);
    size_t size() const { return m_entries.size(); }
    bool useClientChid() const { return m_useClientChid; }
    // "clch" with the client change id, else "ch".
    const char* getChidFieldName() const { return m_useClientChid ? "clch" : "ch"; }
    TwQuery& getTemplate() { return *m_template; }
    const TwQuery& getTemplate() const { return *m_template; }

    // A new query on the template's session in the slot (the one it held is destroyed), with
    // the template's name, path, hints (when set) and id.
    void recreateQuery(std::unique_ptr<TwQuery>& slot) const;
    // One test spec per test, ordered ascending on the change-id field, without a bound.
    void setTestOpAsIsToQuery(TwQuery& query) const;
    // The same, each bounded to change ids above chid (at or above when inclusive); with the
    // client change id the hints become "qhints_client_chid".
    void setTestOpWithChidOpToQuery(TwQuery& query, int64_t chid, bool firstBatch, bool inclusive) const;
    // The bound joined to the test's operator; on the first batch a test without applyStartChid
    // keeps its operator alone.
    std::unique_ptr<TwTestOp> makeChidTest(const Entry& entry, int64_t chid, bool firstBatch, bool inclusive) const;

private:
    void addSpecs(TwQuery& query, bool bounded, int64_t chid, bool firstBatch, bool inclusive) const;

    bool m_useClientChid;
    std::unique_ptr<TwQuery> m_template;
    std::deque<Entry> m_entries;
};

// Starts and closes the batch query; the query object stays until the next start rebuilds it.
class QueryRunner {
public:
    explicit QueryRunner(QueryInfo& info) : m_info(info) {}

    // A batch: the tests bounded from chid, at most limit results (0: no limit), executed
    // (blocking) or opened with an initial execution.
    void execute(TwQueryListener* listener, uint32_t limit, int64_t chid, bool firstBatch, bool inclusive);
    void openWithInitialExec(TwQueryListener* listener, uint32_t limit, int64_t chid, bool firstBatch,
                             bool inclusive);
    // Opened with the tests as they are.
    void open(TwQueryListener* listener);
    void close();
    // No batch query is running: none exists, or it is closed and the call that ran it has
    // returned.
    bool isDone();
    void setNotifyMask(uint32_t mask) { m_notifyMask = mask; }
    uint32_t getNotifyMask() const { return m_notifyMask; }
    // The current batch query (for inspection); null before the first start.
    TwQuery* getQuery();

private:
    // Builds the batch query under the lock and marks a call in progress.
    TwQuery* rebuild(bool bounded, uint32_t limit, int64_t chid, bool firstBatch, bool inclusive);
    void log(const std::string& text, const TwQuery* query);

    QueryInfo& m_info;
    std::mutex m_lock;
    std::unique_ptr<TwQuery> m_query;
    std::atomic<int> m_callsInProgress{0};
    std::atomic<uint32_t> m_notifyMask{3};
};

class QueryCallbackMediator;

// One task of the executor's worker thread.
class QueryControlTask {
public:
    virtual ~QueryControlTask() = default;
    virtual void run() = 0;
    void execute() { run(); }
};

class QueryExecutor {
public:
    enum Mode : int32_t { MODE_NONE = 0, MODE_EXECUTE = 1, MODE_PURE_OPEN = 2, MODE_OPEN_WITH_INIT_EXEC = 3 };

    // What the executor does when a batch completes, by mode.
    class UpdatesCompleteBehavior {
    public:
        explicit UpdatesCompleteBehavior(QueryExecutor& executor) : m_executor(executor) {}
        virtual ~UpdatesCompleteBehavior() = default;
        virtual void runNextBatch() = 0;
        virtual void endOfAllBatches() = 0;

    protected:
        QueryExecutor& m_executor;
    };

    QueryExecutor(QueryInfo& info, QueryCallbackMediator& mediator);
    // Aborts a wait for the low watermark, stops and joins the worker (queued tasks are dropped),
    // then closes the batch query.
    ~QueryExecutor();

    void setMode(int32_t mode);
    int32_t getMode() const { return m_mode.load(); }
    void execute(uint32_t notifyMask);
    void openWithInitialExec(uint32_t notifyMask, int32_t batchSize, int64_t startChid);
    void openPure(uint32_t notifyMask);
    void close();
    bool isRunning() const;
    uint32_t getBatchCount() const;
    // The end of a batch (from the mediator, under its lock).
    void queryCompleted(bool moreBatches);
    // The backlog reached the high watermark in an open query.
    void restart();
    // Until the batch query is closed and the call that ran it has returned (10 ms polls).
    void waitQueryClosed();

    QueryRunner& getRunner() { return m_runner; }
    QueryCallbackMediator& getMediator() { return m_mediator; }
    // Queues an open restart on the worker.
    void scheduleOpenRestart(uint32_t batchSize, uint32_t high, uint32_t low, bool needUpdatesComplete);
    void scheduleExecRestart();
    void setRunning(bool running);
    // Releases a waiting execute.
    void releaseExecute();
    // The name that begins every log line.
    const TwString& name() const { return m_info.getTemplate().getName(); }

private:
    QueryInfo& m_info;
    QueryRunner m_runner;
    QueryCallbackMediator& m_mediator;
    std::atomic<int32_t> m_mode{MODE_NONE};
    mutable std::recursive_mutex m_lock;
    bool m_running = false;
    uint32_t m_batchCount = 0;
    TwCountdown m_countdown{0};
    std::unique_ptr<UpdatesCompleteBehavior> m_behavior;
    std::unique_ptr<UpdatesCompleteBehavior> m_retired;
    TwWorkerThread<QueryControlTask> m_worker;
};

// Between the batch queries and the user listener: counts the results of a batch, keeps the
// highest change id delivered with the paths delivered at it, forwards results and one
// updates-complete per run, and measures the user listener's backlog against the watermarks.
class QueryCallbackMediator : public TwQueryListener {
public:
    enum Phase : int32_t { PHASE_IDLE = 0, PHASE_EXECUTING = 1, PHASE_INIT_EXEC = 2, PHASE_OPEN = 3 };

    // Runs on an owned serial group of the manager, started at once.
    QueryCallbackMediator(TwTrafficControlledQueryListener& user, TwThreadTaskManager* manager);
    ~QueryCallbackMediator() override;

    void prepareForExecQuery(QueryExecutor* executor, int64_t startChid, int32_t batchSize, uint32_t watermark,
                             bool useClientChid);
    void prepareForAnotherBatch();
    void prepareForOpenQueryWithInitExec(QueryExecutor* executor, int64_t chid, int32_t batchSize, uint32_t high,
                                         uint32_t low, bool needUpdatesComplete, bool useClientChid);
    void prepareForPureOpenQuery(QueryExecutor* executor, uint32_t high, uint32_t low, bool useClientChid);
    void setWatermarks(uint32_t high, uint32_t low, bool initialExecution);

    void handleUpdate(std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges> changes,
                      bool moreComing) override;
    void handleRemove(std::unique_ptr<TwRecord> record, bool moreComing) override;
    void handleUpdatesComplete() override;
    void handleReopening() override;
    void handleError() override;
    using TwQueryListener::handleRemove;
    using TwQueryListener::handleUpdate;

    // True once the backlog has drained to the low watermark, false when aborted.
    bool waitForLowWatermark();
    void abort() { m_aborted = true; }
    bool isAborted() const { return m_aborted.load(); }
    // The executor is going: nothing calls it any more.
    void detachExecutor(QueryExecutor* executor);
    // A new run: nothing delivered before counts for passing over.
    void forgetDelivered();
    // Closes the attached batch query and stops the callback group, then waits until every
    // callback of the user listener has run.
    void shutdown();

    int64_t getLastChid() const;
    int32_t getBatchSize() const;
    void getWatermarks(uint32_t& high, uint32_t& low) const;
    bool useClientChid() const;
    int32_t getPhase() const;
    uint32_t getCallbacks() const;
    // What the next batch asks for: the batch size plus the records delivered at the last
    // change id, which it passes over (0 when the batch size is 0: no limit); and whether it
    // includes the last change id.
    uint32_t getBatchLimit() const;
    bool continuesAtLastChid() const;
    // The change id of a result record ("clch" or "ch"); see the failure lines in the source.
    int64_t getChid(const TwRecord* record) const;
    // Tasks pending in the mediator's group, and the user listener's backlog.
    uint32_t upstreamPending();
    int32_t downstreamPending();
    std::string pendingTasksText();

private:
    void setBatch(int32_t batchSize, uint32_t low, bool needUpdatesComplete, bool newRun);
    void startReporting();
    void stopReporting();
    bool acceptCallback(const TwRecord* record, const char* callbackName);
    void updateLastChid(const TwRecord* record, int64_t chid);
    void restartQuery();
    const char* phaseText() const;
    TwString name() const;
    // Notifications queued on the user listener's group (never run inline).
    void notify(std::function<void()> call);

    TwTrafficControlledQueryListener& m_user;
    mutable std::recursive_mutex m_lock;
    bool m_useClientChid = false;
    int64_t m_lastChid = 0;
    // Paths delivered at the last change id; the next batch passes over them.
    std::set<TwPath> m_atLastChid;
    // Of the current batch: records passed over, and how many it may pass over.
    uint32_t m_skipped = 0;
    uint32_t m_skipBase = 0;
    QueryExecutor* m_executor = nullptr;
    int32_t m_batchSize = 0;
    uint32_t m_callbacks = 0;
    bool m_needUpdatesComplete = false;
    bool m_updatesCompleteSent = false;
    uint32_t m_highWatermark = 0;
    uint32_t m_lowWatermark = 0;
    bool m_restarting = false;
    int32_t m_phase = PHASE_IDLE;
    bool m_report = false;
    std::atomic<bool> m_aborted{false};
};

}  // namespace twtcq_internal
