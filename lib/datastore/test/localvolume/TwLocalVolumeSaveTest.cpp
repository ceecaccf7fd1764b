// Saves and batches of the local volume over SQLite (read back through a second connection and
// the sqlite3 tool) and over memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "TwDatastoreObject.h"
#include "TwLocalVolumeWriteTestSupport.h"
#include "TwTestSupport.h"

using namespace lvwrite;

namespace {

// The wall clock the volume stamps with; time() may read a coarser clock that lags it by a tick,
// so across a second boundary it could still say the second before.
int64_t wallSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The rows the sqlite3 tool finds in the base table under the path.
int rowsAt(const ScratchDir& dir, const std::string& path) {
    const std::string cmd = "sqlite3 '" + dir.native("lvol.db/default_db.sqlite") +
                            "' \"SELECT count(*) FROM TwBase WHERE p = '" + path + "';\"";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe)
        return -1;
    int count = -1;
    if (std::fscanf(pipe, "%d", &count) != 1)
        count = -1;
    ::pclose(pipe);
    return count;
}

class LocalVolumeSave : public ::testing::Test, public VolumeFixture {};

TEST_F(LocalVolumeSave, ClientInsertStampsChangeIdCreatorTimeAndSyncState) {
    open(false);
    EXPECT_EQ(11000, currentChid());
    TwRecord record = newRecord(u"/tw/5/a");
    const int64_t before = wallSeconds();
    ASSERT_EQ(0, volume->saveRecord(userToken(), record, 0));

    std::unique_ptr<TwRecord> row = stored(TwPath(u"/tw/5/a", u'/'));
    ASSERT_TRUE(row);
    bool found = false;
    EXPECT_EQ(11001, TwDatastoreObject::clchOf(*row, &found));
    EXPECT_EQ(0, TwDatastoreObject::chidOf(*row, &found)) << "a client leaves ch to the server";
    EXPECT_EQ(static_cast<uint32_t>(kUser), TwDatastoreObject::crOf(*row, &found));
    EXPECT_GE(int64Of(*row, "tc"), before);
    EXPECT_LE(int64Of(*row, "tc"), wallSeconds());
    EXPECT_FALSE(TwDatastoreObject::fsOf(*row, &found)) << "nothing of it is on the server yet";
    EXPECT_EQ(11001, TwDatastoreObject::clchOf(record, &found)) << "the caller gets the record as saved";
    EXPECT_EQ(1, rowsAt(dir, "/tw/5/a"));
}

