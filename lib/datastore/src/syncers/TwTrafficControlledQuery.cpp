#include "TwTrafficControlledQuery.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <sstream>
#include <thread>

#include "TwDatastoreSession.h"
#include "TwLog.h"
#include "TwPlatformThread.h"
#include "TwRecord.h"
#include "TwTask.h"
#include "TwTaskGroup.h"
#include "TwTrafficControlledQueryInternals.h"

TW_LOG_CATEGORY(s_log, "datastore.traffic_controlled_query");

// Every line begins with the query's name and a blank.
#define TCQ_LOG(level, name, expr) TW_LOG(s_log, level, (name) << " " << expr)
#define TCQ_ERROR(name, expr) TW_LOG_ERROR(s_log, (name) << " " << expr)

using namespace twtcq_internal;

namespace {

using RGuard = std::lock_guard<std::recursive_mutex>;

const char16_t* const kClientChidHints = u"qhints_client_chid";
const char* const kMediator = "QueryCallbackMediator(TwTrafficControlledQueryListener)::";
const char* const kListenerThreadName = "TwTcqListener";

std::string addressOf(const void* p) {
    std::ostringstream s;
    s << p;
    return s.str();
}

}  // namespace

TwLogCategory* TwTrafficControlledQuery::logCategory() { return s_log; }

// =============================================================================================
// QueryInfo

QueryInfo::QueryInfo(TwQuerySession* session, bool useClientChid)
    : m_useClientChid(useClientChid), m_template(std::make_unique<TwQuery>(session, false)) {}

QueryInfo::~QueryInfo() = default;

void QueryInfo::addTest(const TwObjectType& type, bool applyStartChid, std::unique_ptr<TwTestOp> testOp,
                        std::unique_ptr<TwMembershipSpec> memberSpec) {
    Entry entry;
    entry.type = type;
    entry.applyStartChid = applyStartChid;
    entry.testOp = std::move(testOp);
    entry.memberSpec = std::move(memberSpec);
    m_entries.push_back(std::move(entry));
    TCQ_LOG(TW_LEVEL_DEBUG2, m_template->getName(),
            "QueryInfo(TwTrafficControlledQuery)::addTest. size=" << m_entries.size());
}

void QueryInfo::recreateQuery(std::unique_ptr<TwQuery>& slot) const {
    slot.reset();
    slot = std::make_unique<TwQuery>(m_template->getSession(), false);
    slot->setName(m_template->getName());
    slot->setPath(m_template->getPath());
    if (!m_template->getHints().empty())
        slot->setHints(m_template->getHints());
    slot->setId(m_template->getId());
}

std::unique_ptr<TwTestOp> QueryInfo::makeChidTest(const Entry& entry, int64_t chid, bool firstBatch,
                                                  bool inclusive) const {
    if (firstBatch && !entry.applyStartChid)
        return entry.testOp ? entry.testOp->clone() : nullptr;
    std::unique_ptr<TwTestOp> bound;
    if (inclusive)
        bound = std::make_unique<TwGreaterThanEqualOp>(getChidFieldName(), TwValue(chid), false);
    else
        bound = std::make_unique<TwGreaterThanOp>(getChidFieldName(), TwValue(chid), false);
    if (entry.testOp)
        return std::make_unique<TwAndOp>(std::move(bound), entry.testOp->clone());
    return bound;
}

void QueryInfo::addSpecs(TwQuery& query, bool bounded, int64_t chid, bool firstBatch, bool inclusive) const {
    for (const Entry& entry : m_entries) {
        std::unique_ptr<TwTestOp> test;
        if (bounded)
            test = makeChidTest(entry, chid, firstBatch, inclusive);
        else if (entry.testOp)
            test = entry.testOp->clone();
        std::unique_ptr<TwMembershipSpec> spec = entry.memberSpec ? entry.memberSpec->clone() : nullptr;
        query.addTestSpec(entry.type, std::move(test), std::move(spec), getChidFieldName(), true, -1, 0);
    }
}

void QueryInfo::setTestOpAsIsToQuery(TwQuery& query) const {
    TCQ_LOG(TW_LEVEL_DEBUG2, m_template->getName(),
            "QueryInfo(TwTrafficControlledQuery)::setTestOpAsIsToQuery. num tests=" << m_entries.size());
    addSpecs(query, false, 0, false, false);
}

void QueryInfo::setTestOpWithChidOpToQuery(TwQuery& query, int64_t chid, bool firstBatch, bool inclusive) const {
    TCQ_LOG(TW_LEVEL_DEBUG2, m_template->getName(),
            "QueryInfo(TwTrafficControlledQuery)::setTestOpWithChidOpToQuery. chid="
                << chid << " num tests=" << m_entries.size() << "  " << addressOf(&query));
    addSpecs(query, true, chid, firstBatch, inclusive);
    if (m_useClientChid)
        query.setHints(kClientChidHints);
}

