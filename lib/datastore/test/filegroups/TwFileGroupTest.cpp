// The file group as far as its versions, common-file part and history go; the file-name
// sanitizer; and the copy-readiness operators that walk a group's server versions.
#include <gtest/gtest.h>

#include <memory>

#include "TwCopyReadyOps.h"
#include "TwFileGroup.h"
#include "TwFsCommonFile.h"
#include "TestSupport.h"
#include "TwRecordTypesTestSupport.h"
#include "TwTestSupport.h"
#include "TwUser.h"

namespace {

TwFileInfo version(bool localCopy, const char16_t* source = u"") {
    TwFileInfo info;
    info.setTotalSize(1);
    info.setHaveLocalCopy(localCopy);
    info.setSourceDsid(TwDsId(source));
    return info;
}

TwRecord recordOf(TwFileGroup& group) {
    group.setPath(TwDsId(u"/tw/7/abc"));
    TwRecord r;
    group.save(r);
    return r;
}

TEST(TwFileGroup, VersionsWalkGlobalFirstAndDuplicatesAreRefused) {
    twtest::MessageCapture log("datastore.file.group", TW_LEVEL_ERROR);
    TwFileGroup group;
    group.addLocalFile(u"!1_1", version(false));
    group.addGlobalFile(u"!10_1", version(false));
    group.addGlobalFile(u"!9_1", version(true));
    group.addGlobalFile(u"!1_1", version(true));
    group.addLocalFile(u"!9_1", version(false));
    EXPECT_EQ(log.messages().size(), 2u);

    TwFileGroup::FileInfoIterator it(group);
    TwString key;
    TwFileInfo* info = nullptr;
    bool global = false;
    std::vector<std::pair<TwString, bool>> seen;
    while (it.next(key, info, global))
        seen.emplace_back(key, global);
    EXPECT_EQ(seen, (std::vector<std::pair<TwString, bool>>{{u"!10_1", true}, {u"!9_1", true}, {u"!1_1", false}}));
    EXPECT_TRUE(group.getGlobalMap().at(u"!9_1").hasLocalCopy());

    TwFileGroup empty;
    TwFileGroup::FileInfoIterator none(empty);
    EXPECT_FALSE(none.next(key, info, global));
}

TEST(TwFileGroup, RoundTripKeepsVersionsAndTheirUnknownFields) {
    TwFileGroup group;
    group.addGlobalFile(u"!1_1", version(true));
    group.setMediaInfo(TwMediaTypes::VIDEO_MP4, std::make_shared<TwVideoInfo>());
    TwRecord r = recordOf(group);
    EXPECT_EQ(r.findField("local_map").isValid(), false);
    TwRecord globals = twtest::sub(r, "global_map");
    TwRecord entry = twtest::sub(globals, "!1_1");
    TwFileInfo::setTempDoNotPruneOf(entry, true);
    globals.set("!1_1", entry, TwRecordField::KEEP_FLAGS);
    r.set("global_map", globals, TwRecordField::KEEP_FLAGS);

    TwFileGroup loaded;
    loaded.adoptRecord(std::make_unique<TwRecord>(r));
    ASSERT_EQ(loaded.getGlobalMap().size(), 1u);
    EXPECT_NE(std::dynamic_pointer_cast<TwVideoInfo>(loaded.getMediaInfoMap().at(u"video")), nullptr);
    ASSERT_NE(loaded.getChangeHistory(), nullptr);
    loaded.getGlobalMap().at(u"!1_1").setTotalSize(99);
    const TwRecord saved = *loaded.getRecord(true);
    const TwRecord savedEntry = twtest::sub(twtest::sub(saved, "global_map"), "!1_1");
    EXPECT_TRUE(TwFileInfo::tempDoNotPruneOf(savedEntry));
    int64_t size = 0;
    savedEntry.get("total_size", size);
    EXPECT_EQ(size, 99);
    EXPECT_TRUE(saved.findField("c_h").isValid());
}

TEST(TwFsCommonFile, ReservedNames) {
    for (const char16_t* name : {u"CON", u"con.txt", u"Lpt1", u"com0.tar.gz", u"aux.", u"", u"x."})
        EXPECT_TRUE(TwFsCommonFile::isReservedFileName(name)) << toUtf8(name);
    for (const char16_t* name : {u"conx", u"com10", u"lpt", u"co", u"x"})
        EXPECT_FALSE(TwFsCommonFile::isReservedFileName(name)) << toUtf8(name);
}

TEST(TwFsCommonFile, SanitizedNames) {
    struct Case {
        TwString in;
        TwString out;
        bool changed;
    } cases[] = {
        {u"con", u"_con_", true},
        {u"a:b", u"a_b", true},
        {u"  ", u"__", true},
        {u"x ", u"x_", true},
        {u"", u"__", true},
        {u" con", u"_con", true},
        {u"report.txt", u"report.txt", false},
        {TwString(u"a\u0001b"), u"a_b", true},
        {TwString(u"a\0b", 3), u"a_b", true},
        {u"q?<>\\*|\"/", u"q________", true},
    };
    for (const Case& c : cases) {
        TwString out = u"unset";
        EXPECT_EQ(TwFsCommonFile::sanitizeFileName(c.in, out), c.changed) << toUtf8(c.in);
        EXPECT_EQ(out, c.out) << toUtf8(c.in);
    }
}

TEST(TwFsCommonFile, LocalFileNameFollowsTheDisplayName) {
    TwFileGroup group;
    group.setName(u"a:b");
    EXPECT_EQ(group.getLocalFileName(), u"a:b");
    EXPECT_TRUE(group.updateLocalFileName());
    EXPECT_EQ(group.getLocalFileName(), u"a_b");
    EXPECT_FALSE(group.updateLocalFileName());
    group.setName(u"fine");
    EXPECT_TRUE(group.updateLocalFileName());
    EXPECT_EQ(group.getLfn(), u"");
    EXPECT_EQ(group.getLocalFileName(), u"fine");

    // Extended attributes travel with the common-file fields.
    group.getXattrs()->set(u"user.tag", {1, 2, 3});
    TwRecord r = recordOf(group);
    uint64_t total = 0;
    EXPECT_EQ(r.get("xattc", total), 0);
    EXPECT_NE(total, 0u);
    TwFileGroup loaded;
    loaded.load(r);
    EXPECT_TRUE(loaded.getXattrs()->contains(u"user.tag"));
    EXPECT_EQ(loaded.getXattrs()->computeTotalHash(), total);
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(TwFsXattr::checksum(abc, 3), 38404390u);
    EXPECT_EQ(TwFsXattr::checksum(nullptr, 0), 0xFFFFFFFFu);
}

struct OpCase {
    const char* name;
    std::vector<TwFileInfo> global;
    std::vector<TwFileInfo> local;
    bool dest;
    bool source;
};

TwFileInfo withDestinations(std::initializer_list<std::pair<const char16_t*, bool>> destinations) {
    TwFileInfo info = version(true);
    for (const auto& d : destinations) {
        info.addCopyDestination(d.first);
        if (d.second)
            info.markCopyDestinationDone(d.first);
    }
    return info;
}

TEST(TwCopyReadyOps, OnlyGlobalVersionsCount) {
    const OpCase cases[] = {
        {"only local versions", {}, {version(false, u"/tw/1/src"), withDestinations({{u"/tw/1/d", false}})}, false, false},
        {"no source, no local copy", {version(false)}, {}, false, false},
        {"a copy without local copy", {version(false, u"/tw/1/src")}, {}, true, false},
        {"a copy that is local already", {version(true, u"/tw/1/src")}, {}, false, false},
        {"destinations all done", {withDestinations({{u"/tw/1/d", true}})}, {}, false, false},
        {"one destination waits", {withDestinations({{u"/tw/1/d", true}, {u"/tw/1/e", false}})}, {}, false, true},
        {"a match after a non-match", {version(true), version(false, u"/tw/1/src")}, {}, true, false},
    };
    for (const OpCase& c : cases) {
        TwFileGroup group;
        int n = 0;
        for (const TwFileInfo& v : c.global)
            group.addGlobalFile((u"!g_" + fromUtf8(std::to_string(n++))).c_str(), v);
        for (const TwFileInfo& v : c.local)
            group.addLocalFile((u"!l_" + fromUtf8(std::to_string(n++))).c_str(), v);
        const TwRecord r = recordOf(group);
        EXPECT_EQ(TwCopyDestReady().test(r), c.dest) << c.name;
        EXPECT_EQ(TwCopySourceReady().test(r), c.source) << c.name;
    }
}

TEST(TwCopyReadyOps, OtherRecordsDoNotMatchAndTheOperatorsAreNotEvaluable) {
    TwUser user;
    user.setPath(TwDsId(u"/tw/7/u"));
    TwRecord userRecord;
    user.save(userRecord);
    TwRecord untyped;
    TwRecord broken;
    broken.setObjectType(TwObjectType(u"TwFileGroup"));
    for (const TwRecord* r : {&userRecord, &untyped, &broken}) {
        EXPECT_FALSE(TwCopyDestReady().test(*r));
        EXPECT_FALSE(TwCopySourceReady().test(*r));
    }
    EXPECT_FALSE(TwCopyDestReady().isEvaluable());
    EXPECT_NE(dynamic_cast<TwCopySourceReady*>(TwCopySourceReady().clone().get()), nullptr);
    EXPECT_NE(typestest::create(u"TwCopyDestReady"), nullptr);
}

TEST(TwFileGroup, ANewGroupIsEmptyAndWritesNoMapsOrMediaType) {
    TwFileGroup group;
    EXPECT_TRUE(group.getGlobalMap().empty());
    EXPECT_TRUE(group.getLocalMap().empty());
    EXPECT_TRUE(group.getMediaInfoMap().empty());
    EXPECT_TRUE(group.getPrunedVersions().empty());
    EXPECT_EQ(group.getMediaType(), nullptr);
    EXPECT_EQ(group.getWebLink(), nullptr);
    EXPECT_EQ(group.getLastModified(), 0);
    EXPECT_EQ(group.getDateDeleted(), 0);
    EXPECT_EQ(group.getLastKey(), u"");
    EXPECT_FALSE(group.isOverQuota() || group.isSharedFolderOverQuota() || group.isMonitoredTemp() ||
                 group.isLocalReplica() || group.isDelAfterReplication());
    const TwRecord r = recordOf(group);
    for (const char* field : {"local_map", "global_map", "mi_map", "pruned_versions", "mt", "wl"})
        EXPECT_FALSE(r.findField(field).isValid()) << field;
}

TEST(TwFileGroup, StoredFieldsCarryTheirFlags) {
    TwFileGroup group;
    group.addGlobalFile(u"!1_1", version(true));
    group.addLocalFile(u"!1_2", version(true));
    group.setMediaInfo(TwMediaTypes::IMAGE_JPEG, std::make_shared<TwMediaInfo>());
    group.setLastKey(u"!1_1");
    group.setLastModified(5);
    group.setDateDeleted(6);
    group.setMonitoredTemp(true);
    group.setOverQuota(true);
    group.setSharedFolderOverQuota(true);
    group.setDeleteAfterReplication();
    TwRecord link;
    link.set("ac", int32_t(3), TwRecordField::KEEP_FLAGS);
    group.setWebLink(&link);
    const TwRecord r = recordOf(group);
    const struct {
        const char* name;
        uint8_t flags;
    } fields[] = {
        {"local_map", TwRecordField::LOCAL}, {"global_map", 0}, {"last_key", 5}, {"last_modified", 0},
        {"date_deleted", 0}, {"mon_tmp", TwRecordField::LOCAL}, {"over_quota", 0}, {"shrf_over_quota", 0},
        {"del_after_replication", 0}, {"mi_map", 0}, {"wl", 0},
    };
    for (const auto& f : fields) {
        const TwRecordField field = r.findField(f.name);
        ASSERT_TRUE(field.isValid()) << f.name;
        EXPECT_EQ(field.flags(), f.flags) << f.name;
    }

    TwFileGroup loaded;
    loaded.load(r);
    EXPECT_EQ(loaded.getLastKey(), u"!1_1");
    EXPECT_EQ(loaded.getLastModified(), 5);
    EXPECT_EQ(loaded.getDateDeleted(), 6);
    EXPECT_TRUE(loaded.isMonitoredTemp());
    EXPECT_TRUE(loaded.isOverQuota());
    EXPECT_TRUE(loaded.isSharedFolderOverQuota());
    EXPECT_TRUE(loaded.isDelAfterReplication());
    ASSERT_NE(loaded.getWebLink(), nullptr);
    int32_t count = 0;
    EXPECT_EQ(loaded.getWebLink()->get("ac", count), 0);  // the link record comes back whole
    EXPECT_EQ(count, 3);
    EXPECT_EQ(loaded.getLocalMap().count(u"!1_2"), 1u);
}

TEST(TwFileGroup, DuplicateKeysAreRefusedByBothMapsWithTheirMessages) {
    twtest::MessageCapture log("datastore.file.group", TW_LEVEL_ERROR);
    TwFileGroup group;
    group.setPath(TwDsId(u"/tw/7/abc"));
    TwFileInfo first = version(true);
    first.setTotalSize(11);
    group.addGlobalFile(u"!1_1", first);
    group.addGlobalFile(u"!1_1", version(false));
    group.addLocalFile(u"!1_1", version(false));
    group.addLocalFile(u"!2_1", first);
    group.addGlobalFile(u"!2_1", version(false));
    EXPECT_EQ(group.getGlobalMap().at(u"!1_1").getTotalSize(), 11);
    EXPECT_EQ(group.getLocalMap().size(), 1u);
    EXPECT_EQ(group.getGlobalMap().size(), 1u);
    const std::vector<std::string> lines = log.messages();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(test::searchRegex(lines[0], "TwFileGroup.cpp:[0-9]+ addGlobalFile - FileInfo already exists in group /tw/7/abc with key !1_1")) << lines[0];
    EXPECT_NE(lines[1].find("addLocalFile - FileInfo already exists in group /tw/7/abc with key !1_1"), std::string::npos);
    EXPECT_NE(lines[2].find("addGlobalFile - FileInfo already exists in group /tw/7/abc with key !2_1"), std::string::npos);
}

TEST(TwFileGroup, MapFieldsThatAreMissingOrOfAnotherTypeEmptyTheMaps) {
    TwFileGroup source;
    source.addGlobalFile(u"!1_1", version(true));
    source.addLocalFile(u"!1_2", version(true));
    const TwRecord full = recordOf(source);

    TwFileGroup group;
    group.load(full);
    ASSERT_EQ(group.getGlobalMap().size(), 1u);
    group.load(typestest::without(full, "global_map"));
    EXPECT_TRUE(group.getGlobalMap().empty());
    EXPECT_EQ(group.getLocalMap().size(), 1u);

    TwRecord wrongType(full);
    wrongType.set("local_map", int64_t(4), TwRecordField::KEEP_FLAGS);
    wrongType.set("global_map", TwString(u"text"), TwRecordField::KEEP_FLAGS);
    group.load(wrongType);
    EXPECT_TRUE(group.getGlobalMap().empty());
    EXPECT_TRUE(group.getLocalMap().empty());
}

TEST(TwFileGroup, MediaInfoOfOneMainTypeIsReplacedAndInvalidatedInPlace) {
    TwFileGroup group;
    group.markMediaInfoDeleted();  // nothing to do
    auto first = std::make_shared<TwVideoInfo>();
    auto second = std::make_shared<TwVideoInfo>();
    group.setMediaInfo(TwMediaTypes::VIDEO_MP4, first);
    group.setMediaInfo(TwMediaTypes::VIDEO_AVI, second);
    group.setMediaInfo(TwMediaTypes::IMAGE_PNG, std::make_shared<TwMediaInfo>());
    ASSERT_EQ(group.getMediaInfoMap().size(), 2u);
    EXPECT_EQ(group.getMediaInfoMap().at(u"video"), second);

    group.markMediaInfoDeleted();
    EXPECT_EQ(group.getMediaInfoMap().size(), 2u);
    EXPECT_EQ(second->getStatus(), 3);
    EXPECT_TRUE(second->isDeleted());
    EXPECT_TRUE(group.getMediaInfoMap().at(u"image")->isDeleted());
}

struct CountingVisitor : TwDatastoreVisitor {
    TwFileGroup* seen = nullptr;
    void visitFileGroup(TwFileGroup& group) override { seen = &group; }
};

TEST(TwFileGroup, VisitorsAndReplicaLinks) {
    TwFileGroup group;
    CountingVisitor visitor;
    static_cast<TwVisitorHost&>(group).accept(visitor);
    EXPECT_EQ(visitor.seen, &group);

    TwFileInfo source = version(true);
    TwFileInfo copy = withDestinations({{u"/tw/1/old", false}});
    TwFileGroup::linkReplicaVersion(source, TwDsId(u"/tw/1/src"), TwDsId(u"/tw/1/dst"), copy, true);
    EXPECT_EQ(source.getCopyDestinations().count(u"/tw/1/dst"), 1u);
    EXPECT_FALSE(source.getCopyDestinations().at(u"/tw/1/dst"));
    EXPECT_EQ(copy.getSourceDsid().getText(), u"/tw/1/src");
    EXPECT_TRUE(copy.getCopyDestinations().empty());
    TwFileInfo other = version(true);
    TwFileGroup::linkReplicaVersion(other, TwDsId(u"/tw/1/src"), TwDsId(u"/tw/1/dst"), copy, false);
    EXPECT_TRUE(other.getCopyDestinations().empty());

    EXPECT_EQ(TwPrunedVersionsField::SERVER.name, "pruned_versions");
    EXPECT_EQ(TwPrunedVersionsField::SERVER.isClient, 0);
    EXPECT_EQ(TwPrunedVersionsField::CLIENT.name, "client_pruned_versions");
    EXPECT_EQ(TwPrunedVersionsField::CLIENT.isClient, 1);
}

}  // namespace
