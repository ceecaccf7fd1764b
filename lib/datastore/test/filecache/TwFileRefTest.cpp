// File references and their listeners: adopted and owned task groups, deliveries that a
// stopped group drops (and the cache references they give back), errors, the text form and the
// task priority of deliveries.
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "TwFileCache.h"
#include "TwFileCacheManager.h"
#include "TwFileGroup.h"
#include "TwFileRef.h"
#include "TwSessionTestSupport.h"
#include "TwTaskGroup.h"
#include "TwTestSupport.h"

namespace {

std::unique_ptr<TwFileGroup> groupCopy(const char16_t* path, const char16_t* key, const char16_t* cacheName) {
    auto group = std::make_unique<TwFileGroup>();
    group->setPath(TwDsId(path));
    group->addGlobalFile(key, TwFileInfo(cacheName));
    return group;
}

class RecordingListener : public TwFileRefListener {
public:
    RecordingListener() : TwFileRefListener(sessiontest::listenerManager()) {}
    ~RecordingListener() override { stop(); }
    void handleReference(std::unique_ptr<TwFileRef> reference) override {
        references.fetch_add(1);
        reference.reset();
        delivered.set_value();
    }
    std::atomic<int> references{0};
    std::promise<void> delivered;
};

class AdoptingListener : public TwResponseListener {
public:
    explicit AdoptingListener(TwTaskGroup* group) : TwResponseListener(group, false, false) {}
};

TEST(TwFileRef, AnAdoptedGroupIsLeftToItsOwner) {
    TwTaskGroup group(true, true, sessiontest::listenerManager());
    group.start();
    {
        AdoptingListener listener(&group);
        EXPECT_EQ(listener.getTaskGroup(), &group);
        EXPECT_FALSE(listener.ownsTaskGroup());
        listener.stop();
        listener.stopNoWait();
    }
    EXPECT_TRUE(group.isStarted());
    std::promise<void> ran;
    group.execute([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    RecordingListener owned;
    EXPECT_TRUE(owned.ownsTaskGroup());
    EXPECT_TRUE(owned.getTaskGroup()->isStarted());
}

TEST(TwFileRef, DroppedDeliveriesGiveBackTheirCacheReference) {
    TwFileCache& cache = TwFileCacheManager::instance().getCache(u"small_file");
    EXPECT_EQ(&cache, &TwFileCacheManager::instance().getCache(u"small_file"));
    cache.setLimit(1000);
    const TwDsId named(u"/tw/3/named"), none(u"/tw/3/none");
    ASSERT_TRUE(cache.insertReferenced(named, u"!3_7", u"file:///nowhere/a", u"", 10, 1));
    ASSERT_TRUE(cache.insertReferenced(none, u"!3_8", u"file:///nowhere/b", u"", 20, 1));
    EXPECT_EQ(cache.releaseFile(named, u"!3_7"), TwFileCache::REFERENCED);

    RecordingListener listener;
    std::promise<void> stopped;
    listener.getTaskGroup()->execute([&] {
        // Queued behind this task, both deliveries are dropped when the group stops.
        listener.postReference(std::make_unique<TwFileRef>(groupCopy(u"/tw/3/named", u"!3_7", u"small_file"), u"!3_7"));
        listener.postReference(std::make_unique<TwFileRef>(groupCopy(u"/tw/3/none", u"!3_8", u"Cache None"), u"!3_8"));
        listener.stopNoWait();
        stopped.set_value();
    });
    ASSERT_EQ(stopped.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    listener.stop();
    EXPECT_EQ(listener.references.load(), 0);
    // The named cache's reference came back; the version outside the caches gave nothing.
    EXPECT_EQ(cache.releaseFile(named, u"!3_7"), TwFileCache::RELEASED);
    EXPECT_EQ(cache.releaseFile(none, u"!3_8"), TwFileCache::REFERENCED);
    ASSERT_TRUE(cache.removeReference(none, u"!3_8"));
    EXPECT_EQ(cache.releaseFile(none, u"!3_8"), TwFileCache::RELEASED);
}

TEST(TwFileRef, TextFormAndReleaseHappenOnce) {
    TwFileCache& cache = TwFileCacheManager::instance().getCache(u"small_file");
    cache.setLimit(1000);
    const TwDsId path(u"/tw/3/text");
    ASSERT_TRUE(cache.insertReferenced(path, u"!3_7", u"file:///nowhere/t", u"", 1, 2));
    TwFileRef ref(groupCopy(u"/tw/3/text", u"!3_7", u"small_file"), u"!3_7");
    std::basic_ostringstream<char16_t> text;
    text << ref;
    EXPECT_EQ(text.str(), u"Key: !3_7Valid: Yes");
    EXPECT_EQ(ref.getFileInfo(), ref.getFileGroup()->getFileInfo(u"!3_7"));
    EXPECT_EQ(TwString(ref.getFileInfoKey()), u"!3_7");
    ref.release();
    ref.release();
    std::ostringstream narrow;
    narrow << ref;
    EXPECT_EQ(narrow.str(), "Key: !3_7Valid: No");
    // One of the two references went back, not both.
    EXPECT_EQ(cache.releaseFile(path, u"!3_7"), TwFileCache::REFERENCED);
    ASSERT_TRUE(cache.removeReference(path, u"!3_7"));

    // A version missing from the copy keeps the reference held and gives nothing back.
    TwFileRef missing(groupCopy(u"/tw/3/text", u"!3_1", u"small_file"), u"!3_9");
    missing.release();
    EXPECT_TRUE(missing.isHeld());
}

class ErrorListener : public TwFileRefListener {
public:
    explicit ErrorListener(bool record) : TwFileRefListener(sessiontest::listenerManager()), m_record(record) {}
    ~ErrorListener() override { stop(); }
    void handleReference(std::unique_ptr<TwFileRef>) override {}
    void handleError(std::unique_ptr<TwFileGroup> group, const TwString& key) override {
        if (m_record) {
            errors.fetch_add(1);
            lastKey = key;
            lastPath = group->getPath();
        }
        TwFileRefListener::handleError(std::move(group), key);
    }
    bool m_record;
    std::atomic<int> errors{0};
    TwString lastKey;
    TwDsId lastPath;
};

// Its destructor tells the test that the group was deleted.
class TracedGroup : public TwFileGroup {
public:
    explicit TracedGroup(std::atomic<bool>& gone) : m_gone(gone) { setPath(TwDsId(u"/tw/3/err")); }
    ~TracedGroup() override { m_gone = true; }

private:
    std::atomic<bool>& m_gone;
};

TEST(TwFileRef, ErrorsNeedAGroupAndTheBaseDeletesIt) {
    ErrorListener listener(true);
    listener.postError(nullptr, u"!3_1");
    std::atomic<bool> gone{false};
    listener.postError(std::make_unique<TracedGroup>(gone), u"!3_2");
    listener.getTaskGroup()->waitForAllTasks();
    EXPECT_EQ(listener.errors.load(), 1);
    EXPECT_EQ(listener.lastKey, u"!3_2");
    EXPECT_EQ(listener.lastPath, TwDsId(u"/tw/3/err"));
    EXPECT_TRUE(gone.load());

    // A task without a group calls nothing.
    TwHandleErrorTask empty(&listener, nullptr, u"!3_3");
    empty.execute();
    EXPECT_EQ(listener.errors.load(), 1);
}

TEST(TwFileRef, DeliveriesCarryTheListenersPriority) {
    ErrorListener listener(false);
    EXPECT_EQ(listener.getTaskPriority(), 0);
    listener.setTaskPriority(2);
    TwHandleFileRefTask reference(&listener, std::make_unique<TwFileRef>(groupCopy(u"/tw/3/p", u"!3_1", u"Cache None"),
                                                                          u"!3_1"));
    TwHandleErrorTask error(&listener, groupCopy(u"/tw/3/p", u"!3_1", u"Cache None"), u"!3_1");
    EXPECT_EQ(reference.getPriority(), 2);
    EXPECT_EQ(error.getPriority(), 2);
    EXPECT_EQ(reference.getManager(), listener.getTaskGroup()->getTaskManager());
}

}  // namespace
