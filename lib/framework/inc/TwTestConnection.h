#pragma once
// One reachability test: a handler that the test connector connects over a plain socket. It
// reports true as soon as the connection is made and closes at once; a connection that fails,
// is refused or times out reports false. The listener hears exactly one result.
#include <ace/SOCK_Stream.h>
#include <ace/Svc_Handler.h>
#include <ace/Synch_Traits.h>

class TwTestConnectionListener;

class TwTestConnection : public ACE_Svc_Handler<ACE_SOCK_Stream, ACE_NULL_SYNCH> {
public:
    using SvcHandler = ACE_Svc_Handler<ACE_SOCK_Stream, ACE_NULL_SYNCH>;

    // For the connector template only; a test always has a listener.
    TwTestConnection() = default;
    TwTestConnection(TwTestConnectionListener* listener, bool deleteListener)
        : m_listener(listener), m_bDeleteListener(deleteListener) {}
    ~TwTestConnection() override;

    // Reports true and asks to be closed.
    int open(void* arg) override;
    // The connect's time limit passed: the handler is closed.
    int handle_timeout(const ACE_Time_Value& now, const void* arg) override;
    // Reports false unless a result was reported, then closes and destroys the handler.
    int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;

private:
    void report(bool reachable);

    TwTestConnectionListener* m_listener = nullptr;
    bool m_bDeleteListener = false;
    bool m_bReported = false;
};
