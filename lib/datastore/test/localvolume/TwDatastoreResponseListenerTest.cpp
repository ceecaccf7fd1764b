// The datastore response listener: posts become tasks on the listener's group, held back until
// the issuer lets go, delivered in order, with the record-level defaults making the objects.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "TwDatastoreCounter.h"
#include "TwDatastoreResponseListener.h"
#include "TwLocalVolumeTestSupport.h"
#include "TwTaskGroup.h"
#include "TwTestVolume.h"

namespace {

class Keeping : public TwDatastoreResponseListener {
public:
    using TwDatastoreResponseListener::TwDatastoreResponseListener;
    void handleGetObjectResponse(std::unique_ptr<TwDatastoreObject> object, int status) override {
        add("get " + describe(object.get()) + " " + std::to_string(status));
    }
    void handleSaveObjectResponse(std::unique_ptr<TwDatastoreObject> object, int status) override {
        add("save " + describe(object.get()) + " " + std::to_string(status));
    }
    void handleIncrResponse(std::unique_ptr<TwDatastoreObject> counter, int status) override {
        auto* c = dynamic_cast<TwDatastoreCounter*>(counter.get());
        add("incr " + (c ? std::to_string(c->getValue()) : std::string("null")) + " " + std::to_string(status));
    }
    void handleBucketChidResponse(uint32_t bucket, int64_t chid) override {
        add("chid " + std::to_string(bucket) + " " + std::to_string(chid));
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_events;
    }
    bool waitFor(size_t n) {
        return test::waitFor([&] { return events().size() >= n; });
    }

private:
    static std::string describe(const TwDatastoreObject* o) {
        return o ? toUtf8(o->getPath().getText()) : std::string("null");
    }
    void add(const std::string& e) {
        std::lock_guard<std::mutex> g(m_lock);
        m_events.push_back(e);
    }
    std::mutex m_lock;
    std::vector<std::string> m_events;
};

struct Worker {
    Worker() : manager(u"lvtest responses") {
        manager.setNumThreads(2);
        manager.start();
    }
    TwThreadTaskManager manager;
};

TEST(TwDatastoreResponseListener, ResponsesWaitForTheIssuerAndArriveInOrder) {
    Worker w;
    Keeping listener(&w.manager);
    {
        TwPendingResponseRef hold(&listener);
        listener.postGetResponse(std::make_unique<TwRecord>(lvtest::record(u"/tw/5/a")), 0);
        listener.postSaveResponse(std::make_unique<TwRecord>(lvtest::record(u"/tw/5/b")), 3);
        auto counter = std::make_unique<TwDatastoreCounter>();
        counter->setValue(41);
        listener.postIncrResponse(std::move(counter), 0);
        listener.postBucketChidResponse(12, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(listener.events().empty());
    }
    ASSERT_TRUE(listener.waitFor(4));
    EXPECT_EQ((std::vector<std::string>{"get /tw/5/a 0", "save null 3", "incr 41 0", "chid 12 0"}), listener.events());
    // The gate stays open for later requests.
    listener.postGetResponse(nullptr, 0);
    ASSERT_TRUE(listener.waitFor(5));
    EXPECT_EQ("get null 0", listener.events().back());
}

TEST(TwDatastoreResponseListener, OnAGroupThatDoesNotOwnItsTasksEachResponseIsFreedAfterItRan) {
    Worker w;
    TwTaskGroup group(false, true, &w.manager);
    group.start();
    Keeping listener(&group);
    TwPendingResponseRef(&listener).release();
    for (int i = 0; i < 3; ++i)
        listener.postGetResponse(std::make_unique<TwRecord>(lvtest::record(u"/tw/5/a")), 0);
    ASSERT_TRUE(listener.waitFor(3));
    group.waitForAllTasks();
}

// A listener withdraws its request from the volume it was handed to while that volume lives,
// and never reaches a volume destroyed before it (AddressSanitizer would report the call).
TEST(TwDatastoreResponseListener, ALiveVolumeIsAskedToDropTheListenerAndAGoneOneIsNot) {
    struct Withdrawing : twtest::TestVolume {
        void removeDsResponseListener(TwDatastoreResponseListener*) override { ++withdrawn; }
        int withdrawn = 0;
    };
    Worker w;
    Withdrawing live;
    {
        Keeping listener(&w.manager);
        listener.setVolume(&live);
    }
    EXPECT_EQ(live.withdrawn, 1);
    {
        Keeping listener(&w.manager);
        auto gone = std::make_unique<Withdrawing>();
        listener.setVolume(gone.get());
        gone.reset();
    }
}

}  // namespace
