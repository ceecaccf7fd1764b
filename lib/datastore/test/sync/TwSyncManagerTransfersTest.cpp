// The sync manager's transfers over real file channels to a peer on 127.0.0.1 that accepts
// them, never answers and closes them on demand: the idle pools and their time-outs, the choice
// of the uploads that run, their results, the downloads, and the upload queue's requests.
// Versions are real files queued in an upload queue of the test's own. Also the sync index
// checks, the download failure records and the sync status request.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <string>
#include <vector>

#include "TwClientFailureReport.h"
#include "TwDiffSyncManager.h"
#include "TwFileChannel.h"
#include "TwFileTransferEvents.h"
#include "TwFileUploadQueue.h"
#include "TwFileUploadQueueTestSupport.h"
#include "TwLocalStorageTestSupport.h"
#include "TwPruneTestSupport.h"
#include "TwSyncManagerTasks.h"
#include "TwSyncManagerTestSupport.h"
#include "TwTaskGroup.h"
#include "TwVolumeSyncer.h"

using namespace synctest;

namespace {

const TwString kKey = u"!3_1";

// Every shared-folder quota event and upload failure event.
class OtherEvents : public TwPlatformEventListener {
public:
    OtherEvents() { TwPlatformEventManager::instance().addListener(this); }
    ~OtherEvents() override { TwPlatformEventManager::instance().removeListener(this); }
    void handleEvent(const TwPlatformEvent* event, int32_t) override {
        std::lock_guard<std::mutex> g(m_lock);
        if (auto* q = dynamic_cast<const TwSharedFolderQuotaEvent*>(event))
            quota.push_back(q->overQuota);
        if (dynamic_cast<const TwFileUploadFailedEvent*>(event))
            ++failed;
    }
    std::mutex m_lock;
    std::vector<bool> quota;
    int failed = 0;
};

class Transfers : public SyncManagerFixture {
protected:
    void SetUp() override {
        SyncManagerFixture::SetUp();
        storage = std::make_unique<twtest::LocalStorageScope>();
        mountRoot();
        prunetest::createMetrics(*root, kUser);
        prunetest::createMetrics(*root, 5);
        queue = uqtest::makeQueue(root);
        queue->start();
        queue->notifyShareInfoUpdatesComplete();
        ASSERT_TRUE(queue->isRunning());
        TwSyncManager::Timings timings;
        timings.serverCounterWait = 1;
        timings.restartDelay = 3600;
        sync = std::make_unique<TwSyncManager>(volumes, timings);
        sync->setUploadQueue(queue.get());
        configure();
        sync->start();
        ASSERT_TRUE(sync->isRunning());
        // The tests hand the queue's requests to the manager themselves, so that no task of the
        // manager services the queue behind their back.
        queue->removeUploadListener(sync.get());
        ASSERT_TRUE(test::waitFor([&] { return sync->getMainGroup().getPendingCount() == 0; }));
        events.take();
    }
    void TearDown() override {
        if (sync)
            sync->stop();
        sync.reset();
        queue.reset();
        storage.reset();
        SyncManagerFixture::TearDown();
    }

