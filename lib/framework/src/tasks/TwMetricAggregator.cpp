#include "TwMetricAggregator.h"

#include "TwLog.h"

TW_LOG_CATEGORY(s_log, "metric.aggregator");

using Guard = std::lock_guard<std::recursive_mutex>;

namespace {

TwPath slashPath(const TwString& text) {
    return TwPath(text, u'/');
}

// The path's text with the component(s) of the other text appended.
TwString joined(const TwString& path, const TwString& component) {
    TwPath p = slashPath(path);
    p.append(slashPath(component));
    return p.getText();
}

// "/" and the empty path have no parent to go on to.
bool isRoot(const TwPath& path) {
    return path.isEmpty() || path.getText() == u"/";
}

}  // namespace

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
    m_counters[slashPath(name)] = counter;
    m_metrics.push_back(counter);
    return counter;
}

TwGaugeMetric* TwMetricAggregator::createGauge(const TwString& path) {
    Guard lk(m_lock);
    auto* gauge = new TwGaugeMetric(u"gauge:" + path);
    m_gauges[slashPath(path)] = gauge;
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
    const TwPath basePath = slashPath(base);
    TwPath current = slashPath(path);
    // The root has no parent: a path outside its base ends there instead of looping.
    while (current != basePath && !isRoot(current)) {
        TwMetric* metric;
        if (kind == COUNTER_UP) {
            TwCounterMetric*& entry = m_counters[current];
            if (!entry)
                createCounter(current.getText());
            metric = entry;
        } else {
            TwGaugeMetric*& entry = m_gauges[current];
            if (!entry)
                createGauge(current.getText());
            metric = entry;
        }
        TW_LOG_DEBUG2(s_log, kVerbs[kind] << current << " by " << amount);
        if (kind == GAUGE_DOWN)
            static_cast<TwGaugeMetric*>(metric)->decr(amount);
        else
            metric->add(amount);
        TwPath parent = current.getParent();
        if (parent == current)
            break;  // a path that cannot shorten any further
        current = parent;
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
    TwString path = joined(u"/network/bytes", received ? u"received" : u"sent");
    path = joined(path, name);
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
    path = joined(path, fromUtf8(std::to_string(r.volumeId)));
    path = joined(path, operationComponent(r.operation));
    if (r.durationMillis != 0) {
        path = joined(path, u"ms_log10");
        path = joined(path, fromUtf8(std::to_string(log10Floor(r.durationMillis))));
    }
    if (!r.queryName.empty()) {
        path = joined(path, u"query");
        path = joined(path, queryClass(r.queryName));
    }
    path = joined(path, u"agent");
    path = joined(path, r.agentName);
    return path;
}

void TwVolumeMetricAggregator::recordOperation(const OperationRecord& record) {
    incrementCounter(operationPath(record), 1, u"/volume");
}
