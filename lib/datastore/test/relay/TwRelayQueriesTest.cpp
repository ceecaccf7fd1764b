// The open-query handler of the relay client, driven with results directly: what a reopened
// query holds back and replays, what passes at once, what is dropped.
#include <gtest/gtest.h>

#include <atomic>

#include "TestSupport.h"
#include "TwDatastoreObject.h"
#include "TwQuery.h"
#include "TwRelayQueryHandlers.h"
#include "TwTask.h"

namespace {

// A session that accepts every query operation and runs nothing.
class AcceptingSession : public TwQuerySession {
public:
    TwThreadTaskManager* getTaskManager() const override { return TwThreadTaskManager::instance(); }
    int openQuery(TwQuery&) override { return 0; }
    int closeQuery(TwQuery&) override { return 0; }
    int stopQuery(TwQuery&) override { return 0; }
    int executeQuery(TwQuery&) override { return 0; }
    int executeQueryAsync(TwQuery&) override { return 0; }
    int getQueryResultCount(TwQuery&, int64_t&) override { return 0; }
};

// Writes every notification as one word, in order.
class JournalListener : public TwQueryListener {
public:
    JournalListener() : TwQueryListener(TwThreadTaskManager::instance(), true) {}
    ~JournalListener() override { stop(); }
    void handleUpdate(std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges>, bool) override {
        add(toUtf8(TwDatastoreObject::pathOf(*record).getText()));
    }
    void handleRemove(std::unique_ptr<TwRecord>, bool) override { add("remove"); }
    void handleFailTestSpec(std::unique_ptr<TwRecord>, std::unique_ptr<TwRecordChanges>) override { add("fail"); }
    void handleAclUpdate() override { add("acl"); }
    void handleUpdatesComplete() override { add("complete"); }
    void handleReopening() override { add("reopening"); }
    void handleError() override { add("error"); }
    std::vector<std::string> journal() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_journal;
    }

private:
    void add(const std::string& word) {
        std::lock_guard<std::mutex> g(m_lock);
        m_journal.push_back(word);
    }
    std::mutex m_lock;
    std::vector<std::string> m_journal;
};

std::unique_ptr<TwRemoteQueryResult> update(const char16_t* path, int64_t chid) {
    auto record = std::make_unique<TwRecord>();
    record->set("p", TwPath(path), 128);
    auto result = std::make_unique<TwRemoteQueryResult>(TwRemoteQueryResult::UPDATE, std::move(record), nullptr, false);
    result->m_chid = chid;
    return result;
}

std::unique_ptr<TwRemoteQueryResult> ofType(int32_t type) {
    auto result = std::make_unique<TwRemoteQueryResult>(type);
    if (type == TwRemoteQueryResult::FAIL_TEST_SPEC) {
        result->m_record = std::make_unique<TwRecord>();
        result->m_record->set("p", TwPath(u"/tw/5/f"), 128);
    }
    return result;
}

class RelayOpenQueryHandler : public ::testing::Test {
protected:
    void SetUp() override {
        TwThreadTaskManager::instance()->start();
        query.setPath(TwPath(u"/tw/5"));
        ASSERT_EQ(query.open(&listener, 0xFFFFFFFFu, false), 0);
        record = new TwRelayOpenQuery(&query, TwAuthToken());
        handler = std::make_unique<TwOpenQueryResponseHdlr>(&client, record);
    }
    void TearDown() override {
        handler.reset();
        record->release();
        query.close();
        TwThreadTaskManager::instance()->stop();
    }
    void feed(std::unique_ptr<TwRemoteQueryResult> result) { handler->handle(TwMessageHeader(), std::move(result), nullptr); }
    // The query had completed an execute and was reopened.
    void restart() {
        record->m_executeCompleted = true;
        record->m_restartDone = false;
    }
    std::vector<std::string> journalOf(size_t n) {
        EXPECT_TRUE(test::waitFor([&] { return listener.journal().size() >= n; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return listener.journal();
    }

    AcceptingSession session;
    TwQuery query{&session};
    JournalListener listener;
    TwVolumeRelayClient client{nullptr};
    TwRelayOpenQuery* record = nullptr;
    std::unique_ptr<TwOpenQueryResponseHdlr> handler;
};

TEST_F(RelayOpenQueryHandler, ARestartHoldsChangesAndReplaysThemInChangeIdOrder) {
    restart();
    feed(update(u"/tw/5/c130", 130));
    feed(update(u"/tw/5/c125a", 125));
    feed(update(u"/tw/5/c127", 127));
    feed(update(u"/tw/5/c125b", 125));
    EXPECT_EQ(handler->getSavedCount(), 4u);
    EXPECT_EQ(record->m_lastChid, 130);
    // What is not a change passes at once; a count answer and unknown types are dropped.
    for (int32_t type : {5, 6, 7, 9, 8, 0, 10})
        feed(ofType(type));
    feed(ofType(TwRemoteQueryResult::UPDATES_COMPLETE));
    EXPECT_EQ(journalOf(8), (std::vector<std::string>{"acl", "reopening", "error", "fail", "/tw/5/c125a",
                                                      "/tw/5/c125b", "/tw/5/c127", "/tw/5/c130"}))
        << "ties in arrival order, and no second completion";
    EXPECT_EQ(handler->getSavedCount(), 0u);
    // Restarted: changes pass at once again.
    feed(update(u"/tw/5/later", 131));
    EXPECT_EQ(journalOf(9).back(), "/tw/5/later");
}

TEST_F(RelayOpenQueryHandler, AFirstExecuteCompletesOnceAndAClosedQueryGetsNothing) {
    feed(update(u"/tw/5/a", 3));
    feed(ofType(TwRemoteQueryResult::UPDATES_COMPLETE));
    feed(ofType(TwRemoteQueryResult::UPDATES_COMPLETE));
    EXPECT_EQ(journalOf(2), (std::vector<std::string>{"/tw/5/a", "complete"}));
    EXPECT_TRUE(record->m_executeCompleted);

    record->m_closed = true;
    feed(update(u"/tw/5/b", 4));
    feed(ofType(TwRemoteQueryResult::ERROR));
    handler->handleChannelError(1);
    EXPECT_EQ(journalOf(2).size(), 2u);
}

}  // namespace