// =============================================================================================
// QueryRunner

TwQuery* QueryRunner::rebuild(bool bounded, uint32_t limit, int64_t chid, bool firstBatch, bool inclusive) {
    std::lock_guard<std::mutex> g(m_lock);
    ++m_callsInProgress;
    m_info.recreateQuery(m_query);
    if (bounded) {
        m_info.setTestOpWithChidOpToQuery(*m_query, chid, firstBatch, inclusive);
        m_query->setMaxResults(limit);
    } else {
        m_info.setTestOpAsIsToQuery(*m_query);
    }
    return m_query.get();
}

void QueryRunner::log(const std::string& text, const TwQuery* query) {
    TCQ_LOG(TW_LEVEL_DEBUG2, m_info.getTemplate().getName(), "QueryRunner(TwTrafficControlledQuery). " << text
                                                                                                        << addressOf(query));
}

void QueryRunner::execute(TwQueryListener* listener, uint32_t limit, int64_t chid, bool firstBatch, bool inclusive) {
    TwQuery* query = rebuild(true, limit, chid, firstBatch, inclusive);
    try {
        query->execute(listener, m_notifyMask.load());
    } catch (const TwException& e) {
        TCQ_ERROR(m_info.getTemplate().getName(), "batch query failed: " << e);
    }
    log("executed TwQuery ", query);
    --m_callsInProgress;
}

void QueryRunner::openWithInitialExec(TwQueryListener* listener, uint32_t limit, int64_t chid, bool firstBatch,
                                      bool inclusive) {
    TwQuery* query = rebuild(true, limit, chid, firstBatch, inclusive);
    try {
        query->open(listener, m_notifyMask.load() | TwQuery::NOTIFY_LIVE, false);
    } catch (const TwException& e) {
        TCQ_ERROR(m_info.getTemplate().getName(), "batch query failed: " << e);
    }
    log("opened TwQuery with init exec ", query);
    --m_callsInProgress;
}

void QueryRunner::open(TwQueryListener* listener) {
    TwQuery* query = rebuild(false, 0, 0, false, false);
    try {
        query->open(listener, m_notifyMask.load(), false);
    } catch (const TwException& e) {
        TCQ_ERROR(m_info.getTemplate().getName(), "batch query failed: " << e);
    }
    log("opened TwQuery ", query);
    --m_callsInProgress;
}

void QueryRunner::close() {
    // Under the lock, so that no start rebuilds the query while it closes.
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_query)
        return;
    m_query->close();
    log("closed TwQuery ", m_query.get());
}

bool QueryRunner::isDone() {
    std::lock_guard<std::mutex> g(m_lock);
    return !m_query || (m_query->getState() == TwQuery::CLOSED && m_callsInProgress.load() == 0);
}

TwQuery* QueryRunner::getQuery() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_query.get();
}

// =============================================================================================
// QueryExecutor: behaviours and control tasks

