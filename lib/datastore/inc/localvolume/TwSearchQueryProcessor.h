#pragma once
// The local volume's search query processor: the part that hands a search to the search
// service and later calls the search's response handler back once with the answer. This
// program has no search service, so the processor answers every search at once, on the
// caller's thread, with the code SERVICE_UNAVAILABLE and no body: the handler then delivers a
// result without hits whose error text says so, and no search waits for an answer that never
// comes.
//
// The processor's metrics, under "/search_query/v<volume id>/" once the volume id is set:
// "num_started", "num_succeeded", "num_failed" (counters), "max_proc_time_ms",
// "avg_proc_time_ms" (gauges), "num_procs_gt_2sec", "num_procs_gt_5sec", "num_procs_gt_10sec",
// "num_procs_gt_30sec" (counters of completed searches by processing time, each range's upper
// bound included). Log category "datastore.search.processor.metrics".
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TwMetric.h"

// The receiver of one search's answer.
class TwSearchResponseHandler {
public:
    virtual ~TwSearchResponseHandler();
    // Called once per search, from any thread; the body (UTF-8 JSON, may be null) passes to
    // the handler.
    virtual void responseReceived(int32_t requestId, uint32_t pageOffset, int32_t resultCode,
                                  std::unique_ptr<std::string> body) = 0;
};

class TwSearchQueryProcessorMetrics : public TwMetricProvider {
public:
    TwSearchQueryProcessorMetrics();
    ~TwSearchQueryProcessorMetrics() override;

    // Names the metrics after the volume id and lists them (once; a later call renames them).
    void registerMetrics(uint32_t volumeId);
    std::vector<TwMetric*> getMetrics() override;

    void searchStarted() { m_numStarted.add(1); }
    void searchFailed() { m_numFailed.add(1); }
    // A completed search of elapsed milliseconds; the request text only goes into the log line
    // of a slow one.
    void searchSucceeded(int64_t elapsedMs, const std::string& requestText);

    uint64_t getNumStarted() const { return m_numStarted.getValue(); }
    uint64_t getNumSucceeded() const { return m_numSucceeded.getValue(); }
    uint64_t getNumFailed() const { return m_numFailed.getValue(); }
    uint64_t getMaxProcTimeMs() const { return m_maxProcTime.getValue(); }
    uint64_t getAvgProcTimeMs() const { return m_avgProcTime.getValue(); }
    uint64_t getNumProcsGt2Sec() const { return m_gt2.getValue(); }
    uint64_t getNumProcsGt5Sec() const { return m_gt5.getValue(); }
    uint64_t getNumProcsGt10Sec() const { return m_gt10.getValue(); }
    uint64_t getNumProcsGt30Sec() const { return m_gt30.getValue(); }

private:
    TwCounterMetric m_numStarted;
    TwCounterMetric m_numSucceeded;
    TwCounterMetric m_numFailed;
    TwGaugeMetric m_maxProcTime;
    TwGaugeMetric m_avgProcTime;
    TwCounterMetric m_gt2;
    TwCounterMetric m_gt5;
    TwCounterMetric m_gt10;
    TwCounterMetric m_gt30;
    uint64_t m_totalProcTime = 0;
    std::mutex m_lock;
    std::vector<TwMetric*> m_registered;
};

class TwSearchQueryProcessor {
public:
    // The code of an answer when no search service can be reached.
    enum : int32_t { SERVICE_UNAVAILABLE = 503 };

    TwSearchQueryProcessor() = default;
    TwSearchQueryProcessor(const TwSearchQueryProcessor&) = delete;
    TwSearchQueryProcessor& operator=(const TwSearchQueryProcessor&) = delete;

    // Also names the metrics after the id.
    void setVolumeId(uint32_t volumeId);
    uint32_t getVolumeId() const { return m_volumeId.load(); }
    TwSearchQueryProcessorMetrics& getMetrics() { return m_metrics; }

    // Each calls the handler's responseReceived exactly once, here before returning.
    void processSearch(int32_t targetBucket, int32_t requestId, uint32_t pageOffset, TwSearchResponseHandler& handler);
    void processUserSearch(int32_t requestId, uint32_t pageOffset, TwSearchResponseHandler& handler);

private:
    void answerUnavailable(int32_t requestId, uint32_t pageOffset, TwSearchResponseHandler& handler);

    std::atomic<uint32_t> m_volumeId{0};
    TwSearchQueryProcessorMetrics m_metrics;
};
