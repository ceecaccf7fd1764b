// Prune history: the ring of slots that keeps a group's last pruned versions, read back newest
// first, repaired where its next slot or its vector do not fit its size; and the successor map
// along the chain of previous keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TwFileInfo.h"
#include "TwPruneHistory.h"
#include "TwRecord.h"
#include "TwRecordExchange.h"
#include "TwTestSupport.h"

namespace {

const char kFile[] = "TwPruneHistory.cpp";

TwRecord version(const std::string& storageKey, int64_t size) {
    TwFileInfo info;
    info.setStorageKey(fromUtf8(storageKey));
    info.setTotalSize(size);
    TwRecord record;
    info.save(record);
    return record;
}

uint32_t next(const TwRecord& history) {
    uint32_t value = 99;
    EXPECT_EQ(history.get("prune_hist_next", value), 0);
    return value;
}

std::vector<TwRecord> slots(const TwRecord& history) {
    std::vector<TwRecord> out;
    EXPECT_EQ(history.get("prune_hist_vec", out), 0);
    return out;
}

TwString keyOf(const TwRecord& slot) {
    TwFileInfo info;
    info.load(slot);
    return info.getStorageKey();
}

// The group record with the history under "prune_history".
TwRecord groupWith(const TwRecord& history) {
    TwRecord group;
    group.set("prune_history", history, 128);
    return group;
}

std::vector<std::string> readKeys(const TwRecord& group) {
    std::vector<TwFileInfo> infos;
    EXPECT_TRUE(TwPruneHistory::getPruneHistory(infos, group));
    std::vector<std::string> keys;
    for (const TwFileInfo& info : infos)
        keys.push_back(toUtf8(info.getStorageKey()));
    return keys;
}

TEST(TwPruneHistory, ANewHistoryAndTheRingWrapping) {
    TwRecord history = TwPruneHistory::create(5);
    uint32_t size = 0;
    ASSERT_EQ(history.get("prune_hist_size", size), 0);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(next(history), 0u);
    ASSERT_EQ(slots(history).size(), 5u);
    EXPECT_EQ(history.findField("prune_hist_vec").flags(), 0) << "synced";
    EXPECT_TRUE(readKeys(groupWith(history)).empty()) << "slot 0 empty: nothing was ever added";

    std::vector<uint32_t> nexts;
    for (int i = 1; i <= 6; ++i) {
        TwPruneHistory::addFileVersion(history, version("v" + std::to_string(i), i));
        nexts.push_back(next(history));
        if (i == 3) {
            EXPECT_EQ(readKeys(groupWith(history)), (std::vector<std::string>{"v3", "v2", "v1"}))
                << "newest first, stopping at the first empty slot";
        }
    }
    EXPECT_EQ(nexts, (std::vector<uint32_t>{1, 2, 3, 4, 0, 1}));
    EXPECT_EQ(keyOf(slots(history)[0]), u"v6");
    EXPECT_EQ(readKeys(groupWith(history)), (std::vector<std::string>{"v6", "v5", "v4", "v3", "v2"}));

    std::vector<TwFileInfo> infos;
    ASSERT_TRUE(TwPruneHistory::getPruneHistory(infos, groupWith(history)));
    EXPECT_EQ(infos[0].getTotalSize(), 6);
}

TEST(TwPruneHistory, AGroupWithoutHistoryReadsEmpty) {
    std::vector<TwFileInfo> infos{TwFileInfo()};
    EXPECT_TRUE(TwPruneHistory::getPruneHistory(infos, TwRecord()));
    EXPECT_TRUE(infos.empty());
}

TEST(TwPruneHistory, ABadNextSlotStartsAgainAtZero) {
    twtest::MessageCapture log("datastore.file.pruning", TW_LEVEL_ERROR);
    TwRecord history = TwPruneHistory::create(5);
    history.set("prune_hist_next", 7u, 128);
    TwPruneHistory::addFileVersion(history, version("a", 1));
    EXPECT_TRUE(log.hasErrorLine(kFile, "addFileVersion: bad next entry value (7); resetting"));
    EXPECT_EQ(keyOf(slots(history)[0]), u"a");
    EXPECT_EQ(next(history), 1u);
}

TEST(TwPruneHistory, AVectorThatDoesNotFitItsSizeIsRecreated) {
    twtest::MessageCapture log("datastore.file.pruning", TW_LEVEL_ERROR);
    // Size 5, but only two slots, and the next slot 3 lies beyond them.
    TwRecord history = TwPruneHistory::create(2);
    TwPruneHistory::addFileVersion(history, version("old", 1));
    history.set("prune_hist_size", 5u, 128);
    history.set("prune_hist_next", 3u, 128);
    std::vector<TwFileInfo> infos;
    EXPECT_FALSE(TwPruneHistory::getPruneHistory(infos, groupWith(history))) << "unreadable until repaired";
    log.clear();

    TwPruneHistory::addFileVersion(history, version("new", 2));
    EXPECT_TRUE(log.hasErrorLine(kFile, "addFileVersion: history vector holds 2 slots for size 5; recreating it "
                                        "with 5 slots"));
    const std::vector<TwRecord> repaired = slots(history);
    ASSERT_EQ(repaired.size(), 5u);
    EXPECT_EQ(keyOf(repaired[0]), u"new") << "a new history takes the version into slot 0";
    EXPECT_EQ(repaired[1].fieldCount(), 0u) << "the recreated slots are empty";
    EXPECT_EQ(next(history), 1u);
    EXPECT_EQ(readKeys(groupWith(history)), std::vector<std::string>{"new"});

    // A size of 0 gets the default five slots.
    history.set("prune_hist_size", 0u, 128);
    TwPruneHistory::addFileVersion(history, version("zero", 3));
    EXPECT_EQ(slots(history).size(), 5u);
    EXPECT_EQ(keyOf(slots(history)[0]), u"zero");
}

TEST(TwPruneHistory, UnreadableHistories) {
    twtest::MessageCapture log("datastore.file.pruning", TW_LEVEL_ERROR);
    TwRecord broken;
    broken.set("prune_hist_vec", 5u, 128);
    TwPruneHistory::addFileVersion(broken, version("a", 1));
    EXPECT_TRUE(log.hasErrorLine(kFile, "addFileVersion: bad history vector"));
    uint32_t vec = 0;
    EXPECT_EQ(broken.get("prune_hist_vec", vec), 0) << "left unchanged";

    std::vector<TwFileInfo> infos;
    EXPECT_FALSE(TwPruneHistory::getPruneHistory(infos, groupWith(broken)));
    EXPECT_TRUE(log.hasErrorLine(kFile, "getPruneHistory: bad history vector"));

    TwRecord shortVector = TwPruneHistory::create(3);
    shortVector.set("prune_hist_size", 4u, 128);
    EXPECT_FALSE(TwPruneHistory::getPruneHistory(infos, groupWith(shortVector)));
    TwRecord zero = TwPruneHistory::create(0);
    EXPECT_FALSE(TwPruneHistory::getPruneHistory(infos, groupWith(zero)));
    int invalid = 0;
    for (const std::string& m : log.messages())
        invalid += m.find("getPruneHistory: invalid vector size") != std::string::npos;
    EXPECT_EQ(invalid, 2);
}

// A global map of versions keyed by storage key, each naming its predecessor.
TwRecord chain(const std::vector<std::pair<std::string, std::string>>& keysAndPrevious) {
    TwRecord map;
    for (const auto& entry : keysAndPrevious) {
        TwRecord v = version(entry.first, 1);
        v.set("local_previous_key", fromUtf8(entry.second), 1);
        map.set(entry.first.c_str(), v, 128);
    }
    return map;
}

TEST(TwVersionSuccessorMap, FollowsTheChainBehindTheLastKey) {
    const TwRecord map = chain({{"!1_4", "!1_3"}, {"!1_3", "!1_2"}, {"!1_2", "!branch"}, {"!1_1", ""}});
    TwVersionSuccessorMap successors(map, u"!1_4");
    EXPECT_EQ(successors.size(), 2u) << "the branch marker ends the chain";
    TwString s;
    ASSERT_TRUE(successors.getSuccessor(u"!1_3", s));
    EXPECT_EQ(s, u"!1_4");
    ASSERT_TRUE(successors.getSuccessor(u"!1_2", s));
    EXPECT_EQ(s, u"!1_3");
    EXPECT_FALSE(successors.getSuccessor(u"!1_1", s));
    EXPECT_FALSE(successors.getSuccessor(u"!1_4", s)) << "the last key has no successor";

    successors.setSuccessor(u"!1_2", u"!1_4");
    successors.setSuccessor(u"!9_9", u"!1_4");
    ASSERT_TRUE(successors.getSuccessor(u"!1_2", s));
    EXPECT_EQ(s, u"!1_4");
    EXPECT_FALSE(successors.getSuccessor(u"!9_9", s)) << "only keys in the map are replaced";

    // Gaps and previous keys that are no version keys end it too; a loop ends where it closes.
    EXPECT_EQ(TwVersionSuccessorMap(chain({{"!1_2", "!1_1"}}), u"!1_2").size(), 1u);
    EXPECT_EQ(TwVersionSuccessorMap(chain({{"!1_2", "plain"}}), u"!1_2").size(), 0u);
    EXPECT_EQ(TwVersionSuccessorMap(chain({{"!1_2", "!1_1"}}), u"!1_9").size(), 0u);
    EXPECT_EQ(TwVersionSuccessorMap(chain({{"!1_2", "!1_1"}, {"!1_1", "!1_2"}}), u"!1_2").size(), 2u);
}

}  // namespace
