// The file cache on real files: its limit, references, reservations and eviction order, the
// versions it updates, its records in "filecache.db" and their loading, and the refusal to
// touch anything outside the cache folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>

#include "TwDatabaseTestSupport.h"
#include "TwFileCacheRecord.h"
#include "TwFileCacheTestSupport.h"
#include "TwFileRemovalRequest.h"
#include "TwFileStat.h"
#include "TwObjectManager.h"
#include "TwTestSupport.h"

namespace {

using cachetest::CacheFixture;

const TwDsId kGroup12(u"/tw/12/abc");

TwDsId group3(const char* name) { return TwDsId(u"/tw/3/" + fromUtf8(name)); }

TEST(TwFileCache, LimitsRefuseWhatDoesNotFit) {
    CacheFixture f;
    TwFileCache& cache = *f.cache;
    EXPECT_FALSE(cache.insertReferenced(group3("a"), u"!3_1", f.file("a", "!3_1", 1), u"", 0, 1));
    EXPECT_FALSE(cache.insertUnReferenced(group3("a"), u"!3_1", f.file("a", "!3_1", 1), u"", 0));
    EXPECT_FALSE(cache.reserveCapacity(group3("a"), u"!3_1", 0));
    EXPECT_NE(f.status(cache).find(
                  "<cache name=\"small_file\" limit=\"-1\" locked=\"0\" evictable=\"0\" reserved=\"0\" />"),
              std::string::npos)
        << f.status(cache);

    twtest::MessageCapture log("datastore.file.cache", TW_LEVEL_DEBUG2);
    cache.setLimit(100);
    EXPECT_TRUE(cache.insertReferenced(group3("a"), u"!3_1", f.file("a", "!3_1", 40), u"", 40, 1));
    EXPECT_FALSE(cache.insertReferenced(group3("b"), u"!3_2", f.file("b", "!3_2", 61), u"", 61, 1));
    EXPECT_TRUE(sessiontest::logged(log, "small_file - insertReferenced: capacity exceeded"));
    EXPECT_FALSE(cache.isCached(group3("b"), u"!3_2"));
    EXPECT_TRUE(cache.insertReferenced(group3("b"), u"!3_2", f.file("b", "!3_2", 60), u"", 60, 1));
    EXPECT_EQ(cache.getUsedBytes(), 100);
    // Already cached: more references, whatever the room; the entry keeps its values.
    EXPECT_TRUE(cache.insertReferenced(group3("b"), u"!3_2", u"file:///other", u"c", 99, 2));
    EXPECT_EQ(cache.getUsedBytes(), 100);
    EXPECT_NE(f.status(cache).find("refcount=\"3\" size=\"60\""), std::string::npos) << f.status(cache);

    EXPECT_EQ(cache.releaseFile(group3("b"), u"!3_2"), TwFileCache::REFERENCED);
    EXPECT_EQ(cache.releaseFile(group3("z"), u"!3_2"), TwFileCache::NOT_CACHED);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(cache.removeReference(group3("b"), u"!3_2"));
    EXPECT_FALSE(cache.removeReference(group3("b"), u"!3_2"));  // never below 0
    EXPECT_EQ(cache.releaseFile(group3("b"), u"!3_2"), TwFileCache::RELEASED);
    EXPECT_TRUE(f.exists(f.file("b", "!3_2", 60)));  // the caller took the file over
    EXPECT_EQ(cache.getUsedBytes(), 40);
}

TEST(TwFileCache, ReservationsEvictTheMostRecentlyReleasedFirst) {
    CacheFixture f;
    TwFileCache& cache = *f.cache;
    cache.setLimit(100);
    ASSERT_TRUE(cache.insertReferenced(group3("locked"), u"!3_9", f.file("locked", "!3_9", 40), u"", 40, 1));
    TwString keys[3];
    const char* names[3] = {"a", "b", "c"};
    for (int i = 0; i < 3; ++i) {
        keys[i] = f.file(names[i], "!3_1", 20);
        f.saveGroup(names[i], u"!3_1", keys[i], true);
        ASSERT_TRUE(cache.insertReferenced(group3(names[i]), u"!3_1", keys[i], u"", 20, 1));
    }
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(cache.removeReference(group3(names[i]), u"!3_1"));  // a, then b, then c

    // locked 40 + evictable 60: 30 more bytes need two evictions, c first, then b.
    EXPECT_TRUE(cache.reserveCapacity(group3("new"), u"!3_5", 30));
    EXPECT_FALSE(f.exists(keys[2]));
    EXPECT_FALSE(f.exists(keys[1]));
    EXPECT_TRUE(f.exists(keys[0]));
    EXPECT_EQ(cache.getUsedBytes(), 90);
    EXPECT_TRUE(cache.reserveCapacity(group3("new"), u"!3_5", 99));  // already reserved: kept
    EXPECT_EQ(cache.getUsedBytes(), 90);
    // The evicted versions gave up their local copies.
    std::unique_ptr<TwFileGroup> c = f.loadGroup("c");
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->getFileInfo(u"!3_1")->hasLocalCopy());
    EXPECT_EQ(c->getFileInfo(u"!3_1")->getStorageKey(), u"");

