// Bandwidth meter: bytes of network events counted per direction, samples in kilobits per
// second in windows of five, the mean reported to the handler, the audit dump, and the
// sampling thread's start and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FileTestSupport.h"
#include "TestSupport.h"
#include "TwAuditDump.h"
#include "TwBandwidthMeter.h"
#include "TwPlatformEvent.h"
#include "TwTestSupport.h"

namespace {

struct Reports {
    std::mutex lock;
    std::vector<std::pair<uint32_t, uint32_t>> values;
    std::vector<std::pair<uint32_t, uint32_t>> snapshot() {
        std::lock_guard<std::mutex> g(lock);
        return values;
    }
};

class RecordingHandler : public TwBandwidthHandler {
public:
    explicit RecordingHandler(std::shared_ptr<Reports> reports) : m_reports(std::move(reports)) {}
    void reportBandwidth(uint32_t upload, uint32_t download) override {
        std::lock_guard<std::mutex> g(m_reports->lock);
        m_reports->values.emplace_back(upload, download);
    }

private:
    std::shared_ptr<Reports> m_reports;
};

void post(int32_t bytes, bool received) {
    TwPlatformEventManager::instance().postEvent(std::make_unique<TwNetworkEvent>(TwAuthToken(), bytes, received), 0);
}

std::deque<uint32_t> rates(std::initializer_list<uint32_t> values) { return std::deque<uint32_t>(values); }

TEST(TwBandwidthMeter, CountsEachDirectionIntoKilobitSamples) {
    TwBandwidthMeter meter;
    post(1000, false);
    post(640, true);
    post(640, true);
    TwPlatformEventManager::instance().postEvent(std::make_unique<TwFileProgressEvent>(u"k", 5, 9), 0);
    meter.takeSample();
    EXPECT_EQ(meter.getUploadRates(), rates({7})) << "8000 bits are 7 kilobits, truncated";
    EXPECT_EQ(meter.getDownloadRates(), rates({10}));
    meter.takeSample();
    EXPECT_EQ(meter.getUploadRates(), rates({0, 7})) << "the counts start again at 0, newest first";

    // 600 MiB in one period: the count and the rate are 64-bit and do not wrap.
    for (int i = 0; i < 6; ++i)
        post(100 * 1024 * 1024, false);
    meter.takeSample();
    EXPECT_EQ(meter.getUploadRates().front(), 4915200u);
}

TEST(TwBandwidthMeter, WindowsKeepFiveAndTheReportIsTheirMean) {
    TwBandwidthMeter meter;
    auto reports = std::make_shared<Reports>();
    meter.setHandler(new RecordingHandler(reports));
    for (uint32_t kb : {10u, 20u, 30u}) {
        post(static_cast<int32_t>(kb * 128), false);
        post(static_cast<int32_t>(kb * 128 * 2), true);
        meter.takeSample();
    }
    meter.report();
    ASSERT_EQ(reports->snapshot().size(), 1u);
    EXPECT_EQ(reports->snapshot()[0], std::make_pair(20u, 40u));

    ScratchDir dir;
    {
        TwAuditDump dump;
        ASSERT_TRUE(dump.open(fromUtf8(dir.native("meter.xml"))));
        post(77, false);
        meter.dump(dump);
    }
    std::ifstream in(dir.native("meter.xml"));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("<bandwidth_meter sent=\"77\" received=\"0\" running=\"0\""), std::string::npos) << text;
    EXPECT_NE(text.find("<samples upload=\"30; 20; 10\" download=\"60; 40; 20\""), std::string::npos) << text;

    // Integer means; the sixth sample pushes the first out.
    for (uint32_t kb : {1u, 2u, 3u})
        post(static_cast<int32_t>(kb * 128), false), meter.takeSample();
    EXPECT_EQ(meter.getUploadRates(), rates({3, 2, 1, 30, 20}));
    meter.report();
    EXPECT_EQ(reports->snapshot().back().first, 11u) << "56 / 5";
}

TEST(TwBandwidthMeter, StartSamplesUntilStop) {
    TwBandwidthMeter never;
    never.stop();  // never started: nothing happens
    EXPECT_FALSE(never.isRunning());

    TwBandwidthMeter meter(20);
    auto reports = std::make_shared<Reports>();
    meter.setHandler(new RecordingHandler(reports));
    post(1280, false);  // before start: counted in the first sample
    meter.start();
    EXPECT_TRUE(meter.isRunning());
    ASSERT_TRUE(test::waitFor([&] { return !reports->snapshot().empty(); }));
    EXPECT_EQ(reports->snapshot()[0], std::make_pair(10u, 0u));
    meter.stop();
    EXPECT_FALSE(meter.isRunning());
    const size_t after = reports->snapshot().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(reports->snapshot().size(), after) << "no sample after stop";
    meter.stop();
}

// Network events counted from eight threads while the meter samples, reports and dumps, and
// meters come and go.
TEST(TwBandwidthMeterThreadSafety, CountingWhileSamplingStartingAndStopping) {
    ScratchDir dir;
    for (int round = 0; round < 3; ++round) {
        auto meter = std::make_unique<TwBandwidthMeter>(1);
        auto reports = std::make_shared<Reports>();
        meter->setHandler(new RecordingHandler(reports));
        meter->start();
        std::atomic<bool> go{false};
        std::vector<std::thread> posters;
        for (int t = 0; t < 8; ++t)
            posters.emplace_back([&go, t] {
                while (!go.load())
                    std::this_thread::yield();
                for (int i = 0; i < 2000; ++i)
                    post(128, (t + i) % 2 == 0);
            });
        std::thread reader([&] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < 50; ++i) {
                TwAuditDump dump;
                if (dump.open(fromUtf8(dir.native("d" + std::to_string(round) + ".xml"))))
                    meter->dump(dump);
                meter->getDownloadRates();
            }
        });
        go = true;
        for (auto& p : posters)
            p.join();
        reader.join();
        ASSERT_TRUE(test::waitFor([&] { return !reports->snapshot().empty(); }));
        meter->stop();
        // Whatever the sampling thread did not take yet is in the last sample: nothing is lost.
        meter->takeSample();
        EXPECT_LE(meter->getUploadRates().size(), 5u);
    }
}

}  // namespace
