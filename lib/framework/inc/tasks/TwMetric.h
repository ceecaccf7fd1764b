#pragma once
// Named 64-bit statistics, the providers that own them and the process-wide registry that
// walks them.
//
// A metric's name is a slash path (a TwPath with separator "/"); a gauge's name starts with
// the component "gauge:" ("gauge:/uptime"). Counters only grow; gauges go up and down and never
// below zero. Providers hand out their current list of metrics; the metric manager walks all
// metrics of all registered providers, in registration order, in one pass under its lock.
//
// Metrics are objects: they load from and save into records (fields "path" and "value"), and
// the object factory creates them by the type names "TwMetric", "TwCounterMetric" and
// "TwGaugeMetric".
#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <vector>

#include "TwObject.h"
#include "TwPath.h"
#include "TwString.h"

class TwMetric : public TwObject {
public:
    // An unnamed metric (the object factory builds these; a record or setPath names it).
    TwMetric();
    explicit TwMetric(const TwString& name);
    ~TwMetric() override;
    TwMetric(const TwMetric&) = delete;
    TwMetric& operator=(const TwMetric&) = delete;

    // The base fields, then "path" (a path value) and "value" (a 64-bit integer), both with
    // the field's present flags kept. Loading fails with TwRecordException when either is
    // missing or of another value type, and then changes nothing.
    void exchange(TwRecordExchange& ex) override;

    // Names the metric; not locked: a metric is named before it is shared.
    void setPath(const TwString& name);
    // The normalized name is the path's text.
    const TwPath& getPath() const { return m_path; }
    // Read whole, without the lock.
    uint64_t getValue() const { return m_value.load(std::memory_order_relaxed); }
    // Adds, wrapping modulo 2^64.
    void add(uint64_t amount);
    void set(uint64_t amount);

protected:
    std::recursive_mutex m_lock;  // guards changes of the value
    std::atomic<uint64_t> m_value{0};

private:
    TwPath m_path{u'/'};
};

class TwCounterMetric : public TwMetric {
public:
    TwCounterMetric() = default;
    explicit TwCounterMetric(const TwString& name) : TwMetric(name) {}
    ~TwCounterMetric() override;
};

class TwGaugeMetric : public TwMetric {
public:
    TwGaugeMetric() = default;
    explicit TwGaugeMetric(const TwString& name) : TwMetric(name) {}
    ~TwGaugeMetric() override;
    // Subtracts unless the value would go below zero; then it logs the underflow at error
    // and leaves the value as it is.
    void decr(uint64_t amount);
};

// The text form "path=<name> val=<value>", "null" for no metric.
std::ostream& operator<<(std::ostream& os, const TwMetric* metric);

// An owner of metrics. A concrete provider registers itself at the end of its constructor
// (registerWithManager) and unregisters at the start of its destructor
// (unregisterFromManager): a walk on another thread then never reaches a provider whose
// derived part is not yet built or already torn down.
class TwMetricProvider {
public:
    virtual ~TwMetricProvider();
    // The current metrics, in the provider's own order, as a copy the caller may read while
    // the provider goes on creating metrics. The provider owns them.
    virtual std::vector<TwMetric*> getMetrics() = 0;

protected:
    TwMetricProvider() = default;
    TwMetricProvider(const TwMetricProvider&) = delete;
    TwMetricProvider& operator=(const TwMetricProvider&) = delete;
    void registerWithManager();
    void unregisterFromManager();

private:
    bool m_bRegistered = false;
};

class TwMetricVisitor {
public:
    virtual ~TwMetricVisitor();
    // Called once per metric; the pointer is not kept beyond the call.
    virtual void visit(TwMetric* metric) = 0;
};

class TwMetricManager {
public:
    static TwMetricManager& instance();

    // A provider registered twice is listed twice.
    void registerProvider(TwMetricProvider* provider);
    // Removes the first entry of the provider, if any.
    void unregisterProvider(TwMetricProvider* provider);
    // Every metric of every provider, providers in registration order, under the lock.
    void visitAll(TwMetricVisitor& visitor);

private:
    TwMetricManager() = default;
    ~TwMetricManager() = default;

    std::recursive_mutex m_lock;
    std::vector<TwMetricProvider*> m_providers;
};

// The gauge "gauge:/uptime": whole seconds since the provider was created, recomputed at
// every walk.
class TwUptimeMetricProvider final : public TwMetricProvider {
public:
    // The clock gives whole seconds of UTC wall time since 1970 (the system clock unless a
    // test gives another).
    explicit TwUptimeMetricProvider(std::function<int64_t()> clock = {});
    ~TwUptimeMetricProvider() override;
    std::vector<TwMetric*> getMetrics() override;
    uint32_t getStartTime() const { return m_startTime; }

private:
    std::function<int64_t()> m_clock;
    uint32_t m_startTime;
    TwGaugeMetric m_gauge;
};