    static TwPath pathOf(const TwString& group) {
        TwPath p;
        makeFileVersionPath(p, TwDsId(group), kKey);
        return p;
    }
    // The group "/tw/<bucket>/<name>" with one version under kKey, its data a scratch file.
    std::unique_ptr<TwFileGroup> group(const std::string& name, uint32_t priority, int bucket = kUser) {
        dir.write(name, "bytes of " + name);
        auto g = std::make_unique<TwFileGroup>();
        g->setPath(TwDsId(u"/tw/" + fromUtf8(std::to_string(bucket)) + u"/" + fromUtf8(name)));
        g->setName(fromUtf8(name + ".txt"));
        TwFileInfo info;
        info.setStorageKey(u"file://" + fromUtf8(dir.native(name)));
        info.setTotalSize(static_cast<int64_t>(9 + name.size()));
        info.setUploadPriority(priority);
        info.setHaveLocalCopy(true);
        g->addGlobalFile(kKey.c_str(), info);
        return g;
    }
    // Queues the version as the queue's query listener does.
    TwPath add(const std::string& name, uint32_t priority, int bucket = kUser) {
        auto g = group(name, priority, bucket);
        const TwPath p = pathOf(g->getPath().getText());
        queue->addFileInfo(p, g->getPath(), kKey, std::make_unique<TwFileInfo>(*g->getFileInfo(kKey.c_str())),
                           priority, g.get(), false, false);
        return p;
    }
    // The statuses of the transfer events since the last call, with the version of each.
    std::vector<std::pair<uint32_t, TwPath>> statuses() {
        std::vector<std::pair<uint32_t, TwPath>> out;
        for (const auto& e : events.take())
            if (e.status >= 6 && e.status <= 9) {
                TwPath p;
                makeFileVersionPath(p, e.dsId, e.name);
                out.push_back({e.status, p});
            }
        return out;
    }
    // Starts the version at the priority alone, as the only running upload.
    TwFileChannel* startOne(const std::string& name, uint32_t priority) {
        const TwPath p = add(name, priority);
        sync->resumeToUpload();
        auto channels = sync->getUploadChannels();
        EXPECT_EQ(std::vector<TwPath>{p}, sync->getUploadPaths());
        return channels.empty() ? nullptr : channels.back();
    }
    // The server closes the channel's connection.
    void closeFromServer(TwFileChannel* channel) {
        uint16_t port = 0;
        ASSERT_TRUE(test::waitFor([&] { return (port = nettest::localPortOf(*channel)) != 0; }));
        ASSERT_TRUE(mute.closePeer(port));
    }
    // The transfer events until there are n of them (a few seconds at most).
    std::vector<std::pair<uint32_t, TwPath>> awaitStatuses(size_t n) {
        std::vector<std::pair<uint32_t, TwPath>> out;
        test::waitFor([&] {
            auto more = statuses();
            out.insert(out.end(), more.begin(), more.end());
            return out.size() >= n;
        });
        return out;
    }
    void complete(const std::string& name, TwFileChannel* channel, int bucket = kUser) {
        sync->handleFileUploadCompletion(TwDsId(u"/tw/" + fromUtf8(std::to_string(bucket)) + u"/" + fromUtf8(name)),
                                         kKey, channel);
    }

    std::unique_ptr<twtest::LocalStorageScope> storage;
    std::unique_ptr<TwFileUploadQueue> queue;
    uqtest::EventRecorder events;
};

using P = std::vector<std::pair<uint32_t, TwPath>>;

// One slot, one upload running at `running`, another version waiting at `waiting`.
struct SlotCase {
    uint32_t running;
    uint32_t waiting;
    const char* line;
    bool preempts;
};

TEST_F(Transfers, OneSlotPriorityRulesDecideWhetherTheWaitingVersionPreempts) {
    const SlotCase cases[] = {
        {5, 6, "serviceUpload: stopping upload of ", true},
        {5, 5, "All active uploads are of higher priority than ", false},
        {6, 5, "All active uploads are of higher priority than ", false},
        {5, TwSyncManager::MAX_PRIORITY, "queue top has max priority, stopping any non max priority items", true},
        {TwSyncManager::MAX_PRIORITY, TwSyncManager::MAX_PRIORITY - 1, "Queue has max priority items, no room for ",
         false},
        {TwSyncManager::MAX_PRIORITY, 2147483648u, "serviceUpload: stopping upload of ", true},
    };
    int n = 0;
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.running) + " then " + std::to_string(c.waiting));
        const std::string a = "a" + std::to_string(n), b = "b" + std::to_string(n++);
        TwFileChannel* first = startOne(a, c.running);
        const std::vector<TwFileChannel*> idleBefore = sync->getIdleUploadChannels();
        statuses();
        twtest::MessageCapture log("datastore.sync.manager");
        const TwPath pb = add(b, c.waiting);
        sync->resumeToUpload();
        EXPECT_TRUE(logged(log, c.line));
        if (c.preempts) {
            EXPECT_EQ(std::vector<TwPath>{pb}, sync->getUploadPaths());
            EXPECT_EQ((P{{7, pathOf(u"/tw/42/" + fromUtf8(a))}, {6, pb}}), statuses());
            TwFileChannel* now = sync->getUploadChannels().front();
            EXPECT_NE(first, now);
            if (std::string(c.line).find("stopping upload of") != std::string::npos) {
                // The started version takes the replacement that the pre-emption opened.
                EXPECT_EQ(idleBefore, sync->getIdleUploadChannels());
                EXPECT_EQ(idleBefore.end(), std::find(idleBefore.begin(), idleBefore.end(), now));
            }
        } else {
            EXPECT_EQ(std::vector<TwPath>{pathOf(u"/tw/42/" + fromUtf8(a))}, sync->getUploadPaths());
            EXPECT_TRUE(statuses().empty());
        }
        // The next case starts from an empty queue and no running upload.
        while (!sync->getUploadPaths().empty()) {
            TwPath g;
            TwString k;
            splitFileVersionPath(sync->getUploadPaths().front(), g, k);
            sync->handleFileUploadCompletion(TwDsId(g), k, sync->getUploadChannels().front());
        }
        for (const auto& v : queue->queuedVersions()) {
            TwPath g;
            TwString k;
            splitFileVersionPath(TwPath(v.first), g, k);
            queue->handleFatalFileUploadFailure(TwDsId(g), k);
        }
        ASSERT_TRUE(sync->getUploadPaths().empty());
        statuses();
    }
}

