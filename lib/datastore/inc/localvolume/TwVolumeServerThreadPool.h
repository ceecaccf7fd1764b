#pragma once
// The two process-wide worker pools of the server roles. Each is created and started by the
// first call of its accessor and lives until the process ends; a client that never serves
// never creates them.
//
// TwVolumeServerThreadPool runs the work of server volumes and of the volume relay server (a
// server volume's serialized task group, the relay request tasks, the fairness module's bucket
// task queues); its thread count is the default task manager's `remote_volume_threads`, else
// that manager's worker count. TwVolumeServerSearchThreadPool runs the relay searches; its
// count is the default manager's `search_volume_threads`, else 20. Both counts are read once,
// when the pool is built, from what the "task_manager" element already set on the default
// manager: a later configuration does not resize a pool that exists.
#include "TwTask.h"

class TwVolumeServerThreadPool : public TwThreadTaskManager {
public:
    // The pool, built and started on first use; safe to call from any thread.
    static TwThreadTaskManager* instance();
    // Stops and joins the workers.
    ~TwVolumeServerThreadPool() override;

private:
    TwVolumeServerThreadPool();
};

class TwVolumeServerSearchThreadPool : public TwThreadTaskManager {
public:
    // The pool, built and started on first use; safe to call from any thread.
    static TwThreadTaskManager* instance();
    // Stops and joins the workers.
    ~TwVolumeServerSearchThreadPool() override;

private:
    TwVolumeServerSearchThreadPool();
};