    twtest::MessageCapture log("datastore.file.cache", TW_LEVEL_DEBUG2);
    EXPECT_FALSE(cache.reserveCapacity(group3("more"), u"!3_6", 31));  // locked 70 + 31
    EXPECT_TRUE(sessiontest::logged(log, "reserveCapacity: insufficient free or evictable capacity"));
    EXPECT_TRUE(cache.reserveCapacity(group3("more"), u"!3_6", 30));  // locked + size = limit: a goes
    EXPECT_FALSE(f.exists(keys[0]));
    cache.releaseReservedCapacity(group3("more"), u"!3_6");
    cache.releaseReservedCapacity(group3("more"), u"!3_6");
    EXPECT_TRUE(sessiontest::logged(log, "no capacity reserved for file"));
    cache.releaseReservedCapacity(group3("new"), u"!3_5");
    EXPECT_EQ(cache.getUsedBytes(), 40);
}

TEST(TwFileCache, SetLimitBelowTheLockedTotalEvictsWhatItCanAndKeepsTheLimit) {
    CacheFixture f;
    TwFileCache& cache = *f.cache;
    cache.setLimit(100);
    ASSERT_TRUE(cache.insertReferenced(group3("locked"), u"!3_9", f.file("locked", "!3_9", 50), u"", 50, 1));
    const TwString loose = f.file("loose", "!3_1", 30);
    f.saveGroup("loose", u"!3_1", loose, true);
    ASSERT_TRUE(cache.insertUnReferenced(group3("loose"), u"!3_1", loose, u"", 30));
    twtest::MessageCapture log("datastore.file.cache", TW_LEVEL_DEBUG2);
    cache.setLimit(40);
    EXPECT_TRUE(sessiontest::logged(log, "could not reduce cache usage to new limit"));
    EXPECT_EQ(cache.getLimit(), 40);
    EXPECT_FALSE(f.exists(loose));
    EXPECT_EQ(cache.getUsedBytes(), 50);
    EXPECT_FALSE(cache.insertUnReferenced(group3("x"), u"!3_2", f.file("x", "!3_2", 0), u"", 0));
}

