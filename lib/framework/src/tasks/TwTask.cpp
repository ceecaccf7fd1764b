#include "TwTask.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "TwConfigElement.h"
#include "TwLog.h"
#include "TwPlatformProcessors.h"
#include "TwPlatformStackTrace.h"
#include "TwPlatformThread.h"
#include "TwPlatformThreadStart.h"
#include "TwTaskGroup.h"

TW_LOG_CATEGORY(s_log, "framework.task_manager");
TW_LOG_CATEGORY(s_perfLog, "perf.framework.task_manager");

namespace {

const size_t kWorkerStackSize = 256000;

// The manager whose worker the calling thread is, if any.
thread_local const TwThreadTaskManager* t_poolManager = nullptr;

int64_t callerThreadId() {
    thread_local int64_t id = TwPlatform::currentThreadId();
    return id;
}

// The process-wide count of live worker threads of all thread task managers.
std::mutex s_workerCountLock;
int s_workerCount = 0;

std::string className(const TwTask* task) {
    const char* mangled = typeid(*task).name();
    int status = 0;
    char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string result = (status == 0 && name) ? name : mangled;
    std::free(name);
    return result;
}

bool runsBefore(const TwTask* a, const TwTask* b, uint64_t seqA, uint64_t seqB) {
    const TwTimeValue& da = a->getDueTime();
    const TwTimeValue& db = b->getDueTime();
    if (da != db)
        return da < db;
    if (a->getPriority() != b->getPriority())
        return a->getPriority() > b->getPriority();
    return seqA < seqB;
}

}  // namespace

bool TwTaskManagerOrder::operator()(const TwTask* a, const TwTask* b) const {
    return runsBefore(a, b, a->m_managerSequence, b->m_managerSequence);
}

bool TwTaskGroupOrder::operator()(const TwTask* a, const TwTask* b) const {
    return runsBefore(a, b, a->m_groupSequence, b->m_groupSequence);
}

// ---------------------------------------------------------------------------------------------
// TwTask

TwTask::TwTask(int32_t priority, TwTaskManager* manager, const TwTimeValue& delay)
    : m_pManager(manager ? manager : TwThreadTaskManager::instance()),
      m_nPriority(priority),
      m_creationTime(TwTimeValue::now()) {
    if (!delay.isZero())
        m_dueTime = m_creationTime + delay;
}

TwTask::~TwTask() {
    complete();
}

void TwTask::complete() {
    std::unique_lock<TwRecursiveMutex> lk(m_pManager->getLock());
    for (;;) {
        if (m_runState != IDLE)
            m_pManager->cancel(this);
        if (m_runState != RUNNING)
            break;
        if (m_runnerThreadId == callerThreadId()) {
            // Withdrawn from inside its own execute: waiting would wait for itself, and
            // releasing here would let the group delete a task that is still running.
            return;
        }
        // Wait until the worker has finished the task; a spurious wake-up or a re-run task
        // sends us round again. One waiter serves every thread that waits for this task.
        std::shared_ptr<TwRecursiveCondition> waiter = m_completionWaiter;
        if (!waiter) {
            waiter = std::make_shared<TwRecursiveCondition>(m_pManager->getLock());
            m_completionWaiter = waiter;
        }
        while (m_runState == RUNNING)
            waiter->wait();
        // Cleared so that the task, when it runs again, is released by its worker.
        if (m_completionWaiter == waiter)
            m_completionWaiter.reset();
    }
    m_runState = IDLE;
    m_runnerThreadId = 0;
    release();
}

void TwTask::release() {
    if (TwTaskGroup* group = m_pGroup) {
        if (group->removeTask(this))
            delete this;
    }
}

void TwTask::schedule() {
    std::lock_guard<TwRecursiveMutex> lk(m_pManager->getLock());
    if (m_runState == IDLE) {
        m_runState = QUEUED;
        m_pManager->schedule(this);
    }
}

void TwTask::setDueTime(const TwTimeValue& dueTime) {
    std::lock_guard<TwRecursiveMutex> lk(m_pManager->getLock());
    if (m_runState == IDLE)
        m_dueTime = dueTime;
}

int32_t TwTask::getRunState() const {
    std::lock_guard<TwRecursiveMutex> lk(m_pManager->getLock());
    return m_runState;
}

TwTaskThreadInitializer::~TwTaskThreadInitializer() = default;

// ---------------------------------------------------------------------------------------------
// TwTaskManager

TwTaskManager::TwTaskManager(const TwString& name) : TwLifecycleListener(name), m_name(name) {}

TwTaskManager::~TwTaskManager() = default;

