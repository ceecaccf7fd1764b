#pragma once
// Task groups, bound-call tasks and synchronous execution.
//
// A task group hands the tasks scheduled into it to one thread task manager as a unit: a
// serialized group one at a time in order, a parallel group all at once. A group is created
// stopped: start() releases its tasks, stop() withdraws them. A group that owns its tasks
// deletes each one after it ran or was withdrawn. All of a group's state is guarded by its
// manager's recursive lock.
//
// Bound-call tasks turn a call into a task; a group's execute() creates them and runs them
// inline, schedules them, or schedules them and waits until they ran.
#include <cstdint>
#include <functional>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "TwCountdown.h"
#include "TwTask.h"

class TwInvokeTaskBase;
class TwTaskMetric;

class TwTaskGroup {
public:
    // execute() flags: run inline when called on a worker of the group's manager; schedule
    // and wait until the task has run. 0 schedules only.
    enum ExecuteFlags : int32_t { EXEC_INLINE_ON_POOL = 1, EXEC_WAIT = 2 };

    // A null manager means the default thread task manager.
    TwTaskGroup(bool ownsTasks, bool serialized, TwThreadTaskManager* manager = nullptr);
    // Stops a started group; the tasks of a group that was never started are dropped from it
    // (not deleted), and a caller waiting for one of them is released.
    ~TwTaskGroup();
    TwTaskGroup(const TwTaskGroup&) = delete;
    TwTaskGroup& operator=(const TwTaskGroup&) = delete;

    // Adds the task (created on this group's manager, in no other group) and hands it to the
    // manager when the group is started and its mode allows.
    void schedule(TwTask* task);
    // Starts handing tasks to the manager.
    void start();
    // Withdraws every task, waiting for a running one; an owning group deletes them. The
    // group can be started again.
    void stop();
    // Withdraws every task that is not running; with alsoStop the group is then stopped.
    void cancelAll(bool alsoStop);

    // Runs a bound-call task by the flags. Returns 0. Run inline, the task is deleted
    // afterwards; scheduled, it is the group's like any other task.
    int execute(TwInvokeTaskBase* task, int32_t flags);
    // A bound call (a binder or any callable without arguments).
    int execute(std::function<void()> call, int32_t flags = 0, const TwTimeValue& delay = TwTimeValue::zero(),
                int32_t priority = 0);
    // A plain function and 1 to 4 arguments, held by value in the task.
    template <class R, class P1, class A1>
    int execute(R (*f)(P1), A1&& a1, int32_t flags = 0, const TwTimeValue& delay = TwTimeValue::zero(),
                int32_t priority = 0);
    template <class R, class P1, class P2, class A1, class A2>
    int execute(R (*f)(P1, P2), A1&& a1, A2&& a2, int32_t flags = 0, const TwTimeValue& delay = TwTimeValue::zero(),
                int32_t priority = 0);
    template <class R, class P1, class P2, class P3, class A1, class A2, class A3>
    int execute(R (*f)(P1, P2, P3), A1&& a1, A2&& a2, A3&& a3, int32_t flags = 0,
                const TwTimeValue& delay = TwTimeValue::zero(), int32_t priority = 0);
    template <class R, class P1, class P2, class P3, class P4, class A1, class A2, class A3, class A4>
    int execute(R (*f)(P1, P2, P3, P4), A1&& a1, A2&& a2, A3&& a3, A4&& a4, int32_t flags = 0,
                const TwTimeValue& delay = TwTimeValue::zero(), int32_t priority = 0);

    // Blocks, outside the lock, until every task scheduled into the started group has left
    // it; returns at once when the group is not started.
    void waitForAllTasks();
    uint32_t getPendingCount();
    TwThreadTaskManager* getTaskManager() const { return m_pTaskManager; }
    // True when the group deletes each task after it ran or was withdrawn.
    bool ownsTasks() const { return m_bOwnsTasks; }
    bool isStarted();
    // True when the calling thread is running one of this group's tasks (so that waiting for
    // the group would wait for the caller itself).
    bool isCallerInTask();
    void setName(const TwString& name);
    const TwString& getName() const { return m_name; }
    // The owner gives the group up: it deletes itself now when empty, else when its last
    // task leaves.
    void release();

    // Called by TwTask::release under the lock: drops the task; true when the caller must
    // delete it.
    bool removeTask(TwTask* task);
    // Asked by a worker just before execute: false while the group is stopping.
    bool mayRun(TwTask* task);

private:
    // Withdraws every task (waiting for running ones, not for the caller's own) and, for an
    // owning group, deletes them.
    void withdrawAll();

    std::set<TwTask*, TwTaskGroupOrder> m_tasks;
    TwThreadTaskManager* m_pTaskManager;
    bool m_bOwnsTasks;
    bool m_bSerialized;
    bool m_bStarted = false;
    bool m_bStopping = false;
    bool m_bDeleteWhenEmpty = false;
    TwCountdown m_pending{0};
    uint64_t m_nextSequence = 1;
    TwString m_name;
    TwTaskMetric* m_pTaskMetric = nullptr;
    std::vector<TwTask*> m_withdrawn;  // released while stopping, deleted by withdrawAll
};

// The base of bound-call tasks: execute() runs the bound call and then counts down the latch
// that a synchronous execute attached. The latch is also counted down when the call throws
// and when the task is withdrawn without running, so the waiting caller always wakes.
class TwInvokeTaskBase : public TwTask {
public:
    TwInvokeTaskBase(TwTaskGroup* group, const TwTimeValue& delay, int32_t priority);
    ~TwInvokeTaskBase() override;
    void complete() override { TwTask::complete(); }
    void execute() override;
    void release() override;
    virtual void invoke() = 0;

private:
    friend class TwTaskGroup;
    void countDownAttached();

