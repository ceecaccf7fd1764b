#include "TwFileInfo.h"

#include "TwAuditDump.h"
#include "TwDatastoreObject_t.h"
#include "TwException.h"
#include "TwExtensionFileInspector.h"
#include "TwLog.h"
#include "TwOwnedField.h"
#include "TwRecordExchange.h"
#include "TwStorage.h"
#include "TwUploadPriority.h"
#include "TwURLHandle.h"

TW_LOG_CATEGORY(s_log, "datastore.file.info");

namespace {
const TwObjectFactoryT<TwFileInfo> s_factory(typeid(TwFileInfo), u"TwFileInfo", u"TwObject");

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;
const uint8_t kLocal = TwRecordField::LOCAL;
const char16_t* const kNoCache = u"Cache None";

std::unique_ptr<TwFileHash> cloneOf(const std::unique_ptr<TwFileHash>& hash) {
    return hash ? hash->clone() : nullptr;
}

const char* boolText(bool value) { return value ? "true" : "false"; }

bool flagOf(const TwRecord& record, const char* name) {
    bool value = false;
    record.get(name, value, false);
    return value;
}
}  // namespace

TwLogCategory* TwFileInfo::logCategory() { return s_log; }

TwFileInfo::TwFileInfo() { reset(TwDsId(), nullptr); }

TwFileInfo::TwFileInfo(const TwDsId& originWorkspace, const char16_t* cacheName) { reset(originWorkspace, cacheName); }

TwFileInfo::TwFileInfo(const char16_t* cacheName) { reset(TwDsId(), cacheName); }

TwFileInfo::TwFileInfo(const TwFileInfo& other) : TwObject(other) { copyFrom(other); }

TwFileInfo& TwFileInfo::operator=(const TwFileInfo& other) {
    if (this != &other) {
        TwObject::operator=(other);
        copyFrom(other);
    }
    return *this;
}

TwFileInfo::~TwFileInfo() = default;

void TwFileInfo::copyFrom(const TwFileInfo& other) {
    m_localSize = other.m_localSize;
    m_totalSize = other.m_totalSize;
    m_presentOnServer = other.m_presentOnServer;
    m_uploadPriority = other.m_uploadPriority;
    m_cacheName = other.m_cacheName;
    m_haveLocalCopy = other.m_haveLocalCopy;
    m_localCopyReleased = other.m_localCopyReleased;
    m_downloadRequested = other.m_downloadRequested;
    m_resumableDownloadRequested = other.m_resumableDownloadRequested;
    m_sourceDsid = other.m_sourceDsid;
    m_copyDestinations = other.m_copyDestinations;
    m_storageKey = other.m_storageKey;
    m_storageClass = other.m_storageClass;
    m_previousKey = other.m_previousKey;
    m_lastModified = other.m_lastModified;
    // A source without a hash leaves none: the target's earlier hash belongs to other data.
    m_fileHash = cloneOf(other.m_fileHash);
    m_mediaType = other.m_mediaType;
    m_mediaSubtype = other.m_mediaSubtype;
    m_didConflictResolution = other.m_didConflictResolution;
    m_notHeadRevision = other.m_notHeadRevision;
    m_localPreviousKey = other.m_localPreviousKey;
    m_immuneFromPruning = other.m_immuneFromPruning;
    m_fileHashEx = cloneOf(other.m_fileHashEx);
    m_timeAdded = other.m_timeAdded;
    m_originWorkspace = other.m_originWorkspace;
    m_dependencies = other.m_dependencies;
    m_depParent = other.m_depParent;
    m_deferUpload = other.m_deferUpload;
    m_lockedByUser = other.m_lockedByUser;
    m_autoUploadPriority = other.m_autoUploadPriority;
}

void TwFileInfo::reset(const TwDsId& originWorkspace, const char16_t* cacheName) {
    m_localSize = -1;
    m_totalSize = -1;
    m_presentOnServer = false;
    m_haveLocalCopy = false;
    m_localCopyReleased = false;
    m_downloadRequested = false;
    m_resumableDownloadRequested = false;
    m_didConflictResolution = false;
    m_notHeadRevision = false;
    m_immuneFromPruning = false;
    m_deferUpload = false;
    m_lockedByUser = false;
    m_autoUploadPriority = false;
    m_mediaType = TwMediaTypes::APPLICATION_OCTET_STREAM.getType();
    m_mediaSubtype = TwMediaTypes::APPLICATION_OCTET_STREAM.getSubtype();
    m_uploadPriority = 0;
    m_cacheName = kNoCache;
    m_timeAdded = -1;
    m_originWorkspace = originWorkspace;
    if (cacheName)
        setCacheName(cacheName);
}

