// The file cache manager: configuration and life, saved cache limits, the download queue and
// the file references, over a real local volume, real files and "filecache.db".
#include <gtest/gtest.h>

#include "TwCacheLimit.h"
#include "TwConfig.h"
#include "TwDatabaseTestSupport.h"
#include "TwFileCacheManagerTestSupport.h"

namespace {

using cmtest::kHigh;
using cmtest::kLow;
using cmtest::kMax;
using cmtest::ManagerFixture;
using cmtest::RefListener;
using cmtest::Version;

size_t count(const twtest::MessageCapture& log, const std::string& what) {
    size_t n = 0;
    for (const std::string& m : log.messages())
        n += m.find(what) != std::string::npos;
    return n;
}

std::vector<TwFileTransferStatusEvent> ofKind(const std::vector<TwFileTransferStatusEvent>& all, uint32_t kind) {
    std::vector<TwFileTransferStatusEvent> out;
    for (const auto& e : all)
        if (e.status == kind)
            out.push_back(e);
    return out;
}

// ----- configuration and life

TEST(TwFileCacheManager, ConfigurationStartStopAndTheCleanerCycle) {
    ManagerFixture f;
    {
        TwFileCacheManager m(f.volume.get());
        TwConfigManager config;
        config.loadString(u"<config><other/></config>", &m, false, false, TwConfigManager::LOCAL);
        EXPECT_FALSE(m.isEnabled());
        EXPECT_EQ(m.getCleanupInterval(), 43200);
        EXPECT_EQ(m.getCleanupMaxTime(), 432000);
        m.start();  // disabled: only opened
        EXPECT_TRUE(m.isOpened());
        TwTimeValue due;
        EXPECT_FALSE(m.getNextCleanupTime(due));
        EXPECT_FALSE(m.getSession().isOpen());
        m.stop();
        EXPECT_FALSE(m.isOpened());
    }
    struct Case {
        const char16_t* cleanup;
        bool firstScheduled;
        bool secondScheduled;
    } cases[] = {
        {u"<cleanup/>", true, true},
        {u"<cleanup interval_secs=\"0\"/>", true, false},
        {u"<cleanup max_time_secs=\"0\"/>", false, false},
    };
    for (const Case& c : cases) {
        TwFileCacheManager m(f.volume.get());
        TwConfigManager config;
        config.loadString(TwString(u"<config><file_cache enabled=\"true\">") + c.cleanup + u"</file_cache></config>", &m,
                          false, false, TwConfigManager::LOCAL);
        ASSERT_TRUE(m.isEnabled());
        const TwTimeValue before = TwTimeValue::now();
        m.start();
        TwTimeValue due;
        ASSERT_EQ(m.getNextCleanupTime(due), c.firstScheduled) << toUtf8(c.cleanup);
        if (c.firstScheduled) {
            EXPECT_GE((due - before).sec, 3599);
            EXPECT_LE((due - TwTimeValue::now()).sec, 3600);
        }
        EXPECT_EQ(m.cacheCleanup(), 0);  // no cache fails (there are none yet)
        m.scheduleCacheCleanup(false);   // as the cleaner task does after its run
        EXPECT_EQ(m.getNextCleanupTime(due), c.secondScheduled) << toUtf8(c.cleanup);
        m.stop();
        m.cleanup();
    }
}

TEST(TwFileCacheManager, StatusReportAndCleanupOfTheQueue) {
    ManagerFixture f;
    TwFileCacheManager& m = f.start();
    const std::string empty = f.status();
    EXPECT_NE(empty.find("<cachemanager enabled=\"1\" opened=\"1\" listeners_number=\"0\">"), std::string::npos)
        << empty;
    EXPECT_NE(empty.find("<active_download active=\"0\""), std::string::npos) << empty;
    for (const char* absent : {"download_retries", "released", "pending_replicas"})
        EXPECT_EQ(empty.find(absent), std::string::npos) << absent;

    m.setMaxConcurrentDownloads(0);
    f.save("a", {Version()});
    f.save("b", {Version()});
    RefListener listener;
    ASSERT_TRUE(m.getFileReference(f.path("a"), u"!3_1", &listener, u"small_file", kLow, false, nullptr, false));
    ASSERT_TRUE(m.getFileReference(f.path("b"), u"!3_1", &listener, u"small_file", kLow, false, nullptr, false));
    EXPECT_TRUE(m.isActive());
    f.events.take();
    m.stop();
    m.cleanup();
    EXPECT_EQ(ofKind(f.events.take(), TwFileTransferStatusEvent::REMOVE_DOWNLOAD_INFO).size(), 2u);
    f.manager.reset();
}

// ----- cache limits

TEST(TwFileCacheManager, CacheLimitsAreSavedAndAppliedBeforeTheRowsLoad) {
    ManagerFixture f;
    TwFileCacheManager& m = f.start(-1);
    twtest::MessageCapture log("datastore.file.cache_manager", TW_LEVEL_DEBUG2);
    m.setCacheLimit(u"large_file", 536870912, true);
    EXPECT_TRUE(sessiontest::logged(log, "cache name=large_file  cache size=536870912 bupdateSaved=1"));
    std::unique_ptr<TwDatastoreObject> stored;
    ASSERT_EQ(f.session->getObject(TwDsIdManager::instance().getFileCacheDsId(u"large_file"), stored), 0);
    auto* created = dynamic_cast<TwCacheLimit*>(stored.get());
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->getCacheName(), u"large_file");
    EXPECT_EQ(created->getLimit(), 536870912);
    EXPECT_EQ(TwDatastoreObject::flagsOf(*created->getRecord(true)), 12u);

