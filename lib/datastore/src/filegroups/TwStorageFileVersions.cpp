// The storage manager's operations on file versions, storage preferences and print orders, and
// the provider helpers that build version keys: the parts of the storage door that need the
// datastore's groups, sessions and records.
#include <memory>

#include "TwDatastoreSession.h"
#include "TwDsId.h"
#include "TwException.h"
#include "TwFileGroup.h"
#include "TwFileInfo.h"
#include "TwLocalStorage.h"
#include "TwLog.h"
#include "TwStorage.h"
#include "TwStoragePreferences.h"

TW_LOG_CATEGORY(s_log, "datastore.storage.manager");

namespace {

TwString decimal(int64_t value) { return fromUtf8(std::to_string(value)); }

// The owner's storage preferences through the session: null for a null session, owner -1, a
// failed read or an object of another type.
std::unique_ptr<TwStoragePreferences> lookupStoragePreferences(TwDatastoreSession* session, int32_t ownerId) {
    std::unique_ptr<TwStoragePreferences> preferences;
    TwStoragePreferences::load(session, ownerId, preferences);
    return preferences;
}

class DatastorePreferenceSource : public TwStoragePreferenceSource {
public:
    TwStorageProvider* preferredProviderFor(TwDatastoreSession* session, TwFileGroup& fileGroup) override {
        return TwStorageManager::instance()->getPreferredProvider(session, fileGroup.getBucketId());
    }
};

TwString destinationText(TwFileGroup& fileGroup, const TwString& fileInfoKey) {
    return fileGroup.getPath().getText() + u":" + fileInfoKey;
}

TwString copyFailure(const TwString& source, const TwString& destination) {
    return u"Failed to copy file; src key=\"" + source + u"\", dst key=\"" + destination + u"\"";
}

}  // namespace

// The local provider installs the datastore's preferences for new keys when it is made.
void installStoragePreferenceSource() {
    static DatastorePreferenceSource s_source;
    TwStorageManager::setPreferenceSource(&s_source);
}

// --- Provider helpers --------------------------------------------------------------------------

int TwStorageProvider::appendFileVersionKey(TwFileGroup& fileGroup, const TwString& fileInfoKey, TwString& key) {
    if (fileGroup.getPath().getText().empty())
        return fail(TW_SSTATUS_INTERNAL_ERROR, u"createStorageKey: uninitialized fileGroup");
    if (fileInfoKey.empty())
        return fail(TW_SSTATUS_INTERNAL_ERROR, u"createStorageKey: uninitialized fileInfoKey");
    key += fileGroup.getPath().getText() + u"." + fileInfoKey;
    TW_LOG_DEBUG2(s_log, "createStorageKey: constructed storage key " << key);
    return TW_SSTATUS_OK;
}

int TwStorageProvider::appendPrintOrderKey(int orderId, const TwDsId& photoDsId, TwString& key) {
    if (orderId == 0)
        return fail(TW_SSTATUS_INTERNAL_ERROR, u"createStorageKey: uninitialized orderId");
    if (photoDsId.getText().empty())
        return fail(TW_SSTATUS_INTERNAL_ERROR, u"createStorageKey: uninitialized photoDsId");
    key += u"/" + decimal(orderId) + u"/" + photoDsId.getUniquePart();
    TW_LOG_DEBUG2(s_log, "createStorageKey: constructed storage key " << key);
    return TW_SSTATUS_OK;
}

// --- The local provider through the manager ----------------------------------------------------

TwLocalStorageProvider* TwStorageManager::getLocalStorageProvider() {
    std::shared_lock<std::shared_mutex> g(m_registryLock);
    for (auto& provider : m_registry)
        if (auto* local = dynamic_cast<TwLocalStorageProvider*>(provider.get()))
            return local;
    return nullptr;
}

TwPath TwStorageManager::allocateFileServer() {
    TwLocalStorageProvider* local = getLocalStorageProvider();
    return local ? local->allocateFileServer() : TwPath(u'/');
}

bool TwStorageManager::isFileServerPath(const TwPath& path) {
    TwLocalStorageProvider* local = getLocalStorageProvider();
    return local && local->isFileServerPath(path);
}

// --- Storage preferences -----------------------------------------------------------------------

TwStorageProvider* TwStorageManager::getPreferredProvider(TwDatastoreSession* session, int32_t ownerId) {
    std::unique_ptr<TwStoragePreferences> preferences = lookupStoragePreferences(session, ownerId);
    if (!preferences) {
        TW_LOG_DEBUG2(s_log, "Didn't find storage preferences for userid " << ownerId << ".");
        return nullptr;
    }
    TW_LOG_DEBUG2(s_log, "Found ownerid " << ownerId << " storage preferences at path " << preferences->getPath()
                                          << ".  New file provider name is '"
                                          << preferences->getNewFileProviderName() << "'");
    return findProvider(preferences->getNewFileProviderName());
}

