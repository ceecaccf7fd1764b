#pragma once
// The file cache manager: the process's named file caches, created on first use with the limit
// -1 (they take nothing until a limit is set), the counter that file references give their
// cache references back to, and the file references themselves: a component that needs the
// local file of one version asks for a reference and is answered through its listener, on the
// listener's own task group, once the file is on disk. So far the manager answers versions kept
// outside the named caches ("Cache None") and records resumable download requests on the
// version; the downloads themselves and the retries come with the download queue.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "TwDsId.h"
#include "TwFileRef.h"
#include "TwString.h"

class TwDatastoreSession;
class TwFileCache;

class TwFileCacheManager : public TwFileReferenceSource, public TwFileReferenceCounter {
public:
    // The process's manager, created on first use and never destroyed, so that references
    // released while the process exits still reach it; it is the file references' counter.
    static TwFileCacheManager& instance();

    explicit TwFileCacheManager(TwDatastoreSession* session = nullptr);
    ~TwFileCacheManager() override;
    TwFileCacheManager(const TwFileCacheManager&) = delete;
    TwFileCacheManager& operator=(const TwFileCacheManager&) = delete;

    void setSession(TwDatastoreSession* session);

    // The named cache, created when missing; the second form is for callers that hold the
    // manager's lock or must not take it.
    TwFileCache& getCache(const TwString& name);
    TwFileCache& getCache_nomutex(const TwString& name);

    // Gives back one cache reference of the version in the named cache.
    void removeReference(const TwString& cacheName, const TwDsId& groupPath, const TwString& key) override;

    // True when the listener will be answered: at once for a local copy outside the caches,
    // later for a version on the server whose download is wanted (a resumable request is first
    // recorded on the version as "res_dl_requested"). False when the version cannot be read,
    // its request not saved, or it is neither here nor on the server.
    bool getFileReference(const TwDsId& groupPath, const TwString& fileKey, TwFileRefListener* listener,
                          const TwString& cacheName, uint32_t priority, bool resumable, int* status,
                          bool override) override;

    // The listeners waiting for the version's file (not owned).
    std::vector<TwFileRefListener*> getWaitingListeners(const TwDsId& groupPath, const TwString& fileKey);

private:
    std::recursive_mutex m_lock;
    TwDatastoreSession* m_session;
    std::map<TwString, std::unique_ptr<TwFileCache>> m_caches;
    std::map<TwDsId, std::vector<TwFileRefListener*>> m_fileRefListeners;
};