    // An existing record gets the new limit and keeps its stored name.
    const TwDsId dsid = TwDsIdManager::instance().getFileCacheDsId(u"mapped_file");
    TwCacheLimit existing(u"stored name", 5);
    existing.setPath(dsid);
    ASSERT_EQ(f.session->saveObject(existing, 0), 0);
    m.setCacheLimit(u"mapped_file", 7, true);
    ASSERT_EQ(f.session->getObject(dsid, stored), 0);
    EXPECT_EQ(dynamic_cast<TwCacheLimit&>(*stored).getLimit(), 7);
    EXPECT_EQ(dynamic_cast<TwCacheLimit&>(*stored).getCacheName(), u"stored name");
    m.setCacheLimit(u"small_file", 1000, true);
    EXPECT_EQ(m.getCache(u"small_file").getLimit(), 1000);

    // A row of 600 bytes: it fits only once the saved limit is in force when the rows load.
    const TwString key = f.file("small_file/tw/3/r.!3_1", 600);
    f.save("r", {Version{true, true, 600, u"small_file", key}});
    m.getCache(u"small_file").insertUnReferenced(f.path("r"), u"!3_1", key, u"", 600);
    const std::string dump = "SELECT * FROM TwBase ORDER BY p;";
    const std::string before = dbtest::cli(f.dir, dbtest::dbFileOf(f.dir, "lvol.db"), dump);
    ASSERT_NE(before.find("small_file"), std::string::npos) << before;
    f.start(-1);
    EXPECT_EQ(f.manager->getCache(u"small_file").getLimit(), 1000);
    EXPECT_TRUE(f.manager->getCache(u"small_file").isCached(f.path("r"), u"!3_1"));
    EXPECT_TRUE(f.dir.exists("cache/small_file/tw/3/r.!3_1"));
    EXPECT_EQ(dbtest::cli(f.dir, dbtest::dbFileOf(f.dir, "lvol.db"), dump), before);

    // A failed save throws, and the new limit stays in force.
    f.db->failWrites(4);
    try {
        f.manager->setCacheLimit(u"small_file", 2000, true);
        ADD_FAILURE() << "no exception";
    } catch (const TwVolumeException& e) {
        EXPECT_EQ(e.getMessage(), u"Could not save cache limit");
    }
    f.db->failWrites(0);
    EXPECT_EQ(f.manager->getCache(u"small_file").getLimit(), 2000);
}

// ----- the download queue

