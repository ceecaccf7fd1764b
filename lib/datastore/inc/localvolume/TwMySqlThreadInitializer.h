#pragma once
// The per-thread initializer of the server roles' worker threads (the orphan update manager's
// worker and the volume server pool's): every worker of the task manager that owns it calls it
// once when the thread starts. It keeps a lock for the thread's database work; the record
// stores of this build need no per-thread setup, so the initialization does nothing else.
#include <memory>
#include <mutex>

#include "TwTask.h"

class TwMySqlThreadInitializer : public TwTaskThreadInitializer {
public:
    TwMySqlThreadInitializer();
    ~TwMySqlThreadInitializer() override;
    void initializeThread() override;

private:
    std::unique_ptr<std::mutex> m_lock;
};
