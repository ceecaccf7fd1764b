#pragma once
// Fair scheduling of relay tasks across relay channels.
//
// With fairness enabled the relay server hands each request task to its channel's fair
// scheduler, which passes it on to the one process-wide fairness module. The module keeps one
// queue per fairness key (a channel's ordinary requests, or its searches) and lets one task of
// each key at a time go on to the bucket task queues, which start tasks round-robin across
// buckets up to their limit. So one busy channel cannot fill the worker pool ahead of the
// others, and one busy bucket cannot starve the rest.
//
// Fairness key: bits 0-31 the relay server's serial number, bits 32-47 the channel id's low 16
// bits, bit 48 set for the search queue. 0 marks a task not under the module.
//
// Schedulers and finishing tasks only put message blocks into the module's queue (any thread);
// the module's own thread, running its reactor, drains the queue and drives the channel and
// bucket queues, which have no locks of their own.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <ace/Message_Block.h>
#include <ace/Message_Queue.h>
#include <ace/Condition_Thread_Mutex.h>
#include <ace/Null_Condition.h>
#include <ace/Null_Mutex.h>
#include <ace/Synch_Traits.h>
#include <ace/Thread_Mutex.h>
#include <ace/Task_T.h>

#include "TwMetric.h"
#include "TwTimeValue.h"
#include "TwVolumeRelayServer.h"

class ACE_Reactor;
class ACE_Reactor_Notification_Strategy;
class TwVolumeRelayBucketTaskQueueManager;

// A block of the module's queue: a task block (a task, no flag), a finished notice or a cancel
// notice. It carries no data bytes. Whoever holds a task block is responsible for its task.
class TwVolumeRelayTaskMessageBlock : public ACE_Message_Block {
public:
    TwVolumeRelayTaskMessageBlock();
    ~TwVolumeRelayTaskMessageBlock() override;

    void setTask(TwVolumeRelayTask* task) { m_task = task; }
    TwVolumeRelayTask* getTask() const { return m_task; }
    TwVolumeRelayTask* takeTask() {
        TwVolumeRelayTask* t = m_task;
        m_task = nullptr;
        return t;
    }
    // A finished notice; started says whether the task held a slot of the bucket queues.
    void markFinished(bool started) {
        m_bFinished = true;
        m_bStarted = started;
    }
    void markCancel() { m_bCancel = true; }
    bool isFinished() const { return m_bFinished; }
    bool isCancel() const { return m_bCancel; }
    bool wasStarted() const { return m_bStarted; }
    // The block's key; a search task's high half gets the search bit (its channel bits kept),
    // and the task gets the same key.
    void setKey(uint32_t low, uint32_t high);
    uint64_t getKey() const { return m_key; }

private:
    TwVolumeRelayTask* m_task = nullptr;
    bool m_bFinished = false;
    bool m_bCancel = false;
    bool m_bStarted = false;
    uint64_t m_key = 0;
};

// The high half of a channel's search key.
inline uint32_t searchKeyHigh(uint32_t high) { return (high & 0xFFFF) + 0x10000; }

// One channel's queue: at most one of its tasks is handed on to the bucket queues at a time,
// the others wait here in arrival order.
class TwChannelQueue : public ACE_Message_Queue<ACE_NULL_SYNCH> {
public:
    explicit TwChannelQueue(TwVolumeRelayBucketTaskQueueManager& bucketQueues);
    // Deletes the tasks still waiting, unrun.
    ~TwChannelQueue() override;
    // Takes the block over: handed on at once when idle, else queued. 1, or -1 when full (the
    // block is then the caller's).
    int enqueue(TwVolumeRelayTaskMessageBlock* block);
    // The handed-on task has finished; started says whether it held a bucket queue slot. The
    // next waiting task, if any, is handed on.
    void taskFinished(bool started);
    bool isBusy() const { return !m_bIdle; }
    size_t count() { return message_count(); }
    // The last task handed on (it may be gone by now: not to be dereferenced) and its bucket.
    TwVolumeRelayTask* getLastTask() const { return m_lastTask; }
    uint32_t getLastBucket() const { return m_lastBucket; }
    TwVolumeRelayBucketTaskQueueManager& getBucketQueues() { return m_bucketQueues; }

private:
    void handOn(TwVolumeRelayTaskMessageBlock* block);

