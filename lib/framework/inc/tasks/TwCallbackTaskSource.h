#pragma once
// Whatever hands out the task manager on which its users run their callbacks (a datastore
// session, as a rule): a response listener built on it creates its serial task group there.
class TwThreadTaskManager;

class TwCallbackTaskSource {
public:
    virtual ~TwCallbackTaskSource() = default;
    // Not owned by the caller.
    virtual TwThreadTaskManager* getTaskManager() const = 0;
};
