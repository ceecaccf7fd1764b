// Transfer info: size brackets, rate samples and their sliding window, the time left, stored
// rates read back and saved at most once a minute through the info's own session, and the
// text of a time span.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "TwDatastoreClock.h"
#include "TwDsId.h"
#include "TwTask.h"
#include "TwTestSupport.h"
#include "TwTestVolume.h"
#include "TwTransferInfo.h"
#include "TwTransferRates.h"

namespace {

const int64_t kBounds[] = {16000, 64000, 128000, 512000, 2048000};
const TwDsId kRatesId(u"/tw/5/upload_transfer_rates");
const std::string kRatesPath = "/tw/5/upload_transfer_rates";

class PinnedClock : public TwDatastoreClock::Source {
public:
    int64_t nowMicros() const override { return millis.load() * 1000; }
    std::atomic<int64_t> millis{1700000000000};
};

class TwTransferInfoTest : public ::testing::Test {
protected:
    // The rates are saved as tasks on the default task manager, as they are once the
    // application runs.
    void SetUp() override {
        TwDatastoreClock::setSource(&m_clock);
        TwThreadTaskManager::instance()->start();
    }
    void TearDown() override {
        TwThreadTaskManager::instance()->stop();
        TwDatastoreClock::setSource(nullptr);
    }

    std::unique_ptr<TwTransferInfo> makeInfo() {
        return std::make_unique<TwTransferInfo>(u"UploadInfo", kBounds, 5, &m_volume);
    }
    // Stores a rates record as a save through a session would.
    void storeRates(const std::vector<int64_t>& rates) {
        TwTransferRates stored;
        stored.setPath(kRatesId);
        stored.setRates(rates);
        ASSERT_EQ(0, m_volume.saveRecord(TwAuthToken(), *stored.getRecord(true), 0));
        m_volume.resetCounts();
    }

