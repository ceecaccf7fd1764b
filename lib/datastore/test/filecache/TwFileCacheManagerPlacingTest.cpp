// Placing real files into the caches and handing cached files over to a synced folder.
#include <gtest/gtest.h>

#include "TwFileCacheManagerTestSupport.h"
#include "TwLocalStorage.h"

namespace {

using cmtest::ManagerFixture;
using cmtest::Version;

bool isFile(const std::string& path) { return std::ifstream(path).good(); }

TEST(TwFileCacheManagerPlacing, MovingIntoTheCacheAndBackOutOnFailure) {
    ManagerFixture f;
    TwFileCacheManager& m = f.start(1000);
    // A version already in the cache store and in the cache.
    const TwString cachedKey = f.file("small_file/tw/3/cached.!3_1", 100);
    f.save("cached", {Version{true, true, 100, u"small_file", cachedKey}});
    std::unique_ptr<TwFileGroup> cached = f.load("cached");
    EXPECT_EQ(m.cacheLocalFile(*cached, u"!3_1", u"small_file"), 0);
    EXPECT_EQ(m.cacheLocalFile(*cached, u"!3_1", u"small_file"), 0);

    // A file of a folder moving to the cloud: moved from its current path, parents made.
    f.dir.write("synced/report.txt", std::string(300, 'r'));
    f.save("moved", {Version{true, true, 300, u"Cache None", u"file://" + f.dir.tw("synced/report.txt")}});
    std::unique_ptr<TwFileGroup> moved = f.load("moved");
    const TwPath current(f.dir.tw("synced/report.txt"), u'/');
    EXPECT_EQ(m.moveToCache(*moved, u"!3_1", u"small_file", &current), 0);
    const TwFileInfo now = f.info("moved");
    EXPECT_TRUE(TwFileCache::isInsideCacheFolder(now.getStorageKey())) << toUtf8(now.getStorageKey());
    EXPECT_TRUE(isFile(toUtf8(now.getStorageKey().substr(7))));
    EXPECT_FALSE(isFile(f.dir.native("synced/report.txt")));
    EXPECT_TRUE(m.getCache(u"small_file").isCached(f.path("moved"), u"!3_1"));

    // No room: 1, the version back at "Cache None" with its old key, the file where it was.
    f.dir.write("synced/big.bin", std::string(900, 'b'));
    const TwString bigKey = u"file://" + f.dir.tw("synced/big.bin");
    f.save("big", {Version{true, true, 900, u"Cache None", bigKey}});
    std::unique_ptr<TwFileGroup> big = f.load("big");
    const TwPath bigPath(f.dir.tw("synced/big.bin"), u'/');
    m.getCache(u"small_file").addReference(f.path("moved"), u"!3_1");  // keep the others in place
    m.getCache(u"small_file").addReference(f.path("cached"), u"!3_1");
    EXPECT_EQ(m.moveToCache(*big, u"!3_1", u"small_file", &bigPath), 1);
    const TwFileInfo back = f.info("big");
    EXPECT_EQ(back.getCacheName(), u"Cache None");
    EXPECT_EQ(back.getStorageKey(), bigKey);
    EXPECT_TRUE(isFile(f.dir.native("synced/big.bin")));
    m.getCache(u"small_file").removeReference(f.path("moved"), u"!3_1");
    m.getCache(u"small_file").removeReference(f.path("cached"), u"!3_1");
    f.expectBalanced();
}

TEST(TwFileCacheManagerPlacing, ReleasingHandsTheFileOverOnceAndNeverOverwrites) {
    ManagerFixture f;
    TwFileCacheManager& m = f.start(1000);
    TwLocalStorageProvider destination;
    destination.addFileServerPath(TwPath(f.dir.tw("dest"), u'/'));
    const TwString key = f.file("small_file/tw/3/doc.!3_1", 100);
    f.save("doc", {Version{true, true, 100, u"small_file", key}});
    m.getCache(u"small_file").insertUnReferenced(f.path("doc"), u"!3_1", key, u"", 100);
    auto reference = [&] {
        std::unique_ptr<TwFileRef> ref;
        bool counted = false;
        EXPECT_TRUE(m.getCachedFileReference(ref, f.path("doc"), u"!3_1", counted));
        return ref;
    };

    // Another reference held: 9, the caller's reference given back, the file stays cached.
    std::unique_ptr<TwFileRef> other = reference();
    EXPECT_EQ(m.releaseFile(reference(), TwPath(f.dir.tw("dest/doc.txt"), u'/'), destination), 9);
    EXPECT_NE(f.status().find("refcount=\"1\""), std::string::npos);
    other.reset();

    // A missing destination folder: 11, and the file back in the cache unreferenced.
    EXPECT_EQ(m.releaseFile(reference(), TwPath(f.dir.tw("dest/missing/doc.txt"), u'/'), destination), 11);
    EXPECT_TRUE(m.getCache(u"small_file").isCached(f.path("doc"), u"!3_1"));
    EXPECT_EQ(f.status().find("refcount"), std::string::npos);
    EXPECT_TRUE(isFile(toUtf8(key.substr(7))));

    // An existing destination file is never overwritten.
    f.dir.write("dest/taken.txt", "the user's own file");
    EXPECT_NE(m.releaseFile(reference(), TwPath(f.dir.tw("dest/taken.txt"), u'/'), destination), 0);
    EXPECT_EQ(readFile(f.dir.native("dest/taken.txt")), "the user's own file");
    EXPECT_TRUE(m.getCache(u"small_file").isCached(f.path("doc"), u"!3_1"));

    EXPECT_EQ(m.releaseFile(reference(), TwPath(f.dir.tw("dest/doc.txt"), u'/'), destination), 0);
    EXPECT_EQ(readFile(f.dir.native("dest/doc.txt")), std::string(100, 'x'));
    const TwFileInfo released = f.info("doc");
    EXPECT_TRUE(released.isLocalCopyReleased());
    EXPECT_TRUE(released.hasLocalCopy());
    EXPECT_EQ(released.getCacheName(), u"Cache None");
    EXPECT_FALSE(m.getCache(u"small_file").isCached(f.path("doc"), u"!3_1"));
    std::unique_ptr<TwFileRef> refused;
    bool counted = false;
    EXPECT_FALSE(m.getCachedFileReference(refused, f.path("doc"), u"!3_1", counted));
    EXPECT_NE(f.status().find("<released size=\"1\">"), std::string::npos);
    auto copy = f.load("doc");
    EXPECT_EQ(m.releaseFile(std::make_unique<TwFileRef>(std::move(copy), u"!3_1"),
                            TwPath(f.dir.tw("dest/again.txt"), u'/'), destination),
              3);

    // Downloaded again: the new copy goes inside the cache folder; a failure unlinks only it.
    cmtest::RefListener listener;
    ASSERT_TRUE(m.getFileReference(f.path("doc"), u"!3_1", &listener, u"small_file", cmtest::kLow, false, nullptr,
                                   false));
    const TwFileInfo again = f.info("doc");
    ASSERT_TRUE(again.isDownloadRequested());
    EXPECT_TRUE(TwFileCache::isInsideCacheFolder(again.getStorageKey()));
    m.notifyDownloadFailed(f.path("doc"), u"!3_1", true, 5);
    EXPECT_EQ(readFile(f.dir.native("dest/doc.txt")), std::string(100, 'x'));
    f.expectBalanced();
}

}  // namespace

