#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "TwConfig.h"
#include "TwPlatformEvent.h"
#include "TwTimeValue.h"

namespace {

// Records "<listener>:<event type>/<priority>" for every delivery and may act during one.
class Recorder : public TwPlatformEventListener {
public:
    Recorder(std::vector<std::string>& log, const char* name) : m_log(log), m_name(name) {}
    void handleEvent(const TwPlatformEvent* event, int32_t priority) override {
        m_log.push_back(m_name + ":" + toUtf8(event->type) + "/" + std::to_string(priority));
        if (onEvent)
            onEvent(event);
    }
    std::function<void(const TwPlatformEvent*)> onEvent;

private:
    std::vector<std::string>& m_log;
    std::string m_name;
};

using Log = std::vector<std::string>;

TEST(TwPlatformEventManager, DeliversToEveryRegistrationInOrder) {
    test::LogCapture capture("framework.event_manager", TW_LEVEL_DEBUG2);
    TwPlatformEventManager mgr;
    mgr.postEvent(std::make_unique<TwSyncEvent>(), 2);  // nobody listens: simply destroyed
    Log log;
    Recorder a(log, "a"), b(log, "b");
    mgr.addListener(&a);
    mgr.addListener(&b);
    mgr.addListener(&a);
    mgr.postEvent(std::make_unique<TwFileSystemScanEvent>(u"/x"), 2);
    EXPECT_EQ(log, (Log{"a:fs_scan/2", "b:fs_scan/2", "a:fs_scan/2"}));

    log.clear();
    mgr.removeListener(&a);  // one registration at a time, the first one
    mgr.postEvent(std::make_unique<TwNetworkEvent>(TwAuthToken(), 10, true), -1);
    EXPECT_EQ(log, (Log{"b:network/-1", "a:network/-1"}));

    Recorder stranger(log, "s");
    mgr.removeListener(&stranger);
    EXPECT_TRUE(capture.contains("removeListener: listener not found"));
    EXPECT_EQ(mgr.getListenerCount(), 2u);
}

// The manager reads nothing of its configuration element and delivers in every lifecycle state.
TEST(TwPlatformEventManager, ConfigurationAndLifecycleChangeNothing) {
    TwPlatformEventManager mgr;
    EXPECT_TRUE(TwConfigManager::instance().isRegistered(&mgr));
    EXPECT_EQ(mgr.getName(), u"TwPlatformEventManager");
    Log log;
    Recorder a(log, "a");
    mgr.addListener(&a);
    test::configureFrom(mgr, u"<config><events anything='at all'><event/></events></config>");
    test::configureFrom(mgr, u"<config/>");
    TwLifecycleListener& component = mgr;
    component.initialize();
    mgr.postEvent(std::make_unique<TwPrioritySyncEvent>(5000), 0);
    component.start();
    component.stop();
    mgr.postEvent(std::make_unique<TwPrioritySyncEvent>(4000), 0);
    EXPECT_EQ(log, (Log{"a:priority_sync/0", "a:priority_sync/0"}));
}

TEST(TwPlatformEventManager, NestedPostsAndAThrowingHandler) {
    TwPlatformEventManager mgr;
    Log log;
    Recorder a(log, "a"), b(log, "b");
    a.onEvent = [&](const TwPlatformEvent* e) {
        if (e->type == u"fs_scan")
            mgr.postEvent(std::make_unique<TwFileSystemWatchEvent>(), 0);
    };
    mgr.addListener(&a);
    mgr.addListener(&b);
    mgr.postEvent(std::make_unique<TwFileSystemScanEvent>(), 2);
    // The inner event reaches the whole list before the outer one goes on.
    EXPECT_EQ(log, (Log{"a:fs_scan/2", "a:fs_watch/0", "b:fs_watch/0", "b:fs_scan/2"}));

    log.clear();
    a.onEvent = [](const TwPlatformEvent*) { throw TwIoException(u"listener failed"); };
    EXPECT_THROW(mgr.postEvent(std::make_unique<TwPrioritySyncEvent>(5000), 0), TwIoException);
    EXPECT_EQ(log, (Log{"a:priority_sync/0"}));
    // The lock is free again: another thread can post.
    a.onEvent = nullptr;
    std::thread other([&] { mgr.postEvent(std::make_unique<TwPrioritySyncEvent>(4000), 0); });
    other.join();
    EXPECT_EQ(log.size(), 3u);
}

TEST(TwPlatformEventManager, ListenersMayChangeTheListDuringDelivery) {
    TwPlatformEventManager mgr;
    Log log;
    auto a = std::make_unique<Recorder>(log, "a");
    auto b = std::make_unique<Recorder>(log, "b");
    auto c = std::make_unique<Recorder>(log, "c");
    Recorder added(log, "added");
    // a removes itself, deletes b before b's turn, and adds a new listener.
    a->onEvent = [&](const TwPlatformEvent*) {
        mgr.removeListener(a.get());
        mgr.removeListener(b.get());
        b.reset();
        mgr.addListener(&added);
    };
    mgr.addListener(a.get());
    mgr.addListener(b.get());
    mgr.addListener(c.get());
    mgr.postEvent(std::make_unique<TwSyncEvent>(), 2);
    EXPECT_EQ(log, (Log{"a:sync/2", "c:sync/2"}));
    log.clear();
    mgr.postEvent(std::make_unique<TwSyncEvent>(), 2);
    EXPECT_EQ(log, (Log{"c:sync/2", "added:sync/2"}));
}

TEST(TwPlatformEventManagerThreadSafety, ConcurrentPostsAreNotInterleaved) {
    TwPlatformEventManager mgr;
    // Two listeners note the event's sender; a delivery of one event must reach both before
    // the other thread's event reaches either.
    std::vector<std::string> seen;
    struct Noter : TwPlatformEventListener {
        std::vector<std::string>* seen;
        void handleEvent(const TwPlatformEvent* e, int32_t) override {
            seen->push_back(toUtf8(static_cast<const TwFileSystemScanEvent*>(e)->path));
        }
    } first, second;
    first.seen = second.seen = &seen;
    mgr.addListener(&first);
    mgr.addListener(&second);
    auto poster = [&](const char16_t* who) {
        for (int i = 0; i < 200; ++i)
            mgr.postEvent(std::make_unique<TwFileSystemScanEvent>(who), 2);
    };
    std::thread t1(poster, u"one"), t2(poster, u"two");
    t1.join();
    t2.join();
    ASSERT_EQ(seen.size(), 800u);
    for (size_t i = 0; i < seen.size(); i += 2)
        EXPECT_EQ(seen[i], seen[i + 1]) << i;
}

TEST(TwPlatformEvent, EventValues) {
    TwSyncEvent sync;
    EXPECT_EQ(sync.type, u"sync");
    EXPECT_FALSE(sync.status.connected);
    EXPECT_EQ(sync.status.completedUploads, 0u);
    EXPECT_EQ(sync.status.statusCode, 0);

    TwAuthToken token;
    token.userId = 7;
    int64_t before = TwTimeValue::now().sec;
    TwLoginEvent login(token, u"bob", 3);
    EXPECT_EQ(login.type, u"login");
    EXPECT_EQ(login.token.userId, 7u);
    EXPECT_EQ(login.token.domain, u"(local)");
    EXPECT_GE(static_cast<int64_t>(login.time), before);
    EXPECT_LE(static_cast<int64_t>(login.time), TwTimeValue::now().sec);
    TwLoginEvent copy = login;
    EXPECT_EQ(copy.userName, u"bob");
    EXPECT_EQ(copy.authStatus, 3);

    TwBucketSyncEvent bucket(12, false, true, true);
    EXPECT_EQ(bucket.type, u"bucket_sync");
    EXPECT_TRUE(bucket.initialDownloadsComplete);
    EXPECT_TRUE(TwPlatformEvent().type.empty());
}

}  // namespace
