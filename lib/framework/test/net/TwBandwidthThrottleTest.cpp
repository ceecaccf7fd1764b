#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "TwBandwidthThrottle.h"
#include "TwTestSupport.h"

namespace {

struct FakeSettings : TwThrottleSettingsSource {
    bool enabled = true;
    uint32_t utilization = 50;
    std::set<TwConnectionThrottleConfigListener*> listeners;
    bool isUploadThrottleEnabled() override { return enabled; }
    uint32_t getUploadThrottleUtilization() override { return utilization; }
    void addThrottleConfigListener(TwConnectionThrottleConfigListener* l) override { listeners.insert(l); }
    void removeThrottleConfigListener(TwConnectionThrottleConfigListener* l) override { listeners.erase(l); }
    void change(bool on, uint32_t u) {
        enabled = on;
        utilization = u;
        for (auto* l : listeners)
            l->throttleConfigChanged();
    }
};

struct FakeConnection : TwThrottledConnection {
    std::vector<uint64_t> timers;
    int resumes = 0;
    bool outputLocked = false;
    void scheduleThrottleTimer(uint64_t delayMs) override {
        EXPECT_FALSE(outputLocked) << "timer scheduled under the output lock";
        timers.push_back(delayMs);
    }
    void resumeThrottledOutput(const std::function<void()>& underOutputLock) override {
        outputLocked = true;
        underOutputLock();
        outputLocked = false;
        ++resumes;
    }
};

class BandwidthThrottleTest : public ::testing::Test {
protected:
    FakeSettings settings;
    FakeConnection conn;
    uint64_t clock = 1000;
    TwBandwidthThrottle::Clock clockFn() {
        return [this] { return clock; };
    }

    // The output callback of the connection: holds the output lock while it asks.
    bool ioReady(TwBandwidthThrottle& t) {
        conn.outputLocked = true;
        bool wait = t.notifyIOReady(&conn, [this] { conn.outputLocked = false; });
        if (!wait) {
            EXPECT_TRUE(conn.outputLocked) << "the output lock was released although the caller writes";
        }
        conn.outputLocked = false;
        return wait;
    }