TEST(TwFileCache, FilesInUseOrNotUploadedAreNeverDeleted) {
    CacheFixture f;
    TwFileCache& cache = *f.cache;
    cache.setLimit(1000);

    // Referenced: marked, and deleted at the last removeReference.
    const TwString used = f.file("used", "!3_1", 10);
    ASSERT_TRUE(cache.insertReferenced(group3("used"), u"!3_1", used, u"", 10, 2));
    EXPECT_TRUE(cache.evictFileGroup(group3("used"), u"!3_1"));
    EXPECT_TRUE(f.exists(used));
    EXPECT_TRUE(cache.removeReference(group3("used"), u"!3_1"));
    EXPECT_TRUE(f.exists(used));
    EXPECT_TRUE(cache.removeReference(group3("used"), u"!3_1"));
    EXPECT_FALSE(f.exists(used));
    EXPECT_EQ(cache.getUsedBytes(), 0);
    EXPECT_FALSE(cache.evictFileGroup(group3("used"), u"!3_1"));

    // Not on the server yet: kept, and moved to the pending-upload cache.
    const TwString unsent = f.file("unsent", "!3_1", 10);
    f.saveGroup("unsent", u"!3_1", unsent, false);
    ASSERT_TRUE(cache.insertUnReferenced(group3("unsent"), u"!3_1", unsent, u"", 10));
    EXPECT_TRUE(cache.evictFromLRU());
    EXPECT_TRUE(f.exists(unsent));
    EXPECT_FALSE(cache.isCached(group3("unsent"), u"!3_1"));
    EXPECT_EQ(f.loadGroup("unsent")->getFileInfo(u"!3_1")->getCacheName(), u"Cache pending upload");

    // A lookup that fails other than "gone" keeps the file and its record; a group that is
    // gone takes its file along.
    TwDatastoreObject notAGroup;
    notAGroup.setPath(group3("odd"));
    ASSERT_EQ(f.session->saveObject(notAGroup, 0), 0);
    const TwString odd = f.file("odd", "!3_1", 10);
    const TwString gone = f.file("gone", "!3_1", 10);
    ASSERT_TRUE(cache.insertUnReferenced(group3("odd"), u"!3_1", odd, u"", 10));
    ASSERT_TRUE(cache.insertUnReferenced(group3("gone"), u"!3_1", gone, u"", 10));
    twtest::MessageCapture log("datastore.file.cache", TW_LEVEL_ERROR);
    EXPECT_TRUE(cache.evictFromLRU());  // gone
    EXPECT_TRUE(cache.evictFromLRU());  // odd
    EXPECT_FALSE(cache.evictFromLRU());
    EXPECT_FALSE(f.exists(gone));
    EXPECT_TRUE(f.exists(odd));
    EXPECT_TRUE(sessiontest::logged(log, "small_file - evictFromLRU: file group lookup failed at /tw/3/odd"));
    TwRecord row(TwRecord::noStorage);
    EXPECT_EQ(f.database->getRecord(TwFileCacheRecord::makeCacheRecordPath(u"small_file", group3("odd"), u"!3_1"),
                                    row, nullptr),
              0);
    EXPECT_NE(f.database->getRecord(TwFileCacheRecord::makeCacheRecordPath(u"small_file", group3("gone"), u"!3_1"),
                                    row, nullptr),
              0);
}

TEST(TwFileCache, CleanupTakesOnlyUploadedFilesOlderThanTheMaximumAge) {
    CacheFixture f;
    TwFileCache& cache = *f.cache;
    cache.setLimit(1000);
    const TwString old = f.file("old", "!3_1", 10);
    const TwString unsent = f.file("unsent", "!3_1", 10);
    f.saveGroup("old", u"!3_1", old, true);
    f.saveGroup("unsent", u"!3_1", unsent, false);
    ASSERT_TRUE(cache.insertUnReferenced(group3("old"), u"!3_1", old, u"", 10));
    ASSERT_TRUE(cache.insertUnReferenced(group3("unsent"), u"!3_1", unsent, u"", 10));

    // A file exactly at the maximum age stays (retried when a second boundary passes between).
    TwFileStat stat;
    ASSERT_EQ(stat.stat(old.substr(7)), 0);
    const int64_t created = fileTimeToSeconds(stat.getCreationTime());
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        EXPECT_EQ(cache.cleanupOldFiles(now - created), 0);
        if (static_cast<int64_t>(std::time(nullptr)) == now)
            break;
    }
    EXPECT_TRUE(f.exists(old));
    EXPECT_TRUE(cache.isCached(group3("old"), u"!3_1"));

    EXPECT_EQ(cache.cleanupOldFiles(-1), 0);
    EXPECT_FALSE(f.exists(old));
    EXPECT_FALSE(cache.isCached(group3("old"), u"!3_1"));
    EXPECT_FALSE(f.loadGroup("old")->getFileInfo(u"!3_1")->hasLocalCopy());
    EXPECT_TRUE(f.exists(unsent));
    EXPECT_TRUE(cache.isCached(group3("unsent"), u"!3_1"));
}

