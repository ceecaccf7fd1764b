// The upload queue's order and notices, hashing and the choice of the next upload, against
// real files behind "file://" keys and the SHA-1 Merkle-tree hasher.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "TwLocalStorageTestSupport.h"
#include "TwFileUploadQueueTestSupport.h"

using namespace uqtest;
using twtest::MessageCapture;


namespace {

class FileUploadQueue : public ::testing::Test {
protected:
    void SetUp() override {
        storage = std::make_unique<twtest::LocalStorageScope>();
        queue = makeQueue();
        queue->start();
    }
    void TearDown() override {
        queue.reset();
        storage.reset();
    }

    TwString keyOf(const std::string& file) { return u"file://" + fromUtf8(dir.native(file)); }

    TwPath pathOf(const char16_t* group) {
        TwPath p;
        makeFileVersionPath(p, TwDsId(group), u"!3_1");
        return p;
    }

    // A version of the group "/tw/5/<name>" under "!3_1" whose data is the scratch file; the
    // file is written with the bytes unless they are null.
    std::unique_ptr<TwFileGroup> group(const std::string& name, uint32_t priority, const char* bytes = "data") {
        if (bytes) writeFile(dir.native(name), bytes);
        auto g = std::make_unique<TwFileGroup>();
        g->setPath(TwDsId(u"/tw/5/" + fromUtf8(name)));
        g->setName(fromUtf8(name + ".txt"));
        TwFileInfo info;
        info.setStorageKey(keyOf(name));
        info.setTotalSize(bytes ? static_cast<int64_t>(std::string(bytes).size()) : 0);
        info.setUploadPriority(priority);
        g->addGlobalFile(u"!3_1", info);
        return g;
    }

    // Buffers and queues the group's version as the query listener does.
    TwPath add(const std::string& name, uint32_t priority, const char* bytes = "data") {
        auto g = group(name, priority, bytes);
        TwPath p;
        makeFileVersionPath(p, g->getPath(), u"!3_1");
        queue->addFileInfo(p, g->getPath(), u"!3_1", std::make_unique<TwFileInfo>(*g->getFileInfo(u"!3_1")),
                           priority, g.get(), false, false);
        return p;
    }

    std::vector<TwString> served() {
        std::vector<TwString> out;
        for (auto& e : queue->queuedVersions()) out.push_back(TwString(TwPath(e.first).getParent().getLeafName()));
        return out;
    }

    NextUpload next(const std::set<TwPath>& skip = {}) { return takeNext(*queue, skip); }

