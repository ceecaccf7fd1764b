// A hundred threads ask the file cache manager for references and drop them, reprioritise and
// cancel downloads, while an event listener reads isActive and the cleaner runs: every count
// returns to 0, the cache's totals match its entries, and nothing waits for ever.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "TwFileCacheManagerTestSupport.h"

namespace {

using cmtest::ManagerFixture;
using cmtest::RefListener;
using cmtest::Version;

// Reads isActive inside the event manager's delivery, which holds the event manager's lock:
// waiting for the manager's lock here would deadlock with a poster holding it.
class ActivityReader : public TwPlatformEventListener {
public:
    explicit ActivityReader(TwFileCacheManager& manager) : m_manager(manager) {
        TwPlatformEventManager::instance().addListener(this);
    }
    ~ActivityReader() override { TwPlatformEventManager::instance().removeListener(this); }
    void handleEvent(const TwPlatformEvent*, int32_t) override {
        m_manager.isActive();
        reads.fetch_add(1);
    }
    std::atomic<int> reads{0};

private:
    TwFileCacheManager& m_manager;
};

TEST(TwFileCacheManagerThreadSafety, HundredThreadsLeaveNoCountBehind) {
    ManagerFixture f;
    twtest::MessageCapture quiet("datastore.file.cache_manager", TW_LEVEL_NONE);
    twtest::MessageCapture quietCache("datastore.file.cache", TW_LEVEL_NONE);
    TwFileCacheManager& m = f.start(1 << 20);
    m.setMaxConcurrentDownloads(2);
    const int kGroups = 4;
    for (int g = 0; g < kGroups; ++g) {
        const std::string name = "c" + std::to_string(g);
        const TwString key = f.file("small_file/tw/3/" + name + ".!3_1", 100);
        f.save(name, {Version{true, true, 100, u"small_file", key}});
        m.getCache(u"small_file").insertUnReferenced(f.path(name), u"!3_1", key, u"", 100);
        f.save("r" + std::to_string(g), {Version()});
    }
    ActivityReader reader(m);
    std::vector<std::unique_ptr<RefListener>> listeners;
    for (int t = 0; t < 100; ++t)
        listeners.push_back(std::make_unique<RefListener>());
    std::vector<std::thread> threads;
    for (int t = 0; t < 100; ++t) {
        threads.emplace_back([&, t] {
            RefListener& listener = *listeners[t];
            for (int i = 0; i < 6; ++i) {
                const int g = (t + i) % kGroups;
                const TwDsId cached = f.path("c" + std::to_string(g));
                const TwDsId remote = f.path("r" + std::to_string(g));
                switch ((t + i) % 5) {
                case 0:
                    m.getFileReference(cached, u"!3_1", &listener, u"small_file", cmtest::kLow, false, nullptr, false);
                    break;
                case 1:
                    if (m.getFileReference(remote, u"!3_1", &listener, u"small_file", (t % 2) ? cmtest::kHigh : cmtest::kLow,
                                           false, nullptr, false))
                        m.cancelFileRefListener(remote, u"!3_1", &listener);
                    break;
                case 2:
                    if (m.getFileReference(remote, u"!3_1", &listener, u"small_file", cmtest::kLow, false, nullptr,
                                           false)) {
                        m.reprioritizeDownload(remote, u"!3_1", (i % 2) ? cmtest::kMax : cmtest::kHigh);
                        m.cancelFileRefListener(remote, u"!3_1", &listener);
                    }
                    break;
                case 3: {
                    std::unique_ptr<TwFileRef> ref;
                    bool counted = false;
                    m.getCachedFileReference(ref, cached, u"!3_1", counted);
                    break;
                }
                default:
                    m.cacheCleanup();
                }
                listener.dropAll();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    for (auto& listener : listeners) {
        listener->getTaskGroup()->waitForAllTasks();
        listener->dropAll();
    }
    EXPECT_GT(reader.reads.load(), 0);
    const std::string status = f.status();
    EXPECT_NE(status.find("listeners_number=\"0\""), std::string::npos) << status;
    EXPECT_EQ(status.find("refcount"), std::string::npos) << status;
    EXPECT_EQ(status.find("<download "), std::string::npos) << status;
    f.expectBalanced();
    EXPECT_FALSE(m.isActive());
}

// Four channel threads complete and fail the running downloads while readers ask, cancel and
// reprioritise, failed resumable downloads wait for their retry tasks, and both standing
// queries see the saves.
TEST(TwFileCacheManagerThreadSafety, OutcomesOnFourThreadsBesideReaders) {
    ManagerFixture f;
    twtest::MessageCapture quiet("datastore.file.cache_manager", TW_LEVEL_NONE);
    twtest::MessageCapture quietCache("datastore.file.cache", TW_LEVEL_NONE);
    TwFileCacheManager& m = f.start(1 << 20);
    m.setMaxConcurrentDownloads(3);
    const int kGroups = 6;
    for (int g = 0; g < kGroups; ++g)
        f.save("r" + std::to_string(g), {Version{true, false, 100, u"Cache None", u"", false, g % 2 == 0}});
    ActivityReader reader(m);
    std::atomic<bool> done{false};
    std::vector<std::thread> channels;
    for (int c = 0; c < 4; ++c) {
        channels.emplace_back([&, c] {
            TwDatastoreSession session(f.volume.get(), TwThreadTaskManager::instance());
            session.open(sessiontest::superToken());
            for (int round = 0; !done.load() && round < 400; ++round) {
                const int g = (c + round) % kGroups;
                const TwDsId path = f.path("r" + std::to_string(g));
                std::unique_ptr<TwFileGroup> group;
                if (round % 3 == 0) {
                    if (cmtest::writeDownloaded(session, path, u"!3_1", std::string(100, 'd'), group))
                        m.notifyDownloadComplete(std::move(group), u"!3_1");
                } else if (cmtest::writeDownloaded(session, path, u"!3_1", "part", group, false)) {
                    m.notifyDownloadFailed(path, u"!3_1", false, 8);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    std::vector<std::unique_ptr<RefListener>> listeners;
    for (int t = 0; t < 16; ++t)
        listeners.push_back(std::make_unique<RefListener>());
    std::vector<std::thread> readers;
    for (int t = 0; t < 16; ++t) {
        readers.emplace_back([&, t] {
            RefListener& listener = *listeners[t];
            for (int i = 0; i < 12; ++i) {
                const TwDsId path = f.path("r" + std::to_string((t + i) % kGroups));
                if (m.getFileReference(path, u"!3_1", &listener, u"small_file", cmtest::kLow, true, nullptr, i % 4 == 0)) {
                    if (i % 3 == 1)
                        m.reprioritizeDownload(path, u"!3_1", cmtest::kHigh);
                    if (i % 2 == 0)
                        m.cancelFileRefListener(path, u"!3_1", &listener);
                }
                std::unique_ptr<TwFileRef> ref;
                bool counted = false;
                m.getCachedFileReference(ref, path, u"!3_1", counted);
                listener.dropAll();
            }
        });
    }
    for (auto& t : readers)
        t.join();
    done = true;
    for (auto& t : channels)
        t.join();
    for (int g = 0; g < kGroups; ++g)
        for (auto& listener : listeners)
            m.cancelFileRefListener(f.path("r" + std::to_string(g)), u"!3_1", listener.get());
    for (auto& listener : listeners) {
        listener->getTaskGroup()->waitForAllTasks();
        listener->dropAll();
    }
    m.getResumedDownloadListener()->getTaskGroup()->waitForAllTasks();
    EXPECT_GT(reader.reads.load(), 0);
    ASSERT_TRUE(test::waitFor([&] { return f.status().find("refcount") == std::string::npos; })) << f.status();
    f.expectBalanced();
}

}  // namespace
