#pragma once
// Disposal of a listener's caller tasks when the listener's own task group does not delete the
// tasks it has run: each caller task, once run, hands itself to a deleter task on a separate
// group that does, and is deleted with that deleter task.
#include <memory>

#include "TwTask.h"

class TwTaskGroup;

// A task that owns another task and deletes it when it is itself destroyed; it does nothing
// when it runs.
class TwListnerCallerTaskDeleterTask : public TwTask {
public:
    TwListnerCallerTaskDeleterTask(TwTask* toDelete, TwThreadTaskManager* manager);
    ~TwListnerCallerTaskDeleterTask() override;
    void execute() override {}

private:
    TwTask* m_toDelete;
};

// None when the listener's group deletes its tasks after running them; otherwise a new,
// started, serialized group on the same manager that deletes its tasks.
std::unique_ptr<TwTaskGroup> makeListenerTaskGroup(TwTaskGroup* listenerGroup);