TEST(TwFileCacheManager, WithoutSlotsNothingStartsAndTheFirstRequestHasNoPredecessor) {
    ManagerFixture f;
    TwFileCacheManager& m = f.start();
    m.setMaxConcurrentDownloads(0);
    f.save("a", {Version()});
    RefListener listener;
    twtest::MessageCapture log("datastore.file.cache_manager", TW_LEVEL_DEBUG2);
    f.events.take();
    ASSERT_TRUE(m.getFileReference(f.path("a"), u"!3_1", &listener, u"small_file", kLow, false, nullptr, false));
    EXPECT_TRUE(sessiontest::logged(log, "finished servicing download queue: active downloads=0, Queue.empty=0"));
    EXPECT_FALSE(f.info("a").isDownloadRequested());
    const auto queued = ofKind(f.events.take(), TwFileTransferStatusEvent::DOWNLOAD_INFO);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_TRUE(queued[0].precedingDsId.getText().empty());
    EXPECT_EQ(queued[0].bytesTotal, 100);
    EXPECT_EQ(queued[0].versionId, u"a.txt");
}

// Preemption with one slot: a more urgent request makes the running one give way and requeue
// at its own priority; an equal one never does.
TEST(TwFileCacheManager, PreemptionRequeuesTheLowerDownload) {
    ManagerFixture f;
    TwFileCacheManager& m = f.start();
    f.save("low", {Version()});
    f.save("equal", {Version()});
    f.save("high", {Version()});
    RefListener listener;
    ASSERT_TRUE(m.getFileReference(f.path("low"), u"!3_1", &listener, u"small_file", kLow, false, nullptr, false));
    EXPECT_TRUE(f.info("low").isDownloadRequested());
    ASSERT_TRUE(m.getFileReference(f.path("equal"), u"!3_1", &listener, u"small_file", kLow, false, nullptr, false));
    EXPECT_TRUE(f.info("low").isDownloadRequested());
    EXPECT_FALSE(f.info("equal").isDownloadRequested());
    ASSERT_TRUE(m.getFileReference(f.path("high"), u"!3_1", &listener, u"small_file", kHigh, false, nullptr, false));
    m.serviceDownloadQueue();  // the slot the preemption freed is filled by the next pass
    EXPECT_TRUE(f.info("high").isDownloadRequested());
    EXPECT_FALSE(f.info("low").isDownloadRequested());
    uint32_t priority = 0;
    ASSERT_TRUE(m.getDownloadPriority(f.path("high"), u"!3_1", priority));
    EXPECT_EQ(priority, kHigh);
    ASSERT_TRUE(m.getDownloadPriority(f.path("low"), u"!3_1", priority));
    EXPECT_EQ(priority, kLow);
    f.expectBalanced();
}

TEST(TwFileCacheManager, AmongEqualLowestTheFirstInPathOrderGivesWayOnePerPass) {
    ManagerFixture f;
    TwFileCacheManager& m = f.start();
    m.setMaxConcurrentDownloads(2);
    for (const char* name : {"b", "a", "c", "d"})
        f.save(name, {Version()});
    RefListener listener;
    ASSERT_TRUE(m.getFileReference(f.path("b"), u"!3_1", &listener, u"small_file", kLow, false, nullptr, false));
    ASSERT_TRUE(m.getFileReference(f.path("a"), u"!3_1", &listener, u"small_file", kLow, false, nullptr, false));
    ASSERT_TRUE(m.getFileReference(f.path("c"), u"!3_1", &listener, u"small_file", kHigh, false, nullptr, false));
    EXPECT_FALSE(f.info("a").isDownloadRequested());
    EXPECT_TRUE(f.info("b").isDownloadRequested());
    EXPECT_TRUE(f.info("c").isDownloadRequested());
    ASSERT_TRUE(m.getFileReference(f.path("d"), u"!3_1", &listener, u"small_file", kHigh, false, nullptr, false));
    EXPECT_FALSE(f.info("b").isDownloadRequested());
    EXPECT_TRUE(f.info("d").isDownloadRequested());
}

