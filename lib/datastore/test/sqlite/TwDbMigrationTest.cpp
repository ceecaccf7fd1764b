// The volume and cache database migrations on real SQLite files and in memory: batches of 10000
// records, progress events, every record carried over (tombstones included), failures as
// exceptions, and a migration killed half-way leaving whole batches only.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TwClientCacheDbMigration.h"
#include "TwClientVolumeDbMigration.h"
#include "TwDatabaseTestSupport.h"
#include "TwException.h"
#include "TwFileCacheRecord.h"
#include "TwSqliteGeneratorTestSupport.h"
#include "TwTestSupport.h"

namespace {

using namespace dbtest;
using gentest::kKeep;
using gentest::object;

// n datastore objects /tw/5/r<i>; every 10th a tombstone, every 13th with a negative "ch".
std::vector<TwRecord> volumeRecords(int n) {
    std::vector<TwRecord> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
        const TwString path = u"/tw/5/r" + fromUtf8(std::to_string(i));
        TwRecord r = object(u"TwDatastoreObject", path.c_str(), i % 13 == 0 ? -i - 1 : i + 1);
        r.set("d", i % 10 == 0, kKeep);
        out.push_back(r);
    }
    return out;
}

std::string migrationMessage(const TwException& e) { return toUtf8(e.getMessage()); }

TEST(TwClientVolumeMigration, CarriesEveryRecordInBatches) {
    ScratchDir dir;
    auto source = sqliteDb(dir, "old");
    source->open();
    saveAll(*source, volumeRecords(25000));
    auto destination = sqliteDb(dir, "new");
    destination->open();

    ProgressRecorder events;
    twtest::MessageCapture log("volume.schema.migration", TW_LEVEL_INFO);
    TwClientSqliteMigration migration;
    migration.migrate(*source, *destination);

    const std::vector<std::string> messages = log.messages();
    EXPECT_TRUE(anyEndsWith(messages, "Committed batch: 10000 records migrated"));
    EXPECT_TRUE(anyEndsWith(messages, "Committed batch: 20000 records migrated"));
    EXPECT_FALSE(anyContains(messages, "Committed batch: 30000"));
    EXPECT_TRUE(anyEndsWith(messages, "Sqlite Volume Migration - finished migration.  25000 records migrated"));
    EXPECT_TRUE(anyEndsWith(messages, "Sqlite Volume Migration - migrating..."));

    ASSERT_EQ(25002u, events.volume.size());
    EXPECT_EQ(0, events.volume.front().state);
    EXPECT_EQ(u"", events.volume.front().key);
    for (int i = 0; i < 25000; ++i) {
        const auto& e = events.volume[i + 1];
        ASSERT_EQ(1, e.state);
        ASSERT_EQ(i, e.count);
        ASSERT_EQ(0, e.last);
    }
    EXPECT_EQ(2, events.volume.back().state);
    EXPECT_EQ(25000, events.volume.back().count);

    const std::string file = dbFileOf(dir, "new");
    EXPECT_EQ("25000\n", cli(dir, file, "SELECT count(*) FROM TwBase;"));
    EXPECT_EQ("25000\n", cli(dir, file, "SELECT count(*) FROM TwDatastoreObject;"));
    EXPECT_EQ("2500\n", cli(dir, file, "SELECT count(*) FROM TwDatastoreObject WHERE d = 1;"));
    TwRecord tombstone(TwRecord::noStorage);
    ASSERT_EQ(0, destination->getRecord(TwPath(u"/tw/5/r130"), tombstone, nullptr));
    EXPECT_EQ(volumeRecords(131).back(), tombstone);
}

TEST(TwClientVolumeMigration, EmptySourceAndExactlyOneBatch) {
    {
        TwMemDatabase source, destination;
        ProgressRecorder events;
        twtest::MessageCapture log("volume.schema.migration", TW_LEVEL_INFO);
        TwClientSqliteMigration().migrate(source, destination);
        ASSERT_EQ(2u, events.volume.size());
        EXPECT_EQ(0, events.volume[0].state);
        EXPECT_EQ(2, events.volume[1].state);
        EXPECT_EQ(0, events.volume[1].count);
        EXPECT_TRUE(anyEndsWith(log.messages(), "finished migration.  0 records migrated"));
    }
    TwMemDatabase source, destination;
    saveAll(source, volumeRecords(10000));
    twtest::MessageCapture log("volume.schema.migration", TW_LEVEL_INFO);
    TwClientSqliteMigration().migrate(source, destination);
    int batches = 0;
    for (const std::string& m : log.messages())
        batches += m.find("Committed batch: ") != std::string::npos;
    EXPECT_EQ(1, batches);
    EXPECT_TRUE(anyEndsWith(log.messages(), "Committed batch: 10000 records migrated"));
    EXPECT_EQ(10000u, destination.getRecordCount());
}