    ScratchDir dir;
    std::unique_ptr<twtest::LocalStorageScope> storage;
    std::unique_ptr<TwFileUploadQueue> queue;
    EventRecorder events;
};

TEST_F(FileUploadQueue, OrdersByPriorityAndAnnouncesThePrecedingEntry) {
    add("a", 0);
    add("b", 0);
    add("c", 0);
    add("d", 5);
    EXPECT_EQ((std::vector<TwString>{u"d", u"a", u"b", u"c"}), served());

    auto notices = events.take();
    ASSERT_EQ(4u, notices.size());
    EXPECT_EQ(2u, notices[0].status);
    EXPECT_EQ(TwDsId(u"/tw/5/a"), notices[0].dsId);
    EXPECT_EQ(u"!3_1", notices[0].name);
    EXPECT_EQ(4, notices[0].bytesTotal);
    EXPECT_EQ(u"a.txt", notices[0].versionId);
    EXPECT_EQ(TwDsId(pathOf(u"/tw/5/a")), notices[1].precedingDsId);  // B names A
    EXPECT_TRUE(notices[3].precedingDsId.isEmpty());                // D goes first
}

TEST_F(FileUploadQueue, PriorityChangesKeepTheFrontOrMoveToTheBackOfTheNewPriority) {
    add("a", 3);
    add("b", 3);
    add("c", 1);
    events.take();

    // Raised front: stays, no notice.
    auto a = group("a", 9, nullptr);
    EXPECT_TRUE(queue->updateQueuedPriority(*a, u"!3_1"));
    EXPECT_EQ((std::vector<TwString>{u"a", u"b", u"c"}), served());
    EXPECT_TRUE(events.take().empty());

    // Lowered below its successor's: to the back of priority 1, announced behind C.
    a = group("a", 1, nullptr);
    EXPECT_TRUE(queue->updateQueuedPriority(*a, u"!3_1"));
    EXPECT_EQ((std::vector<TwString>{u"b", u"c", u"a"}), served());
    auto notices = events.take();
    ASSERT_EQ(1u, notices.size());
    EXPECT_EQ(TwDsId(pathOf(u"/tw/5/c")), notices[0].precedingDsId);

    // A version that is not queued moves nothing.
    auto other = group("zz", 7, nullptr);
    EXPECT_FALSE(queue->updateQueuedPriority(*other, u"!3_1"));
    EXPECT_EQ(3u, queue->queueSize());
}

TEST_F(FileUploadQueue, EachListenerGetsItsOwnCloneAndIsRegisteredOnce) {
    RecordingUploadListener first, second;
    queue->addUploadListener(&first);
    queue->addUploadListener(&second);
    queue->addUploadListener(&first);  // as on every restart of the sync manager
    queue->sendRequestToUpload(group("a", 4), 4);
    ASSERT_EQ(1u, first.groups.size());
    ASSERT_EQ(1u, second.groups.size());
    EXPECT_NE(first.groups[0].get(), second.groups[0].get());
    EXPECT_EQ(TwDsId(u"/tw/5/a"), first.groups[0]->getPath());
    EXPECT_EQ(4u, second.priorities[0]);
    queue->signalContinueUpload();
    EXPECT_EQ(1, first.continues.load());
}

TEST_F(FileUploadQueue, HashesAtOnceOnlyWhileTheQueueIsNearlyEmpty) {
    const TwPath a = add("a", 0);
    queue->waitForHashes();
    const TwPath b = add("b", 0);
    queue->waitForHashes();
    const TwPath c = add("c", 0);
    queue->waitForHashes();
    EXPECT_TRUE(queue->hasHashEntry(a));
    EXPECT_TRUE(queue->hasHashEntry(b));
    EXPECT_FALSE(queue->hasHashEntry(c));

    // Served after B: hashed ahead while B uploads.
    queue->hashNextToFront(TwDsId(u"/tw/5/b"), u"!3_1");
    queue->waitForHashes();
    EXPECT_TRUE(queue->hasHashEntry(c));
    EXPECT_EQ(0, queue->hashesInFlight());
}

TEST_F(FileUploadQueue, HandsOutTheFrontNotSkippedWithTheRootOfItsBytes) {
    const std::string big(5 * 1024 + 17, 'x');
    add("a", 5);
    add("b", 0, big.c_str());
    add("c", 0);

    NextUpload n = next({pathOf(u"/tw/5/a")});
    ASSERT_TRUE(n.found);
    EXPECT_EQ(pathOf(u"/tw/5/b"), n.path);
    ASSERT_TRUE(n.hash);
    EXPECT_EQ(20u, n.hash->getLength());
    EXPECT_EQ(merkleRoot(big), digestOf(*n.hash));
    EXPECT_EQ(keyOf("b"), n.info->getStorageKey());
    EXPECT_EQ(3u, queue->queueSize());  // still queued while it uploads
    EXPECT_EQ(0, queue->hashesInFlight());

    MessageCapture log("datastore.fileuploadqueue");
    n = next({pathOf(u"/tw/5/a"), pathOf(u"/tw/5/b"), pathOf(u"/tw/5/c")});
    EXPECT_FALSE(n.found);
    for (const auto& m : log.messages()) EXPECT_EQ(std::string::npos, m.find("no files available"));

    TwPath front;
    EXPECT_TRUE(queue->getNextUpload(front));
    EXPECT_EQ(pathOf(u"/tw/5/a"), front);
}

TEST_F(FileUploadQueue, EmptyQueueHasNothingToHandOut) {
    MessageCapture log("datastore.fileuploadqueue");
    EXPECT_FALSE(next().found);
    TwPath front;
    EXPECT_FALSE(queue->getNextUpload(front));
    EXPECT_EQ((std::vector<std::string>{"getNextFileReadyToUpload: no files available for upload",
                                        "getNextUpload: no files available for upload"}),
              log.messages());
}

TEST_F(FileUploadQueue, PreemptedUploadIsAnnouncedAgain) {
    const TwPath a = add("a", 0);
    const TwPath b = add("b", 0);
    events.take();
    queue->notifyUploadPreempted(a);
    queue->notifyUploadPreempted(b);
    auto notices = events.take();
    ASSERT_EQ(4u, notices.size());
    EXPECT_EQ(4u, notices[0].status);
    EXPECT_TRUE(notices[0].precedingDsId.isEmpty());
    EXPECT_EQ(2u, notices[1].status);
    EXPECT_EQ(TwDsId(a), notices[1].precedingDsId);  // the front names itself
    EXPECT_EQ(TwDsId(a), notices[3].precedingDsId);  // B still follows A
}

TEST_F(FileUploadQueue, AFileRewrittenWhileItIsHashedIsHashedAgain) {
    const std::string final(3000, 'n');
    int calls = 0;
    queue->setHasherFactory([&] {
        return std::make_unique<HookedHasher>([&] {
            if (calls++ == 0) writeFile(dir.native("a"), final);  // changed behind the first read
        });
    });
    add("a", 0, "old bytes");
    NextUpload n = next();
    ASSERT_TRUE(n.found && n.hash);
    EXPECT_EQ(merkleRoot(final), digestOf(*n.hash));
    EXPECT_EQ(2, calls);
}

TEST_F(FileUploadQueue, AFileChangedAfterHashingIsHashedAgainAtHandOut) {
    const TwPath a = add("a", 0, "first");
    queue->waitForHashes();
    ASSERT_TRUE(queue->hasHashEntry(a));
    writeFile(dir.native("a"), "second and longer");
    NextUpload n = next();
    ASSERT_TRUE(n.found && n.hash);
    EXPECT_EQ(merkleRoot("second and longer"), digestOf(*n.hash));
}

TEST_F(FileUploadQueue, ANewerFileInfoWithOtherDataDropsTheHash) {
    struct Case {
        const char* what;
        std::function<void(TwFileInfo&)> change;
        bool dropped;
    };
    const std::vector<Case> cases = {
        {"another storage key", [&](TwFileInfo& i) { i.setStorageKey(keyOf("a2")); }, true},
        {"another size", [](TwFileInfo& i) { i.setTotalSize(99); }, true},
        {"another time", [](TwFileInfo& i) { i.setLastModified(12345); }, true},
        {"another priority only", [](TwFileInfo& i) { i.setUploadPriority(3); }, false},
    };
    writeFile(dir.native("a2"), "moved data");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        queue = makeQueue();
        queue->start();
        auto g = group("a", 0, "first");
        const TwPath a = add("a", 0, "first");
        add("b", 0);  // two entries: a new info is not hashed on insert
        queue->waitForHashes();
        ASSERT_TRUE(queue->hasHashEntry(a));
        TwFileInfo newer(*g->getFileInfo(u"!3_1"));
        c.change(newer);
        queue->addFileInfo(a, TwDsId(u"/tw/5/a"), u"!3_1", std::make_unique<TwFileInfo>(newer), 0, nullptr, false,
                           true);
        EXPECT_EQ(!c.dropped, queue->hasHashEntry(a));
    }
    // The hash handed out is that of the new key's bytes.
    NextUpload n = next();
    ASSERT_TRUE(n.found && n.hash);
    EXPECT_EQ(merkleRoot("first"), digestOf(*n.hash));
    TwFileInfo moved;
    moved.setStorageKey(keyOf("a2"));
    queue->addFileInfo(pathOf(u"/tw/5/a"), TwDsId(u"/tw/5/a"), u"!3_1", std::make_unique<TwFileInfo>(moved), 0,
                       nullptr, false, true);
    n = next();
    ASSERT_TRUE(n.found && n.hash);
    EXPECT_EQ(merkleRoot("moved data"), digestOf(*n.hash));
}

