#include "TwQuery.h"

#include <thread>

#include "TwDatastoreObject.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwRecord.h"
#include "TwRecordChanges.h"
#include "TwRecordExchange.h"
#include "TwTask.h"
#include "TwTaskGroup.h"

TW_LOG_CATEGORY(s_log, "datastore.query");
TW_LOG_CATEGORY(s_perfLog, "perf.datastore.query");
// Registered for the listeners' configuration; the query itself does not write to it.
[[maybe_unused]] TW_LOG_CATEGORY(s_listenerLog, "datastore.queryListener");

namespace {

const TwObjectFactoryT<TwQuery> s_queryFactory(typeid(TwQuery), u"TwQuery", u"TwObject");
const TwObjectFactoryT<TwQuery::TestSpec> s_specFactory(typeid(TwQuery::TestSpec), u"TwQuery::TestSpec",
                                                        u"TwObject");

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;
// Records of this type (or a derived one) carry a path that must lie under the query's.
const char16_t* const kObjectType = u"TwDatastoreObject";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Test specifications

TwQuery::TestSpec::TestSpec() = default;

TwQuery::TestSpec::TestSpec(const TwObjectType& type, std::unique_ptr<TwTestOp> testOp, int32_t resmax,
                            int32_t resfirst)
    : m_type(type), m_testOp(std::move(testOp)), m_resmax(resmax), m_resfirst(resfirst) {}

TwQuery::TestSpec::TestSpec(const TwObjectType& type, std::unique_ptr<TwTestOp> testOp,
                            std::unique_ptr<TwMembershipSpec> memberSpec, const std::string& orderByField,
                            bool ascending, int32_t resmax, int32_t resfirst)
    : m_type(type),
      m_testOp(std::move(testOp)),
      m_memberSpec(std::move(memberSpec)),
      m_resmax(resmax),
      m_resfirst(resfirst),
      m_orderByField(orderByField),
      m_orderAscending(ascending) {}

TwQuery::TestSpec::TestSpec(const TestSpec& other) : TwObject() { *this = other; }

TwQuery::TestSpec& TwQuery::TestSpec::operator=(const TestSpec& other) {
    if (this == &other)
        return *this;
    // Through the record, so that the operator is a new object of the same type.
    TwRecord record;
    const_cast<TestSpec&>(other).save(record);
    load(record);
    return *this;
}

TwQuery::TestSpec::~TestSpec() = default;

void TwQuery::TestSpec::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    TwString typeText = m_type.getTypePathText();
    ex.exchange("type", typeText, kKeep);
    if (ex.isLoading())
        m_type.setTypePath(typeText);
    ex.exchange("testop", m_testOp, kKeep);
    ex.exchange("resmax", m_resmax, kKeep);
    ex.exchange("resfirst", m_resfirst, kKeep);
    if (!ex.isLoading()) {
        if (m_memberSpec)
            ex.exchange("member_spec", m_memberSpec, kKeep);
    } else {
        // A missing or unreadable entry leaves the test specification without membership spec.
        try {
            ex.getRecord().get("member_spec", m_memberSpec);
        } catch (const TwException&) {
            m_memberSpec.reset();
        }
    }
    ex.exchangeWithDefault("order_by_fld", m_orderByField, std::string(), kKeep);
    ex.exchangeWithDefault("order_ascend", m_orderAscending, true, kKeep);
}