namespace {

TEST(TwFileCacheManagerPlacing, UploadedPendingCopiesGoAndRemovedGroupsArePurged) {
    ManagerFixture f;
    TwFileCacheManager& m = f.start(1000);
    // Two versions a cache wanted to evict before the server had them.
    const TwString first = f.file("small_file/tw/3/up.!3_1", 10);
    const TwString second = f.file("small_file/tw/3/up.!3_2", 10);
    const TwString kept = f.file("small_file/tw/3/up.!3_3", 10);
    f.save("up", {Version{false, true, 10, u"Cache pending upload", first},
                  Version{false, true, 10, u"Cache pending upload", second},
                  Version{false, true, 10, u"Cache pending upload", kept}});
    EXPECT_TRUE(f.dir.exists("cache/small_file/tw/3/up.!3_1"));  // not on the server: kept
    auto group = f.load("up");
    group->getFileInfo(u"!3_1")->setPresentOnServer(true);
    group->getFileInfo(u"!3_2")->setPresentOnServer(true);
    ASSERT_EQ(f.session->saveObject(*group, 0), 0);
    // One per update: the first goes, then the cleared save brings the second.
    ASSERT_TRUE(test::waitFor([&] { return !f.dir.exists("cache/small_file/tw/3/up.!3_2"); }));
    EXPECT_FALSE(f.dir.exists("cache/small_file/tw/3/up.!3_1"));
    const TwFileInfo cleared = f.info("up", 1);
    EXPECT_EQ(cleared.getCacheName(), u"Cache None");
    EXPECT_FALSE(cleared.hasLocalCopy());
    EXPECT_TRUE(cleared.getStorageKey().empty());
    EXPECT_TRUE(f.dir.exists("cache/small_file/tw/3/up.!3_3"));  // not on the server yet

    // A stale update: the version was saved meanwhile with another cache name.
    auto stale = f.load("up");
    stale->getFileInfo(u"!3_3")->setPresentOnServer(true);
    auto fresh = f.load("up");
    fresh->getFileInfo(u"!3_3")->setCacheName(u"small_file");
    ASSERT_EQ(f.session->saveObject(*fresh, 0), 0);
    twtest::MessageCapture log("datastore.file.cache_manager", TW_LEVEL_DEBUG2);
    m.evictOnUpload(*stale);
    EXPECT_TRUE(sessiontest::logged(log, "evictOnUpload: file no longer pending eviction"));
    EXPECT_TRUE(f.dir.exists("cache/small_file/tw/3/up.!3_3"));
    // An update without a pending version on the server touches nothing.
    m.evictOnUpload(*f.load("up"));
    EXPECT_TRUE(f.dir.exists("cache/small_file/tw/3/up.!3_3"));

    // Removing a group: its cached file goes at its last release, its download fails.
    const TwString cached = f.file("small_file/tw/3/gone.!3_1", 10);
    f.save("gone", {Version{true, true, 10, u"small_file", cached}, Version{true, false, 10}});
    m.getCache(u"small_file").insertUnReferenced(f.path("gone"), u"!3_1", cached, u"", 10);
    std::unique_ptr<TwFileRef> held;
    bool counted = false;
    ASSERT_TRUE(m.getCachedFileReference(held, f.path("gone"), u"!3_1", counted));
    cmtest::RefListener waiting;
    ASSERT_TRUE(m.getFileReference(f.path("gone"), u"!3_2", &waiting, u"small_file", cmtest::kLow, false, nullptr,
                                   false));
    ASSERT_TRUE(f.info("gone", 2).isDownloadRequested());
    ASSERT_EQ(f.session->removeRecord(f.path("gone"), 0, 0), 0);
    ASSERT_TRUE(test::waitFor([&] { return waiting.errorCount() == 1; }));
    EXPECT_TRUE(f.dir.exists("cache/small_file/tw/3/gone.!3_1"));  // still referenced
    held.reset();
    EXPECT_FALSE(f.dir.exists("cache/small_file/tw/3/gone.!3_1"));
    EXPECT_FALSE(f.load("gone"));
    EXPECT_FALSE(m.isActive());
    f.expectBalanced();
}

}  // namespace