TEST(TwFileCacheManager, AMaximumPriorityRequestStopsEveryLowerDownload) {
    ManagerFixture f;
    TwFileCacheManager& m = f.start();
    m.setMaxConcurrentDownloads(3);
    for (const char* name : {"a", "b", "max", "late"})
        f.save(name, {Version()});
    RefListener listener;
    ASSERT_TRUE(m.getFileReference(f.path("a"), u"!3_1", &listener, u"small_file", kLow, false, nullptr, false));
    ASSERT_TRUE(m.getFileReference(f.path("b"), u"!3_1", &listener, u"small_file", kHigh, false, nullptr, false));
    ASSERT_TRUE(m.getFileReference(f.path("max"), u"!3_1", &listener, u"small_file", kMax, false, nullptr, false));
    EXPECT_TRUE(f.info("max").isDownloadRequested());
    EXPECT_FALSE(f.info("a").isDownloadRequested());
    EXPECT_FALSE(f.info("b").isDownloadRequested());
    ASSERT_TRUE(m.getFileReference(f.path("late"), u"!3_1", &listener, u"small_file", kHigh, false, nullptr, false));
    m.serviceDownloadQueue();
    EXPECT_FALSE(f.info("late").isDownloadRequested());  // free slots, but a maximum download runs
    f.expectBalanced();
}

TEST(TwFileCacheManager, ChangingAndCancellingRequests) {
    ManagerFixture f;
    TwFileCacheManager& m = f.start();
    f.save("active", {Version()});
    f.save("queued", {Version()});
    RefListener one, two;
    // A maximum-priority download holds every lower request back.
    ASSERT_TRUE(m.getFileReference(f.path("active"), u"!3_1", &one, u"small_file", kMax, true, nullptr, false));
    ASSERT_TRUE(m.getFileReference(f.path("active"), u"!3_1", &two, u"small_file", kLow, true, nullptr, false));
    ASSERT_TRUE(m.getFileReference(f.path("queued"), u"!3_1", &one, u"small_file", kHigh, false, nullptr, false));
    ASSERT_TRUE(f.info("active").isDownloadRequested());
    ASSERT_TRUE(f.info("active").isResumableDownloadRequested());
    uint32_t priority = 0;
    ASSERT_TRUE(m.getDownloadPriority(f.path("active"), u"!3_1", priority));
    EXPECT_EQ(priority, kMax);  // the active priority, whatever its listeners ask

    // Lowering the queued download queues a new request; the old one is dropped when it comes up.
    m.reprioritizeDownload(f.path("queued"), u"!3_1", kLow);
    ASSERT_TRUE(m.getDownloadPriority(f.path("queued"), u"!3_1", priority));
    EXPECT_EQ(priority, kLow);
    EXPECT_FALSE(f.info("queued").isDownloadRequested());

    // Cancelling the last listener of the active download clears both marks and starts the next.
    twtest::MessageCapture log("datastore.file.cache_manager", TW_LEVEL_DEBUG2);
    ASSERT_TRUE(m.cancelFileRefListener(f.path("active"), u"!3_1", &one));
    EXPECT_TRUE(f.info("active").isDownloadRequested());  // "two" still waits
    ASSERT_TRUE(m.cancelFileRefListener(f.path("active"), u"!3_1", &two));
    const TwFileInfo cancelled = f.info("active");
    EXPECT_FALSE(cancelled.isDownloadRequested());
    EXPECT_FALSE(cancelled.isResumableDownloadRequested());
    EXPECT_TRUE(sessiontest::logged(log, "listeners at priority 1789569705 cancelled - will re-process at priority "
                                         "357913941"));
    EXPECT_TRUE(f.info("queued").isDownloadRequested());
    EXPECT_FALSE(m.cancelFileRefListener(f.path("queued"), u"!3_1", &two));  // not its listener
    f.expectBalanced();
}

TEST(TwFileCacheManager, ACancelledQueuedRequestIsDroppedAtTheFrontWithoutAReservation) {
    ManagerFixture f;
    TwFileCacheManager& m = f.start();
    m.setMaxConcurrentDownloads(0);
    f.save("a", {Version()});
    RefListener listener;
    ASSERT_TRUE(m.getFileReference(f.path("a"), u"!3_1", &listener, u"small_file", kLow, false, nullptr, false));
    ASSERT_TRUE(m.cancelFileRefListener(f.path("a"), u"!3_1", &listener));
    twtest::MessageCapture log("datastore.file.cache_manager", TW_LEVEL_DEBUG2);
    m.setMaxConcurrentDownloads(1);
    EXPECT_TRUE(sessiontest::logged(log, "all listeners cancelled for queued download /tw/3/a:!3_1 - discarding"));
    EXPECT_EQ(f.status().find("<reserve"), std::string::npos);
    EXPECT_FALSE(m.isActive());
}

