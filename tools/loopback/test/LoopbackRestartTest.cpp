// A client stopped and started again with nothing changed moves nothing: no upload changes the
// server's volume, no download rewrites its records or cached files, and its markers hold.
#include <sys/stat.h>

#include <filesystem>

#include "LoopbackFixture.h"

namespace loopback {
namespace {

using LoopbackRestart = LoopbackTest;

// Every file below the folder that is no database, journal or log, with its size and time.
std::map<std::string, std::string> plainFiles(const std::string& dir) {
    std::map<std::string, std::string> out;
    const std::vector<std::string> dbs = sqliteFilesBelow(dir);
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string p = e.path().string();
        if (!e.is_regular_file() || std::find(dbs.begin(), dbs.end(), p) != dbs.end() ||
            p.find("-wal") != std::string::npos || p.find("-shm") != std::string::npos ||
            p.find("-journal") != std::string::npos || p.find(".log") != std::string::npos)
            continue;
        struct stat st {};
        ::stat(p.c_str(), &st);
        out[p] = std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                 std::to_string(st.st_mtim.tv_nsec);
    }
    return out;
}

// The stored records of the bucket that sync moves, the counters of sync sessions aside (each
// start counts one).
std::string bucketRecords(const std::string& dir) {
    std::string rows;
    for (const std::string& db : sqliteFilesBelow(dir))
        if (sqlite(db, "SELECT count(*) FROM sqlite_master WHERE name='TwBase'") == "1")
            rows += sqlite(db, "SELECT p, hex(data) FROM TwBase WHERE p LIKE '/tw/1234/%' AND p NOT LIKE '%!_ctr' "
                               "ESCAPE '!' ORDER BY p");
    return rows;
}

TEST_F(LoopbackRestart, QuietRestartDownloadsAndUploadsNothing) {
    startAnnsClients();
    a->must(collectionLine("/tw/1234/quiet", "quiet"));
    a->must(itemLine("/tw/1234/quiet_item", "quiet_item", "/tw/1234/quiet"));
    a->must(fileLine("/tw/1234/quiet_file", makeFile("quiet.bin", 70000, 5)));
    ASSERT_TRUE(waitForAgreement({a, b}, {"/tw/1234/quiet", "/tw/1234/quiet_item", "/tw/1234/quiet_file"}));
    ASSERT_TRUE(waitUntil([&] { return fieldOf(b->dump()["/tw/1234/quiet_file"], "sha1").size() == 40; },
                          seconds(120)));
    // A first restart brings the markers to the bucket's change id.
    restart(*b);
    ASSERT_TRUE(waitForMarkersAtBucket(*b));

    const auto dumpBefore = b->dump();
    const auto markersBefore = b->markers();
    const int64_t chidBefore = b->chid();
    ASSERT_EQ(b->quit(), 0);
    const std::string serverBefore = bucketRecords(server->dataDir());
    const std::string clientBefore = bucketRecords(b->dataDir());
    const auto filesBefore = plainFiles(b->dataDir());

    ASSERT_TRUE(b->startReady(server->port()));
    ASSERT_TRUE(waitForMarkersAtBucket(*b));
    EXPECT_EQ(b->markers(), markersBefore);
    EXPECT_EQ(b->chid(), chidBefore);
    EXPECT_EQ(shared(b->dump()), shared(dumpBefore)) << describeDifference(shared(dumpBefore), shared(b->dump()));
    // A sync pass over the bucket has run (the markers answered at the bucket's change id).
    ASSERT_EQ(b->quit(), 0);
    EXPECT_EQ(bucketRecords(server->dataDir()), serverBefore);
    EXPECT_EQ(bucketRecords(b->dataDir()), clientBefore);
    EXPECT_EQ(plainFiles(b->dataDir()), filesBefore);
}

}  // namespace
}  // namespace loopback
