#pragma once
// How fast the client sends and receives. The meter listens to the network events that the
// connections post after every socket read (received) and write (sent), counts the bytes per
// direction, and once a period (a second) turns the counts into rates in kilobits (1024 bits)
// per second. It keeps the last five rates of each direction, newest first, and after every
// sample reports the mean of each window to its handler.
//
// Counting goes on whether the meter runs or not. Counters and rates are 64-bit, so a period
// of 512 MiB or more in one direction does not wrap; a rate beyond 32 bits is reported as the
// largest 32-bit value.
//
// One lock guards the windows, the running flag and the handler; the two byte counters are
// atomic, so that counting an event costs one locked addition and no lock. The handler is
// called after the lock is released (it may take locks of its own), so it must not be replaced
// while the sampling thread runs: set it before start and after stop. The stop latch, once
// released, stays released: a meter samples through one start only.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "TwCountdown.h"
#include "TwPlatformEvent.h"

class TwAuditDump;
class TwLogCategory;

class TwBandwidthHandler {
public:
    virtual ~TwBandwidthHandler();
    // Both rates in kilobits per second.
    virtual void reportBandwidth(uint32_t upload, uint32_t download) = 0;
};

class TwBandwidthMeter : public TwPlatformEventListener {
public:
    static constexpr size_t kWindowSize = 5;

    // Registers with the platform event manager. The period is the wait between samples.
    explicit TwBandwidthMeter(int64_t periodMillis = 1000);
    // Unregisters, stops, then deletes the handler.
    ~TwBandwidthMeter() override;
    TwBandwidthMeter(const TwBandwidthMeter&) = delete;
    TwBandwidthMeter& operator=(const TwBandwidthMeter&) = delete;

    // Counts the bytes of a network event; every other event is ignored.
    void handleEvent(const TwPlatformEvent* event, int32_t priority) override;

    // Takes the handler over (null for none), deleting the previous one when it differs.
    void setHandler(TwBandwidthHandler* handler);
    // Starts the sampling thread; a thread that cannot start throws TwSysException.
    void start();
    // Ends the sampling thread and waits for it; does nothing when the meter does not run.
    void stop();
    bool isRunning();

    // The sampling thread's two steps, one after the other once a period. A sample turns the
    // counts into rates ((bytes * 8) >> 10), puts them at the front of the windows (dropping
    // the oldest beyond five) and zeroes the counts; the report hands the integer mean of each
    // window to the handler.
    void takeSample();
    void report();

    // "bandwidth_meter" with "sent", "received", "running" and "thread", and inside it
    // "samples" with "upload" and "download": the windows, newest first, joined with "; ".
    void dump(TwAuditDump& dump);

    // The windows, newest first.
    std::deque<uint32_t> getUploadRates();
    std::deque<uint32_t> getDownloadRates();

    static TwLogCategory* logCategory();

private:
    void run();

    uint64_t m_thread = 0;
    bool m_running = false;
    std::deque<uint32_t> m_upload;
    std::deque<uint32_t> m_download;
    std::atomic<uint64_t> m_bytesSent{0};
    std::atomic<uint64_t> m_bytesReceived{0};
    std::unique_ptr<TwBandwidthHandler> m_handler;
    std::mutex m_lock;
    TwCountdown m_stopLatch{1};
    int64_t m_periodMillis;
};
