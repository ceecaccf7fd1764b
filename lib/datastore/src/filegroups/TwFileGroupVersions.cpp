// The file group's version lookups and edits, the record functions on raw file-group records
// and the check of the storage keys of a group's local copies.
#include <atomic>
#include <chrono>
#include <memory>

#include "TwDsId.h"
#include "TwException.h"
#include "TwFileGroup.h"
#include "TwLog.h"
#include "TwObjectManager.h"
#include "TwOwnedField.h"
#include "TwPruneHistory.h"
#include "TwStorage.h"

TW_LOG_CATEGORY(s_log, "datastore.file.group");

namespace {

const uint8_t kSynced = TwRecordField::KEEP_FLAGS;
const uint8_t kLocalResolved = TwRecordField::LOCAL | TwRecordField::MANUALLY_RESOLVED;

// A version history longer than this is taken for a cycle of previous keys.
const int kMaxHistorySteps = 100;

std::atomic<TwFileKeySource* (*)()> s_keySourceMaker{nullptr};

bool subRecord(const TwRecord& record, const char* name, TwRecord& out) {
    const TwRecordField field = record.findField(name);
    return field.isValid() && holdsRecord(field) && field.getRecord(out);
}

int64_t nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

TwFileKeySource::~TwFileKeySource() = default;

TwFileKeySource* TwFileKeySource::installed() {
    TwFileKeySource* (*maker)() = s_keySourceMaker.load();
    return maker ? maker() : nullptr;
}

void TwFileKeySource::install(TwFileKeySource* (*maker)()) { s_keySourceMaker.store(maker); }

TwFileInfo* TwFileGroup::findFileInfo(TwString& key) {
    if (key.empty()) {
        FileInfoMap* map = !m_localMap.empty() ? &m_localMap : !m_globalMap.empty() ? &m_globalMap : nullptr;
        if (!map) {
            TW_LOG_DEBUG2(s_log, "No FileInfo in group " << getPath());
            return nullptr;
        }
        key = map->begin()->first;
        return &map->begin()->second;
    }
    auto it = m_localMap.find(key);
    if (it != m_localMap.end())
        return &it->second;
    it = m_globalMap.find(key);
    if (it != m_globalMap.end())
        return &it->second;
    TW_LOG_DEBUG2(s_log, "FileInfo not found in " << getPath() << " for key " << key);
    return nullptr;
}

TwFileInfo* TwFileGroup::getFileInfo(const TwString& key) {
    TwString copy = key;
    return findFileInfo(copy);
}

TwFileInfo* TwFileGroup::getFileInfo(const char16_t* key) {
    if (!key)
        return nullptr;
    TwString copy = key;
    return findFileInfo(copy);
}

const TwFileInfo* TwFileGroup::getFileInfo(const char16_t* key) const {
    return const_cast<TwFileGroup*>(this)->getFileInfo(key);
}

TwFileInfo* TwFileGroup::getLastFileInfo() {
    TwString key = m_lastKey;
    return findFileInfo(key);
}

std::vector<TwString> TwFileGroup::getVersionHistory() {
    std::vector<TwString> keys;
    TwString key = m_lastKey;
    while (!key.empty()) {
        const auto local = m_localMap.find(key);
        const TwFileInfo* info = local != m_localMap.end() ? &local->second : nullptr;
        if (!info) {
            const auto global = m_globalMap.find(key);
            info = global != m_globalMap.end() ? &global->second : nullptr;
        }
        if (!info)
            break;
        if (static_cast<int>(keys.size()) > kMaxHistorySteps) {
            TW_LOG_ERROR(s_log, "Detected a cycle on the version history at " << key);
            break;
        }
        keys.push_back(key);
        key = info->getPreviousKey();
    }
    return keys;
}

bool TwFileGroup::updateFile(TwFileInfo& version, const TwString& previousKey, TwString& newKey) {
    return updateFile(version, previousKey, newKey, TwFileKeySource::installed());
}

bool TwFileGroup::updateFile(TwFileInfo& version, const TwString& previousKey, TwString& newKey,
                             TwFileKeySource* keys) {
    int32_t volumeId = 0;
    uint64_t counter = 0;
    if (!keys || !keys->generateKeyArgs(getPath(), volumeId, counter)) {
        TW_LOG_ERROR(s_log, "updateFile " << getPath() << " - generateKeyArgs failed");
        return false;
    }
    makeFileKey(newKey, static_cast<uint32_t>(volumeId), counter);
    version.setPreviousKey(previousKey.c_str());
    m_lastModified = version.getLastModified();
    version.setTimeAdded(nowMillis());
    addGlobalFile(newKey.c_str(), version);
    return true;
}

void TwFileGroup::removeFile(const char16_t* key) {
    const TwString k = key ? key : u"";
    if (m_localMap.erase(k) || m_globalMap.erase(k))
        return;
    TW_LOG_ERROR(s_log, "removeFile: FileInfo not found in " << getPath() << " for key " << k);
}

void TwFileGroup::setMediaType(const TwMediaType& type) {
    m_mediaType = std::make_unique<TwMediaType>(type);
    if (type.getType() == "video")
        setMediaInfo(type, TwVideoInfo::createForMediaType(type));
}

TwObjectType TwFileGroup::objectType() {
    return TwObjectManager::instance().findFactory(typeid(TwFileGroup), false)->getObjectType();
}

void TwFileGroup::setLastKeyOf(TwRecord& record, const TwString& key) {
    record.getOrAddField("last_key").set(key, kLocalResolved);
}

TwRecord TwFileGroup::globalMapEntryOf(const TwRecord& record, const TwString& key, bool& found) {
    found = false;
    TwRecord globals(TwRecord::noStorage);
    TwRecord entry;
    if (subRecord(record, "global_map", globals)) {
        TwRecord stored(TwRecord::noStorage);
        if (subRecord(globals, toUtf8(key).c_str(), stored)) {
            entry = stored;
            found = true;
        }
    }
    return entry;
}

bool TwFileGroup::findVersionRecord(const TwRecord& record, const std::string& key, TwRecord& out) {
    for (const char* mapName : {"global_map", "local_map"}) {
        TwRecord map(TwRecord::noStorage);
        if (subRecord(record, mapName, map) && subRecord(map, key.c_str(), out))
            return true;
    }
    return false;
}

TwRecord TwFileGroup::pruneHistoryOf(const TwRecord& record) {
    TwRecord history(TwRecord::noStorage);
    if (subRecord(record, "prune_history", history))
        return history;
    return TwPruneHistory::create(TwPruneHistory::kDefaultSlots);
}

void TwFileGroup::setPruneHistoryOf(TwRecord& record, const TwRecord& history) {
    record.getOrAddField("prune_history").setRecord(history, kSynced);
}

bool TwFileGroup::validateClientStorageKeys(const TwRecord& record) {
    TwRecord globals(TwRecord::noStorage);
    if (!subRecord(record, "global_map", globals)) {
        TW_LOG_DEBUG3(s_log, "validateClientStorageKeys: Unable to retrieve global map");
        return true;
    }
    const TwString dsid = TwDatastoreObject::pathOf(record).getText();
    bool valid = true;
    for (TwRecordFieldIterator it = globals.begin(); it.hasMore(); ++it) {
        const TwRecordField entry = it.current();
        if (!entry.isValid() || entry.name().empty() || entry.name()[0] != '!')
            continue;
        const TwString key = fromUtf8(entry.name());
        TwRecord version(TwRecord::noStorage);
        if (!holdsRecord(entry) || !entry.getRecord(version)) {
            TW_LOG_DEBUG1(s_log, "validateClientStorageKeys: Failed to get file version in " << dsid);
            continue;
        }
        if (!TwFileInfo::haveLocalCopyOf(version))
            continue;
        bool found = false;
        const TwString storageKey = TwFileInfo::storageKeyOf(version, &found);
        if (!found) {
            TW_LOG_ERROR(s_log, "validateClientStorageKeys: In " << dsid << ":" << key << ", found no storage key!");
            valid = false;
            continue;
        }
        int status = TW_SSTATUS_OK;
        try {
            std::unique_ptr<TwStorageTxn> txn;
            status = TwStorageManager::instance()->createReadTxn(storageKey, 0, txn);
        } catch (const TwStorageException& e) {
            status = e.getStatus();
        }
        if (status == TW_SSTATUS_INVALID_KEY) {
            TW_LOG_ERROR(s_log, "validateClientStorageKeys: In " << dsid << ":" << key
                                                                 << ", found invalid storage key: " << storageKey);
            valid = false;
        } else if (status == TW_SSTATUS_NOT_FOUND) {
            TW_LOG_INFO(s_log, "validateClientStorageKeys: In "
                                   << dsid << ":" << key << ", for " << storageKey
                                   << ", received an expected error. Ignore previous TwStorageException.");
        } else if (status != TW_SSTATUS_OK) {
            TW_LOG_ERROR(s_log, "validateClientStorageKeys: In " << dsid << ":" << key << ", for " << storageKey
                                                                 << ", received an storage error: " << status);
        }
    }
    return valid;
}

void splitFileVersionPath(const TwPath& path, TwPath& groupPath, TwString& key) {
    groupPath = path.getParent();
    const TwString& text = path.getText();
    const size_t separator = text.find_last_of(path.getSeparator());
    key = separator == TwString::npos ? text : text.substr(separator + 1);
}
