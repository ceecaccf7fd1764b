// A remote volume of the project's relay client against the project's relay server over TLS on
// 127.0.0.1, serving a server-mode SQLite volume: object operations, failures of the channel
// (closed, dropped, silent server), the server's own requests, queries and their reopening.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TwDatastoreCounter.h"
#include "TwDatastoreResponseListener.h"
#include "TwDatastoreSession.h"
#include "TwException.h"
#include "TwMessage.h"
#include "TwQuery.h"
#include "TwRelayMessages.h"
#include "TwRelayTestSupport.h"
#include "TwRemoteVolume.h"
#include "TwConfig.h"
#include "TwCountdown.h"
#include "TwSearchFieldQueries.h"
#include "TwSearchQuery.h"
#include "TwSearchQueryData.h"
#include "TwSearchResult.h"
#include "TwSearchResultListener.h"
#include "TwServerAddress.h"
#include "TwVolumeManager.h"
#include "TwVolumeRelayClient.h"

using namespace relaytest;

namespace {

TwAuthToken tokenOf(uint32_t user, int32_t requestId = 0) {
    TwAuthToken token(kTwServiceLoginDomain, u"", user, 0, u"127.0.0.1", u"test");
    token.setRequestId(requestId);
    return token;
}

TwRecord objectRecord(const char16_t* path) {
    TwRecord r;
    r.setObjectType(TwObjectType(u"TwDatastoreObject"), true);
    r.set("p", TwPath(path), 128);
    r.set("f", uint32_t(15), 128);
    r.set("dn", TwString(u"doc"), 128);
    return r;
}

// Keeps every answer with the thread it came on.
class RecordingListener : public TwDatastoreResponseListener {
public:
    RecordingListener() : TwDatastoreResponseListener(static_cast<TwThreadTaskManager*>(nullptr)) {}
    // An answer still running on the listener's group finishes before the answers go.
    ~RecordingListener() override { stop(); }
    void handleGetResponse(std::unique_ptr<TwRecord> r, int s) override { add("get", std::move(r), s); }
    void handleSaveResponse(std::unique_ptr<TwRecord> r, int s) override { add("save", std::move(r), s); }
    void handleRemoveResponse(std::unique_ptr<TwRecord> r, int s) override { add("remove", std::move(r), s); }
    void handleIncrResponse(std::unique_ptr<TwDatastoreObject> o, int s) override { add("incr", nullptr, s, o != nullptr); }
    void handleIncrCounterIfEqualResponse(std::unique_ptr<TwDatastoreObject> o, int s) override {
        add("incrIfEqual", nullptr, s, o != nullptr);
    }
    void handleBucketChidResponse(uint32_t bucket, int64_t chid) override {
        std::lock_guard<std::mutex> g(lock);
        answers.push_back({"chid", false, static_cast<int>(bucket), chid});
    }
    struct Answer {
        std::string kind;
        bool withRecord;
        int status;
        int64_t chid;
    };
    std::vector<Answer> snapshot() {
        std::lock_guard<std::mutex> g(lock);
        return answers;
    }
    size_t count() { return snapshot().size(); }

private:
    void add(const char* kind, std::unique_ptr<TwRecord> r, int status, bool object = false) {
        std::lock_guard<std::mutex> g(lock);
        answers.push_back({kind, r != nullptr || object, status, 0});
    }
    std::mutex lock;
    std::vector<Answer> answers;
};

// Counts a query's notifications.
class CountingQueryListener : public TwQueryListener {
public:
    CountingQueryListener() : TwQueryListener(TwThreadTaskManager::instance(), true) {}
    ~CountingQueryListener() override { stop(); }
    void handleUpdate(std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges>, bool) override {
        std::lock_guard<std::mutex> g(lock);
        paths.push_back(TwDatastoreObject::pathOf(*record).getText());
    }
    void handleUpdatesComplete() override { ++completes; }
    void handleError() override { ++errors; }
    void handleReopening() override { ++reopenings; }
    std::vector<TwString> seen() {
        std::lock_guard<std::mutex> g(lock);
        return paths;
    }
    std::mutex lock;
    std::vector<TwString> paths;
    std::atomic<int> completes{0}, errors{0}, reopenings{0};
};

class RemoteVolumeTest : public RelayEndpoint {
protected:
    void TearDown() override {
        remote.reset();
        RelayEndpoint::TearDown();
    }

