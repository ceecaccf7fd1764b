// How downloads end: completions answer every waiting reader with a counted reference,
// failures answer them with errors and retry resumable downloads with growing delays, obsolete
// versions lose their partial file; no slot or reservation is ever left behind.
#include <gtest/gtest.h>

#include "TwCacheLimit.h"
#include "TwClientFileTransferFailureReporter.h"
#include "TwFileCacheManagerTestSupport.h"

namespace {

using cmtest::kHigh;
using cmtest::kLow;
using cmtest::ManagerFixture;
using cmtest::RefListener;
using cmtest::TestDownloader;
using cmtest::Version;

size_t kindCount(const std::vector<TwFileTransferStatusEvent>& all, uint32_t kind) {
    size_t n = 0;
    for (const auto& e : all)
        n += e.status == kind;
    return n;
}

// Runs the report on a thread of its own, as the file channel does.
template <class F>
void fromChannel(F&& report) {
    std::thread channel(std::forward<F>(report));
    channel.join();
}

TEST(TwFileCacheManagerDownload, TheRoadEndsWithACountedReferenceOnTheListenersGroup) {
    ManagerFixture f;
    TwFileCacheManager& m = f.start();
    TestDownloader downloader(*f.session, m);
    f.save("doc", {Version{true, false, 100}});
    RefListener listener;
    ASSERT_TRUE(m.getFileReference(f.path("doc"), u"!3_1", &listener, u"small_file", kHigh, true, nullptr, false));
    ASSERT_TRUE(test::waitFor([&] { return listener.refCount() == 1; }));
    EXPECT_TRUE(listener.onOwnGroup);
    const TwFileInfo done = f.info("doc");
    EXPECT_FALSE(done.isDownloadRequested());
    EXPECT_FALSE(done.isResumableDownloadRequested());
    EXPECT_NE(f.status().find("refcount=\"1\""), std::string::npos);
    listener.dropAll();
    EXPECT_EQ(f.status().find("refcount"), std::string::npos);
    EXPECT_TRUE(m.getCache(u"small_file").isCached(f.path("doc"), u"!3_1"));
    EXPECT_FALSE(m.isActive());
    f.expectBalanced();
}

TEST(TwFileCacheManagerDownload, ACompletionAnswersEveryListenerAndTheCacheCountsEach) {
    ManagerFixture f;
    TwFileCacheManager& m = f.start();
    f.save("doc", {Version{true, false, 100}});
    f.save("loose", {Version{true, false, 100}});
    RefListener a, b, c, none;
    for (RefListener* l : {&a, &b, &c})
        ASSERT_TRUE(m.getFileReference(f.path("doc"), u"!3_1", l, u"small_file", kLow, false, nullptr, false));
    std::unique_ptr<TwFileGroup> saved;
    ASSERT_TRUE(cmtest::writeDownloaded(*f.session, f.path("doc"), u"!3_1", std::string(100, 'd'), saved));
    f.events.take();
    fromChannel([&] { m.notifyDownloadComplete(std::move(saved), u"!3_1"); });
    ASSERT_TRUE(test::waitFor([&] { return a.refCount() + b.refCount() + c.refCount() == 3; }));
    EXPECT_EQ(kindCount(f.events.take(), TwFileTransferStatusEvent::REMOVE_DOWNLOAD_INFO), 1u);
    EXPECT_NE(f.status().find("refcount=\"3\""), std::string::npos);
    for (RefListener* l : {&a, &b, &c})
        l->dropAll();
    EXPECT_EQ(f.status().find("refcount"), std::string::npos);

    // Into "Cache None": a reference, and no cache hears of it.
    ASSERT_TRUE(m.getFileReference(f.path("loose"), u"!3_1", &none, u"Cache None", kLow, false, nullptr, false));
    ASSERT_TRUE(cmtest::writeDownloaded(*f.session, f.path("loose"), u"!3_1", "x", saved));
    fromChannel([&] { m.notifyDownloadComplete(std::move(saved), u"!3_1"); });
    ASSERT_TRUE(test::waitFor([&] { return none.refCount() == 1; }));
    EXPECT_EQ(f.status().find("/tw/3/loose"), std::string::npos);
    f.expectBalanced();
}

TEST(TwFileCacheManagerDownload, FailuresClearOrKeepTheirMarksAndRetryWithGrowingDelays) {
    ManagerFixture f;
    TwFileCacheManager& m = f.start();
    f.save("fatal", {Version{true, false, 100}});
    f.save("passing", {Version{true, false, 100}});
    RefListener listener;
    ASSERT_TRUE(m.getFileReference(f.path("fatal"), u"!3_1", &listener, u"small_file", kLow, true, nullptr, false));
    std::unique_ptr<TwFileGroup> partial;
    ASSERT_TRUE(cmtest::writeDownloaded(*f.session, f.path("fatal"), u"!3_1", "part", partial, false));
    const TwString fatalKey = partial->getFileInfo(u"!3_1")->getStorageKey();
    fromChannel([&] { m.notifyDownloadFailed(std::move(partial), u"!3_1", true, 5); });
    const TwFileInfo cleared = f.info("fatal");
    EXPECT_FALSE(cleared.isResumableDownloadRequested());
    EXPECT_TRUE(cleared.getStorageKey().empty());
    EXPECT_EQ(cleared.getLocalSize(), 0);
    EXPECT_FALSE(std::ifstream(toUtf8(fatalKey.substr(7))).good());
    ASSERT_TRUE(test::waitFor([&] { return listener.errorCount() == 1; }));

    // A closed connection on a resumable download: the partial file and the mark stay, and a
    // retry is due 4 s later.
    ASSERT_TRUE(m.getFileReference(f.path("passing"), u"!3_1", &listener, u"small_file", kLow, true, nullptr, false));
    ASSERT_TRUE(cmtest::writeDownloaded(*f.session, f.path("passing"), u"!3_1", "part", partial, false));
    const TwString passingKey = partial->getFileInfo(u"!3_1")->getStorageKey();
    partial.reset();
    const TwTimeValue before = TwTimeValue::now();
    twtest::MessageCapture log("datastore.file.cache_manager", TW_LEVEL_DEBUG2);
    fromChannel([&] { m.notifyDownloadFailed(f.path("passing"), u"!3_1", false, 8); });
    TwTimeValue due;
    ASSERT_TRUE(m.getRetryDueTime(f.path("passing"), u"!3_1", due));
    EXPECT_GE((due - before).toMillis(), 4000);
    EXPECT_LE((due - TwTimeValue::now()).toMillis(), 4000);
    EXPECT_TRUE(f.info("passing").isResumableDownloadRequested());
    EXPECT_EQ(f.info("passing").getStorageKey(), passingKey);
    EXPECT_TRUE(std::ifstream(toUtf8(passingKey.substr(7))).good());
    // Every further failure while the task is pending raises the count and the next delay.
    for (int n = 2; n <= 13; ++n)
        m.notifyDownloadFailed(f.path("passing"), u"!3_1", false, 8);
    EXPECT_EQ(m.getDownloadRetryCount(f.path("passing"), u"!3_1"), 13);
    const int64_t delays[] = {4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 7200, 7200};
    for (int n = 1; n <= 13; ++n)
        EXPECT_TRUE(sessiontest::logged(log, "scheduling retry in " + std::to_string(delays[n - 1]) +
                                                 " seconds, after " + std::to_string(n) + " failure(s)"))
            << n;
    EXPECT_TRUE(sessiontest::logged(log, "Retry task already pending for /tw/3/passing/!3_1 skipping adding a new task"));
    EXPECT_NE(f.status().find("<file path=\"/tw/3/passing/!3_1\" trycount=\"13\""), std::string::npos);

    // While it waits, a request joins the retry listeners and a cached reference is refused.
    RefListener waiting;
    ASSERT_TRUE(m.getFileReference(f.path("passing"), u"!3_1", &waiting, u"small_file", kLow, true, nullptr, false));
    EXPECT_TRUE(m.getWaitingListeners(f.path("passing"), u"!3_1").empty());
    std::unique_ptr<TwFileRef> ref;
    bool counted = false;
    EXPECT_FALSE(m.getCachedFileReference(ref, f.path("passing"), u"!3_1", counted));

    // The retry runs now; its completion resets the count and answers the retry listener.
    TestDownloader downloader(*f.session, m);
    m.retryDownload(f.path("passing"), u"!3_1", m.getResumedDownloadListener(), u"small_file", 0, true, nullptr, true);
    ASSERT_TRUE(test::waitFor([&] { return waiting.refCount() == 1; }));
    EXPECT_EQ(m.getDownloadRetryCount(f.path("passing"), u"!3_1"), 0);
    waiting.dropAll();
    ASSERT_TRUE(test::waitFor([&] { return f.status().find("refcount") == std::string::npos; }));
    f.expectBalanced();
}

TEST(TwFileCacheManagerDownload, AnObsoleteVersionLosesItsFileAndItsListenersHearOfIt) {
    ManagerFixture f;
    TwFileCacheManager& m = f.start();
    f.save("doc", {Version{true, false, 100}});
    RefListener listener;
    ASSERT_TRUE(m.getFileReference(f.path("doc"), u"!3_1", &listener, u"small_file", kLow, false, nullptr, false));
    std::unique_ptr<TwFileGroup> group;
    ASSERT_TRUE(cmtest::writeDownloaded(*f.session, f.path("doc"), u"!3_1", "data", group, false));
    const TwFileInfo version = *group->getFileInfo(u"!3_1");
    fromChannel([&] { m.notifyDownloadVersionObsolete(std::move(group), u"!3_1", version); });
    ASSERT_TRUE(test::waitFor([&] { return listener.errorCount() == 1; }));
    EXPECT_FALSE(std::ifstream(toUtf8(version.getStorageKey().substr(7))).good());
    EXPECT_FALSE(m.isActive());
    f.expectBalanced();
}

// A completion whose save fails, a completion of a file already in its cache and a failure by
// path whose group cannot be read each free the slot and the room and answer the readers; the
// next queued download then starts.
TEST(TwFileCacheManagerDownload, NoOutcomeLeavesASlotOrAReservationBehind) {
    ManagerFixture f;
    TwFileCacheManager& m = f.start();
    f.save("next", {Version()});
    struct Case {
        const char* name;
        bool answeredWithReference;
    } cases[] = {{"savefails", false}, {"cached", true}, {"unreadable", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.save(c.name, {Version{true, false, 100}});
        RefListener listener;
        ASSERT_TRUE(m.getFileReference(f.path(c.name), u"!3_1", &listener, u"small_file", kHigh, false, nullptr, false));
        RefListener next;
        ASSERT_TRUE(m.getFileReference(f.path("next"), u"!3_1", &next, u"small_file", kLow, false, nullptr, false));
        ASSERT_TRUE(f.info(c.name).isDownloadRequested());
        std::unique_ptr<TwFileGroup> saved;
        ASSERT_TRUE(cmtest::writeDownloaded(*f.session, f.path(c.name), u"!3_1", std::string(100, 'd'), saved));
        const std::string which = c.name;
        if (which == "savefails") {
            f.db->failWrites(4);
            fromChannel([&] { m.notifyDownloadComplete(std::move(saved), u"!3_1"); });
            f.db->failWrites(0);
        } else if (which == "cached") {
            const TwFileInfo* info = saved->getFileInfo(u"!3_1");
            m.getCache(u"small_file").insertUnReferenced(f.path(c.name), u"!3_1", info->getStorageKey(), u"", 100);
            fromChannel([&] { m.notifyDownloadComplete(std::move(saved), u"!3_1"); });
        } else {
            ASSERT_EQ(f.session->removeRecord(f.path(c.name), 0, 0), 0);
            fromChannel([&] { m.notifyDownloadFailed(f.path(c.name), u"!3_1", false, 0); });
        }
        ASSERT_TRUE(test::waitFor([&] { return listener.refCount() + listener.errorCount() == 1; }));
        EXPECT_EQ(listener.refCount(), c.answeredWithReference ? 1u : 0u);
        listener.dropAll();
        // The slot is free: "next" runs (its request may have been dropped while the volume
        // failed; asked again, it starts).
        m.cancelFileRefListener(f.path("next"), u"!3_1", &next);
        RefListener again;
        ASSERT_TRUE(m.getFileReference(f.path("next"), u"!3_1", &again, u"small_file", kLow, false, nullptr, false));
        EXPECT_TRUE(f.info("next").isDownloadRequested());
        m.cancelFileRefListener(f.path("next"), u"!3_1", &again);
        EXPECT_FALSE(m.isActive());
        f.expectBalanced();
        EXPECT_EQ(f.status().find("<reserve"), std::string::npos) << f.status();
    }
}

TEST(TwFileCacheManagerDownload, WhileDisabledACompletionOnlyLogs) {
    ManagerFixture f;
    TwFileCacheManager m(f.volume.get());
    f.save("doc", {Version{true, false, 100, u"small_file", u"", true}});
    std::unique_ptr<TwFileGroup> group = f.load("doc");
    twtest::MessageCapture log("datastore.file.cache_manager", TW_LEVEL_DEBUG2);
    m.notifyDownloadComplete(std::move(group), u"!3_1");
    EXPECT_TRUE(sessiontest::logged(log, "notifyDownloadComplete: /tw/3/doc:!3_1"));
    EXPECT_TRUE(f.info("doc").isDownloadRequested());
}

}  // namespace

namespace {

TEST(TwFileCacheManagerDownload, StartClearsStaleMarksAndResumesResumableDownloads) {
    ManagerFixture f;
    // Stale marks of a shutdown: two in one group, not resumable.
    f.save("stale", {Version{true, false, 100, u"small_file", u"", true}, Version{true, false, 100, u"small_file", u"", true}});
    // Resumable: two to fetch again, one complete on disk, one cut off on disk.
    f.save("resume", {Version{true, false, 100, u"small_file", u"", false, true},
                      Version{true, false, 100, u"small_file", u"", false, true}});
    const TwString whole = f.file("small_file/tw/3/whole.!3_1", 100);
    f.save("whole", {Version{true, true, 100, u"small_file", whole, true, true}});
    const TwString cut = f.file("small_file/tw/3/cut.!3_1", 40);
    Version cutOff{true, true, 100, u"small_file", cut, true, true};
    f.save("cut", {cutOff});
    {
        auto group = f.load("cut");
        group->getFileInfo(u"!3_1")->setLocalSize(40);  // the channel saved what it had
        ASSERT_EQ(f.session->saveObject(*group, 0), 0);
    }
    // A mark only in the local map is not found.
    {
        TwFileGroup local;
        local.setPath(f.path("local"));
        TwFileInfo info(u"small_file");
        info.setPresentOnServer(true);
        info.setResumableDownloadRequested(true);
        local.addLocalFile(u"!3_1", info);
        ASSERT_EQ(f.session->saveObject(local, 0), 0);
    }
    // The limit saved by the run before, applied before the passes.
    TwCacheLimit limit(u"small_file", 1000);
    limit.setPath(TwDsIdManager::instance().getFileCacheDsId(u"small_file"));
    ASSERT_EQ(f.session->saveObject(limit, 0), 0);
    twtest::MessageCapture log("datastore.file.cache_manager", TW_LEVEL_DEBUG2);
    TwFileCacheManager& m = f.start(-1);
    EXPECT_TRUE(sessiontest::logged(log, "resetActiveDownloads: found 3 result(s)"));
    EXPECT_FALSE(f.info("stale", 1).isDownloadRequested());
    EXPECT_FALSE(f.info("stale", 2).isDownloadRequested());
    EXPECT_TRUE(sessiontest::logged(log, "triggerResumableDownloads: found 3 result(s)"));
    // The whole file is completed from disk and cached; the others wait at priority 0 under
    // the resumed-download listener.
    EXPECT_TRUE(m.getCache(u"small_file").isCached(f.path("whole"), u"!3_1"));
    EXPECT_FALSE(f.info("whole").isResumableDownloadRequested());
    for (const auto& version : {std::make_pair("resume", 1), std::make_pair("resume", 2), std::make_pair("cut", 1)}) {
        SCOPED_TRACE(version.first);
        const TwString key = ManagerFixture::keyOf(version.second);
        uint32_t priority = 99;
        ASSERT_TRUE(m.getDownloadPriority(f.path(version.first), key, priority));
        EXPECT_EQ(priority, 0u);
        const auto waiting = m.getWaitingListeners(f.path(version.first), key);
        ASSERT_EQ(waiting.size(), 1u);
        EXPECT_EQ(waiting[0], m.getResumedDownloadListener());
    }
    EXPECT_FALSE(m.getCache(u"small_file").isCached(f.path("cut"), u"!3_1"));  // never handed out cut off
    EXPECT_TRUE(m.getWaitingListeners(f.path("local"), u"!3_1").empty());
}

}  // namespace
