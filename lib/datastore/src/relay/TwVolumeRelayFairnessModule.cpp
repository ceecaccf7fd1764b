#include "TwVolumeRelayFairnessModule.h"

#include <cstdlib>

#include <ace/Reactor.h>
#include <ace/Reactor_Notification_Strategy.h>
#include <ace/Select_Reactor.h>
#include <ace/Thread.h>

#include "TwLog.h"
#include "TwVolumeRelayBucketTaskQueueManager.h"

TW_LOG_CATEGORY(s_log, "TwVolumeRelayFairnessModule");
TW_LOG_CATEGORY(s_channelLog, "datastore.channelqueue");

namespace {
const size_t kHighWaterMark = 10000000;
const size_t kBlockAllowance = 10000;

bool isSearchKey(uint64_t key) { return (key >> 48) != 0; }
}  // namespace

// ----- message blocks

TwVolumeRelayTaskMessageBlock::TwVolumeRelayTaskMessageBlock() : ACE_Message_Block() {}
TwVolumeRelayTaskMessageBlock::~TwVolumeRelayTaskMessageBlock() = default;

void TwVolumeRelayTaskMessageBlock::setKey(uint32_t low, uint32_t high) {
    if (m_task) {
        if (m_task->isSearch())
            high = searchKeyHigh(high);
        m_task->setKey(low, high);
    }
    m_key = (static_cast<uint64_t>(high) << 32) | low;
}

// ----- channel queues

TwChannelQueue::TwChannelQueue(TwVolumeRelayBucketTaskQueueManager& bucketQueues) : m_bucketQueues(bucketQueues) {
    high_water_mark(kHighWaterMark);
}

TwChannelQueue::~TwChannelQueue() {
    ACE_Message_Block* block = nullptr;
    while (dequeue_head(block) != -1) {
        delete static_cast<TwVolumeRelayTaskMessageBlock*>(block)->takeTask();
        block->release();
    }
}

void TwChannelQueue::handOn(TwVolumeRelayTaskMessageBlock* block) {
    m_lastTask = block->getTask();
    m_lastBucket = static_cast<uint32_t>(m_lastTask->getRelayBucket());
    m_lastTask->markHandedOn();
    m_bIdle = false;
    m_bucketQueues.addTask(block);
}

int TwChannelQueue::enqueue(TwVolumeRelayTaskMessageBlock* block) {
    if (m_bIdle) {
        handOn(block);
        return 1;
    }
    if (message_bytes() + kBlockAllowance > high_water_mark()) {
        TW_LOG_ERROR(s_channelLog, "Channel Queue Full:" << m_name);
        return -1;
    }
    return enqueue_tail(block) == -1 ? -1 : 1;
}

void TwChannelQueue::taskFinished(bool started) {
    m_bIdle = true;
    m_lastTask = nullptr;
    if (started)
        m_bucketQueues.taskFinished();
    ACE_Message_Block* head = nullptr;
    if (dequeue_head(head) == -1)
        return;
    handOn(static_cast<TwVolumeRelayTaskMessageBlock*>(head));
}

// ----- the module

TwVolumeRelayFairnessModule* TwVolumeRelayFairnessModule::instance() {
    // Never destroyed: its thread serves until the process ends (stopped at exit, below).
    static TwVolumeRelayFairnessModule* module = [] {
        auto* m = new TwVolumeRelayFairnessModule();
        std::atexit([] { TwVolumeRelayFairnessModule::instance()->shutdown(); });
        return m;
    }();
    return module;
}

TwVolumeRelayFairnessModule::TwVolumeRelayFairnessModule()
    : ACE_Task<ACE_MT_SYNCH>(nullptr, nullptr),
      m_bucketQueues(std::make_unique<TwVolumeRelayBucketTaskQueueManager>()),
      m_searchBucketQueues(std::make_unique<TwVolumeRelayBucketTaskQueueManager>(u"searchTaskGroup")) {
    m_reactor = std::make_unique<ACE_Reactor>(new ACE_Select_Reactor(), true);
    m_reactor->restart(true);
    reactor(m_reactor.get());
    m_strategy = std::make_unique<ACE_Reactor_Notification_Strategy>(m_reactor.get(), this,
                                                                      ACE_Event_Handler::READ_MASK);
    msg_queue()->notification_strategy(m_strategy.get());
    msg_queue()->high_water_mark(kHighWaterMark);
    registerWithManager();
    if (activate(THR_NEW_LWP | THR_JOINABLE, 1) == -1)
        TW_LOG_ERROR(s_log, "could not start the fairness module's thread");
}

TwVolumeRelayFairnessModule::~TwVolumeRelayFairnessModule() { unregisterFromManager(); }

void TwVolumeRelayFairnessModule::shutdown() {
    m_reactor->end_reactor_event_loop();
    wait();
}

std::vector<TwMetric*> TwVolumeRelayFairnessModule::getMetrics() {
    return {&m_tasksHeld, &m_largestId, &m_largestSize, &m_lastBucket};
}

bool TwVolumeRelayFairnessModule::onModuleThread() const {
    return m_bThreadKnown.load(std::memory_order_acquire) && ACE_OS::thr_equal(m_thread, ACE_Thread::self());
}

int TwVolumeRelayFairnessModule::svc() {
    m_thread = ACE_Thread::self();
    m_bThreadKnown.store(true, std::memory_order_release);
    m_reactor->owner(ACE_Thread::self());
    m_reactor->run_reactor_event_loop();
    return 0;
}

