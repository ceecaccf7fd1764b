#include "TwTask.h"

#include <cxxabi.h>

#include <chrono>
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

// How long a worker that ran out of work keeps looking before it sleeps: long enough to
// bridge the gap between tasks that a thread queues one after another, short enough that an
// idle pool costs nothing.
const std::chrono::microseconds kLookForWork(50);

// Tasks whose work takes less than this on average gain nothing from several workers sharing
// the queue (its lock costs more than they do): then one worker runs them, and a watcher looks
// every kWatchInterval whether the work goes on.
const uint64_t kShortTaskNanos = 1000;
const std::chrono::microseconds kWatchInterval(1000);

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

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
// TwTaskQueue

TwTask* TwTaskQueue::first() const {
    for (const auto& entry : m_dueNow)
        if (entry.second.head)
            return entry.second.head;
    return *m_later.begin();
}

void TwTaskQueue::insert(TwTask* task) {
    if (task->m_queuedIn != 0)
        return;
    if (task->m_dueTime.isZero()) {
        // Stamps grow, so the end of the priority's list is the task's place.
        List& list = m_dueNow[task->m_nPriority];
        task->m_queuePrev = list.tail;
        task->m_queueNext = nullptr;
        if (list.tail)
            list.tail->m_queueNext = task;
        else
            list.head = task;
        list.tail = task;
        task->m_queuedIn = 1;
    } else {
        if (!m_later.insert(task).second)
            return;
        task->m_queuedIn = 2;
    }
    ++m_size;
}

void TwTaskQueue::erase(TwTask* task) {
    if (task->m_queuedIn == 1) {
        List& list = m_dueNow[task->m_nPriority];
        if (task->m_queuePrev)
            task->m_queuePrev->m_queueNext = task->m_queueNext;
        else
            list.head = task->m_queueNext;
        if (task->m_queueNext)
            task->m_queueNext->m_queuePrev = task->m_queuePrev;
        else
            list.tail = task->m_queuePrev;
        task->m_queuePrev = task->m_queueNext = nullptr;
    } else if (task->m_queuedIn == 2) {
        m_later.erase(task);
    } else {
        return;
    }
    task->m_queuedIn = 0;
    --m_size;
}

void TwTaskQueue::clear() {
    for (auto& entry : m_dueNow) {
        for (TwTask* t = entry.second.head; t;) {
            TwTask* next = t->m_queueNext;
            t->m_queuePrev = t->m_queueNext = nullptr;
            t->m_queuedIn = 0;
            t = next;
        }
        entry.second = List();
    }
    for (TwTask* t : m_later)
        t->m_queuedIn = 0;
    m_later.clear();
    m_size = 0;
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
    m_queuedCount.fetch_add(1, std::memory_order_relaxed);
    // A worker that is awake and looking for work takes the task; otherwise one sleeper wakes.
    // While the tasks are too short for workers to gain by sharing the queue, a worker that is
    // at work takes it too, and a sleeper is woken only to watch that the work goes on.
    if (m_lookingWorkers == 0 &&
        (!shortTasks() || m_awakeWorkers + m_wakesPending == 0 || (!m_watcherPresent && m_wakesPending == 0)) &&
        claimWake())
        m_wakeCondition.signal();
}

bool TwThreadTaskManager::claimWake() {
    // A sleeper already woken but not yet up counts as awake: no second wake-up for it.
    if (m_sleepingWorkers <= m_wakesPending)
        return false;
    ++m_wakesPending;
    return true;
}

void TwThreadTaskManager::wokeUp() {
    if (m_wakesPending > 0)
        --m_wakesPending;
}

bool TwThreadTaskManager::isPoolThread() const {
    return t_poolManager == this;
}

bool TwThreadTaskManager::shortTasks() const { return m_taskNanos < kShortTaskNanos; }

bool TwThreadTaskManager::firstTaskDue() const {
    if (m_queue.empty())
        return false;
    const TwTask* first = m_queue.first();
    return first->m_dueTime.isZero() || first->m_dueTime <= TwTimeValue::now();
}

