// Eight sessions of one remote volume share its four relay channels from eight threads while
// another thread drops the channels' connections, which reconnect by themselves: every call
// is answered exactly once, with success or the channel's failure, and the volume serves again.
// Part of the ThreadSanitizer run: the connections are freed through ACE's own reference count,
// which the connection announces to the sanitizer (TwTsanAnnotations.h).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TwDatastoreObject.h"
#include "TwDatastoreResponseListener.h"
#include "TwDatastoreSession.h"
#include "TwRelayTestSupport.h"
#include "TwRemoteVolume.h"
#include "TwServerAddress.h"
#include "TwVolumeRelayClient.h"

using namespace relaytest;

namespace {

const int kSessions = 8;
const int kChannels = 4;
const int kCallsPerSession = 60;

TwRecord objectRecord(const TwString& path) {
    TwRecord r;
    r.setObjectType(TwObjectType(u"TwDatastoreObject"), true);
    r.set("p", TwPath(path), 128);
    r.set("dn", TwString(u"doc"), 128);
    return r;
}

// Counts each call's answers by the call's number and keeps every status seen.
class AnswerCounter : public TwDatastoreResponseListener {
public:
    AnswerCounter() : TwDatastoreResponseListener(static_cast<TwThreadTaskManager*>(nullptr)) {}
    ~AnswerCounter() override { stop(); }
    void handleGetResponse(std::unique_ptr<TwRecord> record, int status) override { add(std::move(record), status); }
    void handleSaveResponse(std::unique_ptr<TwRecord> record, int status) override { add(std::move(record), status); }
    size_t answered() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_total;
    }
    std::map<int, int> statuses() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_statuses;
    }

private:
    void add(std::unique_ptr<TwRecord>, int status) {
        std::lock_guard<std::mutex> g(m_lock);
        ++m_total;
        ++m_statuses[status];
    }
    std::mutex m_lock;
    size_t m_total = 0;
    std::map<int, int> m_statuses;
};

class RemoteVolumeThreadSafety : public RelayEndpoint {
protected:
    void TearDown() override {
        if (remote)
            remote->closeChannels(true);
        remote.reset();
        RelayEndpoint::TearDown();
    }
    std::unique_ptr<nettest::TestLoginHandler> m_login;
    std::unique_ptr<TwRemoteVolume> remote;
};

TEST_F(RemoteVolumeThreadSafety, EightSessionsOverFourChannelsWithReconnects) {
    remote = std::make_unique<TwRemoteVolume>(kChannels);
    remote->setServerAddress(TwServerAddress(u"localhost", tlsEndpoint().getPort(), true));
    remote->setVolumeId(5);
    m_login = std::make_unique<nettest::TestLoginHandler>(u"ann", u"pw");
    for (int i = 0; i < kChannels; ++i)
        remote->getRelayClientAt(i)->setLoginHandler(m_login.get());
    remote->connect(true, true, 0, nullptr);
    auto allOpen = [&] {
        for (int i = 0; i < kChannels; ++i)
            if (remote->getRelayClientAt(i)->getState() != TwMessageChannel::CHANSTATE_OPEN)
                return false;
        return true;
    };
    ASSERT_TRUE(test::waitFor(allOpen));
    const TwAuthToken ann(kTwServiceLoginDomain, u"", USER_A, 0, u"127.0.0.1", u"test");

    std::vector<std::unique_ptr<AnswerCounter>> listeners;
    for (int s = 0; s < kSessions; ++s)
        listeners.push_back(std::make_unique<AnswerCounter>());
    std::atomic<int> running{kSessions};
    std::vector<std::thread> threads;
    for (int s = 0; s < kSessions; ++s) {
        threads.emplace_back([&, s] {
            TwDatastoreSession session(remote.get(), TwThreadTaskManager::instance());
            session.open(ann);
            AnswerCounter& listener = *listeners[s];
            TwPendingResponseRef hold(&listener);
            std::vector<TwRecord> records;
            records.reserve(kCallsPerSession);
            for (int i = 0; i < kCallsPerSession; ++i) {
                const TwString path =
                    u"/tw/5/s" + fromUtf8(std::to_string(s)) + u"d" + fromUtf8(std::to_string(i / 2));
                if (i % 2 == 0) {
                    records.push_back(objectRecord(path));
                    session.saveRecordAsync(records.back(), &listener, 0);
                } else {
                    session.getRecordAsync(TwPath(path), &listener);
                }
                if (i % 8 == 7)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            test::waitFor([&] { return listener.answered() == kCallsPerSession; });
            session.close();
            --running;
        });
    }
    // Drops the links under the sessions' calls, one channel after another.
    std::thread dropper([&] {
        for (int round = 0; round < 2 * kChannels && running > 0; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            std::unique_ptr<TwConnectionRef> link = remote->getRelayClientAt(round % kChannels)->getRefCountedConnection();
            if (link && *link)
                link->get()->closeWithoutRetry();
        }
    });
    for (auto& thread : threads)
        thread.join();
    dropper.join();

    for (int s = 0; s < kSessions; ++s) {
        EXPECT_EQ(listeners[s]->answered(), static_cast<size_t>(kCallsPerSession)) << "session " << s;
        for (const auto& entry : listeners[s]->statuses())
            EXPECT_TRUE(entry.first == 0 || entry.first == 1 || entry.first == 3)
                << "session " << s << " status " << entry.first;
    }
    // Nothing comes late, and every channel serves again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int s = 0; s < kSessions; ++s)
        EXPECT_EQ(listeners[s]->answered(), static_cast<size_t>(kCallsPerSession)) << "session " << s;
    ASSERT_TRUE(test::waitFor(allOpen));
    for (int i = 0; i < kChannels; ++i)
        EXPECT_EQ(remote->getRelayClientAt(i)->getResponseHandlerCount(), 0u) << "channel " << i;
    TwRecord after = objectRecord(u"/tw/5/after");
    EXPECT_EQ(remote->saveRecord(ann, after, 0), 0);
}

}  // namespace