bool TwStorageManager::setPreferredProvider(TwStorageProvider* provider, TwDatastoreSession* session,
                                            int32_t ownerId) {
    if (!provider || !session)
        return false;
    const TwDsId path = TwDsIdManager::instance().getStoragePrefsDsId(static_cast<uint32_t>(ownerId));
    std::unique_ptr<TwStoragePreferences> preferences = lookupStoragePreferences(session, ownerId);
    if (!preferences) {
        TW_LOG_DEBUG2(s_log, "Creating new storage preferences for userid " << ownerId);
        preferences = std::make_unique<TwStoragePreferences>();
        preferences->setPath(path);
    }
    TW_LOG_DEBUG2(s_log, "New file provider name is '" << provider->getName() << "'");
    preferences->setNewFileProviderName(provider->getName().c_str());
    if (session->saveObject(*preferences, 0) != 0) {
        TW_LOG_ERROR(s_log, "Couldn't save storage preferences for userid " << ownerId << " at path " << path);
        return false;
    }
    return true;
}

int TwStorageManager::createStorageKeyWithPreferences(TwFileGroup& fileGroup, const TwString& fileInfoKey,
                                                      TwDatastoreSession* session,
                                                      const TwStoragePreferences* preferences, TwString& outKey,
                                                      TwString& outStorageClass, const TwString& pathHint,
                                                      void* extra) {
    TwStorageProvider* provider = preferences ? findProvider(preferences->getNewFileProviderName()) : nullptr;
    return createStorageKeyWithProvider(fileGroup, fileInfoKey, session, provider, outKey, outStorageClass, pathHint,
                                        extra);
}

// --- Print orders ------------------------------------------------------------------------------

int TwStorageManager::createPrintRequestReadTxn(int orderId, const TwDsId& photoDsId,
                                                std::unique_ptr<TwStorageTxn>& outTxn) {
    std::shared_lock<std::shared_mutex> g(m_registryLock);
    TW_LOG_DEBUG2(s_log, "Creating a read txn for kopra print request, order: " << orderId << ", photo: "
                                                                                  << photoDsId);
    for (auto& provider : m_registry) {
        TwString key;
        TwString storageClass;
        provider->createStorageKey(orderId, photoDsId, key, storageClass);
        if (provider->createReadTxn(key, 0, outTxn) == TW_SSTATUS_OK) {
            TW_LOG_DEBUG2(s_log, "Order " << orderId << " found on provider " << provider->getName());
            return TW_SSTATUS_OK;
        }
    }
    return fail(TW_SSTATUS_NOT_FOUND, u"No provider contains key for order " + decimal(orderId) + u" for photo " +
                                          photoDsId.getText());
}

// --- Versions: keys, copies and migration ------------------------------------------------------

int TwStorageManager::assignStorageKey(TwFileGroup& fileGroup, const TwString& fileInfoKey, TwString& outKey,
                                       TwString& outStorageClass) {
    TwFileInfo* info = fileGroup.getFileInfo(fileInfoKey);
    if (!info) {
        TW_LOG_ERROR(s_log, "Couldn't find file info for key " << fileInfoKey << " in file group "
                                                               << fileGroup.getPath());
        return TW_SSTATUS_NOT_FOUND;
    }
    const int status = createStorageKey(fileGroup, fileInfoKey, nullptr, outKey, outStorageClass, nullptr);
    info->setStorageKey(outKey);
    info->setStorageClass(outStorageClass);
    return status;
}

bool TwStorageManager::copyFile(TwFileInfo& sourceInfo, TwFileGroup& fileGroup, const TwString& fileInfoKey,
                                TwDatastoreSession* session, TwString& outKey, TwString& outStorageClass) {
    TwFunctionTrace trace(s_log, "copyFile");
    copyFileData(sourceInfo, fileGroup, fileInfoKey, session, outKey, outStorageClass);
    TwFileInfo* destination = fileGroup.getFileInfo(fileInfoKey);
    if (!destination) {
        TW_LOG_ERROR(s_log, "Couldn't find file info for key " << fileInfoKey << " in file group "
                                                               << fileGroup.getPath());
        return false;
    }
    destination->linkToFile(outKey, outStorageClass, sourceInfo.getMediaType());
    return true;
}

