#include <gtest/gtest.h>

#include "TestSupport.h"
#include "TwBucketAccess.h"
#include "TwBucketSyncSet.h"
#include "TwDownloadSyncer.h"
#include "TwFileGroup.h"
#include "TwFileInfo.h"
#include "TwFileSyncer.h"
#include "TwFileVersion.h"
#include "TwInvalidUploadRecord.h"
#include "TwRecordExchange.h"
#include "TwSharedFolderDownloadSyncer.h"
#include "TwSharedFolderSyncSet.h"
#include "TwSyncTestSupport.h"
#include "TwTestVolume.h"
#include "TwUploadSyncer.h"

using synctest::SyncFixture;

namespace {

const TwPath kPath(u"/tw/1234");

// A volume whose saveRecords keeps the offsets it was called with and fails at one of them, or
// refuses single records.
class BatchVolume : public twtest::TestVolume {
public:
    int saveRecords(const TwAuthToken&, int32_t, std::vector<TwRecord*> records, size_t start, size_t count, uint32_t,
                    SaveFailures& failures, TwString& errorText) override {
        std::lock_guard<std::mutex> g(m_batchLock);
        offsets.push_back(start);
        if (static_cast<int64_t>(start) == failAt) {
            errorText = u"disk full";
            return 3;
        }
        for (size_t i = start; i < records.size() && i < start + count; ++i)
            if (TwDatastoreObject::pathOf(*records[i]).getText() == refuse)
                failures.emplace_back(refuse, 2);
        return 0;
    }
    std::vector<size_t> offsets;
    int64_t failAt = -1;
    TwString refuse;
    std::mutex m_batchLock;
};

std::vector<TwRecord*>* recordsUpTo(int n) {
    auto* out = new std::vector<TwRecord*>();
    for (int i = 1; i <= n; ++i)
        out->push_back(new TwRecord(lvtest::record(u"/tw/1234/r" + fromUtf8(std::to_string(i)), 15, i)));
    return out;
}

int64_t markerChid(SyncFixture& f, uint32_t priority) {
    std::unique_ptr<TwDatastoreObject> object;
    if (f.localSession->getObject(TwDsIdManager::instance().getSyncChidDsId(1234, priority), object) != 0)
        return -1;
    return dynamic_cast<TwChidRecord&>(*object).getChid();
}

}  // namespace

TEST(TwVolumeSyncer, NamesCarryTheUsersBucketThenTheSyncersBucketAndTheRole) {
    SyncFixture f;
    TwBucketSyncSet own(*f.host, kPath, false, true);
    TwSharedFolderSyncSet shared(*f.host, TwPath(u"/tw/5678"), false);
    EXPECT_EQ(u"1234_downloader", TwBucketDownloadSyncer(own, 1234).getName());
    EXPECT_EQ(u"1234_5678_downloader", TwBucketDownloadSyncer(shared, 5678).getName());
    EXPECT_EQ(u"1234_files", TwFileSyncer(own, 1234).getName());
    EXPECT_EQ(u"1234_5678_resolver", TwFailedSyncResolver(shared, 5678).getName());
    EXPECT_EQ(u"1234_uploader", TwUploadSyncer(own, 1234).getName());
}