void TwTaskManager::cancel(TwTask* task) {
    TW_LOG_DEBUG2(s_log, m_name << " - cancel task " << static_cast<const void*>(task));
    std::lock_guard<TwRecursiveMutex> lk(m_lock);
    m_queue.erase(task);
}

size_t TwTaskManager::getQueueSize() {
    std::lock_guard<TwRecursiveMutex> lk(m_lock);
    return m_queue.size();
}

// ---------------------------------------------------------------------------------------------
// TwThreadTaskManager

TwThreadTaskManager::TwThreadTaskManager(const TwString& name, bool registerForConfiguration,
                                         TwTaskThreadInitializer* initializer)
    : TwTaskManager(name),
      TwConfigListener(name, registerForConfiguration),
      m_bConfigured(true),
      m_pThreadInitializer(initializer),
      m_wakeCondition(m_lock) {
    int n = TwPlatform::onlineProcessorCount() + 1;
    m_cThreads = n < 3 ? 3 : n;
}

TwThreadTaskManager::TwThreadTaskManager(DefaultInstance)
    : TwTaskManager(u"TwThreadTaskManager"),
      TwConfigListener(u"TwThreadTaskManager", true),
      m_bConfigured(false),
      m_wakeCondition(m_lock) {
    m_cThreads = TwPlatform::onlineProcessorCount() + 1;
    addRule(optionalElement(u"task_manager", attributeValue(u"num_threads", TwAttrValueValidator::KIND_INT, 0,
                                                            TwAttrValueValidator::GREATER_THAN)));
}

TwThreadTaskManager::~TwThreadTaskManager() {
    bool running;
    {
        std::lock_guard<TwRecursiveMutex> lk(m_lock);
        running = m_bRunning;
    }
    if (running) {
        TW_LOG_INFO(s_log, m_name << " - destroyed while running; stopping the workers first");
        stop();
    }
    TW_LOG_DEBUG2(s_log, m_name << " - destroyed");
    m_pThreadInitializer.reset();
    m_workers.clear();
    m_queue.clear();
}

TwThreadTaskManager* TwThreadTaskManager::instance() {
    static TwThreadTaskManager s_instance{DefaultInstance()};
    return &s_instance;
}

void TwThreadTaskManager::schedule(TwTask* task) {
    TW_LOG_DEBUG2(s_log, m_name << " - schedule task: " << static_cast<const void*>(task));
    std::lock_guard<TwRecursiveMutex> lk(m_lock);
    task->m_managerSequence = m_nextSequence++;
    m_queue.insert(task);
    m_wakeCondition.signal();
}

bool TwThreadTaskManager::isPoolThread() const {
    return t_poolManager == this;
}

void TwThreadTaskManager::runWorker() {
    TW_LOG_DEBUG2(s_log, m_name << " - start worker thread");
    std::unique_lock<TwRecursiveMutex> lk(m_lock);
    t_poolManager = this;
    if (m_pThreadInitializer)
        m_pThreadInitializer->initializeThread();
    for (;;) {
        bool haveDeadline = false;
        TwTimeValue deadline;
        while (!m_queue.empty()) {
            TwTask* first = *m_queue.begin();
            if (first->m_dueTime.isZero() || first->m_dueTime <= TwTimeValue::now()) {
                runFirstTask();
                continue;
            }
            deadline = first->m_dueTime;
            haveDeadline = true;
            break;
        }
        if (!m_bRunning)
            break;
        // Idle workers sleep until woken or until the earliest due time; they never poll.
        if (haveDeadline)
            m_wakeCondition.waitUntil(deadline.toTimePoint());
        else
            m_wakeCondition.wait();
    }
    t_poolManager = nullptr;
}

void TwThreadTaskManager::runFirstTask() {
    TwTask* task = *m_queue.begin();
    m_queue.erase(m_queue.begin());
    TW_LOG_DEBUG3(s_perfLog, m_name << " - execute task " << className(task));
    TW_LOG_DEBUG2(s_log, m_name << " - execute task " << static_cast<const void*>(task));
    task->m_runState = TwTask::RUNNING;
    task->m_runnerThreadId = callerThreadId();
    bool mayRun = !task->m_pGroup || task->m_pGroup->mayRun(task);
    m_lock.unlock();
    if (mayRun) {
        try {
            task->execute();
        } catch (const TwException& e) {
            TW_LOG_CRITICAL(s_log, "Unhandled Exception: " << e.getClassName() << ": " << e.getMessage());
        } catch (const std::exception& e) {
            TW_LOG_CRITICAL(s_log, "Unhandled Exception (STL) " << e.what());
        } catch (...) {
            TW_LOG_CRITICAL(s_log, "Unhandled Exception (not an TwException)");
        }
    }
    m_lock.lock();
    task->m_runState = TwTask::IDLE;
    task->m_runnerThreadId = 0;
    // A thread waiting in complete() takes the task over; otherwise it is released here,
    // which may delete it. The task is not touched afterwards.
    if (std::shared_ptr<TwRecursiveCondition> waiter = task->m_completionWaiter)
        waiter->broadcast();
    else
        task->release();
}

