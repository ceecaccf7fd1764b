// The client's settling of a file group's heads when an update of the group is saved on a
// client volume over SQLite: the current version chosen among the heads, the heads made by a
// conflict resolution kept from pruning until the next update, the stored current version kept
// when no head qualifies, and the versions the service pruned turned client-local.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "TwFileGroup.h"
#include "TwFileInfo.h"
#include "TwLog.h"
#include "TwPruneTestSupport.h"
#include "TwRecordTestSupport.h"

using namespace prunetest;

namespace {

const char* const kConflictLog = "datastore.file.group.conflict_resolution";

struct VersionSpec {
    const char16_t* key;
    const char16_t* previous;
    bool fromResolution;
};

// A version on the server with a local copy (so the client's pruning leaves it), its
// predecessor as synced and as this volume's own link, and whether a resolution made it.
TwRecord clientVersion(const VersionSpec& spec) {
    TwRecord v = version(spec.key, true, spec.previous);
    v.set("previous_key", TwString(spec.previous), TwRecordField::KEEP_FLAGS);
    v.set("have_local_copy", true, TwRecordField::KEEP_FLAGS);
    if (spec.fromResolution)
        TwFileInfo::setDidConflictResolutionOf(v);
    return v;
}

TwRecord entryOf(const TwRecord& group, const char16_t* key) {
    return twtest::sub(twtest::sub(group, "global_map"), toUtf8(key).c_str());
}

bool exempt(const TwRecord& group, const char16_t* key) { return TwFileInfo::tempDoNotPruneOf(entryOf(group, key)); }

struct ClientVolume : ConfiguredVolume {
    ClientVolume() { configure(false); }

    // Saves the group new with the chain !1_1 <- !1_2; its last key becomes !1_2.
    TwRecord saveChain() {
        TwRecord group = fileGroup(u"/tw/5/g", {{u"!1_1", clientVersion({u"!1_1", u"", false})},
                                                {u"!1_2", clientVersion({u"!1_2", u"!1_1", false})}});
        EXPECT_EQ(0, volume->saveRecord(lvwrite::userToken(), group, 0));
        return current();
    }

    TwRecord current() {
        std::unique_ptr<TwRecord> record = stored(TwPath(u"/tw/5/g"));
        EXPECT_TRUE(record);
        return record ? *record : TwRecord();
    }

