#pragma once
// A sync set keeps one datastore path of the local volume in step with the server. It owns the
// syncers of that path, starts them once the server has given the bucket's change id, collects
// their notices that the initial sync is complete and reports its progress as a "bucket_sync"
// platform event. A set that cannot start asks the sync manager to restart it later, with a
// delay that grows from 10 s towards 180 s (600 s every time for a quiet set, which also reports
// nothing).
//
// Lock order: the set's lifecycle lock (held through the whole of start and stop), then a
// syncer's lock, then the set lock. A syncer holds its own lock while it calls
// notifyInitialSyncComplete, which takes the set lock; so the set never calls into a syncer while
// it holds the set lock: it creates its syncers under the lock and starts and stops them outside
// it. Stopping the download and upload syncers first waits for a notice in progress, which may
// be starting the syncers that follow them.
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>

#include "TwPath.h"

class TwSyncSetHost;
class TwVolumeSyncer;

class TwSyncSet {
public:
    TwSyncSet(TwSyncSetHost& host, const TwPath& path, bool quiet);
    virtual ~TwSyncSet();
    TwSyncSet(const TwSyncSet&) = delete;
    TwSyncSet& operator=(const TwSyncSet&) = delete;

    // Reports (in progress, 0, 0), asks the remote session for the bucket's change id and, when
    // it has one, starts the syncers; without one it schedules a restart. A running set refuses.
    void start();
    // Clears running and stops the syncers outside the set lock.
    void stop();
    // A syncer of the set has finished its initial sync.
    virtual void notifyInitialSyncComplete(TwVolumeSyncer* syncer) = 0;
    // Asks the sync manager to restart the set after the current delay, then grows the delay.
    void scheduleRestart();

    bool isInitialDownloadComplete();
    bool isRunning();
    bool isQuiet() const { return m_quiet; }
    const TwPath& getPath() const { return m_path; }
    uint32_t getBucket() const { return m_bucket; }
    TwSyncSetHost& getHost() const { return m_host; }
    // The delay of the next restart, in seconds.
    uint32_t getRestartDelay();

protected:
    // Stops a syncer the set has taken out of its members (under the set lock), then deletes
    // it; called outside the lock, since a callback holding the syncer's lock may wait for it.
    template <class Syncer>
    static void stopAndDelete(std::unique_ptr<Syncer> syncer) {
        if (syncer)
            syncer->stop(false);
    }
    // Creates the syncers (under the set lock).
    virtual void createSyncers() = 0;
    // Starts the syncers just created (outside the set lock).
    virtual void startSyncers() = 0;
    virtual void stopSyncers() = 0;
    void reportStatus(bool inProgress, bool initialUploadsComplete, bool initialDownloadsComplete);

    TwSyncSetHost& m_host;
    const TwPath m_path;
    const uint32_t m_bucket;
    const bool m_quiet;
    uint32_t m_restartDelay = 0;
    bool m_initialDownloadsComplete = false;
    bool m_initialUploadsComplete = false;
    bool m_fileSyncStarted = false;
    bool m_running = false;
    std::recursive_mutex m_lock;
    // Serializes start and stop, so that a stop never deletes syncers that a start is starting.
    std::mutex m_lifecycleLock;

private:
    void resetRestartDelay();
    void growRestartDelay();

    // The set's own generator, seeded from the clock: restart delays of different sets spread
    // without touching the process's generator.
    std::minstd_rand m_random;
};