TEST(TwVolumeSyncer, MarkersStartFromTheLegacyRecordAndNeverGoBack) {
    SyncFixture f;
    TwChidRecord legacy(700);
    legacy.setPath(TwDsIdManager::instance().getSyncChidDsId(1234));
    ASSERT_EQ(0, f.localSession->saveObject(legacy, 0));
    TwBucketSyncSet set(*f.host, kPath, false, true);
    TwBucketDownloadSyncer syncer(set, 1234);

    EXPECT_EQ(700, syncer.getChidRecord(5000)->getChid());
    EXPECT_EQ(700, markerChid(f, 5000));
    test::LogCapture log("datastore.sync.vol_syncer", TW_LEVEL_DEBUG3);
    syncer.recordChidMarker(*syncer.getChidRecord(5000), 700);
    syncer.recordChidMarker(*syncer.getChidRecord(5000), 650);
    EXPECT_EQ(2u, log.count("tried to record an equal or smaller chid"));
    EXPECT_EQ(700, markerChid(f, 5000));

    // Disabled priority: all four move; one already ahead stays.
    syncer.recordChidMarker(*syncer.getChidRecord(4000), 900);
    TwSyncPriority all;
    all.enabled = false;
    syncer.recordChid(all, 800);
    EXPECT_EQ(800, markerChid(f, 5000));
    EXPECT_EQ(900, markerChid(f, 4000));
    EXPECT_EQ(800, markerChid(f, 3000));
    EXPECT_EQ(800, markerChid(f, 2000));
    // A record not saved holds every marker below its chid.
    syncer.holdMarkersBelow(850);
    syncer.recordChid(all, 1000);
    EXPECT_EQ(849, markerChid(f, 5000));
    EXPECT_EQ(900, markerChid(f, 4000));
}

TEST(TwVolumeSyncer, WithoutALegacyRecordAMarkerStartsAtZero) {
    SyncFixture f;
    TwBucketSyncSet set(*f.host, kPath, false, true);
    TwBucketDownloadSyncer syncer(set, 1234);
    EXPECT_EQ(0, syncer.getChidRecord(3000)->getChid());
    EXPECT_EQ("0", f.sql("select count(*) from sqlite_master where name = 'no_such_table'"));
    EXPECT_EQ(0, markerChid(f, 3000));
}

TEST(TwVolumeSyncer, BatchSaveGoesInCallsOf5000AndMovesTheMarkerOnlyWhenAllSucceed) {
    SyncFixture f;
    BatchVolume volume;
    TwDatastoreSession session(&volume, &f.callbacks);
    session.open(lvtest::superUser());
    TwBucketSyncSet set(*f.host, kPath, false, true);
    TwBucketDownloadSyncer syncer(set, 1234);
    synctest::StatusEvents events;
    test::LogCapture log("datastore.sync.vol_syncer", TW_LEVEL_INFO);

    TwVolumeSyncer::batchSave(&syncer, recordsUpTo(12000), &session, 16, TwSyncPriority(), 12000, true);
    EXPECT_EQ((std::vector<size_t>{0, 5000, 10000}), volume.offsets);
    EXPECT_EQ(12000, markerChid(f, 5000));
    EXPECT_EQ(1u, log.count("Initial sync complete for priority: 5000"));
    EXPECT_EQ((std::vector<int32_t>{5000}), events.getPriorities());
    EXPECT_FALSE(syncer.takeBatchSaveFailed());

    volume.offsets.clear();
    volume.failAt = 5000;
    TwSyncPriority second;
    second.index = 1;
    TwVolumeSyncer::batchSave(&syncer, recordsUpTo(12000), &session, 16, second, 12000, false);
    EXPECT_EQ((std::vector<size_t>{0, 5000}), volume.offsets);
    EXPECT_LE(markerChid(f, 4000), 0);  // never moved (not even created)
    EXPECT_EQ((std::vector<std::string>{" disk full batch"}), f.host->copy(f.host->failures));
    EXPECT_TRUE(syncer.takeBatchSaveFailed());
    EXPECT_EQ(1u, log.count("Initial sync complete for priority:"));
}

TEST(TwVolumeSyncer, ARecordRefusedInsideAGoodBatchIsReportedAndHoldsTheMarkerBelowIt) {
    SyncFixture f;
    BatchVolume volume;
    volume.refuse = u"/tw/1234/r30";
    TwDatastoreSession session(&volume, &f.callbacks);
    session.open(lvtest::superUser());
    TwBucketSyncSet set(*f.host, kPath, false, true);
    TwBucketDownloadSyncer syncer(set, 1234);
    TwVolumeSyncer::batchSave(&syncer, recordsUpTo(50), &session, 16, TwSyncPriority(), 50, false);
    EXPECT_EQ((std::vector<std::string>{"/tw/1234/r30 ACCESS_DENIED"}), f.host->copy(f.host->failures));
    EXPECT_EQ(29, markerChid(f, 5000));
}

