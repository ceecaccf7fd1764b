#include "TwStorage.h"

#include <atomic>
#include <mutex>

#include "TwException.h"
#include "TwLog.h"
#include "TwMetricAggregator.h"
#include "TwURL.h"

TW_LOG_CATEGORY(s_log, "datastore.storage.manager");

namespace {

std::atomic<TwStoragePreferenceSource*> s_preferenceSource{nullptr};

const TwString kKnownSchemes[] = {u"file://", u"mogile://", u"http://", u"fssync://"};

bool isKnownKey(const TwString& key) {
    for (const TwString& scheme : kKnownSchemes)
        if (key.compare(0, scheme.size(), scheme) == 0)
            return true;
    return false;
}

}  // namespace

const char* storageStatusWord(int status) {
    switch (status) {
    case TW_SSTATUS_OK: return "ok";
    case TW_SSTATUS_INTERNAL_ERROR: return "internal_error";
    case TW_SSTATUS_UNAVAILABLE: return "unavilable";
    case TW_SSTATUS_NOT_FOUND: return "not_found";
    case TW_SSTATUS_CONFIG_ERROR: return "config_error";
    case TW_SSTATUS_INVALID_KEY: return "invalid_key";
    case TW_SSTATUS_INVALID_CLASS: return "invalid_class";
    default: return "UNKNOWN_STATUS_CODE";
    }
}

int buildFileStorageKey(const TwPath& path, TwString& outKey) {
    if (path.isEmpty())
        return TW_SSTATUS_INVALID_KEY;
    TwString text = path.getText();
    const bool absolute = (text.size() > 1 && text[1] == u':') || text[0] == u'\\' || text[0] == u'/';
    if (!absolute) {
        text = makeAbsoluteFromCurrentDirectory(path).getText();
        for (char16_t& c : text)
            if (c == u'\\')
                c = u'/';
    }
    TwString key = u"file://";
    if (text.empty() || text[0] != u'/')
        key += u'/';
    key += text;
    outKey = key;
    return TW_SSTATUS_OK;
}

// --- Transactions ------------------------------------------------------------------------------

TwStorageTxn::TwStorageTxn(const TwURL& url, bool noThrow, int64_t offset, int64_t size)
    : m_handle(url, offset, size, noThrow), m_noThrow(noThrow) {}

TwStorageTxn::~TwStorageTxn() {
    if (m_committed)
        return;
    try {
        commit();
    } catch (...) {
        TW_LOG_ERROR(s_log, "commit threw an exception");
    }
}

bool TwStorageTxn::commit() {
    m_handle.close(m_closeFlag);
    m_committed = true;
    return true;
}

// --- Providers ---------------------------------------------------------------------------------

TwStorageProvider::TwStorageProvider(const TwString& name, const TwString& scheme) : m_name(name), m_scheme(scheme) {}

TwStorageProvider::~TwStorageProvider() = default;

int TwStorageProvider::createStorageKey(uintptr_t, uintptr_t, uintptr_t, uintptr_t) { return 11; }

int TwStorageProvider::createStorageKey(TwFileGroup& fileGroup, const TwString& fileInfoKey,
                                        TwDatastoreSession* session, TwString& outKey, TwString& outStorageClass,
                                        const TwString& /*pathHint*/, void* extra) {
    return createStorageKey(fileGroup, fileInfoKey, session, outKey, outStorageClass, extra);
}

TwString TwStorageProvider::schemeOf(const TwString& key) {
    const size_t at = key.find(u"://");
    if (at == TwString::npos)
        return key.substr(0, 2);
    return key.substr(0, at + 3);
}

bool TwStorageProvider::acceptKey(const TwString& key) { return schemeOf(key) == m_scheme; }

void TwStorageProvider::setExceptions(bool on) { m_noThrow = !on; }

bool TwStorageProvider::replicate(const TwString&, TwFileGroup&, const TwString&, TwDatastoreSession*, TwString&,
                                  TwString&) {
    return false;
}

std::unique_ptr<TwStorageTxn> TwStorageProvider::openReadTxn(const TwString& key, int64_t offset, int64_t size) {
    return std::make_unique<TwStorageTxn>(key, true, offset, size);
}

