// The volume and cache databases' creation, verification and migration on real SQLite folders,
// read back with the sqlite3 tool and compared with cmp: new databases, one migration with its
// folders and events, databases ahead of the build, the free-space rule, the recovery of an
// interrupted swap, and a migration killed at random moments.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "TwClientCacheDbSchema.h"
#include "TwClientVolumeDbSchema.h"
#include "TwDatabaseTestSupport.h"
#include "TwException.h"
#include "TwFileCacheRecord.h"
#include "TwPlatformDiskSpace.h"
#include "TwSqliteGeneratorTestSupport.h"
#include "TwTestSupport.h"

namespace {

using namespace dbtest;
using gentest::object;

const char* const kSchemaInfoPath = "/tw/1/schema_info";

std::vector<TwRecord> records(int n) {
    std::vector<TwRecord> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
        const TwString path = u"/tw/5/r" + fromUtf8(std::to_string(i));
        out.push_back(object(u"TwDatastoreObject", path.c_str(), i + 1));
    }
    return out;
}

// The "p" column of TwBase in order, one per line, as the sqlite3 tool prints it.
std::string pathsOf(const ScratchDir& dir, const std::string& file) {
    return cli(dir, file, "SELECT p FROM TwBase ORDER BY p;");
}

// Whether two folders hold the same names with byte-identical files (cmp).
::testing::AssertionResult sameFolder(const std::string& a, const std::string& b) {
    auto names = [](const std::string& root) {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::recursive_directory_iterator(root))
            out.push_back(std::filesystem::relative(e.path(), root).string());
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<std::string> left = names(a), right = names(b);
    if (left != right)
        return ::testing::AssertionFailure() << "the folders hold other names";
    for (const std::string& n : left) {
        if (std::filesystem::is_directory(a + "/" + n))
            continue;
        const std::string command = "cmp -s '" + a + "/" + n + "' '" + b + "/" + n + "'";
        if (std::system(command.c_str()) != 0)
            return ::testing::AssertionFailure() << n << " differs";
    }
    return ::testing::AssertionSuccess();
}