void TwFileInfo::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchangeWithDefault("local_size", m_localSize, int64_t(-1), kLocal);
    ex.exchange("total_size", m_totalSize, kKeep);
    ex.exchange("present_on_server", m_presentOnServer, kKeep);
    ex.exchangeWithDefault("upload_priority", m_uploadPriority, 0u, kLocal);
    ex.exchangeWithDefault("cache_name", m_cacheName, TwString(kNoCache), kLocal);
    ex.exchangeWithDefault("have_local_copy", m_haveLocalCopy, false, kLocal);
    ex.exchangeWithDefault("local_copy_released", m_localCopyReleased, true, kLocal);
    ex.exchangeWithDefault("download_requested", m_downloadRequested, false, kLocal);
    ex.exchangeWithDefault("res_dl_requested", m_resumableDownloadRequested, false, kLocal);
    ex.exchangeWithDefault("source_dsid", m_sourceDsid, TwDsId(), kKeep);
    ex.exchangeWithDefault("copy_destinations", m_copyDestinations, CopyDestinations(), kKeep);
    ex.exchangeWithDefault("storage_key", m_storageKey, TwString(), kLocal);
    ex.exchangeWithDefault("storage_class", m_storageClass, TwString(), kLocal);
    ex.exchangeWithDefault("previous_key", m_previousKey, TwString(), kKeep);
    ex.exchangeWithDefault("last_modified", m_lastModified, int64_t(0), kKeep);
    twExchangeOwned(ex, "file_hash", m_fileHash, kKeep);
    ex.exchangeWithDefault("media_type", m_mediaType, std::string("application"), kKeep);
    ex.exchangeWithDefault("media_subtype", m_mediaSubtype, std::string("octet-stream"), kKeep);
    ex.exchangeWithDefault("did_conflict_resolution", m_didConflictResolution, false, kKeep);
    ex.exchangeWithDefault("not_head_revision", m_notHeadRevision, false, kKeep);
    ex.exchangeWithDefault("local_previous_key", m_localPreviousKey, TwString(), kLocal);
    ex.exchangeWithDefault("immune_from_pruning", m_immuneFromPruning, false, kLocal);
    twExchangeOwned(ex, "file_hash_ex", m_fileHashEx, kKeep);
    ex.exchangeWithDefault("time_added", m_timeAdded, int64_t(-1), kKeep);
    ex.exchangeWithDefault("origin_workspace", m_originWorkspace, TwDsId(), kKeep);
    ex.exchangeWithDefault("dep_childs", m_dependencies, Dependencies(), kKeep);
    ex.exchangeWithDefault("dep_parent", m_depParent, TwString(), kKeep);
    ex.exchangeWithDefault("defer_upload", m_deferUpload, false, kLocal);
    ex.exchangeWithDefault("locked_by_user", m_lockedByUser, false, kLocal);

    if (ex.isLoading() && isOldStyleUploadPriority(m_uploadPriority)) {
        const uint32_t old = m_uploadPriority;
        m_uploadPriority = uploadPriorityOfOldGrade(old);
        TW_LOG_DEBUG2(s_log, "Resetting upload priority upon migration. key:" << m_storageKey << " old=" << old
                                                                                << " new=" << m_uploadPriority);
    }
}

void TwFileInfo::setCacheName(const TwString& name) {
    TW_LOG_DEBUG3(s_log, "Setting cache name on " << name);
    m_cacheName = name;
}

const TwString& TwFileInfo::getPreviousKey() const {
    return m_localPreviousKey.empty() ? m_previousKey : m_localPreviousKey;
}

TwFileHash* TwFileInfo::getFileHash() const { return m_fileHash ? m_fileHash.get() : m_fileHashEx.get(); }

void TwFileInfo::setFileHash(const TwFileHash* hash) {
    if (hash)
        m_fileHash = hash->clone();
}

