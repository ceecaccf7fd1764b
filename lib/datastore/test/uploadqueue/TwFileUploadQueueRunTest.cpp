// The running upload queue over a client volume on SQLite: its life cycle, the file groups its
// query reports, the outcomes of uploads and their retries.
#include <gtest/gtest.h>

#include <filesystem>

#include "TwLocalStorageTestSupport.h"
#include "TwAuditDump.h"
#include "TwFileInfoValidator.h"
#include "TwFileUploadQueueTestSupport.h"
#include "TwPruneTestSupport.h"

using namespace uqtest;
using twtest::MessageCapture;

namespace {

const TwString kKey = u"!3_1";

struct Version {
    bool localCopy = true;
    bool onServer = false;
    bool deferred = false;
    const char16_t* sourceDsid = u"";
    uint32_t priority = 0;
};

// Whether some message holds the fragment.
bool logged(const MessageCapture& log, const std::string& fragment) {
    for (const auto& m : log.messages())
        if (m.find(fragment) != std::string::npos) return true;
    return false;
}

class RunningUploadQueue : public ::testing::Test, public lvwrite::VolumeFixture {
protected:
    void SetUp() override {
        TwFileInfoValidator::clearMissingTable();
        storage = std::make_unique<twtest::LocalStorageScope>();
        open(false);
        prunetest::createMetrics(*volume, 5);
        queue = makeQueue(volume.get());
        queue->setValidatorClock([this] { return now.load(); });
        queue->addUploadListener(&uploads);
    }
    void TearDown() override {
        queue.reset();
        storage.reset();
    }

    void run() {
        queue->start();
        queue->notifyShareInfoUpdatesComplete();
        ASSERT_TRUE(queue->isRunning());
    }

    TwString keyOf(const std::string& file) { return u"file://" + fromUtf8(dir.native(file)); }
    static TwPath pathOf(const char16_t* group) {
        TwPath p;
        makeFileVersionPath(p, TwDsId(group), kKey);
        return p;
    }

    // A group record with one version under kKey whose data is the scratch file of the name.
    TwRecord groupRecord(const char16_t* path, const std::string& file, bool fs, const Version& v = Version()) {
        dir.write(file, "bytes of " + file);
        TwRecord version = prunetest::version(kKey.c_str(), v.onServer);
        version.set("storage_key", keyOf(file), 0);
        version.set("have_local_copy", v.localCopy, 0);
        version.set("defer_upload", v.deferred, 0);
        version.set("upload_priority", static_cast<int64_t>(v.priority), 0);
        version.set("total_size", static_cast<int64_t>(9 + file.size()), 0);
        if (*v.sourceDsid) version.set("source_dsid", TwDsId(v.sourceDsid), 0);
        TwRecord group = prunetest::fileGroup(path, {{kKey, version}});
        TwDatastoreObject::setFsOf(group, fs);
        group.set("last_key", kKey, 0);
        return group;
    }
    void save(TwRecord record) { ASSERT_EQ(0, volume->saveRecord(lvwrite::userToken(), record, 0)); }
    std::unique_ptr<TwFileGroup> groupOf(const TwRecord& record) {
        auto group = std::make_unique<TwFileGroup>();
        group->load(record);
        return group;
    }
    // Waits until the query's callbacks so far have run: a marker group saved last has arrived.
    // A group saved here is not fully synced ("fs" clear): it is recorded as not synced.
    void settle() {
        static int marker = 0;
        const std::u16string path = u"/tw/5/zzmarker" + fromUtf8(std::to_string(++marker));
        save(groupRecord(path.c_str(), "marker", true));
        ASSERT_TRUE(test::waitFor([&] { return queue->isNotSynced(TwDsId(path)); }));
        queue->dequeueNotSyncedFile(*groupOf(groupRecord(path.c_str(), "marker", true)));
        events.take();
    }
    // Saves the group (so that the session can read it) and queues it as a fully synced group.
    void saveAndQueue(const char16_t* path, const std::string& file) {
        save(groupRecord(path, file, false));
        settle();
        queue->handleUpdate(groupOf(groupRecord(path, file, true)));
        ASSERT_TRUE(queue->hasFileInfo(pathOf(path)));
    }
    NextUpload next(const std::set<TwPath>& skip = {}) { return takeNext(*queue, skip); }

