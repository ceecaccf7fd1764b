// The record and file flow in short, for the ThreadSanitizer build: every process of the run (the
// server and both clients) is built with the sanitizer, and a report ends that process with a
// failure exit code, which the clean stop at the end of the test catches.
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

}  // namespace
}  // namespace loopback