void copyFolder(const std::string& from, const std::string& to) {
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

// A revision-0 database: the datastore tables and the records, no schema info.
void makeOldVolume(const ScratchDir& dir, const std::string& folder, int n,
                   std::shared_ptr<TwXmlSchemaData> schema = nullptr) {
    auto db = sqliteDb(dir, folder, schema);
    db->open();
    if (n > 0)
        saveAll(*db, records(n));
    db->close();
}

std::string migrationMessage(const TwException& e) { return toUtf8(e.getMessage()); }

// Free space of the drive as the test chooses it; restores the system's on the way out.
class DiskSpace {
public:
    explicit DiskSpace(std::function<int64_t(const std::string&)> source) {
        TwPlatform::setFreeDiskSpaceSource([this, source](const std::string& path) {
            ++calls;
            return source(path);
        });
    }
    ~DiskSpace() { TwPlatform::setFreeDiskSpaceSource(nullptr); }
    int calls = 0;
};

// Records the migration steps that the schema code passes, with a callback per step.
class StepWatch {
public:
    explicit StepWatch(std::function<void(TwClientDbSchemaCore::Step)> onStep = nullptr) {
        TwClientDbSchemaCore::setStepObserver([this, onStep](TwClientDbSchemaCore::Step s) {
            steps.push_back(s);
            if (onStep)
                onStep(s);
        });
    }
    ~StepWatch() { TwClientDbSchemaCore::setStepObserver(nullptr); }
    std::vector<TwClientDbSchemaCore::Step> steps;
};

uint32_t revisionOf(TwDatabase& db) {
    TwClientVolumeDbSchema schema;
    return schema.getSchemaInfo(db)->getRevision();
}

TEST(TwClientVolumeDbSchema, NewDatabaseCarriesTheCurrentRevision) {
    ScratchDir dir;
    ProgressRecorder events;
    DiskSpace space([](const std::string&) { return int64_t(1) << 40; });
    twtest::MessageCapture log("volume.schema", TW_LEVEL_INFO);
    TwClientVolumeDbSchema schema;
    EXPECT_EQ(1u, schema.getRevision());
    EXPECT_EQ(1u, schema.getMigratorCount());
    EXPECT_EQ(u"Sqlite Volume Migration", schema.getVolumeMigrator(0).getName());
    EXPECT_EQ(u"/tw/1/schema_info", schema.getPath().getText());

    std::unique_ptr<TwDatabase> db = schema.initDb(TwPath(dir.tw("lvol.db"), u'/'));
    ASSERT_TRUE(db && db->isOpen());
    EXPECT_EQ(1u, TwDatabaseManager::instance().registrations(db.get()));
    EXPECT_EQ(1u, revisionOf(*db));
    TwRecord stored(TwRecord::noStorage);
    ASSERT_EQ(0, db->getRecord(TwPath(u"/tw/1/schema_info"), stored, nullptr));
    EXPECT_EQ(u"TwClientVolumeSchemaInfo", stored.getObjectType().getTypeName());
    // Registered by its type name: the stored record gives the schema-info object back.
    std::unique_ptr<TwDatastoreObject> object = TwDatastoreObject::createFromRecord(&stored);
    auto* info = dynamic_cast<TwClientVolumeSchemaInfo*>(object.get());
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(1u, info->getRevision());
    EXPECT_EQ(u"/tw/1/schema_info", info->getPath().getText());
    db->close();
    EXPECT_EQ(0u, TwDatabaseManager::instance().registrations(db.get()));

    const std::string file = dbFileOf(dir, "lvol.db");
    const std::string tables = cli(dir, file, ".tables");
    for (const char* table : {"TwBase", "TwDatastoreObject", "TwFileGroup", "TwCollection"})
        EXPECT_NE(std::string::npos, tables.find(table)) << tables;
    EXPECT_EQ(std::string(kSchemaInfoPath) + "\n", pathsOf(dir, file));
    EXPECT_EQ("ok\n", cli(dir, file, "PRAGMA integrity_check;"));
    EXPECT_TRUE(events.volume.empty());
    EXPECT_EQ(0, space.calls);
    const auto messages = log.messages();
    EXPECT_TRUE(anyEndsWith(messages, "initDb: " + dir.native("lvol.db")));
    EXPECT_TRUE(anyEndsWith(messages, "Creating new DB with current schema"));
    EXPECT_TRUE(anyEndsWith(messages, "Opening vol db using sqlite"));

    // Opened again, the database is current: one open, no migration.
    twtest::MessageCapture debug("volume.schema", TW_LEVEL_DEBUG2);
    db = schema.initDb(TwPath(dir.tw("lvol.db"), u'/'));
    db->close();
    EXPECT_TRUE(anyEndsWith(debug.messages(), "volume db Schema 1 up to date, sqliteMigrate = 0"));
    EXPECT_FALSE(anyContains(debug.messages(), "Performing migration"));
    EXPECT_TRUE(events.volume.empty());
    EXPECT_FALSE(dir.exists("lvol.db_swap"));
    EXPECT_FALSE(dir.exists("lvol.db_rev_1"));
}

// A revision-0 database is migrated once: built in lvol.db_rev_1, swapped in through
// lvol.db_swap, which goes at the end, with every record and the progress events.
TEST(TwClientVolumeDbSchema, MigratesARevisionZeroDatabase) {
    ScratchDir dir;
    makeOldVolume(dir, "lvol.db", 3);
    const std::string before = pathsOf(dir, dbFileOf(dir, "lvol.db"));
    ASSERT_EQ("/tw/5/r0\n/tw/5/r1\n/tw/5/r2\n", before);

    // What lies on disk at each step of the swap.
    std::vector<std::string> seen;
    StepWatch watch([&](TwClientDbSchemaCore::Step) {
        seen.push_back(std::string(dir.exists("lvol.db") ? "D" : "-") + (dir.exists("lvol.db_rev_1") ? "R" : "-") +
                       (dir.exists("lvol.db_swap") ? "W" : "-"));
    });
    ProgressRecorder events;
    twtest::MessageCapture log("volume.schema", TW_LEVEL_INFO);
    TwClientVolumeDbSchema schema;
    std::unique_ptr<TwDatabase> db = schema.initDb(TwPath(dir.tw("lvol.db"), u'/'));
    ASSERT_TRUE(db->isOpen());
    EXPECT_EQ(1u, revisionOf(*db));
    db->close();

    using S = TwClientDbSchemaCore::Step;
    EXPECT_EQ((std::vector<S>{S::STEP_MIGRATION_BUILT, S::STEP_SWAP_REMOVE_OLD_SWAP, S::STEP_SWAP_MOVE_OLD,
                              S::STEP_SWAP_MOVE_NEW, S::STEP_SWAP_REMOVE_SWAP, S::STEP_SWAP_DONE}),
              watch.steps);
    EXPECT_EQ((std::vector<std::string>{"DR-", "DR-", "DR-", "-RW", "D-W", "D--"}), seen);

    ASSERT_EQ(5u, events.volume.size());
    EXPECT_EQ(0, events.volume[0].state);
    EXPECT_EQ(0, events.volume[0].count);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(1, events.volume[i + 1].state);
        EXPECT_EQ(i, events.volume[i + 1].count);
        EXPECT_EQ(u"/tw/5/r" + fromUtf8(std::to_string(i)), events.volume[i + 1].key);
    }
    EXPECT_EQ(2, events.volume[4].state);
    EXPECT_EQ(3, events.volume[4].count);

    const std::string file = dbFileOf(dir, "lvol.db");
    EXPECT_EQ(std::string(kSchemaInfoPath) + "\n" + before, pathsOf(dir, file));
    EXPECT_EQ("3\n", cli(dir, file, "SELECT count(*) FROM TwDatastoreObject;"));
    EXPECT_EQ("ok\n", cli(dir, file, "PRAGMA integrity_check;"));
    const auto messages = log.messages();
    EXPECT_TRUE(anyEndsWith(messages, "opening existing DB"));
    EXPECT_TRUE(anyEndsWith(messages, "getSchemaInfo: info not found, returning default: 0"));
    EXPECT_TRUE(anyContains(messages, "Free Space = "));
    EXPECT_TRUE(anyContains(messages, " Bytes, Current Vol DB Size = "));
    EXPECT_TRUE(anyEndsWith(messages, "Performing migration to revision 1 with migrator Sqlite Volume Migration"));
    EXPECT_TRUE(anyEndsWith(messages, "swapping db at " + dir.native("lvol.db") + " with db at " +
                                          dir.native("lvol.db_rev_1")));
    EXPECT_TRUE(anyEndsWith(messages, "getSchemaInfo: loaded info: 1"));
}