    std::unique_ptr<twtest::LocalStorageScope> storage;
    std::unique_ptr<TwFileUploadQueue> queue;
    RecordingUploadListener uploads;
    EventRecorder events;
    std::atomic<int64_t> now{1700000000000};
};

TEST_F(RunningUploadQueue, QueryOpensOnlyAfterStartAndShareInfoCompletionInEitherOrder) {
    queue->start();
    EXPECT_FALSE(queue->isRunning());
    queue->notifyShareInfoUpdatesComplete();
    EXPECT_TRUE(queue->isRunning());

    TwFileUploadQueue other(volume.get());
    other.setConfigurationCheck([] { return true; });
    other.notifyShareInfoUpdatesComplete();
    other.notifyShareInfoUpdatesComplete();
    EXPECT_FALSE(other.isRunning());
    other.start();
    EXPECT_TRUE(other.isRunning());
}

TEST_F(RunningUploadQueue, StartNeedsAConfiguredSyncManagerAndHappensOnce) {
    MessageCapture log("datastore.fileuploadqueue");
    queue->setConfigurationCheck([] { return false; });
    queue->start();
    EXPECT_FALSE(queue->isStarted());
    EXPECT_FALSE(queue->hasSession());
    EXPECT_EQ((std::vector<std::string>{"Not starting due to lack of sync manager configuration."}), log.messages());

    queue->setConfigurationCheck([] { return true; });
    run();
    log.clear();
    queue->start();
    EXPECT_TRUE(log.hasErrorLine("TwFileUploadQueue.cpp", "File upload queue already started. Ignore request to start"));
    queue->stop();
    queue->stop();
    EXPECT_TRUE(log.hasErrorLine("TwFileUploadQueue.cpp", "File upload queue not started. Ignore request to stop"));

    // Not running: the outcome is dropped after its line.
    log.clear();
    queue->handleFileUploadCompletion(TwDsId(u"/tw/5/a"), kKey);
    EXPECT_TRUE(log.messages().back() == "handleFileUploadCompletion: not running");
    EXPECT_FALSE(queue->isCompleted(pathOf(u"/tw/5/a")));
}

TEST_F(RunningUploadQueue, TheQueryRecordsGroupsNotSyncedAndSyncedOnesAreQueued) {
    RecordingUploadListener second;
    queue->addUploadListener(&second);
    run();
    // Saved here, the group is not fully synced yet: one notice with an empty key.
    save(groupRecord(u"/tw/5/a", "a", false));
    ASSERT_TRUE(test::waitFor([&] { return queue->isNotSynced(TwDsId(u"/tw/5/a")); }));
    EXPECT_FALSE(queue->hasFileInfo(pathOf(u"/tw/5/a")));
    auto notices = events.take();
    ASSERT_EQ(1u, notices.size());
    EXPECT_EQ(2u, notices[0].status);
    EXPECT_TRUE(notices[0].name.empty());
    EXPECT_EQ(TwDsId(u"/tw/5/a"), notices[0].dsId);

    // Fully synced: out of the not-synced set, queued, one request per listener.
    queue->handleUpdate(groupOf(groupRecord(u"/tw/5/a", "a", true)));
    EXPECT_FALSE(queue->isNotSynced(TwDsId(u"/tw/5/a")));
    EXPECT_EQ(1u, queue->queueSize());
    notices = events.take();
    ASSERT_EQ(2u, notices.size());
    EXPECT_EQ(4u, notices[0].status);
    EXPECT_EQ(2u, notices[1].status);
    EXPECT_EQ(kKey, notices[1].name);
    {
        std::lock_guard<std::mutex> g(uploads.lock);
        ASSERT_EQ(1u, uploads.groups.size());
        ASSERT_EQ(1u, second.groups.size());
        EXPECT_NE(uploads.groups[0].get(), second.groups[0].get());
    }

    // Not synced again: the version leaves the queue.
    queue->handleUpdate(groupOf(groupRecord(u"/tw/5/a", "a", false)));
    EXPECT_TRUE(queue->isNotSynced(TwDsId(u"/tw/5/a")));
    EXPECT_EQ(0u, queue->queueSize());
    EXPECT_FALSE(queue->hasFileInfo(pathOf(u"/tw/5/a")));

    // Removed from the result: the group is forgotten.
    queue->handleRemove(groupOf(groupRecord(u"/tw/5/a", "a", false)));
    EXPECT_FALSE(queue->isNotSynced(TwDsId(u"/tw/5/a")));
}

TEST_F(RunningUploadQueue, GroupsThatNeedNoUploadAreLeftOut) {
    run();
    Version onServer;
    onServer.onServer = true;
    Version noCopy;
    noCopy.localCopy = false;
    Version deferred;
    deferred.deferred = true;
    Version copied;
    copied.sourceDsid = u"/tw/5/original";
    queue->handleUpdate(groupOf(groupRecord(u"/tw/5/s", "s", true, onServer)));
    queue->handleUpdate(groupOf(groupRecord(u"/tw/5/n", "n", true, noCopy)));
    queue->handleUpdate(groupOf(groupRecord(u"/tw/5/d", "d", true, deferred)));
    queue->handleUpdate(groupOf(groupRecord(u"/tw/5/c", "c", true, copied)));
    EXPECT_EQ(0u, queue->queueSize());
    for (const char16_t* p : {u"/tw/5/s", u"/tw/5/n", u"/tw/5/d", u"/tw/5/c"}) {
        EXPECT_FALSE(queue->hasFileInfo(pathOf(p)));
        EXPECT_FALSE(queue->isNotSynced(TwDsId(p)));
    }
}

TEST_F(RunningUploadQueue, AnOverQuotaGroupChangesNothing) {
    run();
    queue->handleUpdate(groupOf(groupRecord(u"/tw/5/q", "q", true)));
    for (bool shared : {false, true}) {
        MessageCapture log("datastore.fileuploadqueue");
        auto group = groupOf(groupRecord(u"/tw/5/q", "q", false));  // would leave the queue
        if (shared)
            group->setSharedFolderOverQuota(true);
        else
            group->setOverQuota(true);
        queue->handleUpdate(std::move(group));
        bool found = false;
        for (const auto& m : log.messages()) found |= m == "overQuota object is not handled by this class /tw/5/q";
        EXPECT_TRUE(found);
        EXPECT_TRUE(queue->hasFileInfo(pathOf(u"/tw/5/q")));
        EXPECT_FALSE(queue->isNotSynced(TwDsId(u"/tw/5/q")));
    }
}

TEST_F(RunningUploadQueue, NotSyncedGroupsAreAnnouncedOnce) {
    run();
    auto group = groupOf(groupRecord(u"/tw/5/n", "n", false));
    queue->queueNotSyncedFile(*group);
    queue->queueNotSyncedFile(*group);
    auto notices = events.take();
    ASSERT_EQ(1u, notices.size());
    EXPECT_EQ(2u, notices[0].status);
    EXPECT_TRUE(notices[0].name.empty());
    EXPECT_EQ(10, notices[0].bytesTotal);
    queue->dequeueNotSyncedFile(*group);
    queue->dequeueNotSyncedFile(*group);
    notices = events.take();
    ASSERT_EQ(1u, notices.size());
    EXPECT_EQ(4u, notices[0].status);
}

TEST_F(RunningUploadQueue, CompletedAndFatalVersionsAreNeverQueuedAgain) {
    run();
    MessageCapture log("datastore.fileuploadqueue");
    queue->queueFileUploads(groupOf(groupRecord(u"/tw/5/a", "a", true)));
    queue->queueFileUploads(groupOf(groupRecord(u"/tw/5/b", "b", true)));
    events.take();

    // Two failures with retry, then success.
    queue->handleRequestRetryFileUpload(TwDsId(u"/tw/5/a"), kKey, false);
    queue->handleRequestRetryFileUpload(TwDsId(u"/tw/5/a"), kKey, false);
    EXPECT_EQ(2, queue->tryCount(pathOf(u"/tw/5/a")));
    queue->handleFileUploadCompletion(TwDsId(u"/tw/5/a"), kKey);
    EXPECT_TRUE(logged(log, "handleFileUploadCompletion: failed upload successful after 2 attempt(s)"));
    EXPECT_EQ(0, queue->tryCount(pathOf(u"/tw/5/a")));
    auto notices = events.take();
    ASSERT_EQ(1u, notices.size());
    EXPECT_EQ(4u, notices[0].status);
    EXPECT_EQ(10, notices[0].bytesTotal);

    queue->handleFatalFileUploadFailure(TwDsId(u"/tw/5/b"), kKey);
    EXPECT_TRUE(queue->isFatal(pathOf(u"/tw/5/b")));
    EXPECT_FALSE(queue->hasHashEntry(pathOf(u"/tw/5/b")));
    notices = events.take();
    ASSERT_EQ(1u, notices.size());
    EXPECT_EQ(0, notices[0].bytesTotal);

    queue->queueFileUploads(groupOf(groupRecord(u"/tw/5/a", "a", true)));
    queue->queueFileUploads(groupOf(groupRecord(u"/tw/5/b", "b", true)));
    EXPECT_EQ(0u, queue->queueSize());
    EXPECT_FALSE(queue->hasFileInfo(pathOf(u"/tw/5/a")));
    EXPECT_FALSE(queue->hasFileInfo(pathOf(u"/tw/5/b")));
    EXPECT_GE(uploads.continues.load(), 4);
}

TEST_F(RunningUploadQueue, AFailureWithoutRetryKeepsTheHashUnlessAConflict) {
    run();
    queue->queueFileUploads(groupOf(groupRecord(u"/tw/5/a", "a", true)));
    queue->queueFileUploads(groupOf(groupRecord(u"/tw/5/b", "b", true)));
    queue->waitForHashes();
    queue->notifyFileUploadFailed(TwDsId(u"/tw/5/a"), kKey, false);
    EXPECT_TRUE(queue->hasHashEntry(pathOf(u"/tw/5/a")));
    queue->notifyFileUploadFailed(TwDsId(u"/tw/5/b"), kKey, true);
    EXPECT_FALSE(queue->hasHashEntry(pathOf(u"/tw/5/b")));
    EXPECT_EQ(0u, queue->queueSize());
    // Neither completed nor fatal: a later report queues them again.
    queue->queueFileUploads(groupOf(groupRecord(u"/tw/5/a", "a", true)));
    EXPECT_EQ(1u, queue->queueSize());
}

TEST_F(RunningUploadQueue, DifferentialUploadsAreKeptOutAndOnlySuccessCompletes) {
    run();
    MessageCapture log("datastore.fileuploadqueue");
    queue->queueFileUploads(groupOf(groupRecord(u"/tw/5/a", "a", true)));
    queue->notifyDifferentialUpload(TwDsId(u"/tw/5/a"), kKey);
    EXPECT_EQ(0u, queue->queueSize());
    events.take();
    queue->queueFileUploads(groupOf(groupRecord(u"/tw/5/a", "a", true)));
    EXPECT_EQ(0u, queue->queueSize());
    auto notices = events.take();
    ASSERT_EQ(1u, notices.size());
    EXPECT_TRUE(notices[0].precedingDsId.isEmpty());

    queue->notifyDifferentialUploadComplete(false, TwDsId(u"/tw/5/a"), kKey);
    EXPECT_TRUE(logged(log, "success=0"));
    EXPECT_FALSE(queue->isCompleted(pathOf(u"/tw/5/a")));
    EXPECT_FALSE(queue->isInDifferentialUpload(pathOf(u"/tw/5/a")));
    notices = events.take();
    ASSERT_EQ(1u, notices.size());
    EXPECT_EQ(4u, notices[0].status);
}

TEST_F(RunningUploadQueue, CancelAndPruneAskTheListeners) {
    run();
    queue->cancelActiveUpload(pathOf(u"/tw/5/unknown"));
    EXPECT_TRUE(events.take().empty());
    {
        std::lock_guard<std::mutex> g(uploads.lock);
        ASSERT_EQ(1u, uploads.cancels.size());
        EXPECT_EQ(pathOf(u"/tw/5/unknown"), uploads.cancels[0]);
    }

    // A buffered version its group no longer holds is dropped.
    queue->queueFileUploads(groupOf(groupRecord(u"/tw/5/a", "a", true)));
    auto pruned = groupOf(groupRecord(u"/tw/5/a", "a", true));
    pruned->getGlobalMap().clear();
    queue->removePrunedVersions(*pruned);
    EXPECT_FALSE(queue->hasFileInfo(pathOf(u"/tw/5/a")));
    EXPECT_EQ(0u, queue->queueSize());
    std::lock_guard<std::mutex> g(uploads.lock);
    EXPECT_EQ(2u, uploads.cancels.size());
}

TEST_F(RunningUploadQueue, RetriesWaitLongerAfterEachFailure) {
    run();
    dir.write("a", "bytes of a");
    queue->queueFileUploads(groupOf(groupRecord(u"/tw/5/a", "a", true)));
    const TwDsId a(u"/tw/5/a");
    // Validation keeps the retries going while the data is there.
    for (int i = 0; i < 14; ++i) queue->handleRequestRetryFileUpload(a, kKey, false);
    std::vector<int64_t> delays;
    for (auto& pending : queue->pendingRetries()) delays.push_back(pending.second);
    std::sort(delays.begin(), delays.end());
    EXPECT_EQ((std::vector<int64_t>{2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 7200, 7200}), delays);
    EXPECT_EQ(7200, TwFileUploadQueue::retryDelaySeconds(4000000000u));
}

TEST_F(RunningUploadQueue, TheThirdFailureOfAnInvalidVersionEndsFatal) {
    run();
    saveAndQueue(u"/tw/5/a", "a");
    std::filesystem::remove(dir.native("a"));
    // The data went missing more than ten minutes ago.
    TwDatastoreSession session(volume.get(), lvwrite::callbackManager());
    session.open(lvwrite::userToken());
    TwFileInfoValidator(TwDsId(u"/tw/5/a"), kKey, &session, [this] { return now.load(); }).validate();
    now += 700000;

    MessageCapture log("datastore.fileuploadqueue");
    queue->handleRequestRetryFileUpload(TwDsId(u"/tw/5/a"), kKey, false);
    queue->handleRequestRetryFileUpload(TwDsId(u"/tw/5/a"), kKey, false);
    EXPECT_FALSE(queue->isFatal(pathOf(u"/tw/5/a")));
    queue->handleRequestRetryFileUpload(TwDsId(u"/tw/5/a"), kKey, false);
    EXPECT_TRUE(log.hasErrorLine("TwFileUploadQueue.cpp",
                                 "not scheduling upload retry of /tw/5/a:!3_1 due to validation failure"));
    EXPECT_TRUE(queue->isFatal(pathOf(u"/tw/5/a")));
    EXPECT_FALSE(queue->hasFileInfo(pathOf(u"/tw/5/a")));
    EXPECT_EQ(2u, queue->pendingRetries().size());
}

TEST_F(RunningUploadQueue, ALateRetryOfAVersionGoneMeanwhileOnlyLogs) {
    run();
    queue->queueFileUploads(groupOf(groupRecord(u"/tw/5/a", "a", true)));
    queue->handleRequestRetryFileUpload(TwDsId(u"/tw/5/a"), kKey, false);
    queue->handleFileUploadCompletion(TwDsId(u"/tw/5/a"), kKey);
    MessageCapture log("datastore.fileuploadqueue");
    queue->reQueueFailedUpload(TwDsId(u"/tw/5/a"), kKey);
    EXPECT_EQ("reQueueFailedUpload: file removed from finfo map: skipping", log.messages().back());
    EXPECT_EQ(0u, queue->queueSize());
}

TEST_F(RunningUploadQueue, ARetryPutsTheVersionBackWithItsCount) {
    run();
    saveAndQueue(u"/tw/5/a", "a");
    queue->handleRequestRetryFileUpload(TwDsId(u"/tw/5/a"), kKey, true);
    EXPECT_EQ(0u, queue->queueSize());
    queue->reQueueFailedUpload(TwDsId(u"/tw/5/a"), kKey);
    EXPECT_EQ(1u, queue->queueSize());
    EXPECT_EQ(1, queue->tryCount(pathOf(u"/tw/5/a")));
    NextUpload n = next();
    ASSERT_TRUE(n.found && n.hash);
    EXPECT_EQ(merkleRoot("bytes of a"), digestOf(*n.hash));
}

TEST_F(RunningUploadQueue, RetriesAndHashesDroppedAtStopComeBackAtStart) {
    run();
    queue->queueFileUploads(groupOf(groupRecord(u"/tw/5/a", "a", true)));
    queue->queueFileUploads(groupOf(groupRecord(u"/tw/5/b", "b", true)));
    queue->handleRequestRetryFileUpload(TwDsId(u"/tw/5/a"), kKey, true);
    queue->scheduleHash(pathOf(u"/tw/5/b"));
    queue->stop();
    EXPECT_EQ(0, queue->hashesInFlight());
    EXPECT_TRUE(queue->pendingRetries().empty());

    queue->start();  // the share-info updates were reported before: the query reopens at once
    ASSERT_TRUE(queue->isRunning());
    auto pending = queue->pendingRetries();
    ASSERT_EQ(1u, pending.size());
    EXPECT_EQ(pathOf(u"/tw/5/a"), pending[0].first);
    EXPECT_EQ(2, pending[0].second);
    EXPECT_EQ(1, queue->tryCount(pathOf(u"/tw/5/a")));
    NextUpload n = next();
    ASSERT_TRUE(n.found);
    EXPECT_EQ(pathOf(u"/tw/5/b"), n.path);
}

TEST_F(RunningUploadQueue, AnUnhashableFileWaitsForARetryAndTheNextOneIsServed) {
    run();
    auto unreadable = groupRecord(u"/tw/5/a", "a", true);
    std::filesystem::remove(dir.native("a"));
    queue->handleUpdate(groupOf(unreadable));
    queue->handleUpdate(groupOf(groupRecord(u"/tw/5/b", "b", true)));
    NextUpload n = next();
    ASSERT_TRUE(n.found && n.hash);
    EXPECT_EQ(pathOf(u"/tw/5/b"), n.path);
    EXPECT_EQ(1, queue->tryCount(pathOf(u"/tw/5/a")));
    EXPECT_EQ(1u, queue->queueSize());
    auto pending = queue->pendingRetries();
    ASSERT_EQ(1u, pending.size());
    EXPECT_EQ(2, pending[0].second);

    // Readable again: the retry queues it and it goes out with the hash of its bytes.
    dir.write("a", "now here");
    queue->reQueueFailedUpload(TwDsId(u"/tw/5/a"), kKey);
    n = next({pathOf(u"/tw/5/b")});
    ASSERT_TRUE(n.found && n.hash);
    EXPECT_EQ(pathOf(u"/tw/5/a"), n.path);
    EXPECT_EQ(merkleRoot("now here"), digestOf(*n.hash));
}

TEST_F(RunningUploadQueue, EmptyDumpHoldsOnlyTheRunningFlagAndStoppedQueueQueuesNothing) {
    {
        TwAuditDump dump;
        ASSERT_TRUE(dump.open(fromUtf8(dir.native("audit.xml"))));
        queue->dumpStatus(dump);
    }
    std::string text = readFile(dir.native("audit.xml"));
    EXPECT_NE(std::string::npos, text.find("<uploads running="));
    EXPECT_EQ(std::string::npos, text.find("upload_"));

    run();
    queue->handleUpdate(groupOf(groupRecord(u"/tw/5/a", "a", true)));
    {
        TwAuditDump dump;
        ASSERT_TRUE(dump.open(fromUtf8(dir.native("audit2.xml"))));
        queue->dumpStatus(dump);
    }
    text = readFile(dir.native("audit2.xml"));
    EXPECT_NE(std::string::npos, text.find("<upload_map size=\"1\""));
    EXPECT_NE(std::string::npos, text.find("<upload_queue size=\"1\""));
    EXPECT_EQ(std::string::npos, text.find("upload_retries"));
    queue->stop();

    MessageCapture log("datastore.fileuploadqueue");
    queue->queueFileInfoForUpload(TwDsId(u"/tw/5/b"), kKey, std::make_unique<TwFileInfo>(), nullptr, false);
    queue->queueFileUploads(groupOf(groupRecord(u"/tw/5/b", "b", true)));
    EXPECT_FALSE(queue->hasFileInfo(pathOf(u"/tw/5/b")));
    EXPECT_TRUE(queue->hasFileInfo(pathOf(u"/tw/5/a")));  // kept across the stop
    EXPECT_TRUE(logged(log, "queueFileInfoForUpload: not running"));
    EXPECT_TRUE(logged(log, "queueFileUploads: not running"));
}

}  // namespace