TEST_F(Transfers, OfTwoEqualLowestUploadsTheEarlierIsPreempted) {
    sync->setMaxConcurrentUploads(2);
    const TwPath a = add("a", 5);
    sync->resumeToUpload();
    const TwPath b = add("b", 5);
    sync->resumeToUpload();
    ASSERT_EQ((std::vector<TwPath>{a, b}), sync->getUploadPaths());
    const TwPath c = add("c", 6);
    sync->resumeToUpload();
    EXPECT_EQ((std::vector<TwPath>{b, c}), sync->getUploadPaths());
}

TEST_F(Transfers, RaisingTheLimitStartsSeveralAtOnceAndZeroCountsAsOne) {
    for (int i = 0; i < 5; ++i)
        add("v" + std::to_string(i), 5);
    sync->setMaxConcurrentUploads(3);
    EXPECT_EQ(3u, sync->getUploadPaths().size());
    EXPECT_EQ(3u, sync->getChannelListenerCount());
    sync->setMaxConcurrentUploads(0);
    EXPECT_EQ(1u, sync->getMaxConcurrentUploads());
    EXPECT_EQ(3u, sync->getUploadPaths().size());  // lowering stops nothing
}

TEST_F(Transfers, IdlePoolTimeoutIsArmedOnceAndCancelledOnlyWhenTheLastChannelIsTaken) {
    sync->setMaxConcurrentUploads(2);
    add("a", 5);
    add("b", 5);
    sync->resumeToUpload();
    const std::vector<TwFileChannel*> carriers = sync->getUploadChannels();
    ASSERT_EQ(2u, carriers.size());
    twtest::MessageCapture log("datastore.sync.manager");
    complete("a", carriers[0]);
    complete("b", carriers[1]);
    EXPECT_TRUE(logged(log, "Completed upload of " + toUtf8(pathOf(u"/tw/42/a").getText()) + " in "));
    ASSERT_EQ(carriers, sync->getIdleUploadChannels());
    // Nothing waits: one time-out; another pass arms no second.
    EXPECT_EQ(0u, sync->getIdleUploadGroup().getPendingCount());
    sync->serviceUpload();
    EXPECT_EQ(1u, sync->getIdleUploadGroup().getPendingCount());
    sync->serviceUpload();
    EXPECT_EQ(1u, sync->getIdleUploadGroup().getPendingCount());
    // The channel appended last is taken first; one idle channel left keeps the time-out.
    add("c", 5);
    sync->resumeToUpload();
    EXPECT_EQ(carriers[1], sync->getUploadChannels().back());
    EXPECT_EQ(1u, sync->getIdleUploadGroup().getPendingCount());
    add("d", 5);
    sync->resumeToUpload();
    EXPECT_EQ(carriers[0], sync->getUploadChannels().back());
    EXPECT_EQ(0u, sync->getIdleUploadGroup().getPendingCount());
}

TEST_F(Transfers, ResultsForAChannelInNoEntryOrAnotherVersionChangeNothing) {
    TwFileChannel* carrier = startOne("a", 5);
    twtest::MessageCapture log("datastore.sync.manager");
    TwFileChannel stranger(true);
    complete("a", &stranger);
    EXPECT_TRUE(logged(log, "Received file completion update from channel that is no longer active ("));
    complete("other", carrier);
    EXPECT_TRUE(logged(log, "handleFileUploadCompletion: completed file does not match active file"));
    sync->handleFileUploadFailure(TwDsId(u"/tw/42/a"), kKey, 4, &stranger);
    EXPECT_EQ(std::vector<TwFileChannel*>{carrier}, sync->getUploadChannels());
    EXPECT_TRUE(sync->getIdleUploadChannels().empty());
}

struct FailureCase {
    int32_t status;
    int bucket;
    bool fatal;
    bool retry;
    int quotaEvents;
};

