#pragma once
// Runs the stored orphan updates of one server-mode local volume: each TwOrphanUpdateRecord
// names a collection whose children's "orphan" flags still have to be brought up to date. The
// volume hands over a record when a batch reached its size limit; start finds the records left
// from an earlier run. One marker task per record runs TwLocalVolume::updateOrphanMemberships on
// the manager's single worker, one after another; an answer of 0 or 1 removes the record, any
// other answer runs the update again after a pause.
#include <memory>
#include <mutex>

#include "TwMySqlThreadInitializer.h"
#include "TwTask.h"

class TwLocalVolume;
class TwOrphanManager;
class TwOrphanUpdateRecord;
class TwTaskGroup;

// Carries one update record through the volume's update on the manager's worker; the task
// owns the record and frees it with itself, also when it never runs. A failure queues a
// successor with the same record.
class TwOrphanMarkerTask : public TwTask {
public:
    TwOrphanMarkerTask(TwOrphanManager& manager, std::unique_ptr<TwOrphanUpdateRecord> record, int32_t delaySeconds);
    ~TwOrphanMarkerTask() override;
    void execute() override;
    const TwOrphanUpdateRecord* getRecord() const { return m_record.get(); }

private:
    TwOrphanManager& m_manager;
    std::unique_ptr<TwOrphanUpdateRecord> m_record;
};

class TwOrphanManager {
public:
    // Seconds before a failed update runs again.
    enum : int32_t { RETRY_DELAY_SECONDS = 5 };

    // Starts nothing; the volume outlives the manager.
    explicit TwOrphanManager(TwLocalVolume& volume);
    // Stops first.
    ~TwOrphanManager();
    TwOrphanManager(const TwOrphanManager&) = delete;
    TwOrphanManager& operator=(const TwOrphanManager&) = delete;

    // One worker; then every stored update record of the volume is scheduled. Nothing on a
    // started manager.
    void start();
    // Completes the queued marker tasks without running them (their records stay stored, for
    // the next start) and joins the worker. Nothing on a stopped manager.
    void stop();
    bool isStarted();
    // Queues the update of the record's collection; the manager owns the record from then on.
    void scheduleOrphanUpdate(std::unique_ptr<TwOrphanUpdateRecord> record);

private:
    friend class TwOrphanMarkerTask;
    // Under m_lock.
    void scheduleLocked(std::unique_ptr<TwOrphanUpdateRecord> record, int32_t delaySeconds);

    TwLocalVolume& m_volume;
    TwThreadTaskManager m_taskManager;
    std::unique_ptr<TwTaskGroup> m_group;
    std::recursive_mutex m_lock;
    bool m_started = false;
};