// ----- the road of one request

TEST(TwFileCacheManager, AResumableRequestIsRecordedQueuedAndMarkedInsideTheCacheFolder) {
    ManagerFixture f;
    TwFileCacheManager& m = f.start();
    f.save("doc", {Version{true, false, 4096}});
    RefListener listener;
    f.events.take();
    ASSERT_TRUE(m.getFileReference(f.path("doc"), u"!3_1", &listener, u"small_file", kHigh, true, nullptr, false));
    const auto queued = ofKind(f.events.take(), TwFileTransferStatusEvent::DOWNLOAD_INFO);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].bytesTotal, 4096);
    EXPECT_EQ(queued[0].dsId, f.path("doc"));
    const TwFileInfo marked = f.info("doc");
    EXPECT_TRUE(marked.isResumableDownloadRequested());
    EXPECT_TRUE(marked.isDownloadRequested());
    EXPECT_EQ(marked.getCacheName(), u"small_file");
    EXPECT_TRUE(TwFileCache::isInsideCacheFolder(marked.getStorageKey())) << toUtf8(marked.getStorageKey());
    EXPECT_NE(marked.getStorageKey().find(u"/cache/small_file/"), TwString::npos);
    const std::string status = f.status();
    const size_t reserve = status.find("<reserve size=\"1\">");
    ASSERT_NE(reserve, std::string::npos) << status;
    EXPECT_EQ(status.find("<file path=\"/tw/3/doc/!3_1\" size=\"4096\" />", reserve), status.find("<file", reserve));
    EXPECT_NE(status.find("<active_download active=\"1\">"), std::string::npos) << status;
    EXPECT_NE(status.find("<download path=\"/tw/3/doc/!3_1\" priority=\"1789569705\""), std::string::npos);
    EXPECT_EQ(listener.refCount() + listener.errorCount(), 0u);  // it waits for the download
}

// ----- references

TEST(TwFileCacheManager, ReferencesByWhereTheVersionIs) {
    ManagerFixture f;
    TwFileCacheManager& m = f.start(1000);
    m.setMaxConcurrentDownloads(0);
    const TwString inCache = f.file("small_file/tw/3/cached.!3_1", 100);
    f.save("cached", {Version{true, true, 100, u"small_file", inCache}});
    m.getCache(u"small_file").insertUnReferenced(f.path("cached"), u"!3_1", inCache, u"", 100);
    const TwString elsewhere = f.file("large_file/tw/3/other.!3_1", 100);
    m.setCacheLimit(u"large_file", 1000, false);
    f.save("other", {Version{true, true, 100, u"large_file", elsewhere}});
    const TwString loose = f.file("loose/tw/3/none.!3_1", 100);
    f.save("none", {Version{true, true, 100, u"Cache None", loose}});
    f.save("big", {Version{true, false, 5000}});
    f.save("nowhere", {Version{false, false, 100}});

    struct Case {
        const char* name;
        const char16_t* cache;
        bool answered;
        const char* logged;
        int refcount;  // of the entry in small_file afterwards; -1: not cached
    } cases[] = {
        {"cached", u"small_file", true, "getFileReference: adding ref to cached file", 1},
        {"other", u"small_file", true, "isn't in a cache but has a local copy, re-adding to cache", 1},
        {"none", u"Cache None", true, "is not resumable", -1},
        {"big", u"small_file", false, "getFileReference: file too large (5000) for cache small_file (1000)", -1},
        {"none", u"small_file", true, "has a local copy and is already released, proceed to download anyway", -1},
        {"nowhere", u"small_file", false, "can't download file because it is not on the server /tw/3/nowhere:!3_1", -1},
        {"cached", u"bad/name", false, "getFileReference: invalid cache name", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " into " + toUtf8(c.cache));
        RefListener listener;
        twtest::MessageCapture log("datastore.file.cache_manager", TW_LEVEL_DEBUG2);
        int status = 0;
        EXPECT_EQ(m.getFileReference(f.path(c.name), u"!3_1", &listener, c.cache, kLow, false, &status, false),
                  c.answered);
        EXPECT_TRUE(sessiontest::logged(log, c.logged));
        EXPECT_EQ(status, std::string(c.name) == "big" ? 10 : 0);
        const std::string report = f.status();
        const std::string entry = "<file path=\"/tw/3/" + std::string(c.name) + "/!3_1\" refcount=\"1\"";
        EXPECT_EQ(report.find(entry) != std::string::npos, c.refcount == 1) << report;
        listener.getTaskGroup()->waitForAllTasks();
        listener.dropAll();
        f.expectBalanced();
    }
    EXPECT_FALSE(f.dir.exists("cache/bad"));
    // The re-added copy now counts in small_file, and its reference gave the count back there.
    EXPECT_EQ(f.info("other").getCacheName(), u"small_file");
    EXPECT_EQ(f.status().find("refcount"), std::string::npos);
}

