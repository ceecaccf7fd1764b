#include "TwFileCacheManager.h"

#include "TwDatastoreSession.h"
#include "TwDsId.h"
#include "TwFileCache.h"
#include "TwLog.h"

TW_LOG_CATEGORY(s_log, "datastore.file.cache_manager");

namespace {

// File references give their cache references back to the process's manager.
const struct CounterInstaller {
    CounterInstaller() {
        TwFileReferenceCounter::install([]() -> TwFileReferenceCounter* { return &TwFileCacheManager::instance(); });
    }
} s_counterInstaller;

}  // namespace

TwFileCacheManager& TwFileCacheManager::instance() {
    static TwFileCacheManager s_manager;
    return s_manager;
}

TwFileCacheManager::TwFileCacheManager() = default;

TwFileCacheManager::~TwFileCacheManager() = default;

TwFileCache& TwFileCacheManager::getCache(const TwString& name) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return getCache_nomutex(name);
}

TwFileCache& TwFileCacheManager::getCache_nomutex(const TwString& name) {
    auto it = m_caches.find(name);
    if (it == m_caches.end()) {
        TW_LOG_DEBUG2(s_log, "Creating file cache: " << name);
        it = m_caches.emplace(name, std::make_unique<TwFileCache>(name, -1, nullptr)).first;
    }
    return *it->second;
}

void TwFileCacheManager::removeReference(const TwString& cacheName, const TwDsId& groupPath, const TwString& key) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    TW_LOG_DEBUG2(s_log, "removeReference: " << groupPath << ":" << key << " from cache " << cacheName);
    getCache_nomutex(cacheName).removeReference(groupPath, key);
}
