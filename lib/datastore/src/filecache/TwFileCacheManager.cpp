#include "TwFileCacheManager.h"

#include <memory>

#include "TwDatastoreSession.h"
#include "TwFileCache.h"
#include "TwFileGroup.h"
#include "TwFileInfo.h"
#include "TwLog.h"
#include "TwTask.h"
#include "TwTaskGroup.h"

TW_LOG_CATEGORY(s_log, "datastore.file.cache_manager");

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

const char16_t* const kCacheNone = u"Cache None";

TwDsId versionPath(const TwDsId& groupPath, const TwString& key) {
    TwPath out;
    makeFileVersionPath(out, groupPath, key);
    return TwDsId(out);
}

// Runs the listener's handleReference on its own task group.
class DeliverReferenceTask : public TwTask {
public:
    DeliverReferenceTask(TwFileRefListener* listener, std::unique_ptr<TwFileRef> reference)
        : TwTask(0, listener->getTaskGroup()->getTaskManager()), m_listener(listener), m_reference(std::move(reference)) {}
    void execute() override { m_listener->handleReference(std::move(m_reference)); }

private:
    TwFileRefListener* m_listener;
    std::unique_ptr<TwFileRef> m_reference;
};

// File references give their cache references back to the process's manager.
const struct CounterInstaller {
    CounterInstaller() {
        TwFileReferenceCounter::install([]() -> TwFileReferenceCounter* { return &TwFileCacheManager::instance(); });
    }
} s_counterInstaller;

}  // namespace

TwFileCacheManager& TwFileCacheManager::instance() {
    static TwFileCacheManager* s_instance = new TwFileCacheManager();  // lives as long as the process
    return *s_instance;
}

TwFileCacheManager::TwFileCacheManager(TwDatastoreSession* session) : m_session(session) {}

TwFileCacheManager::~TwFileCacheManager() = default;

void TwFileCacheManager::setSession(TwDatastoreSession* session) {
    Guard g(m_lock);
    m_session = session;
}

TwFileCache& TwFileCacheManager::getCache(const TwString& name) {
    Guard g(m_lock);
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
    Guard g(m_lock);
    TW_LOG_DEBUG2(s_log, "removeReference: " << groupPath << ":" << key << " from cache " << cacheName);
    getCache_nomutex(cacheName).removeReference(groupPath, key);
}

std::vector<TwFileRefListener*> TwFileCacheManager::getWaitingListeners(const TwDsId& groupPath,
                                                                         const TwString& fileKey) {
    Guard g(m_lock);
    auto it = m_fileRefListeners.find(versionPath(groupPath, fileKey));
    return it == m_fileRefListeners.end() ? std::vector<TwFileRefListener*>() : it->second;
}

bool TwFileCacheManager::getFileReference(const TwDsId& groupPath, const TwString& fileKey,
                                          TwFileRefListener* listener, const TwString& cacheName,
                                          uint32_t /*priority*/, bool resumable, int* /*status*/, bool /*override*/) {
    Guard g(m_lock);
    const TwString version = groupPath.getText() + u":" + fileKey;
    TW_LOG_DEBUG2(s_log, "getFileReference " << version << " with cache " << cacheName);
    const TwDsId path = versionPath(groupPath, fileKey);

    std::unique_ptr<TwDatastoreObject> object;
    TwFileGroup* group = nullptr;
    if (m_session && m_session->getObject(groupPath, object) == 0)
        group = dynamic_cast<TwFileGroup*>(object.get());
    TwFileInfo* info = group ? group->getFileInfo(fileKey) : nullptr;
    if (!info) {
        TW_LOG_ERROR(s_log, "getFileReference: info lookup failed for " << version);
        return false;
    }

    if (resumable && !info->hasLocalCopy()) {
        if (info->isResumableDownloadRequested()) {
            TW_LOG_DEBUG2(s_log, "getFileReference: resumable flag already set");
        } else {
            TW_LOG_DEBUG2(s_log, "getFileReference: setting resumable flag");
            info->setResumableDownloadRequested(true);
            info->setCacheName(cacheName);
            const int saved = m_session->saveObject(*group, 0);
            if (saved != 0) {
                TW_LOG_ERROR(s_log, "getFileReference: setResumableDownloadRequested failed with status " << saved);
                return false;
            }
            info = group->getFileInfo(fileKey);
            if (!info) {
                TW_LOG_DEBUG2(s_log, "getFileReference: info pruned after save");
                return false;
            }
        }
    } else {
        TW_LOG_DEBUG2(s_log, "getFileReference: file " << version << " is not resumable.");
    }

    auto waiting = m_fileRefListeners.find(path);
    if (waiting != m_fileRefListeners.end()) {
        waiting->second.push_back(listener);
        return true;
    }
    if (cacheName == kCacheNone && info->hasLocalCopy()) {
        auto reference = std::make_unique<TwFileRef>(groupPath, fileKey, info->getStorageKey());
        listener->getTaskGroup()->schedule(new DeliverReferenceTask(listener, std::move(reference)));
        return true;
    }
    if (!info->isPresentOnServer()) {
        TW_LOG_INFO(s_log, "getFileReference: can't download file because it is not on the server " << version);
        return false;
    }
    // The download queue takes the request from here; the listener waits for its file.
    m_fileRefListeners[path].push_back(listener);
    return true;
}