TEST(TwFileCache, RecordsAreWrittenRemovedAndLoadedBack) {
    CacheFixture f;
    f.cache->setLimit(1000);
    const TwString key = f.file("abc", "!3_45", 5);
    ASSERT_TRUE(f.cache->insertReferenced(kGroup12, u"!3_45", key, u"cls", 5, 1));
    const std::string file = dbtest::dbFileOf(f.dir, "filecache.db");
    EXPECT_NE(dbtest::cli(f.dir, file, "SELECT p FROM TwBase;").find("/small_file/tw/12/abc/!3_45\n"),
              std::string::npos);
    TwRecord row(TwRecord::noStorage);
    ASSERT_EQ(f.database->getRecord(TwPath(u"/small_file/tw/12/abc/!3_45"), row, nullptr), 0);
    TwPath filePath;
    row.get("file_path", filePath);
    EXPECT_TRUE(filePath.isEmpty());
    TwString storedKey;
    row.get("storage_key", storedKey);
    EXPECT_EQ(storedKey, key);
    ASSERT_TRUE(f.cache->removeReference(kGroup12, u"!3_45"));
    ASSERT_TRUE(f.cache->evictFileGroup(kGroup12, u"!3_45"));
    EXPECT_EQ(dbtest::cli(f.dir, file, "SELECT count(*) FROM TwBase WHERE p LIKE '/small_file/%';"), "0\n");

    // A record gone behind the cache's back is only logged when the entry leaves.
    ASSERT_TRUE(f.cache->insertUnReferenced(kGroup12, u"!3_46", f.file("abc", "!3_46", 1), u"", 1));
    {
        std::unique_ptr<TwTxn> txn = f.database->createTxn();
        txn->start();
        ASSERT_EQ(f.database->remove(TwPath(u"/small_file/tw/12/abc/!3_46"), txn.get()), 0);
        txn->commit();
    }
    twtest::MessageCapture errors("datastore.file.cache", TW_LEVEL_ERROR);
    EXPECT_EQ(f.cache->releaseFile(kGroup12, u"!3_46"), TwFileCache::RELEASED);
    EXPECT_TRUE(sessiontest::logged(errors, "small_file - removeEntryFromDb - /tw/12/abc:!3_46 not found"));

    TwString c;
    for (const auto& item : {std::make_pair("a", 10), std::make_pair("b", 20), std::make_pair("c", 30)}) {
        c = f.file(item.first, "!3_1", item.second);
        ASSERT_TRUE(f.cache->insertUnReferenced(group3(item.first), u"!3_1", c, u"", item.second));
    }
    // A row that lacks its size is dropped; the others load.
    {
        TwRecord bad;
        TwFileCacheRecord(u"small_file", group3("bad"), u"!3_1", f.file("bad", "!3_1", 1), u"", 1).save(bad);
        bad.findField("file_size").setNull(TwRecordField::KEEP_FLAGS);
        std::unique_ptr<TwTxn> txn = f.database->createTxn();
        txn->start();
        ASSERT_EQ(f.database->saveRecord(TwPath(u"/small_file/tw/3/bad/!3_1"), bad, txn.get()), 0);
        txn->commit();
    }
    f.cache = f.makeCache(1000);
    twtest::MessageCapture log("datastore.file.cache", TW_LEVEL_DEBUG2);
    f.cache->initFromDb();
    EXPECT_TRUE(sessiontest::logged(log, "small_file - initialized caches from db: 60 bytes cached"));
    EXPECT_TRUE(sessiontest::logged(log, "small_file - dropping unreadable cache record /tw/3/bad:!3_1"));
    EXPECT_TRUE(sessiontest::logged(log, " counter="));
    EXPECT_TRUE(f.cache->isCached(group3("b"), u"!3_1"));
    EXPECT_FALSE(f.cache->isCached(group3("bad"), u"!3_1"));
    EXPECT_EQ(dbtest::cli(f.dir, file, "SELECT count(*) FROM TwBase WHERE p = '/small_file/tw/3/bad/!3_1';"), "0\n");
    EXPECT_TRUE(f.exists(f.file("bad", "!3_1", 1)));

    // Loaded with room for 30 bytes only: a and b fit; c leaves with its file (its group is
    // gone), never staying in the database.
    f.cache = f.makeCache(30);
    f.cache->initFromDb();
    EXPECT_EQ(f.cache->getUsedBytes(), 30);
    EXPECT_FALSE(f.exists(c));
    EXPECT_EQ(dbtest::cli(f.dir, file, "SELECT count(*) FROM TwBase WHERE p LIKE '/small_file/%';"), "2\n");
}

