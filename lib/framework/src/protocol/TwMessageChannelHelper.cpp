#include "TwMessageChannelHelper.h"

TwMessageChannelHelper* TwMessageChannelHelper::instance() {
    static TwMessageChannelHelper s_instance;
    return &s_instance;
}

TwMessageChannelHelper::TwMessageChannelHelper() {
    m_taskManager.setNumThreads(1);
    m_taskManager.start();
    m_taskGroup.start();
}

TwMessageChannelHelper::~TwMessageChannelHelper() {
    m_taskGroup.stop();
    m_taskManager.stop();
}
