#pragma once
// The process-wide owner of what concerns every record database: building a database from a
// "database" configuration element, the option values of the client's own databases, and
// checkpointing.
//
// Every database registers when it opens and unregisters when it closes. The checkpoint pass
// checkpoints each registered open database in registration order under the manager's lock, so
// a database that opens or closes meanwhile waits for the pass to end. The registry keeps plain
// pointers: a database is closed before it is deleted.
//
// The checkpoint thread starts at the first reconfigure and runs a pass one period (15 seconds)
// after the end of the previous one, until the manager stops it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "TwConfigListener.h"
#include "TwCountdown.h"
#include "TwTimeValue.h"

class TwConfigElement;
class TwDatabase;
class TwDatabaseManager;

// The thread of the periodic checkpoint passes: waits one period on its stop latch, runs a pass
// when the wait timed out, and ends when the latch is released.
class TwCheckpointThread {
public:
    // Spawns the thread; a failed spawn throws TwSysException with the system error number.
    TwCheckpointThread(TwDatabaseManager& manager, const TwTimeValue& period);
    // Stops and joins the thread.
    ~TwCheckpointThread();
    TwCheckpointThread(const TwCheckpointThread&) = delete;
    TwCheckpointThread& operator=(const TwCheckpointThread&) = delete;

    // Releases the thread and waits for it to end (the pass in progress finishes first).
    void stop();
    std::thread::id getThreadId() const { return m_threadId; }

private:
    void run();

    TwDatabaseManager& m_manager;
    TwTimeValue m_period;
    TwCountdown m_stop{1};
    std::thread m_thread;
    std::thread::id m_threadId;
};

class TwDatabaseManager : public TwConfigListener {
public:
    static const int32_t kCheckpointPeriodSeconds = 15;

    // The process-wide manager, registered with the configuration manager.
    static TwDatabaseManager& instance();

    // A manager of its own (the process uses instance()); registerListener: notified by the
    // process-wide configuration manager.
    explicit TwDatabaseManager(bool registerListener);
    // Stops the checkpoint thread, then forgets the registry without touching the databases.
    ~TwDatabaseManager() override;

    // The manager has no setting of its own.
    void configure(TwConfigElement* root) override;
    // configure, then startCheckpointing.
    void reconfigure(TwConfigElement* root) override;

    // Builds the database that the element describes into the pointer (deleting what it held);
    // the database is not opened. Attributes: type (required: "MemDb" or "Sqlite"), path
    // (required unless MemDb), name (the SQLite file, "default_db.sqlite" by default), the
    // options and mode. Failures throw TwConfigElementException.
    void createDatabase(TwConfigElement* element, std::unique_ptr<TwDatabase>& database);
    // The option values of the client's own databases.
    static void setClientDefaults(TwDatabase& database);

    // Appends the database.
    void registerDatabase(TwDatabase* database);
    // Removes its first occurrence; nothing when absent.
    void unregisterDatabase(TwDatabase* database);
    // Logs "checkpointing DBs" at debug1, then checkpoints every open registered database; a
    // failed checkpoint does not stop the pass.
    void checkpointDatabases();
    // Starts the checkpoint thread unless one runs.
    void startCheckpointing();
    // Stops the checkpoint thread, when one runs; startCheckpointing starts a new one.
    void stopCheckpointing();
    bool isCheckpointing();
    // The checkpoint thread's id, the default id when none runs.
    std::thread::id getCheckpointThreadId();

    // How often the database is registered.
    size_t registrations(const TwDatabase* database);
    size_t registeredCount();
    // The time between checkpoint passes of threads started from now on (15 seconds unless
    // changed).
    void setCheckpointPeriod(const TwTimeValue& period);

private:
    std::recursive_mutex m_lock;
    std::vector<TwDatabase*> m_registry;
    std::unique_ptr<TwCheckpointThread> m_checkpointThread;
    TwTimeValue m_checkpointPeriod;
};
