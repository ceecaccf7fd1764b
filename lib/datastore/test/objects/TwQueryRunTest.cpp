// Running queries: the state rules, closing, the listener's callback tasks on its own serial
// group, the result aggregator, failures of the session and the volume, and notifications
// from several volume threads. The session is a real one bound to the tests' volume, or, where
// a session must misbehave, a small session of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TwDatastoreSession.h"
#include "TwQuery.h"
#include "TwRecord.h"
#include "TwRecordChanges.h"
#include "TwTaskGroup.h"
#include "TwTestSupport.h"
#include "TwTestVolume.h"
#include "TwUser.h"

namespace {

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;
const auto kPatience = std::chrono::seconds(20);

// A datastore object's record with a number "n" of the test's own.
TwRecord objectRecord(const std::u16string& path, int64_t n = 0) {
    TwDatastoreObject object;
    object.setPath(TwDsId(path));
    TwRecord r;
    object.save(r);
    r.set("n", n, kKeep);
    return r;
}

// Records what reaches it, in order, with a guard that catches two callbacks at once.
class RecordingListener : public TwQueryListener {
public:
    using TwQueryListener::handleUpdate;
    using TwQueryListener::TwQueryListener;

    ~RecordingListener() override {
        if (m_destroyed)
            *m_destroyed = true;
    }

    void handleUpdate(std::unique_ptr<TwDatastoreObject> object, std::unique_ptr<TwRecordChanges> changes,
                      bool moreComing) override {
        enter();
        std::string path = object ? toUtf8(object->getPath().getText()) : "(null)";
        if (m_onUpdate)
            m_onUpdate(*object);
        add("update " + path);
        leave();
    }
    void handleUpdatesComplete() override { add("complete"); }
    void handleError() override { add("error"); }

    std::vector<std::string> events() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_events;
    }
    // Waits until n events arrived; false when they do not come in time.
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lk(m_lock);
        return m_changed.wait_for(lk, kPatience, [&] { return m_events.size() >= n; });
    }
    bool overlapped() const { return m_overlap.load(); }
    void onUpdate(std::function<void(TwDatastoreObject&)> f) { m_onUpdate = std::move(f); }
    void watchDestruction(bool* flag) { m_destroyed = flag; }

private:
    void add(const std::string& event) {
        std::lock_guard<std::mutex> g(m_lock);
        m_events.push_back(event);
        m_changed.notify_all();
    }
    void enter() {
        if (m_inside.exchange(true))
            m_overlap = true;
    }
    void leave() { m_inside = false; }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
    std::atomic<bool> m_inside{false};
    std::atomic<bool> m_overlap{false};
    std::function<void(TwDatastoreObject&)> m_onUpdate;
    bool* m_destroyed = nullptr;
};

// Closes its own query from its first update and touches nothing of itself afterwards (the
// query owns it and deletes it on the way).
class ClosingListener : public TwQueryListener {
public:
    using TwQueryListener::handleUpdate;
    ClosingListener(TwCallbackTaskSource* session, TwQuery* query, std::atomic<bool>* closed, bool* destroyed)
        : TwQueryListener(session), m_query(query), m_closed(closed), m_destroyed(destroyed) {}
    ~ClosingListener() override { *m_destroyed = true; }
    void handleUpdate(std::unique_ptr<TwDatastoreObject>, std::unique_ptr<TwRecordChanges>, bool) override {
        std::atomic<bool>* closed = m_closed;
        m_query->close();
        closed->store(true);
    }

private:
    TwQuery* m_query;
    std::atomic<bool>* m_closed;
    bool* m_destroyed;
};