TEST_F(LocalVolumeSave, NewRecordWithoutDirtyPathIsRefused) {
    struct Case {
        bool server;
        int status;
    } cases[] = {{false, 1}, {true, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        VolumeFixture f;
        f.open(c.server);
        TwRecord record = cleanRecord(u"/tw/5/b");
        EXPECT_EQ(c.status, f.volume->saveRecord(superToken(), record, 0));
        EXPECT_FALSE(f.stored(TwPath(u"/tw/5/b", u'/')));
    }
}

TEST_F(LocalVolumeSave, BucketOnlyIdIsStoredUnderAReservedIdHandedBack) {
    open(false);
    TwRecord record = newRecord(u"/tw/5");
    ASSERT_EQ(0, volume->saveRecord(userToken(), record, 0));
    bool found = false;
    const TwDsId path = TwDatastoreObject::pathOf(record, &found);
    // The first change id of the open names it, the next one is its "clch".
    EXPECT_EQ(u"/tw/5/3_11001", path.getText());
    ASSERT_TRUE(stored(path));
    EXPECT_EQ(11002, TwDatastoreObject::clchOf(*stored(path), &found));
}

TEST_F(LocalVolumeSave, FlagsAndRefusals) {
    open(false);
    TwRecord base = newRecord(u"/tw/5/c");
    ASSERT_EQ(0, volume->saveRecord(userToken(), base, 0));
    bool found = false;

    {
        SCOPED_TRACE("sync upload: only the path comes back");
        TwRecord upload(base);
        upload.set("dn", TwString(u"uploaded"), 0);
        ASSERT_EQ(0, volume->saveRecord(userToken(), upload, 0x08));
        EXPECT_EQ(1u, upload.fieldCount());
        EXPECT_EQ(u"/tw/5/c", TwDatastoreObject::pathOf(upload, &found).getText());
    }
    {
        SCOPED_TRACE("local update raises rsch in the stored and the caller's record");
        const int64_t rsch = TwDatastoreObject::rschOf(*stored(TwPath(u"/tw/5/c", u'/')), &found);
        TwRecord edit(base);
        edit.set("dn", TwString(u"edited"), 0);
        ASSERT_EQ(0, volume->saveRecord(userToken(), edit, 0));
        EXPECT_EQ(rsch + 1, TwDatastoreObject::rschOf(edit, &found));
        EXPECT_EQ(rsch + 1, TwDatastoreObject::rschOf(*stored(TwPath(u"/tw/5/c", u'/')), &found));
    }
    {
        SCOPED_TRACE("no notification with 0x02");
        OpenQuery q(*volume, kUser);
        TwRecord quiet(base);
        quiet.set("dn", TwString(u"quiet"), 0);
        ASSERT_EQ(0, volume->saveRecord(userToken(), quiet, 0x02));
        TwRecord loud(base);
        loud.set("dn", TwString(u"loud"), 0);
        ASSERT_EQ(0, volume->saveRecord(userToken(), loud, 0));
        ASSERT_TRUE(q.recorder.waitFor(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(1u, q.recorder.heard().size());
    }

    twtest::MessageCapture log("datastore.local_volume");
    struct Refusal {
        const char* what;
        std::function<TwRecord()> make;
        uint32_t flags;
        int status;
        const char* text;
    } refusals[] = {
        {"sync download without ch", [] { return cleanRecord(u"/tw/5/new"); }, 0x10, 3,
         "Attempted to sync object with uninitialized dsid or chid: "},
        {"type change", [&] {
             TwRecord r(base);
             r.setObjectType(TwObjectType(u"TwDatastoreCounter.TwDatastoreObject"));
             return r;
         },
         0, 3, "Attempt to change type of object "},
        {"marked deleted", [&] {
             TwRecord r(base);
             TwDatastoreObject::setDeletedOf(r, true);
             return r;
         },
         0, 1, "Attempt to save an object marked as deleted: "},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        log.clear();
        TwRecord record = r.make();
        EXPECT_EQ(r.status, volume->saveRecord(userToken(), record, r.flags));
        EXPECT_TRUE(logged(log, r.text));
    }
}

TEST_F(LocalVolumeSave, MergeThatLowersTheChangeIdIsRefused) {
    open(false);
    TwRecord first = cleanRecord(u"/tw/5/d");
    TwDatastoreObject::setChidOf(first, 500);
    first.findField("ch").setRevision(TwRevision{{9, 1}, {9, 1}});
    ASSERT_EQ(0, volume->saveRecord(superToken(), first, 0x10));
    TwRecord older = cleanRecord(u"/tw/5/d");
    TwDatastoreObject::setChidOf(older, 400);
    older.findField("ch").setRevision(TwRevision{{9, 2}, {9, 2}});
    twtest::MessageCapture log("datastore.local_volume");
    EXPECT_EQ(3, volume->saveRecord(superToken(), older, 0x10));
    EXPECT_TRUE(logged(log, "Chid decreased after conflict resolution: /tw/5/d"));
    bool found = false;
    EXPECT_EQ(500, TwDatastoreObject::chidOf(*stored(TwPath(u"/tw/5/d", u'/')), &found));
}

TEST_F(LocalVolumeSave, DatabaseRefusalIsFinalAndOtherFailuresAreRetried) {
    struct Case {
        int dbStatus;
        int status;
        int attempts;
    } cases[] = {{3, 4, 1}, {4, 3, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dbStatus);
        logInAsUser5();
        ScratchDir d;
        auto failing = std::make_unique<FailingSaves>(sqliteDatabase(d));
        FailingSaves* db = failing.get();
        TwLocalVolume v;
        v.setDatabase(std::move(failing));
        v.setVolumeId(kVolumeId);
        ASSERT_TRUE(v.open());
        db->failWith(c.dbStatus);
        TwRecord record = newRecord(u"/tw/5/e");
        EXPECT_EQ(c.status, v.saveRecord(userToken(), record, 0));
        EXPECT_EQ(c.attempts, db->attempts());
        db->failWith(0);
        std::unique_ptr<TwRecord> out;
        EXPECT_EQ(1, v.getFromDb(TwPath(u"/tw/5/e", u'/'), out, nullptr));
        v.close();
    }
}

class LocalVolumeBatch : public ::testing::Test, public VolumeFixture {};

TEST_F(LocalVolumeBatch, RecordOfAnotherBucketCommitsNothing) {
    open(false);
    std::vector<TwRecord> records = {newRecord(u"/tw/7/a"), newRecord(u"/tw/8/x"), newRecord(u"/tw/7/b")};
    std::vector<TwRecord*> pointers = {&records[0], &records[1], &records[2]};
    TwVolume::SaveFailures failures;
    TwString error;
    EXPECT_EQ(3, volume->saveRecords(superToken(), 7, pointers, 0, 3, 0, failures, error));
    EXPECT_EQ(u"batch contains record from other bucket. target bucket = 7, dsid = /tw/8/x", error);
    volume->close();
    for (const char* path : {"/tw/7/a", "/tw/8/x", "/tw/7/b"})
        EXPECT_EQ(0, rowsAt(dir, path)) << path;
}

TEST_F(LocalVolumeBatch, FailingRecordsAreListedAndTheOthersCommitted) {
    open(false);
    std::vector<TwRecord> records = {newRecord(u"/tw/7/a"), cleanRecord(u"/tw/7/clean"), newRecord(u"/tw/7/b")};
    TwDatastoreObject::setDeletedOf(records[2], true);
    records.push_back(newRecord(u"/tw/7/c"));
    std::vector<TwRecord*> pointers;
    for (TwRecord& r : records)
        pointers.push_back(&r);
    OpenQuery q(*volume, 7);
    TwVolume::SaveFailures failures;
    TwString error;
    ASSERT_EQ(0, volume->saveRecords(superToken(), 7, pointers, 0, 10, 0, failures, error));
    ASSERT_EQ(2u, failures.size());
    EXPECT_EQ(u"/tw/7/clean", failures[0].first);
    EXPECT_EQ(1, failures[0].second);
    EXPECT_EQ(u"/tw/7/b", failures[1].first);
    bool found = false;
    EXPECT_NE(0, TwDatastoreObject::clchOf(records[0], &found)) << "saved records come back as saved";
    EXPECT_EQ(0, TwDatastoreObject::clchOf(records[1], &found)) << "failed ones keep their input form";
    ASSERT_TRUE(q.recorder.waitFor(2));
    volume->close();
    EXPECT_EQ(1, rowsAt(dir, "/tw/7/a"));
    EXPECT_EQ(1, rowsAt(dir, "/tw/7/c"));
    EXPECT_EQ(0, rowsAt(dir, "/tw/7/clean"));
}

TEST_F(LocalVolumeBatch, ServerModeVolumeRefusesBatches) {
    open(true);
    std::vector<TwRecord> records = {newRecord(u"/tw/7/a")};
    std::vector<TwRecord*> pointers = {&records[0]};
    TwVolume::SaveFailures failures;
    TwString error;
    EXPECT_EQ(3, volume->saveRecords(superToken(), 7, pointers, 0, 1, 0, failures, error));
    EXPECT_EQ(u"batch save operations not supported on server", error);
    EXPECT_FALSE(stored(TwPath(u"/tw/7/a", u'/')));
}

}  // namespace
