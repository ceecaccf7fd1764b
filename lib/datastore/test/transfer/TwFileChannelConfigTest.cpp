// The file channel's configuration element and its transfer counters.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "TwException.h"
#include "TwFileChannelConfig.h"
#include "TwFileHash.h"
#include "TwMediaType.h"
#include "TwRecord.h"
#include "TwStoragePreferences.h"

namespace {

TEST(TwFileChannelConfig, ReadsTheKopraOnDemandBaseUrl) {
    TwFileChannelConfig config;
    test::configureFrom(config, u"<config/>", false);
    EXPECT_EQ(config.getBaseUrl(), u"");
    test::configureFrom(config, u"<config><kopra_on_demand base_url=\"https://kod.example/x\"/></config>", false);
    EXPECT_EQ(config.getBaseUrl(), u"https://kod.example/x");
    test::configureFrom(config, u"<config/>", false);
    EXPECT_EQ(config.getBaseUrl(), u"https://kod.example/x") << "an absent element changes nothing";
    TwFileChannelConfig fresh;
    EXPECT_THROW(test::configureFrom(fresh, u"<config><kopra_on_demand/></config>", false), TwConfigElementException);
    EXPECT_EQ(fresh.getBaseUrl(), u"");
}

TEST(TwFileTransferMetrics, CountsByCodeThenFallbackThenProgramError) {
    TwFileTransferMetrics handle;
    TwFileTransferMetrics::Impl& impl = TwFileTransferMetrics::Impl::instance();
    const std::vector<TwMetric*> metrics = impl.getMetrics();
    ASSERT_EQ(metrics.size(), 20u);
    EXPECT_EQ(metrics[0]->getPath().getText(), u"/file_channel/success");
    EXPECT_EQ(metrics[6]->getPath().getText(), u"/file_channel/connection_closed");
    EXPECT_EQ(metrics[11]->getPath().getText(), u"/file_channel/storage_prefs_lookup/storage_file_creation/exception");
    EXPECT_EQ(metrics[19]->getPath().getText(), u"/file_channel/err_sys_temp_program_error");
    struct Case {
        uint32_t code;
        uint32_t fallback;
        uint32_t counted;
    } cases[] = {{4, 0, 10013}, {4, 10008, 10008}, {0, 10008, 0}, {5, 99, 10013}, {10002, 0, 10002}, {3, 0, 3}};
    for (const Case& c : cases) {
        const uint64_t before = impl.find(c.counted)->getValue();
        uint64_t total = 0;
        for (TwMetric* m : metrics)
            total += m->getValue();
        TwFileTransferMetrics::increment(c.code, c.fallback);
        EXPECT_EQ(impl.find(c.counted)->getValue(), before + 1) << c.code << "/" << c.fallback;
        uint64_t after = 0;
        for (TwMetric* m : metrics)
            after += m->getValue();
        EXPECT_EQ(after, total + 1) << "exactly one counter moves";
    }
}

TEST(TwStorageRecords, VideoInfosAndStoragePreferences) {
    EXPECT_NE(TwVideoInfo::createForMediaType(TwMediaTypes::VIDEO_MP4), nullptr);
    EXPECT_NE(TwVideoInfo::createForMediaType(TwMediaType("video", "x-anything")), nullptr);
    EXPECT_EQ(TwVideoInfo::createForMediaType(TwMediaTypes::AUDIO_MPEG), nullptr);

    TwStoragePreferences prefs;
    EXPECT_EQ(prefs.getNewFileProviderName(), u"");
    prefs.setNewFileProviderName(u"mogile");
    std::unique_ptr<TwDatastoreObject> copy = prefs.clone();
    auto* loaded = dynamic_cast<TwStoragePreferences*>(copy.get());
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->getNewFileProviderName(), u"mogile");
    prefs.setNewFileProviderName(nullptr);
    EXPECT_EQ(prefs.getNewFileProviderName(), u"");
}

}  // namespace