    TwCountdown* m_pCountdown = nullptr;
};

// A bound call: a member function with its object and arguments, as a binder makes it, or
// any callable without arguments.
class TwInvoke0Task : public TwInvokeTaskBase {
public:
    TwInvoke0Task(TwTaskGroup* group, std::function<void()> call, const TwTimeValue& delay = TwTimeValue::zero(),
                  int32_t priority = 0)
        : TwInvokeTaskBase(group, delay, priority), m_call(std::move(call)) {}
    void invoke() override { m_call(); }

private:
    std::function<void()> m_call;
};

// A plain function with copies of its arguments; a reference parameter receives a reference
// to the held copy.
template <class R, class P1>
class TwInvoke1Task : public TwInvokeTaskBase {
public:
    template <class A1>
    TwInvoke1Task(TwTaskGroup* group, R (*f)(P1), A1&& a1, const TwTimeValue& delay = TwTimeValue::zero(),
                  int32_t priority = 0)
        : TwInvokeTaskBase(group, delay, priority), m_f(f), m_a1(std::forward<A1>(a1)) {}
    void invoke() override { m_f(m_a1); }

private:
    R (*m_f)(P1);
    std::decay_t<P1> m_a1;
};

template <class R, class P1, class P2>
class TwInvoke2Task : public TwInvokeTaskBase {
public:
    template <class A1, class A2>
    TwInvoke2Task(TwTaskGroup* group, R (*f)(P1, P2), A1&& a1, A2&& a2, const TwTimeValue& delay = TwTimeValue::zero(),
                  int32_t priority = 0)
        : TwInvokeTaskBase(group, delay, priority), m_f(f), m_a1(std::forward<A1>(a1)), m_a2(std::forward<A2>(a2)) {}
    void invoke() override { m_f(m_a1, m_a2); }

private:
    R (*m_f)(P1, P2);
    std::decay_t<P1> m_a1;
    std::decay_t<P2> m_a2;
};

template <class R, class P1, class P2, class P3>
class TwInvoke3Task : public TwInvokeTaskBase {
public:
    template <class A1, class A2, class A3>
    TwInvoke3Task(TwTaskGroup* group, R (*f)(P1, P2, P3), A1&& a1, A2&& a2, A3&& a3,
                  const TwTimeValue& delay = TwTimeValue::zero(), int32_t priority = 0)
        : TwInvokeTaskBase(group, delay, priority),
          m_f(f),
          m_a1(std::forward<A1>(a1)),
          m_a2(std::forward<A2>(a2)),
          m_a3(std::forward<A3>(a3)) {}
    void invoke() override { m_f(m_a1, m_a2, m_a3); }

private:
    R (*m_f)(P1, P2, P3);
    std::decay_t<P1> m_a1;
    std::decay_t<P2> m_a2;
    std::decay_t<P3> m_a3;
};

template <class R, class P1, class P2, class P3, class P4>
class TwInvoke4Task : public TwInvokeTaskBase {
public:
    template <class A1, class A2, class A3, class A4>
    TwInvoke4Task(TwTaskGroup* group, R (*f)(P1, P2, P3, P4), A1&& a1, A2&& a2, A3&& a3, A4&& a4,
                  const TwTimeValue& delay = TwTimeValue::zero(), int32_t priority = 0)
        : TwInvokeTaskBase(group, delay, priority),
          m_f(f),
          m_a1(std::forward<A1>(a1)),
          m_a2(std::forward<A2>(a2)),
          m_a3(std::forward<A3>(a3)),
          m_a4(std::forward<A4>(a4)) {}
    void invoke() override { m_f(m_a1, m_a2, m_a3, m_a4); }

private:
    R (*m_f)(P1, P2, P3, P4);
    std::decay_t<P1> m_a1;
    std::decay_t<P2> m_a2;
    std::decay_t<P3> m_a3;
    std::decay_t<P4> m_a4;
};

template <class R, class P1, class A1>
int TwTaskGroup::execute(R (*f)(P1), A1&& a1, int32_t flags, const TwTimeValue& delay, int32_t priority) {
    return execute(new TwInvoke1Task<R, P1>(this, f, std::forward<A1>(a1), delay, priority), flags);
}

template <class R, class P1, class P2, class A1, class A2>
int TwTaskGroup::execute(R (*f)(P1, P2), A1&& a1, A2&& a2, int32_t flags, const TwTimeValue& delay, int32_t priority) {
    return execute(new TwInvoke2Task<R, P1, P2>(this, f, std::forward<A1>(a1), std::forward<A2>(a2), delay, priority),
                   flags);
}

template <class R, class P1, class P2, class P3, class A1, class A2, class A3>
int TwTaskGroup::execute(R (*f)(P1, P2, P3), A1&& a1, A2&& a2, A3&& a3, int32_t flags, const TwTimeValue& delay,
                         int32_t priority) {
    return execute(new TwInvoke3Task<R, P1, P2, P3>(this, f, std::forward<A1>(a1), std::forward<A2>(a2),
                                                    std::forward<A3>(a3), delay, priority),
                   flags);
}

template <class R, class P1, class P2, class P3, class P4, class A1, class A2, class A3, class A4>
int TwTaskGroup::execute(R (*f)(P1, P2, P3, P4), A1&& a1, A2&& a2, A3&& a3, A4&& a4, int32_t flags,
                         const TwTimeValue& delay, int32_t priority) {
    return execute(new TwInvoke4Task<R, P1, P2, P3, P4>(this, f, std::forward<A1>(a1), std::forward<A2>(a2),
                                                        std::forward<A3>(a3), std::forward<A4>(a4), delay, priority),
                   flags);
}
