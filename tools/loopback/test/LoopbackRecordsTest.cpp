// Records saved on one client reach the other field for field: a tree of collections with
// members, then a removal and a rename; after a restart every marker stands at the bucket's
// change id.
#include "LoopbackFixture.h"

namespace loopback {
namespace {

using LoopbackRecords = LoopbackTest;

std::string collectionPath(int i) { return "/tw/1234/col_" + std::to_string(i); }
std::string itemPath(int i) { return "/tw/1234/item_" + std::to_string(i); }

TEST_F(LoopbackRecords, TreeRemovalAndRenameReachTheOtherClient) {
    startAnnsClients();
    std::vector<std::string> paths;
    for (int i = 0; i < 20; ++i) {
        a->must(collectionLine(collectionPath(i), "folder_" + std::to_string(i)));
        paths.push_back(collectionPath(i));
    }
    for (int i = 0; i < 200; ++i) {
        a->must(itemLine(itemPath(i), "item_" + std::to_string(i), collectionPath(i % 20)));
        paths.push_back(itemPath(i));
    }
    ASSERT_TRUE(waitForAgreement({a, b}, paths));
    // Field for field, on the receiving side too: the memberships came along.
    const auto onB = b->dump();
    EXPECT_NE(onB.at(itemPath(7)).find(collectionPath(7)), std::string::npos) << onB.at(itemPath(7));
    EXPECT_EQ(fieldOf(onB.at(collectionPath(3)), "dn"), "folder_3");

    a->must("remove " + itemPath(5));
    a->must("rename " + itemPath(6) + " renamed_6");
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto d = b->dump();
            const auto removed = d.find(itemPath(5));
            const bool gone = removed == d.end() || fieldOf(removed->second, "d") == "1" ||
                              fieldOf(removed->second, "d") == "true";
            return gone && d.count(itemPath(6)) && fieldOf(d.at(itemPath(6)), "dn") == "renamed_6";
        },
        seconds(120)))
        << describeDifference(shared(a->dump()), shared(b->dump()));
    paths.erase(std::find(paths.begin(), paths.end(), itemPath(5)));
    ASSERT_TRUE(waitForAgreement({a, b}, paths));
    // Following the open query, the markers move every 40 records; a client that opens its
    // bucket's query anew moves them to the last change it holds, its own uploads included.
    restart(*a);
    restart(*b);
    EXPECT_TRUE(waitForMarkersAtBucket(*a));
    EXPECT_TRUE(waitForMarkersAtBucket(*b));
    EXPECT_EQ(a->chid(), b->chid());
}

}  // namespace
}  // namespace loopback