void TwThreadTaskManager::runWorker() {
    TW_LOG_DEBUG2(s_log, m_name << " - start worker thread");
    std::unique_lock<TwRecursiveMutex> lk(m_lock);
    t_poolManager = this;
    ++m_awakeWorkers;
    if (m_pThreadInitializer)
        m_pThreadInitializer->initializeThread();
    bool watching = false;
    uint64_t startsSeen = 0;
    for (;;) {
        bool joinIn = false;
        if (watching) {
            // The watcher sees to it that queued work goes on while the tasks are short and
            // another worker runs them: it joins in when no task started for a while (the
            // other may be held up by a long task), and ends its watch when nothing is due.
            m_wakeCondition.waitUntil(std::chrono::system_clock::now() + kWatchInterval);
            wokeUp();
            const bool stalled = m_taskStarts == startsSeen;
            startsSeen = m_taskStarts;
            if (m_bRunning && shortTasks() && !stalled && firstTaskDue())
                continue;
            watching = false;
            m_watcherPresent = false;
            joinIn = stalled;
            // The next sleeper takes the watch over, so that a task that holds this worker up
            // cannot hold the queue up.
            if (joinIn && m_bRunning && firstTaskDue() && claimWake())
                m_wakeCondition.signal();
        }
        bool haveDeadline = false;
        bool ranTask = false;
        bool steppedBack = false;
        TwTimeValue deadline;
        while (!m_queue.empty()) {
            TwTask* first = m_queue.first();
            if (first->m_dueTime.isZero() || first->m_dueTime <= TwTimeValue::now()) {
                // Short tasks: one worker at work and one watcher do best; the others step back.
                if (!joinIn && m_bRunning && shortTasks() && m_awakeWorkers > 1 + (m_watcherPresent ? 1 : 0)) {
                    if (!m_watcherPresent) {
                        m_watcherPresent = true;
                        watching = true;
                        startsSeen = m_taskStarts;
                    } else {
                        steppedBack = true;
                    }
                    break;
                }
                runFirstTask();
                ranTask = true;
                continue;
            }
            deadline = first->m_dueTime;
            haveDeadline = true;
            break;
        }
        if (watching)
            continue;
        if (!m_bRunning)
            break;
        // A worker that has just run out of work looks for more for a moment, unless another
        // one does already (tasks queued one after another by another thread then need no
        // wake-up each); then it sleeps until woken or until the earliest due time. Idle
        // workers never poll.
        if (ranTask && !steppedBack && m_lookingWorkers == 0) {
            spinForWork(lk);
            continue;  // runs what came, and sees a stop that came meanwhile
        }
        ++m_sleepingWorkers;
        --m_awakeWorkers;
        if (haveDeadline)
            m_wakeCondition.waitUntil(deadline.toTimePoint());
        else
            m_wakeCondition.wait();
        wokeUp();
        --m_sleepingWorkers;
        ++m_awakeWorkers;
    }
    --m_awakeWorkers;
    t_poolManager = nullptr;
}

bool TwThreadTaskManager::spinForWork(std::unique_lock<TwRecursiveMutex>& lk) {
    const uint64_t seen = m_queuedCount.load(std::memory_order_relaxed);
    ++m_lookingWorkers;
    lk.unlock();
    const auto until = std::chrono::steady_clock::now() + kLookForWork;
    for (int i = 1; m_queuedCount.load(std::memory_order_relaxed) == seen; ++i) {
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until)
            break;
        cpuRelax();
    }
    lk.lock();
    --m_lookingWorkers;
    // Decided under the lock: a task queued after the look ended but before the lock was
    // taken again woke nobody, and must be found here.
    return m_queuedCount.load(std::memory_order_relaxed) != seen;
}

void TwThreadTaskManager::runFirstTask() {
    TwTask* task = m_queue.first();
    m_queue.erase(task);
    // More work is due while nobody else looks for it: another worker joins in (woken once the
    // lock is free, so that the others need not wait for the wake-up), unless the tasks are
    // too short to gain by it.
    const bool wakeAnother = m_lookingWorkers == 0 && !shortTasks() && !m_queue.empty() &&
                             m_queue.first()->m_dueTime.isZero() && claimWake();
    // Every sixteenth task is timed, to tell short tasks from long ones.
    const bool timed = (m_taskStarts++ & 15) == 0;
    TW_LOG_DEBUG3(s_perfLog, m_name << " - execute task " << className(task));
    TW_LOG_DEBUG2(s_log, m_name << " - execute task " << static_cast<const void*>(task));
    task->m_runState = TwTask::RUNNING;
    task->m_runnerThreadId = callerThreadId();
    bool mayRun = !task->m_pGroup || task->m_pGroup->mayRun(task);
    m_lock.unlock();
    if (wakeAnother)
        m_wakeCondition.signal();
    const auto began = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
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
    const uint64_t took =
        timed ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now() - began)
                                          .count())
              : 0;
    m_lock.lock();
    if (timed) {
        // A running average over the timed tasks; the first one and a long one count at once.
        m_taskNanos = m_taskNanos == UINT64_MAX || took >= m_taskNanos ? took : m_taskNanos - m_taskNanos / 8 + took / 8;
        // Tasks became long while workers stood back: wake one to share the queue again.
        if (!shortTasks() && !m_queue.empty() && claimWake())
            m_wakeCondition.signal();
    }
    task->m_runState = TwTask::IDLE;
    task->m_runnerThreadId = 0;
    // A thread waiting in complete() takes the task over; otherwise it is released here,
    // which may delete it. The task is not touched afterwards.
    if (std::shared_ptr<TwRecursiveCondition> waiter = task->m_completionWaiter) {
        waiter->broadcast();
    } else {
        // A serialized group queues its next task as this one is released: this worker goes
        // back to the queue right after and takes it, so the release wakes no other worker.
        ++m_lookingWorkers;
        task->release();
        --m_lookingWorkers;
    }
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
