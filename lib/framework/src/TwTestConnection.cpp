#include "TwTestConnection.h"

// ACE's service handler frees its message queue in a way that this warning misreads.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "TwConnectionManager.h"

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
    return SvcHandler::handle_close(handle, mask);
}
