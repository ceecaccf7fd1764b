#pragma once
// The file cache manager: the process's named file caches, created on first use with the limit
// -1 (they take nothing until a limit is set), and the counter that file references give their
// cache references back to.
#include <map>
#include <memory>
#include <mutex>

#include "TwFileRef.h"
#include "TwString.h"

class TwDsId;
class TwFileCache;

class TwFileCacheManager : public TwFileReferenceCounter {
public:
    // The process's manager, created on first use (serialised) and destroyed at exit; it is
    // the file references' counter.
    static TwFileCacheManager& instance();

    TwFileCacheManager();
    ~TwFileCacheManager() override;
    TwFileCacheManager(const TwFileCacheManager&) = delete;
    TwFileCacheManager& operator=(const TwFileCacheManager&) = delete;

    // The named cache, created when missing; the second form is for callers that hold the
    // manager's lock or must not take it.
    TwFileCache& getCache(const TwString& name);
    TwFileCache& getCache_nomutex(const TwString& name);

    // Gives back one cache reference of the version in the named cache.
    void removeReference(const TwString& cacheName, const TwDsId& groupPath, const TwString& key) override;

private:
    std::recursive_mutex m_lock;
    std::map<TwString, std::unique_ptr<TwFileCache>> m_caches;
};
