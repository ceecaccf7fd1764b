#pragma once
// The process-wide worker on which channels close at their peer's request: one thread and one
// task group on it, started when first used and stopped at process exit.
#include "TwConnection.h"
#include "TwTask.h"
#include "TwTaskGroup.h"

class TwMessageChannelHelper {
public:
    static TwMessageChannelHelper* instance();
    TwThreadTaskManager& getTaskManager() { return m_taskManager; }
    TwTaskGroup& getTaskGroup() { return m_taskGroup; }

    TwMessageChannelHelper(const TwMessageChannelHelper&) = delete;
    TwMessageChannelHelper& operator=(const TwMessageChannelHelper&) = delete;

private:
    TwMessageChannelHelper();
    ~TwMessageChannelHelper();

    TwThreadTaskManager m_taskManager{u"TwMessageChannelHelper"};
    TwTaskGroup m_taskGroup{true, false, &m_taskManager};
};

// Closes the channel of the id on the referenced connection, telling the peer when the channel
// is open.
class TwCloseChannelTask : public TwTask {
public:
    TwCloseChannelTask(TwConnection* connection, int channelId, TwThreadTaskManager* manager)
        : TwTask(0, manager), m_connection(connection), m_nChannelId(channelId) {}
    void execute() override {
        if (m_connection)
            m_connection->closeChannel(m_nChannelId);
    }

private:
    TwConnectionRef m_connection;
    int m_nChannelId;
};