TEST(TwClientVolumeMigration, RecordWithoutKeyEndsTheMigration) {
    TwRecord keyless;
    keyless.setObjectType(TwObjectType(u"TwKeylessThing"));
    keyless.set("x", int64_t(1), kKeep);
    {
        ScratchDir dir;
        auto source = sqliteDb(dir, "old");
        source->open();
        std::unique_ptr<TwTxn> txn = source->createTxn();
        ASSERT_EQ(0, txn->start());
        ASSERT_EQ(0, source->saveRecord(TwPath(u"/tw/5/keyless"), keyless, txn.get()));
        ASSERT_EQ(0, txn->commit());
        txn.reset();
        auto destination = sqliteDb(dir, "new");
        destination->open();
        try {
            TwClientSqliteMigration().migrate(*source, *destination);
            FAIL() << "no exception";
        } catch (const TwDbMigrationException& e) {
            EXPECT_EQ("Initial exhaustive query for migration failed", migrationMessage(e));
        }
        EXPECT_EQ(0u, destination->getOpenTxnCount());
    }
    TwMemDatabase source, destination;
    ASSERT_EQ(0, source.saveRecord(TwPath(u"/tw/5/keyless"), keyless, nullptr));
    twtest::MessageCapture log("volume.schema.migration", TW_LEVEL_ERROR);
    try {
        TwClientSqliteMigration().migrate(source, destination);
        FAIL() << "no exception";
    } catch (const TwDbMigrationException& e) {
        EXPECT_EQ("Key not found to save migrated record", migrationMessage(e));
    }
    EXPECT_TRUE(anyContains(log.messages(), "could not retrieve primary key from migrated record: pre-migration "));
    EXPECT_TRUE(anyContains(log.messages(), "migrate failed with exception TwDbMigrationException: Key not found"));
}

// Killed after its first batch, a migration leaves the source whole and the destination with
// whole batches only.
TEST(TwClientVolumeMigration, KilledMigrationLeavesWholeBatches) {
    ScratchDir dir;
    {
        auto source = sqliteDb(dir, "old");
        source->open();
        saveAll(*source, volumeRecords(25000));
        source->close();
    }
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        // After the first commit, the event of record 10001 tells the parent, and the child
        // stays inside its second batch until it is killed.
        struct Signal : TwPlatformEventListener {
            explicit Signal(int fd) : fd(fd) {}
            void handleEvent(const TwPlatformEvent* event, int32_t) override {
                auto* e = dynamic_cast<const TwClientVolumeMigrationProgressEvent*>(event);
                if (e && e->state == 1 && e->count == 10100) {
                    (void)!::write(fd, "x", 1);
                    for (;;)
                        ::pause();
                }
            }
            int fd;
        } signal(ready[1]);
        TwPlatformEventManager::instance().addListener(&signal);
        auto source = sqliteDb(dir, "old");
        source->open();
        auto destination = sqliteDb(dir, "new");
        destination->open();
        TwClientSqliteMigration().migrate(*source, *destination);
        ::_exit(1);
    }
    ::close(ready[1]);
    char byte = 0;
    const ssize_t got = ::read(ready[0], &byte, 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ASSERT_EQ(1, got);
    ASSERT_TRUE(WIFSIGNALED(status));

    const std::string oldFile = dbFileOf(dir, "old");
    const std::string newFile = dbFileOf(dir, "new");
    EXPECT_EQ("ok\n", cli(dir, oldFile, "PRAGMA integrity_check;"));
    EXPECT_EQ("25000\n", cli(dir, oldFile, "SELECT count(*) FROM TwBase;"));
    EXPECT_EQ("ok\n", cli(dir, newFile, "PRAGMA integrity_check;"));
    EXPECT_EQ("10000\n", cli(dir, newFile, "SELECT count(*) FROM TwBase;"));
    EXPECT_EQ("10000\n", cli(dir, newFile, "SELECT count(*) FROM TwDatastoreObject;"));
}