    PinnedClock m_clock;
    twtest::TestVolume m_volume;
};

TEST_F(TwTransferInfoTest, FileSizesFallIntoTheirBrackets) {
    auto info = makeInfo();
    ASSERT_EQ(info->getBracketCount(), 6u);
    const struct {
        int64_t size;
        size_t bracket;
    } cases[] = {{0, 0}, {15999, 0}, {16000, 1}, {63999, 1}, {64000, 2}, {511999, 3},
                 {2047999, 4}, {2048000, 5}, {int64_t(1) << 40, 5}};
    for (const auto& c : cases)
        EXPECT_EQ(info->bracketOf(c.size), c.bracket) << c.size;
    // Sizes compare unsigned: a negative size is larger than every bound.
    EXPECT_EQ(info->bracketOf(-1), 5u);
}

TEST_F(TwTransferInfoTest, SamplesAverageThenSlide) {
    auto info = makeInfo();
    info->addPendingBytes(1000, 640000);
    EXPECT_EQ(info->getTimeLeft(), 10) << "640000 bytes at the built-in 64000 B/s";

    info->recordTransfer(1000, 128000, 1000);
    EXPECT_EQ(info->getBracket(0).getAverageRate(), 128000);
    info->recordTransfer(1000, 64000, 1000);
    EXPECT_EQ(info->getBracket(0).getAverageRate(), 96000);
    EXPECT_EQ(info->getPendingTotal(), 640000 - 192000);
    EXPECT_EQ(info->getTimeLeft(), (640000 - 192000) / 96000);

    // Fill the window to 100 samples, then each new one moves the average by
    // (new - oldest) / 100, truncated toward zero.
    info->addPendingBytes(1000, 100000000);
    for (int i = 2; i < 100; ++i)
        info->recordTransfer(1000, 100000, 1000);
    const TwTransferBracket& bracket = info->getBracket(0);
    ASSERT_EQ(bracket.getSampleCount(), 100u);
    int64_t average = bracket.getAverageRate();
    info->recordTransfer(1000, 50050, 1000);  // replaces the oldest, 128000
    EXPECT_EQ(bracket.getAverageRate(), average + (50050 - 128000) / 100);
    EXPECT_EQ(bracket.getSampleCount(), 100u);
    average = bracket.getAverageRate();
    info->recordTransfer(1000, 64199, 1000);  // replaces 64000: +1.99 truncates to +1
    EXPECT_EQ(bracket.getAverageRate(), average + 1);
    EXPECT_EQ(bracket.getSamples().back(), 64199);
}

TEST_F(TwTransferInfoTest, ElapsedTimesThatGiveNoSample) {
    twtest::MessageCapture log("datastore.transfer_info", TW_LEVEL_ERROR);
    auto info = makeInfo();
    info->addPendingBytes(20000, 5000);
    info->recordTransfer(20000, 1000, 0);
    EXPECT_TRUE(log.messages().empty()) << "a zero elapsed time removes the bytes silently";
    info->recordTransfer(20000, 1000, -5);
    EXPECT_TRUE(log.hasErrorLine("TwTransferInfo.cpp", "negative elapsed time"));
    EXPECT_EQ(info->getBracket(1).getSampleCount(), 0u);
    EXPECT_EQ(info->getBracket(1).getPendingBytes(), 3000);
    EXPECT_EQ(info->getPendingTotal(), 3000);

    // The bracket stops at 0, the total does not.
    info->removePendingBytes(20000, 4000);
    EXPECT_TRUE(log.hasErrorLine("TwTransferInfo.cpp", "byte transferring dropped below zero"));
    EXPECT_EQ(info->getBracket(1).getPendingBytes(), 0);
    EXPECT_EQ(info->getPendingTotal(), -1000);
}

TEST_F(TwTransferInfoTest, StoredRatesApplyOnlyWhenTheyFit) {
    {
        storeRates({70000, 70000, 70000, 70000, 70000});
        auto info = makeInfo();
        twtest::MessageCapture log("datastore.transfer_info", TW_LEVEL_DEBUG2);
        info->loadRates(kRatesId);
        EXPECT_EQ(info->getRatesId(), kRatesId);
        for (size_t i = 0; i < 6; ++i)
            EXPECT_EQ(info->getBracket(i).getCurrentRate(), 64000) << "five values for six brackets change nothing";
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_EQ(log.messages()[0], "previous rates object has different number of brackets. skip using it.");
    }
    storeRates({64000, 80000, 0, -5, 64000, 64000});
    auto info = makeInfo();
    info->loadRates(kRatesId);
    EXPECT_EQ(info->getBracket(0).getSampleCount(), 0u) << "the built-in rate adds no samples";
    const TwTransferBracket& loaded = info->getBracket(1);
    EXPECT_EQ(loaded.getSavedRate(), 80000);
    EXPECT_EQ(loaded.getSampleCount(), 10u);
    EXPECT_EQ(loaded.getAverageRate(), 80000);
    info->addPendingBytes(20000, 91000);
    info->recordTransfer(20000, 91000, 1000);
    EXPECT_EQ(loaded.getAverageRate(), (10 * 80000 + 91000) / 11);

    // Stored rates of 0 or below are left out, so the time left never divides by them.
    EXPECT_EQ(info->getBracket(2).getSavedRate(), 64000);
    EXPECT_EQ(info->getBracket(3).getSavedRate(), 64000);
    info->addPendingBytes(64000, 128000);
    info->addPendingBytes(128000, 64000);
    EXPECT_EQ(info->getTimeLeft(), 3);
}

TEST_F(TwTransferInfoTest, NothingStoredAndFailedReads) {
    twtest::MessageCapture log("datastore.transfer_info", TW_LEVEL_INFO);
    auto info = makeInfo();
    info->loadRates(kRatesId);
    EXPECT_TRUE(log.messages().empty()) << "nothing stored is a first start";

    storeRates({1, 2, 3, 4, 5, 6});
    m_volume.failReadsWith(3);
    auto failed = makeInfo();
    failed->loadRates(kRatesId);
    EXPECT_EQ(failed->getBracket(0).getSavedRate(), 64000);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"unable to get upload transfer rates from datastore"});
}