int TwStorageProvider::fail(int status, const TwString& message) const {
    if (!m_noThrow)
        TW_THROW(s_log, TwStorageException(status, message));
    TW_LOG_ERROR(s_log, message << ", status " << status);
    return status;
}

TwStoragePreferenceSource::~TwStoragePreferenceSource() = default;

// --- The manager -------------------------------------------------------------------------------

TwStorageManager* TwStorageManager::instance() {
    TwFunctionTrace trace(s_log, "instance");
    static TwStorageManager s_instance;
    return &s_instance;
}

TwStorageManager::TwStorageManager()
    : TwStorageProvider(u"TwStorageManager", TwString()), m_metrics(std::make_unique<TwMetricAggregator>()) {}

TwStorageManager::~TwStorageManager() {
    std::unique_lock<std::shared_mutex> g(m_registryLock);
    for (auto& provider : m_registry)
        provider.reset();
    m_registry.clear();
}

void TwStorageManager::setPreferenceSource(TwStoragePreferenceSource* source) { s_preferenceSource = source; }

void TwStorageManager::registerProvider(TwStorageProvider* provider) {
    if (!provider)
        return;
    std::unique_lock<std::shared_mutex> g(m_registryLock);
    provider->setExceptions(!m_noThrow);
    m_registry.emplace_back(provider);
}

std::unique_ptr<TwStorageProvider> TwStorageManager::unregisterProvider(const TwString& name) {
    std::unique_lock<std::shared_mutex> g(m_registryLock);
    for (auto it = m_registry.begin(); it != m_registry.end(); ++it) {
        if ((*it)->getName() == name) {
            std::unique_ptr<TwStorageProvider> out = std::move(*it);
            m_registry.erase(it);
            return out;
        }
    }
    return nullptr;
}

TwStorageProvider* TwStorageManager::findProviderForKeyLocked(const TwString& key) {
    if (key.empty())
        return nullptr;
    for (auto& provider : m_registry)
        if (provider->acceptKey(key))
            return provider.get();
    return nullptr;
}

TwStorageProvider* TwStorageManager::findProviderLocked(const TwString& name) {
    if (name.empty())
        return nullptr;
    for (auto& provider : m_registry)
        if (provider->getName() == name)
            return provider.get();
    return nullptr;
}

TwStorageProvider* TwStorageManager::findProviderForKey(const TwString& key) {
    if (key.empty())
        return nullptr;
    std::shared_lock<std::shared_mutex> g(m_registryLock);
    return findProviderForKeyLocked(key);
}

TwStorageProvider* TwStorageManager::findProvider(const TwString& name) {
    if (name.empty())
        return nullptr;
    std::shared_lock<std::shared_mutex> g(m_registryLock);
    return findProviderLocked(name);
}

TwStorageProvider* TwStorageManager::chooseProvider(TwStorageProvider* preferred) {
    // Providers are never removed while the engine runs, so the first one stays valid.
    if (m_registry.empty())
        return nullptr;
    if (preferred)
        return preferred;
    TW_LOG_DEBUG2(s_log, "No session or owner storage preference found, choosing first provider available.");
    return m_registry.front().get();
}

bool TwStorageManager::acceptKey(const TwString& key) {
    TW_LOG_DEBUG2(s_log, "acceptKey: " << key);
    std::shared_lock<std::shared_mutex> g(m_registryLock);
    return findProviderForKeyLocked(key) != nullptr;
}

void TwStorageManager::setExceptions(bool on) {
    TW_LOG_DEBUG2(s_log, "setExceptions: " << (on ? 1 : 0));
    std::shared_lock<std::shared_mutex> g(m_registryLock);
    for (auto& provider : m_registry)
        provider->setExceptions(on);
    TwStorageProvider::setExceptions(on);
}

int TwStorageManager::createStorageKey(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
    TwStorageProvider* provider = chooseProvider(nullptr);
    if (!provider) {
        TW_LOG_ERROR(s_log, "createStorageKey: No providers registered");
        return TW_SSTATUS_CONFIG_ERROR;
    }
    return provider->createStorageKey(a, b, c, d);
}

