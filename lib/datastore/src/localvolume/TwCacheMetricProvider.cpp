#include "TwCacheMetricProvider.h"

#include <algorithm>
#include <mutex>

namespace {

class NoVisit : public TwMetricVisitor {
public:
    void visit(TwMetric*) override {}
};

}  // namespace

TwCacheMetricProvider& TwCacheMetricProvider::instance() {
    static TwCacheMetricProvider provider;
    return provider;
}

TwCacheMetricProvider::TwCacheMetricProvider() { registerWithManager(); }

TwCacheMetricProvider::~TwCacheMetricProvider() { unregisterFromManager(); }

void TwCacheMetricProvider::addMetric(TwMetric* metric) {
    std::unique_lock<std::shared_mutex> write(m_lock);
    m_metrics.push_back(metric);
}

void TwCacheMetricProvider::removeMetric(TwMetric* metric) {
    {
        std::unique_lock<std::shared_mutex> write(m_lock);
        auto it = std::find(m_metrics.begin(), m_metrics.end(), metric);
        if (it == m_metrics.end())
            return;
        m_metrics.erase(it);
    }
    // The metric manager walks every provider's metrics under its own lock: a walk that got the
    // list before the removal has ended once an empty walk of our own has passed that lock.
    NoVisit none;
    TwMetricManager::instance().visitAll(none);
}

std::vector<TwMetric*> TwCacheMetricProvider::getMetrics() {
    std::shared_lock<std::shared_mutex> read(m_lock);
    return m_metrics;
}
