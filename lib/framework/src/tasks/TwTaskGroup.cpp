#include "TwTaskGroup.h"

#include <exception>

#include "TwLog.h"
#include "TwPlatformThread.h"
#include "TwTaskMetricManager.h"

TW_LOG_CATEGORY(s_log, "framework.task_manager");
TW_LOG_CATEGORY(s_perfLog, "perf.framework.task_manager");

using Guard = std::lock_guard<TwRecursiveMutex>;

TwTaskGroup::TwTaskGroup(bool ownsTasks, bool serialized, TwThreadTaskManager* manager)
    : m_pTaskManager(manager ? manager : TwThreadTaskManager::instance()),
      m_bOwnsTasks(ownsTasks),
      m_bSerialized(serialized) {
    m_pTaskMetric = TwTaskMetricManager::instance().addTaskGroup(this);
}

TwTaskGroup::~TwTaskGroup() {
    // Stopped or never started, the group may still hold tasks (collected before any start,
    // or a running one left by cancelAll(true)): no task may outlive its group's link, and a
    // caller waiting for one must wake.
    {
        Guard lk(m_pTaskManager->getLock());
        m_bStarted = false;
    }
    withdrawAll();
    TwTaskMetricManager::instance().removeTaskGroup(this);
}

void TwTaskGroup::schedule(TwTask* task) {
    Guard lk(m_pTaskManager->getLock());
    m_pending.countUp();
    task->m_groupSequence = m_nextSequence++;
    m_tasks.insert(task);
    task->m_pGroup = this;
    if (m_tasks.size() % 1000 == 0)
        TW_LOG_DEBUG1(s_log, "Number of tasks pending=" << m_tasks.size());
    if (m_bStarted && (!m_bSerialized || m_tasks.size() < 2 || m_pTaskManager->getThreadCount() == 1))
        task->schedule();
}

void TwTaskGroup::start() {
    Guard lk(m_pTaskManager->getLock());
    if (m_bStarted)
        return;
    m_bStarted = true;
    if (m_bSerialized) {
        if (!m_tasks.empty())
            (*m_tasks.begin())->schedule();
    } else {
        for (TwTask* task : m_tasks)
            task->schedule();
    }
}

void TwTaskGroup::stop() {
    {
        Guard lk(m_pTaskManager->getLock());
        if (!m_bStarted)
            return;
        m_bStarted = false;
    }
    withdrawAll();
}

void TwTaskGroup::withdrawAll() {
    std::unique_lock<TwRecursiveMutex> lk(m_pTaskManager->getLock());
    m_bStopping = true;
    std::vector<TwTask*> tasks(m_tasks.begin(), m_tasks.end());
    // Unlocked: a withdrawal may wait for a running task. Each release reaches removeTask,
    // which keeps the task for the deletion below.
    lk.unlock();
    for (TwTask* task : tasks)
        task->complete();
    lk.lock();
    // Tasks scheduled while the lock was free never reached the manager (the group is not
    // started): withdraw them as well. What stays is a task that runs on this very thread.
    std::vector<TwTask*> late;
    for (TwTask* task : m_tasks)
        if (task->m_runState != TwTask::RUNNING)
            late.push_back(task);
    for (TwTask* task : late)
        task->complete();
    std::vector<TwTask*> withdrawn;
    withdrawn.swap(m_withdrawn);
    for (TwTask* task : withdrawn)
        delete task;
    m_bStopping = false;
}

void TwTaskGroup::cancelAll(bool alsoStop) {
    Guard lk(m_pTaskManager->getLock());
    std::vector<TwTask*> tasks(m_tasks.begin(), m_tasks.end());
    // The lock is held throughout and none of these withdrawals waits, so no worker can
    // take a task that the loop is about to reach.
    for (TwTask* task : tasks)
        if (task->m_runState != TwTask::RUNNING)
            task->complete();
    if (alsoStop)
        m_bStarted = false;
}