    // A remote volume of the channels, connected as Ann; every channel open on return.
    TwRemoteVolume& connect(int channels = 1, bool autoReconnect = true, const char16_t* user = u"ann") {
        remote = std::make_unique<TwRemoteVolume>(channels);
        remote->setServerAddress(TwServerAddress(u"localhost", tlsEndpoint().getPort(), true));
        remote->setVolumeId(5);
        m_login = std::make_unique<nettest::TestLoginHandler>(user, u"pw");
        for (int i = 0; i < channels; ++i)
            remote->getRelayClientAt(i)->setLoginHandler(m_login.get());
        remote->connect(autoReconnect, true, 0, nullptr);
        for (int i = 0; i < channels; ++i)
            EXPECT_TRUE(test::waitFor(
                [&] { return remote->getRelayClientAt(i)->getState() == TwMessageChannel::CHANSTATE_OPEN; }));
        return *remote;
    }
    TwVolumeRelayClient& client() { return *remote->getRelayClientAt(0); }
    // The serving channel of the first relay client.
    TwVolumeRelayServer* server() {
        TwVolumeRelayServer* found = nullptr;
        test::waitFor([&] {
            for (TwConnection* c : TwConnectionManager::instance()->getConnections())
                if (c != client().getConnection())
                    if (auto* t = dynamic_cast<TwVolumeRelayServer*>(c->getChannel(client().getChannelId())))
                        found = t;
            return found != nullptr;
        });
        return found;
    }
    // Ends the server's work: it stays connected and answers nothing.
    void muteServer() {
        TwVolumeRelayServer* s = server();
        ASSERT_NE(s, nullptr);
        s->stopRelay();
    }

