#pragma once
// Tasks and the managers that run them.
//
// A task is a small object whose execute() a task manager runs on one of its worker threads,
// at once or at a due time. Tasks run in order of due time (the zero time first), then of
// priority (larger first), then of arrival. A thread task manager is a named pool of worker
// threads; TwThreadTaskManager::instance() is the process-wide default pool.
//
// One recursive lock per manager guards its queue and, for every task on it, the task's run
// state, runner, completion waiter and group link, as well as every task group on the manager.
//
// Waking workers (TwThreadTaskManager): a queued task wakes one sleeping worker unless a worker
// is awake and looking for work (a worker that ran out of work looks for about 50 us before it
// sleeps). Every sixteenth task's work is timed; while the tasks' average work is below 1 us,
// workers would only queue up on the lock, so one worker runs them and one more stays awake as
// a watcher: when no task started for 1 ms while tasks are due (the first worker may be held up
// by a long task), the watcher joins in and another sleeper takes the watch over. Longer tasks
// wake a further sleeper whenever more work is due. Idle workers sleep without polling.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "TwConfigListener.h"
#include "TwLifecycle.h"
#include "TwRecursiveMutex.h"
#include "TwString.h"
#include "TwTimeValue.h"

class TwTask;
class TwTaskGroup;
class TwTaskManager;
class TwThreadTaskManager;

// The run order of tasks: due time, then priority (larger first), then the sequence stamp.
struct TwTaskManagerOrder {
    bool operator()(const TwTask* a, const TwTask* b) const;
};
struct TwTaskGroupOrder {
    bool operator()(const TwTask* a, const TwTask* b) const;
};

// A manager's queue in run order. Tasks due at once precede every delayed task and, among
// themselves, run by priority and then first come, first served: they wait in one list per
// priority, linked through the tasks themselves, so that queueing and taking them costs no
// allocation. Delayed tasks wait in an ordered tree. Guarded by the manager's lock.
class TwTaskQueue {
public:
    TwTaskQueue() = default;
    TwTaskQueue(const TwTaskQueue&) = delete;
    TwTaskQueue& operator=(const TwTaskQueue&) = delete;

    bool empty() const { return m_size == 0; }
    size_t size() const { return m_size; }
    // The next task to run; the queue must not be empty.
    TwTask* first() const;
    void insert(TwTask* task);
    // Removes the task when it is queued here.
    void erase(TwTask* task);
    // Drops every entry without touching the tasks' other state.
    void clear();

private:
    struct List {
        TwTask* head = nullptr;
        TwTask* tail = nullptr;
    };
    std::map<int32_t, List, std::greater<int32_t>> m_dueNow;  // by priority, larger first
    std::set<TwTask*, TwTaskManagerOrder> m_later;
    size_t m_size = 0;
};

class TwTask {
public:
    enum RunState : int32_t { IDLE = 0, QUEUED = 1, RUNNING = 2 };

    // A null manager means the default thread task manager. A zero delay makes the task due
    // at once; any other delay makes it due that long after its creation.
    explicit TwTask(int32_t priority = 0, TwTaskManager* manager = nullptr,
                    const TwTimeValue& delay = TwTimeValue::zero());
    // Withdraws the task first (a queued task leaves the queue, a running one is waited for).
    virtual ~TwTask();
    TwTask(const TwTask&) = delete;
    TwTask& operator=(const TwTask&) = delete;

    // Withdraws the task from its manager, waiting while it runs on another thread, then
    // releases it. Called on the thread that runs the task (from inside execute), it neither
    // waits nor releases: the worker finishes the task when execute returns.
    virtual void complete();
    // The work, run on a worker thread without the manager's lock held.
    virtual void execute() = 0;
    // Called after the task ran or was withdrawn: a task in a group leaves the group, and is
    // deleted when the group owns its tasks. Any other task belongs to its creator.
    virtual void release();

    // Hands an idle task to its manager; a queued or running task is left as it is.
    void schedule();
    // Replaces the due time with an absolute time; only while the task is idle.
    void setDueTime(const TwTimeValue& dueTime);
    const TwTimeValue& getDueTime() const { return m_dueTime; }
    const TwTimeValue& getCreationTime() const { return m_creationTime; }
    int32_t getPriority() const { return m_nPriority; }
    uint64_t getManagerSequence() const { return m_managerSequence; }
    uint64_t getGroupSequence() const { return m_groupSequence; }
    TwTaskManager* getManager() const { return m_pManager; }
    // The run state, read under the manager's lock.
    int32_t getRunState() const;

private:
    friend class TwTaskManager;
    friend class TwThreadTaskManager;
    friend class TwTaskGroup;
    friend struct TwTaskManagerOrder;
    friend struct TwTaskGroupOrder;
    friend class TwTaskQueue;

    TwTaskManager* m_pManager;
    TwTaskGroup* m_pGroup = nullptr;
    int32_t m_nPriority;
    TwTimeValue m_dueTime;
    TwTimeValue m_creationTime;
    int32_t m_runState = IDLE;
    int64_t m_runnerThreadId = 0;
    std::shared_ptr<TwRecursiveCondition> m_completionWaiter;
    uint64_t m_managerSequence = 0;
    uint64_t m_groupSequence = 0;
    // The manager's queue: where the task waits (0 nowhere, 1 a list of tasks due at once,
    // 2 the tree of delayed tasks) and its neighbours in that list.
    int8_t m_queuedIn = 0;
    TwTask* m_queuePrev = nullptr;
    TwTask* m_queueNext = nullptr;
};