int TwStorageManager::createStorageKey(int orderId, const TwDsId& photoDsId, TwString& outKey,
                                       TwString& outStorageClass) {
    std::shared_lock<std::shared_mutex> g(m_registryLock);
    if (m_registry.empty())
        return fail(TW_SSTATUS_CONFIG_ERROR, u"createStorageKey: No providers registered");
    return m_registry.front()->createStorageKey(orderId, photoDsId, outKey, outStorageClass);
}

TwStorageProvider* TwStorageManager::preferredProviderFor(TwDatastoreSession* session, TwFileGroup& fileGroup) {
    TwStoragePreferenceSource* source = s_preferenceSource.load();
    return source ? source->preferredProviderFor(session, fileGroup) : nullptr;
}

int TwStorageManager::createStorageKey(TwFileGroup& fileGroup, const TwString& fileInfoKey,
                                       TwDatastoreSession* session, TwString& outKey, TwString& outStorageClass,
                                       const TwString& pathHint, void* extra) {
    TwStorageProvider* preferred = preferredProviderFor(session, fileGroup);
    return createStorageKeyWithProvider(fileGroup, fileInfoKey, session, preferred, outKey, outStorageClass,
                                        pathHint, extra);
}

int TwStorageManager::createStorageKey(TwFileGroup& fileGroup, const TwString& fileInfoKey,
                                       TwDatastoreSession* session, TwString& outKey, TwString& outStorageClass,
                                       void* extra) {
    return createStorageKey(fileGroup, fileInfoKey, session, outKey, outStorageClass, TwString(), extra);
}

int TwStorageManager::createStorageKeyWithProvider(TwFileGroup& fileGroup, const TwString& fileInfoKey,
                                                   TwDatastoreSession* session, TwStorageProvider* provider,
                                                   TwString& outKey, TwString& outStorageClass,
                                                   const TwString& pathHint, void* extra) {
    std::shared_lock<std::shared_mutex> g(m_registryLock);
    TwStorageProvider* chosen = chooseProvider(provider);
    if (!chosen) {
        TW_LOG_ERROR(s_log, "createStorageKey: No providers registered");
        return TW_SSTATUS_CONFIG_ERROR;
    }
    return chosen->createStorageKey(fileGroup, fileInfoKey, session, outKey, outStorageClass, pathHint, extra);
}

bool TwStorageManager::exists(const TwString& key) {
    TW_LOG_DEBUG2(s_log, "exists: " << key);
    std::shared_lock<std::shared_mutex> g(m_registryLock);
    TwStorageProvider* provider = findProviderForKeyLocked(key);
    if (!provider)
        TW_THROW(s_log, TwStorageException(TW_SSTATUS_INVALID_KEY, u"Couldn't find a provider for storage key " + key));
    return provider->exists(key);
}

TwStorageProvider* TwStorageManager::checkedProvider(const TwString& key, const char16_t* emptyMessage, int& status) {
    status = TW_SSTATUS_OK;
    if (key.empty()) {
        status = fail(TW_SSTATUS_INVALID_KEY, emptyMessage);
        return nullptr;
    }
    if (!isKnownKey(key)) {
        status = fail(TW_SSTATUS_INVALID_KEY, u"Storage key " + key + u" needs to be migrated.");
        return nullptr;
    }
    TwStorageProvider* provider = findProviderForKeyLocked(key);
    if (!provider)
        status = fail(TW_SSTATUS_INVALID_KEY, u"Couldn't find a provider for storage key " + key);
    return provider;
}

int TwStorageManager::createReadTxn(const TwString& key, int64_t offset, std::unique_ptr<TwStorageTxn>& outTxn) {
    TW_LOG_DEBUG2(s_log, "Requesting read for storage key " << key);
    std::shared_lock<std::shared_mutex> g(m_registryLock);
    int status = TW_SSTATUS_OK;
    TwStorageProvider* provider = checkedProvider(key, u"Empty storage key", status);
    if (!provider)
        return status;
    return provider->createReadTxn(key, offset, outTxn);
}

