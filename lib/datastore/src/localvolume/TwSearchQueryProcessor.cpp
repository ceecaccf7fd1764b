#include "TwSearchQueryProcessor.h"

#include "TwLog.h"

TW_LOG_CATEGORY(s_metricsLog, "datastore.search.processor.metrics");

TwSearchResponseHandler::~TwSearchResponseHandler() = default;

TwSearchQueryProcessorMetrics::TwSearchQueryProcessorMetrics() { registerWithManager(); }

TwSearchQueryProcessorMetrics::~TwSearchQueryProcessorMetrics() { unregisterFromManager(); }

void TwSearchQueryProcessorMetrics::registerMetrics(uint32_t volumeId) {
    const TwString prefix = u"/search_query/v" + fromUtf8(std::to_string(volumeId)) + u"/";
    const std::pair<TwMetric*, const char16_t*> metrics[] = {
        {&m_numStarted, u"num_started"},          {&m_numSucceeded, u"num_succeeded"},
        {&m_numFailed, u"num_failed"},            {&m_maxProcTime, u"max_proc_time_ms"},
        {&m_avgProcTime, u"avg_proc_time_ms"},    {&m_gt2, u"num_procs_gt_2sec"},
        {&m_gt5, u"num_procs_gt_5sec"},           {&m_gt10, u"num_procs_gt_10sec"},
        {&m_gt30, u"num_procs_gt_30sec"},
    };
    std::lock_guard<std::mutex> g(m_lock);
    m_registered.clear();
    for (const auto& metric : metrics) {
        metric.first->setPath(prefix + metric.second);
        m_registered.push_back(metric.first);
    }
}

std::vector<TwMetric*> TwSearchQueryProcessorMetrics::getMetrics() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_registered;
}

void TwSearchQueryProcessorMetrics::searchSucceeded(int64_t elapsedMs, const std::string& requestText) {
    m_numSucceeded.add(1);
    {
        std::lock_guard<std::mutex> g(m_lock);
        const uint64_t elapsed = static_cast<uint64_t>(elapsedMs);
        if (elapsed > m_maxProcTime.getValue())
            m_maxProcTime.set(elapsed);
        m_totalProcTime += elapsed;
        m_avgProcTime.set(m_totalProcTime / m_numSucceeded.getValue());
    }
    const TwString request = fromUtf8(requestText);
    if (elapsedMs > 30000) {
        m_gt30.add(1);
        TW_LOG_INFO(s_metricsLog, "Search query took more than 30 sec. " << elapsedMs << " msec: " << request);
    } else if (elapsedMs > 10000) {
        m_gt10.add(1);
        TW_LOG_INFO(s_metricsLog, "Search query took more than 10 sec. " << elapsedMs << " msec: " << request);
    } else if (elapsedMs > 5000) {
        m_gt5.add(1);
        TW_LOG_INFO(s_metricsLog, "Search query took more than 5 sec. " << elapsedMs << " msec: " << request);
    } else if (elapsedMs > 2000) {
        m_gt2.add(1);
        TW_LOG_DEBUG1(s_metricsLog, "Search query took more than 2 sec. " << elapsedMs << " msec: " << request);
    }
}

void TwSearchQueryProcessor::setVolumeId(uint32_t volumeId) {
    m_volumeId = volumeId;
    m_metrics.registerMetrics(volumeId);
}

void TwSearchQueryProcessor::processSearch(int32_t, int32_t requestId, uint32_t pageOffset,
                                           TwSearchResponseHandler& handler) {
    answerUnavailable(requestId, pageOffset, handler);
}

void TwSearchQueryProcessor::processUserSearch(int32_t requestId, uint32_t pageOffset,
                                               TwSearchResponseHandler& handler) {
    answerUnavailable(requestId, pageOffset, handler);
}

void TwSearchQueryProcessor::answerUnavailable(int32_t requestId, uint32_t pageOffset,
                                               TwSearchResponseHandler& handler) {
    m_metrics.searchStarted();
    m_metrics.searchFailed();
    handler.responseReceived(requestId, pageOffset, SERVICE_UNAVAILABLE, nullptr);
}