    TwVolumeRelayTask* m_lastTask = nullptr;
    uint32_t m_lastBucket = 0;
    TwString m_name{u"empty"};
    bool m_bIdle = true;
    TwVolumeRelayBucketTaskQueueManager& m_bucketQueues;
};

class TwVolumeRelayFairnessModule : public ACE_Task<ACE_MT_SYNCH>, public TwMetricProvider {
public:
    // The module, created (and its thread started) on first use; it lives until the process
    // ends.
    static TwVolumeRelayFairnessModule* instance();

    // Takes the block over. 0; -1 when the queue is full (logged; a task block's task is then
    // deleted unrun).
    int enqueue(TwVolumeRelayTaskMessageBlock* block);

    int handle_input(ACE_HANDLE fd) override;
    int svc() override;
    std::vector<TwMetric*> getMetrics() override;

    // Read on any thread; for tests and metrics.
    uint64_t getTasksHeld() const { return m_tasksHeld.getValue(); }
    TwVolumeRelayBucketTaskQueueManager& getBucketQueues() { return *m_bucketQueues; }
    TwVolumeRelayBucketTaskQueueManager& getSearchBucketQueues() { return *m_searchBucketQueues; }
    // The number of channel queues; only on the module's thread.
    size_t channelCount() const { return m_channels.size(); }

private:
    TwVolumeRelayFairnessModule();
    ~TwVolumeRelayFairnessModule() override;
    // Ends the event loop and joins the thread (at process exit).
    void shutdown();
    void drain();
    void handle(TwVolumeRelayTaskMessageBlock* block);
    void handleCancel(uint64_t key);
    void handleFinished(TwVolumeRelayTaskMessageBlock* notice);
    void handleTask(TwVolumeRelayTaskMessageBlock* block);
    bool onModuleThread() const;

    std::map<uint64_t, std::unique_ptr<TwChannelQueue>> m_channels;
    std::unique_ptr<TwVolumeRelayBucketTaskQueueManager> m_bucketQueues;
    std::unique_ptr<TwVolumeRelayBucketTaskQueueManager> m_searchBucketQueues;
    TwGaugeMetric m_tasksHeld{u"gauge:/fairness/tasks_held"};
    TwGaugeMetric m_largestId{u"gauge:/fairness/largest_channel_queue/id"};
    TwGaugeMetric m_largestSize{u"gauge:/fairness/largest_channel_queue/size"};
    TwGaugeMetric m_lastBucket{u"gauge:/fairness/largest_channel_queue/last_bucket_processed"};
    uint64_t m_largestKey = 0;
    uint64_t m_largestChannelSize = 0;
    std::unique_ptr<ACE_Reactor> m_reactor;
    std::unique_ptr<ACE_Reactor_Notification_Strategy> m_strategy;
    // Blocks that the module's own thread produces (a deleted task's finished notice): taken
    // in the same pass, never through the reactor's notification, which could block the only
    // thread that empties it.
    std::deque<TwVolumeRelayTaskMessageBlock*> m_local;
    std::atomic<bool> m_bThreadKnown{false};
    ACE_thread_t m_thread{};
};

// Hands the tasks of one relay channel to the fairness module under the channel's keys; once
// closed it deletes every task given to it.
class TwVolumeRelayFairScheduler : public TwVolumeRelaySchedulerInterface {
public:
    TwVolumeRelayFairScheduler(uint32_t keyLow, uint32_t keyHigh, const TwTimeValue& delay);
    void schedule(TwVolumeRelayTask* task) override;
    // Cancels both of the channel's queues: their waiting tasks are deleted unrun.
    void close() override;

private:
    uint32_t m_keyLow;
    uint32_t m_keyHigh;
    TwTimeValue m_delay;
    // Orders schedule against close: no task block of the channel follows its cancel notices.
    std::mutex m_lock;
    bool m_bClosed = false;
};
