#pragma once
// The process-wide registry that task groups report to. Every group asks it for a task metric
// when it is created and withdraws when it is destroyed; this registry keeps no statistics and
// hands out no task metric, so groups never report.
#include <map>
#include <mutex>

#include "TwConfigListener.h"
#include "TwString.h"
#include "TwTimeValue.h"

class TwTaskGroup;

// What a task group reports to when it holds one: its name and the waiting time of each task
// it starts (from queueing to start).
class TwTaskMetric {
public:
    virtual ~TwTaskMetric();
    virtual void setName(const TwString& name) = 0;
    virtual void addWaitTime(const TwTimeValue& waitTime) = 0;
};

// Registered with the configuration manager as "TwTaskMetricManager".
class TwTaskMetricManager : public TwConfigListener {
public:
    static TwTaskMetricManager& instance();

    // Reads nothing: the registry has nothing to configure.
    void configure(TwConfigElement* root) override;

    // No task metric (null) for every group.
    TwTaskMetric* addTaskGroup(TwTaskGroup* group);
    // Looks the group's manager up in the (always empty) table; no effect.
    void removeTaskGroup(TwTaskGroup* group);

private:
    TwTaskMetricManager();
    ~TwTaskMetricManager() override;

    std::map<TwString, TwTaskMetric*> m_table;
    std::mutex m_lock;
};
