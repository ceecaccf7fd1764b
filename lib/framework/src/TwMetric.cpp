#include "TwMetric.h"

#include <algorithm>
#include <ostream>

#include "TwLog.h"
#include "TwMetricPath.h"
#include "TwTimeValue.h"

TW_LOG_CATEGORY(s_log, "framework.metric");

TwMetric::TwMetric() = default;

TwMetric::TwMetric(const TwString& name) : m_path(TwMetricPath::normalize(name)) {}

TwMetric::~TwMetric() = default;

void TwMetric::setPath(const TwString& name) {
    m_path = TwMetricPath::normalize(name);
}

void TwMetric::add(uint64_t amount) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_value.store(m_value.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

void TwMetric::set(uint64_t amount) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_value.store(amount, std::memory_order_relaxed);
}

TwCounterMetric::~TwCounterMetric() = default;

TwGaugeMetric::~TwGaugeMetric() = default;

void TwGaugeMetric::decr(uint64_t amount) {
    std::lock_guard<std::mutex> lk(m_lock);
    uint64_t value = m_value.load(std::memory_order_relaxed);
    uint64_t result = value - amount;
    if (result > value) {
        TW_LOG_ERROR(s_log, "TwGaugeMetric::decr - underflow detected for metric " << static_cast<const TwMetric*>(this));
        return;
    }
    m_value.store(result, std::memory_order_relaxed);
}

std::ostream& operator<<(std::ostream& os, const TwMetric* metric) {
    if (!metric)
        return os << "null";
    return os << "path=" << metric->getPath() << " val=" << metric->getValue();
}

// ---------------------------------------------------------------------------------------------

TwMetricProvider::~TwMetricProvider() {
    // A last resort for a provider that did not unregister itself.
    if (m_bRegistered)
        TwMetricManager::instance().unregisterProvider(this);
}

void TwMetricProvider::registerWithManager() {
    if (m_bRegistered)
        return;
    TwMetricManager::instance().registerProvider(this);
    m_bRegistered = true;
}

void TwMetricProvider::unregisterFromManager() {
    if (!m_bRegistered)
        return;
    TwMetricManager::instance().unregisterProvider(this);
    m_bRegistered = false;
}

TwMetricVisitor::~TwMetricVisitor() = default;

TwMetricManager& TwMetricManager::instance() {
    static TwMetricManager s_instance;
    return s_instance;
}

void TwMetricManager::registerProvider(TwMetricProvider* provider) {
    std::lock_guard<std::recursive_mutex> lk(m_lock);
    m_providers.push_back(provider);
}

void TwMetricManager::unregisterProvider(TwMetricProvider* provider) {
    std::lock_guard<std::recursive_mutex> lk(m_lock);
    auto it = std::find(m_providers.begin(), m_providers.end(), provider);
    if (it != m_providers.end())
        m_providers.erase(it);
}

void TwMetricManager::visitAll(TwMetricVisitor& visitor) {
    std::lock_guard<std::recursive_mutex> lk(m_lock);
    for (TwMetricProvider* provider : m_providers)
        for (TwMetric* metric : provider->getMetrics())
            visitor.visit(metric);
}

// ---------------------------------------------------------------------------------------------

namespace {
int64_t systemSeconds() {
    return TwTimeValue::now().sec;
}
}  // namespace

TwUptimeMetricProvider::TwUptimeMetricProvider(std::function<int64_t()> clock)
    : m_clock(clock ? std::move(clock) : std::function<int64_t()>(&systemSeconds)),
      m_startTime(static_cast<uint32_t>(m_clock())),
      m_gauge(u"gauge:/uptime") {
    registerWithManager();
}

TwUptimeMetricProvider::~TwUptimeMetricProvider() {
    unregisterFromManager();
}

std::vector<TwMetric*> TwUptimeMetricProvider::getMetrics() {
    m_gauge.set(static_cast<uint64_t>(m_clock() - static_cast<int64_t>(m_startTime)));
    return {&m_gauge};
}
