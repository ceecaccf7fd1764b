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
    f.expectBalanced();
}

}  // namespace
