#pragma once
// Named set-up steps that run whenever a new user account is created: the authentication
// handler registers its steps when it starts, runs them after each user it creates and removes
// them when it stops. Steps run in name order; many users may be bootstrapped at once, while a
// step being added or removed waits for them and holds new ones back. The manager never
// deletes a step: its owner removes it before deleting it. Log category
// "framework.user_bootstrap".
#include <map>

#include "TwRwPriorityMutex.h"
#include "TwString.h"

class TwUser;

class TwUserBootstrap {
public:
    virtual ~TwUserBootstrap();
    virtual void bootstrapUser(TwUser* user) = 0;
};

class TwUserBootstrapManager {
public:
    static TwUserBootstrapManager* instance();

    TwUserBootstrapManager() = default;
    TwUserBootstrapManager(const TwUserBootstrapManager&) = delete;
    TwUserBootstrapManager& operator=(const TwUserBootstrapManager&) = delete;

    // A step already registered under the name is replaced (not deleted).
    void addBootstrap(const TwString& name, TwUserBootstrap* step);
    // Forgets the name's step (not deleted); an unknown name changes nothing.
    void removeBootstrap(const TwString& name);
    // Runs every step for the user in name order; 0.
    int bootstrapUser(TwUser* user);

private:
    std::map<TwString, TwUserBootstrap*> m_bootstraps;
    TwRwPriorityMutex m_lock;
};