// A session of the test's own: each query operation answers a set status, runs a hook or
// throws, and is counted.
class ScriptedSession : public TwQuerySession {
public:
    explicit ScriptedSession(TwThreadTaskManager* manager, bool* destroyed = nullptr)
        : m_manager(manager), m_destroyed(destroyed) {}
    ~ScriptedSession() override {
        if (m_destroyed)
            *m_destroyed = true;
    }
    TwThreadTaskManager* getTaskManager() const override { return m_manager; }
    int openQuery(TwQuery& q) override { return run("openQuery", q); }
    int closeQuery(TwQuery& q) override { return run("closeQuery", q); }
    int stopQuery(TwQuery& q) override { return run("stopQuery", q); }
    int executeQuery(TwQuery& q) override { return run("executeQuery", q); }
    int executeQueryAsync(TwQuery& q) override { return run("executeQueryAsync", q); }
    int getQueryResultCount(TwQuery& q, int64_t&) override { return run("getQueryResultCount", q); }

    std::map<std::string, std::function<int(TwQuery&)>> hooks;
    std::map<std::string, int> calls;

private:
    int run(const std::string& operation, TwQuery& q) {
        ++calls[operation];
        auto it = hooks.find(operation);
        return it == hooks.end() ? 0 : it->second(q);
    }
    TwThreadTaskManager* m_manager;
    bool* m_destroyed;
};

class TwQueryRun : public ::testing::Test {
protected:
    void SetUp() override {
        m_manager.setNumThreads(3);
        m_manager.start();
        m_session.open(TwAuthToken());
    }
    void TearDown() override { m_manager.stop(); }

    void keep(const TwRecord& record) {
        TwRecord copy = record;
        ASSERT_EQ(0, m_volume.saveRecord(TwAuthToken(), copy, 0));
    }
    // A query on the fixture's session, named "q1".
    void configure(TwQuery& q, const char16_t* path) {
        q.setSession(&m_session, false);
        q.setPath(TwPath(path));
        q.setName(u"q1");
    }

    TwThreadTaskManager m_manager{u"query callbacks"};
    twtest::TestVolume m_volume;
    TwDatastoreSession m_session{&m_volume, &m_manager};
};

// ---------------------------------------------------------------------------------------------
// State rules

TEST_F(TwQueryRun, RunningOrReconfiguringAQueryThatIsNotClosedIsRefused) {
    ScriptedSession session(&m_manager);
    RecordingListener listener(&m_manager, true);
    TwQuery q(&session, false);
    q.setPath(TwPath(u"/tw/5"));

    const std::string notClosed = "Cannot execute query when is not closed.";
    auto checkRefusals = [&](int32_t state) {
        RecordingListener other(&m_manager, true);
        EXPECT_EQ(notClosed, twtest::thrownMessage([&] { q.open(&other, 3, false); }));
        EXPECT_EQ(notClosed, twtest::thrownMessage([&] { q.execute(&other, 3); }));
        EXPECT_EQ(notClosed, twtest::thrownMessage([&] { q.executeAsync(&other, 3, false); }));
        ScriptedSession another(&m_manager);
        EXPECT_EQ("Cannot change session while query is not closed.",
                  twtest::thrownMessage([&] { q.setSession(&another, true); }));
        EXPECT_EQ("Cannot change path while query is not closed.",
                  twtest::thrownMessage([&] { q.setPath(TwPath(u"/tw/6")); }));
        EXPECT_EQ("Cannot change change id while query is not closed.",
                  twtest::thrownMessage([&] { q.setChidMin(7, true); }));
        EXPECT_EQ("Cannot change tests while query is not closed.",
                  twtest::thrownMessage([&] { q.addTest(TwObjectType(u"TwDatastoreObject"), nullptr); }));
        EXPECT_EQ(state, q.getState());
        EXPECT_EQ(&listener, q.getListener());
        EXPECT_EQ(&session, q.getSession());
        EXPECT_EQ(TwPath(u"/tw/5"), q.getPath());
        EXPECT_EQ(0, q.getChidMin());
        EXPECT_EQ(0u, q.getTestSpecCount());
    };

    // Opening: the checks run inside the session's openQuery.
    session.hooks["openQuery"] = [&](TwQuery&) {
        checkRefusals(TwQuery::OPENING);
        return 0;
    };
    ASSERT_EQ(0, q.open(&listener, 3, false));
    session.hooks.erase("openQuery");
    checkRefusals(TwQuery::OPEN);
    q.close();
    q.setSession(&session, false);
    ASSERT_EQ(0, q.executeAsync(&listener, 3, false));
    checkRefusals(TwQuery::EXECUTING);
    q.close();
}