bool TwQuery::TestSpec::testRecord(const TwRecord& record, TwRecursiveMembershipTester* tester) const {
    const bool isA = record.getObjectType().isA(m_type);
    if (!isA) {
        TW_LOG_DEBUG3(s_log, "testRecord: incorrect otype");
        return false;
    }
    if (dynamic_cast<const TwRecursiveChildSpec*>(m_memberSpec.get())) {
        if (!tester) {
            TW_LOG_ERROR(s_log, "recursive membership tester not provided for query with recursive child spec");
            TW_THROW(s_log,
                     TwQueryException(u"recursive membership tester not provided for query with recursive child spec"));
        }
        if (!tester->test(record, m_memberSpec->getVectorId())) {
            TW_LOG_DEBUG3(s_log, "testRecord: failed recursive childspec");
            return false;
        }
    }
    if (const auto* child = dynamic_cast<const TwChildSpec*>(m_memberSpec.get())) {
        if (!child->testRecord(record)) {
            TW_LOG_DEBUG3(s_log, "testRecord: failed childspec");
            return false;
        }
    }
    if (m_testOp && !m_testOp->test(record)) {
        TW_LOG_DEBUG3(s_log, "testRecord: failed test op");
        return false;
    }
    TW_LOG_DEBUG3(s_log, "testRecord(): spec otype " << m_type.getTypePathText() << ", record otype "
                                                     << record.getObjectType().getTypePathText()
                                                     << ", record otype is subtype of spec otype: " << int(isA));
    return true;
}

// ---------------------------------------------------------------------------------------------
// The query

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Polled waits give up the rest of the time slice between attempts.
void yieldSlice() { std::this_thread::yield(); }

}  // namespace

TwLogCategory* TwQuery::logCategory() { return s_log; }

TwQuery::TwQuery(TwQuerySession* session, bool ownsSession) : m_session(session), m_ownsSession(ownsSession) {}

TwQuery::TwQuery(TwQuerySession* session, const TwPath& path, int64_t chidMin)
    : m_session(session), m_notifyMask(0), m_chidMin(chidMin), m_path(path) {}

TwQuery::TwQuery(const TwQuery& other) : TwObject() {
    TwRecord record;
    const_cast<TwQuery&>(other).save(record);
    load(record);
    m_holdCallbacks = other.m_holdCallbacks;
}

TwQuery::~TwQuery() {
    close();
    // A query that never ran, or whose run was refused, still owns its session.
    if (m_ownsSession)
        delete m_session;
}

void TwQuery::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    Guard g(m_lock);
    int32_t mask = static_cast<int32_t>(m_notifyMask);
    ex.exchange("notify_mask", mask, kKeep);
    m_notifyMask = static_cast<uint32_t>(mask);
    ex.exchange("chid_min", m_chidMin, kKeep);
    ex.exchange("ignore_chid_min", m_ignoreChidMin, kKeep);
    ex.exchange("test_specs", m_testSpecs, kKeep);
    ex.exchange("path", m_path, kKeep);
    ex.exchange("id", m_id, kKeep);
    ex.exchangeWithDefault("name", m_name, TwString(), kKeep);
    ex.exchangeWithDefault("hints", m_hints, TwString(), kKeep);
    ex.exchangeWithDefault("max_res", m_maxResults, 0u, kKeep);
}

void TwQuery::setSession(TwQuerySession* session, bool ownsSession) {
    Guard g(m_lock);
    if (m_state != CLOSED)
        TW_THROW(s_log, TwQueryException(u"Cannot change session while query is not closed."));
    m_session = session;
    m_ownsSession = ownsSession;
}

void TwQuery::addTestSpec(const TwObjectType& type, std::unique_ptr<TwTestOp> testOp, const std::string& orderByField,
                          bool ascending, int32_t resmax, int32_t resfirst) {
    addTestSpec(type, std::move(testOp), nullptr, orderByField, ascending, resmax, resfirst);
}

void TwQuery::addTestSpec(const TwObjectType& type, std::unique_ptr<TwTestOp> testOp,
                          std::unique_ptr<TwMembershipSpec> memberSpec, const std::string& orderByField, bool ascending,
                          int32_t resmax, int32_t resfirst) {
    Guard g(m_lock);
    if (m_state != CLOSED)
        TW_THROW(s_log, TwQueryException(u"Cannot change tests while query is not closed."));
    if (!type.isA(u"TwObject"))
        TW_THROW(s_log, TwQueryException(u"Cannot query on type that are not TwObjects."));
    const TestSpec spec(type, std::move(testOp), std::move(memberSpec), orderByField, ascending, resmax, resfirst);
    // The list holds a copy made through the record: an operator and a membership spec of its
    // own. The one built here goes with the objects passed in.
    m_testSpecs.push_back(spec);
}