void TwFileInfo::setFileHashEx(const TwMerkleTreeFileHash* hash) {
    if (hash)
        m_fileHashEx = hash->clone();
}

void TwFileInfo::setMediaType(const TwMediaType& type) {
    m_mediaType = type.getType();
    m_mediaSubtype = type.getSubtype();
}

bool TwFileInfo::addDependency(const TwString& key, const TwString& value) {
    if (m_dependencies.count(key)) {
        TW_LOG_ERROR(s_log,
                     "Attempt to insert dependency for which a key already exists: " << key << " : " << value);
        return false;
    }
    m_dependencies.emplace(key, value);
    return true;
}

TwString TwFileInfo::getDependency(const TwString& key) const {
    auto it = m_dependencies.find(key);
    return it == m_dependencies.end() ? TwString() : it->second;
}

bool TwFileInfo::removeDependency(const TwString& key) { return m_dependencies.erase(key) > 0; }

uint32_t TwFileInfo::getDownloadPriority() const {
    if (m_totalSize <= 131072)
        return 0x55555554u;
    if (m_totalSize <= 4194304)
        return 0x3FFFFFFFu;
    return 0x2AAAAAAAu;
}

uint32_t TwFileInfo::getAutoUploadPriority() const { return defaultUploadPriority(m_totalSize, m_lastModified); }

void TwFileInfo::linkToFile(const TwString& storageKey, const TwString& storageClass, const TwMediaType& mediaType) {
    TW_LOG_DEBUG2(s_log, "linkToFile: " << storageKey);
    std::unique_ptr<TwStorageTxn> txn = TwStorageManager::instance()->openReadTxn(storageKey, 0, 0);
    if (!txn) {
        TW_LOG_ERROR(s_log, "TwFileInfo::linkToFile: !storageTxnPtr.get () " << storageKey);
        TW_THROW(s_log, TwIoException(u"TwFileInfo::linkToFile failed"));
    }
    TwURLHandle& handle = txn->getHandle();
    bool opened = false;
    try {
        opened = handle.open(true);
    } catch (const TwStorageException& e) {
        TW_LOG_ERROR(s_log, "TwFileInfo::linkToFile: " << e);
    }
    if (!opened) {
        TW_LOG_ERROR(s_log, "TwFileInfo::linkToFile: file does not exist at key " << storageKey);
        TW_THROW(s_log, TwIoException(u"TwFileInfo::linkToFile failed"));
    }
    int64_t size = 0;
    int64_t modified = 0;
    if (!handle.getLastModifiedAndSize(size, modified)) {
        TW_LOG_ERROR(s_log, "TwFileInfo::linkToFile: getLastModifiedAndSize failed: " << storageKey);
        TW_THROW(s_log, TwIoException(u"TwFileInfo::linkToFile failed"));
    }
    TW_LOG_DEBUG2(s_log, "TwFileInfo::linkToFile: cbSize " << size << ", time " << modified
                                                           << " auto upload priority enabled=" << m_autoUploadPriority
                                                           << " current upload priority=" << m_uploadPriority);
    m_totalSize = size;
    m_localSize = size;
    m_lastModified = modified;
    if (m_autoUploadPriority && m_uploadPriority == 0) {
        const uint32_t priority = getAutoUploadPriority();
        TW_LOG_DEBUG2(s_log, "TwFileInfo::linkToFile: auto upload priority " << priority);
        m_uploadPriority = priority;
    }
    m_storageKey = storageKey;
    m_storageClass = storageClass;
    setMediaType(mediaType);
    m_haveLocalCopy = true;
    m_localCopyReleased = true;
}

void TwFileInfo::linkToLocalFile(const TwDsId& localPath) {
    TwString key;
    const int status = TwStorageManager::instance()->createFileStorageKey(localPath, key);
    if (status != TW_SSTATUS_OK) {
        TW_LOG_ERROR(s_log, "TwFileInfo::linkToLocalFile: no storage key for " << localPath << ", status " << status);
        TW_THROW(s_log, TwIoException(u"TwFileInfo::linkToFile failed"));
    }
    linkToFile(key, TwString(), TwExtensionFileInspector::mediaTypeOf(localPath));
}

