// Version history of file groups on raw records: head search, new versions, the choice among
// several heads (a new last key or a branch split off), replication into a branch, and the
// names of single versions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TwFileGroup.h"
#include "TwPruneHistory.h"
#include "TwRecordTypesTestSupport.h"
#include "TwTestSupport.h"

namespace {

const TwDsId kGroup(u"/tw/7/abc");

struct V {
    const char16_t* key;
    const char16_t* previous;
    bool clientLocal;
};

// A file-group record with the versions (in "global_map"), the last key (none when null) and,
// when given, the pruned counter of one volume.
TwRecord groupRecord(std::vector<V> versions, const char16_t* lastKey, const char* prunedVolume = nullptr,
                     int64_t prunedCounter = 0) {
    TwFileGroup group;
    group.setPath(kGroup);
    for (const V& v : versions) {
        TwFileInfo info;
        info.setTotalSize(1);
        info.setPreviousKey(v.previous);
        group.addGlobalFile(v.key, info);
    }
    TwRecord r;
    group.save(r);
    if (lastKey)
        r.set("last_key", TwString(lastKey), 5);
    else
        r = typestest::without(r, "last_key");
    TwRecordField map = r.findField("global_map");
    TwRecord entries(TwRecord::noStorage);
    if (map.isValid() && map.openRecord(entries))
        for (const V& v : versions)
            if (v.clientLocal)
                entries.findField(toUtf8(v.key)).setFlags(TwRecordField::LOCAL);
    if (prunedVolume) {
        TwRecord pruned;
        pruned.set(prunedVolume, prunedCounter, TwRecordField::KEEP_FLAGS);
        r.set("pruned_versions", pruned, TwRecordField::KEEP_FLAGS);
    }
    return r;
}

TwString previousKeyIn(const TwRecord& globals, const char* key) {
    TwString previous;
    twtest::sub(globals, key).get("previous_key", previous);
    return previous;
}

struct HeadsCase {
    const char* name;
    std::vector<V> oldVersions;
    const char16_t* oldLastKey;
    std::vector<V> newVersions;
    const char* prunedVolume;
    int64_t prunedCounter;
    // Expected: the thrown message (empty: no throw), else a branch or a last key.
    std::string thrown;
    bool branched;
    const char16_t* key;
    const char* logged;  // a line that must have been logged, or null
};

TEST(TwFileGroupHistory, ResolveMultipleHeads) {
    const std::vector<V> base = {{u"!1_4", u"", false}, {u"!1_5", u"!1_4", false}};
    auto plus = [&](std::vector<V> more) {
        std::vector<V> all = base;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const HeadsCase cases[] = {
        {"same volume 7 and 9", base, u"!1_5", plus({{u"!1_7", u"!1_5", false}, {u"!1_9", u"!1_5", false}}), nullptr, 0,
         "", false, u"!1_9", "Conflicting new last version from the same volume as last_key: !1_9"},
        {"same volume, higher counter first in key order", base, u"!1_5",
         plus({{u"!1_10", u"!1_5", false}, {u"!1_9", u"!1_5", false}}), nullptr, 0, "", false, u"!1_10", nullptr},
        {"no last key, equal counters: the first in key order", {}, nullptr,
         {{u"!2_3", u"", false}, {u"!5_3", u"", false}}, nullptr, 0, "", false, u"!2_3", nullptr},
        {"one head of another volume branches", base, u"!1_5", plus({{u"!2_1", u"!1_4", false}}), nullptr, 0, "",
         true, u"!2_1", "Finished replicating /tw/7/abc.  Elapsed time: "},
        {"a same-volume head beside a foreign one still branches", base, u"!1_5",
         plus({{u"!1_6", u"!1_5", false}, {u"!2_1", u"!1_4", false}}), nullptr, 0, "", true, u"!2_1",
         "Branching file at /tw/7/abc on key '!2_1'"},
        {"two heads of other volumes", base, u"!1_5", plus({{u"!2_1", u"!1_4", false}, {u"!3_1", u"!1_4", false}}),
         nullptr, 0, "Multiple branch candidates on dsid /tw/7/abc", false, nullptr,
         "/tw/7/abc has more than one branch candidate, record = "},
        {"only old heads", {{u"!1_4", u"", false}, {u"!1_5", u"!1_4", false}, {u"!2_1", u"!1_4", false}}, u"!1_5",
         {{u"!1_4", u"", false}, {u"!1_5", u"!1_4", false}, {u"!2_1", u"!1_4", false}}, nullptr, 0,
         "Multiple head revisions on dsid /tw/7/abc", false, nullptr,
         "/tw/7/abc has multiple head revisions, but no branch candidates"},
        {"the only new head is obsolete", base, u"!1_5", plus({{u"!2_1", u"!1_4", false}}), "2", 5,
         "Multiple head revisions on dsid /tw/7/abc", false, nullptr, nullptr},
        {"a head key without counter is skipped", base, u"!1_5", plus({{u"!7", u"!1_4", false}, {u"!1_8", u"!1_5", false}}),
         nullptr, 0, "", false, u"!1_8", "Invalid file key: !7"},
        {"a client-local entry is never new", base, u"!1_5", plus({{u"!2_1", u"!1_4", true}}), nullptr, 0,
         "Multiple head revisions on dsid /tw/7/abc", false, nullptr, nullptr},
        {"a last key that does not parse counts as none", {{u"!1_4", u"", false}}, u"bogus",
         {{u"!1_4", u"", false}, {u"!2_6", u"!1_4", false}, {u"!3_2", u"!1_4", false}}, nullptr, 0, "", false, u"!2_6",
         "Invalid last_key value for /tw/7/abc: bogus"},
    };
    for (const HeadsCase& c : cases) {
        twtest::MessageCapture log("datastore.file.group", TW_LEVEL_DEBUG1);
        const TwRecord oldRecord = groupRecord(c.oldVersions, c.oldLastKey);
        // The head search sees a plain head where the old record had one too; the heads that
        // the new record holds besides them come from the new versions.
        TwRecord newRecord = groupRecord(c.newVersions, c.oldLastKey, c.prunedVolume, c.prunedCounter);
        std::set<TwString> heads = TwFileGroup::getHeadKeys(newRecord);
        for (const V& v : c.newVersions)
            if (v.clientLocal)
                heads.insert(v.key);
        if (c.prunedVolume)
            heads.insert(u"!2_1");
        ASSERT_GE(heads.size(), 2u) << c.name;
        TwRecord globals = twtest::sub(newRecord, "global_map");
        TwRecord branch;
        std::unique_ptr<TwString> lastKey, branchKey;
        std::string thrown;
        bool result = false;
        try {
            result = TwFileGroup::resolveMultipleHeads(oldRecord, newRecord, branch, globals, heads, lastKey, branchKey);
        } catch (const TwFileConflictResolutionException& e) {
            thrown = toUtf8(e.getMessage());
            EXPECT_EQ(e.getClassName(), u"TwFileConflictResolutionExeption");
            EXPECT_TRUE(e.getOldRecord() == oldRecord) << c.name;
            EXPECT_TRUE(e.getNewRecord() == newRecord) << c.name;
        }
        EXPECT_EQ(thrown, c.thrown) << c.name;
        if (c.logged) {
            bool found = false;
            for (const std::string& line : log.messages())
                found = found || line.find(c.logged) != std::string::npos;
            EXPECT_TRUE(found) << c.name << ": " << c.logged;
        }
        if (!c.thrown.empty())
            continue;
        EXPECT_EQ(result, c.branched) << c.name;
        if (!c.branched) {
            ASSERT_NE(lastKey, nullptr) << c.name;
            EXPECT_EQ(*lastKey, c.key) << c.name;
            EXPECT_EQ(branchKey, nullptr) << c.name;
            continue;
        }
        EXPECT_EQ(lastKey, nullptr) << c.name;
        ASSERT_NE(branchKey, nullptr) << c.name;
        EXPECT_EQ(*branchKey, c.key) << c.name;
        // Every new version is cut out of the history; the old ones keep theirs.
        for (const std::string& fresh : TwFileGroup::findNewVersions(newRecord, oldRecord))
            EXPECT_EQ(previousKeyIn(globals, fresh.c_str()), u"!branch") << c.name << " " << fresh;
        EXPECT_EQ(previousKeyIn(globals, "!1_5"), u"!1_4") << c.name;
        // The branch holds the other volume's head, copied from this group.
        const TwRecord branchMap = twtest::sub(branch, "global_map");
        EXPECT_EQ(branchMap.fieldCount(), 1u) << c.name;
        EXPECT_EQ(TwFileInfo::sourceDsidOf(twtest::sub(branchMap, toUtf8(c.key).c_str())), kGroup) << c.name;
    }
}

TEST(TwFileGroupHistory, HeadsAndNewVersions) {
    TwRecord r = groupRecord({{u"!1_1", u"", false}, {u"!1_2", u"!1_1", false}, {u"!2_1", u"!branch", false},
                              {u"!3_1", u"!1_1", false}, {u"delta", u"", false}},
                             u"!1_2", "3", 1);
    EXPECT_EQ(TwFileGroup::getHeadKeys(r), (std::set<TwString>{u"!1_2"}));
    EXPECT_EQ(TwFileGroup::firstHeadKey(r), u"!1_2");
    // A dropped entry neither counts as a head nor hides its predecessor; an obsolete one (!3_1)
    // is no head but still hides its predecessor.
    TwRecordField map = r.findField("global_map");
    TwRecord entries(TwRecord::noStorage);
    ASSERT_TRUE(map.openRecord(entries));
    entries.findField("!1_2").setFlags(TwRecordField::DROPPED);
    EXPECT_TRUE(TwFileGroup::getHeadKeys(r).empty());
    entries.findField("!3_1").setFlags(TwRecordField::DROPPED);
    EXPECT_EQ(TwFileGroup::getHeadKeys(r), (std::set<TwString>{u"!1_1"}));

    const TwRecord none = typestest::without(r, "global_map");
    EXPECT_TRUE(TwFileGroup::getHeadKeys(none).empty());
    EXPECT_EQ(TwFileGroup::firstHeadKey(none), u"");
    EXPECT_TRUE(TwFileGroup::findNewVersions(none, r).empty());
    EXPECT_EQ(TwFileGroup::findNewVersions(r, none).size(), 5u);

    bool found = true;
    EXPECT_EQ(TwFileGroup::lastKeyOf(none, &found), u"!1_2");
    EXPECT_TRUE(found);
    TwFileGroup::lastKeyOf(typestest::without(r, "last_key"), &found);
    EXPECT_FALSE(found);
}

TEST(TwFileGroupHistory, ObsoleteVersions) {
    twtest::MessageCapture log("datastore.file.group", TW_LEVEL_ERROR);
    const TwRecord r = groupRecord({}, nullptr, "7", 11);
    EXPECT_TRUE(TwFileGroup::isVersionObsolete(u"!7_11", r));
    EXPECT_TRUE(TwFileGroup::isVersionObsolete(u"!7_3", r));
    EXPECT_FALSE(TwFileGroup::isVersionObsolete(u"!7_12", r));
    EXPECT_FALSE(TwFileGroup::isVersionObsolete(u"!8_1", r));
    EXPECT_FALSE(TwFileGroup::isVersionObsolete(u"delta", r));
    EXPECT_FALSE(TwFileGroup::isVersionObsolete(u"!7_11", groupRecord({}, nullptr)));
    EXPECT_TRUE(log.messages().empty());
    EXPECT_FALSE(TwFileGroup::isVersionObsolete(u"!7x11", r));
    ASSERT_FALSE(log.messages().empty());
    EXPECT_NE(log.messages().back().find("Key '!7x11' not obsolete; it is not a Wrenlet version, but it looks like one"),
              std::string::npos);
}

bool logged(const twtest::MessageCapture& log, const std::string& fragment) {
    for (const std::string& m : log.messages())
        if (m.find(fragment) != std::string::npos)
            return true;
    return false;
}

uint8_t entryFlags(const TwRecord& group, const char* key) {
    return twtest::sub(group, "global_map").findField(key).flags();
}

void setEntryFlags(TwRecord& group, const char* key, uint8_t flags) {
    TwRecord entries(TwRecord::noStorage);
    group.findField("global_map").openRecord(entries);
    entries.findField(key).setFlags(flags);
}

TEST(TwFileGroupHistory, LocalizingObsoleteVersions) {
    twtest::MessageCapture log("datastore.file.group", TW_LEVEL_ERROR);
    TwRecord r = groupRecord({{u"!7_10", u"", false},
                              {u"!7_11", u"!7_10", false},
                              {u"!7_12", u"!7_11", false},
                              {u"!7x3", u"", false},
                              {u"!8_1", u"", false},
                              {u"delta", u"", false}},
                             u"!7_12", "7", 11);
    setEntryFlags(r, "!7_11", TwRecordField::DROPPED);
    EXPECT_TRUE(TwFileGroup::localizeObsoleteVersions(r));
    EXPECT_EQ(entryFlags(r, "!7_10"), TwRecordField::LOCAL);
    EXPECT_EQ(entryFlags(r, "!7_11"), TwRecordField::DROPPED) << "a dropped entry is left alone";
    for (const char* kept : {"!7_12", "!8_1", "delta", "!7x3"})
        EXPECT_EQ(entryFlags(r, kept), 0) << kept;
    EXPECT_TRUE(logged(log, "localizeObsoleteVersions /tw/7/abc: ")) << "the malformed key is logged and skipped";

    // Nothing left to localize: the record stays as it is.
    const TwRecord before = r;
    const TwRevision revision = r.findField("global_map").revision();
    EXPECT_FALSE(TwFileGroup::localizeObsoleteVersions(r));
    EXPECT_TRUE(r == before);
    EXPECT_EQ(r.findField("global_map").revision(), revision);

    TwRecord unpruned = groupRecord({{u"!7_10", u"", false}}, u"!7_10");
    EXPECT_FALSE(TwFileGroup::localizeObsoleteVersions(unpruned));
    EXPECT_EQ(entryFlags(unpruned, "!7_10"), 0);
}

TEST(TwFileGroupHistory, TemporaryExemptionsFromPruning) {
    TwRecord r = groupRecord({{u"!7_10", u"", false}, {u"!7_11", u"!7_10", false}, {u"delta", u"", false}}, u"!7_11");
    const auto exempt = [&r](const char* key) {
        return TwFileInfo::tempDoNotPruneOf(twtest::sub(twtest::sub(r, "global_map"), key));
    };
    TwFileGroup::temporarilyExemptFileFromPruning(r, u"!7_10");
    TwFileGroup::temporarilyExemptFileFromPruning(r, u"delta");
    EXPECT_TRUE(exempt("!7_10"));
    EXPECT_TRUE(exempt("delta"));
    EXPECT_FALSE(exempt("!7_11"));
    EXPECT_EQ(twtest::sub(twtest::sub(r, "global_map"), "!7_10").findField("temp_do_not_prune").flags(),
              TwRecordField::MANUALLY_RESOLVED);

    {
        twtest::MessageCapture log("datastore.file.group", TW_LEVEL_ERROR);
        const TwRecord before = r;
        TwFileGroup::temporarilyExemptFileFromPruning(r, u"!7_99");
        EXPECT_TRUE(log.hasErrorLine("TwFileGroup.cpp",
                                     "Unable to load file version !7_99 from /tw/7/abc in temporarilyExemptFileFromPruning"));
        EXPECT_TRUE(r == before);
        TwRecord noMap = typestest::without(r, "global_map");
        TwFileGroup::temporarilyExemptFileFromPruning(noMap, u"!7_10");
        EXPECT_TRUE(logged(log, "Unable to load global map from /tw/7/abc in temporarilyExemptFileFromPruning"));
    }

    TwFileGroup::markAllNotExemptFromPruning(r);
    for (const char* key : {"!7_10", "!7_11", "delta"}) {
        EXPECT_FALSE(exempt(key)) << key;
        EXPECT_TRUE(twtest::sub(twtest::sub(r, "global_map"), key).findField("temp_do_not_prune").isValid()) << key;
    }
}

TEST(TwFileGroupHistory, NoRemovalRequestForAVersionWithoutStoredData) {
    twtest::MessageCapture log("datastore.file.group", TW_LEVEL_DEBUG2);
    const TwRecord group = groupRecord({{u"!7_10", u"", false}}, u"!7_10");
    TwRecord empty;
    empty.set("storage_key", TwString(), 0);
    for (const TwRecord& version : {empty, TwRecord()}) {
        log.clear();
        // No task group is needed: nothing is scheduled.
        TwFileGroup::scheduleFileDeletionRequest(group, version, "!7_10", nullptr, nullptr);
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_EQ(log.messages()[0], "Not scheduling file deletion request: storage key empty or not found");
    }
}

TEST(TwFileGroupHistory, ReplicationIntoARecord) {
    twtest::MessageCapture log("datastore.file.group", TW_LEVEL_ERROR);
    TwRecord source = groupRecord({{u"!1_1", u"", false}, {u"!1_2", u"!1_1", false}}, u"!1_2");
    TwDatastoreObject::setChidOf(source, 77);
    TwRecord destination;
    TwFileGroup::replicateFileGroup(source, {u"!1_2", u"!9_9"}, destination);
    EXPECT_EQ(TwDatastoreObject::pathOf(destination).getText(), u"/tw/7");
    EXPECT_EQ(TwDatastoreObject::chidOf(destination), 0);
    const TwRecord map = twtest::sub(destination, "global_map");
    ASSERT_EQ(map.fieldCount(), 1u);
    const TwRecord copy = twtest::sub(map, "!1_2");
    EXPECT_EQ(TwFileInfo::sourceDsidOf(copy), kGroup);
    bool found = false;
    EXPECT_EQ(TwFileInfo::previousKeyOf(copy, &found), u"");
    EXPECT_FALSE(TwFileInfo::haveLocalCopyOf(copy));
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_NE(log.messages()[0].find("replicateFileGroup: Failed to find source key !9_9 in /tw/7/abc"),
              std::string::npos);

    TwFileGroup::replicateFileGroup(typestest::without(source, "global_map"), {u"!1_2"}, destination);
    EXPECT_EQ(twtest::sub(destination, "global_map").fieldCount(), 0u);
    EXPECT_NE(log.messages().back().find("replicateFileGroup: TwFileGroup /tw/7/abc has no global_map"),
              std::string::npos);
}

// A "global_map" of bare versions: each with "previous_key" (when not null) and
// "local_previous_key" (when not null).
struct Link {
    const char* key;
    const char16_t* previous;
    const char16_t* localPrevious;
};

TwRecord chainOf(const std::vector<Link>& links) {
    TwRecord globals;
    for (const Link& link : links) {
        TwRecord version;
        version.set("total_size", int64_t(1), TwRecordField::KEEP_FLAGS);
        if (link.previous)
            version.set("previous_key", TwString(link.previous), TwRecordField::KEEP_FLAGS);
        if (link.localPrevious)
            version.set("local_previous_key", TwString(link.localPrevious), TwRecordField::LOCAL);
        globals.set(link.key, version, TwRecordField::KEEP_FLAGS);
    }
    return globals;
}

TwString localPreviousIn(const TwRecord& globals, const char* key, bool* found = nullptr) {
    TwString value;
    const bool present = twtest::sub(globals, key).get("local_previous_key", value) == 0;
    if (found)
        *found = present;
    return value;
}

bool deadIn(const TwRecord& globals, const char* key) {
    return TwFileInfo::notHeadRevisionOf(twtest::sub(globals, key));
}

TEST(TwFileGroupHistory, ExcisionLinksTheSuccessorToThePredecessor) {
    TwRecord globals =
        chainOf({{"!7_10", u"", nullptr}, {"!7_11", u"!7_10", u"!7_10"}, {"!7_12", u"!7_11", u"!7_11"}});
    TwVersionSuccessorMap successors(globals, u"!7_12");
    const TwRecord excised = twtest::sub(globals, "!7_11");
    TwFileGroup::exciseVersion(globals, u"!7_11", successors);

    EXPECT_TRUE(deadIn(globals, "!7_10"));
    EXPECT_EQ(twtest::sub(globals, "!7_10").findField("not_head_revision").flags(), 0) << "synced";
    EXPECT_FALSE(deadIn(globals, "!7_12"));
    EXPECT_EQ(localPreviousIn(globals, "!7_12"), u"!7_10");
    EXPECT_EQ(twtest::sub(globals, "!7_12").findField("local_previous_key").flags(), TwRecordField::LOCAL);
    // The excised entry is left to the caller, unchanged.
    EXPECT_TRUE(twtest::sub(globals, "!7_11") == excised);
    EXPECT_EQ(successors.size(), 2u);
    for (const char16_t* key : {u"!7_10", u"!7_11"}) {
        TwString next;
        EXPECT_TRUE(successors.getSuccessor(key, next));
        EXPECT_EQ(next, u"!7_12") << toUtf8(key);
    }
}

TEST(TwFileGroupHistory, ExcisionEdgesOfTheChain) {
    // The last version has no successor: only its ancestors change.
    TwRecord globals = chainOf({{"!7_10", u"", nullptr}, {"!7_11", u"!7_10", nullptr}, {"!7_12", u"!7_11", nullptr}});
    TwVersionSuccessorMap none(globals, u"!7_12");
    TwFileGroup::exciseVersion(globals, u"!7_12", none);
    EXPECT_TRUE(deadIn(globals, "!7_10"));
    EXPECT_TRUE(deadIn(globals, "!7_11"));
    EXPECT_FALSE(deadIn(globals, "!7_12"));
    for (const char* key : {"!7_10", "!7_11", "!7_12"}) {
        bool found = true;
        localPreviousIn(globals, key, &found);
        EXPECT_FALSE(found) << key;
    }

    // A present but empty "previous_key" names no version: nothing is marked, and the successor
    // is linked to the empty key, so that it falls back to its own "previous_key".
    TwRecord rooted = chainOf({{"!7_10", u"", nullptr}, {"!7_11", u"!7_10", u"!7_10"}});
    TwVersionSuccessorMap successors(rooted, u"!7_11");
    TwFileGroup::exciseVersion(rooted, u"!7_10", successors);
    EXPECT_FALSE(deadIn(rooted, "!7_10"));
    bool found = false;
    EXPECT_EQ(localPreviousIn(rooted, "!7_11", &found), u"");
    EXPECT_TRUE(found);
    EXPECT_EQ(TwFileInfo::previousKeyOf(twtest::sub(rooted, "!7_11"), &found), u"!7_10");

    // "local_previous_key" is followed before "previous_key"; an unknown key marks nothing.
    TwRecord local = chainOf({{"!7_10", nullptr, nullptr}, {"!7_11", u"!7_10", nullptr}, {"!7_12", u"!7_11", u"!7_10"}});
    TwFileGroup::markDeadRevisions(local, u"!7_12");
    EXPECT_TRUE(deadIn(local, "!7_10"));
    EXPECT_FALSE(deadIn(local, "!7_11"));
    const TwRecord before = local;
    TwFileGroup::markDeadRevisions(local, u"!7_99");
    EXPECT_TRUE(local == before);
}

TEST(TwFileGroupHistory, ACycleOfPredecessorsThrows) {
    twtest::MessageCapture log("datastore.file.group", TW_LEVEL_ERROR);
    TwRecord globals = chainOf({{"!7_1", u"!7_2", nullptr}, {"!7_2", u"!7_1", nullptr}, {"!7_3", u"!7_1", nullptr}});
    TwRecord successor;
    successor.set("local_previous_key", TwString(u"!7_3"), TwRecordField::LOCAL);
    globals.set("!7_4", successor, TwRecordField::KEEP_FLAGS);
    TwVersionSuccessorMap successors(globals, u"!7_4");
    std::string thrown;
    try {
        TwFileGroup::exciseVersion(globals, u"!7_3", successors);
    } catch (const TwRecordException& e) {
        thrown = toUtf8(e.getMessage());
    }
    EXPECT_EQ(thrown, "Detected a cycle on the version history at !7_1");
    EXPECT_FALSE(log.messages().empty());
    // The ancestors marked so far stay marked; the successor and the map are not touched.
    EXPECT_TRUE(deadIn(globals, "!7_1"));
    EXPECT_TRUE(deadIn(globals, "!7_2"));
    EXPECT_EQ(localPreviousIn(globals, "!7_4"), u"!7_3");
    TwString next;
    EXPECT_TRUE(successors.getSuccessor(u"!7_3", next));
    EXPECT_EQ(next, u"!7_4");
}

TEST(TwFileGroupHistory, PrunedCountersOnlyRise) {
    TwRecord map;
    map.set("7", int64_t(20), TwRecordField::KEEP_FLAGS);
    TwFileGroup::raisePrunedCounter(map, TwFileVersion(u"!7_11"));
    int64_t value = 0;
    EXPECT_EQ(map.get("7", value), 0);
    EXPECT_EQ(value, 20);
    TwFileGroup::raisePrunedCounter(map, TwFileVersion(u"!8_11"));
    EXPECT_EQ(map.get("8", value), 0);
    EXPECT_EQ(value, 11);
    EXPECT_EQ(map.findField("8").flags(), 0) << "synced";
    TwFileGroup::raisePrunedCounter(map, TwFileVersion(u"!7_21"));
    map.get("7", value);
    EXPECT_EQ(value, 21);
}

TEST(TwFileGroupHistory, ReplicasStartAsNewFilesWithoutData) {
    TwFileGroup group;
    group.setPath(kGroup);
    group.setName(u"report.txt");
    group.addMembership(TwDsId(u"/tw/7/pub"), u"public_ro", 0, false, false);
    group.addMembership(TwDsId(u"/tw/7/pub"), u"public_rw", 0, false, false);
    group.addMembership(TwDsId(u"/tw/7/folder"), u"children", 0, false, false);
    TwFileInfo first;
    first.setStorageKey(u"file:///a");
    first.setPresentOnServer(true);
    group.addGlobalFile(u"!1_1", first);
    TwFileInfo second(first);
    second.setStorageKey(u"file:///b");
    second.setPreviousKey(u"!1_1");
    second.setHaveLocalCopy(true);
    second.setDownloadRequested();
    group.addGlobalFile(u"!1_2", second);
    TwFileInfo dependant(first);
    dependant.setDepParent(u"!1_2");
    group.addGlobalFile(u"!1_3", dependant);
    group.addGlobalFile(u"!1_4", first);
    group.addLocalFile(u"!1_9", first);
    TwRecord source;
    group.save(source);
    TwDatastoreObject::setChidOf(source, 77);
    TwDatastoreObject::setCrOf(source, 5);

    auto membershipsLeft = [](TwDatastoreObject& object) {
        std::set<TwString> names;
        for (const auto& entry : object.getMemberships())
            if (!entry.second.isRemoved())
                names.insert(entry.second.getVectorName());
        return names;
    };

    // The record form: the chosen version only, pointing back at the source.
    TwRecord replica;
    TwFileGroup::replicateFileGroup(source, {u"!1_2"}, replica);
    EXPECT_EQ(TwDatastoreObject::chidOf(replica), 0);
    EXPECT_EQ(TwDatastoreObject::crOf(replica), TwDatastoreObject::NO_USER);
    EXPECT_EQ(twtest::sub(replica, "local_map").fieldCount(), 0u);
    const TwRecord copy = twtest::sub(twtest::sub(replica, "global_map"), "!1_2");
    EXPECT_EQ(TwFileInfo::storageKeyOf(copy), u"");
    EXPECT_EQ(TwFileInfo::previousKeyFieldOf(copy), u"");
    EXPECT_EQ(TwFileInfo::sourceDsidOf(copy), kGroup);
    EXPECT_FALSE(TwFileInfo::presentOnServerOf(copy));
    TwFileGroup loadedReplica;
    loadedReplica.load(replica);
    EXPECT_EQ(membershipsLeft(loadedReplica), std::set<TwString>{u"children"});

    // The object form: the key set and what depends on it, linked both ways.
    const TwDsId destinationPath(u"/tw/7/copy");
    TwFileGroup sourceGroup;
    sourceGroup.load(source);
    TwFileGroup destination;
    sourceGroup.replicateFileGroup(destinationPath, destination, {u"!1_2"});
    EXPECT_EQ(destination.getPath(), destinationPath);
    EXPECT_EQ(destination.getChid(), 0);
    EXPECT_TRUE(destination.isLocalReplica());
    EXPECT_TRUE(destination.getLocalMap().empty());
    std::set<TwString> keys;
    for (const auto& entry : destination.getGlobalMap())
        keys.insert(entry.first);
    EXPECT_EQ(keys, (std::set<TwString>{u"!1_2", u"!1_3"}));
    const TwFileInfo& copied = destination.getGlobalMap().at(u"!1_2");
    EXPECT_EQ(copied.getSourceDsid(), kGroup);
    EXPECT_EQ(copied.getStorageKey(), u"");
    EXPECT_FALSE(copied.hasLocalCopy());
    EXPECT_FALSE(copied.isDownloadRequested());
    EXPECT_EQ(copied.getPreviousKey(), u"!1_1");
    EXPECT_EQ(membershipsLeft(destination), std::set<TwString>{u"children"});
    EXPECT_EQ(sourceGroup.getGlobalMap().at(u"!1_2").getCopyDestinations().count(destinationPath.getText()), 1u);
    EXPECT_TRUE(sourceGroup.getGlobalMap().at(u"!1_4").getCopyDestinations().empty());

    TwFileGroup everything;
    sourceGroup.replicateAllVersions(destinationPath, everything);
    EXPECT_EQ(everything.getGlobalMap().size(), 4u);
}

TEST(TwFileGroupHistory, VersionPathsAndKeyOrder) {
    TwPath path;
    makeFileVersionPath(path, TwPath(u"/tw/7/abc"), u"!7_12");
    EXPECT_EQ(path.getText(), u"/tw/7/abc/!7_12");
    EXPECT_EQ(path.getDepth(), TwPath(u"/tw/7/abc").getDepth() + 1);

    TwRecord r;
    r.set("!10_1", true, TwRecordField::KEEP_FLAGS);
    const TwRecordField entry = r.findField("!10_1");
    EXPECT_LT(compareFieldNameToKey(entry, u"!9_1"), 0);
    EXPECT_EQ(compareFieldNameToKey(entry, u"!10_1"), 0);
    EXPECT_GT(compareFieldNameToKey(entry, u"!10"), 0);
    EXPECT_LT(compareFieldNameToKey(entry, u"!10_1\u00e9"), 0);
}

}  // namespace