    // A burst that measures 1 000 000 bytes per second over 10 s and ends in throttling at
    // clock 11000 (the first report only records the time).
    void burstAtOneMegabyte(TwBandwidthThrottle& t) {
        t.notifyBlocked(123456);
        EXPECT_FALSE(ioReady(t));
        clock = 6000;
        t.notifyBlocked(5000000);
        EXPECT_FALSE(ioReady(t));
        EXPECT_EQ(t.getSubstate(), TwBandwidthThrottle::Burst);
        clock = 11000;
        t.notifyBlocked(5000000);
        EXPECT_EQ(t.getSubstate(), TwBandwidthThrottle::Throttling);
        EXPECT_EQ(t.getMeasuredSpeed(), 1000000u);
    }
};

TEST_F(BandwidthThrottleTest, ActualUtilizationKeepsTheCycleAverage) {
    const struct {
        uint32_t given, actual;
    } cases[] = {{50, 47}, {99, 98}, {10, 5}, {75, 73}, {6, 1}, {1, 1}};
    TwBandwidthThrottle t(settings, clockFn());
    for (const auto& c : cases) {
        settings.change(true, c.given);
        EXPECT_EQ(t.getActualUtilization(), c.actual) << "given " << c.given;
    }
}

TEST_F(BandwidthThrottleTest, RegistersWithTheSettingsAndFollowsThem) {
    settings.enabled = false;
    {
        TwBandwidthThrottle t(settings, clockFn());
        EXPECT_FALSE(t.isEnabled());
        EXPECT_EQ(settings.listeners.count(&t), 1u);
        settings.change(true, 50);
        EXPECT_TRUE(t.isEnabled());
    }
    EXPECT_TRUE(settings.listeners.empty());
}

TEST_F(BandwidthThrottleTest, LetsEverythingThroughWhenDisabledOrWithoutSocketSize) {
    settings.enabled = false;
    TwBandwidthThrottle t(settings, clockFn());
    t.setSocketBufSize(65536);
    t.notifyBlocked(1000);
    EXPECT_TRUE(t.canWrite());
    EXPECT_FALSE(ioReady(t));

    settings.change(true, 50);
    TwBandwidthThrottle noSize(settings, clockFn());
    noSize.notifyBlocked(1000);
    EXPECT_FALSE(ioReady(noSize));
    EXPECT_TRUE(conn.timers.empty());
}

TEST_F(BandwidthThrottleTest, BurstMeasuresThenThrottlingPacesToTheShare) {
    TwBandwidthThrottle t(settings, clockFn());
    t.setSocketBufSize(65536);
    burstAtOneMegabyte(t);

    // First pacing step: one send buffer at 47 % of 1 MB/s is 139 ms, less the 50 ms since
    // the buffer filled.
    clock = 11050;
    EXPECT_TRUE(ioReady(t));
    ASSERT_EQ(conn.timers, std::vector<uint64_t>{89});
    EXPECT_EQ(t.getIOState(), TwBandwidthThrottle::WaitingForTimer);
    EXPECT_FALSE(t.canWrite());

    // A report while waiting is dropped with its bytes.
    t.notifyBlocked(99999999);
    clock = 11139;
    t.notifyTimerExpired(&conn);
    EXPECT_EQ(conn.resumes, 1);
    EXPECT_TRUE(t.canWrite());

    // Later steps pace the bytes written since the timer fired: 470 000 bytes take 1000 ms.
    clock = 11200;
    t.notifyBlocked(470000);
    EXPECT_TRUE(ioReady(t));
    EXPECT_EQ(conn.timers.back(), 1000u - 61u);

    // Writable only after the step has passed: no timer.
    t.notifyTimerExpired(&conn);
    clock = 12000;
    t.notifyBlocked(4700);
    clock = 12500;
    EXPECT_FALSE(ioReady(t));
    EXPECT_EQ(t.getIOState(), TwBandwidthThrottle::NotBlocked);
    EXPECT_EQ(conn.timers.size(), 2u);
}

// A link that drains a full send buffer in 66 ms and a writer that refills it whenever it may:
// over whole cycles the throughput is the chosen share of the link's speed.
TEST_F(BandwidthThrottleTest, UploadsAverageTheChosenShareOverWholeCycles) {
    for (uint32_t given : {20u, 50u, 90u}) {
        settings.utilization = given;
        TwBandwidthThrottle t(settings, clockFn());
        const uint64_t buf = 65536, drainMs = 66;
        t.setSocketBufSize(buf);
        const uint64_t start = clock;
        uint64_t sent = 0;
        while (clock < start + 2 * 190000) {
            sent += buf;
            t.notifyBlocked(buf);
            clock += drainMs;
            if (ioReady(t)) {
                clock += conn.timers.back();
                t.notifyTimerExpired(&conn);
            }
        }
        const double share = 100.0 * (double(sent) / double(clock - start)) / (double(buf) / double(drainMs));
        EXPECT_NEAR(share, given, 1.5) << "given " << given;
    }
}

TEST_F(BandwidthThrottleTest, ThrottlingEndsInANewBurstAfterItsPeriod) {
    TwBandwidthThrottle t(settings, clockFn());
    t.setSocketBufSize(65536);
    burstAtOneMegabyte(t);
    EXPECT_TRUE(ioReady(t));
    t.notifyTimerExpired(&conn);

    clock = 11000 + 180000;
    t.notifyBlocked(1000);
    EXPECT_EQ(t.getSubstate(), TwBandwidthThrottle::Burst);
    // In a burst the writable socket is always let through.
    EXPECT_FALSE(ioReady(t));
    EXPECT_EQ(t.getIOState(), TwBandwidthThrottle::NotBlocked);
    // The new burst's first checkpoint was taken at its start: the next report is a sample.
    clock += 10000;
    t.notifyBlocked(2000);
    EXPECT_EQ(t.getSubstate(), TwBandwidthThrottle::Throttling);
    EXPECT_EQ(t.getMeasuredSpeed(), 200u);
}

TEST_F(BandwidthThrottleTest, ASlowBurstStillMeasuresOneBytePerSecond) {
    TwBandwidthThrottle t(settings, clockFn());
    t.setSocketBufSize(10);
    t.notifyBlocked(5);
    ioReady(t);
    clock += 10000;
    t.notifyBlocked(1);
    EXPECT_EQ(t.getSubstate(), TwBandwidthThrottle::Throttling);
    EXPECT_EQ(t.getMeasuredSpeed(), 1u);
}

TEST_F(BandwidthThrottleTest, SwitchingOffWhileWaitingResumesWithoutCounting) {
    TwBandwidthThrottle t(settings, clockFn());
    t.setSocketBufSize(65536);
    burstAtOneMegabyte(t);
    EXPECT_TRUE(ioReady(t));

    settings.change(false, 50);
    EXPECT_EQ(t.getIOState(), TwBandwidthThrottle::NotBlocked);
    EXPECT_EQ(t.getSubstate(), TwBandwidthThrottle::Burst);
    t.notifyTimerExpired(&conn);
    EXPECT_EQ(conn.resumes, 1);
    EXPECT_EQ(t.getMeasuredSpeed(), 0u);
    EXPECT_TRUE(t.canWrite());
}

TEST_F(BandwidthThrottleTest, ANullConnectionIsAnErrorThatLetsTheWriteThrough) {
    twtest::LogCapture log("framework.bandwidth_throttle");
    TwBandwidthThrottle t(settings, clockFn());
    EXPECT_FALSE(t.notifyIOReady(nullptr, {}));
    EXPECT_TRUE(log.contains("notifyIOReady: TwConnection* is NULL"));
}

}  // namespace

namespace {

// Reactor threads report, ask and resume while the settings change on another thread; the
// connection's output lock is taken before the throttle's, as on the real paths.
TEST(BandwidthThrottleThreadSafety, ReportsTimersAndSettingChangesInterleave) {
    FakeSettings settings;
    std::mutex settingsLock;
    std::atomic<uint64_t> clock{1000};
    TwBandwidthThrottle t(settings, [&] { return clock.fetch_add(7); });
    t.setSocketBufSize(65536);

    struct Conn : TwThrottledConnection {
        std::recursive_mutex output;
        std::atomic<int> timers{0};
        void scheduleThrottleTimer(uint64_t) override { ++timers; }
        void resumeThrottledOutput(const std::function<void()>& step) override {
            std::lock_guard<std::recursive_mutex> lk(output);
            step();
        }
    } conn;

    std::vector<std::thread> threads;
    for (int w = 0; w < 3; ++w)
        threads.emplace_back([&] {
            for (int i = 0; i < 3000; ++i) {
                std::unique_lock<std::recursive_mutex> out(conn.output);
                t.notifyBlocked(1000 + i);
                if (!t.notifyIOReady(&conn, [&] { out.unlock(); }))
                    out.unlock();
                t.notifyTimerExpired(&conn);
                t.canWrite();
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 300; ++i) {
            std::lock_guard<std::mutex> lk(settingsLock);
            settings.change(i % 3 != 0, 10 + i % 80);
        }
    });
    for (auto& th : threads)
        th.join();
    settings.change(true, 50);
    EXPECT_EQ(t.getActualUtilization(), 47u);
}

}  // namespace