TEST_F(TwQueryRun, CloseEndsAtTheSessionAndLetsGoOfSessionAndListener) {
    struct Case {
        bool open;
        const char* sessionCall;
    } cases[] = {{true, "closeQuery"}, {false, "stopQuery"}};
    for (const Case& c : cases) {
        bool sessionGone = false, listenerGone = false;
        std::vector<std::string> sessionCalls;
        auto* session = new ScriptedSession(&m_manager, &sessionGone);
        for (const char* call : {"closeQuery", "stopQuery"})
            session->hooks[call] = [&sessionCalls, call](TwQuery&) {
                sessionCalls.push_back(call);
                return 0;
            };
        auto* listener = new RecordingListener(&m_manager, true);
        listener->watchDestruction(&listenerGone);
        TwQuery q(session, true);
        if (c.open)
            q.open(listener, 3, true);
        else
            q.executeAsync(listener, 3, true);
        EXPECT_EQ(listener, q.getListener());
        EXPECT_EQ(&q, listener->getQuery());
        q.close();
        EXPECT_EQ(std::vector<std::string>{c.sessionCall}, sessionCalls);
        EXPECT_TRUE(sessionGone) << c.sessionCall;
        EXPECT_TRUE(listenerGone) << c.sessionCall;
        EXPECT_EQ(TwQuery::CLOSED, q.getState());
        EXPECT_EQ(nullptr, q.getListener());
        EXPECT_EQ(nullptr, q.getSession());
        EXPECT_EQ(0u, q.getNotifyMask());
    }
    // A listener the query does not own is detached, not deleted.
    ScriptedSession session(&m_manager);
    RecordingListener listener(&m_manager, true);
    TwQuery q(&session, false);
    q.open(&listener, 3, false);
    q.close();
    EXPECT_EQ(1, session.calls["closeQuery"]);
    EXPECT_EQ(0, session.calls["stopQuery"]);
    EXPECT_EQ(nullptr, listener.getQuery());

    // Closing a closed query keeps its session.
    TwQuery closed(&session, false);
    closed.close();
    EXPECT_EQ(&session, closed.getSession());
    EXPECT_EQ(1, session.calls["closeQuery"]);
}

TEST_F(TwQueryRun, DeleteLaterClosesAndDeletesOnTheGroup) {
    keep(objectRecord(u"/tw/5/a"));
    bool listenerGone = false;
    auto* listener = new RecordingListener(&m_manager, true);
    listener->watchDestruction(&listenerGone);
    auto* q = new TwQuery(&m_session, false);
    q->setPath(TwPath(u"/tw/5"));
    ASSERT_EQ(0, q->open(listener, 3, true));
    ASSERT_TRUE(listener->waitFor(2));
    EXPECT_EQ(1u, m_volume.openQueryCount());

    TwTaskGroup group(true, true, &m_manager);
    q->deleteLater(&group);
    group.start();
    group.waitForAllTasks();
    EXPECT_TRUE(listenerGone);
    EXPECT_EQ(0u, m_volume.openQueryCount());
    EXPECT_EQ(1, m_volume.queryCalls("closeQuery"));
}

// ---------------------------------------------------------------------------------------------
// The listener and its callback tasks

