#include "TwTestConnection.h"

TwTestConnectionListener::~TwTestConnectionListener() = default;

TwTestConnection::TwTestConnection() = default;

TwTestConnection::TwTestConnection(TwTestConnectionListener* listener, bool deleteListener)
    : m_listener(listener), m_bDeleteListener(deleteListener) {}

TwTestConnection::~TwTestConnection() {
    if (m_bDeleteListener)
        delete m_listener;
}

void TwTestConnection::report(bool reachable) {
    if (m_bReported)
        return;
    m_bReported = true;
    if (m_listener)
        m_listener->onTestResult(reachable);
}

int TwTestConnection::open(void*) {
    report(true);
    return -1;
}

int TwTestConnection::handle_timeout(const ACE_Time_Value&, const void*) { return -1; }

int TwTestConnection::handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) {
    report(false);
    return ACE_Svc_Handler<ACE_SOCK_Stream, ACE_NULL_SYNCH>::handle_close(handle, mask);
}