TEST_F(Transfers, FailureStatusesDecideFatalRetryAndTheChannel) {
    const FailureCase cases[] = {
        {4, kUser, false, true, 0}, {7, kUser, false, true, 0}, {1, kUser, false, false, 0},
        {2, kUser, true, false, 0}, {3, kUser, true, false, 0}, {5, kUser, true, false, 0},
        {6, kUser, true, false, 0}, {2, 5, false, false, 0},    {1, 5, false, false, 1},
    };
    int n = 0;
    for (const FailureCase& c : cases) {
        SCOPED_TRACE("status " + std::to_string(c.status) + " bucket " + std::to_string(c.bucket));
        const std::string name = "f" + std::to_string(n++);
        auto g = group(name, 5, c.bucket);
        ASSERT_EQ(0, session()->saveObject(*g, 0));
        // The queue's own query has seen the saved group before its version is queued.
        ASSERT_TRUE(test::waitFor([&] { return queue->isNotSynced(g->getPath()); }));
        const TwPath p = add(name, 5, c.bucket);
        sync->resumeToUpload();
        ASSERT_EQ(std::vector<TwPath>{p}, sync->getUploadPaths());
        TwFileChannel* carrier = sync->getUploadChannels().front();
        ASSERT_TRUE(test::waitFor([&] { return queue->hasHashEntry(p); }));
        OtherEvents other;
        twtest::MessageCapture log("datastore.sync.manager");
        statuses();
        sync->handleFileUploadFailure(g->getPath(), kKey, c.status, carrier);
        const std::string line = "handleFileUploadFailure: " + toUtf8(g->getPath().getText()) + ":!3_1 status=" +
                                 std::to_string(c.status) + "fatal=" + (c.fatal ? "1" : "0") +
                                 " retry=" + (c.retry ? "1" : "0");
        EXPECT_TRUE(logged(log, line)) << line;
        EXPECT_TRUE(sync->getUploadPaths().empty());
        EXPECT_EQ((P{{7, p}}), statuses());
        const std::vector<TwFileChannel*> idle = sync->getIdleUploadChannels();
        ASSERT_EQ(1u, idle.size());
        // A retry replaces the channel; otherwise it goes back to the pool.
        EXPECT_EQ(!c.retry, idle.front() == carrier);
        EXPECT_EQ(c.retry ? 1 : 0, other.failed);
        EXPECT_EQ(static_cast<size_t>(c.quotaEvents), other.quota.size());
        if (c.quotaEvents)
            EXPECT_TRUE(other.quota.front());
        // Of the retried ones, only a conflict makes the queue hash the file again.
        if (c.retry)
            EXPECT_EQ(c.status != 7, queue->hasHashEntry(p));
        // Take the idle channel out of the way of the next case.
        sync->handleClosedUploadChannel(idle.front());
        queue->handleFatalFileUploadFailure(g->getPath(), kKey);
    }
}

struct CompletionCase {
    int bucket;
    bool sharedFolderOverQuota;
    bool quotaEvent;
};

TEST_F(Transfers, ACompletedUploadClearsTheQuotaStateOnlyOfAnOverQuotaSharedFolder) {
    const CompletionCase cases[] = {{5, true, true}, {5, false, false}, {kUser, true, false}};
    int n = 0;
    for (const CompletionCase& c : cases) {
        SCOPED_TRACE("bucket " + std::to_string(c.bucket) + (c.sharedFolderOverQuota ? " flagged" : ""));
        const std::string name = "q" + std::to_string(n++);
        const TwPath p = add(name, 5, c.bucket);
        sync->resumeToUpload();
        ASSERT_EQ(std::vector<TwPath>{p}, sync->getUploadPaths());
        TwFileChannel* carrier = sync->getUploadChannels().front();
        // Stored once the upload runs, so that the queue's own query cannot take the queued
        // version back before it starts.
        auto g = group(name, 5, c.bucket);
        g->setSharedFolderOverQuota(c.sharedFolderOverQuota);
        ASSERT_EQ(0, session()->saveObject(*g, 0));
        OtherEvents other;
        complete(name, carrier, c.bucket);
        EXPECT_TRUE(sync->getUploadPaths().empty());
        ASSERT_EQ(c.quotaEvent ? 1u : 0u, other.quota.size());
        if (c.quotaEvent)
            EXPECT_FALSE(other.quota.front());
        statuses();
    }
}