    std::unique_ptr<nettest::TestLoginHandler> m_login;
    std::unique_ptr<TwRemoteVolume> remote;
};

TEST_F(RemoteVolumeTest, ObjectOperationsReachTheServersVolume) {
    // The super-user's channel, so that the server's counters may be touched.
    TwRemoteVolume& rv = connect(1, true, u"sue");
    TwAuthToken ann = tokenOf(USER_S);
    ann.roles |= TwAuthToken::ROLE_SUPER_USER;

    TwRecord doc = objectRecord(u"/tw/5/doc");
    ASSERT_EQ(rv.saveRecord(ann, doc, 0), 0);
    std::unique_ptr<TwRecord> stored;
    EXPECT_EQ(volume->getFromDb(TwPath(u"/tw/5/doc"), stored, nullptr), 0);

    std::unique_ptr<TwRecord> got;
    ASSERT_EQ(rv.getRecord(ann, TwPath(u"/tw/5/doc"), got), 0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(TwDatastoreObject::pathOf(*got).getText(), u"/tw/5/doc");
    EXPECT_EQ(rv.getRecord(ann, TwPath(u"/tw/5/none"), got), 1);

    std::unique_ptr<TwDatastoreCounter> counter;
    ASSERT_EQ(rv.incrCounter(ann, TwPath(u"/tw/5/ctr"), 7, 1, counter), 0);
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(counter->getValue(), 7u) << "a new counter starts at its initial value";
    ASSERT_EQ(rv.incrCounterIfEqual(ann, TwPath(u"/tw/5/ctr"), 7, 7, 2, counter), 0);
    EXPECT_EQ(counter->getValue(), 9u);

    EXPECT_EQ(rv.getBucketChangeId(ann, 5), volume->getBucketChangeId(ann, 5));
    EXPECT_EQ(rv.removeRecord(ann, TwPath(u"/tw/5/doc"), 0, 0), 0);
    EXPECT_EQ(rv.getRecord(ann, TwPath(u"/tw/5/doc"), got), 1);

    // The listener forms answer once each, off the caller's thread, with the server's status.
    RecordingListener listener;
    {
        TwPendingResponseRef hold(&listener);
        rv.getRecord(ann, TwPath(u"/tw/5/ctr"), &listener);
        EXPECT_NE(listener.getRequestId(), 0) << "the pending request is recorded";
        rv.saveRecord(ann, objectRecord(u"/tw/5/two"), &listener, 0);
        rv.removeRecord(ann, TwPath(u"/tw/5/two"), &listener, 0, 0);
        rv.incrCounter(ann, TwPath(u"/tw/5/c2"), 0, 1, &listener);
        rv.incrCounterIfEqual(ann, TwPath(u"/tw/5/c2"), 0, 5, 1, &listener);
        rv.getBucketChangeId(ann, 5, &listener);
    }
    ASSERT_TRUE(test::waitFor([&] { return listener.count() == 6; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto answers = listener.snapshot();
    ASSERT_EQ(answers.size(), 6u);
    std::map<std::string, int> status;
    for (const auto& a : answers)
        status[a.kind] = a.status;
    EXPECT_EQ(status["get"], 0);
    EXPECT_EQ(status["save"], 0);
    EXPECT_EQ(status["remove"], 0);
    EXPECT_EQ(status["incr"], 0);
    EXPECT_NE(status["incrIfEqual"], 0) << "the value is 1, not 5";
    for (const auto& a : answers)
        if (a.kind == "chid")
            EXPECT_EQ(a.chid, volume->getBucketChangeId(ann, 5));
}

TEST_F(RemoteVolumeTest, OnlyTheAsynchronousBucketChangeIdNamesTheVolume) {
    TwRecord doc = objectRecord(u"/tw/5/doc");
    ASSERT_EQ(volume->saveRecord(tokenOf(USER_A), doc, 0), 0);
    TwRemoteVolume& rv = connect(1, true, u"sue");
    TwAuthToken sue = tokenOf(USER_S);
    sue.roles |= TwAuthToken::ROLE_SUPER_USER;
    // The server serves volume 5 only: a request naming volume 9 is refused with its volume
    // check, which closes the channel; one naming no volume is served.
    rv.setVolumeId(9);
    EXPECT_EQ(rv.getBucketChangeId(sue, 5), volume->getBucketChangeId(sue, 5));
    std::unique_ptr<TwDatastoreCounter> counter;
    EXPECT_EQ(rv.incrCounterIfEqual(sue, TwPath(u"/tw/5/ctr"), 3, 3, 1, counter), 0);
    EXPECT_EQ(client().getState(), TwMessageChannel::CHANSTATE_OPEN);

    RecordingListener listener;
    {
        TwPendingResponseRef hold(&listener);
        rv.getBucketChangeId(sue, 5, &listener);
    }
    ASSERT_TRUE(test::waitFor([&] { return listener.count() == 1; }));
    EXPECT_EQ(listener.snapshot()[0].chid, 0);
    EXPECT_TRUE(test::waitFor([&] { return client().getState() == TwMessageChannel::CHANSTATE_CLOSED; }));
}

TEST_F(RemoteVolumeTest, AClosedChannelAnswersEveryOperationAtOnce) {
    TwRemoteVolume& rv = connect();
    TwDatastoreSession session(&rv, TwThreadTaskManager::instance());
    session.open(tokenOf(USER_A));
    CountingQueryListener openListener;
    TwQuery opened(&session);
    opened.setPath(TwPath(u"/tw/5"));
    ASSERT_EQ(opened.open(&openListener, 3, false), 0);
    ASSERT_TRUE(test::waitFor([&] { return openListener.completes == 1; }));

    rv.closeChannels(false);
    EXPECT_TRUE(test::waitFor([&] { return openListener.errors == 1; })) << "an open query hears of the closing";
    const TwAuthToken ann = tokenOf(USER_A);

    // An open refused by the closed channel is told, and kept nowhere.
    CountingQueryListener refusedListener;
    TwQuery refused(&session);
    refused.setPath(TwPath(u"/tw/5"));
    opened.close();
    const size_t kept = client().getOpenQueryCount();
    refused.open(&refusedListener, 3, false);
    EXPECT_TRUE(test::waitFor([&] { return refusedListener.errors == 1; }));
    EXPECT_EQ(client().getOpenQueryCount(), kept);

    std::unique_ptr<TwRecord> got = std::make_unique<TwRecord>();
    EXPECT_EQ(rv.getRecord(ann, TwPath(u"/tw/5/doc"), got), 3);
    EXPECT_EQ(got, nullptr);
    TwRecord doc = objectRecord(u"/tw/5/doc");
    const TwRecord before = doc;
    EXPECT_EQ(rv.saveRecord(ann, doc, 0), 3);
    EXPECT_TRUE(doc == before) << "a failed save leaves the caller's record";
    EXPECT_EQ(rv.getBucketChangeId(ann, 5), 0);

    RecordingListener listener;
    {
        TwPendingResponseRef hold(&listener);
        rv.getRecord(ann, TwPath(u"/tw/5/doc"), &listener);
        rv.saveRecord(ann, doc, &listener, 0);
        rv.removeRecord(ann, TwPath(u"/tw/5/doc"), &listener, 0, 0);
        rv.incrCounter(ann, TwPath(u"/tw/5/c"), 0, 1, &listener);
        rv.incrCounterIfEqual(ann, TwPath(u"/tw/5/c"), 0, 0, 1, &listener);
        rv.getBucketChangeId(ann, 7, &listener);
    }
    ASSERT_TRUE(test::waitFor([&] { return listener.count() == 6; }));
    for (const auto& a : listener.snapshot()) {
        if (a.kind == "chid") {
            EXPECT_EQ(a.status, 7);
            EXPECT_EQ(a.chid, 0);
        } else {
            EXPECT_EQ(a.status, 3) << a.kind;
            EXPECT_FALSE(a.withRecord) << a.kind;
        }
    }
    EXPECT_EQ(listener.getRequestId(), 0) << "no request id is handed out for a refused request";

    // A refused count is a failure, not a count of 0.
    TwQuery query;
    query.setPath(TwPath(u"/tw/5"));
    int64_t count = 0;
    EXPECT_EQ(rv.getQueryResultCount(ann, query, count), 3);
    EXPECT_EQ(count, -1);
}

TEST_F(RemoteVolumeTest, ASilentServerAndADroppedLink) {
    TwRemoteVolume& rv = connect();
    const TwAuthToken ann = tokenOf(USER_A);
    muteServer();

    client().setBucketChidTimeout(TwTimeValue::fromMillis(300));
    {
        test::LogCapture log("datastore.volumerelayclient", TW_LEVEL_INFO);
        EXPECT_EQ(rv.getBucketChangeId(ann, 7), 0);
        EXPECT_TRUE(log.contains("getBucketChangeId timed out. bucket id: 7"));
    }
    EXPECT_EQ(client().getResponseHandlerCount(), 0u) << "the timed-out handler is gone";

    client().setQueryWaitLimit(TwTimeValue::fromMillis(300));
    TwQuery counted;
    counted.setPath(TwPath(u"/tw/5"));
    int64_t count = 0;
    EXPECT_EQ(rv.getQueryResultCount(ann, counted, count), 3) << "a count without answer ends as a failure";
    EXPECT_EQ(count, -1);
    {
        // A blocking execute without an end ends as a failure.
        TwDatastoreSession session(&rv, TwThreadTaskManager::instance());
        session.open(ann);
        CountingQueryListener listener;
        TwQuery executed(&session);
        executed.setPath(TwPath(u"/tw/5"));
        executed.execute(&listener, 3);
        EXPECT_TRUE(test::waitFor([&] { return listener.errors == 1; }));
        EXPECT_EQ(listener.completes, 0);
    }

    // Two gets in flight when the link drops: each answered 3 once, nothing later.
    RecordingListener first, second;
    {
        TwPendingResponseRef a(&first), b(&second);
        rv.getRecord(ann, TwPath(u"/tw/5/x"), &first);
        rv.getRecord(ann, TwPath(u"/tw/5/y"), &second);
    }
    client().getConnection()->closeWithoutRetry();
    ASSERT_TRUE(test::waitFor([&] { return first.count() == 1 && second.count() == 1; }));
    EXPECT_EQ(first.snapshot()[0].status, 3);
    EXPECT_EQ(second.snapshot()[0].status, 3);
    // The channel reconnects by itself and serves again.
    ASSERT_TRUE(test::waitFor([&] { return client().getState() == TwMessageChannel::CHANSTATE_OPEN; }));
    TwRecord doc = objectRecord(u"/tw/5/after");
    EXPECT_EQ(rv.saveRecord(ann, doc, 0), 0);
    EXPECT_EQ(first.count(), 1u);
    EXPECT_EQ(second.count(), 1u);
}

// Holds the reply's delivery (on the reading thread) until the test has closed the channel.
class DeliveryHoldingListener : public RecordingListener {
public:
    TwTaskGroup* getTaskGroup() override {
        if (std::this_thread::get_id() != m_testThread && !m_bHeld.exchange(true)) {
            m_inside.countDown();
            m_closed.timedWait(TwTimeValue::now() + TwTimeValue::fromMillis(1000));
        }
        return RecordingListener::getTaskGroup();
    }
    std::thread::id m_testThread = std::this_thread::get_id();
    std::atomic<bool> m_bHeld{false};
    TwCountdown m_inside{1};
    TwCountdown m_closed{1};
};

TEST_F(RemoteVolumeTest, AReplyAndAClosingThatCrossAnswerOnce) {
    TwRemoteVolume& rv = connect();
    const TwAuthToken ann = tokenOf(USER_A);
    DeliveryHoldingListener listener;
    {
        TwPendingResponseRef hold(&listener);
        rv.saveRecord(ann, objectRecord(u"/tw/5/crossed"), &listener, 0);
    }
    ASSERT_TRUE(listener.m_inside.timedWait(TwTimeValue::now() + TwTimeValue::fromMillis(10000)));
    // The reply is being delivered: the closing must not answer the call a second time (a
    // blocking caller would be gone by then).
    rv.closeChannels(false);
    listener.m_closed.countDown();
    ASSERT_TRUE(test::waitFor([&] { return listener.count() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto answers = listener.snapshot();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 0);
}

TEST_F(RemoteVolumeTest, TheServersRequestsCloseTheChannelButNotTheProcess) {
    struct Case {
        const char* name;
        bool closes;
        std::string line;
    };
    for (const Case& c : {Case{"schema 32", false, ""},
                          Case{"schema 31", true,
                               "remote volume schema 31 not compatible with app schema 32 - check that both client "
                               "and server sources are up-to-date, all binaries are compiled, and re-start"},
                          Case{"volume validation", true, "Attempt to connect to incorrect volume"}}) {
        SCOPED_TRACE(c.name);
        TwRemoteVolume& rv = connect();
        TwVolumeRelayServer* s = server();
        ASSERT_NE(s, nullptr);
        s->stopRelay();  // the pending get below stays unanswered by the server
        RecordingListener pending;
        {
            TwPendingResponseRef hold(&pending);
            rv.getRecord(tokenOf(USER_A), TwPath(u"/tw/5/x"), &pending);
        }
        test::LogCapture log("datastore.volumerelayclient", TW_LEVEL_ERROR);
        test::LogCapture monitor("datastore.platform_monitor", TW_LEVEL_ERROR);
        if (std::string(c.name) == "volume validation") {
            s->sendVolumeValidation(5, 9);
        } else {
            TwSchemaMsg body(std::string(c.name) == "schema 32" ? 32 : 31);
            s->sendRequest(new TwMessage(*s, body, u"DevSchema", 0, 0, 0, u""), nullptr, nullptr, true);
        }
        if (c.closes) {
            ASSERT_TRUE(test::waitFor([&] { return client().getState() == TwMessageChannel::CHANSTATE_CLOSED; }));
            ASSERT_TRUE(test::waitFor([&] { return pending.count() == 1; }));
            EXPECT_EQ(pending.snapshot()[0].status, 3) << "its waiters are answered";
            EXPECT_TRUE(log.contains(c.line));
            EXPECT_TRUE(test::waitFor([&] { return monitor.contains("fatal platform event: remote_volume"); }));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(client().getState(), TwMessageChannel::CHANSTATE_OPEN);
            EXPECT_EQ(pending.count(), 0u);
        }
        remote.reset();
    }
}

TEST_F(RemoteVolumeTest, QueriesExecuteCountAndOpenedOnesSurviveAReconnection) {
    TwRecord doc = objectRecord(u"/tw/5/doc");
    ASSERT_EQ(volume->saveRecord(tokenOf(USER_A), doc, 0), 0);
    TwRemoteVolume& rv = connect();
    TwDatastoreSession session(&rv, TwThreadTaskManager::instance());
    session.open(tokenOf(USER_A));

    TwQuery counted(&session);
    counted.setPath(TwPath(u"/tw/5"));
    int64_t count = -1;
    EXPECT_EQ(counted.getResultCount(count), 0);
    EXPECT_EQ(count, 1);

    {
        CountingQueryListener listener;
        TwQuery executed(&session);
        executed.setPath(TwPath(u"/tw/5"));
        EXPECT_EQ(executed.execute(&listener, 3), 0);
        ASSERT_TRUE(test::waitFor([&] { return listener.completes == 1; }));
        EXPECT_EQ(listener.seen(), std::vector<TwString>{u"/tw/5/doc"});
    }

    CountingQueryListener listener;
    TwQuery opened(&session);
    opened.setPath(TwPath(u"/tw/5"));
    ASSERT_EQ(opened.open(&listener, 3, false), 0);
    ASSERT_TRUE(test::waitFor([&] { return listener.completes == 1; }));
    EXPECT_EQ(client().getOpenQueryCount(), 1u);

    for (int reconnect = 1; reconnect <= 3; ++reconnect) {
        const int32_t before = opened.getId();
        client().getConnection()->closeWithoutRetry();
        ASSERT_TRUE(test::waitFor([&] {
            return client().getState() == TwMessageChannel::CHANSTATE_OPEN && opened.getId() != before;
        })) << reconnect;
        EXPECT_EQ(client().getOpenQueryCount(), 1u) << "one entry, under the new request id";
    }
    TwRecord later = objectRecord(u"/tw/5/later");
    ASSERT_EQ(volume->saveRecord(tokenOf(USER_A), later, 0), 0);
    ASSERT_TRUE(test::waitFor([&] {
        const auto seen = listener.seen();
        return std::find(seen.begin(), seen.end(), TwString(u"/tw/5/later")) != seen.end();
    }));
    EXPECT_EQ(listener.completes, 1) << "a reopened query that completed before completes once";
    EXPECT_EQ(listener.reopenings, 3);
    const auto seen = listener.seen();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), TwString(u"/tw/5/doc")), 1)
        << "the reopen starts after the last change id seen";

    opened.close();
    EXPECT_EQ(client().getOpenQueryCount(), 0u);
    TwRecord closedLater = objectRecord(u"/tw/5/closed");
    ASSERT_EQ(volume->saveRecord(tokenOf(USER_A), closedLater, 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(listener.seen().back(), u"/tw/5/later") << "a closed query gets nothing more";
}

TEST_F(RemoteVolumeTest, AReopenStartsAfterTheLastChangeIdSeen) {
    struct Case {
        int64_t minChid;
        bool completed;
        std::string line;
    };
    for (const Case& c : {Case{50, true, "min chid will be 121"}, Case{200, true, "min chid will be 200"},
                          Case{50, false, "reopening query that did not complete execute"}}) {
        SCOPED_TRACE(c.line);
        TwRemoteVolume& rv = connect();
        muteServer();
        TwDatastoreSession session(&rv, TwThreadTaskManager::instance());
        session.open(tokenOf(USER_A));
        CountingQueryListener listener;
        TwQuery opened(&session);
        opened.setPath(TwPath(u"/tw/5"));
        opened.setChidMin(c.minChid, false);
        ASSERT_EQ(opened.open(&listener, 3, false), 0);
        // The muted server's channel still carries what the test sends as its answers.
        TwVolumeRelayServer* s = server();
        auto record = std::make_unique<TwRecord>(objectRecord(u"/tw/5/seen"));
        TwRemoteQueryResult seen(TwRemoteQueryResult::UPDATE, std::move(record), nullptr, false);
        seen.m_chid = 120;
        s->sendReply(u"QueryResult", static_cast<uint32_t>(opened.getId()), seen);
        if (c.completed) {
            TwRemoteQueryResult done(TwRemoteQueryResult::UPDATES_COMPLETE);
            s->sendReply(u"QueryResult", static_cast<uint32_t>(opened.getId()), done);
            ASSERT_TRUE(test::waitFor([&] { return listener.completes == 1; }));
        } else {
            ASSERT_TRUE(test::waitFor([&] { return listener.seen().size() == 1; }));
        }
        test::LogCapture log("datastore.volumerelayclient", TW_LEVEL_DEBUG2);
        client().getConnection()->closeWithoutRetry();
        EXPECT_TRUE(test::waitFor([&] { return log.contains(c.line); }));
        EXPECT_TRUE(test::waitFor([&] { return listener.reopenings == 1; }));
        opened.close();
        remote.reset();
    }
}

// Keeps the results of its searches.
class KeepingSearchListener : public TwSearchResultListener {
public:
    KeepingSearchListener() : TwSearchResultListener(TwThreadTaskManager::instance(), true) {}
    void handleSearchResult(std::unique_ptr<TwSearchResult> result) override {
        std::lock_guard<std::mutex> g(lock);
        ids.push_back(result->getId());
    }
    size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return ids.size();
    }
    std::mutex lock;
    std::vector<int32_t> ids;
};

TEST_F(RemoteVolumeTest, ASearchGetsOneResultAndOneWhoseListenerIsGoneIsFreed) {
    TwRemoteVolume& rv = connect();
    TwDatastoreSession session(&rv, TwThreadTaskManager::instance());
    session.open(tokenOf(USER_A));
    TwSearchQueryData data;
    data.id = 11;
    data.workBucket = 5;
    data.query = std::make_unique<TwSearchFileNameQuery>(u"doc");

    auto listener = std::make_shared<KeepingSearchListener>();
    TwSearchQuery search(&session, listener, data);
    EXPECT_EQ(session.executeFileFolderSearch(search), 0);
    ASSERT_TRUE(test::waitFor([&] { return listener->count() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(listener->ids, std::vector<int32_t>{11});

    auto gone = std::make_shared<KeepingSearchListener>();
    TwSearchQuery orphan(&session, std::weak_ptr<TwSearchResultListener>(gone));
    orphan.setId(12);
    gone.reset();
    EXPECT_EQ(rv.executeFileFolderSearch(orphan), 0);
    EXPECT_TRUE(test::waitFor([&] { return client().getResponseHandlerCount() == 0; })) << "answered and freed";
}

TEST_F(RemoteVolumeTest, GetObjectWithTestAsksTheServer) {
    TwDatastoreObject object;
    object.setPath(TwDsId(TwPath(u"/tw/5/doc")));
    ASSERT_EQ(volume->saveRecord(tokenOf(USER_A), *object.getRecord(true), 0), 0);
    TwRemoteVolume& rv = connect();
    std::unique_ptr<TwDatastoreObject> found;
    EXPECT_EQ(rv.getObjectWithTest(tokenOf(USER_A), TwObjectType(u"TwDatastoreObject"), nullptr, TwPath(u"/tw/5"),
                                   found),
              0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->getPath().getText(), u"/tw/5/doc");
    EXPECT_EQ(rv.getObjectWithTest(tokenOf(USER_A), TwObjectType(u"TwDatastoreCounter"), nullptr, TwPath(u"/tw/5"),
                                   found),
              1);
    EXPECT_EQ(found, nullptr);
}

TEST(RemoteVolumeLocal, ConstantsAndTheChannelChoice) {
    TwRemoteVolume one(1);
    EXPECT_FALSE(one.isLocal());
    EXPECT_TRUE(one.isPersistent());
    EXPECT_EQ(one.getVolumeKind(), 1);
    EXPECT_EQ(one.getVolumeId(), 0u);
    int32_t bucket = 5;
    TwDsId out;
    const TwDsId before = out;
    EXPECT_EQ(one.reserveDsId(tokenOf(USER_A), bucket, out), 3);
    EXPECT_TRUE(out == before);
    TwVolume::SaveFailures failures;
    TwString error;
    EXPECT_EQ(one.saveRecords(tokenOf(USER_A), 5, {}, 0, 0, 0, failures, error), 3);
    EXPECT_EQ(error, u"Not implemented");
    for (int32_t id : {0, 5, 6, 12345})
        EXPECT_EQ(one.getRelayClient(tokenOf(USER_A, id)), one.getRelayClientAt(0));

    TwRemoteVolume four(4);
    EXPECT_EQ(four.getRelayClient(tokenOf(USER_A, 5)), four.getRelayClientAt(1));
    EXPECT_EQ(four.getRelayClient(tokenOf(USER_A, 9)), four.getRelayClientAt(1));
    EXPECT_EQ(four.getRelayClient(tokenOf(USER_A, 6)), four.getRelayClientAt(2));
    EXPECT_EQ(TwRemoteVolume(0).getChannelCount(), 1) << "at least one channel";
}

TEST(RemoteVolumeLocal, UpOnceEveryChannelIsUpDownOnTheFirstLoss) {
    TwRemoteVolume three(3);
    three.setServerAddress(TwServerAddress(u"relay.test", 4433, true));
    TwVolumeRelayClient* c0 = three.getRelayClientAt(0);
    TwVolumeRelayClient* c1 = three.getRelayClientAt(1);
    TwVolumeRelayClient* c2 = three.getRelayClientAt(2);
    test::LogCapture log("datastore.platform_monitor", TW_LEVEL_INFO);
    auto reports = [&] {
        std::vector<std::string> out;
        for (const std::string& line : log.lines())
            if (line.find("remote vol status: relay.test:4433 - connected=") != std::string::npos)
                out.push_back(line.substr(line.find("connected=") + 10, 1));
        return out;
    };
    three.channelUp(c0);
    three.channelUp(c1);
    EXPECT_TRUE(reports().empty());
    three.channelUp(c2);
    three.channelDown(c1);
    three.channelDown(c2);
    three.channelUp(c1);
    three.channelUp(c2);
    EXPECT_EQ(reports(), (std::vector<std::string>{"1", "0", "1"}));

    TwRemoteVolume one(1);
    one.setServerAddress(TwServerAddress(u"relay.test", 4433, true));
    test::LogCapture again("datastore.platform_monitor", TW_LEVEL_INFO);
    one.channelDown(one.getRelayClientAt(0));
    one.channelDown(one.getRelayClientAt(0));
    EXPECT_EQ(again.count("connected=0"), 2u) << "one channel reports every loss, also before it was up";
}

class RemoteVolumeConfigTest : public RelayEndpoint {
protected:
    // The text of the configuration failure, "" when it loads.
    std::string load(const std::string& volumes, bool reconfigure = false) {
        const std::string port = std::to_string(tlsEndpoint().getPort());
        std::string body = volumes;
        for (size_t at; (at = body.find("PORT")) != std::string::npos;)
            body.replace(at, 4, port);
        try {
            test::configureFrom(manager, fromUtf8("<config><volume_manager>" + body + "</volume_manager></config>"),
                                false, reconfigure);
        } catch (const TwConfigElementException& e) {
            return toUtf8(e.getMessage());
        }
        return "";
    }
    void TearDown() override {
        manager.stop();
        RelayEndpoint::TearDown();
    }
    static bool allOpen(TwVolume* volume) {
        auto* remote = dynamic_cast<TwRemoteVolume*>(volume);
        if (!remote)
            return false;
        for (int i = 0; i < remote->getChannelCount(); ++i)
            if (remote->getRelayClientAt(i)->getState() != TwMessageChannel::CHANSTATE_OPEN)
                return false;
        return true;
    }
    TwVolumeManager manager{false};
};

TEST_F(RemoteVolumeConfigTest, RemoteVolumesAreBuiltConnectedAtStartAndAddedOnReconfiguration) {
    test::LogCapture log("datastore.volume_manager", TW_LEVEL_DEBUG2);
    ASSERT_EQ(load("<remote_volume mount_point='/r' hostname='localhost' port='PORT' ssl='true' id='9'"
                   " channel_count='2' pod='p1' assign_new_users='false'/>"),
              "");
    auto* remote = dynamic_cast<TwRemoteVolume*>(manager.getConfiguredVolume(TwPath(u"/r", u'/')));
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->getChannelCount(), 2);
    EXPECT_EQ(remote->getVolumeId(), 9u);
    EXPECT_EQ(remote->getPodName(), u"p1");
    EXPECT_FALSE(remote->getAssignNewUsers());
    EXPECT_EQ(remote->getServerAddress(), TwServerAddress(u"localhost", tlsEndpoint().getPort(), true));
    EXPECT_TRUE(log.contains("with channel count 2 in pod p1"));

    manager.start();
    EXPECT_TRUE(test::waitFor([&] { return allOpen(remote); })) << "connected at start";
    EXPECT_EQ(manager.getVolume(TwPath(u"/r/x", u'/')), remote);

    ASSERT_EQ(load("<remote_volume mount_point='/q' hostname='localhost' port='PORT' ssl='true' id='9'/>"
                   "<remote_volume mount_point='/s' hostname='localhost' port='PORT' ssl='true' id='10'"
                   " channel_count='1'/>",
                   true),
              "");
    EXPECT_TRUE(log.contains("remote volume 9 already mounted at path /q. Ignoring volume configuration."));
    TwVolume* added = manager.getVolumeById(10);
    ASSERT_NE(added, nullptr);
    EXPECT_TRUE(test::waitFor([&] { return allOpen(added); })) << "connected when added";
    EXPECT_EQ(manager.getVolume(TwPath(u"/s/x", u'/')), added);
}

TEST_F(RemoteVolumeConfigTest, TwoRemoteVolumesAtOneMountPointAreRefused) {
    EXPECT_EQ(load("<remote_volume mount_point='/r' hostname='localhost' port='PORT'/>"
                   "<remote_volume mount_point='/r' hostname='localhost' port='PORT'/>"),
              "invalid volume configuration");
    EXPECT_EQ(manager.getConfiguredVolumeCount(), 1u);
}

}  // namespace
