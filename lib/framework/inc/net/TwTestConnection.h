#pragma once
// A reachability probe: can a TCP connection to a host and port be opened right now?
//
// The connection manager's test task hands a TwTestConnection to the reactor's connector
// (ACE_Connector over TwTestConnection and ACE_SOCK_Connector). As soon as the connection is
// established the test connection reports true and closes; a connect that fails, is refused or
// times out reports false when the connector closes the handler. The listener hears exactly one
// result, on the reactor thread that completes or fails the connect.
#include <ace/SOCK_Stream.h>
#include <ace/Svc_Handler.h>

class TwTestConnectionListener {
public:
    virtual ~TwTestConnectionListener();
    virtual void onTestResult(bool reachable) = 0;
};

class TwTestConnection : public ACE_Svc_Handler<ACE_SOCK_Stream, ACE_NULL_SYNCH> {
public:
    // For the connector template only; a test always has a listener.
    TwTestConnection();
    // Takes the listener; with deleteListener set the test connection deletes it at its end.
    TwTestConnection(TwTestConnectionListener* listener, bool deleteListener);
    ~TwTestConnection() override;

    // The connection is established: reports true and asks to be closed at once (-1).
    int open(void* = nullptr) override;
    // The connect's time limit passed: the handler is closed (and reports false).
    int handle_timeout(const ACE_Time_Value& now, const void* arg) override;
    // Reports false unless a result was already reported, then closes as the base does.
    int handle_close(ACE_HANDLE handle = ACE_INVALID_HANDLE,
                     ACE_Reactor_Mask mask = ACE_Event_Handler::ALL_EVENTS_MASK) override;

private:
    void report(bool reachable);

    TwTestConnectionListener* m_listener = nullptr;
    bool m_bDeleteListener = false;
    bool m_bReported = false;
};