int TwVolumeRelayFairnessModule::enqueue(TwVolumeRelayTaskMessageBlock* block) {
    if (onModuleThread()) {
        m_local.push_back(block);
        return 0;
    }
    if (msg_queue()->message_bytes() + kBlockAllowance <= msg_queue()->high_water_mark() &&
        putq(block) != -1)
        return 0;
    TW_LOG_ERROR(s_log, "Fairness Module Queue Full");
    delete block->takeTask();
    block->release();
    return -1;
}

int TwVolumeRelayFairnessModule::handle_input(ACE_HANDLE) {
    do {
        drain();
        m_bucketQueues->dispatch();
        m_searchBucketQueues->dispatch();
        // Notices that this pass produced itself (tasks deleted unrun) are taken at once.
    } while (!m_local.empty());
    return 0;
}

void TwVolumeRelayFairnessModule::drain() {
    // Every block in the queue is taken in this pass; the notifications they left are void.
    m_reactor->purge_pending_notifications(this, ACE_Event_Handler::READ_MASK);
    for (;;) {
        ACE_Message_Block* head = nullptr;
        if (!m_local.empty()) {
            head = m_local.front();
            m_local.pop_front();
        } else {
            ACE_Time_Value now(ACE_OS::gettimeofday());
            if (msg_queue()->is_empty() || getq(head, &now) == -1)
                return;
        }
        handle(static_cast<TwVolumeRelayTaskMessageBlock*>(head));
    }
}

void TwVolumeRelayFairnessModule::handle(TwVolumeRelayTaskMessageBlock* block) {
    if (block->isCancel()) {
        handleCancel(block->getKey());
        block->release();
    } else if (block->isFinished()) {
        handleFinished(block);
        block->release();
    } else {
        handleTask(block);
    }
}

void TwVolumeRelayFairnessModule::handleCancel(uint64_t key) {
    if (key == m_largestKey) {
        m_largestSize.set(0);
        m_largestId.set(0);
        m_lastBucket.set(0);
        m_largestKey = 0;
        m_largestChannelSize = 0;
    }
    auto it = m_channels.find(key);
    if (it == m_channels.end())
        return;
    TwChannelQueue& queue = *it->second;
    if (queue.isBusy()) {
        // The handed-on task stays where it is; its finished notice still frees its bucket
        // slot, but no longer counts against tasks_held.
        TW_LOG_INFO(s_log, "Cancelling outstanding task initiated from fairness module");
        m_tasksHeld.decr(1);
    }
    m_tasksHeld.decr(queue.count());
    m_channels.erase(it);
}

void TwVolumeRelayFairnessModule::handleFinished(TwVolumeRelayTaskMessageBlock* notice) {
    const uint64_t key = notice->getKey();
    auto it = m_channels.find(key);
    if (it == m_channels.end()) {
        // The channel was cancelled meanwhile, which already took the task off tasks_held.
        TwVolumeRelayBucketTaskQueueManager* queues = m_bucketQueues.get();
        if (isSearchKey(key)) {
            TW_LOG_INFO(s_log, "removing search task");
            queues = m_searchBucketQueues.get();
        }
        if (notice->wasStarted())
            queues->taskFinished();
        return;
    }
    if (m_tasksHeld.getValue() != 0)
        m_tasksHeld.decr(1);
    if (key == m_largestKey && m_largestSize.getValue() > 1) {
        m_largestSize.decr(1);
        --m_largestChannelSize;
    }
    it->second->taskFinished(notice->wasStarted());
}

void TwVolumeRelayFairnessModule::handleTask(TwVolumeRelayTaskMessageBlock* block) {
    const uint64_t key = block->getKey();
    m_tasksHeld.add(1);
    auto it = m_channels.find(key);
    if (it != m_channels.end()) {
        TwChannelQueue& queue = *it->second;
        if (queue.enqueue(block) == -1) {
            m_tasksHeld.decr(1);
            delete block->takeTask();
            block->release();
            return;
        }
        const uint64_t n = queue.count();
        if (n > m_largestChannelSize) {
            m_largestSize.set(n);
            m_largestId.set(key);
            m_largestKey = key;
            m_largestChannelSize = n;
            m_lastBucket.set(queue.getLastBucket());
        }
        return;
    }
    TwVolumeRelayBucketTaskQueueManager* queues = m_bucketQueues.get();
    if (isSearchKey(key)) {
        TW_LOG_INFO(s_log, "adding search task");
        queues = m_searchBucketQueues.get();
    }
    auto queue = std::make_unique<TwChannelQueue>(*queues);
    TwChannelQueue* raw = queue.get();
    m_channels.emplace(key, std::move(queue));
    raw->enqueue(block);
}

// ----- the fair scheduler

TwVolumeRelayFairScheduler::TwVolumeRelayFairScheduler(uint32_t keyLow, uint32_t keyHigh, const TwTimeValue& delay)
    : m_keyLow(keyLow), m_keyHigh(keyHigh), m_delay(delay) {}

void TwVolumeRelayFairScheduler::schedule(TwVolumeRelayTask* task) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_bClosed) {
        delete task;
        return;
    }
    auto* block = new TwVolumeRelayTaskMessageBlock();
    block->setTask(task);
    block->setKey(m_keyLow, m_keyHigh);
    if (!m_delay.isZero())
        task->setDueTime(TwTimeValue::now() + m_delay);
    TwVolumeRelayFairnessModule::instance()->enqueue(block);
}

void TwVolumeRelayFairScheduler::close() {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_bClosed)
        return;
    for (uint32_t high : {m_keyHigh, searchKeyHigh(m_keyHigh)}) {
        auto* notice = new TwVolumeRelayTaskMessageBlock();
        notice->markCancel();
        notice->setKey(m_keyLow, high);
        TwVolumeRelayFairnessModule::instance()->enqueue(notice);
    }
    m_bClosed = true;
}