TEST_F(Transfers, ClosedChannelsLeaveTheirPoolOrEndTheirTransfer) {
    TwFileChannel* carrier = startOne("a", 5);
    const size_t listeners = sync->getChannelListenerCount();
    statuses();
    sync->handleClosedUploadChannel(carrier);
    EXPECT_EQ((P{{7, pathOf(u"/tw/42/a")}}), statuses());
    EXPECT_TRUE(sync->getUploadPaths().empty());
    EXPECT_EQ(listeners - 1, sync->getChannelListenerCount());

    twtest::MessageCapture log("datastore.sync.manager");
    sync->handleClosedUploadChannel(carrier);
    EXPECT_TRUE(logged(log, "closed file channel not found in active or idle collections, fc: "));
}

TEST_F(Transfers, ListenerCleanupNeverHoldsTheOnlyWorkerWaitingForQueuedCallbacks) {
    startOne("a", 5);
    // The pool's one worker is held up while a channel is disconnected and a status callback
    // queues behind it; once free, the clean-up and the callback both run.
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    sync->getMainGroup().execute(
        [&] {
            std::unique_lock<std::mutex> g(m);
            cv.wait(g, [&] { return open; });
        },
        0);
    sync->cancelActiveUpload(sync->getUploadPaths().front());
    std::atomic<bool> callback{false};
    sync->getChannelListenerGroup().execute([&] { callback = true; }, 0);
    {
        std::lock_guard<std::mutex> g(m);
        open = true;
    }
    cv.notify_all();
    EXPECT_TRUE(test::waitFor([&] {
        return sync->getChannelListenerGroup().getPendingCount() == 0 && sync->getMainGroup().getPendingCount() == 0;
    }));
    EXPECT_TRUE(callback.load());
}

TEST_F(Transfers, StopEndsEveryTransferInListOrderAndClosingIdleNeedsARun) {
    sync->setMaxConcurrentUploads(3);
    const TwPath a = add("a", 5), b = add("b", 5), c = add("c", 5);
    sync->resumeToUpload();
    ASSERT_EQ(3u, sync->getUploadPaths().size());
    statuses();
    sync->stopSyncManager();
    EXPECT_EQ((P{{7, a}, {7, b}, {7, c}}), statuses());
    EXPECT_EQ(0u, sync->getChannelListenerCount());
    twtest::MessageCapture log("datastore.sync.manager");
    sync->closeIdleUploadChannels();
    EXPECT_TRUE(logged(log, "closeIdleFileChannel: not running"));
    sync->setMaxConcurrentUploads(2);
    EXPECT_TRUE(logged(log, "serviceUpload: not running"));
    EXPECT_TRUE(sync->getUploadPaths().empty());
}

struct CandidateCase {
    const char* name;
    void (*shape)(TwFileInfo&);
};

TEST_F(Transfers, RequestsServiceOnlyForCandidatesNotRunningAtThatPriority) {
    const CandidateCase excluded[] = {
        {"copy", [](TwFileInfo& i) { i.setSourceDsid(TwDsId(u"/tw/42/src")); }},
        {"onserver", [](TwFileInfo& i) { i.setPresentOnServer(true); }},
        {"nolocal", [](TwFileInfo& i) { i.setHaveLocalCopy(false); }},
        {"deferred", [](TwFileInfo& i) { i.setDeferUpload(true); }},
    };
    // The queue's own query has seen the saved group before its version is queued.
    auto g = group("waiting", 5);
    ASSERT_EQ(0, session()->saveObject(*g, 0));
    ASSERT_TRUE(test::waitFor([&] { return queue->isNotSynced(g->getPath()); }));
    const TwPath waiting = add("waiting", 5);
    for (const CandidateCase& c : excluded) {
        SCOPED_TRACE(c.name);
        auto other = group(c.name, 5);
        c.shape(*other->getFileInfo(kKey.c_str()));
        ASSERT_EQ(0, session()->saveObject(*other, 0));
        sync->requestToUpload(other->getPath(), 5);
        EXPECT_TRUE(sync->getUploadPaths().empty());
    }
    // An eligible version that runs already at the priority: nothing; at another: updated.
    sync->requestToUpload(g->getPath(), 5);
    ASSERT_EQ(std::vector<TwPath>{waiting}, sync->getUploadPaths());
    twtest::MessageCapture log("datastore.sync.manager");
    sync->requestToUpload(g->getPath(), 5);
    EXPECT_FALSE(logged(log, "serviceUpload"));
    sync->requestToUpload(g->getPath(), 9);
    EXPECT_TRUE(logged(log, "serviceUpload"));
}