void TwQuery::addTest(const TwObjectType& type, std::unique_ptr<TwTestOp> testOp, int32_t resmax, int32_t resfirst) {
    addTestSpec(type, std::move(testOp), std::string(), true, resmax, resfirst);
}

TwPath TwQuery::getPath() const {
    Guard g(m_lock);
    return m_path;
}

void TwQuery::setPath(const TwPath& path) {
    Guard g(m_lock);
    if (m_state != CLOSED)
        TW_THROW(s_log, TwQueryException(u"Cannot change path while query is not closed."));
    setPathUnchecked(path);
}

void TwQuery::setPathUnchecked(const TwPath& path) {
    Guard g(m_lock);
    m_path = path;
}

TwQuerySession* TwQuery::getSession() const {
    Guard g(m_lock);
    return m_session;
}

TwQueryListener* TwQuery::getListener() const {
    Guard g(m_lock);
    return m_listener;
}

int32_t TwQuery::getState() const {
    Guard g(m_lock);
    return m_state;
}

bool TwQuery::isActive() const {
    Guard g(m_lock);
    return m_state != CLOSED;
}

TwAuthToken TwQuery::getAuthToken() const {
    Guard g(m_lock);
    return m_authToken;
}

void TwQuery::setAuthToken(const TwAuthToken& token) {
    Guard g(m_lock);
    m_authToken = token;
}

uint32_t TwQuery::getNotifyMask() const {
    Guard g(m_lock);
    return m_notifyMask;
}

void TwQuery::setNotifyMask(uint32_t mask) {
    Guard g(m_lock);
    m_notifyMask = mask;
}

int64_t TwQuery::getChidMin() const {
    Guard g(m_lock);
    return m_chidMin;
}

bool TwQuery::getIgnoreChidMin() const {
    Guard g(m_lock);
    return m_ignoreChidMin;
}

void TwQuery::setChidMin(int64_t chidMin, bool ignore) {
    Guard g(m_lock);
    if (m_state != CLOSED)
        TW_THROW(s_log, TwQueryException(u"Cannot change change id while query is not closed."));
    m_chidMin = chidMin;
    m_ignoreChidMin = ignore;
}

int32_t TwQuery::getId() const {
    Guard g(m_lock);
    return m_id;
}

void TwQuery::setId(int32_t id) {
    Guard g(m_lock);
    m_id = id;
}

// ---------------------------------------------------------------------------------------------
// Running

void TwQuery::beginRun(int32_t state) {
    if (m_state != CLOSED)
        TW_THROW(s_log, TwQueryException(u"Cannot execute query when is not closed."));
    // A closed query has forgotten its session: it needs setSession before it runs again.
    if (!m_session)
        TW_THROW(s_log, TwQueryException(u"Cannot execute query without a session."));
    m_state = state;
}

void TwQuery::attachListenerLocked(TwQueryListener* listener, uint32_t notifyMask, bool ownsListener) {
    m_notifyMask = notifyMask;
    m_listener = listener;
    m_ownsListener = ownsListener;
    if (listener) {
        listener->setQuery(this);
        if (!m_holdCallbacks)
            listener->resume();
    }
}

TwQuery::Detached TwQuery::detachListenerLocked() {
    Detached detached{m_listener, m_ownsListener};
    if (m_listener)
        m_listener->setQuery(nullptr);
    m_listener = nullptr;
    m_ownsListener = false;
    m_notifyMask = 0;
    return detached;
}

void TwQuery::finishDetach(const Detached& detached) {
    if (!detached.listener)
        return;
    // Outside the query lock: a callback that takes the lock, or closes this query, must not
    // wait for the thread that waits for it. From one of its own callbacks the listener's
    // stop does not wait at all.
    try {
        detached.listener->stop();
    } catch (...) {
        TW_LOG_ERROR(s_log, "exception stopping the query listener");
    }
    if (detached.owned)
        delete detached.listener;
}