void TwThreadTaskManager::start() {
    TW_LOG_DEBUG2(s_perfLog, "start task manager " << m_name);
    std::lock_guard<TwRecursiveMutex> lk(m_lock);
    TW_LOG_DEBUG2(s_log, m_name << " - start");
    if (m_bRunning)
        return;
    m_bRunning = true;
    for (int32_t i = 0; i < m_cThreads; ++i) {
        TwPlatform::ThreadHandle handle = 0;
        int rc = TwPlatform::startThread([this] { runWorker(); }, kWorkerStackSize, m_nThreadPriority,
                                         toUtf8(m_name).substr(0, 100), handle);
        if (rc != 0) {
            TW_LOG_INFO(s_log, "Task Manager Name" << m_name << " spawn return value = " << rc << " i: " << i
                                                   << " m_cThreads size:" << m_cThreads);
            TW_LOG_INFO(s_log, "Stack Trace:" << TwPlatform::stackTrace());
            TW_THROW(s_log, TwSysException(rc));
        }
        {
            std::lock_guard<std::mutex> count(s_workerCountLock);
            ++s_workerCount;
            TW_LOG_DEBUG1(s_log, "Thread count incremented, now at: " << s_workerCount);
        }
        m_workers[handle] = 0;
    }
}

void TwThreadTaskManager::stop() {
    std::unique_lock<TwRecursiveMutex> lk(m_lock);
    TW_LOG_DEBUG2(s_log, m_name << " - stop");
    if (!m_bRunning)
        return;
    m_bRunning = false;
    m_wakeCondition.broadcast();
    std::map<uint64_t, int64_t> workers = m_workers;
    lk.unlock();
    for (const auto& worker : workers) {
        // A worker that stops its own manager does not wait for itself.
        (void)TwPlatform::joinThread(worker.first);
        std::lock_guard<std::mutex> count(s_workerCountLock);
        --s_workerCount;
        TW_LOG_DEBUG1(s_log, "Thread count decremented, now at: " << s_workerCount);
    }
    lk.lock();
    for (const auto& worker : workers)
        m_workers.erase(worker.first);
}

void TwThreadTaskManager::configure(TwConfigElement* root) {
    std::lock_guard<TwRecursiveMutex> lk(m_lock);
    if (m_bConfigured || !root)
        return;
    TwConfigElementPtr element;
    root->getChild(element, u"task_manager", false);
    if (!element)
        return;
    // Read whole before anything changes: a missing num_threads leaves the manager as it was.
    const int32_t threads = element->getInt(u"num_threads", true, 0);
    const int32_t remote = element->getInt(u"remote_volume_threads", false, 0);
    const int32_t search = element->getInt(u"search_volume_threads", false, 0);
    m_cThreads = threads;
    TW_LOG_DEBUG2(s_log, "Configure: num_threads = " << m_cThreads);
    m_cRemoteVolumeThreads = remote;
    m_cSearchVolumeThreads = search;
    TW_LOG_DEBUG2(s_log, "Configure: remote_volume_threads = " << m_cRemoteVolumeThreads);
    m_bConfigured = true;
}

bool TwThreadTaskManager::isConfigured() {
    std::lock_guard<TwRecursiveMutex> lk(m_lock);
    return m_bConfigured;
}

void TwThreadTaskManager::setNumThreads(int32_t count) {
    std::lock_guard<TwRecursiveMutex> lk(m_lock);
    m_cThreads = count;
}

int32_t TwThreadTaskManager::getThreadCount() {
    std::lock_guard<TwRecursiveMutex> lk(m_lock);
    return m_cThreads;
}

int32_t TwThreadTaskManager::getNumThreads() {
    std::lock_guard<TwRecursiveMutex> lk(m_lock);
    return m_cRemoteVolumeThreads != 0 ? m_cRemoteVolumeThreads : m_cThreads;
}

int32_t TwThreadTaskManager::getSearchThreads() {
    std::lock_guard<TwRecursiveMutex> lk(m_lock);
    return m_cSearchVolumeThreads != 0 ? m_cSearchVolumeThreads : 20;
}

size_t TwThreadTaskManager::getWorkerCount() {
    std::lock_guard<TwRecursiveMutex> lk(m_lock);
    return m_workers.size();
}