TEST_F(Transfers, AVersionEligibleForADeltaGoesToTheDiffSyncManagerInsteadOfTheQueue) {
    // A changed version of at least 1 MiB whose previous version is on the server.
    auto g = group("delta", 5);
    TwFileInfo* changed = g->getFileInfo(kKey.c_str());
    changed->setTotalSize(1048576);
    changed->setPreviousKey(u"!3_0");
    TwFileInfo previous;
    previous.setPresentOnServer(true);
    g->addGlobalFile(u"!3_0", previous);
    ASSERT_EQ(0, session()->saveObject(*g, 0));
    TwDiffSyncManager& diff = TwDiffSyncManager::instance();
    diff.setEnabled(true);
    twtest::MessageCapture log("datastore.sync.manager");
    sync->requestToUpload(g->getPath(), 5);
    diff.setEnabled(false);
    EXPECT_TRUE(logged(log, "via differential sync"));
    EXPECT_FALSE(logged(log, "serviceUpload"));
    EXPECT_TRUE(sync->getUploadPaths().empty());
    EXPECT_TRUE(queue->isInDifferentialUpload(pathOf(g->getPath().getText())));
}

TEST_F(Transfers, ListenerSlotsQueueOnlyOnceConfigured) {
    sync->stop();
    sync.reset();
    makeManager();
    sync->setUploadQueue(queue.get());
    // Not configured: nothing queued; the group is freed all the same (leak-checked).
    sync->requestUpload(group("x", 5).release(), 5);
    sync->signalContinueUpload();
    sync->cancelFileToUpload(TwDsId(u"/tw/42/x"), kKey);
    sync->notifyUploadComplete(TwDsId(u"/tw/42/x"), kKey, nullptr);
    EXPECT_EQ(0u, sync->getMainGroup().getPendingCount());
    configure();
    sync->signalContinueUpload();
    EXPECT_EQ(1u, sync->getMainGroup().getPendingCount());
}

// A group with two versions that both qualify: the global one under kKey, a local one.
std::unique_ptr<TwFileGroup> downloadGroup() {
    auto g = std::make_unique<TwFileGroup>();
    g->setPath(TwDsId(u"/tw/42/dl"));
    TwFileInfo info;
    info.setPresentOnServer(true);
    info.setDownloadRequested();
    g->addGlobalFile(u"!3_1", info);
    g->addLocalFile(u"!3_2", info);
    return g;
}

TEST_F(Transfers, DownloadsStartOneVersionPerRequestAndEndAsFinishedOrCancelled) {
    const TwPath first = pathOf(u"/tw/42/dl");
    TwPath second;
    makeFileVersionPath(second, TwDsId(u"/tw/42/dl"), u"!3_2");
    sync->handleDownloadRequest(downloadGroup());
    EXPECT_EQ(std::vector<TwPath>{first}, sync->getDownloadPaths());
    sync->handleDownloadRequest(downloadGroup());
    EXPECT_EQ((std::vector<TwPath>{first, second}), sync->getDownloadPaths());
    EXPECT_EQ((P{{8, first}, {8, second}}), statuses());

    // Both versions are still downloading: nothing to start and no restart either.
    twtest::MessageCapture log("datastore.sync.manager");
    sync->handleDownloadRequest(downloadGroup());
    EXPECT_FALSE(sync->isRestartScheduled(working()));
    EXPECT_EQ(2u, sync->getDownloadPaths().size());

    // Both finished: their channels go back to the pool, one time-out is armed.
    const std::vector<TwFileChannel*> carriers = sync->getDownloadChannels();
    auto done = downloadGroup();
    done->getFileInfo(u"!3_1")->setHaveLocalCopy(true);
    done->getFileInfo(u"!3_2")->setHaveLocalCopy(true);
    sync->cancelDownload(done.get());
    EXPECT_TRUE(sync->getDownloadPaths().empty());
    EXPECT_EQ(carriers, sync->getIdleDownloadChannels());
    EXPECT_EQ((P{{9, first}, {9, second}}), statuses());
    EXPECT_EQ(1u, sync->getIdleDownloadGroup().getPendingCount());

    // A new request takes the channel appended last and cancels the time-out.
    sync->handleDownloadRequest(downloadGroup());
    EXPECT_EQ(carriers.back(), sync->getDownloadChannels().front());
    EXPECT_EQ(0u, sync->getIdleDownloadGroup().getPendingCount());

    // Cancelled while missing locally: the channel is disconnected, the one still idle arms
    // the time-out again.
    sync->cancelDownload(downloadGroup().get());
    EXPECT_TRUE(logged(log, "cancelDownload: found active download with key !3_1"));
    EXPECT_EQ(std::vector<TwFileChannel*>{carriers.front()}, sync->getIdleDownloadChannels());
    EXPECT_EQ(1u, sync->getIdleDownloadGroup().getPendingCount());
    sync->cancelDownload(downloadGroup().get());
    EXPECT_TRUE(logged(log, "cancelDownload: no active downloads found in group"));
}