void TwQuery::endRun() {
    Detached detached;
    {
        Guard g(m_lock);
        detached = detachListenerLocked();
        m_state = CLOSED;
    }
    finishDetach(detached);
}

int TwQuery::open(TwQueryListener* listener, uint32_t notifyMask, bool ownsListener) {
    TwQuerySession* session;
    {
        Guard g(m_lock);
        beginRun(OPENING);
        session = m_session;
        attachListenerLocked(listener, notifyMask, ownsListener);
    }
    int status;
    try {
        status = session->openQuery(*this);
    } catch (...) {
        endRun();
        throw;
    }
    if (status != 0) {
        // Refused: the query is not open, and the listener hears of it as an execution's
        // listener does. The session is asked to drop the query in case the volume kept it.
        TW_LOG_ERROR(s_log, "openQuery failed with status " << status);
        try {
            session->closeQuery(*this);
        } catch (...) {
        }
        TwQueryListener* held = nullptr;
        {
            Guard g(m_lock);
            if (m_holdCallbacks)
                held = m_listener;
        }
        if (held)
            held->resume();
        notifyError();
        endRun();
        return status;
    }
    Guard g(m_lock);
    m_state = OPEN;
    return status;
}

int TwQuery::execute(TwQueryListener* listener, uint32_t notifyMask) {
    TwQuerySession* session;
    {
        Guard g(m_lock);
        beginRun(EXECUTING);
        session = m_session;
        attachListenerLocked(listener, notifyMask, false);
    }
    int status;
    try {
        status = session->executeQuery(*this);
        if (m_holdCallbacks && listener)
            listener->resume();
        if (status != 0) {
            TW_LOG_ERROR(s_log, "executeQuery failed with status " << status);
            notifyError();
        }
    } catch (...) {
        endRun();
        throw;
    }
    endRun();
    return status;
}

int TwQuery::executeAsync(TwQueryListener* listener, uint32_t notifyMask, bool ownsListener) {
    TwQuerySession* session;
    {
        Guard g(m_lock);
        beginRun(EXECUTING);
        session = m_session;
        try {
            attachListenerLocked(listener, notifyMask, ownsListener);
        } catch (...) {
            m_state = CLOSED;
            throw;
        }
    }
    int status;
    try {
        status = session->executeQueryAsync(*this);
        if (status != 0) {
            TW_LOG_ERROR(s_log, "executeQueryAsync failed with status " << status);
            notifyError();
        }
    } catch (...) {
        endRun();
        throw;
    }
    return status;
}

void TwQuery::close() {
    bool closing;
    for (;;) {
        {
            Guard g(m_lock);
            if (m_state == CLOSED)
                return;
            if (m_state == OPEN || m_state == EXECUTING) {
                closing = m_state == OPEN;
                m_state = closing ? CLOSING : STOPPING;
                break;
            }
        }
        // Opening, notifying, or being closed by another thread.
        yieldSlice();
    }
    TwQuerySession* session;
    bool ownsSession;
    {
        Guard g(m_lock);
        session = m_session;
        ownsSession = m_ownsSession;
    }
    if (session) {
        try {
            if (closing)
                session->closeQuery(*this);
            else
                session->stopQuery(*this);
        } catch (...) {
        }
        Guard g(m_lock);
        m_session = nullptr;
        m_ownsSession = false;
    }
    if (session && ownsSession) {
        try {
            delete session;
        } catch (...) {
        }
    }
    endRun();
}

int TwQuery::getResultCount(int64_t& count) {
    Guard g(m_lock);
    if (!m_session)
        TW_THROW(s_log, TwQueryException(u"Cannot count the results of a query without a session."));
    count = -1;
    const int status = m_session->getQueryResultCount(*this, count);
    if (status != 0)
        TW_LOG_ERROR(s_log, "query result count failed with status " << status);
    return status;
}