namespace {

class ExecQueryRestartTask : public QueryControlTask {
public:
    ExecQueryRestartTask(QueryCallbackMediator& mediator, QueryExecutor& executor)
        : m_mediator(mediator), m_executor(executor) {}
    void run() override {
        // A closed run starts no further batch.
        if (!m_executor.isRunning())
            return;
        m_mediator.prepareForAnotherBatch();
        m_executor.waitQueryClosed();
        if (!m_mediator.waitForLowWatermark())
            return;
        m_executor.getRunner().execute(&m_mediator, m_mediator.getBatchLimit(), m_mediator.getLastChid(), false,
                                       m_mediator.continuesAtLastChid());
    }

private:
    QueryCallbackMediator& m_mediator;
    QueryExecutor& m_executor;
};

class OpenQueryWithInitialExecRestartTask : public QueryControlTask {
public:
    OpenQueryWithInitialExecRestartTask(QueryExecutor& executor, uint32_t batchSize, uint32_t high, uint32_t low,
                                        bool needUpdatesComplete)
        : m_executor(executor),
          m_batchSize(batchSize),
          m_high(high),
          m_low(low),
          m_needUpdatesComplete(needUpdatesComplete) {}
    void run() override {
        QueryCallbackMediator& mediator = m_executor.getMediator();
        // Callbacks of the old batch query still queued are dropped.
        mediator.TwResponseListener::stop();
        TCQ_LOG(TW_LEVEL_INFO, m_executor.name(), "QueryControlTask. mediator canceled. closing TwQuery.");
        m_executor.getRunner().close();
        m_executor.waitQueryClosed();
        if (!m_executor.isRunning() || !mediator.waitForLowWatermark())
            return;
        mediator.prepareForOpenQueryWithInitExec(&m_executor, mediator.getLastChid(),
                                                 static_cast<int32_t>(m_batchSize), m_high, m_low,
                                                 m_needUpdatesComplete, mediator.useClientChid());
        m_executor.getRunner().openWithInitialExec(&mediator, mediator.getBatchLimit(), mediator.getLastChid(),
                                                   false, mediator.continuesAtLastChid());
    }

private:
    QueryExecutor& m_executor;
    uint32_t m_batchSize;
    uint32_t m_high;
    uint32_t m_low;
    bool m_needUpdatesComplete;
};

class ExecQueryUpdatesCompleteBehavior : public QueryExecutor::UpdatesCompleteBehavior {
public:
    using UpdatesCompleteBehavior::UpdatesCompleteBehavior;
    void runNextBatch() override { m_executor.scheduleExecRestart(); }
    void endOfAllBatches() override {
        m_executor.setRunning(false);
        m_executor.releaseExecute();
    }
};

class OpenQueryWithInitialExecUpdatesCompleteBehavior : public QueryExecutor::UpdatesCompleteBehavior {
public:
    using UpdatesCompleteBehavior::UpdatesCompleteBehavior;
    void runNextBatch() override {
        uint32_t high = 0, low = 0;
        m_executor.getMediator().getWatermarks(high, low);
        const auto batch = static_cast<uint32_t>(m_executor.getMediator().getBatchSize());
        // Without a high watermark there is no room to compute: the batch size stays (a batch
        // size of 0 would lift the limit and end the initial batches after one more).
        const uint32_t next = high == 0 ? batch : std::min(high - low, batch);
        m_executor.scheduleOpenRestart(next, high, low, true);
    }
    // Replaces this behaviour: nothing of it is used afterwards.
    void endOfAllBatches() override { m_executor.setMode(QueryExecutor::MODE_PURE_OPEN); }
};

class PureOpenQueryUpdatesCompleteBehavior : public QueryExecutor::UpdatesCompleteBehavior {
public:
    using UpdatesCompleteBehavior::UpdatesCompleteBehavior;
    void runNextBatch() override {
        uint32_t high = 0, low = 0;
        m_executor.getMediator().getWatermarks(high, low);
        m_executor.scheduleOpenRestart(high - low, high, low, false);
    }
    void endOfAllBatches() override {}
};

}  // namespace

// =============================================================================================
// QueryExecutor

QueryExecutor::QueryExecutor(QueryInfo& info, QueryCallbackMediator& mediator)
    : m_info(info), m_runner(info), m_mediator(mediator) {
    m_worker.start();
}

QueryExecutor::~QueryExecutor() {
    m_mediator.abort();
    m_worker.stopNowAndJoin();
    m_mediator.detachExecutor(this);
    m_runner.close();
}

void QueryExecutor::setMode(int32_t mode) {
    std::unique_ptr<UpdatesCompleteBehavior> behavior;
    switch (mode) {
    case MODE_EXECUTE:
        behavior = std::make_unique<ExecQueryUpdatesCompleteBehavior>(*this);
        break;
    case MODE_PURE_OPEN:
        behavior = std::make_unique<PureOpenQueryUpdatesCompleteBehavior>(*this);
        break;
    case MODE_OPEN_WITH_INIT_EXEC:
        behavior = std::make_unique<OpenQueryWithInitialExecUpdatesCompleteBehavior>(*this);
        break;
    default:
        TCQ_ERROR(name(), "invalid mode " << mode);
        m_mode = mode;
        return;
    }
    RGuard g(m_lock);
    // A behaviour may replace itself from its own endOfAllBatches: it is kept alive until the
    // next replacement so that its caller returns into a live object.
    m_retired = std::move(m_behavior);
    m_behavior = std::move(behavior);
    m_mode = mode;
}

void QueryExecutor::execute(uint32_t notifyMask) {
    {
        RGuard g(m_lock);
        if (m_countdown.getCount() > 0) {
            TCQ_ERROR(name(), "QueryExecutor(TwTrafficControlledQuery) execute called while executing. execute can't "
                              "be called from multiple threads");
            return;
        }
        m_countdown.countUp();
        m_batchCount = 0;
        m_running = true;
    }
    m_runner.setNotifyMask(notifyMask);
    m_runner.execute(&m_mediator, m_mediator.getBatchLimit(), m_mediator.getLastChid(), true,
                     m_mediator.continuesAtLastChid());
    m_countdown.wait();
    waitQueryClosed();
}

void QueryExecutor::openWithInitialExec(uint32_t notifyMask, int32_t batchSize, int64_t startChid) {
    (void)batchSize;
    (void)startChid;
    setRunning(true);
    m_runner.setNotifyMask(notifyMask);
    m_runner.openWithInitialExec(&m_mediator, m_mediator.getBatchLimit(), m_mediator.getLastChid(), true,
                                 m_mediator.continuesAtLastChid());
}

