#pragma once
// A listener whose callbacks are delivered as tasks on its own serial task group, so that one
// listener never runs two callbacks at once.
class TwTaskGroup;

class TwResponseListener {
public:
    virtual void stop() {}
    virtual ~TwResponseListener();
    // The serial task group on which the listener is told.
    virtual TwTaskGroup* getTaskGroup() = 0;
};
