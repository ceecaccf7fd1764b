// Quotas and resource metrics, client failure reports, and aggregation events beside them.
#include <gtest/gtest.h>

#include "TwAggregationEvent.h"
#include "TwClientFailureReport.h"
#include "TwQuota.h"
#include "TwRecordExchange.h"
#include "TwRecordTypesTestSupport.h"
#include "TwTestSupport.h"

namespace {

TEST(TwResourceMetrics, QuotasUsagesAndTheDefaultStorageUsage) {
    TwResourceMetrics metrics;
    EXPECT_EQ(metrics.getQuota(TW_RESOURCE_DEFAULT_FILE_STORAGE), 0);
    EXPECT_EQ(metrics.getDefaultStorageUsage(), 0);
    metrics.setUsage(TW_RESOURCE_DEFAULT_FILE_STORAGE, 1000);
    metrics.setQuota(TW_RESOURCE_PERM_ORIG_JPG_PHOTO, 100);
    metrics.setUsage(TW_RESOURCE_PERM_ORIG_JPG_PHOTO, 150);
    EXPECT_EQ(metrics.getDefaultStorageUsage(), 1050);
    metrics.setUsage(TW_RESOURCE_PERM_ORIG_JPG_PHOTO, 100);
    EXPECT_EQ(metrics.getDefaultStorageUsage(), 1000);
    metrics.setQuota(TW_RESOURCE_PERM_ORIG_JPG_PHOTO, -1);
    metrics.setUsage(TW_RESOURCE_PERM_ORIG_JPG_PHOTO, 5000);
    EXPECT_EQ(metrics.getDefaultStorageUsage(), 1000);
    // A usage set without a quota counts whole.
    metrics.setUsage(TW_RESOURCE_NON_JPG_PHOTO, 7);
    EXPECT_EQ(metrics.getQuota(TW_RESOURCE_NON_JPG_PHOTO), 0);
    EXPECT_EQ(metrics.getDefaultStorageUsage(), 1007);
    metrics.impactUsage(TW_RESOURCE_NON_JPG_PHOTO, -2);
    EXPECT_EQ(metrics.getUsage(TW_RESOURCE_NON_JPG_PHOTO), 5);
    metrics.setExternalUsage(TW_RESOURCE_COMMITTED_EXTERNAL_STORAGE, 9);
    metrics.clearUsage();
    EXPECT_EQ(metrics.getDefaultStorageUsage(), 0);
    EXPECT_EQ(metrics.getExternalUsage(TW_RESOURCE_COMMITTED_EXTERNAL_STORAGE), 9);
    EXPECT_EQ(metrics.getFlags(), 6u);
    EXPECT_EQ(metrics.getSp(), 5000u);
}

TEST(TwResourceMetrics, KeysAndTypes) {
    twtest::MessageCapture log("datastore.quota", TW_LEVEL_ERROR);
    EXPECT_EQ(TwString(getResourceKey(5)), u"default_file_storage");
    EXPECT_EQ(TwString(getResourceKey(10)), u"invalid_resource");
    EXPECT_TRUE(log.hasErrorLine("TwQuota.cpp", "getResourceKey: bad rtype 10"));
    for (int32_t type = 0; type <= 9; ++type)
        EXPECT_EQ(getResourceType(getResourceKey(type)), type);
    EXPECT_EQ(getResourceType(u"Default_file_storage"), -1);
    EXPECT_TRUE(log.hasErrorLine("TwQuota.cpp", "unknown resource key Default_file_storage"));
}

TEST(TwResourceMetrics, RecordLevelOperationsAndRemovedKeys) {
    TwRecord bare;
    TwResourceMetrics::impactUsage(bare, TW_RESOURCE_COMMITTED_FILE_STORAGE, 40);
    EXPECT_EQ(twtest::sub(bare, "resource_map").fieldCount(), 1u);
    TwResourceMetrics::impactUsage(bare, TW_RESOURCE_COMMITTED_FILE_STORAGE, 2);
    TwResourceMetrics::setUsage(bare, TW_RESOURCE_PENDING_FILE_STORAGE, 5);
    TwResourceMetrics::ResourceMap map;
    bare.get("resource_map", map);
    EXPECT_EQ(map.at(u"committed_file_storage").getUsage(), 42);
    EXPECT_EQ(map.at(u"committed_file_storage").getQuota(), 0);
    EXPECT_EQ(map.at(u"pending_file_storage").getUsage(), 5);

    // An entry without its quota fails the operation and changes nothing.
    TwRecord broken(bare);
    TwRecord entries = twtest::sub(broken, "resource_map");
    entries.set("none", TwRecord(), TwRecordField::KEEP_FLAGS);
    broken.set("resource_map", entries, TwRecordField::KEEP_FLAGS);
    const TwRecord before(broken);
    EXPECT_EQ(twtest::thrownMessage([&] { TwResourceMetrics::setUsage(broken, TW_RESOURCE_NONE, 1); }),
              "exchange of quota failed with status 2");
    EXPECT_TRUE(broken == before);

    // A key removed from the map stays stored as an empty value and does not come back.
    TwResourceMetrics metrics;
    metrics.setPath(TwDsId(u"/tw/7/quota"));
    metrics.setQuota(TW_RESOURCE_DEFAULT_FILE_STORAGE, 10);
    metrics.setQuota(TW_RESOURCE_NONE, 1);
    TwRecord r;
    metrics.save(r);
    TwResourceMetrics fewer;
    fewer.setPath(TwDsId(u"/tw/7/quota"));
    fewer.setQuota(TW_RESOURCE_DEFAULT_FILE_STORAGE, 10);
    fewer.save(r);
    EXPECT_EQ(twtest::sub(r, "resource_map").findField("none").valueType(), TwValue::TYPE_NULL);
    TwResourceMetrics loaded;
    loaded.load(r);
    EXPECT_EQ(loaded.getResourceMap().size(), 1u);
}

TEST(TwClientFailureReport, TimesOwnerListsAndLocalFlags) {
    typestest::FixedClock clock(1700000000123456LL);
    TwClientFailureSummaryReportObject summary(5, {{u"a", 1}, {u"b", 2}, {u"c", 3}});
    EXPECT_EQ(summary.getTimestamp(), 1700000000123LL);
    summary.setOwner(TwPath(u"/tw/42/ws"), 42);
    EXPECT_EQ(summary.getPath(), TwDsId(u"/tw/42"));
    EXPECT_EQ(summary.getUser(), 42u);
    TwRecord r;
    summary.save(r);
    const TwRecord list = twtest::sub(r, "summaries");
    EXPECT_EQ(twtest::names(list), (std::vector<std::string>{"0000000000", "0000000001", "0000000002", "0000000003"}));
    EXPECT_EQ(list.findField("0000000003").valueType(), TwValue::TYPE_NULL);
    TwClientFailureSummaryReportObject loaded;
    loaded.adoptRecord(std::make_unique<TwRecord>(r));
    ASSERT_EQ(loaded.getSummaries().size(), 3u);
    EXPECT_EQ(loaded.getSummaries()[2].getDescription(), u"c");

    TwClientFileTransferFailureReportObject transfer(TwPath(u"/tw/1/g"), u"!1_1", u"upload", 60000, 5, 10,
                                                     {{4, 2}, {5, 1}, {3, 7}});
    TwRecord t;
    transfer.save(t);
    TwRecord failures = twtest::sub(t, "failures");
    t.set("failures", typestest::without(failures, "0000000001"), TwRecordField::KEEP_FLAGS);
    TwClientFileTransferFailureReportObject shortened;
    shortened.load(t);
    EXPECT_EQ(shortened.getFailures().size(), 1u);

    TwClientSyncDownloadFailure failure(TwDsId(u"/tw/1/x"), u"reason", true);
    TwRecord f;
    failure.save(f);
    uint32_t flags = 0;
    f.get("f", flags);
    EXPECT_EQ(flags, 12u);
    EXPECT_EQ(TwClientSyncDownloadFailure().getFlags(), 12u);
}

TEST(TwAggregationEvent, NamedEventLineUsesTheClock) {
    typestest::FixedClock clock(1700000000999999LL);
    TwAggregationEvent event(u"x");
    event.addField(u"size", 0);
    event.addField(u"size", 1);
    EXPECT_EQ(event.toString(), u"vers=1\tname=x\ttimestamp=1700000000\tsize=0\tsize=1\n");
}

}  // namespace
