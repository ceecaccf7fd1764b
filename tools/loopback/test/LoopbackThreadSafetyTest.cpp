// The record and file flow in short, for the ThreadSanitizer build: every process of the run (the
// server and both clients) is built with the sanitizer, and a report ends that process with a
// failure exit code, which the clean stop at the end of the test catches.
#include <filesystem>

#include "LoopbackFixture.h"

namespace loopback {
namespace {

using LoopbackThreadSafety = LoopbackTest;

TEST_F(LoopbackThreadSafety, RecordsAndAFileReachTheOtherClient) {
    startAnnsClients();
    std::vector<std::string> paths{"/tw/1234/ts_col"};
    a->must(collectionLine("/tw/1234/ts_col", "ts_col"));
    for (int i = 0; i < 10; ++i) {
        paths.push_back("/tw/1234/ts_item_" + std::to_string(i));
        a->must(itemLine(paths.back(), "ts_item_" + std::to_string(i), "/tw/1234/ts_col"));
    }
    const std::string local = makeFile("ts.bin", 300 * 1024, 3);
    a->must(fileLine("/tw/1234/ts_file", local));
    paths.push_back("/tw/1234/ts_file");
    ASSERT_TRUE(waitForAgreement({a, b}, paths, seconds(600)));
    EXPECT_TRUE(waitUntil([&] { return fieldOf(b->dump()["/tw/1234/ts_file"], "sha1") == sha1Of(local); },
                          seconds(300)));
    EXPECT_EQ(a->quit(), 0) << a->process()->stderrTail();
    EXPECT_EQ(b->quit(), 0) << b->process()->stderrTail();
    EXPECT_EQ(server->stop(), 0) << server->process()->stderrTail();
}

// Files that wait on the server when a client starts are fetched by several downloads at once,
// each over its own file channel: every file must arrive with its own bytes.
TEST_F(LoopbackThreadSafety, FilesWaitingOnTheServerArriveTogether) {
    a = &addClient("a", ann, "laptop-a");
    b = &addClient("b", ann, "laptop-b");
    ASSERT_TRUE(a->startReady(server->port()));
    const std::vector<size_t> sizes{1, 3000, 4096, 40 * 1024, 200 * 1024, 700 * 1024};
    std::map<std::string, std::string> want;  // dsid path -> SHA-1
    for (size_t i = 0; i < sizes.size(); ++i) {
        const std::string name = "together_" + std::to_string(i);
        const std::string local = makeFile(name + ".bin", sizes[i], static_cast<uint32_t>(40 + i));
        a->must(fileLine("/tw/1234/" + name, local));
        want["/tw/1234/" + name] = sha1Of(local);
    }
    // Every version's bytes are stored on the server before B starts.
    const std::string store = server->dataDir() + "/store";
    ASSERT_TRUE(waitUntil(
        [&] {
            size_t files = 0;
            std::error_code ec;
            for (auto it = std::filesystem::recursive_directory_iterator(store, ec);
                 !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
                files += it->is_regular_file(ec) ? 1 : 0;
            return files >= sizes.size();
        },
        seconds(300)));
    ASSERT_TRUE(b->startReady(server->port()));
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto dump = b->dump();
            for (const auto& [path, sha1] : want) {
                const auto it = dump.find(path);
                if (it == dump.end() || fieldOf(it->second, "sha1") != sha1)
                    return false;
            }
            return true;
        },
        seconds(300)));
    EXPECT_EQ(a->quit(), 0) << a->process()->stderrTail();
    EXPECT_EQ(b->quit(), 0) << b->process()->stderrTail();
    EXPECT_EQ(server->stop(), 0) << server->process()->stderrTail();
}

}  // namespace
}  // namespace loopback