TEST(TwFileCacheManager, ReferencesArriveOnTheListenersGroupAndDropBackIntoTheCache) {
    ManagerFixture f;
    TwFileCacheManager& m = f.start(1000);
    const TwString key = f.file("small_file/tw/3/doc.!3_1", 100);
    f.save("doc", {Version{true, true, 100, u"small_file", key}});
    m.getCache(u"small_file").insertUnReferenced(f.path("doc"), u"!3_1", key, u"", 100);
    RefListener listener;
    ASSERT_TRUE(m.getFileReference(f.path("doc"), u"!3_1", &listener, u"small_file", kLow, false, nullptr, false));
    ASSERT_TRUE(test::waitFor([&] { return listener.refCount() == 1; }));
    EXPECT_TRUE(listener.onOwnGroup);
    EXPECT_NE(f.status().find("refcount=\"1\""), std::string::npos);
    listener.dropAll();
    EXPECT_EQ(f.status().find("refcount"), std::string::npos);
    EXPECT_TRUE(m.getCache(u"small_file").isCached(f.path("doc"), u"!3_1"));
    f.expectBalanced();
}

TEST(TwFileCacheManager, CachedReferencesNeverDownloadAndCountOnlyATakenCount) {
    ManagerFixture f;
    TwFileCacheManager& m = f.start(1000);
    m.setMaxConcurrentDownloads(0);
    const TwString key = f.file("small_file/tw/3/doc.!3_1", 100);
    f.save("doc", {Version{true, true, 100, u"small_file", key}});
    m.getCache(u"small_file").insertUnReferenced(f.path("doc"), u"!3_1", key, u"", 100);
    const TwString loose = f.file("loose/tw/3/none.!3_1", 100);
    f.save("none", {Version{true, true, 100, u"Cache None", loose}});
    const TwString stray = f.file("small_file/tw/3/stray.!3_1", 100);
    f.save("stray", {Version{true, true, 100, u"small_file", stray}});  // named, but not in the cache
    f.save("remote", {Version()});

    std::unique_ptr<TwFileRef> ref;
    bool counted = true;
    ASSERT_TRUE(m.getCachedFileReference(ref, f.path("doc"), u"!3_1", counted));
    EXPECT_TRUE(counted);
    EXPECT_NE(f.status().find("refcount=\"1\""), std::string::npos);
    ref.reset();
    EXPECT_EQ(f.status().find("refcount"), std::string::npos);
    ASSERT_TRUE(m.getCachedFileReference(ref, f.path("none"), u"!3_1", counted));
    EXPECT_FALSE(counted);
    EXPECT_FALSE(m.getCachedFileReference(ref, f.path("stray"), u"!3_1", counted));
    RefListener listener;
    ASSERT_TRUE(m.getFileReference(f.path("remote"), u"!3_1", &listener, u"small_file", kLow, false, nullptr, false));
    EXPECT_FALSE(m.getCachedFileReference(ref, f.path("remote"), u"!3_1", counted));
    EXPECT_FALSE(m.getCachedFileReference(ref, f.path("gone"), u"!3_1", counted));
    f.expectBalanced();
}

