#pragma once
// Runs the stored orphan updates of one server-mode local volume: each TwOrphanUpdateRecord
// names a collection whose members' "orphan" flags still have to be brought up to date. The
// volume hands over a record when a batch reached its size limit; start finds the records left
// from an earlier run. One marker task per record runs TwLocalVolume::updateOrphanMemberships on
// the manager's single worker, one after another; an answer of 0 or 1 deletes the record
// outright, any other (a volume failure) runs the update again, 1 s later, doubling to 60 s
// while the failure lasts, until stop.
//
// The manager's own reads and removals run under a super-user token of user 0 with the agent
// name "TwOrphanManager", directly on its volume.
#include <atomic>
#include <memory>
#include <mutex>

#include "TwTask.h"

class TwLocalVolume;
class TwOrphanManagerSession;
class TwOrphanUpdateRecord;
class TwTaskGroup;

// One attempt at one orphan update; the task owns the record and frees it with itself, also
// when it never runs. A failure queues a successor with the same record and a longer delay.
class TwOrphanMarkerTask : public TwTask {
public:
    enum : int32_t { FIRST_RETRY_SECONDS = 1, MAX_RETRY_SECONDS = 60 };

    TwOrphanMarkerTask(std::unique_ptr<TwOrphanUpdateRecord> record, TwTaskGroup& group, TwLocalVolume& volume,
                       TwOrphanManagerSession& session, TwThreadTaskManager& manager,
                       const std::atomic<bool>& running, int32_t delaySeconds = 0);
    ~TwOrphanMarkerTask() override;
    void execute() override;
    const TwOrphanUpdateRecord* getRecord() const { return m_record.get(); }
    // The delay of the retry after an attempt that waited the given seconds.
    static int32_t nextRetryDelay(int32_t seconds);

private:
    std::unique_ptr<TwOrphanUpdateRecord> m_record;
    TwTaskGroup& m_group;
    TwLocalVolume& m_volume;
    TwOrphanManagerSession& m_session;
    TwThreadTaskManager& m_manager;
    const std::atomic<bool>& m_running;
    int32_t m_delaySeconds;
};

class TwOrphanManager {
public:
    // Starts nothing; the volume outlives the manager.
    explicit TwOrphanManager(TwLocalVolume& volume);
    // Stops first.
    ~TwOrphanManager();
    TwOrphanManager(const TwOrphanManager&) = delete;
    TwOrphanManager& operator=(const TwOrphanManager&) = delete;

    // One worker; then every stored update record of the volume is scheduled, the last found
    // first. A failing query is logged and reported as the fatal platform event "volume"; the
    // manager runs what was scheduled anyway.
    void start();
    // Completes the queued marker tasks without running them (their records stay stored, for
    // the next start) and joins the worker. Nothing before start or on a stopped manager.
    void stop();
    bool isStarted() const { return m_running; }
    // Queues the update of the record's collection; the manager owns the record from then on.
    // Before start the task waits for it.
    void scheduleOrphanUpdate(std::unique_ptr<TwOrphanUpdateRecord> record);

private:
    std::atomic<bool> m_running{false};
    TwLocalVolume& m_volume;
    std::unique_ptr<TwThreadTaskManager> m_taskManager;
    std::unique_ptr<TwOrphanManagerSession> m_session;
    std::unique_ptr<TwTaskGroup> m_group;
    std::mutex m_lock;
    bool m_bStopped = false;
};