TEST_F(Transfers, ADownloadRequestWithNothingToFetchRestartsTheWorkingPath) {
    auto g = downloadGroup();
    g->getFileInfo(u"!3_1")->clearDownloadRequested();
    g->getFileInfo(u"!3_2")->setHaveLocalCopy(true);
    sync->handleDownloadRequest(std::move(g));
    EXPECT_TRUE(sync->getDownloadPaths().empty());
    EXPECT_TRUE(sync->isRestartScheduled(working()));
}

TEST_F(Transfers, ADownloadChannelClosingPostsInactiveDownload) {
    sync->handleDownloadRequest(downloadGroup());
    statuses();
    sync->handleClosedDownloadChannel(sync->getDownloadChannels().front());
    EXPECT_EQ((P{{9, pathOf(u"/tw/42/dl")}}), statuses());
}

TEST_F(Transfers, ChannelsTheServerClosesLeaveTheirPoolOrEndTheirTransfer) {
    // Idle: the channel leaves its pool and its listener goes; the object itself is deleted
    // only after the dealloc delay.
    TwFileChannel* idle = startOne("a", 5);
    complete("a", idle);
    ASSERT_EQ(std::vector<TwFileChannel*>{idle}, sync->getIdleUploadChannels());
    const size_t listeners = sync->getChannelListenerCount();
    const size_t deallocs = sync->getDeallocGroup().getPendingCount();
    statuses();
    closeFromServer(idle);
    EXPECT_TRUE(test::waitFor([&] { return sync->getIdleUploadChannels().empty(); }));
    EXPECT_EQ(listeners - 1, sync->getChannelListenerCount());
    EXPECT_TRUE(test::waitFor([&] { return sync->getDeallocGroup().getPendingCount() == deallocs + 1; }));
    EXPECT_TRUE(statuses().empty());

    // Carrying an upload: the upload ends with 7; carrying a download: 9.
    TwFileChannel* uploading = startOne("b", 5);
    statuses();
    closeFromServer(uploading);
    EXPECT_EQ((P{{7, pathOf(u"/tw/42/b")}}), awaitStatuses(1));
    EXPECT_TRUE(sync->getUploadPaths().empty());
    EXPECT_TRUE(sync->getIdleUploadChannels().empty());

    sync->handleDownloadRequest(downloadGroup());
    ASSERT_EQ(1u, sync->getDownloadChannels().size());
    statuses();
    closeFromServer(sync->getDownloadChannels().front());
    EXPECT_EQ((P{{9, pathOf(u"/tw/42/dl")}}), awaitStatuses(1));
    EXPECT_TRUE(sync->getDownloadPaths().empty());
    EXPECT_TRUE(test::waitFor([&] { return sync->getChannelListenerCount() == listeners - 1; }));
}

TEST_F(Transfers, AFailedDifferentialUploadSavesItsGroupAgain) {
    auto g = group("d", 5);
    ASSERT_EQ(0, session()->saveObject(*g, 0));
    std::unique_ptr<TwDatastoreObject> before;
    ASSERT_EQ(0, session()->getObject(g->getPath(), before));
    twtest::MessageCapture log("datastore.sync.manager");
    sync->handleDiffSyncComplete(true, g->getPath(), kKey);
    EXPECT_TRUE(logged(log, "differential sync of /tw/42/d:!3_1 complete"));
    std::unique_ptr<TwDatastoreObject> after;
    ASSERT_EQ(0, session()->getObject(g->getPath(), after));
    EXPECT_EQ(before->getClch(), after->getClch());

    sync->handleDiffSyncComplete(false, g->getPath(), kKey);
    EXPECT_TRUE(logged(log, "differential sync of /tw/42/d:!3_1 failed"));
    ASSERT_EQ(0, session()->getObject(g->getPath(), after));
    EXPECT_GT(after->getClch(), before->getClch());

    // A group that cannot be read: the line alone.
    sync->handleDiffSyncComplete(false, TwDsId(u"/tw/42/missing"), kKey);
    EXPECT_TRUE(logged(log, "differential sync of /tw/42/missing:!3_1 failed"));
}

