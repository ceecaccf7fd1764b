#include "TwVolumeRelayBucketTaskQueueManager.h"

#include <string>

#include "TwLog.h"
#include "TwVolumeRelayFairnessModule.h"
#include "TwVolumeServerThreadPool.h"

TW_LOG_CATEGORY(s_log, "datastore.volrelaybucketmanager");
TW_LOG_CATEGORY(s_queueLog, "datastore.bucketqueue");

namespace {
const size_t kHighWaterMark = 10000000;
const size_t kBlockAllowance = 10000;

const char16_t* gaugeName(bool search, int which) {
    static const char16_t* const names[2][3] = {
        {u"gauge:/fairness/largest_bucket_queue/id", u"gauge:/fairness/largest_bucket_queue/size",
         u"gauge:/fairness/bucket/outstanding_tasks"},
        {u"gauge:/fairness/search/largest_bucket_queue/id", u"gauge:/fairness/search/largest_bucket_queue/size",
         u"gauge:/fairness/search/bucket/outstanding_tasks"}};
    return names[search ? 1 : 0][which];
}
}  // namespace

TwBucketQueue::TwBucketQueue(uint32_t bucket)
    : m_bucket(bucket), m_name(u"Bucket Queue:" + fromUtf8(std::to_string(bucket))) {
    high_water_mark(kHighWaterMark);
}

int TwBucketQueue::enqueue(TwVolumeRelayTaskMessageBlock* block) {
    if (message_bytes() + kBlockAllowance > high_water_mark()) {
        TW_LOG_ERROR(s_queueLog, "Bucket Queue Full:" << m_name);
        return -1;
    }
    return enqueue_tail(block) == -1 ? -1 : 1;
}

TwVolumeRelayBucketTaskQueueManager::TwVolumeRelayBucketTaskQueueManager()
    : TwVolumeRelayBucketTaskQueueManager(u"BucketTaskGroup", TwVolumeServerThreadPool::instance(),
                                          static_cast<uint32_t>(TwVolumeServerThreadPool::instance()->getNumThreads()),
                                          false) {}

TwVolumeRelayBucketTaskQueueManager::TwVolumeRelayBucketTaskQueueManager(const TwString& groupName)
    : TwVolumeRelayBucketTaskQueueManager(groupName, TwVolumeServerSearchThreadPool::instance(), SEARCH_LIMIT, true) {}

TwVolumeRelayBucketTaskQueueManager::TwVolumeRelayBucketTaskQueueManager(const TwString& groupName,
                                                                         TwThreadTaskManager* pool, uint32_t limit,
                                                                         bool search)
    : m_group(true, false, pool), m_limit(limit), m_largestId(gaugeName(search, 0)),
      m_largestSize(gaugeName(search, 1)), m_outstandingGauge(gaugeName(search, 2)) {
    m_group.setName(groupName);
    m_group.start();
    m_cursor = m_rotation.end();
    registerWithManager();
}

TwVolumeRelayBucketTaskQueueManager::~TwVolumeRelayBucketTaskQueueManager() {
    unregisterFromManager();
    // The tasks still waiting are deleted unrun, then the started ones are waited for.
    for (auto& entry : m_buckets) {
        ACE_Message_Block* block = nullptr;
        while (entry.second->dequeue_head(block) != -1) {
            delete static_cast<TwVolumeRelayTaskMessageBlock*>(block)->takeTask();
            block->release();
        }
    }
    m_group.waitForAllTasks();
    m_group.stop();
}

std::vector<TwMetric*> TwVolumeRelayBucketTaskQueueManager::getMetrics() {
    return {&m_largestId, &m_largestSize, &m_outstandingGauge};
}

void TwVolumeRelayBucketTaskQueueManager::addTask(TwVolumeRelayTaskMessageBlock* block) {
    const uint32_t bucket = static_cast<uint32_t>(block->getTask()->getRelayBucket());
    std::unique_ptr<TwBucketQueue>& slot = m_buckets[bucket];
    if (!slot)
        slot = std::make_unique<TwBucketQueue>(bucket);
    TwBucketQueue* queue = slot.get();
    const bool wasEmpty = queue->count() == 0;
    if (queue->enqueue(block) == -1) {
        // Nowhere to keep it: the task goes unrun, its finished notice frees its channel.
        delete block->takeTask();
        block->release();
        return;
    }
    if (wasEmpty)
        m_rotation.push_back(queue);
    const uint64_t n = queue->count();
    if (n > m_largestBucketSize) {
        m_largestBucket = bucket;
        m_largestBucketSize = n;
        m_largestId.set(bucket);
        m_largestSize.set(n);
    }
}

void TwVolumeRelayBucketTaskQueueManager::taskFinished() {
    if (m_outstanding > 0)
        --m_outstanding;
    m_outstandingGauge.decr(1);
}

void TwVolumeRelayBucketTaskQueueManager::dispatch() {
    while (m_outstanding < m_limit && !m_rotation.empty()) {
        if (m_cursor == m_rotation.end())
            m_cursor = m_rotation.begin();
        TwBucketQueue* queue = *m_cursor;
        ACE_Message_Block* head = nullptr;
        queue->dequeue_head(head);
        auto* block = static_cast<TwVolumeRelayTaskMessageBlock*>(head);
        if (queue->count() == 0)
            m_cursor = m_rotation.erase(m_cursor);
        else
            ++m_cursor;
        TwVolumeRelayTask* task = block->takeTask();
        const uint32_t bucket = static_cast<uint32_t>(task->getRelayBucket());
        if (bucket == m_largestBucket && m_largestBucketSize > 0) {
            --m_largestBucketSize;
            m_largestSize.decr(1);
        }
        if (!task->isCompleted()) {
            task->markStarted();
            ++m_outstanding;
            m_outstandingGauge.add(1);
            m_group.schedule(task);
        } else {
            // Completed meanwhile: not run, and it holds no slot.
            delete task;
        }
        block->release();
    }
    TW_LOG_DEBUG3(s_log, "finished iterating, threads:" << m_limit << " outstanding tasks:" << m_outstanding);
}

size_t TwVolumeRelayBucketTaskQueueManager::waitingCount() {
    size_t n = 0;
    for (const auto& entry : m_buckets)
        n += entry.second->message_count();
    return n;
}
