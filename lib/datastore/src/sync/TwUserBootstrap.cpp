#include "TwUserBootstrap.h"

#include <mutex>
#include <ostream>
#include <sstream>

#include "TwLog.h"
#include "TwUser.h"

TW_LOG_CATEGORY(s_log, "framework.user_bootstrap");

TwUserBootstrap::~TwUserBootstrap() = default;

TwUserBootstrapManager* TwUserBootstrapManager::instance() {
    static std::once_flag once;
    static TwUserBootstrapManager* manager = nullptr;
    std::call_once(once, [] { manager = new TwUserBootstrapManager(); });
    return manager;
}

void TwUserBootstrapManager::addBootstrap(const TwString& name, TwUserBootstrap* step) {
    TwRwPriorityGuard g(m_lock, TwRwPriorityGuard::WRITE, 0);
    m_bootstraps[name] = step;
}

void TwUserBootstrapManager::removeBootstrap(const TwString& name) {
    TwRwPriorityGuard g(m_lock, TwRwPriorityGuard::WRITE, 0);
    m_bootstraps.erase(name);
}

int TwUserBootstrapManager::bootstrapUser(TwUser* user) {
    TwRwPriorityGuard g(m_lock, TwRwPriorityGuard::READ, 0);
    if (s_log->getEffectiveLevel() >= TW_LEVEL_INFO) {
        std::ostringstream text;
        TwUser::writeForChangeLines(text, user);
        TW_LOG_INFO(s_log, "Bootstrapping user " << text.str());
    }
    for (const auto& entry : m_bootstraps) {
        TW_LOG_INFO(s_log, "Bootstrapping process " << entry.first);
        entry.second->bootstrapUser(user);
    }
    return 0;
}