TEST(TwFileCache, RecordsWithoutStorageKeyFallBackToTheirFilePathAndSmallRecordsKeepTheirDefaults) {
    TwFileCacheRecord row;
    TwRecord record;
    TwFileCacheRecord(u"c", TwDsId(u"/tw/1/g"), u"!1_1", u"", u"", 3).save(record);
    record.set("file_path", TwPath(u"/cache/f1", u'/'), TwRecordField::KEEP_FLAGS);
    row.load(record);
    TwString expected;
    TwStorageManager::instance()->createFileStorageKey(TwPath(u"/cache/f1", u'/'), expected);
    EXPECT_EQ(row.getStorageKey(), expected);
    EXPECT_EQ(expected, u"file:///cache/f1");

    // The small records of the same sources: their defaults and client-local fields.
    TwDatastoreObject base;
    base.setPath(TwDsId(u"/tw/1/u"));
    TwGroupUserRef ref(5);
    ref.load(*base.getRecord(true));  // without "uid"
    EXPECT_EQ(ref.getUid(), 0xFFFFFFFFu);
    EXPECT_EQ(ref.getQuota(), 0);
    TwFileRemovalRequest request(u"file:///x", TwDsId(u"/tw/1/g"), u"!1_2");
    EXPECT_EQ(request.getFlags(), 12u);
    TwRecord saved;
    request.save(saved);
    EXPECT_EQ(saved.findField("frr_file_info_key").flags(), TwRecordField::LOCAL);
    std::unique_ptr<TwObject> loaded;
    TwObjectManager::instance().createObject(loaded, u"TwFileRemovalRequest", false);
    ASSERT_TRUE(loaded);
    loaded->load(saved);
    EXPECT_EQ(dynamic_cast<TwFileRemovalRequest&>(*loaded).getGroup(), TwDsId(u"/tw/1/g"));
}

// Keys whose text lies below the cache folder but whose steps go through links, and keys that
// reach the cache folder only through a link: the answer follows where the path really leads.
TEST(TwFileCache, InsideTheCacheFolderFollowsLinks) {
    CacheFixture f;
    f.dir.mkdirs("outside/sub");
    f.dir.mkdirs("cache/tw/3/real");
    ASSERT_EQ(::symlink(f.dir.native("outside").c_str(), f.dir.native("cache/tw/out").c_str()), 0);
    ASSERT_EQ(::symlink(f.dir.native("cache/tw/3/real").c_str(), f.dir.native("cache/tw/in").c_str()), 0);
    ASSERT_EQ(::symlink(f.dir.native("cache").c_str(), f.dir.native("alias").c_str()), 0);
    f.dir.write("cache/tw/3/plain.!3_1", "x");
    const struct {
        std::string relative;
        bool inside;
    } cases[] = {
        {"cache/tw/out/x.!3_1", false},         // a linked folder leading out, file not there yet
        {"cache/tw/out/sub/x.!3_1", false},     // deeper below it
        {"cache/tw/out", false},                // the link itself, to a folder outside
        {"cache/tw/in/x.!3_1", true},           // a linked folder leading back inside
        {"alias/tw/3/plain.!3_1", true},        // the cache folder reached through a link
        {"cache/tw/3/plain.!3_1", true},        // an existing file
        {"cache/tw/3/plain.!3_1/x", true},      // below a file: the rest cannot exist
        {"cache/tw/new/deeper/x.!3_1", true},   // folders not made yet
        {"cache/tw/./3/plain.!3_1", true},      // a "." step
        {"cache/tw//3/plain.!3_1", true},       // an empty step
        {"cache", false},                       // the cache folder itself
        {"cache/", false},
        {"cacheX/tw/3/plain.!3_1", false},      // a sibling sharing the folder's name as prefix
    };
    for (const auto& c : cases)
        EXPECT_EQ(TwFileCache::isInsideCacheFolder(u"file://" + f.dir.tw(c.relative)), c.inside) << c.relative;
}