// A hook that every worker thread of its manager runs once, with the manager's lock held,
// before the thread runs its first task.
class TwTaskThreadInitializer {
public:
    virtual ~TwTaskThreadInitializer();
    virtual void initializeThread() = 0;
};

// The abstract manager: a named, ordered task queue under one recursive lock. It is a
// lifecycle component under its own name; its lifecycle operations do nothing here.
class TwTaskManager : public TwLifecycleListener {
public:
    explicit TwTaskManager(const TwString& name);
    ~TwTaskManager() override;
    TwTaskManager(const TwTaskManager&) = delete;
    TwTaskManager& operator=(const TwTaskManager&) = delete;

    void initialize() override {}
    void start() override {}
    void stop() override {}
    void cleanup() override {}
    // True when the calling thread is one of this manager's workers.
    virtual bool isPoolThread() const { return false; }
    // Stamps and queues a task; TwTask::schedule marks it queued first.
    virtual void schedule(TwTask* task) = 0;

    // Removes a task from the queue when it is there.
    void cancel(TwTask* task);
    const TwString& getName() const { return m_name; }
    TwRecursiveMutex& getLock() { return m_lock; }
    // The number of queued tasks, under the lock.
    size_t getQueueSize();

protected:
    TwTaskQueue m_queue;
    TwRecursiveMutex m_lock;
    int32_t m_cThreads = 1;
    TwString m_name;
    uint64_t m_nextSequence = 1;
};

// A named pool of worker threads that run the manager's tasks in order.
//
// The default instance reads the element `task_manager` of the configuration root once:
//     <task_manager num_threads="4" remote_volume_threads="2" search_volume_threads="6"/>
// The element may be absent; when present, its `num_threads` is required and above 0.
class TwThreadTaskManager : public TwTaskManager, public TwConfigListener {
public:
    // Both bases have a name; they agree.
    using TwTaskManager::getName;

    // A named pool of (online processors + 1, at least 3) workers; the configuration element
    // never applies to it, though it registers as a configuration listener when asked. The
    // manager takes ownership of the initializer.
    explicit TwThreadTaskManager(const TwString& name, bool registerForConfiguration = false,
                                 TwTaskThreadInitializer* initializer = nullptr);
    // Stops the workers when the owner has not (a worker must not outlive its manager); the
    // queued tasks are dropped without running or deleting them.
    ~TwThreadTaskManager() override;

    // The process-wide default pool "TwThreadTaskManager" (online processors + 1 workers
    // unless `task_manager` says otherwise), created on first use.
    static TwThreadTaskManager* instance();

    void initialize() override {}
    // Spawns the workers; on a running manager it only logs.
    void start() override;
    // Ends and joins the workers after they ran every task due at that moment; later tasks
    // stay queued for the next start. The caller must not hold the manager's lock.
    void stop() override;
    void cleanup() override {}
    bool isPoolThread() const override;
    void schedule(TwTask* task) override;

    // Applies the child `task_manager` of the configuration root once; without the element
    // nothing changes and a later configuration may still apply. A missing `num_threads`
    // fails with the element's exception and leaves the manager unconfigured.
    void configure(TwConfigElement* root) override;
    bool isConfigured();

    // Takes effect at the next start.
    void setNumThreads(int32_t count);
    int32_t getThreadCount();
    // The remote-volume thread count when configured, else the worker count.
    int32_t getNumThreads();
    // The search thread count when configured, else 20.
    int32_t getSearchThreads();
    // Live workers, under the lock.
    size_t getWorkerCount();

protected:
    using TwTaskManager::m_name;

private:
    struct DefaultInstance {};
    explicit TwThreadTaskManager(DefaultInstance);
    void runWorker();
    // Runs the first queued task; called and returns with the lock held once.
    void runFirstTask();
    // With the lock released, looks for new work for a short while before the worker sleeps;
    // true when a task was queued meanwhile.
    bool spinForWork(std::unique_lock<TwRecursiveMutex>& lk);
    // The timed tasks' average work is too short for workers to gain by sharing the queue.
    bool shortTasks() const;
    bool firstTaskDue() const;
    // Under the lock: true when a sleeper is to be woken (the caller signals), false when every
    // sleeper has a wake-up on its way already. wokeUp() counts one off after a wait.
    bool claimWake();
    void wokeUp();

    bool m_bRunning = false;
    bool m_bConfigured = false;
    int32_t m_nThreadPriority = 0;
    int32_t m_cRemoteVolumeThreads = 0;
    int32_t m_cSearchVolumeThreads = 0;
    std::map<uint64_t, int64_t> m_workers;  // thread handle -> kernel thread id
    std::unique_ptr<TwTaskThreadInitializer> m_pThreadInitializer;
    TwRecursiveCondition m_wakeCondition;
    // Workers waiting on the condition, and workers awake without a task that look for one
    // (both under the lock): a new task wakes a sleeper only when nobody is looking already.
    int32_t m_sleepingWorkers = 0;
    int32_t m_lookingWorkers = 0;
    // Workers not sleeping (at work, looking or watching), under the lock.
    int32_t m_awakeWorkers = 0;
    // While the tasks are short, one worker runs them and one watcher, awake, sees to it that
    // they keep starting (another worker may be held up by a long one). Under the lock.
    bool m_watcherPresent = false;
    int32_t m_wakesPending = 0;
    uint64_t m_taskStarts = 0;
    uint64_t m_taskNanos = UINT64_MAX;  // average work of the timed tasks; long until one is timed
    // Counts queued tasks; looking workers watch it without the lock.
    std::atomic<uint64_t> m_queuedCount{0};
};
