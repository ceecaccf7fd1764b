#include "TwTaskMetricManager.h"

#include "TwTaskGroup.h"

TwTaskMetric::~TwTaskMetric() = default;

TwTaskMetricManager::TwTaskMetricManager() : TwConfigListener(u"TwTaskMetricManager", true) {}

TwTaskMetricManager::~TwTaskMetricManager() = default;

void TwTaskMetricManager::configure(TwConfigElement*) {}

TwTaskMetricManager& TwTaskMetricManager::instance() {
    static TwTaskMetricManager s_instance;
    return s_instance;
}

TwTaskMetric* TwTaskMetricManager::addTaskGroup(TwTaskGroup*) {
    return nullptr;
}

void TwTaskMetricManager::removeTaskGroup(TwTaskGroup* group) {
    std::lock_guard<std::mutex> lk(m_lock);
    if (m_table.empty() || !group || !group->getTaskManager())
        return;
    const TwString& name = group->getTaskManager()->getName();
    if (!name.empty())
        (void)m_table.find(name);
}
