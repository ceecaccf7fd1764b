// The query tests over a file group's version maps and quota flags, evaluated by the record
// matcher on real records and by a query over a SQLite volume database; and the group's own row
// in that database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TwFileGroup.h"
#include "TwRecordTypesTestSupport.h"
#include "TwSqliteGeneratorTestSupport.h"

namespace {

using gentest::kFileGroup;
using gentest::kKeep;

struct F {
    const char* name;
    TwValue value;
};

// A version entry holding exactly the given fields.
TwRecord entry(std::initializer_list<F> fields) {
    TwRecord r;
    r.setObjectType(TwObjectType(u"TwFileInfo"));
    for (const F& f : fields)
        r.getOrAddField(f.name).set(f.value, kKeep);
    return r;
}

using Entries = std::vector<std::pair<std::string, TwRecord>>;

// A file-group record with the group fields and the versions given.
TwRecord group(std::initializer_list<F> fields, const Entries& global, const Entries& local = {},
               const char16_t* path = u"/tw/5/g") {
    TwRecord r = gentest::object(kFileGroup, path);
    for (const F& f : fields)
        r.getOrAddField(f.name).set(f.value, kKeep);
    if (!global.empty())
        gentest::setMap(r, "global_map", global);
    if (!local.empty())
        gentest::setMap(r, "local_map", local);
    return r;
}

using Builder = void (*)(std::unique_ptr<TwTestOp>&);

struct MatchCase {
    const char* name;
    TwRecord record;
    bool passes;
};

void expectMatches(Builder build, const std::vector<MatchCase>& cases) {
    std::unique_ptr<TwTestOp> op;
    build(op);
    ASSERT_NE(op, nullptr);
    for (const MatchCase& c : cases)
        EXPECT_EQ(op->test(c.record), c.passes) << c.name;
}

const TwRecord kUnsent = entry({{"present_on_server", false}, {"have_local_copy", true}});

TEST(TwFileGroupQueries, VersionTests) {
    expectMatches(TwFileGroup::makePendingDownloadVersionTest,
                  {
                      {"requested, no local copy field", entry({{"present_on_server", true}, {"download_requested", true}}), true},
                      {"already local", entry({{"present_on_server", true}, {"have_local_copy", true}, {"download_requested", true}}), false},
                      {"not requested", entry({{"present_on_server", true}, {"have_local_copy", false}}), false},
                      {"no present_on_server", entry({{"download_requested", true}}), false},
                  });
    expectMatches(TwFileGroup::makeUnsentVersionTest,
                  {
                      {"local, not on server", kUnsent, true},
                      {"no present_on_server", entry({{"have_local_copy", true}}), false},
                      {"no have_local_copy", entry({{"present_on_server", false}}), false},
                      {"copied from another group",
                       entry({{"present_on_server", false}, {"have_local_copy", true}, {"source_dsid", TwPath(u"/tw/5/src")}}), false},
                      {"source_dsid stored null", entry({{"present_on_server", false}, {"have_local_copy", true}, {"source_dsid", TwValue()}}), true},
                  });
}

TEST(TwFileGroupQueries, CacheTests) {
    const TwRecord noneLocal = entry({{"cache_name", u"Cache None"}, {"have_local_copy", true}});
    const TwRecord named = entry({{"cache_name", u"Thumbs"}, {"have_local_copy", true}});
    expectMatches(TwFileGroup::makeCachedVersionTest,
                  {
                      {"Cache None with a local copy", group({}, {{"!1_1", noneLocal}}), false},
                      {"named cache, global", group({}, {{"!1_1", named}}), true},
                      {"named cache, local", group({}, {}, {{"!1_1", named}}), true},
                      {"named cache, download requested",
                       group({}, {{"!1_1", entry({{"cache_name", u"Thumbs"}, {"download_requested", true}})}}), true},
                      {"named cache, nothing local", group({}, {{"!1_1", entry({{"cache_name", u"Thumbs"}})}}), false},
                      {"no versions", group({}, {}), false},
                  });
    const TwRecord pending =
        entry({{"cache_name", u"Cache pending upload"}, {"have_local_copy", true}, {"present_on_server", true}});
    expectMatches(TwFileGroup::makePendingUploadCacheTest,
                  {
                      {"uploaded, local map", group({}, {}, {{"!1_1", pending}}), true},
                      {"uploaded, global map", group({}, {{"!1_1", pending}}), true},
                      {"not uploaded yet",
                       group({}, {{"!1_1", entry({{"cache_name", u"Cache pending upload"}, {"have_local_copy", true}})}}), false},
                      {"another cache", group({}, {{"!1_1", named}}), false},
                  });
}

TEST(TwFileGroupQueries, DownloadAndUploadTests) {
    const TwRecord wanted = entry({{"present_on_server", true}, {"download_requested", true}});
    expectMatches(TwFileGroup::makePendingDownloadTest,
                  {
                      {"fs", group({{"fs", true}}, {{"!1_1", wanted}}), true},
                      {"deleted", group({{"d", true}}, {{"!1_1", wanted}}), true},
                      {"neither deleted nor fs", group({}, {{"!1_1", wanted}}), false},
                      {"fs, only a local version", group({{"fs", true}}, {}, {{"!1_1", wanted}}), false},
                  });
    expectMatches(TwFileGroup::makeReadyToUploadTest,
                  {
                      {"quota flags absent", group({}, {{"!1_1", kUnsent}}), true},
                      {"over quota, shared folder over quota", group({{"over_quota", true}, {"shrf_over_quota", true}}, {{"!1_1", kUnsent}}), true},
                      {"over quota", group({{"over_quota", true}, {"shrf_over_quota", false}}, {{"!1_1", kUnsent}}), false},
                      {"over quota, no shared flag", group({{"over_quota", true}}, {{"!1_1", kUnsent}}), false},
                      {"nothing unsent", group({}, {{"!1_1", entry({{"present_on_server", true}, {"have_local_copy", true}})}}), false},
                  });
    expectMatches(TwFileGroup::makePendingUploadTest,
                  {
                      {"fs, quota flags absent", group({{"fs", true}}, {{"!1_1", kUnsent}}), true},
                      {"fs, over quota, shared folder over quota",
                       group({{"fs", true}, {"over_quota", true}, {"shrf_over_quota", true}}, {{"!1_1", kUnsent}}), false},
                      {"fs, over quota, shared folder flag false",
                       group({{"fs", true}, {"over_quota", true}, {"shrf_over_quota", false}}, {{"!1_1", kUnsent}}), true},
                      {"deleted, not over quota", group({{"d", true}, {"over_quota", false}}, {{"!1_1", kUnsent}}), true},
                      {"neither deleted nor fs", group({}, {{"!1_1", kUnsent}}), false},
                  });
}

TEST(TwFileGroupQueries, KeyedTests) {
    const TwRecord onServer = entry({{"present_on_server", true}});
    std::unique_ptr<TwTestOp> op;
    TwFileGroup::makeVersionOnServerTest(op, u"!1_1");
    EXPECT_TRUE(op->test(group({}, {{"!1_1", onServer}})));
    EXPECT_FALSE(op->test(group({}, {{"!1_2", onServer}})));
    EXPECT_FALSE(op->test(group({}, {}, {{"!1_1", onServer}})));  // only the global map counts

    TwFileGroup::makeKeyFieldVersionOnServerTest(op, "last_key");
    EXPECT_TRUE(op->test(group({{"last_key", u"!1_1"}}, {{"!1_1", onServer}})));
    EXPECT_FALSE(op->test(group({{"last_key", u"!2_2"}}, {{"!1_1", onServer}})));
    EXPECT_FALSE(op->test(group({}, {{"!1_1", onServer}})));

    const TwRecord local = entry({{"have_local_copy", true}});
    TwFileGroup::makeVersionLocalCopyTest(op, u"!1_1");
    EXPECT_TRUE(op->test(group({}, {}, {{"!1_1", local}})));
    EXPECT_TRUE(op->test(group({}, {{"!1_1", local}})));
    EXPECT_FALSE(op->test(group({}, {{"!9_9", local}}, {{"!8_8", local}})));
    // The tree is the caller's and copies whole.
    std::unique_ptr<TwTestOp> copy = op->clone();
    op.reset();
    EXPECT_TRUE(copy->test(group({}, {}, {{"!1_1", local}})));

    TwFileGroup g;
    g.setPath(TwDsId(u"/tw/5/g"));
    g.setMediaInfo(TwMediaTypes::VIDEO_MP4, std::make_shared<TwVideoInfo>());
    TwRecord before;
    g.save(before);
    TwFileGroup::makeMediaInfoPresentTest(op, u"video");
    EXPECT_TRUE(op->test(before));
    g.markMediaInfoDeleted();
    TwRecord after;
    g.save(after);
    EXPECT_FALSE(op->test(after));
    TwFileGroup::makeMediaInfoPresentTest(op, u"image");
    EXPECT_FALSE(op->test(before));
}

// Groups saved into a volume database with the compiled-in schema: the group's row, its
// indexes, and a query for the groups ready to upload.
TEST(TwFileGroupQueries, QueriesOverAVolumeDatabase) {
    gentest::Db db{TwBuiltinSchemas::LOCAL_VOLUME};
    TwFileGroup ready;
    ready.setPath(TwDsId(u"/tw/5/ready"));
    TwFileInfo unsent;
    unsent.setHaveLocalCopy(true);
    ready.addGlobalFile(u"!1_1", unsent);
    ready.setMonitoredTemp(true);
    TwRecord readyRecord;
    ready.save(readyRecord);
    const int64_t id = db.save(readyRecord);
    db.save(group({{"over_quota", true}}, {{"!1_1", kUnsent}}, {}, u"/tw/5/over"));
    db.save(group({}, {{"!1_1", entry({{"present_on_server", true}, {"have_local_copy", true}})}}, {}, u"/tw/5/sent"));

    EXPECT_EQ(std::to_string(id) + "|5|1|0|0\n",
              db.cliQuery("SELECT id, bucket_id, mon_tmp, over_quota, shrf_over_quota FROM TwFileGroup WHERE id = " +
                          std::to_string(id) + ";"));
    const std::string indexes = db.cliQuery(".indexes TwFileGroup");
    for (const char* index : {"idx_b_over_quota", "idx_b_mon_tmp", "idx_shrf_over_quota"})
        EXPECT_NE(indexes.find(index), std::string::npos) << indexes;
    const std::string statement = TwSqliteConnection::slotSql(TwSqliteConnection::REPLACE_FILE_GROUP_STMT);
    EXPECT_EQ(statement,
              "REPLACE INTO `TwFileGroup` (id, bucket_id, mon_tmp, over_quota, shrf_over_quota) VALUES (?1, ?2, ?3, ?4, "
              "?5);");
    // The same statement with literal values runs in the sqlite3 tool against the created table.
    std::string literal = statement;
    for (const char* p : {"?1", "?2", "?3", "?4", "?5"})
        literal.replace(literal.find(p), 2, p[1] == '1' ? "999" : "0");
    EXPECT_EQ("", db.cliQuery(literal));
    EXPECT_EQ("999|0|0|0|0\n", db.cliQuery("SELECT * FROM TwFileGroup WHERE id = 999;"));

    TwQuery query;
    query.setPath(TwPath(u"/tw/5"));
    query.setName(u"ready");
    std::unique_ptr<TwTestOp> test;
    TwFileGroup::makeReadyToUploadTest(test);
    query.addTest(TwObjectType(kFileGroup), std::move(test));
    EXPECT_EQ(db.results(query), (std::vector<std::u16string>{u"/tw/5/ready"}));
}

}  // namespace