namespace {

// A bucket download syncer that the test puts past its initial download.
class LiveBucketSyncer : public TwBucketDownloadSyncer {
public:
    using TwBucketDownloadSyncer::TwBucketDownloadSyncer;
    void goLive() {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        m_initialSyncComplete = true;
    }
};

}  // namespace

TEST(TwDownloadSyncer, AccessRevokedPurgesTheLocalRowWhereARemovalLeavesItMarkedDeleted) {
    const TwString path = u"/tw/5678/x";
    struct Case {
        bool shared;
        int32_t type;
        const char* rows;
    };
    for (const Case& c : {Case{false, TwDownloadSyncer::SYNC_REMOVE, "1"},
                          Case{false, TwDownloadSyncer::SYNC_ACCESS_REVOKED, "0"},
                          Case{true, TwDownloadSyncer::SYNC_REMOVE, "1"},
                          Case{true, TwDownloadSyncer::SYNC_ACCESS_REVOKED, "0"}}) {
        SCOPED_TRACE(std::string(c.shared ? "shared " : "bucket ") + std::to_string(c.type));
        SyncFixture f;
        TwRecord r = lvtest::record(path, 15, 40);
        ASSERT_EQ(0, f.localSession->saveRecord(r, 16));
        ASSERT_EQ("1", f.sql("select count(*) from TwBase where p = '/tw/5678/x'"));
        TwSharedFolderSyncSet set(*f.host, TwPath(u"/tw/5678"), false);
        std::unique_ptr<TwDownloadSyncer> syncer;
        if (c.shared)
            syncer = std::make_unique<TwSharedFolderDownloadSyncer>(
                set, 5678, TwSharedFolderDownloadSyncer::FolderMap{{TwPath(u"/tw/5678/f"), 1}});
        else
            syncer = std::make_unique<TwBucketDownloadSyncer>(set, 5678);
        // A revocation comes without a record.
        std::unique_ptr<TwRecord> served;
        if (c.type == TwDownloadSyncer::SYNC_REMOVE)
            served = std::make_unique<TwRecord>(r);
        syncer->syncRecord(TwPath(path), std::move(served), c.type, 50);
        EXPECT_EQ(c.rows, f.sql("select count(*) from TwBase where p = '/tw/5678/x'"));
    }
}

TEST(TwDownloadSyncer, RemovalsOfRecordsAlreadyGoneHereStillMoveTheMarker) {
    // The bucket syncer moves its markers every 40 applied records, the shared-folder syncer its
    // sync info every 10; a removal answered "not found" is applied all the same.
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared" : "bucket");
        SyncFixture f;
        TwSharedFolderSyncSet set(*f.host, TwPath(u"/tw/1234"), false);
        std::unique_ptr<TwDownloadSyncer> syncer;
        TwSharedFolderDownloadSyncer* sharedSyncer = nullptr;
        if (shared) {
            auto owned = std::make_unique<TwSharedFolderDownloadSyncer>(
                set, 1234, TwSharedFolderDownloadSyncer::FolderMap{{TwPath(u"/tw/1234/f"), 1}});
            sharedSyncer = owned.get();
            syncer = std::move(owned);
        } else {
            auto owned = std::make_unique<LiveBucketSyncer>(set, 1234);
            owned->goLive();
            syncer = std::move(owned);
        }
        const int every = shared ? 10 : 40;
        auto marker = [&] { return shared ? sharedSyncer->getSyncInfoChid() : markerChid(f, 5000); };
        for (int i = 1; i <= every; ++i) {
            if (i == every)
                EXPECT_LE(marker(), 0);
            const TwString path = u"/tw/1234/gone" + fromUtf8(std::to_string(i));
            syncer->syncRecord(TwPath(path), std::make_unique<TwRecord>(lvtest::record(path)),
                               TwDownloadSyncer::SYNC_REMOVE, 100 + i);
        }
        EXPECT_EQ(100 + every, marker());
    }
}