TEST_F(TwQueryRun, AListenerOnASessionWaitsUntilResumedAndRunningResumesIt) {
    keep(objectRecord(u"/tw/5/a"));
    keep(objectRecord(u"/tw/6/b"));

    RecordingListener held(&m_session);
    TwQuery async;
    configure(async, u"/tw/5");
    async.setHoldCallbacks();
    ASSERT_EQ(0, async.executeAsync(&held, 3, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(held.events().empty());
    held.resume();
    ASSERT_TRUE(held.waitFor(2));
    EXPECT_EQ((std::vector<std::string>{"update /tw/5/a", "complete"}), held.events());
    async.close();

    RecordingListener opened(&m_session);
    TwQuery q;
    configure(q, u"/tw/5");
    ASSERT_EQ(0, q.open(&opened, 3, false));
    ASSERT_TRUE(opened.waitFor(2));
    q.close();

    RecordingListener executed(&m_session);
    TwQuery once;
    configure(once, u"/");
    ASSERT_EQ(0, once.execute(&executed, 3));
    // execute returns once every callback has run.
    EXPECT_EQ((std::vector<std::string>{"update /tw/5/a", "update /tw/6/b", "complete"}), executed.events());
    EXPECT_EQ(TwQuery::CLOSED, once.getState());
    EXPECT_EQ(nullptr, executed.getQuery());
}

TEST_F(TwQueryRun, HeldCallbacksOfAnExecutionWaitUntilTheVolumeReturned) {
    keep(objectRecord(u"/tw/5/a"));
    RecordingListener listener(&m_session);
    std::vector<std::string> seenInsideVolume{"(not run)"};
    m_volume.onExecute([&](TwQuery&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        seenInsideVolume = listener.events();
    });
    TwQuery q;
    configure(q, u"/tw/5");
    q.setHoldCallbacks();
    ASSERT_EQ(0, q.execute(&listener, 3));
    EXPECT_TRUE(seenInsideVolume.empty());
    EXPECT_EQ((std::vector<std::string>{"update /tw/5/a", "complete"}), listener.events());
}

TEST_F(TwQueryRun, UpdatesCompleteLogsAtDebug1AndTheOtherCallbacksAtDebug3) {
    keep(objectRecord(u"/tw/5/a"));
    {
        twtest::LogCapture perf("perf.datastore.query", TW_LEVEL_DEBUG1);
        RecordingListener listener(&m_session);
        TwQuery q;
    configure(q, u"/tw/5");
        q.execute(&listener, 3);
        EXPECT_TRUE(perf.contains("q1 updatesComplete"));
        EXPECT_FALSE(perf.contains("handleUpdate"));
    }
    {
        twtest::LogCapture perf("perf.datastore.query", TW_LEVEL_DEBUG3);
        RecordingListener listener(&m_session);
        TwQuery q;
    configure(q, u"/tw/5");
        q.execute(&listener, 3);
        EXPECT_TRUE(perf.contains("q1 handleUpdate /tw/5/a"));
        EXPECT_TRUE(perf.contains("q1 updatesComplete"));
    }
}

// ---------------------------------------------------------------------------------------------
// The result aggregator

TEST_F(TwQueryRun, AggregatorKeepsObjectsOfItsTypeOnly) {
    keep(objectRecord(u"/tw/5/a"));
    twtest::LogCapture log("datastore.query", TW_LEVEL_ERROR);
    TwResultAggregator<TwUser> users(&m_session);
    TwQuery q;
    configure(q, u"/tw/5");
    ASSERT_EQ(0, q.execute(&users, 3));
    EXPECT_TRUE(users.getResults().empty());
    ASSERT_EQ(1u, log.linesWith("invalid object at /tw/5/a").size());
    EXPECT_NE(std::string::npos, log.linesWith("invalid object at ")[0].find("TwQuery.h:"));

    TwResultAggregator<TwDatastoreObject> all(&m_session);
    TwQuery again;
    configure(again, u"/tw/5");
    ASSERT_EQ(0, again.execute(&all, 3));
    ASSERT_EQ(1u, all.getResults().size());
    EXPECT_EQ(TwDsId(u"/tw/5/a"), all.getResults()[0]->getPath());
}

TEST_F(TwQueryRun, AggregatorAfterAnErrorThrowsEvenWithResults) {
    const TwRecord a = objectRecord(u"/tw/5/a");
    const TwRecord b = objectRecord(u"/tw/5/b");
    TwResultAggregator<TwDatastoreObject> aggregator(&m_session);
    aggregator.handleUpdate(TwDatastoreObject::createFromRecord(&a), std::make_unique<TwRecordChanges>(), false);
    aggregator.handleError();
    EXPECT_EQ("A query error occurred.", twtest::thrownMessage([&] { aggregator.getResults(); }));

    TwResultAggregator<TwDatastoreObject> complete(&m_session);
    complete.handleUpdate(TwDatastoreObject::createFromRecord(&b), nullptr, false);
    complete.handleUpdatesComplete();
    EXPECT_EQ(1u, complete.getResults().size());
    // Destroying the aggregators frees what they collected (AddressSanitizer reports a leak).
}

// ---------------------------------------------------------------------------------------------
// Failures

TEST_F(TwQueryRun, AFailedExecutionReachesTheListenerAsAnError) {
    keep(objectRecord(u"/tw/5/a"));
    m_volume.failQueriesWith(3);
    {
        twtest::LogCapture log("datastore.query", TW_LEVEL_ERROR);
        RecordingListener listener(&m_session);
        TwQuery q;
    configure(q, u"/tw/5");
        EXPECT_EQ(3, q.execute(&listener, 3));
        EXPECT_TRUE(log.contains("executeQuery failed with status 3"));
        EXPECT_EQ((std::vector<std::string>{"error"}), listener.events());
        EXPECT_EQ(TwQuery::CLOSED, q.getState());
        EXPECT_EQ(&m_session, q.getSession());
    }
    {
        twtest::LogCapture log("datastore.query", TW_LEVEL_ERROR);
        RecordingListener listener(&m_session);
        TwQuery q;
    configure(q, u"/tw/5");
        EXPECT_EQ(3, q.executeAsync(&listener, 3, false));
        EXPECT_TRUE(log.contains("executeQueryAsync failed with status 3"));
        ASSERT_TRUE(listener.waitFor(1));
        EXPECT_EQ((std::vector<std::string>{"error"}), listener.events());
        EXPECT_EQ(TwQuery::EXECUTING, q.getState());
        q.close();
        EXPECT_EQ(TwQuery::CLOSED, q.getState());
    }
}

// A refused open used to leave the query open and the aggregator waiting for ever.
TEST_F(TwQueryRun, ARefusedOpenEndsClosedAndReportsAnError) {
    m_volume.failQueriesWith(3);
    twtest::LogCapture log("datastore.query", TW_LEVEL_ERROR);
    TwResultAggregator<TwDatastoreObject> aggregator(&m_session);
    TwQuery q;
    configure(q, u"/tw/5");
    EXPECT_EQ(3, q.open(&aggregator, 3, false));
    EXPECT_EQ(TwQuery::CLOSED, q.getState());
    EXPECT_EQ(nullptr, q.getListener());
    EXPECT_EQ(nullptr, aggregator.getQuery());
    EXPECT_TRUE(log.contains("openQuery failed with status 3"));
    EXPECT_EQ("A query error occurred.", twtest::thrownMessage([&] { aggregator.getResults(); }));
    EXPECT_EQ(0u, m_session.getOpenQueries().size());
    // The query keeps its session and can be opened once the volume accepts it.
    m_volume.failQueriesWith(0);
    RecordingListener listener(&m_session);
    EXPECT_EQ(0, q.open(&listener, 3, false));
    EXPECT_EQ(TwQuery::OPEN, q.getState());
    q.close();
}

TEST_F(TwQueryRun, ASessionThatThrowsLeavesTheQueryClosedAndDetached) {
    ScriptedSession session(&m_manager);
    for (const char* operation : {"openQuery", "executeQuery", "executeQueryAsync"}) {
        session.hooks[operation] = [](TwQuery&) -> int { throw TwVolumeException(u"volume gone"); };
        RecordingListener listener(&m_manager, true);
        TwQuery q(&session, false);
        EXPECT_EQ("volume gone", twtest::thrownMessage([&] {
                      if (std::string(operation) == "openQuery")
                          q.open(&listener, 3, false);
                      else if (std::string(operation) == "executeQuery")
                          q.execute(&listener, 3);
                      else
                          q.executeAsync(&listener, 3, false);
                  }))
            << operation;
        EXPECT_EQ(TwQuery::CLOSED, q.getState()) << operation;
        EXPECT_EQ(nullptr, q.getListener()) << operation;
        EXPECT_EQ(nullptr, listener.getQuery()) << operation;
    }
}

// Without a session (after close, which forgets it) running or counting used to dereference
// null.
TEST_F(TwQueryRun, RunningOrCountingWithoutASessionIsRefused) {
    RecordingListener listener(&m_session);
    TwQuery q;
    configure(q, u"/tw/5");
    q.open(&listener, 3, false);
    q.close();
    ASSERT_EQ(nullptr, q.getSession());
    const std::string noSession = "Cannot execute query without a session.";
    EXPECT_EQ(noSession, twtest::thrownMessage([&] { q.open(&listener, 3, false); }));
    EXPECT_EQ(noSession, twtest::thrownMessage([&] { q.execute(&listener, 3); }));
    EXPECT_EQ(noSession, twtest::thrownMessage([&] { q.executeAsync(&listener, 3, false); }));
    int64_t count = 5;
    EXPECT_EQ("Cannot count the results of a query without a session.",
              twtest::thrownMessage([&] { q.getResultCount(count); }));
    EXPECT_EQ(5, count);
    EXPECT_EQ(TwQuery::CLOSED, q.getState());
    EXPECT_EQ(nullptr, q.getListener());
    EXPECT_EQ(nullptr, listener.getQuery());
}

TEST_F(TwQueryRun, ResultCountIsMinusOneUnlessTheSessionSetsIt) {
    keep(objectRecord(u"/tw/5/a"));
    keep(objectRecord(u"/tw/5/b"));
    TwQuery q;
    configure(q, u"/tw/5");
    int64_t count = 0;
    EXPECT_EQ(0, q.getResultCount(count));
    EXPECT_EQ(2, count);
    m_volume.countResults(false);
    EXPECT_EQ(0, q.getResultCount(count));
    EXPECT_EQ(-1, count);
    m_volume.failQueriesWith(3);
    twtest::LogCapture log("datastore.query", TW_LEVEL_ERROR);
    EXPECT_EQ(3, q.getResultCount(count));
    EXPECT_TRUE(log.contains("query result count failed with status 3"));
}

// What a dropped notification carries is freed (AddressSanitizer reports a leak otherwise).
TEST_F(TwQueryRun, NotificationsWhileClosingOrWithoutListenerDeliverNothing) {
    auto notifyAll = [](TwQuery& q) {
        q.handleUpdate(std::make_unique<TwRecord>(objectRecord(u"/tw/5/x")), std::make_unique<TwRecordChanges>(), false);
        q.handleRemove(std::make_unique<TwRecord>(objectRecord(u"/tw/5/x")), false);
        q.notifyFailTestSpec(std::make_unique<TwRecord>(objectRecord(u"/tw/5/x")), std::make_unique<TwRecordChanges>());
        q.handleAccessRevoked(TwPath(u"/tw/5/x"), 4, false);
        q.handleAclUpdate();
        q.updatesComplete();
        q.notifyReopening();
        q.notifyError();
    };
    TwQuery detached;
    configure(detached, u"/tw/5");
    notifyAll(detached);

    ScriptedSession session(&m_manager);
    for (const char* call : {"closeQuery", "stopQuery"}) {
        RecordingListener listener(&m_manager, true);
        TwQuery q(&session, false);
        session.hooks[call] = [&](TwQuery& closing) {
            notifyAll(closing);
            return 0;
        };
        if (std::string(call) == "closeQuery")
            q.open(&listener, 3, false);
        else
            q.executeAsync(&listener, 3, false);
        q.close();
        session.hooks.erase(call);
        EXPECT_TRUE(listener.events().empty()) << call;
    }
}

// ---------------------------------------------------------------------------------------------
// Callbacks that close their query or take its lock (they used to wait for themselves).

TEST_F(TwQueryRun, ACallbackMayCloseItsOwnQuery) {
    for (int i = 0; i < 3; ++i)
        keep(objectRecord(u"/tw/5/r" + std::u16string(1, char16_t(u'0' + i))));
    bool listenerGone = false;
    std::atomic<bool> closed{false};
    TwQuery q;
    configure(q, u"/tw/5");
    auto* listener = new ClosingListener(&m_session, &q, &closed, &listenerGone);
    ASSERT_EQ(0, q.open(listener, 3, true));
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!closed && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(closed);
    EXPECT_EQ(TwQuery::CLOSED, q.getState());
    EXPECT_TRUE(listenerGone);
    EXPECT_EQ(0u, m_volume.openQueryCount());
}

TEST_F(TwQueryRun, ACallbackMayTakeTheQueryLockWhileTheExecutionEnds) {
    for (int i = 0; i < 5; ++i)
        keep(objectRecord(u"/tw/5/r" + std::u16string(1, char16_t(u'0' + i))));
    RecordingListener listener(&m_session);
    TwQuery q;
    configure(q, u"/tw/5");
    listener.onUpdate([&](TwDatastoreObject&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        (void)q.getState();
    });
    std::atomic<bool> done{false};
    std::thread runner([&] {
        q.execute(&listener, 3);
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(done) << "the execution waits for a callback that waits for the query lock";
    runner.join();
    EXPECT_EQ(6u, listener.events().size());
}

// ---------------------------------------------------------------------------------------------
// Several volume threads

class TwQueryThreadSafety : public TwQueryRun {};

TEST_F(TwQueryThreadSafety, VolumeThreadsReachTheListenerInOrderOneAtATime) {
    RecordingListener listener(&m_session);
    std::mutex orderLock;
    std::map<int64_t, std::vector<int64_t>> byThread;
    listener.onUpdate([&](TwDatastoreObject& object) {
        TwRecord* r = object.getRecord(false);
        int64_t n = 0;
        r->get("n", n);
        std::lock_guard<std::mutex> g(orderLock);
        byThread[n / 1000].push_back(n % 1000);
    });
    TwQuery q;
    configure(q, u"/tw/5");
    ASSERT_EQ(0, q.open(&listener, 3, false));
    ASSERT_TRUE(listener.waitFor(1));  // the initial updates complete

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 250; ++i)
                m_volume.notify(objectRecord(u"/tw/5/t", t * 1000 + i));
        });
    for (auto& th : threads)
        th.join();
    ASSERT_TRUE(listener.waitFor(1001)) << listener.events().size();
    q.close();
    EXPECT_FALSE(listener.overlapped());
    ASSERT_EQ(4u, byThread.size());
    for (auto& entry : byThread) {
        ASSERT_EQ(250u, entry.second.size());
        for (int i = 0; i < 250; ++i)
            ASSERT_EQ(i, entry.second[i]) << "thread " << entry.first;
    }
}

TEST_F(TwQueryThreadSafety, CloseRacingTheVolumesNotificationsEndsClosed) {
    for (int round = 0; round < 20; ++round) {
        RecordingListener listener(&m_session);
        TwQuery q;
    configure(q, u"/tw/5");
        ASSERT_EQ(0, q.open(&listener, 3, false));
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; !stop && i < 250; ++i)
                    m_volume.notify(objectRecord(u"/tw/5/t", t * 1000 + i));
            });
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
        q.close();
        stop = true;
        for (auto& th : threads)
            th.join();
        EXPECT_EQ(TwQuery::CLOSED, q.getState());
        EXPECT_EQ(nullptr, q.getListener());
        EXPECT_FALSE(listener.overlapped());
        EXPECT_EQ(0u, m_volume.openQueryCount());
    }
}

}  // namespace