bool TwTaskGroup::removeTask(TwTask* task) {
    Guard lk(m_pTaskManager->getLock());
    m_pending.countDown();
    task->m_pGroup = nullptr;
    m_tasks.erase(task);
    if (m_bStopping) {
        if (m_bOwnsTasks)
            m_withdrawn.push_back(task);
        return false;
    }
    if (m_bStarted && m_bSerialized && !m_tasks.empty())
        (*m_tasks.begin())->schedule();
    bool owns = m_bOwnsTasks;
    if (m_bDeleteWhenEmpty && m_tasks.empty())
        delete this;  // the lock belongs to the manager, so holding it here is fine
    return owns;
}

bool TwTaskGroup::mayRun(TwTask* task) {
    Guard lk(m_pTaskManager->getLock());
    if (m_pTaskMetric)
        m_pTaskMetric->addWaitTime(TwTimeValue::now() - task->getCreationTime());
    return !m_bStopping;
}

int TwTaskGroup::execute(TwInvokeTaskBase* task, int32_t flags) {
    if ((flags & EXEC_INLINE_ON_POOL) && m_pTaskManager->isPoolThread()) {
        try {
            task->execute();
        } catch (const TwException& e) {
            TW_LOG_CRITICAL(s_log, "Unhandled Exception: " << e.getClassName() << ": " << e.getMessage());
        } catch (...) {
            TW_LOG_CRITICAL(s_log, "Unhandled Exception (not an TwException)");
        }
        delete task;
        return 0;
    }
    if (flags & EXEC_WAIT) {
        TwCountdown done(1);
        task->m_pCountdown = &done;
        schedule(task);
        done.wait();
        return 0;
    }
    schedule(task);
    return 0;
}

int TwTaskGroup::execute(std::function<void()> call, int32_t flags, const TwTimeValue& delay, int32_t priority) {
    return execute(new TwInvoke0Task(this, std::move(call), delay, priority), flags);
}

void TwTaskGroup::waitForAllTasks() {
    TW_LOG_DEBUG3(s_perfLog, "waitForAllTasks");
    if (isStarted())
        m_pending.wait();
}

uint32_t TwTaskGroup::getPendingCount() {
    Guard lk(m_pTaskManager->getLock());
    return static_cast<uint32_t>(m_tasks.size());
}

bool TwTaskGroup::isStarted() {
    Guard lk(m_pTaskManager->getLock());
    return m_bStarted;
}

bool TwTaskGroup::isCallerInTask() {
    Guard lk(m_pTaskManager->getLock());
    const int64_t caller = TwPlatform::currentThreadId();
    for (const TwTask* task : m_tasks)
        if (task->m_runState == TwTask::RUNNING && task->m_runnerThreadId == caller)
            return true;
    return false;
}

void TwTaskGroup::setName(const TwString& name) {
    Guard lk(m_pTaskManager->getLock());
    if (m_pTaskMetric)
        m_pTaskMetric->setName(name);
    m_name = name;
}

void TwTaskGroup::release() {
    Guard lk(m_pTaskManager->getLock());
    m_bDeleteWhenEmpty = true;
    if (m_tasks.empty())
        delete this;
}

// ---------------------------------------------------------------------------------------------
// TwInvokeTaskBase

TwInvokeTaskBase::TwInvokeTaskBase(TwTaskGroup* group, const TwTimeValue& delay, int32_t priority)
    : TwTask(priority, group->getTaskManager(), delay) {}

TwInvokeTaskBase::~TwInvokeTaskBase() = default;

void TwInvokeTaskBase::countDownAttached() {
    // Detached first: once counted down, the waiting caller may destroy the latch.
    if (TwCountdown* countdown = m_pCountdown) {
        m_pCountdown = nullptr;
        countdown->countDown();
    }
}

void TwInvokeTaskBase::execute() {
    struct CountDownOnExit {
        TwInvokeTaskBase* task;
        ~CountDownOnExit() { task->countDownAttached(); }
    } countDownOnExit{this};
    invoke();
}

void TwInvokeTaskBase::release() {
    // Withdrawn before it ran: the synchronous caller must not wait for ever.
    countDownAttached();
    TwTask::release();
}
