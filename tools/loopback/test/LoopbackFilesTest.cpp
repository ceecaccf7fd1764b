// Files saved on one client arrive byte for byte on the other, with the same version keys; an
// edit on the other client comes back as a new version that follows the old one.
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

}  // namespace
}  // namespace loopback