TEST(TwDownloadSyncer, AFailedBatchSaveStartsTheDownloadOverFromTheFirstPassAfter300Seconds) {
    SyncFixture f;
    f.serve(u"/tw/1234/top", 5000);
    BatchVolume volume;
    volume.failAt = 0;
    TwDatastoreSession local(&volume, &f.callbacks);
    local.open(lvtest::superUser());
    synctest::TestHost host(&local, f.remoteSession.get());
    TwBucketSyncSet set(host, kPath, false, true);
    TwBucketDownloadSyncer syncer(set, 1234);
    syncer.start();
    // The first pass hands its record to a batch save that fails; the next pass's completion
    // finds the failure.
    const TwTimeValue started = TwTimeValue::now();
    ASSERT_TRUE(test::waitFor([&] { return (syncer.getLastRestartDueTime() - started).sec >= 200; }));
    const int64_t delay = (syncer.getLastRestartDueTime() - started).sec;
    EXPECT_GE(delay, 299);
    EXPECT_LE(delay, 301);
    EXPECT_TRUE(syncer.getPriority().enabled);
    EXPECT_EQ(0, syncer.getPriority().index);
    EXPECT_EQ(0, syncer.getChidMarker());
    EXPECT_EQ((std::vector<size_t>{0}), volume.offsets);
    EXPECT_EQ((std::vector<std::string>{" disk full batch"}), host.copy(host.failures));
    EXPECT_TRUE(syncer.isRunning());
    EXPECT_FALSE(syncer.isInitialSyncComplete());
    syncer.stop(false);
    local.close();
}

TEST(TwDownloadSyncer, ChangeHistoryGainsItsTerminatingNullEntryOnlyWhenMissing) {
    auto history = [](int entries, bool terminated) {
        TwRecord r = lvtest::record(u"/tw/1234/h");
        TwRecord hv;
        for (int i = 0; i < entries; ++i)
            hv.getOrAddField(("000000000" + std::to_string(i)).c_str()).set(TwRecord(), 128);
        if (terminated)
            hv.getOrAddField(("000000000" + std::to_string(entries)).c_str()).setNull(128);
        TwRecord ch;
        ch.getOrAddField("h_v").set(hv, 128);
        r.getOrAddField("c_h").set(ch, 128);
        return r;
    };
    TwRecord open = history(3, false);
    TwDownloadSyncer::checkChangeHistory(open);
    TwRecord ch, hv;
    ASSERT_TRUE(open.findField("c_h").getRecord(ch));
    ASSERT_TRUE(ch.findField("h_v").getRecord(hv));
    ASSERT_TRUE(hv.findField("0000000003").isValid());
    EXPECT_EQ(0, hv.findField("0000000003").valueType());
    uint32_t n = 0;
    EXPECT_EQ(0, ch.get("h_n", n));
    EXPECT_EQ(3u, n);

    TwRecord closed = history(2, true);
    const TwRecord before = closed;
    TwDownloadSyncer::checkChangeHistory(closed);
    EXPECT_EQ(before, closed);
}