void TwFileInfo::writeAudit(TwAuditDump& dump) const {
    dump.attribute("storage_key", toUtf8(m_storageKey));
    dump.attribute("local_size", m_localSize);
    dump.attribute("total_size", m_totalSize);
    if (m_uploadPriority != 0)
        dump.attribute("priority", m_uploadPriority);
    if (!m_previousKey.empty())
        dump.attribute("previous_key", toUtf8(m_previousKey));
    if (!m_presentOnServer)
        dump.attribute("on_server", boolText(m_presentOnServer));
    if (!m_downloadRequested)
        dump.attribute("marked_for_download", boolText(m_downloadRequested));
    dump.attribute("defer_upload", boolText(m_deferUpload));
    dump.attribute("locked_by_user", boolText(m_lockedByUser));
}

// ---------------------------------------------------------------------------------------------
// Raw-record accessors

TwString TwFileInfo::storageKeyOf(const TwRecord& record, bool* found) {
    return TwDatastoreObject::getField<TwString>(record, "storage_key", found);
}

TwString TwFileInfo::previousKeyOf(const TwRecord& record, bool* found) {
    TwString local;
    if (record.get("local_previous_key", local) == 0 && !local.empty()) {
        if (found)
            *found = true;
        return local;
    }
    return previousKeyFieldOf(record, found);
}

TwString TwFileInfo::previousKeyFieldOf(const TwRecord& record, bool* found) {
    return TwDatastoreObject::getField<TwString>(record, "previous_key", found);
}

TwDsId TwFileInfo::sourceDsidOf(const TwRecord& record) {
    TwDsId source;
    record.get("source_dsid", source);
    return source;
}

TwDsId TwFileInfo::originWorkspaceOf(const TwRecord& record, bool* found) {
    return TwDatastoreObject::getField<TwDsId>(record, "origin_workspace", found);
}

bool TwFileInfo::haveLocalCopyOf(const TwRecord& record, bool* found) {
    return TwDatastoreObject::getField<bool>(record, "have_local_copy", found);
}

bool TwFileInfo::localCopyReleasedOf(const TwRecord& record, bool* found) {
    return TwDatastoreObject::getField<bool>(record, "local_copy_released", found);
}

bool TwFileInfo::downloadRequestedOf(const TwRecord& record, bool* found) {
    return TwDatastoreObject::getField<bool>(record, "download_requested", found);
}

bool TwFileInfo::presentOnServerOf(const TwRecord& record, bool* found) {
    return TwDatastoreObject::getField<bool>(record, "present_on_server", found);
}

bool TwFileInfo::immuneFromPruningOf(const TwRecord& record) { return flagOf(record, "immune_from_pruning"); }
bool TwFileInfo::notHeadRevisionOf(const TwRecord& record) { return flagOf(record, "not_head_revision"); }
bool TwFileInfo::didConflictResolutionOf(const TwRecord& record) { return flagOf(record, "did_conflict_resolution"); }
bool TwFileInfo::tempDoNotPruneOf(const TwRecord& record) { return flagOf(record, "temp_do_not_prune"); }

bool TwFileInfo::isBranchRecord(const TwRecord& record) {
    TwString previous;
    return record.get("previous_key", previous) == 0 && previous == u"!branch";
}

bool TwFileInfo::hasPendingCopyDestination(const TwRecord& record, bool* missing) {
    CopyDestinations destinations;
    const uint8_t status = record.get("copy_destinations", destinations);
    if (missing)
        *missing = status == 2;
    for (const auto& entry : destinations)
        if (!entry.second)
            return true;
    return false;
}

bool TwFileInfo::depChildsOf(const TwRecord& record, TwRecord& out) {
    const TwRecordField field = record.findField("dep_childs");
    return field.isValid() && field.getRecord(out);
}

void TwFileInfo::setLocalPreviousKeyOf(TwRecord& record, const TwString& key) {
    record.set("local_previous_key", key, kLocal);
}

void TwFileInfo::setNotHeadRevisionOf(TwRecord& record) { record.set("not_head_revision", true, kKeep); }

void TwFileInfo::setDidConflictResolutionOf(TwRecord& record) { record.set("did_conflict_resolution", true, kKeep); }

void TwFileInfo::setTempDoNotPruneOf(TwRecord& record, bool value) {
    record.set("temp_do_not_prune", value, TwRecordField::MANUALLY_RESOLVED);
}
