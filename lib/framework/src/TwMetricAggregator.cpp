#include "TwMetricAggregator.h"

#include "TwLog.h"
#include "TwMetricPath.h"

TW_LOG_CATEGORY(s_log, "metric.aggregator");

using Guard = std::lock_guard<std::recursive_mutex>;

TwMetricAggregator::TwMetricAggregator() {
    registerWithManager();
}

TwMetricAggregator::TwMetricAggregator(DeferRegistration) {}

TwMetricAggregator::~TwMetricAggregator() {
    unregisterFromManager();
    Guard lk(m_lock);
    for (TwMetric* metric : m_metrics)
        delete metric;
    m_metrics.clear();
    m_counters.clear();
    m_gauges.clear();
}

std::vector<TwMetric*> TwMetricAggregator::getMetrics() {
    Guard lk(m_lock);
    return m_metrics;
}

TwCounterMetric* TwMetricAggregator::createCounter(const TwString& name) {
    Guard lk(m_lock);
    auto* counter = new TwCounterMetric(name);
    m_counters[TwMetricPath::normalize(name)] = counter;
    m_metrics.push_back(counter);
    return counter;
}

TwGaugeMetric* TwMetricAggregator::createGauge(const TwString& path) {
    Guard lk(m_lock);
    auto* gauge = new TwGaugeMetric(u"gauge:" + path);
    m_gauges[TwMetricPath::normalize(path)] = gauge;
    m_metrics.push_back(gauge);
    return gauge;
}

void TwMetricAggregator::incrementCounter(const TwString& path, uint64_t amount, const TwString& base) {
    rollUp(COUNTER_UP, path, amount, base);
}

void TwMetricAggregator::incrementGauge(const TwString& path, uint64_t amount, const TwString& base) {
    rollUp(GAUGE_UP, path, amount, base);
}

void TwMetricAggregator::decrementGauge(const TwString& path, uint64_t amount, const TwString& base) {
    rollUp(GAUGE_DOWN, path, amount, base);
}

void TwMetricAggregator::rollUp(Kind kind, const TwString& path, uint64_t amount, const TwString& base) {
    static const char* const kVerbs[] = {"Incrementing counter ", "Incrementing gauge ", "Decrementing gauge "};
    Guard lk(m_lock);
    TwString baseText = TwMetricPath::normalize(base);
    TwString current = TwMetricPath::normalize(path);
    // The root has no parent: a path outside its base ends there instead of looping.
    while (current != baseText && !TwMetricPath::isRoot(current)) {
        TwMetric* metric;
        if (kind == COUNTER_UP) {
            TwCounterMetric*& entry = m_counters[current];
            if (!entry)
                createCounter(current);
            metric = entry;
        } else {
            TwGaugeMetric*& entry = m_gauges[current];
            if (!entry)
                createGauge(current);
            metric = entry;
        }
        TW_LOG_DEBUG2(s_log, kVerbs[kind] << current << " by " << amount);
        if (kind == GAUGE_DOWN)
            static_cast<TwGaugeMetric*>(metric)->decr(amount);
        else
            metric->add(amount);
        current = TwMetricPath::parent(current);
    }
}

// ---------------------------------------------------------------------------------------------

TwNetworkMetricAggregator::TwNetworkMetricAggregator() : TwMetricAggregator(DeferRegistration()) {
    registerWithManager();
}

TwNetworkMetricAggregator::~TwNetworkMetricAggregator() {
    unregisterFromManager();
}

void TwNetworkMetricAggregator::recordBytes(bool received, const TwString& name, uint64_t bytes) {
    TwString path = TwMetricPath::append(u"/network/bytes", received ? u"received" : u"sent");
    path = TwMetricPath::append(path, name);
    incrementCounter(path, bytes, u"/network/bytes");
}

// ---------------------------------------------------------------------------------------------

namespace {

const char16_t* operationComponent(int32_t operation) {
    static const char16_t* const kNames[] = {u"open_query",  u"close_query",   u"execute_query",
                                             u"get_object",  u"save_object",   u"remove_object",
                                             u"create_object", u"update_object", u"match_query"};
    if (operation < 0 || operation > 8)
        return u"";
    return kNames[operation];
}

bool contains(const TwString& text, const char16_t* part) {
    return text.find(part) != TwString::npos;
}

// The integral part of log10 of a positive number.
int log10Floor(uint64_t n) {
    int digits = 0;
    while (n >= 10) {
        n /= 10;
        ++digits;
    }
    return digits;
}

}  // namespace

TwVolumeMetricAggregator::TwVolumeMetricAggregator() : TwMetricAggregator(DeferRegistration()) {
    registerWithManager();
}

TwVolumeMetricAggregator::~TwVolumeMetricAggregator() {
    unregisterFromManager();
}

TwString TwVolumeMetricAggregator::queryClass(const TwString& q) {
    if (contains(q, u"downloader_initial"))
        return u"downloader_initial";
    if (contains(q, u"downloader"))
        return u"downloader";
    if (!contains(q, u"VUroruvaru"))
        return u"others";
    if (contains(q, u"getFolders 2"))
        return u"VUroruvaru_getFolders2";
    if (contains(q, u"getFolders"))
        return u"VUroruvaru_getFolders";
    if (contains(q, u"getChildFolders"))
        return u"VUroruvaru_getChildFolders";
    if (!contains(q, u"getFolder"))
        return u"VUroruvaru_others";
    return u"VUroruvaru_getFolder";
}

TwString TwVolumeMetricAggregator::operationPath(const OperationRecord& r) {
    TwString path = u"/volume";
    path = TwMetricPath::append(path, fromUtf8(std::to_string(r.volumeId)));
    path = TwMetricPath::append(path, operationComponent(r.operation));
    if (r.durationMillis != 0) {
        path = TwMetricPath::append(path, u"ms_log10");
        path = TwMetricPath::append(path, fromUtf8(std::to_string(log10Floor(r.durationMillis))));
    }
    if (!r.queryName.empty()) {
        path = TwMetricPath::append(path, u"query");
        path = TwMetricPath::append(path, queryClass(r.queryName));
    }
    path = TwMetricPath::append(path, u"agent");
    path = TwMetricPath::append(path, r.agentName);
    return path;
}

void TwVolumeMetricAggregator::recordOperation(const OperationRecord& record) {
    incrementCounter(operationPath(record), 1, u"/volume");
}