TEST_F(Transfers, MainChannelConnectedAnnouncesOnce) {
    Events sync64;
    twtest::MessageCapture log("datastore.sync.manager");
    sync->handleMainChannelConnected();
    sync->handleMainChannelConnected();
    size_t announced = 0;
    for (const auto& e : sync64.sync())
        announced += e.code == TwSyncManager::STATUS_CONNECTED;
    EXPECT_EQ(1u, announced);
    EXPECT_TRUE(logged(log, "File channel connected"));
}

// ---------------------------------------------------------------------------------------------
// Sync index checks, download failure records and the sync status request

// A record of a file group with one global version, shaped by the flags.
struct IndexCase {
    const char* name;
    bool fileGroup;
    bool fs;
    bool onServer;
    bool localCopy;
    uint32_t flags;
    bool fileSync;
    bool meta;
    bool pending;
};

class SyncResults : public SyncManagerFixture {};

TwRecord indexRecord(const IndexCase& c) {
    TwFileGroup g;
    g.setPath(TwDsId(u"/tw/42/" + fromUtf8(c.name)));
    g.setFlags(c.flags);
    TwFileInfo info;
    info.setPresentOnServer(c.onServer);
    info.setHaveLocalCopy(c.localCopy);
    info.setDownloadRequested();
    g.addGlobalFile(u"!3_1", info);
    TwRecord record;
    g.save(record);
    TwDatastoreObject::setFsOf(record, c.fs);
    if (!c.fileGroup)
        record.setObjectType(TwObjectType(u"TwFolder.TwDatastoreObject"));
    return record;
}

TEST_F(SyncResults, SyncIndexChecksAnswerByTypeAndTest) {
    mountRoot();
    makeManager();
    const IndexCase cases[] = {
        // name, file group, fs, on server, local copy, f: file sync, meta, pending
        {"fetch", true, true, true, false, 15, true, false, true},
        {"fetchnotagroup", false, true, true, false, 15, false, false, false},
        {"changed", true, false, false, true, 15, false, true, false},
        {"changedonserver", true, false, true, true, 15, false, true, true},
        {"changedlocal", false, false, false, true, 12, false, false, false},
    };
    for (const IndexCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TwRecord record = indexRecord(c);
        EXPECT_EQ(c.fileSync, sync->isFileSyncRequired(record));
        EXPECT_EQ(c.meta, sync->isMetaSyncRequired(record));
        EXPECT_EQ(c.pending, sync->isPendingTransfer(record));
    }
    twtest::MessageCapture log("datastore.sync.manager");
    const TwRecord record = indexRecord(cases[0]);
    sync->isFileSyncRequired(record);
    sync->isMetaSyncRequired(record);
    sync->isPendingTransfer(record);
    EXPECT_TRUE(logged(log, "SyncIndex: file sync required = 1 for /tw/42/fetch"));
    EXPECT_TRUE(logged(log, "SyncIndex: meta sync required = 0 for /tw/42/fetch"));
    EXPECT_TRUE(logged(log, "SyncIndex: pending transfer = 1 for /tw/42/fetch"));
}

TEST_F(SyncResults, DownloadFailuresAreSavedOnlyThroughARemoteSession) {
    mountRoot();
    makeManager();
    configure();
    TwSyncSetHost& host = *sync;
    {
        // Not started: no remote session.
        twtest::MessageCapture log("datastore.sync.manager");
        TwClientSyncDownloadFailure record(TwDsId(u"/tw/42/x"), u"save failed", false);
        host.saveFailureReport(record);
        EXPECT_TRUE(logged(log, "Skip saving failure object because no remote session. dsid = "));
    }
    sync->start();
    ASSERT_NE(nullptr, sync->getRemoteSession());
    twtest::MessageCapture log("datastore.sync.manager");
    TwClientSyncDownloadFailure record(TwDsId(u"/tw/42/x"), u"save failed", false);
    host.saveFailureReport(record);
    EXPECT_FALSE(logged(log, "Skip saving failure object"));
    // The reporter made the record the user's before it handed it to the session.
    EXPECT_NE(TwPath(u'/'), record.getPath());
}

TEST_F(SyncResults, ASyncStatusRequestPostsTheStatusFromTheRestartGroup) {
    mountRoot();
    makeManager();
    Events events;
    sync->requestSyncStatusEvent();
    EXPECT_TRUE(test::waitFor([&] { return !events.sync().empty(); }));
    ASSERT_EQ(1u, events.sync().size());
    EXPECT_EQ(0, events.sync().front().code);
}

}  // namespace