    // Saves the stored group again with the versions added (or replaced) and answers it as stored.
    TwRecord update(const std::vector<VersionSpec>& versions, const TwRecord* prunedVersions = nullptr) {
        TwRecord next = current();
        TwRecord map(TwRecord::noStorage);
        EXPECT_TRUE(next.findField("global_map").openRecord(map));
        for (const VersionSpec& spec : versions)
            map.set(toUtf8(spec.key).c_str(), clientVersion(spec), 0);
        if (prunedVersions)
            next.set("pruned_versions", *prunedVersions, 0);
        EXPECT_EQ(0, volume->saveRecord(lvwrite::userToken(), next, 0));
        return current();
    }
};

TEST(TwFileGroupClientConflicts, TheCurrentVersionIsChosenAmongTheHeads) {
    struct Case {
        const char* name;
        std::vector<VersionSpec> added;
        const char16_t* lastKey;
        std::vector<const char16_t*> exempted;
    };
    const std::vector<Case> cases = {
        {"two plain heads: the greater", {{u"!1_3", u"!1_1", false}}, u"!1_3", {}},
        {"the greater from a resolution: the other, the resolved one exempt", {{u"!1_3", u"!1_1", true}}, u"!1_2",
         {u"!1_3"}},
        {"one head from a resolution: it, not exempt", {{u"!1_3", u"!1_2", true}}, u"!1_3", {}},
        // Every head came from a resolution: the stored choice stays rather than none at all.
        {"no head qualifies: the stored one", {{u"!1_2", u"!1_1", true}, {u"!1_3", u"!1_1", true}}, u"!1_2",
         {u"!1_2", u"!1_3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientVolume f;
        f.saveChain();
        const TwRecord stored = f.update(c.added);
        EXPECT_EQ(toUtf8(TwFileGroup::lastKeyOf(stored, nullptr)), toUtf8(c.lastKey)) << stored;
        for (const char16_t* key : {u"!1_1", u"!1_2", u"!1_3"}) {
            const bool expected = std::find(c.exempted.begin(), c.exempted.end(), key) != c.exempted.end();
            EXPECT_EQ(exempt(stored, key), expected) << toUtf8(key);
        }
    }
}

// The exemption is what keeps a resolved head that has no local copy through the client's
// pruning; the next update that leaves it no longer a head clears it, and it goes.
TEST(TwFileGroupClientConflicts, AnExemptHeadOutlivesPruningUntilTheNextUpdate) {
    ClientVolume f;
    f.saveChain();
    TwRecord next = f.current();
    {
        TwRecord map(TwRecord::noStorage);
        ASSERT_TRUE(next.findField("global_map").openRecord(map));
        TwRecord resolved = clientVersion({u"!1_3", u"!1_1", true});
        resolved.set("have_local_copy", false, TwRecordField::KEEP_FLAGS);
        map.set("!1_3", resolved, 0);
        map.set("!1_4", clientVersion({u"!1_4", u"!1_2", false}), 0);
    }
    ASSERT_EQ(0, f.volume->saveRecord(lvwrite::userToken(), next, 0));
    TwRecord stored = f.current();
    EXPECT_EQ(TwFileGroup::lastKeyOf(stored, nullptr), u"!1_4");
    ASSERT_TRUE(hasVersion(stored, u"!1_3")) << stored;
    EXPECT_TRUE(exempt(stored, u"!1_3"));

    // !1_3 is now the predecessor of a newer plain head: no head of its own, no exemption.
    stored = f.update({{u"!1_5", u"!1_3", false}});
    EXPECT_EQ(TwFileGroup::lastKeyOf(stored, nullptr), u"!1_5");
    EXPECT_FALSE(hasVersion(stored, u"!1_3")) << stored;
}

TEST(TwFileGroupClientConflicts, VersionsPrunedByTheServiceBecomeClientLocal) {
    ClientVolume f;
    f.saveChain();
    TwRecord pruned;
    pruned.set("1", int64_t(1), 0);
    const TwRecord stored = f.update({{u"!1_3", u"!1_2", false}}, &pruned);
    EXPECT_EQ(TwFileGroup::lastKeyOf(stored, nullptr), u"!1_3");
    const TwRecord map = twtest::sub(stored, "global_map");
    ASSERT_TRUE(hasVersion(stored, u"!1_1"));
    EXPECT_NE(0, map.findField("!1_1").flags() & TwRecordField::LOCAL);
    for (const char* kept : {"!1_2", "!1_3"})
        EXPECT_EQ(0, map.findField(kept).flags() & TwRecordField::LOCAL) << kept;
}

// Every version obsolete: no head at all. The stored last key stays, every exemption is cleared
// and nothing is localized.
TEST(TwFileGroupClientConflicts, AGroupWithoutHeadsKeepsItsLastKey) {
    ClientVolume f;
    f.saveChain();
    ASSERT_TRUE(exempt(f.update({{u"!1_3", u"!1_1", true}}), u"!1_3"));
    test::LogCapture log(kConflictLog, TW_LEVEL_DEBUG1);
    TwRecord pruned;
    pruned.set("1", int64_t(10), 0);
    const TwRecord stored = f.update({}, &pruned);
    EXPECT_TRUE(log.contains("No head revisions for /tw/5/g"));
    EXPECT_EQ(TwFileGroup::lastKeyOf(stored, nullptr), u"!1_2");
    const TwRecord map = twtest::sub(stored, "global_map");
    for (const char16_t* key : {u"!1_1", u"!1_2", u"!1_3"}) {
        ASSERT_TRUE(hasVersion(stored, key)) << toUtf8(key);
        EXPECT_FALSE(exempt(stored, key)) << toUtf8(key);
        EXPECT_EQ(0, map.findField(toUtf8(key)).flags() & TwRecordField::LOCAL) << toUtf8(key);
    }
}

// A server volume settles file groups its own way: no exemptions from the client's rule.
TEST(TwFileGroupClientConflicts, AServerVolumeDoesNotRunIt) {
    ConfiguredVolume f;
    f.configure(true);
    TwRecord group = fileGroup(u"/tw/5/g", {{u"!1_1", clientVersion({u"!1_1", u"", false})},
                                            {u"!1_2", clientVersion({u"!1_2", u"!1_1", true})}});
    ASSERT_EQ(0, f.volume->saveRecord(lvwrite::superToken(), group, 0));
    std::unique_ptr<TwRecord> stored = f.stored(TwPath(u"/tw/5/g"));
    ASSERT_TRUE(stored);
    TwRecord next(*stored);
    TwRecord map(TwRecord::noStorage);
    ASSERT_TRUE(next.findField("global_map").openRecord(map));
    map.set("!1_3", clientVersion({u"!1_3", u"!1_1", true}), 0);
    ASSERT_EQ(0, f.volume->saveRecord(lvwrite::superToken(), next, 0));
    stored = f.stored(TwPath(u"/tw/5/g"));
    ASSERT_TRUE(stored);
    EXPECT_FALSE(exempt(*stored, u"!1_3"));
}

}  // namespace