TEST_F(TwTransferInfoTest, ReportsSaveAtMostOnceAMinute) {
    auto info = makeInfo();
    info->report();
    info->waitForSaves();
    EXPECT_EQ(m_volume.totalSaves(), 0) << "no rates id, no save";

    info->loadRates(kRatesId);
    info->addPendingBytes(1000, 128000);
    info->recordTransfer(1000, 128000, 1000);
    info->report();
    info->waitForSaves();
    EXPECT_EQ(m_volume.saves(kRatesPath), 1) << "the first report after loading saves at once";
    m_clock.millis += 60000;
    info->report();
    info->waitForSaves();
    EXPECT_EQ(m_volume.saves(kRatesPath), 1) << "60 s later is not yet more than a minute";
    m_clock.millis += 1;
    info->report();
    info->waitForSaves();
    EXPECT_EQ(m_volume.saves(kRatesPath), 2);
    m_clock.millis -= 3600000;
    info->report();
    info->waitForSaves();
    EXPECT_EQ(m_volume.saves(kRatesPath), 2) << "a clock set back saves nothing";

    auto record = m_volume.record(kRatesPath);
    ASSERT_NE(record, nullptr);
    uint32_t flags = 0;
    ASSERT_EQ(record->get("f", flags), 0);
    EXPECT_EQ(flags, 12u);

    // A failed save is logged; the next minute tries again.
    twtest::MessageCapture log("datastore.transfer_info", TW_LEVEL_ERROR);
    m_volume.failWith(2);
    m_clock.millis += 3600000 + 60001;
    info->report();
    info->waitForSaves();
    EXPECT_TRUE(log.hasErrorLine("TwTransferInfo.cpp", "unable to save upload transfer rates to datastore. status: 2"));
}

TEST_F(TwTransferInfoTest, RatesSavedByOneInfoComeBackInTheNext) {
    {
        auto first = makeInfo();
        first->loadRates(kRatesId);
        first->addPendingBytes(100000, 300000);
        first->recordTransfer(100000, 300000, 1000);  // bracket 2 measures 300000 B/s
        first->report();
    }  // destroying the info runs its queued save
    EXPECT_EQ(m_volume.saves(kRatesPath), 1);
    auto second = makeInfo();
    second->loadRates(kRatesId);
    EXPECT_EQ(second->currentRates(), (std::vector<int64_t>{64000, 64000, 300000, 64000, 64000, 64000}));
    EXPECT_EQ(second->getBracket(2).getSampleCount(), 10u);
}

TEST_F(TwTransferInfoTest, TheReportLine) {
    twtest::MessageCapture log("datastore.transfer_info", TW_LEVEL_DEBUG1);
    auto info = makeInfo();
    info->report();
    EXPECT_TRUE(log.messages().empty()) << "nothing pending and nothing before";
    info->addPendingBytes(20000, 5000);
    info->report();
    info->removePendingBytes(20000, 5000);
    info->report();
    info->report();
    ASSERT_EQ(log.messages().size(), 2u) << "the report after the total went back to 0 is the last";
    EXPECT_EQ(log.messages()[0],
              "UploadInfo: bytes = 5000. bracket:bytes:rate = 0:0:64000, 1:5000:64000, 2:0:64000, 3:0:64000, "
              "4:0:64000, 5:0:64000. time left = 0 sec");
}

TEST(TwTransferInfo, FormatTimeLeft) {
    const struct {
        int64_t seconds;
        const char* text;
    } cases[] = {{0, "0 sec"}, {59, "59 sec"}, {60, "60 sec"}, {61, "1 min 1 sec"},
                 {3600, "60 min 0 sec"}, {3725, "1 hr 2 min 5 sec"}, {7260, "2 hr 60 sec"}};
    for (const auto& c : cases)
        EXPECT_EQ(toUtf8(formatTimeLeft(c.seconds)), c.text) << c.seconds;
}

}  // namespace
