#pragma once
// Registers a local storage provider with the process's storage manager for the life of the
// object, with the given file-server paths in its pool; unregisters and deletes it afterwards.
#include <initializer_list>

#include "TwLocalStorage.h"
#include "TwStorage.h"

namespace twtest {

class LocalStorageScope {
public:
    LocalStorageScope(std::initializer_list<TwString> serverPaths = {}) : m_provider(new TwLocalStorageProvider) {
        for (const TwString& path : serverPaths)
            m_provider->addFileServerPath(TwPath(path));
        TwStorageManager::instance()->registerProvider(m_provider);
    }
    ~LocalStorageScope() { TwStorageManager::instance()->unregisterProvider(u"local"); }
    LocalStorageScope(const LocalStorageScope&) = delete;
    LocalStorageScope& operator=(const LocalStorageScope&) = delete;

    TwLocalStorageProvider& provider() { return *m_provider; }

private:
    TwLocalStorageProvider* m_provider;
};

}  // namespace twtest
