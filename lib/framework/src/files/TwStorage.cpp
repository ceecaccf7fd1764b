#include "TwStorage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "TwBuf.h"
#include "TwLocalStorage.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwPlatformError.h"

TW_LOG_CATEGORY(s_log, "datastore.storage.manager");

// --- Transactions, providers and the manager ---------------------------------------------------

TwStorageTxn::~TwStorageTxn() = default;
TwStorageProvider::~TwStorageProvider() = default;

std::unique_ptr<TwStorageTxn> TwStorageProvider::openReadTxn(const TwString& key, int64_t offset, int64_t size) {
    return std::make_unique<TwStorageTxn>(key, true, offset, size);
}

TwStorageProvider* TwStorageManager::findProvider(const TwString& key) {
    const size_t colon = key.find(u"://");
    if (colon == TwString::npos)
        return nullptr;
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_providers.find(key.substr(0, colon));
    return it == m_providers.end() ? nullptr : it->second;
}

bool TwStorageProvider::exists(const TwString& key) {
    std::unique_ptr<TwStorageTxn> txn;
    return createReadTxn(key, 0, txn) == TW_STORAGE_SUCCESS && txn;
}

TwStorageManager* TwStorageManager::instance() {
    static TwStorageManager s_instance;
    return &s_instance;
}

void TwStorageManager::registerProvider(const TwString& scheme, TwStorageProvider* provider) {
    std::lock_guard<std::mutex> g(m_lock);
    m_providers[scheme] = provider;
}

void TwStorageManager::unregisterProvider(const TwString& scheme) {
    std::lock_guard<std::mutex> g(m_lock);
    m_providers.erase(scheme);
}

int TwStorageManager::createReadTxn(const TwString& key, int64_t offset, std::unique_ptr<TwStorageTxn>& out) {
    if (key.empty())
        TW_THROW(s_log, TwStorageException(TW_STORAGE_INVALID_KEY, u"empty storage key"));
    TwStorageProvider* provider = findProvider(key);
    if (!provider)
        TW_THROW(s_log, TwStorageException(TW_STORAGE_INVALID_KEY, u"no storage provider for key " + key));
    const int status = provider->createReadTxn(key, offset, out);
    TW_LOG_DEBUG2(s_log, "Requesting read for storage key " << key << ", status " << status);
    return status;
}

bool TwStorageManager::exists(const TwString& key) {
    if (key.empty())
        TW_THROW(s_log, TwStorageException(TW_STORAGE_INVALID_KEY, u"empty storage key"));
    TwStorageProvider* provider = findProvider(key);
    if (!provider)
        TW_THROW(s_log, TwStorageException(TW_STORAGE_INVALID_KEY, u"no storage provider for key " + key));
    return provider->exists(key);
}

std::unique_ptr<TwStorageTxn> TwStorageManager::openReadTxn(const TwString& key, int64_t offset, int64_t size) {
    TwStorageProvider* provider = findProvider(key);
    if (!provider) {
        TW_LOG_DEBUG2(s_log, "openReadTxn: no provider for storage key " << key);
        return nullptr;
    }
    TW_LOG_DEBUG2(s_log, "Opening read for storage key " << key);
    return provider->openReadTxn(key, offset, size);
}

int TwStorageManager::createFileStorageKey(const TwPath& path, TwString& outKey) {
    TwLocalStorageProvider provider;
    return provider.buildFileKey(path, outKey);
}

int TwStorageManager::size(const TwString& key, int64_t& out) {
    std::unique_ptr<TwStorageTxn> txn;
    int status = createReadTxn(key, 0, txn);
    if (status == TW_STORAGE_SUCCESS && !txn)
        status = TW_STORAGE_INTERNAL_ERROR;
    if (status != TW_STORAGE_SUCCESS) {
        TW_LOG_ERROR(s_log, "size: createReadTxn " << key << " failed with status " << status);
        return status;
    }
    out = txn->getHandle().length();
    return out < 0 ? TW_STORAGE_UNAVAILABLE : TW_STORAGE_SUCCESS;
}