TEST(TwFileCacheManager, MissingLocalFilesAreEvictedOnce) {
    ManagerFixture f;
    TwFileCacheManager& m = f.start(1000);
    m.setMaxConcurrentDownloads(0);
    const TwString shorter = f.file("small_file/tw/3/doc.!3_1", 40);  // local_size says 100
    const TwString gone = u"file://" + f.dir.tw("cache/small_file/tw/3/doc.!3_2");
    f.save("doc", {Version{true, true, 100, u"small_file", shorter}, Version{true, true, 100, u"small_file", gone}});
    m.getCache(u"small_file").insertUnReferenced(f.path("doc"), u"!3_1", shorter, u"", 100);
    const TwString lost = u"file://" + f.dir.tw("cache/loose/none.!3_1");
    f.save("none", {Version{true, true, 100, u"Cache None", lost}});

    twtest::MessageCapture log("datastore.file.cache_manager", TW_LEVEL_DEBUG2);
    std::unique_ptr<TwFileRef> ref;
    bool counted = false;
    EXPECT_FALSE(m.getCachedFileReference(ref, f.path("doc"), u"!3_1", counted));
    EXPECT_EQ(count(log, "Evicting missing file from cache: /tw/3/doc"), 2u);
    for (size_t n : {1, 2}) {
        const TwFileInfo evicted = f.info("doc", n);
        EXPECT_FALSE(evicted.hasLocalCopy());
        EXPECT_EQ(evicted.getLocalSize(), 0);
    }
    EXPECT_FALSE(m.getCache(u"small_file").isCached(f.path("doc"), u"!3_1"));
    EXPECT_TRUE(m.getCachedFileReference(ref, f.path("none"), u"!3_1", counted));  // outside the caches:
    EXPECT_TRUE(sessiontest::logged(log, "File marked as present locally not found on disk: /tw/3/none:!3_1"));
    EXPECT_TRUE(f.info("none").hasLocalCopy());  // only logged
    EXPECT_FALSE(counted);
    f.expectBalanced();
}

// ----- nothing outside the cache folder, no reservation lost

TEST(TwFileCacheManager, RequestsThatCannotStartAnswerTheirListenersAndFreeTheirRoom) {
    ManagerFixture f;
    TwFileCacheManager& m = f.start(1000);
    TwFileGroup escaping;
    escaping.setPath(f.path("esc"));
    TwFileInfo remote(u"Cache None");
    remote.setPresentOnServer(true);
    remote.setTotalSize(100);
    escaping.addGlobalFile(u"!1_2/../../x", remote);
    ASSERT_EQ(f.session->saveObject(escaping, 0), 0);
    f.save("next", {Version()});

    RefListener listener;
    ASSERT_TRUE(m.getFileReference(f.path("esc"), u"!1_2/../../x", &listener, u"small_file", kHigh, false, nullptr,
                                   false));
    ASSERT_TRUE(test::waitFor([&] { return listener.errorCount() == 1; }));
    EXPECT_EQ(listener.errors[0], "/tw/3/esc:!1_2/../../x");
    std::unique_ptr<TwFileGroup> stored = f.load("esc");
    EXPECT_FALSE(stored->getFileInfo(u"!1_2/../../x")->isDownloadRequested());
    f.expectBalanced();
    EXPECT_FALSE(m.isActive());

    // A queued request whose group cannot be read when it comes up.
    m.setMaxConcurrentDownloads(0);
    RefListener waiting;
    ASSERT_TRUE(m.getFileReference(f.path("next"), u"!3_1", &waiting, u"small_file", kLow, false, nullptr, false));
    f.db->failReads(4);
    m.setMaxConcurrentDownloads(1);
    f.db->failReads(0);
    ASSERT_TRUE(test::waitFor([&] { return waiting.errorCount() == 1; }));
    EXPECT_EQ(waiting.errors[0], "/tw/3/next:!3_1");
    f.expectBalanced();
    EXPECT_EQ(f.status().find("<reserve"), std::string::npos);
    EXPECT_FALSE(f.dir.exists("cache/x"));
}

}  // namespace