TEST_F(FileUploadQueue, AnUnreadableFileIsNeverHandedOutWithoutAHash) {
    MessageCapture log("datastore.fileuploadqueue");
    const TwPath a = add("a", 9, nullptr);  // no file behind the key
    add("b", 0);
    NextUpload n = next();
    ASSERT_TRUE(n.found);
    EXPECT_EQ(pathOf(u"/tw/5/b"), n.path);
    ASSERT_TRUE(n.hash);
    EXPECT_TRUE(queue->hasHashEntry(a));  // tried, failed
    EXPECT_EQ(0, queue->hashesInFlight());
    bool failed = false;
    for (const auto& m : log.messages())
        failed |= m.find("TwFileHashTask::execute: hash of " + toUtf8(keyOf("a")) + " failed with storage exception") != std::string::npos;
    EXPECT_TRUE(failed);

    // No provider for the key's scheme: a storage exception, also a failed hash.
    TwFileInfo elsewhere;
    elsewhere.setStorageKey(u"nowhere://x");
    queue->addFileInfo(a, TwDsId(u"/tw/5/a"), u"!3_1", std::make_unique<TwFileInfo>(elsewhere), 9, nullptr, false,
                       false);
    queue->eraseHash(a);
    EXPECT_FALSE(queue->eraseHash(a));
    n = next();
    EXPECT_EQ(pathOf(u"/tw/5/b"), n.path);
    EXPECT_TRUE(log.messages().back().find("getNextFileReadyToUpload: file available") != std::string::npos);
}