TEST(TwClientVolumeDbSchema, MigratesMoreThanOneBatch) {
    ScratchDir dir;
    makeOldVolume(dir, "lvol.db", 10001);
    ProgressRecorder events;
    twtest::MessageCapture log("volume.schema", TW_LEVEL_INFO);
    std::unique_ptr<TwDatabase> db = TwClientVolumeDbSchema().initDb(TwPath(dir.tw("lvol.db"), u'/'));
    db->close();
    EXPECT_TRUE(anyEndsWith(log.messages(), "Committed batch: 10000 records migrated"));
    EXPECT_TRUE(anyEndsWith(log.messages(), "Sqlite Volume Migration - finished migration.  10001 records migrated"));
    ASSERT_EQ(10003u, events.volume.size());
    EXPECT_EQ(10000, events.volume[10001].count);
    EXPECT_EQ(10001, events.volume.back().count);
    EXPECT_EQ("10002\n", cli(dir, dbFileOf(dir, "lvol.db"), "SELECT count(*) FROM TwBase;"));
}

// A database stamped by a newer build is refused and left byte for byte as it was.
TEST(TwClientVolumeDbSchema, DatabaseAheadOfTheBuildIsLeftAlone) {
    ScratchDir dir;
    makeOldVolume(dir, "lvol.db", 2);
    {
        auto db = sqliteDb(dir, "lvol.db");
        db->open();
        TwClientVolumeSchemaInfo info;
        info.setPath(TwDsIdManager::instance().getClientSchemaInfoDsId());
        info.setRevision(2);
        TwClientVolumeDbSchema().saveSchemaInfo(info, *db);
        db->close();
    }
    copyFolder(dir.native("lvol.db"), dir.native("copy"));
    ProgressRecorder events;
    twtest::MessageCapture log("volume.schema", TW_LEVEL_ERROR);
    try {
        TwClientVolumeDbSchema().initDb(TwPath(dir.tw("lvol.db"), u'/'));
        FAIL() << "no exception";
    } catch (const TwDbMigrationException& e) {
        EXPECT_EQ("Invalid DB schema: Volume DB schema ahead of applications schema", migrationMessage(e));
    }
    EXPECT_TRUE(anyEndsWith(log.messages(), "Volume DB schema 2 ahead of application schema 1"));
    EXPECT_TRUE(anyContains(log.messages(), "initDb failed with exception TwDbMigrationException: Invalid DB schema"));
    ASSERT_EQ(1u, events.volume.size());
    EXPECT_EQ(3, events.volume[0].state);
    EXPECT_EQ(0, events.volume[0].count);
    EXPECT_EQ(u"", events.volume[0].key);
    EXPECT_TRUE(sameFolder(dir.native("lvol.db"), dir.native("copy")));
    EXPECT_EQ(0u, TwDatabaseManager::instance().registeredCount());
}