void TwStorageManager::copyFileData(TwFileInfo& sourceInfo, TwFileGroup& fileGroup, const TwString& fileInfoKey,
                                    TwDatastoreSession* session, TwString& outKey, TwString& outStorageClass) {
    TwFunctionTrace trace(s_log, "copyFileData");
    const TwString destination = destinationText(fileGroup, fileInfoKey);
    TW_LOG_DEBUG2(s_log, "copyFile: destination=" << destination);
    const TwString sourceKey = sourceInfo.getStorageKey();
    TwStorageProvider* sourceProvider = findProviderForKey(sourceKey);
    TwStorageProvider* destinationProvider = getPreferredProvider(session, fileGroup.getBucketId());
    if (!destinationProvider) {
        std::shared_lock<std::shared_mutex> g(m_registryLock);
        destinationProvider = m_registry.empty() ? nullptr : m_registry.front().get();
    }
    if (sourceProvider && sourceProvider == destinationProvider) {
        try {
            if (sourceProvider->replicate(sourceKey, fileGroup, fileInfoKey, session, outKey, outStorageClass)) {
                TW_LOG_DEBUG1(s_log, "copyFile: provider replicated file data for " << destination);
                return;
            }
            TW_LOG_DEBUG2(s_log, "copyFile: provider refused to replicate file data for " << destination);
        } catch (const TwStorageException& e) {
            TW_LOG_ERROR(s_log, "copyFile: provider failed to replicate file: " << e.getMessage());
        }
    }
    simpleCopy(sourceKey, fileGroup, fileInfoKey, session, destinationProvider, outKey, outStorageClass);
    TW_LOG_DEBUG1(s_log, "copyFile: perfomed simple copy of file data for " << destination);
}

bool TwStorageManager::simpleCopy(const TwString& sourceKey, TwFileGroup& fileGroup, const TwString& fileInfoKey,
                                  TwDatastoreSession* session, TwStorageProvider* provider, TwString& outKey,
                                  TwString& outStorageClass) {
    createStorageKeyWithProvider(fileGroup, fileInfoKey, session, provider, outKey, outStorageClass, TwString(),
                                 nullptr);
    std::unique_ptr<TwStorageTxn> readTxn;
    std::unique_ptr<TwStorageTxn> writeTxn;
    try {
        int status = createReadTxn(sourceKey, 0, readTxn);
        if (status != TW_SSTATUS_OK || !readTxn)
            throw TwStorageException(status != TW_SSTATUS_OK ? status : TW_SSTATUS_INTERNAL_ERROR,
                                     copyFailure(sourceKey, outKey));
        const int64_t size = readTxn->getHandle().size();
        status = createWriteTxn(outKey, outStorageClass, 0, size, writeTxn);
        if (status != TW_SSTATUS_OK || !writeTxn)
            throw TwStorageException(status != TW_SSTATUS_OK ? status : TW_SSTATUS_INTERNAL_ERROR,
                                     copyFailure(sourceKey, outKey));
        if (!TwURLHandle::copy(readTxn->getHandle(), writeTxn->getHandle()))
            throw TwStorageException(TW_SSTATUS_INTERNAL_ERROR, copyFailure(sourceKey, outKey));
        writeTxn.reset();
        readTxn.reset();
        return true;
    } catch (const TwStorageException& e) {
        writeTxn.reset();
        readTxn.reset();
        TwStorageProvider* destination = provider ? provider : chooseProvider(nullptr);
        if (destination && !outKey.empty())
            destination->remove(outKey);
        throw TwStorageException(e.getStatus(), e.getMessage());
    }
}

int TwStorageManager::migrate(TwFileGroup& fileGroup, const TwString& fileInfoKey, TwDatastoreSession* session,
                              TwStorageProvider* targetProvider, bool deleteSource) {
    TwFileInfo* info = fileGroup.getFileInfo(fileInfoKey);
    if (!info) {
        TW_LOG_ERROR(s_log, "Couldn't find file info for key " << fileInfoKey << " in file group "
                                                               << fileGroup.getPath());
        return TW_SSTATUS_NOT_FOUND;
    }
    if (!targetProvider)
        return fail(TW_SSTATUS_CONFIG_ERROR, u"migrate: no target provider");
    const TwString sourceKey = info->getStorageKey();
    TW_LOG_INFO(s_log, "Requesting migration from " << sourceKey << " to provider " << targetProvider->getName()
                                                    << ", delete source file is " << (deleteSource ? 1 : 0));
    std::unique_ptr<TwStorageTxn> readTxn;
    int status = createReadTxn(sourceKey, 0, readTxn);
    if (status != TW_SSTATUS_OK)
        return status;
    TwString newKey;
    TwString newClass;
    status = targetProvider->createStorageKey(fileGroup, fileInfoKey, session, newKey, newClass, nullptr);
    if (status != TW_SSTATUS_OK)
        return status;
    std::unique_ptr<TwStorageTxn> writeTxn;
    status = createWriteTxn(newKey, newClass, 0, getSizeOrMinusOne(sourceKey), writeTxn);
    if (status != TW_SSTATUS_OK)
        return status;
    bool copied = false;
    try {
        copied = TwURLHandle::copy(readTxn->getHandle(), writeTxn->getHandle());
    } catch (const TwStorageException&) {
        copied = false;
    }
    if (!copied) {
        // Nothing of a short copy stays under the new key; the version keeps its data.
        writeTxn.reset();
        readTxn.reset();
        targetProvider->remove(newKey);
        throw TwStorageException(TW_SSTATUS_INTERNAL_ERROR, copyFailure(sourceKey, newKey));
    }
    writeTxn->commit();
    readTxn->commit();
    info->setStorageKey(newKey);
    info->setStorageClass(newClass);
    if (deleteSource)
        remove(sourceKey);
    return TW_SSTATUS_OK;
}
