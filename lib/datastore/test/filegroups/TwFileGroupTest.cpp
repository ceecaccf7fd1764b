// The file group as far as its versions, common-file part and history go; the file-name
// sanitizer; and the copy-readiness operators that walk a group's server versions.
#include <gtest/gtest.h>

#include <memory>

#include "TwCopyReadyOps.h"
#include "TwFileGroup.h"
#include "TwFsCommonFile.h"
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

}  // namespace