// Free space against three times the folder's size: enough passes, one byte less and an
// unreadable drive stop the start-up with an exception (never an exit) and leave D alone.
TEST(TwClientVolumeDbSchema, FreeSpaceRule) {
    struct Case {
        const char* what;
        int64_t (*space)(int64_t size);
        const char* error;  // null: migrates
    };
    const Case cases[] = {
        {"exactly 3 x S", [](int64_t s) { return 3 * s; }, nullptr},
        {"3 x S - 1", [](int64_t s) { return 3 * s - 1; }, "Not enough free disk space left on the drive. Need at least "},
        {"0", [](int64_t) { return int64_t(0); },
         "Failed to retrieve free space left on the drive before volume migration: Result Empty"},
        {"-2", [](int64_t) { return int64_t(-2); }, "Invalid result iby statfs64() while computing free disk space"},
        {"-7", [](int64_t) { return int64_t(-7); },
         "Error -7 while computing disk statistics before volume migration"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        makeOldVolume(dir, "lvol.db", 3);
        copyFolder(dir.native("lvol.db"), dir.native("copy"));
        int64_t size = 0;
        DiskSpace space([&](const std::string& path) {
            EXPECT_EQ(dir.native("lvol.db"), path);
            size = TwPlatform::getDirectorySize(path);
            return c.space(size);
        });
        ProgressRecorder events;
        twtest::MessageCapture log("volume.schema", TW_LEVEL_INFO);
        try {
            TwClientVolumeDbSchema().initDb(TwPath(dir.tw("lvol.db"), u'/'))->close();
            EXPECT_EQ(nullptr, c.error);
            EXPECT_TRUE(anyEndsWith(log.messages(), "Free Space = " + std::to_string(3 * size) +
                                                        " Bytes, Current Vol DB Size = " + std::to_string(size) +
                                                        " Bytes."));
            EXPECT_EQ(std::string("/tw/1/schema_info\n/tw/5/r0\n/tw/5/r1\n/tw/5/r2\n"),
                      pathsOf(dir, dbFileOf(dir, "lvol.db")));
        } catch (const TwDbMigrationException& e) {
            ASSERT_NE(nullptr, c.error) << migrationMessage(e);
            std::string expected = c.error;
            if (expected.rfind("Not enough", 0) == 0)
                expected += std::to_string(3 * size) + " to continue database migration.";
            EXPECT_EQ(expected, migrationMessage(e));
            EXPECT_TRUE(log.hasErrorLine("TwClientDbSchemaCore.cpp", expected));
            ASSERT_EQ(1u, events.volume.size());
            EXPECT_EQ(3, events.volume[0].state);
            EXPECT_TRUE(sameFolder(dir.native("lvol.db"), dir.native("copy")));
            EXPECT_FALSE(dir.exists("lvol.db_rev_1"));
            EXPECT_EQ(0u, TwDatabaseManager::instance().registeredCount());
        }
        // Read on each pass: the pass after a migration finds the database current.
        EXPECT_EQ(c.error ? 1 : 2, space.calls);
    }
}

// The states an interrupted migration leaves, and what the next start makes of them.
TEST(TwClientVolumeDbSchema, RecoversFromInterruptedSwaps) {
    {
        SCOPED_TRACE("only the swap folder");
        ScratchDir dir;
        makeOldVolume(dir, "lvol.db_swap", 2);
        twtest::MessageCapture log("volume.schema", TW_LEVEL_INFO);
        std::unique_ptr<TwDatabase> db = TwClientVolumeDbSchema().initDb(TwPath(dir.tw("lvol.db"), u'/'));
        EXPECT_EQ(1u, revisionOf(*db));
        db->close();
        EXPECT_TRUE(anyEndsWith(log.messages(), "found intermediate file at " + dir.native("lvol.db_swap") +
                                                    " - restoring"));
        EXPECT_TRUE(anyEndsWith(log.messages(), "opening existing DB"));
        EXPECT_FALSE(dir.exists("lvol.db_swap"));
        EXPECT_EQ("/tw/1/schema_info\n/tw/5/r0\n/tw/5/r1\n", pathsOf(dir, dbFileOf(dir, "lvol.db")));
    }
    for (bool asFile : {false, true}) {
        SCOPED_TRACE(asFile ? "a leftover file lvol.db_rev_1" : "a leftover folder lvol.db_rev_1");
        ScratchDir dir;
        makeOldVolume(dir, "lvol.db", 2);
        if (asFile)
            dir.write("lvol.db_rev_1", "half");
        else
            makeOldVolume(dir, "lvol.db_rev_1", 5);
        twtest::MessageCapture log("volume.schema", TW_LEVEL_INFO);
        TwClientVolumeDbSchema().initDb(TwPath(dir.tw("lvol.db"), u'/'))->close();
        EXPECT_TRUE(anyEndsWith(log.messages(),
                                "initMigrationDstPath: unlinking files at " + dir.native("lvol.db_rev_1")));
        EXPECT_EQ("/tw/1/schema_info\n/tw/5/r0\n/tw/5/r1\n", pathsOf(dir, dbFileOf(dir, "lvol.db")));
        EXPECT_FALSE(dir.exists("lvol.db_rev_1"));
    }
    {
        // Killed between making the folder and creating the file: sized once it is open, the
        // folder is no "Result Empty" that would refuse every later start.
        SCOPED_TRACE("an empty D");
        ScratchDir dir;
        dir.mkdirs("lvol.db");
        std::unique_ptr<TwDatabase> db = TwClientVolumeDbSchema().initDb(TwPath(dir.tw("lvol.db"), u'/'));
        EXPECT_EQ(1u, revisionOf(*db));
        db->close();
        EXPECT_EQ(std::string(kSchemaInfoPath) + "\n", pathsOf(dir, dbFileOf(dir, "lvol.db")));
    }
    {
        SCOPED_TRACE("the swap folder beside a current D");
        ScratchDir dir;
        TwClientVolumeDbSchema().initDb(TwPath(dir.tw("lvol.db"), u'/'))->close();
        makeOldVolume(dir, "lvol.db_swap", 1);
        copyFolder(dir.native("lvol.db_swap"), dir.native("copy"));
        TwClientVolumeDbSchema().initDb(TwPath(dir.tw("lvol.db"), u'/'))->close();
        EXPECT_TRUE(sameFolder(dir.native("lvol.db_swap"), dir.native("copy")));
        // The next swap removes it first.
        std::filesystem::remove_all(dir.native("lvol.db"));
        makeOldVolume(dir, "lvol.db", 1);
        TwClientVolumeDbSchema().initDb(TwPath(dir.tw("lvol.db"), u'/'))->close();
        EXPECT_FALSE(dir.exists("lvol.db_swap"));
        EXPECT_EQ("/tw/1/schema_info\n/tw/5/r0\n", pathsOf(dir, dbFileOf(dir, "lvol.db")));
    }
}

// A swap folder that cannot be moved back is the only copy of the records: initDb stops and
// keeps it rather than create an empty database that the next swap would put in its place.
TEST(TwClientVolumeDbSchema, SwapFolderThatCannotMoveBackIsKept) {
    ScratchDir dir;
    makeOldVolume(dir, "lvol.db_swap", 2);
    copyFolder(dir.native("lvol.db_swap"), dir.native("copy"));
    // D is a link to nowhere: it does not exist, and a folder cannot be renamed over it.
    ASSERT_EQ(0, ::symlink(dir.native("nowhere/x").c_str(), dir.native("lvol.db").c_str()));
    ProgressRecorder events;
    twtest::MessageCapture log("volume.schema", TW_LEVEL_ERROR);
    try {
        TwClientVolumeDbSchema().initDb(TwPath(dir.tw("lvol.db"), u'/'));
        FAIL() << "no exception";
    } catch (const TwDbMigrationException& e) {
        EXPECT_EQ("Failed to restore the database from its swap folder", migrationMessage(e));
    }
    ASSERT_EQ(1u, events.volume.size());
    EXPECT_EQ(3, events.volume[0].state);
    EXPECT_TRUE(sameFolder(dir.native("lvol.db_swap"), dir.native("copy")));
    EXPECT_FALSE(std::filesystem::exists(dir.native("nowhere")));
}

TEST(TwClientCacheDbSchema, NewCurrentAndAheadDatabases) {
    ScratchDir dir;
    ProgressRecorder events;
    {
        twtest::MessageCapture log("cache.schema", TW_LEVEL_INFO);
        TwClientCacheDbSchema schema;
        EXPECT_EQ(1u, schema.getRevision());
        EXPECT_EQ(1u, schema.getMigratorCount());
        schema.initDb(TwPath(dir.tw("filecache.db"), u'/'))->close();
        EXPECT_TRUE(anyEndsWith(log.messages(), "Opening cache db using sqlite"));
        const std::string file = dbFileOf(dir, "filecache.db");
        EXPECT_EQ("TwBase\n", cli(dir, file, ".tables"));
        EXPECT_EQ(std::string(kSchemaInfoPath) + "\n", pathsOf(dir, file));
        auto db = sqliteDb(dir, "filecache.db", emptySchema());
        db->open();
        TwRecord stored(TwRecord::noStorage);
        ASSERT_EQ(0, db->getRecord(TwPath(u"/tw/1/schema_info"), stored, nullptr));
        EXPECT_EQ(u"TwClientCacheSchemaInfo", stored.getObjectType().getTypeName());
        std::unique_ptr<TwDatastoreObject> object = TwDatastoreObject::createFromRecord(&stored);
        ASSERT_NE(nullptr, dynamic_cast<TwClientCacheSchemaInfo*>(object.get()));
        db->close();
    }
    {
        twtest::MessageCapture log("cache.schema", TW_LEVEL_INFO);
        TwClientCacheDbSchema().initDb(TwPath(dir.tw("filecache.db"), u'/'))->close();
        EXPECT_TRUE(anyEndsWith(log.messages(), "cash db Schema 1 up to date"));
        EXPECT_TRUE(anyEndsWith(log.messages(), "getSchemaInfo: found: 1"));
        EXPECT_FALSE(anyContains(log.messages(), "opening existing DB"));  // debug2
    }
    {
        auto db = sqliteDb(dir, "filecache.db", emptySchema());
        db->open();
        TwClientCacheSchemaInfo info;
        info.setPath(TwDsIdManager::instance().getClientSchemaInfoDsId());
        info.setRevision(2);
        TwClientCacheDbSchema().saveSchemaInfo(info, *db);
        db->close();
    }
    copyFolder(dir.native("filecache.db"), dir.native("copy"));
    twtest::MessageCapture log("cache.schema", TW_LEVEL_ERROR);
    try {
        TwClientCacheDbSchema().initDb(TwPath(dir.tw("filecache.db"), u'/'));
        FAIL() << "no exception";
    } catch (const TwDbMigrationException& e) {
        EXPECT_EQ("Invalid DB schema: cache DB schema ahead of applications schema", migrationMessage(e));
    }
    EXPECT_TRUE(anyEndsWith(log.messages(), "The older schema 2 ahead of the newer schema 1"));
    EXPECT_TRUE(sameFolder(dir.native("filecache.db"), dir.native("copy")));
    EXPECT_TRUE(events.volume.empty());
    ASSERT_EQ(1u, events.cache.size());
    EXPECT_EQ(3, events.cache[0].state);
}

// The cache migration keeps every record: the cache's own at their cache keys, the others at
// their "p"; none is left behind in the old database that the swap deletes.
TEST(TwClientCacheDbSchema, MigrationKeepsEveryRecord) {
    ScratchDir dir;
    {
        auto db = sqliteDb(dir, "filecache.db", emptySchema());
        db->open();
        std::unique_ptr<TwTxn> txn = db->createTxn();
        ASSERT_EQ(0, txn->start());
        TwFileCacheRecord cached(u"small_file", TwDsId(u"/tw/12/abc"), u"!3_45", u"sk1", u"local", 10);
        TwRecord r;
        cached.save(r);
        ASSERT_EQ(0, db->saveRecord(cached.getRecordPath(), r, txn.get()));
        ASSERT_EQ(0, db->saveRecord(TwPath(u"/tw/1/caches_thumbs"),
                                    object(u"TwDatastoreObject", u"/tw/1/caches_thumbs"), txn.get()));
        ASSERT_EQ(0, txn->commit());
        txn.reset();
        db->close();
    }
    const std::string before = pathsOf(dir, dbFileOf(dir, "filecache.db"));
    ASSERT_EQ("/small_file/tw/12/abc/!3_45\n/tw/1/caches_thumbs\n", before);
    ProgressRecorder events;
    twtest::MessageCapture log("cache.schema", TW_LEVEL_INFO);
    std::unique_ptr<TwDatabase> db = TwClientCacheDbSchema().initDb(TwPath(dir.tw("filecache.db"), u'/'));
    EXPECT_EQ(1u, TwClientCacheDbSchema().getSchemaInfo(*db)->getRevision());
    TwRecord back(TwRecord::noStorage);
    ASSERT_EQ(0, db->getRecord(TwPath(u"/small_file/tw/12/abc/!3_45"), back, nullptr));
    TwFileCacheRecord loaded;
    loaded.load(back);
    EXPECT_EQ(10, loaded.getFileSize());
    db->close();
    EXPECT_EQ("/small_file/tw/12/abc/!3_45\n/tw/1/caches_thumbs\n/tw/1/schema_info\n",
              pathsOf(dir, dbFileOf(dir, "filecache.db")));
    EXPECT_TRUE(anyEndsWith(log.messages(), "Performing migration to revision 1 with migrator cache migration"));
    EXPECT_TRUE(anyContains(log.messages(), " Bytes, Current cache DB Size = "));
    EXPECT_TRUE(anyEndsWith(log.messages(), "getSchemaInfo: not found, returning default: 0"));
    ASSERT_EQ(4u, events.cache.size());
    EXPECT_EQ(2, events.cache.back().state);
    EXPECT_EQ(2, events.cache.back().count);
    EXPECT_FALSE(dir.exists("filecache.db_swap"));
}

TEST(TwClientCacheDbSchema, SwapFolderMovesBackAndSpaceRule) {
    {
        ScratchDir dir;
        makeOldVolume(dir, "filecache.db_swap", 0, emptySchema());
        TwClientCacheDbSchema().initDb(TwPath(dir.tw("filecache.db"), u'/'))->close();
        EXPECT_FALSE(dir.exists("filecache.db_swap"));
        EXPECT_EQ(std::string(kSchemaInfoPath) + "\n", pathsOf(dir, dbFileOf(dir, "filecache.db")));
    }
    ScratchDir dir;
    makeOldVolume(dir, "filecache.db", 0, emptySchema());
    int64_t size = 0;
    DiskSpace space([&](const std::string& path) {
        size = TwPlatform::getDirectorySize(path);
        return 3 * size - 1;
    });
    try {
        TwClientCacheDbSchema().initDb(TwPath(dir.tw("filecache.db"), u'/'));
        FAIL() << "no exception";
    } catch (const TwDbMigrationException& e) {
        EXPECT_EQ("Not enough free disk space left on the drive. Need at least " + std::to_string(3 * size) +
                      " to continue cache database migration.",
                  migrationMessage(e));
    }
}

}  // namespace
