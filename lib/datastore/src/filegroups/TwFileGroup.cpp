#include "TwFileGroup.h"

#include <set>
#include <string>

#include "TwException.h"
#include "TwLog.h"
#include "TwOwnedField.h"
#include "TwRecordExchange.h"

TW_LOG_CATEGORY(s_log, "datastore.file.group");

namespace {
const TwObjectFactoryT<TwFileGroup> s_factory(typeid(TwFileGroup), u"TwFileGroup", u"TwDatastoreObject");

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;
const uint8_t kLocal = TwRecordField::LOCAL;
const uint8_t kLocalResolved = TwRecordField::LOCAL | TwRecordField::MANUALLY_RESOLVED;

// Reads a map of objects; one that does not read leaves the map empty.
template <class M>
void readMap(const TwRecord& record, const char* name, M& out) {
    try {
        if (record.get(name, out) != 0)
            out.clear();
    } catch (const TwRecordException&) {
        out.clear();
    }
}

void readMediaInfos(const TwRecord& record, TwFileGroup::MediaInfoMap& out) {
    out.clear();
    const TwRecordField field = record.findField("mi_map");
    TwRecord items(TwRecord::noStorage);
    if (!field.isValid() || !field.getRecord(items))
        return;
    try {
        for (TwRecordFieldIterator it = items.begin(); it.hasMore(); ++it) {
            const TwRecordField item = it.current();
            if (!item.isValid() || item.valueType() == TwValue::TYPE_NULL)
                continue;
            std::shared_ptr<TwMediaInfo> info;
            if (!item.get(info) || !info) {
                out.clear();
                return;
            }
            out[fromUtf8(item.name())] = info;
        }
    } catch (const TwRecordException&) {
        out.clear();
    }
}

void writeMediaInfos(TwRecord& record, const TwFileGroup::MediaInfoMap& infos) {
    TwRecordField field = record.findField("mi_map");
    if (!field.isValid()) {
        if (infos.empty())
            return;
        field = record.getOrAddField("mi_map");
    }
    field.makeRecord(1);
    TwRecord items(TwRecord::noStorage);
    field.openRecord(items);
    std::set<std::string> keys;
    for (const auto& entry : infos)
        keys.insert(toUtf8(entry.first));
    for (TwRecordFieldIterator it = items.begin(); it.hasMore(); ++it) {
        TwRecordField item = it.current();
        if (item.isValid() && item.valueType() != TwValue::TYPE_NULL && !keys.count(item.name()))
            item.setNull(kKeep);
    }
    for (const auto& entry : infos) {
        TwRecordField item = items.getOrAddField(toUtf8(entry.first));
        if (!entry.second) {
            item.setNull(kKeep);
            continue;
        }
        TwRecord fresh;
        entry.second->save(fresh);
        item.setRecord(fresh, kKeep);
    }
}
}  // namespace

TwFileGroup::FileInfoIterator::FileInfoIterator(TwFileGroup& group)
    : m_group(group), m_position(group.m_globalMap.begin()) {}

bool TwFileGroup::FileInfoIterator::next(TwString& key, TwFileInfo*& info, bool& isGlobal) {
    key.clear();
    info = nullptr;
    isGlobal = false;
    if (m_inGlobal && m_position == m_group.m_globalMap.end()) {
        m_inGlobal = false;
        m_position = m_group.m_localMap.begin();
    }
    if (!m_inGlobal && m_position == m_group.m_localMap.end())
        return false;
    key = m_position->first;
    info = &m_position->second;
    isGlobal = m_inGlobal;
    ++m_position;
    return true;
}

TwFileGroup::TwFileGroup() = default;

TwFileGroup::~TwFileGroup() = default;

void TwFileGroup::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    TwRecord& record = ex.getRecord();
    if (ex.isLoading()) {
        readMap(record, "local_map", m_localMap);
        readMap(record, "global_map", m_globalMap);
    } else {
        twSaveObjectMap(record, "local_map", m_localMap, kLocal);
        twSaveObjectMap(record, "global_map", m_globalMap, kKeep);
    }
    ex.exchangeWithDefault("local_replica", m_localReplica, false, kLocal);
    ex.exchangeWithDefault("last_key", m_lastKey, TwString(), kLocalResolved);
    ex.exchangeWithDefault("last_modified", m_lastModified, int64_t(0), kKeep);
    ex.exchangeWithDefault("date_deleted", m_dateDeleted, int64_t(0), kKeep);
    ex.exchangeWithDefault("mon_tmp", m_monTmp, false, kLocal);
    ex.exchangeWithDefault("over_quota", m_overQuota, false, kKeep);
    ex.exchangeWithDefault("shrf_over_quota", m_shrfOverQuota, false, kKeep);
    if (ex.isLoading())
        readMap(record, "pruned_versions", m_prunedVersions);
    else
        ex.exchangeWithDefault("pruned_versions", m_prunedVersions, PrunedVersions(), kKeep);
    ex.exchangeWithDefault("del_after_replication", m_delAfterReplication, false, kKeep);
    if (ex.isLoading())
        readMediaInfos(record, m_mediaInfos);
    else
        writeMediaInfos(record, m_mediaInfos);
    twExchangeOwned(ex, "mt", m_mediaType, kKeep);
    exchangeCommonFile(ex);
    exchangeChangeHistory(ex);
}

void TwFileGroup::addFile(FileInfoMap& target, const char* operation, const char16_t* key, const TwFileInfo& info) {
    const TwString k = key ? key : u"";
    if (m_localMap.count(k) || m_globalMap.count(k)) {
        TW_LOG_ERROR(s_log, operation << " - FileInfo already exists in group " << getPath() << " with key " << k);
        return;
    }
    if (&target == &m_globalMap)
        TW_LOG_DEBUG2(s_log, "Adding FileInfo to global map " << getPath() << " with key " << k);
    else
        TW_LOG_DEBUG2(s_log, "Adding FileInfo to local map with key " << k);
    target[k] = info;
}

void TwFileGroup::addGlobalFile(const char16_t* key, const TwFileInfo& info) {
    addFile(m_globalMap, "addGlobalFile", key, info);
}

void TwFileGroup::addLocalFile(const char16_t* key, const TwFileInfo& info) {
    addFile(m_localMap, "addLocalFile", key, info);
}

TwFileInfo* TwFileGroup::getFileInfo(const TwString& key) {
    auto it = m_localMap.find(key);
    if (it != m_localMap.end())
        return &it->second;
    it = m_globalMap.find(key);
    return it == m_globalMap.end() ? nullptr : &it->second;
}

void TwFileGroup::setMediaInfo(const TwMediaType& type, std::shared_ptr<TwMediaInfo> info) {
    m_mediaInfos[fromUtf8(type.getType())] = std::move(info);
}