bool TwQuery::beginNotify() {
    Guard g(m_lock);
    if (m_state != OPEN)
        return false;
    m_state = NOTIFYING;
    return true;
}

bool TwQuery::endNotify() {
    Guard g(m_lock);
    if (m_state != NOTIFYING)
        return false;
    m_state = OPEN;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Callback tasks: each carries the listener, the query's name as it was when the notification
// came, and what it hands to the listener. A task completed without running frees what it
// still holds.

namespace {

class TwQueryCallbackTask : public TwTask {
public:
    TwQueryCallbackTask(TwQueryListener* listener, const TwString& queryName, TwTaskGroup* group)
        : TwTask(listener->getTaskFlags(), group->getTaskManager()), m_listener(listener), m_queryName(queryName) {}

    void execute() override {
        const int32_t level = logLevel();
        if (s_perfLog->isEnabled(level)) {
            std::ostringstream line;
            line << m_queryName << text();
            TW_LOG(s_perfLog, level, line.str());
        }
        call(*m_listener);
    }

protected:
    virtual int32_t logLevel() const { return TW_LEVEL_DEBUG3; }
    // The log text after the query's name.
    virtual std::string text() const = 0;
    virtual void call(TwQueryListener& listener) = 0;

    static std::string withPath(const char* text, const TwRecord* record) {
        std::ostringstream s;
        s << text;
        if (record)
            s << TwDatastoreObject::pathOf(*record);
        return s.str();
    }

private:
    TwQueryListener* m_listener;
    TwString m_queryName;
};

class TwUpdateObjectTask : public TwQueryCallbackTask {
public:
    TwUpdateObjectTask(TwQueryListener* listener, const TwString& name, TwTaskGroup* group,
                       std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges> changes, bool moreComing)
        : TwQueryCallbackTask(listener, name, group),
          m_record(std::move(record)),
          m_changes(std::move(changes)),
          m_moreComing(moreComing) {}

protected:
    std::string text() const override { return withPath(" handleUpdate ", m_record.get()); }
    void call(TwQueryListener& listener) override {
        listener.handleUpdate(std::move(m_record), std::move(m_changes), m_moreComing);
    }

private:
    std::unique_ptr<TwRecord> m_record;
    std::unique_ptr<TwRecordChanges> m_changes;
    bool m_moreComing;
};

class TwRemoveObjectTask : public TwQueryCallbackTask {
public:
    TwRemoveObjectTask(TwQueryListener* listener, const TwString& name, TwTaskGroup* group,
                       std::unique_ptr<TwRecord> record, bool moreComing)
        : TwQueryCallbackTask(listener, name, group), m_record(std::move(record)), m_moreComing(moreComing) {}

protected:
    std::string text() const override { return withPath(" handleRemove ", m_record.get()); }
    void call(TwQueryListener& listener) override { listener.handleRemove(std::move(m_record), m_moreComing); }

private:
    std::unique_ptr<TwRecord> m_record;
    bool m_moreComing;
};

class TwFailTestSpecTask : public TwQueryCallbackTask {
public:
    TwFailTestSpecTask(TwQueryListener* listener, const TwString& name, TwTaskGroup* group,
                       std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges> changes)
        : TwQueryCallbackTask(listener, name, group), m_record(std::move(record)), m_changes(std::move(changes)) {}

protected:
    std::string text() const override { return withPath(" handleFailTestSpec ", m_record.get()); }
    void call(TwQueryListener& listener) override {
        listener.handleFailTestSpec(std::move(m_record), std::move(m_changes));
    }

private:
    std::unique_ptr<TwRecord> m_record;
    std::unique_ptr<TwRecordChanges> m_changes;
};

class TwAccessRevokedTask : public TwQueryCallbackTask {
public:
    TwAccessRevokedTask(TwQueryListener* listener, const TwString& name, TwTaskGroup* group, const TwPath& path,
                        int64_t changeId, bool moreComing)
        : TwQueryCallbackTask(listener, name, group), m_path(path), m_changeId(changeId), m_moreComing(moreComing) {}

protected:
    std::string text() const override { return " handleAccessRevoked"; }
    void call(TwQueryListener& listener) override { listener.handleAccessRevoked(m_path, m_changeId, m_moreComing); }

private:
    TwPath m_path;
    int64_t m_changeId;
    bool m_moreComing;
};

// The callbacks without arguments.
class TwPlainCallbackTask : public TwQueryCallbackTask {
public:
    using Callback = void (TwQueryListener::*)();
    TwPlainCallbackTask(TwQueryListener* listener, const TwString& name, TwTaskGroup* group, const char* text,
                        Callback callback, int32_t level = TW_LEVEL_DEBUG3)
        : TwQueryCallbackTask(listener, name, group), m_text(text), m_callback(callback), m_level(level) {}

protected:
    int32_t logLevel() const override { return m_level; }
    std::string text() const override { return m_text; }
    void call(TwQueryListener& listener) override { (listener.*m_callback)(); }

private:
    const char* m_text;
    Callback m_callback;
    int32_t m_level;
};

class TwAclUpdateTask : public TwPlainCallbackTask {
public:
    TwAclUpdateTask(TwQueryListener* l, const TwString& n, TwTaskGroup* g)
        : TwPlainCallbackTask(l, n, g, " handleAclUpdate", &TwQueryListener::handleAclUpdate) {}
};

class TwUpdatesCompleteTask : public TwPlainCallbackTask {
public:
    TwUpdatesCompleteTask(TwQueryListener* l, const TwString& n, TwTaskGroup* g)
        : TwPlainCallbackTask(l, n, g, " updatesComplete", &TwQueryListener::handleUpdatesComplete, TW_LEVEL_DEBUG1) {}
};

class TwReopeningTask : public TwPlainCallbackTask {
public:
    TwReopeningTask(TwQueryListener* l, const TwString& n, TwTaskGroup* g)
        : TwPlainCallbackTask(l, n, g, " handleReopening", &TwQueryListener::handleReopening) {}
};

class TwErrorTask : public TwPlainCallbackTask {
public:
    TwErrorTask(TwQueryListener* l, const TwString& n, TwTaskGroup* g)
        : TwPlainCallbackTask(l, n, g, " handleError", &TwQueryListener::handleError) {}
};

class TwDeleteQueryTask : public TwTask {
public:
    TwDeleteQueryTask(TwQuery* query, TwTaskGroup* group) : TwTask(0, group->getTaskManager()), m_query(query) {}
    void execute() override {
        TwQuery* query = m_query;
        m_query = nullptr;
        query->close();
        delete query;
    }

private:
    TwQuery* m_query;
};

}  // namespace

void TwQuery::deleteLater(TwTaskGroup* group) { group->schedule(new TwDeleteQueryTask(this, group)); }

TwTaskGroup* TwQuery::deliveryGroupLocked() const {
    if (m_state == CLOSING || m_state == STOPPING || !m_listener)
        return nullptr;
    return m_listener->getTaskGroup();
}

void TwQuery::handleUpdate(std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges> changes,
                           bool moreComing) {
    if (record)
        TW_LOG_DEBUG2(s_log, "handleUpdate " << *record);
    Guard g(m_lock);
    if (TwTaskGroup* group = deliveryGroupLocked())
        group->schedule(
            new TwUpdateObjectTask(m_listener, m_name, group, std::move(record), std::move(changes), moreComing));
}

void TwQuery::handleRemove(std::unique_ptr<TwRecord> record, bool moreComing) {
    if (record)
        TW_LOG_DEBUG2(s_log, "handleRemove " << *record);
    Guard g(m_lock);
    if (TwTaskGroup* group = deliveryGroupLocked())
        group->schedule(new TwRemoveObjectTask(m_listener, m_name, group, std::move(record), moreComing));
}

void TwQuery::notifyFailTestSpec(std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges> changes) {
    if (record)
        TW_LOG_DEBUG2(s_log, "notifyFailTestSpec " << *record);
    Guard g(m_lock);
    if (TwTaskGroup* group = deliveryGroupLocked())
        group->schedule(new TwFailTestSpecTask(m_listener, m_name, group, std::move(record), std::move(changes)));
}

void TwQuery::handleAccessRevoked(const TwPath& path, int64_t changeId, bool moreComing) {
    TW_LOG_DEBUG2(s_log, "handleAccessRevoked " << path);
    Guard g(m_lock);
    if (TwTaskGroup* group = deliveryGroupLocked())
        group->schedule(new TwAccessRevokedTask(m_listener, m_name, group, path, changeId, moreComing));
}

void TwQuery::handleAclUpdate() {
    TW_LOG_DEBUG2(s_log, "handleAclUpdate");
    Guard g(m_lock);
    if (TwTaskGroup* group = deliveryGroupLocked())
        group->schedule(new TwAclUpdateTask(m_listener, m_name, group));
}

void TwQuery::updatesComplete() {
    TW_LOG_DEBUG2(s_log, "updatesComplete");
    Guard g(m_lock);
    if (TwTaskGroup* group = deliveryGroupLocked())
        group->schedule(new TwUpdatesCompleteTask(m_listener, m_name, group));
}

void TwQuery::notifyReopening() {
    TW_LOG_DEBUG2(s_log, "notifyReopening");
    Guard g(m_lock);
    if (TwTaskGroup* group = deliveryGroupLocked())
        group->schedule(new TwReopeningTask(m_listener, m_name, group));
}

void TwQuery::notifyError() {
    TW_LOG_DEBUG2(s_log, "notifyError");
    Guard g(m_lock);
    if (TwTaskGroup* group = deliveryGroupLocked())
        group->schedule(new TwErrorTask(m_listener, m_name, group));
}

// ---------------------------------------------------------------------------------------------
// The listener

TwQueryListener::TwQueryListener(TwCallbackTaskSource* session) : TwResponseListener(session, false) {}

TwQueryListener::TwQueryListener(TwTaskGroup* group, bool ownsGroup, bool start)
    : TwResponseListener(group, ownsGroup, start) {}

TwQueryListener::TwQueryListener(TwThreadTaskManager* manager, bool start) : TwResponseListener(manager, start) {}

void TwQueryListener::stop() {
    if (TwQuery* query = getQuery())
        query->close();
    TwResponseListener::stop();
}

TwQueryListener::~TwQueryListener() {
    if (TwQuery* query = getQuery())
        query->close();
}

void TwQueryListener::resume() {
    if (TwTaskGroup* group = getTaskGroup())
        group->start();
}

void TwQueryListener::handleUpdate(std::unique_ptr<TwDatastoreObject> object, std::unique_ptr<TwRecordChanges> changes,
                                   bool moreComing) {}

void TwQueryListener::handleUpdate(std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges> changes,
                                   bool moreComing) {
    handleUpdate(TwDatastoreObject::createFromOwnedRecord(std::move(record)), std::move(changes), moreComing);
}

void TwQueryListener::handleRemove(std::unique_ptr<TwDatastoreObject> object, bool moreComing) {}

void TwQueryListener::handleRemove(std::unique_ptr<TwRecord> record, bool moreComing) {
    handleRemove(TwDatastoreObject::createFromOwnedRecord(std::move(record)), moreComing);
}

void TwQueryListener::handleAccessRevoked(const TwPath& path, int64_t changeId, bool moreComing) {}

void TwQueryListener::handleFailTestSpec(std::unique_ptr<TwDatastoreObject> object,
                                         std::unique_ptr<TwRecordChanges> changes) {}

void TwQueryListener::handleFailTestSpec(std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges> changes) {
    handleFailTestSpec(TwDatastoreObject::createFromOwnedRecord(std::move(record)), std::move(changes));
}

void TwQueryListener::handleAclUpdate() {}
void TwQueryListener::handleUpdatesComplete() {}
void TwQueryListener::handleReopening() {}
void TwQueryListener::handleError() {}

// ---------------------------------------------------------------------------------------------
// Record matching

bool TwQuery::isLifeStateSelected(const TwRecord& record, bool asChange) const {
    bool deleted = false;
    if (record.get("d", deleted) != 0)
        deleted = false;
    const uint32_t mask = getNotifyMask();
    if (!deleted)
        return (mask & (NOTIFY_LIVE | NOTIFY_LIVE_ONLY | NOTIFY_FAIL_TEST_SPEC)) != 0;
    return (mask & (asChange ? NOTIFY_DELETED_CHANGE : NOTIFY_DELETED_EXECUTE)) != 0;
}

bool TwQuery::testRecord(const TwRecord& record, ResultCounters* counters, bool asChange,
                         TwRecursiveMembershipTester* tester) const {
    // One hold of the lock for the query's own stages (a database tests every row this way).
    Guard g(m_lock);
    if (!isLifeStateSelected(record, asChange)) {
        TW_LOG_DEBUG2(s_log, "testRecord(): non-valid life state or non-valid changeid: fail, record " << record);
        return false;
    }
    if (!m_ignoreChidMin) {
        bool found = false;
        const int64_t chid = TwDatastoreObject::chidOf(record, &found);
        if (found && chid < m_chidMin)
            return false;
    }
    if (record.getObjectType().isA(kObjectType)) {
        // Read as a plain path: a missing or mistyped "p" stays empty and is refused.
        TwPath path;
        record.get("p", path);
        if (!m_path.isAncestorOf(path)) {
            TW_LOG_DEBUG2(s_log, "testRecord(): record path " << path << " is not under query path " << m_path);
            return false;
        }
    } else {
        TW_LOG_DEBUG1(s_log, "testRecord(): Can't test record " << record << " is under query path " << m_path
                                                                << " because is is not a TwDatastoreObject");
    }
    return matchTestSpecs(record, counters, tester);
}

bool TwQuery::matchTestSpecs(const TwRecord& record, ResultCounters* counters,
                             TwRecursiveMembershipTester* tester) const {
    if (m_testSpecs.empty()) {
        TW_LOG_DEBUG2(s_log, "matchTestSpecs(): no test specs: pass, record " << record);
        return true;
    }
    for (size_t i = 0; i < m_testSpecs.size(); ++i) {
        const TestSpec& spec = m_testSpecs[i];
        if (spec.testRecord(record, tester)) {
            if (!counters)
                return true;
            if (counters->size() <= i)
                counters->resize(m_testSpecs.size(), 0);
            const int64_t n = (*counters)[i];
            const int64_t first = spec.getResFirst();
            const int64_t max = spec.getResMax();
            ++(*counters)[i];
            if (n >= first && (max == -1 || n < first + max))
                return true;
        }
        TW_LOG_DEBUG3(s_log, "matchTestSpecs(): a test spec failed " << static_cast<const TwObject*>(&spec));
    }
    TW_LOG_DEBUG2(s_log, "matchTestSpecs(): no test specs pass: fail, record " << record);
    return false;
}

void TwQuery::initResultCounters(ResultCounters& counters) const { counters.assign(m_testSpecs.size(), 0); }

bool TwQuery::maxResultsReached(const ResultCounters& counters) const {
    uint64_t sum = 0;
    for (uint32_t c : counters)
        sum += c;
    return sum >= m_maxResults;
}

bool TwQuery::resultsComplete(const ResultCounters& counters) const {
    if (m_testSpecs.empty())
        return false;
    if (m_maxResults != 0 && maxResultsReached(counters))
        return true;
    for (size_t i = 0; i < m_testSpecs.size(); ++i) {
        const TestSpec& spec = m_testSpecs[i];
        if (spec.getResMax() == -1)
            return false;
        const int64_t counter = i < counters.size() ? counters[i] : 0;
        if (counter < int64_t(spec.getResFirst()) + spec.getResMax())
            return false;
    }
    return true;
}