int TwStorageManager::createWriteTxn(const TwString& key, const TwString& storageClass, int64_t offset, int64_t size,
                                     std::unique_ptr<TwStorageTxn>& outTxn) {
    TW_LOG_DEBUG2(s_log, "Requesting write for storage key " << key << ", storage class " << storageClass << ", size "
                                                            << size);
    std::shared_lock<std::shared_mutex> g(m_registryLock);
    int status = TW_SSTATUS_OK;
    TwStorageProvider* provider = checkedProvider(key, u"Empty storage key (did createStorageKey fail?)", status);
    if (!provider)
        return status;
    return provider->createWriteTxn(key, storageClass, offset, size, outTxn);
}

int TwStorageManager::remove(const TwString& key) {
    TW_LOG_DEBUG2(s_log, "Requesting remove for storage key " << key);
    std::shared_lock<std::shared_mutex> g(m_registryLock);
    int status = TW_SSTATUS_OK;
    TwStorageProvider* provider = checkedProvider(key, u"Empty storage key", status);
    if (!provider)
        return status;
    return provider->remove(key);
}

std::unique_ptr<TwStorageTxn> TwStorageManager::openReadTxn(const TwString& key, int64_t offset, int64_t size) {
    std::shared_lock<std::shared_mutex> g(m_registryLock);
    TwStorageProvider* provider = findProviderForKeyLocked(key);
    if (!provider) {
        TW_LOG_DEBUG2(s_log, "openReadTxn: no provider for storage key " << key);
        return nullptr;
    }
    TW_LOG_DEBUG2(s_log, "Opening read for storage key " << key);
    return provider->openReadTxn(key, offset, size);
}

int TwStorageManager::keyToPath(const TwString& key, TwPath& outPath) {
    TwURL url(key);
    outPath = TwPath(url.getPath(), u'/');
    return TW_SSTATUS_OK;
}

int TwStorageManager::createFileStorageKey(const TwPath& path, TwString& outKey) {
    return buildFileStorageKey(path, outKey);
}

int TwStorageManager::readHandleStatus(const TwString& key, const std::function<int(TwURLHandle&)>& inspect) {
    try {
        std::unique_ptr<TwStorageTxn> txn;
        int status = createReadTxn(key, 0, txn);
        if (status == TW_SSTATUS_OK && !txn)
            status = TW_SSTATUS_INTERNAL_ERROR;
        if (status != TW_SSTATUS_OK) {
            TW_LOG_ERROR(s_log, "size: createReadTxn " << key << " failed with status " << status);
            return status;
        }
        return inspect(txn->getHandle());
    } catch (const TwStorageException& e) {
        TW_LOG_ERROR(s_log, "size: " << e.getClassName() << ": " << e.getMessage());
        return e.getStatus();
    }
}

int TwStorageManager::getSize(const TwString& key, int64_t& outSize) {
    return readHandleStatus(key, [&outSize](TwURLHandle& handle) {
        outSize = handle.size();
        return outSize < 0 ? TW_SSTATUS_UNAVAILABLE : TW_SSTATUS_OK;
    });
}

int64_t TwStorageManager::getSizeOrMinusOne(const TwString& key) {
    int64_t size = -1;
    return getSize(key, size) == TW_SSTATUS_OK ? size : -1;
}

int TwStorageManager::getSizeStatus(const TwString& key, TwURLInfo& outStatus) {
    return readHandleStatus(key, [&outStatus](TwURLHandle& handle) {
        handle.getInfo(outStatus);
        return outStatus.exists ? TW_SSTATUS_OK : TW_SSTATUS_UNAVAILABLE;
    });
}

void TwStorageManager::countProviderStatus(const TwString& a, const TwString& b, int status) {
    m_metrics->incrementCounter(u"/storage/provider/" + a + u"/" + b + u"/" + fromUtf8(storageStatusWord(status)), 1,
                                u"/storage");
}

void TwStorageManager::countCommit() { m_metrics->incrementCounter(u"/storage/txn/commit", 1, u"/storage"); }