TEST(TwUploadSyncer, AnswersClearARemovalMarkARefusalAndRetryAFailure) {
    SyncFixture f;
    TwBucketSyncSet set(*f.host, kPath, false, true);
    TwUploadSyncer syncer(set, 1234);
    syncer.start();
    TwRecord gone = lvtest::record(u"/tw/1234/gone");
    ASSERT_EQ(0, f.localSession->saveRecord(gone, 0));

    test::LogCapture log("datastore.sync.vol_syncer", TW_LEVEL_ERROR);
    syncer.handleResult(TwPath(u"/tw/1234/gone"), true, 1);
    EXPECT_EQ(nullptr, f.localRecord(u"/tw/1234/gone"));
    EXPECT_TRUE(log.lines().empty());

    // Two refusals in one bucket leave two markers, each naming its own record.
    syncer.handleResult(TwPath(u"/tw/1234/a"), false, 2);
    syncer.handleResult(TwPath(u"/tw/1234/b"), false, 2);
    for (const char16_t* path : {u"/tw/1234/a", u"/tw/1234/b"}) {
        std::unique_ptr<TwDatastoreObject> object;
        ASSERT_EQ(0, f.localSession->getObject(TwFailedSyncUpload::markerDsIdFor(TwPath(path)), object));
        auto* marker = dynamic_cast<TwFailedSyncUpload*>(object.get());
        ASSERT_NE(nullptr, marker);
        EXPECT_EQ(TwPath(path), marker->getObjPath());
        EXPECT_EQ(12u, marker->getFlags());
    }

    // Any other status sends the change again, after 10 s, then after 15 to 20 s.
    TwRecord change = lvtest::record(u"/tw/1234/c");
    const TwTimeValue before = TwTimeValue::now();
    syncer.handleResult(TwPath(u"/tw/1234/c"), false, 3, &change);
    const TwTimeValue due = syncer.getLastRetryDueTime();
    EXPECT_GE((due - before).sec, 9);
    EXPECT_LE((due - before).sec, 11);
    const uint32_t next = syncer.getRetryDelay();
    EXPECT_GE(next, 15u);
    EXPECT_LE(next, 20u);
    EXPECT_EQ(1u, log.count("sync failed with status 3"));
    syncer.stop(false);
}

TEST(TwUploadSyncer, PendingListenersAreDeletedOnceByStopOrByTheDestructor) {
    SyncFixture f;
    TwBucketSyncSet set(*f.host, kPath, false, true);
    {
        TwUploadSyncer syncer(set, 1234);
        TwRecord r = lvtest::record(u"/tw/1234/x");
        auto* listener = new TwUploadResultListener(syncer, r, true);
        test::LogCapture log("datastore.sync.vol_syncer", TW_LEVEL_ERROR);
        syncer.addListener(listener);
        syncer.addListener(listener);
        EXPECT_EQ(1u, log.count("listener already added to the set for path /tw/1234"));
        EXPECT_EQ(1u, syncer.getPendingListenerCount());
        syncer.stop(false);
        EXPECT_EQ(0u, syncer.getPendingListenerCount());
        EXPECT_FALSE(syncer.removeListener(listener));
        syncer.deleteAllListeners();
        EXPECT_EQ(1u, log.count("already deleting all listeners for path /tw/1234"));
    }
    {
        // Deleted without its stop: the destructor takes the pending listener.
        TwUploadSyncer syncer(set, 1234);
        TwRecord r = lvtest::record(u"/tw/1234/y");
        syncer.addListener(new TwUploadResultListener(syncer, r, true));
    }
}

TEST(TwFailedSyncResolver, TheServersCopyWinsAndTheMarkerGoes) {
    SyncFixture f;
    TwSharedFolderSyncSet set(*f.host, TwPath(u"/tw/1234"), false);
    TwFailedSyncResolver resolver(set, 1234);
    f.serve(u"/tw/1234/kept");
    TwRecord mine = lvtest::record(u"/tw/1234/kept");
    mine.set("dn", TwString(u"mine"), 128);
    ASSERT_EQ(0, f.localSession->saveRecord(mine, 0));
    TwRecord lost = lvtest::record(u"/tw/1234/lost");
    ASSERT_EQ(0, f.localSession->saveRecord(lost, 0));

    for (const char16_t* path : {u"/tw/1234/kept", u"/tw/1234/lost"}) {
        auto marker = std::make_unique<TwFailedSyncUpload>(TwPath(path));
        marker->setPath(TwFailedSyncUpload::markerDsIdFor(TwPath(path)));
        ASSERT_EQ(0, f.localSession->saveObject(*marker, 0));
        resolver.resolve(std::move(marker));
        std::unique_ptr<TwRecord> left;
        EXPECT_EQ(1, f.localSession->getRecord(TwFailedSyncUpload::markerDsIdFor(TwPath(path)), left));
    }
    auto kept = f.localRecord(u"/tw/1234/kept");
    ASSERT_NE(nullptr, kept);
    EXPECT_EQ(u"", TwDatastoreObject::nameOf(*kept));
    EXPECT_EQ(nullptr, f.localRecord(u"/tw/1234/lost"));
}