TEST_F(FileUploadQueue, StartAndStopTwiceAreRefused) {
    MessageCapture log("datastore.fileuploadqueue");
    queue->start();
    EXPECT_TRUE(log.hasErrorLine("TwFileUploadQueue.cpp", "File upload queue already started. Ignore request to start"));
    queue->stop();
    queue->stop();
    EXPECT_TRUE(log.hasErrorLine("TwFileUploadQueue.cpp", "File upload queue not started. Ignore request to stop"));
    EXPECT_FALSE(queue->isStarted());
}

TEST_F(FileUploadQueue, HashTasksDroppedAtStopAreNoLongerAwaited) {
    Gate gate;
    queue->setHasherFactory([&] {
        return std::make_unique<HookedHasher>([&] { gate.pass(); });
    });
    const TwPath a = add("a", 0);  // its hash runs and waits at the gate
    gate.waitForWaiter();
    const TwPath b = add("b", 0);
    queue->scheduleHash(b);  // waits behind A's task
    EXPECT_EQ(2, queue->hashesInFlight());

    std::thread stopper([&] { queue->stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gate.open();
    stopper.join();
    EXPECT_EQ(0, queue->hashesInFlight());
    EXPECT_FALSE(queue->hasHashEntry(b));

    queue->start();
    NextUpload n = next({a});
    ASSERT_TRUE(n.found && n.hash);
    EXPECT_EQ(b, n.path);
    EXPECT_EQ(merkleRoot("data"), digestOf(*n.hash));
}

TEST_F(FileUploadQueue, AStoppedQueueHandsOutNothingAndWaitsForNoHash) {
    const TwPath a = add("a", 0);
    queue->waitForHashes();
    queue->eraseHash(a);  // unhashed again: handing it out would need a new hash task
    queue->stop();
    auto asked = std::async(std::launch::async, [&] { return next(); });
    ASSERT_EQ(std::future_status::ready, asked.wait_for(std::chrono::seconds(20)))
        << "getNextFileReadyToUpload waited on a stopped queue";
    EXPECT_FALSE(asked.get().found);

    // Started again, the version is hashed and handed out.
    queue->start();
    NextUpload n = next();
    ASSERT_TRUE(n.found && n.hash);
    EXPECT_EQ(a, n.path);
}

}  // namespace
