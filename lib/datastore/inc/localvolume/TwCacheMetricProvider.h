#pragma once
// The process-wide provider of the local volumes' cache metrics: each membership cache adds its
// metrics when it opens and removes them before it deletes them (on a later open and on its
// destruction), so that a walk of the metrics (the metrics agent) never reaches a deleted one.
#include <shared_mutex>
#include <vector>

#include "TwMetric.h"

class TwCacheMetricProvider : public TwMetricProvider {
public:
    // Created on the first call; registered with the metric manager from then on.
    static TwCacheMetricProvider& instance();

    // Appends the metric (not owned) under the writer lock.
    void addMetric(TwMetric* metric);
    // Takes the metric out of the list and returns once no walk of the metrics that may have
    // got it is still running; the caller may delete it then. Nothing for a metric not listed.
    void removeMetric(TwMetric* metric);
    // A copy of the list, read under the reader lock.
    std::vector<TwMetric*> getMetrics() override;

private:
    TwCacheMetricProvider();
    ~TwCacheMetricProvider() override;

    std::vector<TwMetric*> m_metrics;
    std::shared_mutex m_lock;
};
