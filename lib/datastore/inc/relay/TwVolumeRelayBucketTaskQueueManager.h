#pragma once
// The second stage of the relay fairness module: relay tasks handed on by the channel queues
// wait per datastore bucket and start on a worker pool round-robin across buckets, never more
// than a limit at once. The ordinary manager runs on the volume server pool with the pool's
// thread count as its limit; the search manager on the search pool with a limit of 20.
//
// Everything here runs on the fairness module's thread: no locks. A started task gives its
// slot back only through its finished notice (taskFinished).
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include <ace/Message_Queue.h>
#include <ace/Condition_Thread_Mutex.h>
#include <ace/Null_Condition.h>
#include <ace/Null_Mutex.h>
#include <ace/Synch_Traits.h>
#include <ace/Thread_Mutex.h>

#include "TwMetric.h"
#include "TwTaskGroup.h"

class TwThreadTaskManager;
class TwVolumeRelayTaskMessageBlock;

// The blocks of one bucket, in arrival order.
class TwBucketQueue : public ACE_Message_Queue<ACE_NULL_SYNCH> {
public:
    explicit TwBucketQueue(uint32_t bucket);
    // Takes the block over; -1 (logged, block untouched) when the queue is full.
    int enqueue(TwVolumeRelayTaskMessageBlock* block);
    size_t count() { return message_count(); }
    const TwString& getName() const { return m_name; }
    uint32_t getBucket() const { return m_bucket; }

private:
    uint32_t m_bucket;
    TwString m_name;
};

class TwVolumeRelayBucketTaskQueueManager : public TwMetricProvider {
public:
    enum : uint32_t { SEARCH_LIMIT = 20 };

    // The ordinary manager ("BucketTaskGroup" on the volume server pool).
    TwVolumeRelayBucketTaskQueueManager();
    // The search manager, its group named by the argument, on the search pool.
    explicit TwVolumeRelayBucketTaskQueueManager(const TwString& groupName);
    // A manager on the given pool with the given limit; search picks the search gauges.
    TwVolumeRelayBucketTaskQueueManager(const TwString& groupName, TwThreadTaskManager* pool, uint32_t limit,
                                        bool search);
    ~TwVolumeRelayBucketTaskQueueManager() override;

    std::vector<TwMetric*> getMetrics() override;

    // Takes over a task block handed on by a channel queue.
    void addTask(TwVolumeRelayTaskMessageBlock* block);
    // One started task has sent its finished notice.
    void taskFinished();
    // Starts waiting tasks while the limit allows.
    virtual void dispatch();

    uint32_t getOutstanding() const { return m_outstanding; }
    uint32_t getLimit() const { return m_limit; }
    // The blocks waiting in every bucket queue.
    size_t waitingCount();

private:
    TwTaskGroup m_group;
    std::unordered_map<uint32_t, std::unique_ptr<TwBucketQueue>> m_buckets;
    std::list<TwBucketQueue*> m_rotation;
    std::list<TwBucketQueue*>::iterator m_cursor;
    uint32_t m_outstanding = 0;
    uint32_t m_limit;
    TwGaugeMetric m_largestId;
    TwGaugeMetric m_largestSize;
    TwGaugeMetric m_outstandingGauge;
    uint32_t m_largestBucket = 0;
    uint64_t m_largestBucketSize = 0;
};