void QueryExecutor::openPure(uint32_t notifyMask) {
    setRunning(true);
    m_runner.setNotifyMask(notifyMask);
    m_runner.open(&m_mediator);
}

void QueryExecutor::close() {
    m_runner.close();
    setRunning(false);
}

void QueryExecutor::setRunning(bool running) {
    RGuard g(m_lock);
    m_running = running;
}

void QueryExecutor::releaseExecute() {
    RGuard g(m_lock);
    if (m_countdown.getCount() > 0)
        m_countdown.countDown();
}

bool QueryExecutor::isRunning() const {
    RGuard g(m_lock);
    return m_running;
}

uint32_t QueryExecutor::getBatchCount() const {
    RGuard g(m_lock);
    return m_batchCount;
}

void QueryExecutor::queryCompleted(bool moreBatches) {
    RGuard g(m_lock);
    if (!m_running)
        return;
    ++m_batchCount;
    if (!m_behavior)
        return;
    if (moreBatches) {
        TCQ_LOG(TW_LEVEL_DEBUG2, name(),
                "QueryExecutor(TwTrafficControlledQuery)::queryCompleted. more batch to run. batchCount=" << m_batchCount);
        m_behavior->runNextBatch();
    } else {
        TCQ_LOG(TW_LEVEL_DEBUG2, name(),
                "QueryExecutor(TwTrafficControlledQuery)::queryCompleted. end of all batches. batchCount="
                    << m_batchCount);
        m_behavior->endOfAllBatches();
    }
}

void QueryExecutor::restart() {
    uint32_t high = 0, low = 0;
    m_mediator.getWatermarks(high, low);
    const int32_t mode = m_mode.load();
    if (mode != MODE_PURE_OPEN && mode != MODE_OPEN_WITH_INIT_EXEC) {
        TCQ_ERROR(name(), "invalid mode " << mode);
        return;
    }
    scheduleOpenRestart(high - low, high, low, mode == MODE_OPEN_WITH_INIT_EXEC);
}

void QueryExecutor::scheduleOpenRestart(uint32_t batchSize, uint32_t high, uint32_t low, bool needUpdatesComplete) {
    m_worker.enqueue(std::make_unique<OpenQueryWithInitialExecRestartTask>(*this, batchSize, high, low,
                                                                           needUpdatesComplete));
}

void QueryExecutor::scheduleExecRestart() {
    m_worker.enqueue(std::make_unique<ExecQueryRestartTask>(m_mediator, *this));
}

