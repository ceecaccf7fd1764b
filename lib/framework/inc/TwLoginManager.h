#pragma once
// The process-wide login manager: it holds the login handler that the application registers
// and passes the protocol's notices on to it.
#include <mutex>

class TwCapability;

// What the application does with the login manager's notices.
class TwLoginHandler {
public:
    virtual ~TwLoginHandler();
    // A peer speaks a protocol or runs an agent that this program cannot work with.
    virtual void notifyIncompatibleCapability(const TwCapability& capability) = 0;
};

class TwLoginManager {
public:
    static TwLoginManager& instance();

    // The handler stays the caller's; null unregisters.
    void setLoginHandler(TwLoginHandler* handler);
    TwLoginHandler* getLoginHandler();
    // Hands the capability to the registered handler, when there is one, under the lock.
    void notifyIncompatibleCapability(const TwCapability& capability);

private:
    TwLoginManager() = default;
    std::recursive_mutex m_lock;
    TwLoginHandler* m_pHandler = nullptr;
};