TEST(TwFailedSyncResolver, ATemporaryServerErrorChangesNothing) {
    SyncFixture f;
    twtest::TestVolume failing;
    failing.failReadsWith(3);
    TwDatastoreSession remote(&failing, &f.callbacks);
    remote.open(lvtest::superUser());
    synctest::TestHost host(f.localSession.get(), &remote);
    TwSharedFolderSyncSet set(host, TwPath(u"/tw/1234"), false);
    TwFailedSyncResolver resolver(set, 1234);
    TwRecord mine = lvtest::record(u"/tw/1234/m");
    ASSERT_EQ(0, f.localSession->saveRecord(mine, 0));
    auto marker = std::make_unique<TwFailedSyncUpload>(TwPath(u"/tw/1234/m"));
    marker->setPath(TwFailedSyncUpload::markerDsIdFor(TwPath(u"/tw/1234/m")));
    ASSERT_EQ(0, f.localSession->saveObject(*marker, 0));
    resolver.resolve(std::move(marker));
    EXPECT_NE(nullptr, f.localRecord(u"/tw/1234/m"));
    std::unique_ptr<TwRecord> left;
    EXPECT_EQ(0, f.localSession->getRecord(TwFailedSyncUpload::markerDsIdFor(TwPath(u"/tw/1234/m")), left));
}

TEST(TwFileSyncer, OnlyAQualifyingServerVersionGoesToTheDownloads) {
    SyncFixture f;
    TwBucketSyncSet set(*f.host, kPath, false, true);
    TwFileSyncer syncer(set, 1234);
    TwFileInfo wanted;
    wanted.setPresentOnServer(true);
    wanted.setDownloadRequested();
    auto server = std::make_unique<TwFileGroup>();
    server->setPath(TwDsId(u"/tw/1234/g1"));
    server->addGlobalFile(u"!3_1", wanted);
    server->addGlobalFile(u"!3_2", wanted);
    syncer.handleFileGroup(std::move(server));
    auto local = std::make_unique<TwFileGroup>();
    local->setPath(TwDsId(u"/tw/1234/g2"));
    local->addLocalFile(u"!3_3", wanted);
    syncer.handleFileGroup(std::move(local));
    EXPECT_EQ((std::vector<std::string>{"/tw/1234/g1"}), f.host->copy(f.host->downloadRequests));
}

TEST(TwInvalidUploadRecord, KeepsThreeEmptyFieldsAndTheKeyTestNeedsTheLeadingMark) {
    TwInvalidUploadRecord empty;
    TwRecord stored = *empty.getRecord(true);
    std::unique_ptr<TwDatastoreObject> back = TwDatastoreObject::createFromRecord(&stored);
    auto* record = dynamic_cast<TwInvalidUploadRecord*>(back.get());
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(u"", record->getGroupDsId().getText());
    EXPECT_EQ(u"", record->getGroupKey());
    EXPECT_EQ(u"", record->getStorageKey());
    EXPECT_TRUE(isFileKey(u"!5_12"));
    EXPECT_FALSE(isFileKey(u""));
    EXPECT_FALSE(isFileKey(u"5_12"));
}