TEST(TwFileCache, NothingOutsideTheCacheFolderIsTouched) {
    CacheFixture f;
    f.dir.write("canary.txt", "canary");
    ASSERT_EQ(::symlink(f.dir.native("canary.txt").c_str(), f.dir.native("cache/tw/3/link.!3_1").c_str()), 0);
    const TwString outside[] = {
        u"file:///etc/passwd",
        u"file://" + f.dir.tw("cache/../canary.txt"),
        u"file://" + f.dir.tw("cache/tw/3/link.!3_1"),
        u"file://" + f.dir.tw("canary.txt"),
        u"http://" + f.dir.tw("cache/tw/3/x.!3_1"),
    };
    twtest::MessageCapture log("datastore.file.cache", TW_LEVEL_ERROR);
    for (const TwString& key : outside) {
        EXPECT_FALSE(TwFileCache::isInsideCacheFolder(key)) << toUtf8(key);
        EXPECT_FALSE(TwFileCache::unlinkFile(key)) << toUtf8(key);
    }
    EXPECT_TRUE(sessiontest::logged(log, "unlinkFile: refusing to remove file:///etc/passwd"));
    EXPECT_TRUE(TwFileCache::isInsideCacheFolder(f.file("in", "!3_1", 1)));

    // Eviction of such versions leaves the files; rows naming them are refused on loading.
    f.cache->setLimit(1000);
    int n = 0;
    for (const TwString& key : outside) {
        const std::string name = "g" + std::to_string(n++);
        f.saveGroup(name, u"!3_1", key, true);
        ASSERT_TRUE(f.cache->insertUnReferenced(group3(name.c_str()), u"!3_1", key, u"", 1));
    }
    while (f.cache->evictFromLRU()) {
    }
    n = 0;
    for (const TwString& key : outside) {
        TwRecord row;
        const std::string name = "r" + std::to_string(n++);
        TwFileCacheRecord(u"small_file", group3(name.c_str()), u"!3_1", key, u"", 1).save(row);
        std::unique_ptr<TwTxn> txn = f.database->createTxn();
        txn->start();
        ASSERT_EQ(f.database->saveRecord(TwFileCacheRecord::makeCacheRecordPath(u"small_file", group3(name.c_str()),
                                                                                u"!3_1"),
                                         row, txn.get()),
                  0);
        txn->commit();
    }
    log.clear();
    f.cache = f.makeCache(1000);
    f.cache->initFromDb();
    EXPECT_EQ(f.cache->getUsedBytes(), 0);
    EXPECT_TRUE(sessiontest::logged(log, "lies outside the cache folders"));
    const std::string file = dbtest::dbFileOf(f.dir, "filecache.db");
    EXPECT_EQ(dbtest::cli(f.dir, file, "SELECT count(*) FROM TwBase WHERE p LIKE '/small_file/%';"), "0\n");
    EXPECT_EQ(readFile(f.dir.native("canary.txt")), "canary");
    EXPECT_TRUE(f.dir.exists("cache/tw/3/link.!3_1"));
}

}  // namespace
