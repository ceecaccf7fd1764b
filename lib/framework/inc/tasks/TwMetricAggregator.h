#pragma once
// Metrics whose names are known only at run time. The owner names a path and an amount; the
// aggregator finds or creates the counter or gauge of that path and of every level above it
// up to, not including, a base path, and applies the amount at every level.
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "TwMetric.h"

class TwMetricAggregator : public TwMetricProvider {
public:
    // Registers with the metric manager.
    TwMetricAggregator();
    // Unregisters, then deletes every metric it created.
    ~TwMetricAggregator() override;

    // A copy of the metrics in creation order, taken under the lock.
    std::vector<TwMetric*> getMetrics() override;

    // A new counter named by the text, mapped from its path (replacing an earlier mapping;
    // the displaced counter stays listed).
    TwCounterMetric* createCounter(const TwString& name);
    // A new gauge named "gauge:" and the path, mapped from the path.
    TwGaugeMetric* createGauge(const TwString& path);

    // Apply the amount to the metric of the path and of each ancestor below the base. A path
    // that does not lie below its base stops at the root, which is not counted.
    void incrementCounter(const TwString& path, uint64_t amount, const TwString& base);
    void incrementGauge(const TwString& path, uint64_t amount, const TwString& base);
    void decrementGauge(const TwString& path, uint64_t amount, const TwString& base);

protected:
    // For subclasses, which register at the end of their own constructor.
    struct DeferRegistration {};
    explicit TwMetricAggregator(DeferRegistration);

private:
    enum Kind { COUNTER_UP, GAUGE_UP, GAUGE_DOWN };
    void rollUp(Kind kind, const TwString& path, uint64_t amount, const TwString& base);

    std::vector<TwMetric*> m_metrics;
    std::map<TwPath, TwCounterMetric*> m_counters;
    std::map<TwPath, TwGaugeMetric*> m_gauges;  // keyed by the path without "gauge:"
    std::recursive_mutex m_lock;
};

// The connection manager's byte counts: /network/bytes/received/<name> and
// /network/bytes/sent/<name>, with their totals.
class TwNetworkMetricAggregator final : public TwMetricAggregator {
public:
    TwNetworkMetricAggregator();
    ~TwNetworkMetricAggregator() override;
    void recordBytes(bool received, const TwString& name, uint64_t bytes);
};

// A local volume's operation counts under /volume/<id>/...
class TwVolumeMetricAggregator final : public TwMetricAggregator {
public:
    enum Operation : int32_t {
        OPEN_QUERY = 0,
        CLOSE_QUERY = 1,
        EXECUTE_QUERY = 2,
        GET_OBJECT = 3,
        SAVE_OBJECT = 4,
        REMOVE_OBJECT = 5,
        CREATE_OBJECT = 6,
        UPDATE_OBJECT = 7,
        MATCH_QUERY = 8,
    };
    struct OperationRecord {
        uint32_t volumeId = 0;
        int32_t operation = 0;
        uint64_t durationMillis = 0;  // 0 for none
        TwString agentName;
        TwString queryName;  // may be empty
    };

    TwVolumeMetricAggregator();
    ~TwVolumeMetricAggregator() override;
    void recordOperation(const OperationRecord& record);

    // The path recordOperation counts (exposed for its owner's logs and tests).
    static TwString operationPath(const OperationRecord& record);
    // The class component of a query name.
    static TwString queryClass(const TwString& queryName);
};
