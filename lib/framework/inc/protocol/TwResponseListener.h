#pragma once
// A listener whose callbacks are delivered as tasks on its own serial task group, so that one
// listener never runs two callbacks at once.
//
// The group is either adopted (owned or not) or created by the listener, serial, on a given
// task manager or on the callback task manager of a session. Subclasses that keep a group of
// their own use the default constructor and override getTaskGroup.
class TwCallbackTaskSource;
class TwTaskGroup;
class TwThreadTaskManager;

class TwResponseListener {
public:
    // An owned serial group on the session's callback task manager, started when asked.
    TwResponseListener(TwCallbackTaskSource* session, bool start);
    // Adopts the group (deleted with the listener when owned); starts it when asked.
    TwResponseListener(TwTaskGroup* group, bool ownsGroup, bool start);
    // An owned serial group on the manager (null: the default manager), started when asked.
    TwResponseListener(TwThreadTaskManager* manager, bool start);
    TwResponseListener(const TwResponseListener&) = delete;
    TwResponseListener& operator=(const TwResponseListener&) = delete;

    // An owned, started group: waits until every task scheduled so far has run, then stops
    // the group (tasks scheduled meanwhile are completed without running). Called from a task
    // of the group itself it does not wait (it would wait for itself) and only stops it.
    virtual void stop();
    // An owned group is stopped at once, without waiting for the tasks scheduled so far: those
    // that have not run are completed without running.
    void stopNoWait();
    // Stops and frees an owned group; from a task of that group the group is freed once the
    // task has left it.
    virtual ~TwResponseListener();
    // The serial task group on which the listener is told.
    virtual TwTaskGroup* getTaskGroup() { return m_taskGroup; }
    bool ownsTaskGroup() const { return m_ownsTaskGroup; }

protected:
    // For subclasses that provide their own group through getTaskGroup.
    TwResponseListener() = default;

private:
    TwTaskGroup* m_taskGroup = nullptr;
    bool m_ownsTaskGroup = false;
};