void QueryExecutor::waitQueryClosed() {
    while (!m_runner.isDone() && !m_mediator.isAborted())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// =============================================================================================
// QueryCallbackMediator

QueryCallbackMediator::QueryCallbackMediator(TwTrafficControlledQueryListener& user, TwThreadTaskManager* manager)
    : TwQueryListener(manager, true), m_user(user) {}

QueryCallbackMediator::~QueryCallbackMediator() { shutdown(); }

TwString QueryCallbackMediator::name() const {
    RGuard g(m_lock);
    return m_executor ? m_executor->name() : TwString();
}

void QueryCallbackMediator::detachExecutor(QueryExecutor* executor) {
    RGuard g(m_lock);
    if (m_executor == executor)
        m_executor = nullptr;
}

void QueryCallbackMediator::forgetDelivered() {
    RGuard g(m_lock);
    m_atLastChid.clear();
}

void QueryCallbackMediator::setBatch(int32_t batchSize, uint32_t low, bool needUpdatesComplete, bool newRun) {
    m_batchSize = batchSize;
    m_lowWatermark = low;
    m_needUpdatesComplete = needUpdatesComplete;
    m_callbacks = 0;
    m_skipped = 0;
    m_skipBase = static_cast<uint32_t>(m_atLastChid.size());
    m_updatesCompleteSent = false;
    m_aborted = false;
    if (newRun)
        m_phase = PHASE_EXECUTING;
}

void QueryCallbackMediator::setWatermarks(uint32_t high, uint32_t low, bool initialExecution) {
    RGuard g(m_lock);
    m_highWatermark = high;
    m_lowWatermark = (high != 0 && low < high) ? low : 0;
    m_restarting = false;
    m_aborted = false;
    m_phase = initialExecution ? PHASE_INIT_EXEC : PHASE_OPEN;
}

void QueryCallbackMediator::prepareForExecQuery(QueryExecutor* executor, int64_t startChid, int32_t batchSize,
                                                uint32_t watermark, bool useClientChid) {
    RGuard g(m_lock);
    m_executor = executor;
    m_useClientChid = useClientChid;
    m_lastChid = startChid;
    m_atLastChid.clear();
    setBatch(batchSize, watermark, true, true);
    m_highWatermark = 0;
    m_restarting = false;
    startReporting();
    TCQ_LOG(TW_LEVEL_DEBUG2, name(),
            kMediator << "prepareForExecQuery. batchSize=" << batchSize << ", watermark=" << watermark
                      << ", lastChid=" << startChid);
}

void QueryCallbackMediator::prepareForAnotherBatch() {
    RGuard g(m_lock);
    setBatch(m_batchSize, m_lowWatermark, m_needUpdatesComplete, false);
    m_highWatermark = 0;
    m_restarting = false;
    startReporting();
    TCQ_LOG(TW_LEVEL_DEBUG2, name(),
            kMediator << "prepareForAnotherBatch. batchSize=" << m_batchSize << ", lastChid=" << m_lastChid);
}

void QueryCallbackMediator::prepareForOpenQueryWithInitExec(QueryExecutor* executor, int64_t chid, int32_t batchSize,
                                                            uint32_t high, uint32_t low, bool needUpdatesComplete,
                                                            bool useClientChid) {
    RGuard g(m_lock);
    m_executor = executor;
    m_useClientChid = useClientChid;
    if (chid != m_lastChid)
        m_atLastChid.clear();
    m_lastChid = chid;
    setBatch(batchSize, low, needUpdatesComplete, false);
    setWatermarks(high, low, true);
    startReporting();
    TCQ_LOG(TW_LEVEL_DEBUG2, name(),
            kMediator << "prepareForOpenQueryWithInitExec. watermarks=" << low << "<" << high << ", batchSize="
                      << batchSize << ", lastChid=" << chid << ", needUpdatesComplete=" << (needUpdatesComplete ? 1 : 0));
}

void QueryCallbackMediator::prepareForPureOpenQuery(QueryExecutor* executor, uint32_t high, uint32_t low,
                                                    bool useClientChid) {
    RGuard g(m_lock);
    m_executor = executor;
    m_useClientChid = useClientChid;
    setWatermarks(high, low, false);
    m_batchSize = 0;
    m_callbacks = 0;
    m_skipped = 0;
    m_skipBase = 0;
    m_needUpdatesComplete = false;
    m_updatesCompleteSent = false;
    startReporting();
    TCQ_LOG(TW_LEVEL_DEBUG2, name(),
            "QueryMediator(TwTrafficControlledQueryListener)::prepareForPureOpenQuery. watermarks="
                << m_lowWatermark << "<" << m_highWatermark);
}

uint32_t QueryCallbackMediator::upstreamPending() {
    TwTaskGroup* group = getTaskGroup();
    return group ? group->getPendingCount() : 0;
}

int32_t QueryCallbackMediator::downstreamPending() {
    TwTaskGroup* group = m_user.getTaskGroup();
    const uint32_t queued = group ? group->getPendingCount() : 0;
    return static_cast<int32_t>(queued + m_user.pendingCallbacks());
}

std::string QueryCallbackMediator::pendingTasksText() {
    return "pending tasks[up,dn]=" + std::to_string(upstreamPending()) + "," + std::to_string(downstreamPending());
}

const char* QueryCallbackMediator::phaseText() const {
    switch (m_phase) {
    case PHASE_IDLE:
        return "idle";
    case PHASE_EXECUTING:
        return "executing";
    case PHASE_INIT_EXEC:
        return "init exec";
    case PHASE_OPEN:
        return "open";
    default:
        return "unkonown";
    }
}

void QueryCallbackMediator::startReporting() {
    TCQ_LOG(TW_LEVEL_DEBUG1, name(),
            kMediator << "(re)started user listener reporting." << ", " << pendingTasksText()
                      << ", lowWatermark=" << m_lowWatermark);
    m_report = true;
}

void QueryCallbackMediator::stopReporting() {
    TCQ_LOG(TW_LEVEL_DEBUG1, name(),
            kMediator << "suspended/stopped user listener reporting." << ", " << pendingTasksText()
                      << ", lowWatermark=" << m_lowWatermark);
    m_report = false;
}

int64_t QueryCallbackMediator::getChid(const TwRecord* record) const {
    if (!record) {
        TCQ_ERROR(name(), "TwRecord is NULL");
        return 0;
    }
    bool found = false;
    if (m_useClientChid) {
        const int64_t chid = TwDatastoreObject::clchOf(*record, &found);
        return found ? chid : 0;
    }
    const int64_t chid = TwDatastoreObject::chidOf(*record, &found);
    if (!found) {
        TCQ_ERROR(name(), "TwRecord does not contain change id");
        return -1;
    }
    return chid;
}

void QueryCallbackMediator::updateLastChid(const TwRecord* record, int64_t chid) {
    if (!record)
        return;
    bool found = false;
    const TwPath path = TwDatastoreObject::pathOf(*record, &found);
    if (chid > m_lastChid) {
        m_lastChid = chid;
        m_atLastChid.clear();
        m_atLastChid.insert(path);
    } else if (chid == m_lastChid) {
        m_atLastChid.insert(path);
    }
}

bool QueryCallbackMediator::acceptCallback(const TwRecord* record, const char* callbackName) {
    if (!m_report) {
        TCQ_LOG(TW_LEVEL_DEBUG3, name(), kMediator << callbackName << " ignored because in middle of query restarting.");
        return false;
    }
    if (m_phase == PHASE_OPEN && !m_restarting && m_highWatermark != 0 &&
        downstreamPending() >= static_cast<int32_t>(m_highWatermark)) {
        restartQuery();
        stopReporting();
        return false;
    }
    const int64_t chid = getChid(record);
    // A batch that continues at the last change id passes over the records the previous one
    // delivered there.
    if ((m_phase == PHASE_EXECUTING || m_phase == PHASE_INIT_EXEC) && record && chid == m_lastChid &&
        m_skipped < m_skipBase && m_atLastChid.count(TwDatastoreObject::pathOf(*record)) != 0) {
        ++m_skipped;
        TCQ_LOG(TW_LEVEL_DEBUG3, name(), kMediator << callbackName << " passed over: delivered before at chid " << chid);
        return false;
    }
    ++m_callbacks;
    updateLastChid(record, chid);
    TCQ_LOG(TW_LEVEL_DEBUG3, name(),
            kMediator << callbackName << ". numCallbacks=" << m_callbacks << ", this chid=" << chid
                      << ", max=" << m_lastChid << ", report=" << (m_report ? 1 : 0) << ", phase=" << phaseText()
                      << ", " << pendingTasksText());
    return true;
}

void QueryCallbackMediator::notify(std::function<void()> call) {
    if (TwTaskGroup* group = m_user.getTaskGroup())
        group->execute(std::move(call), 0);
}

void QueryCallbackMediator::handleUpdate(std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges> changes,
                                         bool moreComing) {
    RGuard g(m_lock);
    if (!acceptCallback(record.get(), "handleUpdate"))
        return;
    auto r = std::make_shared<std::unique_ptr<TwRecord>>(std::move(record));
    auto c = std::make_shared<std::unique_ptr<TwRecordChanges>>(std::move(changes));
    TwTrafficControlledQueryListener* user = &m_user;
    notify([user, r, c, moreComing] { user->handleUpdate(std::move(*r), std::move(*c), moreComing); });
}

void QueryCallbackMediator::handleRemove(std::unique_ptr<TwRecord> record, bool moreComing) {
    RGuard g(m_lock);
    if (!acceptCallback(record.get(), "handleRemove"))
        return;
    auto r = std::make_shared<std::unique_ptr<TwRecord>>(std::move(record));
    TwTrafficControlledQueryListener* user = &m_user;
    notify([user, r, moreComing] { user->handleRemove(std::move(*r), moreComing); });
}

void QueryCallbackMediator::handleUpdatesComplete() {
    RGuard g(m_lock);
    TCQ_LOG(TW_LEVEL_INFO, name(),
            kMediator << "updatesComplete. batchSize=" << m_batchSize << ", callbacks=" << m_callbacks
                      << ", lastChid=" << m_lastChid << ", phase=" << phaseText() << ", " << pendingTasksText());
    const bool moreBatches =
        m_batchSize != 0 && static_cast<uint64_t>(m_callbacks) + m_skipped >=
                                static_cast<uint64_t>(static_cast<uint32_t>(m_batchSize)) + m_skipBase;
    if (!moreBatches && m_needUpdatesComplete && !m_updatesCompleteSent) {
        TwTrafficControlledQueryListener* user = &m_user;
        notify([user] { user->handleUpdatesComplete(); });
        m_updatesCompleteSent = true;
    }
    if (m_executor)
        m_executor->queryCompleted(moreBatches);
    if (moreBatches) {
        stopReporting();
    } else if (m_phase == PHASE_INIT_EXEC) {
        m_phase = PHASE_OPEN;
    } else if (m_phase == PHASE_EXECUTING) {
        m_phase = PHASE_IDLE;
    }
}

void QueryCallbackMediator::handleReopening() {
    TwTrafficControlledQueryListener* user = &m_user;
    notify([user] { user->handleReopening(); });
}

void QueryCallbackMediator::handleError() {
    RGuard g(m_lock);
    TCQ_LOG(TW_LEVEL_INFO, name(),
            kMediator << "handleError. batchSize=" << m_batchSize << ", callbacks=" << m_callbacks
                      << ", lastChid=" << m_lastChid << ", phase=" << phaseText() << ", " << pendingTasksText());
    TwTrafficControlledQueryListener* user = &m_user;
    notify([user] { user->handleError(); });
    if (m_phase == PHASE_EXECUTING && m_executor)
        m_executor->queryCompleted(false);
}

void QueryCallbackMediator::restartQuery() {
    TCQ_LOG(TW_LEVEL_INFO, name(),
            kMediator << "restartQuery. requesting restart query." << " last chid=" << m_lastChid << ", "
                      << pendingTasksText());
    m_restarting = true;
    if (m_executor)
        m_executor->restart();
}

bool QueryCallbackMediator::waitForLowWatermark() {
    uint32_t low;
    {
        RGuard g(m_lock);
        low = m_lowWatermark;
    }
    while (!m_aborted.load()) {
        if (static_cast<int32_t>(low) >= downstreamPending())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const bool aborted = m_aborted.load();
    TCQ_LOG(TW_LEVEL_INFO, name(),
            kMediator << "waitForLowWatermark end." << ", " << pendingTasksText() << ", lowWatermark="
                      << low << " aborted:" << (aborted ? 1 : 0));
    return !aborted;
}

void QueryCallbackMediator::shutdown() {
    stop();
    if (TwTaskGroup* group = m_user.getTaskGroup())
        group->waitForAllTasks();
}

int64_t QueryCallbackMediator::getLastChid() const {
    RGuard g(m_lock);
    return m_lastChid;
}

int32_t QueryCallbackMediator::getBatchSize() const {
    RGuard g(m_lock);
    return m_batchSize;
}

void QueryCallbackMediator::getWatermarks(uint32_t& high, uint32_t& low) const {
    RGuard g(m_lock);
    high = m_highWatermark;
    low = m_lowWatermark;
}

bool QueryCallbackMediator::useClientChid() const {
    RGuard g(m_lock);
    return m_useClientChid;
}

int32_t QueryCallbackMediator::getPhase() const {
    RGuard g(m_lock);
    return m_phase;
}

uint32_t QueryCallbackMediator::getCallbacks() const {
    RGuard g(m_lock);
    return m_callbacks;
}

uint32_t QueryCallbackMediator::getBatchLimit() const {
    RGuard g(m_lock);
    if (m_batchSize <= 0)
        return 0;
    return static_cast<uint32_t>(m_batchSize) + static_cast<uint32_t>(m_atLastChid.size());
}

bool QueryCallbackMediator::continuesAtLastChid() const {
    RGuard g(m_lock);
    return !m_atLastChid.empty();
}

// =============================================================================================
// TwTrafficControlledQueryListener

TwTrafficControlledQueryListener::TwTrafficControlledQueryListener(TwDatastoreSession* session)
    : TwQueryListener(session) {
    TwTaskGroup* group = getTaskGroup();
    const TwString name = (group ? group->getName() : TwString()) + u"_TwTrafficControlledQuery_internalQueryListenerThread";
    m_internalTaskManager = std::make_unique<TwThreadTaskManager>(name);
    m_internalTaskManager->setNumThreads(1);
    m_internalTaskManager->start();
    // The system keeps 15 bytes of a thread's name, too few for the manager's: the thread gets
    // a short one, and the log line ties it to the full name.
    {
        TwTaskGroup naming(true, true, m_internalTaskManager.get());
        naming.start();
        naming.execute([] { TwPlatform::setThreadName(TwPlatform::currentThreadId(), kListenerThreadName); },
                       TwTaskGroup::EXEC_WAIT);
    }
    TW_LOG_DEBUG1(s_log, "internal query listener thread " << kListenerThreadName << ": " << name);
    m_mediator = std::make_unique<QueryCallbackMediator>(*this, m_internalTaskManager.get());
}

void TwTrafficControlledQueryListener::shutdown() { m_mediator->shutdown(); }

TwTrafficControlledQueryListener::~TwTrafficControlledQueryListener() {
    m_mediator->shutdown();
    m_internalTaskManager->stop();
    m_mediator.reset();
    m_internalTaskManager.reset();
}

// =============================================================================================
// TwTrafficControlledQuery

TwTrafficControlledQuery::TwTrafficControlledQuery(TwDatastoreSession* session, bool useClientChid)
    : m_session(session), m_useClientChid(useClientChid), m_info(std::make_unique<QueryInfo>(session, useClientChid)) {}

TwTrafficControlledQuery::~TwTrafficControlledQuery() {
    try {
        close();
    } catch (const std::exception& e) {
        TW_LOG_ERROR(s_log, "in destructor, close threw an exception: " << e.what());
    } catch (...) {
    }
    m_executor.reset();
    if (m_ownsListener)
        delete m_listener;
    m_listener = nullptr;
    m_info.reset();
}

void TwTrafficControlledQuery::addTest(const TwObjectType& type, bool applyStartChid, std::unique_ptr<TwTestOp> testOp,
                                       std::unique_ptr<TwMembershipSpec> memberSpec) {
    if (isRunning()) {
        TCQ_ERROR(getName(), "TwTrafficControlledQuery::addTest. Already running. Cannot add test.");
        return;
    }
    m_info->addTest(type, applyStartChid, std::move(testOp), std::move(memberSpec));
}

const TwString& TwTrafficControlledQuery::getName() const { return m_info->getTemplate().getName(); }
void TwTrafficControlledQuery::setName(const TwString& name) { m_info->getTemplate().setName(name); }
TwPath TwTrafficControlledQuery::getPath() const { return m_info->getTemplate().getPath(); }
void TwTrafficControlledQuery::setPath(const TwPath& path) { m_info->getTemplate().setPath(path); }
const TwString& TwTrafficControlledQuery::getHints() const { return m_info->getTemplate().getHints(); }
void TwTrafficControlledQuery::setHints(const TwString& hints) { m_info->getTemplate().setHints(hints); }
int32_t TwTrafficControlledQuery::getId() const { return m_info->getTemplate().getId(); }
void TwTrafficControlledQuery::setId(int32_t id) { m_info->getTemplate().setId(id); }

bool TwTrafficControlledQuery::isRunning() const { return m_executor && m_executor->isRunning(); }
uint32_t TwTrafficControlledQuery::getBatchCount() const { return m_executor ? m_executor->getBatchCount() : 0; }

bool TwTrafficControlledQuery::start(TwTrafficControlledQueryListener* listener, bool owned, const char* operation) {
    if (!listener || isRunning()) {
        TCQ_ERROR(getName(), "TwTrafficControlledQuery::" << operation << " Cannot start query.");
        return false;
    }
    if (m_listener && m_listener != listener && m_ownsListener)
        delete m_listener;
    m_listener = listener;
    m_ownsListener = owned;
    listener->resume();
    if (!m_executor)
        m_executor = std::make_unique<QueryExecutor>(*m_info, listener->getMediator());
    listener->getMediator().forgetDelivered();
    return true;
}

void TwTrafficControlledQuery::open(TwTrafficControlledQueryListener* listener, int64_t startChid,
                                    uint32_t highWatermark, uint32_t lowWatermark, int32_t batchSize,
                                    int32_t notifyMask, bool takeOwnership) {
    TCQ_LOG(TW_LEVEL_DEBUG1, getName(),
            "TwTrafficControlledQuery::open. watermarks=" << lowWatermark << "<" << highWatermark << " batchSize="
                                                          << batchSize << " mask=" << notifyMask);
    if (notifyMask & TwQuery::NOTIFY_FAIL_TEST_SPEC) {
        TCQ_ERROR(getName(), "TwTrafficControlledQuery::open Cannot used for fail test spec.");
        return;
    }
    if (!start(listener, takeOwnership, "open"))
        return;
    QueryCallbackMediator& mediator = listener->getMediator();
    const auto mask = static_cast<uint32_t>(notifyMask);
    if (mask & TwQuery::NOTIFY_LIVE) {
        m_executor->setMode(QueryExecutor::MODE_OPEN_WITH_INIT_EXEC);
        mediator.prepareForOpenQueryWithInitExec(m_executor.get(), startChid, batchSize, highWatermark, lowWatermark,
                                                 true, m_useClientChid);
        m_executor->openWithInitialExec(mask, batchSize, startChid);
    } else {
        m_executor->setMode(QueryExecutor::MODE_PURE_OPEN);
        mediator.prepareForPureOpenQuery(m_executor.get(), highWatermark, lowWatermark, m_useClientChid);
        m_executor->openPure(mask);
    }
}

void TwTrafficControlledQuery::execute(TwTrafficControlledQueryListener* listener, int64_t startChid,
                                       int32_t batchSize, int32_t notifyMask, uint32_t watermark) {
    TCQ_LOG(TW_LEVEL_DEBUG1, getName(),
            "TwTrafficControlledQuery::execute. chid=" << startChid << " batchSize=" << batchSize
                                                       << " mask=" << notifyMask << " watermark=" << watermark);
    if (!start(listener, false, "execute"))
        return;
    m_executor->setMode(QueryExecutor::MODE_EXECUTE);
    listener->getMediator().prepareForExecQuery(m_executor.get(), startChid, batchSize, watermark, m_useClientChid);
    m_executor->execute(static_cast<uint32_t>(notifyMask));
}

void TwTrafficControlledQuery::close() {
    TCQ_LOG(TW_LEVEL_DEBUG1, getName(), "TwTrafficControlledQuery::close");
    if (m_executor)
        m_executor->close();
}
