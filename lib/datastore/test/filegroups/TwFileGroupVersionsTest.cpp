// The file group's version lookups and edits, the record functions on raw group records, the
// storage-key check of local copies and the split of version paths.
#include <gtest/gtest.h>

#include <memory>

#include "FileTestSupport.h"
#include "TwFileGroup.h"
#include "TwLocalStorageTestSupport.h"
#include "TwSessionTestSupport.h"
#include "TwTestSupport.h"

namespace {

TwFileInfo versionWithPrevious(const char16_t* previous) {
    TwFileInfo info;
    info.setPreviousKey(previous);
    return info;
}

class FixedKeys : public TwFileKeySource {
public:
    explicit FixedKeys(bool ok) : m_ok(ok) {}
    bool generateKeyArgs(const TwDsId& dsid, int32_t& volumeId, uint64_t& counter) override {
        m_asked = dsid.getText();
        if (!m_ok)
            return false;
        volumeId = 5;
        counter = 77;
        return true;
    }
    bool m_ok;
    TwString m_asked;
};

TEST(TwFileGroupVersions, AnEmptyKeyFindsTheFirstLocalElseGlobalVersionAndReceivesItsKey) {
    twtest::MessageCapture log("datastore.file.group", TW_LEVEL_DEBUG2);
    TwFileGroup group;
    group.setPath(TwDsId(u"/tw/3/g"));
    TwString key;
    EXPECT_EQ(group.findFileInfo(key), nullptr);
    EXPECT_TRUE(sessiontest::logged(log, "No FileInfo in group /tw/3/g"));
    EXPECT_EQ(group.getLastFileInfo(), nullptr);

    group.addGlobalFile(u"!3_7", TwFileInfo(u"global"));
    EXPECT_EQ(group.getLastFileInfo(), &group.getGlobalMap().at(u"!3_7"));
    group.addLocalFile(u"!9_4", TwFileInfo(u"local"));
    key.clear();
    EXPECT_EQ(group.findFileInfo(key), &group.getLocalMap().at(u"!9_4"));
    EXPECT_EQ(key, u"!9_4");
    group.removeFile(u"!9_4");
    key.clear();
    EXPECT_EQ(group.getFileInfo(key), &group.getGlobalMap().at(u"!3_7"));
    EXPECT_EQ(key, u"!3_7");

    log.clear();
    EXPECT_EQ(group.getFileInfo(static_cast<const char16_t*>(nullptr)), nullptr);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(group.getFileInfo(u"!3_8"), nullptr);
    EXPECT_TRUE(sessiontest::logged(log, "FileInfo not found in /tw/3/g for key !3_8"));
    group.removeFile(u"!3_8");
    EXPECT_TRUE(sessiontest::logged(log, "removeFile: FileInfo not found in /tw/3/g for key !3_8"));
    EXPECT_EQ(group.getGlobalMap().size(), 1u);
}

TEST(TwFileGroupVersions, UpdateFileAddsTheNewestGlobalVersionOrNothing) {
    twtest::MessageCapture log("datastore.file.group", TW_LEVEL_ERROR);
    TwFileGroup group;
    group.setPath(TwDsId(u"/tw/3/g"));
    TwFileInfo version;
    version.setLastModified(1234);
    TwString key = u"untouched";
    FixedKeys failing(false);
    EXPECT_FALSE(group.updateFile(version, u"!3_7", key, &failing));
    EXPECT_EQ(key, u"untouched");
    EXPECT_TRUE(group.getGlobalMap().empty());
    EXPECT_EQ(group.getLastModified(), 0);
    EXPECT_TRUE(sessiontest::logged(log, "updateFile /tw/3/g - generateKeyArgs failed"));

    FixedKeys keys(true);
    EXPECT_TRUE(group.updateFile(version, u"!3_7", key, &keys));
    EXPECT_EQ(keys.m_asked, u"/tw/3/g");
    EXPECT_EQ(key, u"!5_77");
    const TwFileInfo& added = group.getGlobalMap().at(u"!5_77");
    EXPECT_EQ(added.getPreviousKey(), u"!3_7");
    EXPECT_GT(added.getTimeAdded(), 1600000000000);  // milliseconds, not seconds
    EXPECT_EQ(group.getLastModified(), 1234);
}

TEST(TwFileGroupVersions, HistoryFollowsPreviousKeysAndEndsOnACycle) {
    TwFileGroup group;
    EXPECT_TRUE(group.getVersionHistory().empty());
    group.addGlobalFile(u"!1_1", versionWithPrevious(u""));
    group.addGlobalFile(u"!1_2", versionWithPrevious(u"!1_1"));
    TwFileInfo local = versionWithPrevious(u"!1_9");
    local.setLocalPreviousKey(u"!1_2");  // the local link wins
    group.addLocalFile(u"!1_3", local);
    group.setLastKey(u"!1_3");
    EXPECT_EQ(group.getVersionHistory(), (std::vector<TwString>{u"!1_3", u"!1_2", u"!1_1"}));

    twtest::MessageCapture log("datastore.file.group", TW_LEVEL_ERROR);
    TwFileGroup cycle;
    cycle.addGlobalFile(u"!2_1", versionWithPrevious(u"!2_2"));
    cycle.addGlobalFile(u"!2_2", versionWithPrevious(u"!2_1"));
    cycle.setLastKey(u"!2_1");
    EXPECT_EQ(cycle.getVersionHistory().size(), 101u);
    EXPECT_TRUE(sessiontest::logged(log, "Detected a cycle on the version history at !2_2"));
}

TEST(TwFileGroupVersions, QuotaMediaTypeAndObjectType) {
    TwFileGroup group;
    group.setSharedFolderOverQuota(true);
    EXPECT_TRUE(group.isOverQuota());
    group.setMediaType(TwMediaType("image", "jpeg"));
    EXPECT_EQ(group.getMediaType()->getType(), "image");
    EXPECT_TRUE(group.getMediaInfoMap().empty());
    group.setMediaType(TwMediaType("video", "mp4"));
    EXPECT_EQ(group.getMediaType()->getType(), "video");
    ASSERT_EQ(group.getMediaInfoMap().count(u"video"), 1u);
    EXPECT_NE(dynamic_cast<TwVideoInfo*>(group.getMediaInfoMap().at(u"video").get()), nullptr);
    const TwObjectType type = TwFileGroup::objectType();
    EXPECT_EQ(type.getTypeName(), u"TwFileGroup");
    TwObjectType base;
    ASSERT_TRUE(type.getBaseType(base));
    EXPECT_EQ(base.getTypeName(), u"TwDatastoreObject");
}

TEST(TwFileGroupVersions, RecordFunctionsReadAndWriteTheGroupRecord) {
    TwFileGroup group;
    group.setPath(TwDsId(u"/tw/3/g"));
    group.addGlobalFile(u"!3_7", TwFileInfo(u"global"));
    group.addLocalFile(u"!9_4", TwFileInfo(u"local"));
    TwRecord record;
    group.save(record);

    bool found = true;
    EXPECT_EQ(TwFileGroup::globalMapEntryOf(record, u"!9_4", found).fieldCount(), 0u);
    EXPECT_FALSE(found);
    TwRecord entry = TwFileGroup::globalMapEntryOf(record, u"!3_7", found);
    EXPECT_TRUE(found);
    TwString cache;
    entry.get("cache_name", cache);
    EXPECT_EQ(cache, u"global");
    TwRecord local;
    ASSERT_TRUE(TwFileGroup::findVersionRecord(record, "!9_4", local));
    local.get("cache_name", cache);
    EXPECT_EQ(cache, u"local");
    EXPECT_FALSE(TwFileGroup::findVersionRecord(record, "!1_1", local));

    TwFileGroup::setLastKeyOf(record, u"!3_7");
    EXPECT_EQ(TwFileGroup::lastKeyOf(record, &found), u"!3_7");
    EXPECT_EQ(record.findField("last_key").flags(), TwRecordField::LOCAL | TwRecordField::MANUALLY_RESOLVED);

    TwRecord history = TwFileGroup::pruneHistoryOf(record);
    uint32_t size = 0;
    history.get("prune_hist_size", size);
    EXPECT_EQ(size, 5u);
    history.set("prune_hist_next", uint32_t(3), TwRecordField::KEEP_FLAGS);
    TwFileGroup::setPruneHistoryOf(record, history);
    uint32_t next = 0;
    TwFileGroup::pruneHistoryOf(record).get("prune_hist_next", next);
    EXPECT_EQ(next, 3u);

    EXPECT_EQ(TwPrunedMapField::CLIENT.read(record).fieldCount(), 0u);
    TwRecord pruned;
    pruned.set("3", int64_t(9), TwRecordField::KEEP_FLAGS);
    TwPrunedMapField::CLIENT.write(record, pruned);
    TwPrunedMapField::SERVER.write(record, pruned);
    EXPECT_EQ(record.findField("client_pruned_versions").flags(), TwRecordField::LOCAL);
    EXPECT_EQ(record.findField("pruned_versions").flags(), 0);  // synced
    int64_t highest = 0;
    TwPrunedMapField::CLIENT.read(record).get("3", highest);
    EXPECT_EQ(highest, 9);
}

TEST(TwFileGroupVersions, ClientStorageKeysAreCheckedOnlyForLocalCopies) {
    ScratchDir dir;
    dir.write("pool/tw/3/g.!3_1", "x");
    twtest::LocalStorageScope storage({dir.tw("pool")});
    const TwString present = u"file://" + dir.tw("pool/tw/3/g.!3_1");
    const TwString gone = u"file://" + dir.tw("pool/tw/3/g.!3_2");
    const struct Case {
        const char* name;
        bool hasMap;
        bool localCopy;
        const char16_t* storageKey;  // null: no field
        bool valid;
        const char* line;  // a line that must be logged, or null
    } cases[] = {
        {"no global map", false, false, nullptr, true, "Unable to retrieve global map"},
        {"no local copy, empty key", true, false, u"", true, nullptr},
        {"present", true, true, present.c_str(), true, nullptr},
        {"no storage key", true, true, nullptr, false, "validateClientStorageKeys: In /tw/3/g:!3_1, found no storage key!"},
        {"file gone", true, true, gone.c_str(), true, "received an expected error. Ignore previous TwStorageException."},
        {"invalid key", true, true, u"nowhere://x", false, "found invalid storage key: nowhere://x"},
    };
    for (const Case& c : cases) {
        twtest::MessageCapture log("datastore.file.group", TW_LEVEL_TRACE);
        TwRecord record;
        TwDatastoreObject::setPathOf(record, TwDsId(u"/tw/3/g"));
        if (c.hasMap) {
            TwRecord version;
            version.set("have_local_copy", c.localCopy, TwRecordField::KEEP_FLAGS);
            if (c.storageKey)
                version.set("storage_key", TwString(c.storageKey), TwRecordField::KEEP_FLAGS);
            TwRecord noKey;  // named slots are not versions, whatever they hold
            noKey.set("have_local_copy", true, TwRecordField::KEEP_FLAGS);
            TwRecord map;
            map.set("!3_1", version, TwRecordField::KEEP_FLAGS);
            map.set("delta", noKey, TwRecordField::KEEP_FLAGS);
            map.set("basis", noKey, TwRecordField::KEEP_FLAGS);
            record.set("global_map", map, TwRecordField::KEEP_FLAGS);
        }
        EXPECT_EQ(TwFileGroup::validateClientStorageKeys(record), c.valid) << c.name;
        if (c.line)
            EXPECT_TRUE(sessiontest::logged(log, c.line)) << c.name;
        EXPECT_FALSE(sessiontest::logged(log, "In /tw/3/g:delta")) << c.name;
    }
}

TEST(TwFileGroupVersions, VersionPathsSplitIntoGroupAndKey) {
    const TwPath group(u"/tw/7/abc");
    TwPath path;
    makeFileVersionPath(path, group, u"!7_12");
    TwPath back;
    TwString key;
    splitFileVersionPath(path, back, key);
    EXPECT_EQ(back, group);
    EXPECT_EQ(key, u"!7_12");
    splitFileVersionPath(TwPath(u"!7_12"), back, key);
    EXPECT_EQ(key, u"!7_12");
}

}  // namespace