TEST(TwClientCacheMigration, CarriesEveryRecordCacheRecordsToTheirKeys) {
    ScratchDir dir;
    auto source = sqliteDb(dir, "old", emptySchema());
    source->open();
    std::vector<TwFileCacheRecord> cached = {
        TwFileCacheRecord(u"small_file", TwDsId(u"/tw/12/abc"), u"!3_45", u"sk1", u"local", 10),
        TwFileCacheRecord(u"thumbs", TwDsId(u"/tw/7/g_1"), u"k2", u"", u"", 2048),
    };
    {
        std::unique_ptr<TwTxn> txn = source->createTxn();
        ASSERT_EQ(0, txn->start());
        // Stored under other keys than the ones the migration rebuilds.
        int i = 0;
        for (TwFileCacheRecord& c : cached) {
            TwRecord r;
            c.save(r);
            ASSERT_EQ(0, source->saveRecord(TwPath(u"/old" + fromUtf8(std::to_string(i++))), r, txn.get()));
        }
        ASSERT_EQ(0, source->saveRecord(TwPath(u"/tw/5/other"), object(u"TwDatastoreObject", u"/tw/5/other"),
                                        txn.get()));
        ASSERT_EQ(0, txn->commit());
    }
    auto destination = sqliteDb(dir, "new", emptySchema());
    destination->open();
    ProgressRecorder events;
    twtest::MessageCapture log("cache.migration", TW_LEVEL_INFO);
    TwClientCacheSqliteMigration migration;
    migration.migrate(*source, *destination);

    EXPECT_TRUE(anyEndsWith(log.messages(), "cache migration migrating ..."));
    EXPECT_TRUE(anyEndsWith(log.messages(), "cache migration - finished migration.  3 records migrated"));
    // The other record goes over too, at its "p": the swap deletes the old database.
    EXPECT_EQ("/small_file/tw/12/abc/!3_45\n/thumbs/tw/7/g_1/k2\n/tw/5/other\n",
              cli(dir, dbFileOf(dir, "new"), "SELECT p FROM TwBase ORDER BY p;"));
    TwRecord back(TwRecord::noStorage);
    ASSERT_EQ(0, destination->getRecord(TwPath(u"/small_file/tw/12/abc/!3_45"), back, nullptr));
    TwFileCacheRecord loaded;
    loaded.load(back);
    EXPECT_EQ(10, loaded.getFileSize());
    EXPECT_EQ(u"/tw/12/abc", loaded.getGroupPath().getText());
    ASSERT_EQ(5u, events.cache.size());
    EXPECT_EQ(u"/small_file/tw/12/abc/!3_45", events.cache[1].key);
    EXPECT_TRUE(events.volume.empty());
}

// A migration step starts with its name, no database, no transaction and both counts at 0,
// and one that never ran deletes nothing but itself.
TEST(TwClientVolumeMigration, StartsEmpty) {
    struct Named : TwClientVolumeMigration {
        explicit Named(const TwString& name) : TwClientVolumeMigration(name) {}
        bool transformRecord(const TwRecord&, TwRecord&) override { return false; }
    };
    for (const TwString& name : {TwString(u"Sqlite Volume Migration"), TwString()}) {
        auto migration = name.empty() ? std::unique_ptr<TwClientVolumeMigration>(new Named(name))
                                      : std::unique_ptr<TwClientVolumeMigration>(new TwClientSqliteMigration());
        EXPECT_EQ(name, migration->getName());
        EXPECT_EQ(nullptr, migration->getDestination());
        EXPECT_FALSE(migration->hasTxn());
        EXPECT_EQ(0, migration->getBatchCount());
        EXPECT_EQ(0u, migration->getMigratedCount());
    }
    // After a run the transaction is gone and the counts stay.
    TwMemDatabase source, destination;
    saveAll(source, volumeRecords(3));
    TwClientSqliteMigration migration;
    migration.migrate(source, destination);
    EXPECT_EQ(&destination, migration.getDestination());
    EXPECT_FALSE(migration.hasTxn());
    EXPECT_EQ(3, migration.getBatchCount());
    EXPECT_EQ(3u, migration.getMigratedCount());
}

TEST(TwFileCacheRecord, KeyOfTheFileCache) {
    EXPECT_EQ(u"/small_file/tw/12/abc/!3_45",
              TwFileCacheRecord::makeCacheRecordPath(u"small_file", TwDsId(u"/tw/12/abc"), u"!3_45").getText());
    TwFileCacheRecord r(u"c", TwDsId(u"/tw/1/g"), u"k", u"s", u"cls", 5);
    TwRecord saved;
    r.save(saved);
    TwFileCacheRecord back;
    back.load(saved);
    EXPECT_EQ(u"/c/tw/1/g/k", back.getRecordPath().getText());
    EXPECT_EQ(u"cls", back.getStorageClass());
    TwRecord missing;
    missing.setObjectType(TwObjectType(u"TwFileCacheRecord"));
    missing.set("cache_name", TwString(u"c"), kKeep);
    TwFileCacheRecord refused;
    EXPECT_THROW(refused.load(missing), TwException);
}

}  // namespace
