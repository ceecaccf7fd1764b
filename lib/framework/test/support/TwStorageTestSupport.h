#pragma once
// A storage provider for tests that need stored data without the datastore: keys
// "http://<local path>" read and write the local file at the path.
#include <unistd.h>

#include <memory>

#include "TwStorage.h"
#include "TwString.h"

class TwLocalPathTestProvider : public TwStorageProvider {
public:
    TwLocalPathTestProvider() : TwStorageProvider(u"test-local-path", u"http://") {}
    static TwString keyOf(const TwString& path) { return u"http://" + path; }

    using TwStorageProvider::createStorageKey;
    int createStorageKey(int, const TwDsId&, TwString&, TwString&) override { return TW_SSTATUS_CONFIG_ERROR; }
    int createStorageKey(TwFileGroup&, const TwString&, TwDatastoreSession*, TwString&, TwString&, void*) override {
        return TW_SSTATUS_CONFIG_ERROR;
    }
    bool exists(const TwString& key) override { return ::access(toUtf8(key.substr(7)).c_str(), F_OK) == 0; }
    int createReadTxn(const TwString& key, int64_t offset, std::unique_ptr<TwStorageTxn>& out) override {
        if (::access(toUtf8(key.substr(7)).c_str(), R_OK) != 0)
            return TW_SSTATUS_NOT_FOUND;
        out = std::make_unique<TwStorageTxn>(u"file://" + key.substr(7), m_noThrow, offset, -1);
        return TW_SSTATUS_OK;
    }
    int createWriteTxn(const TwString& key, const TwString&, int64_t offset, int64_t size,
                       std::unique_ptr<TwStorageTxn>& out) override {
        out = std::make_unique<TwStorageTxn>(u"file://" + key.substr(7), m_noThrow, offset, size);
        return TW_SSTATUS_OK;
    }
    int remove(const TwString& key) override {
        return ::unlink(toUtf8(key.substr(7)).c_str()) == 0 ? TW_SSTATUS_OK : TW_SSTATUS_INTERNAL_ERROR;
    }
};

// Registers the provider with the process's manager for the life of the object.
class TwLocalPathTestProviderScope {
public:
    TwLocalPathTestProviderScope() { TwStorageManager::instance()->registerProvider(new TwLocalPathTestProvider); }
    ~TwLocalPathTestProviderScope() { TwStorageManager::instance()->unregisterProvider(u"test-local-path"); }
    TwLocalPathTestProviderScope(const TwLocalPathTestProviderScope&) = delete;
    TwLocalPathTestProviderScope& operator=(const TwLocalPathTestProviderScope&) = delete;
};
