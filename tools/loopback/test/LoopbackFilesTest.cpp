// Files saved on one client arrive byte for byte on the other, with the same version keys; an
// edit on the other client comes back as a new version that follows the old one.
#include <algorithm>
#include <fstream>

#include "LoopbackFixture.h"

namespace loopback {
namespace {

using LoopbackFiles = LoopbackTest;

TEST_F(LoopbackFiles, SizesFromEmptyToLargeArriveByteIdentical) {
    startAnnsClients();
    struct Case {
        const char* path;
        size_t size;
    };
    const std::vector<Case> cases{{"/tw/1234/empty", 0},
                                  {"/tw/1234/one", 1},
                                  {"/tw/1234/small", 64 * 1024},
                                  {"/tw/1234/medium", 10 * 1024 * 1024},
                                  {"/tw/1234/large", 200 * 1024 * 1024}};
    std::map<std::string, std::string> sha1;
    std::vector<std::string> paths;
    uint32_t seed = 1;
    for (const Case& c : cases) {
        const std::string local = makeFile(std::string(c.path).substr(9) + ".bin", c.size, seed++);
        sha1[c.path] = sha1Of(local);
        a->must(fileLine(c.path, local), seconds(600));
        paths.push_back(c.path);
    }
    ASSERT_TRUE(waitForAgreement({a, b}, paths, seconds(900)));
    auto onA = a->dump();
    auto onB = b->dump();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(fieldOf(onB.at(c.path), "sha1"), sha1[c.path]);
        EXPECT_EQ(fieldOf(onB.at(c.path), "size"), std::to_string(c.size));
        EXPECT_FALSE(fieldOf(onA.at(c.path), "last_key").empty()) << onA.at(c.path);
        EXPECT_EQ(fieldOf(onA.at(c.path), "last_key"), fieldOf(onB.at(c.path), "last_key"));
        EXPECT_EQ(fieldOf(onA.at(c.path), "global_map"), fieldOf(onB.at(c.path), "global_map"));
    }

    // An edit on B: a new version on A whose previous version is the one both held.
    const std::string oldKey = fieldOf(onA.at("/tw/1234/small"), "last_key");
    const std::string edited = makeFile("small-edited.bin", 64 * 1024 + 17, 99);
    b->must(fileLine("/tw/1234/small", edited));
    ASSERT_TRUE(waitUntil([&] { return fieldOf(a->dump()["/tw/1234/small"], "sha1") == sha1Of(edited); },
                          seconds(180)))
        << a->dump()["/tw/1234/small"];
    ASSERT_TRUE(waitForAgreement({a, b}, paths));
    onA = a->dump();
    const std::string newKey = fieldOf(onA.at("/tw/1234/small"), "last_key");
    EXPECT_NE(newKey, oldKey);
    EXPECT_EQ(fieldOf(onA.at("/tw/1234/small"), "previous_key"), oldKey) << onA.at("/tw/1234/small");
}

TEST_F(LoopbackFiles, UploadsRunningAtOnceEachArriveWhole) {
    // A saves a batch while several uploads may run at once over separate file channels; B then
    // holds each file with its own bytes, and a bad limit ends a client at its start.
    a = &addClient("a", ann, "laptop-a");
    b = &addClient("b", ann, "laptop-b");
    a->setMaxUploads(4);
    ASSERT_TRUE(a->startReady(server->port()));
    ASSERT_TRUE(b->startReady(server->port()));
    std::map<std::string, std::string> sha1;
    std::vector<std::string> paths;
    for (uint32_t i = 0; i < 24; ++i) {
        const std::string path = "/tw/1234/many_" + std::to_string(i);
        // Sizes from empty to a few hundred KiB, so that short and long uploads overlap.
        const std::string local = makeFile("many_" + std::to_string(i) + ".bin", (i % 6) * 70000 + i, 500 + i);
        sha1[path] = sha1Of(local);
        a->must(fileLine(path, local));
        paths.push_back(path);
    }
    ASSERT_TRUE(waitForAgreement({a, b}, paths, seconds(300)));
    const auto onB = b->dump();
    for (const std::string& path : paths)
        EXPECT_EQ(fieldOf(onB.at(path), "sha1"), sha1[path]) << path;
    // A's log: more than one upload was under way at some moment, never more than the limit.
    std::ifstream log(a->dataDir() + "/client.log");
    int running = 0, most = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.find("Sending file upload request for /tw/1234/many_") != std::string::npos)
            most = std::max(most, ++running);
        else if (line.find("completed upload of file /tw/1234/many_") != std::string::npos)
            --running;
    }
    EXPECT_GT(most, 1);
    EXPECT_LE(most, 4);

    for (const std::string bad : {"0", "-1", "x", "4294967296"}) {
        Process p({LOOPBACK_PROGRAM, "client", "--server", "127.0.0.1:" + std::to_string(server->port()), "--ca",
                   certs.ca, "--user", "1234", "--password", ann.password, "--workspace", "w", "--data",
                   root.native("bad"), "--max-uploads", bad},
                  root.native("bad.stderr"));
        p.start();
        const auto first = p.readLine(seconds(30));
        EXPECT_EQ(first.value_or(""), "error --max-uploads wants a positive decimal number, not " + bad);
        EXPECT_EQ(p.wait(seconds(30)), 2) << bad;
    }
}

}  // namespace
}  // namespace loopback
