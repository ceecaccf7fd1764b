// A version copied from another file group takes its file from that group's download when the
// download completes while the copy waits in the queue; it downloads itself when it starts
// first or the copy cannot be made.
#include <gtest/gtest.h>

#include "TwFileCacheManagerTestSupport.h"

namespace {

using cmtest::kLow;
using cmtest::ManagerFixture;
using cmtest::RefListener;
using cmtest::Version;

const std::string kBytes(100, 'd');

// "src" with one version not here yet, and "copy", whose version was copied from it.
void saveSourceAndCopy(ManagerFixture& f) {
    f.save("src", {Version{true, false, 100}});
    f.save("copy", {Version{true, false, 100}});
    std::unique_ptr<TwFileGroup> copy = f.load("copy");
    copy->getFileInfo(u"!3_1")->setSourceDsid(f.path("src"));
    ASSERT_EQ(f.session->saveObject(*copy, 0), 0);
}

// The channel's completion of the version's running download.
void completeDownload(ManagerFixture& f, const std::string& name) {
    std::unique_ptr<TwFileGroup> saved;
    ASSERT_TRUE(cmtest::writeDownloaded(*f.session, f.path(name), u"!3_1", kBytes, saved));
    std::thread channel([&] { f.manager->notifyDownloadComplete(std::move(saved), u"!3_1"); });
    channel.join();
}

TEST(TwFileCacheManagerReplica, AQueuedCopyTakesItsFileFromTheSourcesDownload) {
    ManagerFixture f;
    TwFileCacheManager& m = f.start();
    saveSourceAndCopy(f);
    RefListener source, copy;
    ASSERT_TRUE(m.getFileReference(f.path("src"), u"!3_1", &source, u"small_file", kLow, false, nullptr, false));
    ASSERT_TRUE(m.getFileReference(f.path("copy"), u"!3_1", &copy, u"small_file", kLow, false, nullptr, false));
    const std::string waiting = f.status();
    EXPECT_NE(waiting.find("<pending_replicas size=\"1\">"), std::string::npos) << waiting;
    EXPECT_NE(waiting.find("<replica src=\"/tw/3/src/!3_1\" dst=\"/tw/3/copy/!3_1\" />"), std::string::npos);

    completeDownload(f, "src");
    ASSERT_TRUE(test::waitFor([&] { return source.refCount() == 1 && copy.refCount() == 1; }));
    const TwFileInfo replica = f.info("copy");
    EXPECT_TRUE(replica.hasLocalCopy());
    EXPECT_FALSE(replica.isLocalCopyReleased());
    EXPECT_FALSE(replica.isDownloadRequested());
    EXPECT_EQ(replica.getCacheName(), u"small_file");
    EXPECT_NE(replica.getStorageKey(), f.info("src").getStorageKey());
    EXPECT_TRUE(TwFileCache::isInsideCacheFolder(replica.getStorageKey()));
    EXPECT_EQ(readFile(toUtf8(replica.getStorageKey().substr(7))), kBytes);
    EXPECT_EQ(copy.refs[0]->getGroupPath(), f.path("copy"));
    EXPECT_TRUE(m.getCache(u"small_file").isCached(f.path("copy"), u"!3_1"));
    EXPECT_NE(f.status().find("refcount=\"1\""), std::string::npos);
    EXPECT_EQ(f.status().find("pending_replicas"), std::string::npos);
    // The copy's own request found no listener left and went without a download.
    EXPECT_FALSE(m.isActive());
    source.dropAll();
    copy.dropAll();
    f.expectBalanced();
}

TEST(TwFileCacheManagerReplica, ACopyThatStartsFirstOrCannotBeMadeDownloadsItself) {
    ManagerFixture f;
    TwFileCacheManager& m = f.start();
    saveSourceAndCopy(f);

    // With two slots the copy's own download starts at once and takes its entry out.
    m.setMaxConcurrentDownloads(2);
    RefListener source, copy;
    ASSERT_TRUE(m.getFileReference(f.path("src"), u"!3_1", &source, u"small_file", kLow, false, nullptr, false));
    ASSERT_TRUE(m.getFileReference(f.path("copy"), u"!3_1", &copy, u"small_file", kLow, false, nullptr, false));
    EXPECT_TRUE(f.info("copy").isDownloadRequested());
    EXPECT_EQ(f.status().find("pending_replicas"), std::string::npos);
    completeDownload(f, "src");
    completeDownload(f, "copy");
    ASSERT_TRUE(test::waitFor([&] { return source.refCount() == 1 && copy.refCount() == 1; }));
    source.dropAll();
    copy.dropAll();

    // A source downloaded into no cache gives the copy nothing: it waits and then downloads.
    m.setMaxConcurrentDownloads(1);
    f.save("loose", {Version{true, false, 100}});
    f.save("loosecopy", {Version{true, false, 100}});
    std::unique_ptr<TwFileGroup> loosecopy = f.load("loosecopy");
    loosecopy->getFileInfo(u"!3_1")->setSourceDsid(f.path("loose"));
    ASSERT_EQ(f.session->saveObject(*loosecopy, 0), 0);
    twtest::MessageCapture log("datastore.file.cache_manager", TW_LEVEL_DEBUG2);
    ASSERT_TRUE(m.getFileReference(f.path("loose"), u"!3_1", &source, u"Cache None", kLow, false, nullptr, false));
    ASSERT_TRUE(m.getFileReference(f.path("loosecopy"), u"!3_1", &copy, u"small_file", kLow, false, nullptr, false));
    EXPECT_NE(f.status().find("pending_replicas"), std::string::npos);
    completeDownload(f, "loose");
    EXPECT_TRUE(sessiontest::logged(log, "copy download to replica failed with status 7"));
    EXPECT_EQ(f.status().find("pending_replicas"), std::string::npos);
    EXPECT_TRUE(f.info("loosecopy").isDownloadRequested());
    EXPECT_FALSE(f.info("loosecopy").hasLocalCopy());
    completeDownload(f, "loosecopy");
    ASSERT_TRUE(test::waitFor([&] { return source.refCount() == 1 && copy.refCount() == 1; }));
    copy.dropAll();
    source.dropAll();
    f.expectBalanced();
}

// The regular files under the folder.
size_t filesUnder(const std::string& folder) {
    size_t n = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        n += entry.is_regular_file();
    return n;
}

TEST(TwFileCacheManagerReplica, AFailedCopyLeavesNoFileAndNoReservation) {
    ManagerFixture f;
    TwFileCacheManager& m = f.start(1000);
    const TwString sourceKey = f.file("small_file/tw/3/src.!3_1", 100);
    f.save("src", {Version{true, true, 100, u"small_file", sourceKey}});
    f.save("copy", {Version{true, false, 100}});
    std::unique_ptr<TwFileGroup> source = f.load("src");
    TwFileInfo& version = *source->getFileInfo(u"!3_1");
    std::unique_ptr<TwFileGroup> copy = f.load("copy");

    EXPECT_EQ(m.copyReplicatedFile(*copy, u"!3_1", version, u"Cache None"), 7);
    EXPECT_EQ(m.copyReplicatedFile(*copy, u"!3_9", version, u"small_file"), 2);
    f.db->failWrites(3);
    EXPECT_EQ(m.copyReplicatedFile(*copy, u"!3_1", version, u"small_file"), 5);
    f.db->failWrites(0);
    EXPECT_EQ(filesUnder(f.dir.native("cache")), 1u);
    m.setCacheLimit(u"small_file", 50, false);
    EXPECT_EQ(m.copyReplicatedFile(*copy, u"!3_1", version, u"small_file"), 1);
    EXPECT_FALSE(m.getCache(u"small_file").isCached(f.path("copy"), u"!3_1"));
    f.expectBalanced();

    m.setCacheLimit(u"small_file", 1000, false);
    copy = f.load("copy");
    ASSERT_EQ(m.copyReplicatedFile(*copy, u"!3_1", version, u"small_file"), 0);
    EXPECT_EQ(filesUnder(f.dir.native("cache")), 2u);
    EXPECT_TRUE(m.getCache(u"small_file").isCached(f.path("copy"), u"!3_1"));
    EXPECT_EQ(readFile(toUtf8(f.info("copy").getStorageKey().substr(7))), std::string(100, 'x'));
    f.expectBalanced();
}

}  // namespace
