#include "TwFileGroup.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "TwCollection.h"
#include "TwCountdown.h"
#include "TwDatastoreSession.h"
#include "TwDsId.h"
#include "TwException.h"
#include "TwFileInfo.h"
#include "TwFileRemovalRequest.h"
#include "TwLocalVolume.h"
#include "TwLocalVolumeWriteGuard.h"
#include "TwLog.h"
#include "TwOwnedField.h"
#include "TwPruneCheckBase.h"
#include "TwPruneHistory.h"
#include "TwQuery.h"
#include "TwRecordChanges.h"
#include "TwRecordExchange.h"
#include "TwSharing.h"
#include "TwStorage.h"
#include "TwTask.h"
#include "TwTaskGroup.h"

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
    exchangeWebLink(ex);
}

void TwFileGroup::accept(TwDatastoreVisitor& visitor) { visitor.visitFileGroup(*this); }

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


void TwFileGroup::setMediaInfo(const TwMediaType& type, std::shared_ptr<TwMediaInfo> info) {
    m_mediaInfos[fromUtf8(type.getType())] = std::move(info);
}

void TwFileGroup::markMediaInfoDeleted() {
    for (auto& entry : m_mediaInfos) {
        if (!entry.second)
            continue;
        entry.second->resetStatus();
        entry.second->setDeleted(true);
    }
}

void TwFileGroup::linkReplicaVersion(TwFileInfo& source, const TwDsId& sourceGroup, const TwDsId& destinationGroup,
                                     TwFileInfo& copy, bool recordDestination) {
    if (recordDestination)
        source.addCopyDestination(destinationGroup.getText());
    copy.setSourceDsid(sourceGroup);
    copy.clearCopyDestinations();
}

// ---------------------------------------------------------------------------------------------
// Conflicts

TwFileConflictResolutionException::TwFileConflictResolutionException(const TwString& message)
    : TwDatastoreException(u"TwFileConflictResolutionExeption", message),
      m_old(std::make_shared<TwRecord>()),
      m_new(std::make_shared<TwRecord>()) {}

TwFileConflictResolutionException::TwFileConflictResolutionException(const TwString& message,
                                                                     const TwRecord& oldRecord,
                                                                     const TwRecord& newRecord)
    : TwDatastoreException(u"TwFileConflictResolutionExeption", message),
      m_old(std::make_shared<TwRecord>(oldRecord)),
      m_new(std::make_shared<TwRecord>(newRecord)) {}

const TwPrunedVersionsField TwPrunedVersionsField::SERVER{"pruned_versions", 0};
const TwPrunedVersionsField TwPrunedVersionsField::CLIENT{"client_pruned_versions", 1};

TwRecord TwPrunedVersionsField::read(const TwRecord& group) const {
    TwRecord map;
    const TwRecordField field = group.findField(name);
    if (!field.isValid() || !holdsRecord(field) || !field.getRecord(map) || !map.hasStorage())
        map = TwRecord();
    return map;
}

void TwPrunedVersionsField::write(TwRecord& group, const TwRecord& map) const {
    group.set(name.c_str(), map, isClient ? kLocal : kKeep);
}

bool isSameVolume(const TwFileVersion& a, const TwFileVersion& b) { return a.getVolumeId() == b.getVolumeId(); }

void makeFileVersionPath(TwPath& out, const TwPath& groupPath, const TwString& key) {
    out = TwPath(groupPath.getText(), u'/');
    out.append(TwPath(key, u'/'));
}

int compareFieldNameToKey(const TwRecordField& entry, const TwString& key) {
    const std::string name = entry.name();
    const std::string k = toUtf8(key);
    const size_t n = std::min(name.size(), k.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char a = static_cast<unsigned char>(name[i]);
        const unsigned char b = static_cast<unsigned char>(k[i]);
        if (a != b)
            return a < b ? -1 : 1;
    }
    if (name.size() == k.size())
        return 0;
    return name.size() < k.size() ? -1 : 1;
}

namespace {

// The named sub-record of a record; false when it is missing or not a record.
bool subRecordOf(const TwRecord& record, const char* name, TwRecord& out) {
    const TwRecordField field = record.findField(name);
    return field.isValid() && holdsRecord(field) && field.getRecord(out);
}

// A counter of a pruned-versions map, stored signed by the group's exchange or unsigned by the
// pruning code.
bool prunedCounterOf(const TwRecordField& field, uint64_t& out) {
    uint64_t u = 0;
    if (field.get(u)) {
        out = u;
        return true;
    }
    int64_t i = 0;
    if (field.get(i)) {
        out = static_cast<uint64_t>(i);
        return true;
    }
    return false;
}

// The parsed file key; null, with the parse's message, when it does not parse.
std::unique_ptr<TwFileVersion> parseFileKey(const TwString& key, TwString& error) {
    try {
        return std::make_unique<TwFileVersion>(key);
    } catch (const TwFileKeyFormatException& e) {
        error = e.getMessage();
        return nullptr;
    }
}

// True when the map's counter for the version's volume is at or above the version's counter.
bool prunedBy(const TwRecord& prunedMap, const TwFileVersion& version) {
    const TwRecordField field = prunedMap.findField(toUtf8(TwFileGroup::volumeIdKey(version.getVolumeId())));
    uint64_t highest = 0;
    return field.isValid() && prunedCounterOf(field, highest) && version.getCounter() <= highest;
}

// The version's predecessor: "local_previous_key" when not empty, else "previous_key".
TwString predecessorOf(const TwRecord& version) {
    TwString local;
    if (version.get("local_previous_key", local) == 0 && !local.empty())
        return local;
    TwString previous;
    version.get("previous_key", previous);
    return previous;
}

// Gives the record's map field a new, empty sub-record: none of the copied entries stays behind,
// not even as a null entry.
void replaceWithEmptyMap(TwRecord& record, const char* name) {
    TwRecordField field = record.getOrAddField(name);
    field.setNull(TwRecordField::KEEP_FLAGS);
    field.setRecord(TwRecord(), TwRecordField::KEEP_FLAGS);
}

uint64_t nowMillis() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

TwString TwFileGroup::lastKeyOf(const TwRecord& record, bool* found) {
    TwString key;
    const bool present = record.get("last_key", key) == 0;
    if (found)
        *found = present;
    return key;
}

bool TwFileGroup::isVersionObsolete(const TwString& key, const TwRecord& record) {
    TW_TRACE_FUNCTION(s_log);
    if (!isFileKey(key)) {
        TW_LOG_DEBUG3(s_log, "Key '" << key << "' not obsolete; it is not a Wrenlet version");
        return false;
    }
    std::unique_ptr<TwFileVersion> version;
    try {
        version = std::make_unique<TwFileVersion>(key);
    } catch (const TwFileKeyFormatException&) {
        TW_LOG_ERROR(s_log, "Key '" << key << "' not obsolete; it is not a Wrenlet version, but it looks like one");
        return false;
    }
    TwRecord pruned(TwRecord::noStorage);
    if (!subRecordOf(record, "pruned_versions", pruned)) {
        TW_LOG_DEBUG3(s_log, "Key '" << key << "' not obsolete; no pruned versions map");
        return false;
    }
    if (prunedBy(pruned, *version)) {
        TW_LOG_DEBUG3(s_log, "Key '" << key << "' is obsolete");
        return true;
    }
    TW_LOG_DEBUG3(s_log, "Key '" << key << "' not obsolete");
    return false;
}

std::set<TwString> TwFileGroup::getHeadKeys(const TwRecord& record) {
    std::set<TwString> candidates;
    TwRecord globals(TwRecord::noStorage);
    if (!subRecordOf(record, "global_map", globals))
        return candidates;
    std::set<TwString> parents;
    for (TwRecordFieldIterator it = globals.begin(); it.hasMore(); ++it) {
        const TwRecordField& entry = it.current();
        const TwString key = fromUtf8(entry.name());
        if (!isFileKey(key) || (entry.flags() & TwRecordField::DROPPED) || !holdsRecord(entry))
            continue;
        TwRecord version(TwRecord::noStorage);
        if (!entry.getRecord(version))
            continue;
        const TwString parent = predecessorOf(version);
        if (!parent.empty())
            parents.insert(parent);
        TwString previous;
        version.get("previous_key", previous);
        if (!isVersionObsolete(key, record) && !TwFileInfo::notHeadRevisionOf(version) && previous != u"!branch")
            candidates.insert(key);
    }
    for (const TwString& parent : parents)
        candidates.erase(parent);
    return candidates;
}

TwString TwFileGroup::firstHeadKey(const TwRecord& record) {
    const std::set<TwString> heads = getHeadKeys(record);
    return heads.empty() ? TwString() : *heads.begin();
}

std::set<std::string> TwFileGroup::findNewVersions(const TwRecord& newRecord, const TwRecord& oldRecord) {
    std::set<std::string> result;
    TwRecord fresh(TwRecord::noStorage);
    if (!subRecordOf(newRecord, "global_map", fresh))
        return result;
    TwRecord old;
    if (!subRecordOf(oldRecord, "global_map", old))
        old = TwRecord();
    for (TwRecordFieldIterator it = fresh.begin(); it.hasMore(); ++it) {
        const TwRecordField& entry = it.current();
        if (!entry.isValid() || (entry.flags() & TwRecordField::LOCAL))
            continue;
        if (!old.findField(entry.name()).isValid())
            result.insert(entry.name());
    }
    return result;
}

bool TwFileGroup::resolveMultipleHeads(const TwRecord& oldRecord, const TwRecord& newRecord, TwRecord& branch,
                                       TwRecord& globalMap, const std::set<TwString>& heads,
                                       std::unique_ptr<TwString>& lastKey, std::unique_ptr<TwString>& branchKey) {
    bool hasPath = false;
    const TwDsId dsid = TwDatastoreObject::pathOf(newRecord, &hasPath);
    const std::set<std::string> newVersions = findNewVersions(newRecord, oldRecord);
    TW_LOG_DEBUG2(s_log, "File group " << dsid << " has " << newVersions.size() << " new versions");

    bool haveLastKey = false;
    const TwString lastKeyText = lastKeyOf(oldRecord, &haveLastKey);
    std::unique_ptr<TwFileVersion> last;
    if (haveLastKey) {
        try {
            last = std::make_unique<TwFileVersion>(lastKeyText);
        } catch (const TwException&) {
            TW_LOG_ERROR(s_log, "Invalid last_key value for " << dsid << ": " << lastKeyText);
        }
    }

    uint64_t bestCounter = last ? last->getCounter() : 0;
    TwString candidate = lastKeyText;
    bool sameVolume = false;
    std::set<TwString> branchCandidates;

    for (const TwString& head : heads) {
        TW_LOG_DEBUG3(s_log, "Key '" << head << "' has no children");
        const std::string name = toUtf8(head);
        if (!newVersions.count(name))
            continue;
        if (!globalMap.findField(name).isValid())
            TW_THROW(s_log, TwFileConflictResolutionException(u"Missing childless entry " + head + u" in global map",
                                                              oldRecord, newRecord));
        TW_LOG_DEBUG2(s_log, "Key '" << head << "' is newly uploaded");
        if (isVersionObsolete(head, newRecord))
            continue;
        std::unique_ptr<TwFileVersion> version;
        try {
            version = std::make_unique<TwFileVersion>(head);
        } catch (const TwException&) {
            TW_LOG_ERROR(s_log, "Invalid file key: " << head);
            continue;
        }
        if (!last || isSameVolume(*last, *version)) {
            sameVolume = true;
            if (version->getCounter() > bestCounter) {
                bestCounter = version->getCounter();
                candidate = head;
            }
            continue;
        }
        // A head of another volume: cut every new version out of this group's history.
        branchCandidates.insert(head);
        for (const std::string& fresh : newVersions) {
            TwRecordField entry = globalMap.findField(fresh);
            if (!entry.isValid() || !holdsRecord(entry))
                TW_THROW(s_log, TwFileConflictResolutionException(
                                    u"Missing new entry " + fromUtf8(fresh) + u" in global map", oldRecord, newRecord));
            TW_LOG_DEBUG2(s_log, "Setting previous_key for " << fresh << " to !branch");
            TwRecord version(TwRecord::noStorage);
            entry.openRecord(version);
            TwDatastoreObject::setField(version, "previous_key", u"!branch", TwRecordField::KEEP_FLAGS);
        }
        TW_LOG_INFO(s_log, "Branching file at " << dsid << " on key '" << head << "'");
    }

    if (branchCandidates.size() >= 2) {
        TW_LOG_ERROR(s_log, dsid << " has more than one branch candidate, record = " << newRecord);
        TW_THROW(s_log, TwFileConflictResolutionException(
                            u"Multiple branch candidates on dsid " + (hasPath ? dsid.getText() : TwString(u"<unknown>")),
                            oldRecord, newRecord));
    }
    if (branchCandidates.size() == 1) {
        const TwString& head = *branchCandidates.begin();
        TW_LOG_INFO(s_log, "Replicating " << dsid << " on version " << head);
        const uint64_t start = nowMillis();
        replicateFileGroup(newRecord, {head}, branch);
        TW_LOG_INFO(s_log, "Finished replicating " << dsid << ".  Elapsed time: " << (nowMillis() - start) << " ms.");
        branchKey = std::make_unique<TwString>(head);
        return true;
    }
    if (!sameVolume) {
        TW_LOG_ERROR(s_log, dsid << " has multiple head revisions, but no branch candidates");
        throw TwFileConflictResolutionException(u"Multiple head revisions on dsid " + dsid.getText(), oldRecord,
                                                newRecord);
    }
    TW_LOG_DEBUG1(s_log, "Conflicting new last version from the same volume as last_key: " << candidate);
    lastKey = std::make_unique<TwString>(candidate);
    return false;
}

void TwFileGroup::replicateFileGroup(const TwRecord& source, const std::set<TwString>& keys, TwRecord& destination) {
    bool hasPath = false;
    const TwDsId sourcePath = TwDatastoreObject::pathOf(source, &hasPath);
    // A new object: every field is the copy's own change, none a confirmed one of the source.
    destination = TwRecord(source, TwRecord::CLEAR_REVISIONS);
    TwDatastoreObject::setPathOf(destination, TwDsIdManager::instance().getWorkingDsId(
                                                  static_cast<uint32_t>(sourcePath.getBucketId())));
    TwDatastoreObject::setChidOf(destination, 0);
    TwDatastoreObject::setCrOf(destination, static_cast<uint32_t>(-1));
    TwDatastoreObject::setCaOf(destination, TwString());
    replaceWithEmptyMap(destination, "local_map");
    TwDatastoreObject::removeMembershipsOf(destination, TwDsId(), u"public_ro");
    TwDatastoreObject::removeMembershipsOf(destination, TwDsId(), u"public_rw");

    // The copy starts without change history.
    TwRecordField historyField = destination.findField("c_h");
    TwRecord history(TwRecord::noStorage);
    if (historyField.isValid() && historyField.valueType() == TwValue::TYPE_RECORD && historyField.openRecord(history)) {
        history.set("h_n", uint32_t(0), kKeep);
        TwRecordField values = history.findField("h_v");
        TwRecord entries(TwRecord::noStorage);
        if (values.isValid() && values.openRecord(entries))
            for (TwRecordFieldIterator it = entries.begin(); it.hasMore(); ++it) {
                TwRecordField entry = it.current();
                entry.setNull(kKeep);
            }
    }
    replaceWithEmptyMap(destination, "global_map");

    TwRecord sourceMap(TwRecord::noStorage);
    if (!subRecordOf(source, "global_map", sourceMap)) {
        TW_LOG_ERROR(s_log, "replicateFileGroup: TwFileGroup " << sourcePath << " has no global_map");
        return;
    }
    TW_LOG_INFO(s_log, "replicateFileGroup: source " << sourcePath << " has " << sourceMap.fieldCount()
                                                     << " global map entries");
    TwRecord copies;
    for (const TwString& key : keys) {
        TwRecord version(TwRecord::noStorage);
        const TwRecordField entry = sourceMap.findField(toUtf8(key));
        if (!entry.isValid() || !entry.getRecord(version)) {
            TW_LOG_ERROR(s_log, "replicateFileGroup: Failed to find source key " << key << " in " << sourcePath);
            continue;
        }
        TwRecord copy(version);
        copy.set("source_dsid", TwPath(sourcePath), kKeep);
        copy.set("copy_destinations", TwRecord(), kKeep);
        copy.set("present_on_server", false, kKeep);
        copy.set("have_local_copy", false, kKeep);
        copy.set("local_copy_released", false, kKeep);
        copy.set("storage_key", TwString(), kKeep);
        copy.set("storage_class", TwString(), kKeep);
        copy.set("previous_key", TwString(), kKeep);
        copies.set(toUtf8(key).c_str(), copy, kKeep);
    }
    destination.set("global_map", copies, kKeep);
}

// ---------------------------------------------------------------------------------------------
// Conflict resolution

void TwFileGroup::markConflictResolved(TwRecord& group) {
    TwRecordField field = group.findField("global_map");
    TwRecord globals(TwRecord::noStorage);
    if (!field.isValid() || !holdsRecord(field) || !field.openRecord(globals))
        return;
    for (TwRecordFieldIterator it = globals.begin(); it.hasMore(); ++it) {
        TwRecordField entry = it.current();
        TwRecord version(TwRecord::noStorage);
        if (entry.isValid() && holdsRecord(entry) && entry.openRecord(version))
            TwFileInfo::setDidConflictResolutionOf(version);
    }
}

bool TwFileGroup::resolveConflicts(const TwRecord& previous, TwRecord& merged, TwRecord& branch,
                                   TwString& branchKey) {
    const TwDsId path = TwDatastoreObject::pathOf(merged);
    TW_LOG_DEBUG3(s_log, "TwFileGroup::resolveConflicts for " << path);
    TW_LOG_DEBUG3(s_log, "resolveConflicts [IN]: " << merged);
    TwRecord globals;
    if (!subRecordOf(merged, "global_map", globals)) {
        TW_LOG_DEBUG2(s_log, "branchChildMap: TwFileGroup " << path << " has no global_map");
        return false;
    }
    const std::set<TwString> heads = getHeadKeys(merged);
    std::unique_ptr<TwString> lastKey;
    std::unique_ptr<TwString> splitKey;
    bool branched = false;
    if (heads.size() == 1)
        lastKey = std::make_unique<TwString>(*heads.begin());
    else if (heads.size() > 1)
        branched = resolveMultipleHeads(previous, merged, branch, globals, heads, lastKey, splitKey);

    // Carries the "!branch" marks into the merged record.
    if (globals.hasLocalChanges(TwRecordField::LOCAL | TwRecordField::MANUALLY_RESOLVED))
        merged.set("global_map", globals, kKeep);
    markConflictResolved(merged);

    if (lastKey) {
        TW_LOG_DEBUG3(s_log, "Last key is " << *lastKey << " for file group " << path);
        setLastKeyOf(merged, *lastKey);
        TwRecord version;
        if (findVersionRecord(merged, toUtf8(*lastKey), version)) {
            int64_t modified = 0;
            version.get("last_modified", modified, int64_t(0));
            merged.set("last_modified", modified, kKeep);
        } else {
            TW_LOG_ERROR(s_log, "generateNextKey:: file info not found at last key" << *lastKey << " in group " << path);
        }
    } else {
        TW_LOG_DEBUG3(s_log, "No last key for file group " << path);
    }
    TW_LOG_DEBUG3(s_log, "resolveConflicts [OUT]: " << merged);
    TW_LOG_DEBUG3(s_log, "resolveConflicts [BRANCH]: " << branch);
    if (!branched || !splitKey)
        return false;
    branchKey = *splitKey;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Replication into another file group

void TwFileGroup::replicateFileGroup(const TwDsId& destinationPath, TwFileGroup& destination,
                                     const std::set<TwString>& keys) {
    TwRecord copy(*getRecord(true));
    TwDatastoreObject::setPathOf(copy, destinationPath);
    TwDatastoreObject::setChidOf(copy, 0);
    TwDatastoreObject::setCaOf(copy, TwString());
    destination.load(copy);
    destination.m_localMap.clear();
    destination.m_localReplica = true;
    destination.setCr(TwDatastoreObject::NO_USER);
    destination.m_prunedVersions.clear();
    destination.removeMemberships(TwDsId(), u"public_ro");
    destination.removeMemberships(TwDsId(), u"public_rw");
    if (TwChangeHistory* history = destination.getChangeHistory())
        history->clear();

    std::vector<TwString> kept;
    for (const auto& entry : m_globalMap) {
        const TwString& parent = entry.second.getDepParent();
        if (keys.count(entry.first) || (!parent.empty() && keys.count(parent)))
            kept.push_back(entry.first);
        else
            destination.removeFile(entry.first.c_str());
    }
    for (const TwString& key : kept) {
        auto found = destination.m_globalMap.find(key);
        if (found == destination.m_globalMap.end()) {
            TW_LOG_ERROR(s_log, "replicateFileGroup (src:" << getPath() << " dst:" << destinationPath
                                                           << "): destination file info record not found");
            continue;
        }
        TwFileInfo& version = found->second;
        linkReplicaVersion(m_globalMap[key], getPath(), destinationPath, version, true);
        version.setPresentOnServer(false);
        version.setHaveLocalCopy(false);
        version.setLocalCopyReleased(false);
        version.setStorageKey(TwString());
        version.setStorageClass(TwString());
        version.setDidConflictResolution(false);
        version.setNotHeadRevision(false);
        version.setDeferUpload(false);
        version.setResumableDownloadRequested(false);
        version.clearDownloadRequested();
    }
}

void TwFileGroup::replicateAllVersions(const TwDsId& destinationPath, TwFileGroup& destination) {
    std::set<TwString> keys;
    for (const auto& entry : m_globalMap)
        keys.insert(entry.first);
    replicateFileGroup(destinationPath, destination, keys);
}

// ---------------------------------------------------------------------------------------------
// Saving a branch as a file of its own

namespace {

const char16_t* const kUnknownWorkspace = u"from unknown workspace";

// What a branch saved on the server found of its version's bytes in the group it came from.
enum class BranchBytes { Linked, NotStoredYet, None };

// A branch is a file of its own: on the server its version gets its own copy of the stored
// bytes of the version it was split from, so that clients can fetch it under the branch's path.
// The losing version's bytes may still be on their way up when the branch is made: then
// NotStoredYet, and the branch waits for them. None when the source group or version is gone
// or holds no stored bytes to copy (the branch is saved as it is).
BranchBytes linkBranchToSourceBytes(TwDatastoreSession& session, TwRecord& branch, const TwString& key,
                                    const TwRecord& version) {
    const TwDsId sourcePath = TwFileInfo::sourceDsidOf(version);
    if (!sourcePath.isValid() || sourcePath.getText().empty())
        return BranchBytes::None;
    std::unique_ptr<TwDatastoreObject> sourceObject;
    if (session.getObject(TwPath(sourcePath), sourceObject) != 0 || !sourceObject)
        return BranchBytes::None;
    auto* source = dynamic_cast<TwFileGroup*>(sourceObject.get());
    TwFileInfo* sourceInfo = source ? source->getFileInfo(key) : nullptr;
    if (!sourceInfo)
        return BranchBytes::None;
    if (!sourceInfo->isPresentOnServer())
        return BranchBytes::NotStoredYet;
    // A key that no storage provider serves holds nothing to copy.
    const TwString& sourceKey = sourceInfo->getStorageKey();
    TwStorageManager* storage = TwStorageManager::instance();
    if (sourceKey.empty() || !storage->findProviderForKey(sourceKey) || !storage->exists(sourceKey))
        return BranchBytes::None;

    std::unique_ptr<TwDatastoreObject> branchObject = TwDatastoreObject::createFromRecord(&branch);
    auto* group = dynamic_cast<TwFileGroup*>(branchObject.get());
    if (!group)
        return BranchBytes::None;
    TwString storageKey;
    TwString storageClass;
    try {
        if (!TwStorageManager::instance()->copyFile(*sourceInfo, *group, key, &session, storageKey, storageClass))
            return BranchBytes::None;
    } catch (const TwException& e) {
        TW_LOG_ERROR(s_log, "saveReplicatedGroup: copying the bytes of " << sourcePath << ":" << key
                                                                       << " failed: " << e.getMessage());
        return BranchBytes::NotStoredYet;
    }
    TwFileInfo* info = group->getFileInfo(key);
    if (!info)
        return BranchBytes::None;
    info->setPresentOnServer(true);
    info->setHaveLocalCopy(true);
    info->setLocalCopyReleased(true);
    branch = *group->getRecord(true);
    return BranchBytes::Linked;
}

// The answer of the sharer query: the recipient address of the first share-list element.
class TwConflictShareListElemListener : public TwQueryListener {
public:
    using TwQueryListener::handleUpdate;

    explicit TwConflictShareListElemListener(TwCallbackTaskSource* session) : TwQueryListener(session) {}
    ~TwConflictShareListElemListener() override {
        if (TwQuery* query = getQuery())
            query->close();
    }

    void handleUpdate(std::unique_ptr<TwDatastoreObject> object, std::unique_ptr<TwRecordChanges> changes,
                      bool moreComing) override {
        changes.reset();
        const auto* element = dynamic_cast<const TwShareListElem*>(object.get());
        if (!element)
            return;
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_found) {
            m_found = true;
            m_email = element->getRecipientEmail();
        }
    }
    void handleUpdatesComplete() override { m_done.countDown(); }
    void handleError() override { m_done.countDown(); }

    // Waits for the end of the results; false when no element arrived.
    bool recipientEmail(TwString& out) {
        m_done.wait();
        std::lock_guard<std::mutex> lock(m_lock);
        out = m_email;
        return m_found;
    }

private:
    TwCountdown m_done{1};
    std::mutex m_lock;
    bool m_found = false;
    TwString m_email;
};

}  // namespace

TwString TwFileGroup::makeConflictName(const TwString& displayName, const TwString& suffix) {
    const size_t dot = displayName.rfind(u'.');
    const size_t slash = displayName.rfind(u'/');
    TwString extension;
    if (dot != TwString::npos && (slash == TwString::npos || dot > slash))
        extension = displayName.substr(dot);
    const TwString stem = extension.empty() ? displayName : displayName.substr(0, displayName.rfind(extension));
    return stem + u" (" + suffix + u")" + extension;
}

TwString TwFileGroup::sanitizeNameText(const TwString& text) {
    TwString out = text;
    for (char16_t& c : out)
        if (c == u'/' || c == u'\\' || c < 0x20 || c == 0x7F)
            c = u'_';
    if (out.compare(0, 2, u"..") == 0)
        out.replace(0, 2, u"_");
    return out;
}

TwString TwFileGroup::workspaceSuffix(const TwDsId& workspace, TwDatastoreSession& session) {
    std::unique_ptr<TwDatastoreObject> object;
    if (session.getObject(workspace, object) != 0 || !object)
        return kUnknownWorkspace;
    return u"from " + sanitizeNameText(object->getName());
}

TwString TwFileGroup::sharerSuffix(int32_t fileBucket, int32_t workspaceBucket, TwDatastoreSession& session) {
    TwString email;
    bool found = false;
    try {
        TwConflictShareListElemListener listener(&session);
        TwQuery query(&session, false);
        query.setName(u"TwFileGroup conflict sharer");
        query.setPath(TwDsIdManager::instance().getWorkingDsId(static_cast<uint32_t>(fileBucket)));
        query.addTest(TwShareListElem().getObjectType(),
                      std::make_unique<TwEqualOp>("recip_id", TwValue(static_cast<uint32_t>(workspaceBucket)), false));
        if (query.execute(&listener, 3) == 0)
            found = listener.recipientEmail(email);
        query.close();
    } catch (const TwException& e) {
        TW_LOG_ERROR(s_log, "sharerSuffix: the share-list query of bucket " << fileBucket << " failed: " << e);
    }
    return found ? u"by " + sanitizeNameText(email) : TwString(u"by unknown user");
}

bool TwFileGroup::saveReplicatedGroup(const TwAuthToken& token, TwVolume* volume, const TwRecord& branchIn,
                                      const TwString& branchKey) {
    TwDatastoreSession session(volume, TwThreadTaskManager::instance());
    session.open(token);
    TwRecord branch(branchIn);
    bool hasPath = false;
    const TwDsId path = TwDatastoreObject::pathOf(branch, &hasPath);
    if (!hasPath) {
        TW_LOG_ERROR(s_log, "saveReplicatedGroup: Can't get dsid for file with conflicting versions");
        return true;
    }
    TwRecord version;
    TwRecord globals(TwRecord::noStorage);
    const TwRecordField entry =
        subRecordOf(branch, "global_map", globals) ? globals.findField(toUtf8(branchKey)) : TwRecordField();
    if (!entry.isValid() || !holdsRecord(entry) || !entry.getRecord(version)) {
        TW_LOG_ERROR(s_log, "saveReplicatedGroup: Can't find branch version " << path << ":" << branchKey);
        return true;
    }
    bool hasOrigin = false;
    const TwDsId origin = TwFileInfo::originWorkspaceOf(version, &hasOrigin);
    TwString displayName;
    if (branch.get("dn", displayName) != 0) {
        TW_LOG_ERROR(s_log, "saveReplicatedGroup: Can't get display name " << path << ":" << branchKey);
        return true;
    }
    TwString suffix;
    if (!hasOrigin || !origin.isValid())
        suffix = kUnknownWorkspace;
    else if (origin.getBucketId() == path.getBucketId())
        suffix = workspaceSuffix(origin, session);
    else
        suffix = sharerSuffix(path.getBucketId(), origin.getBucketId(), session);
    branch.set("dn", makeConflictName(displayName, suffix), kKeep);
    auto* local = dynamic_cast<TwLocalVolume*>(volume);
    const BranchBytes bytes = local && local->isServer()
                                  ? linkBranchToSourceBytes(session, branch, branchKey, version)
                                  : BranchBytes::None;
    if (bytes == BranchBytes::NotStoredYet) {
        TW_LOG_INFO(s_log, "saveReplicatedGroup: the bytes of " << TwFileInfo::sourceDsidOf(version) << ":"
                                                                << branchKey
                                                                << " are not stored yet; the branch waits for them");
        session.close();
        return false;
    }
    const int status = session.saveRecord(branch, 0);
    session.close();
    if (status != 0 && bytes == BranchBytes::Linked) {
        // The next attempt makes its own copy: this one would be left to no version.
        TwRecord linked;
        findVersionRecord(branch, toUtf8(branchKey), linked);
        try {
            TwStorageManager::instance()->remove(TwFileInfo::storageKeyOf(linked));
        } catch (const TwException& e) {
            TW_LOG_ERROR(s_log, "saveReplicatedGroup: removing the copy for " << path << ":" << branchKey
                                                                              << " failed: " << e.getMessage());
        }
    }
    if (status != 0) {
        TW_LOG_ERROR(s_log, "saveReplicatedGroup: saveRecord " << path << " failed; status="
                                                               << static_cast<uint32_t>(status));
        return false;
    }
    return true;
}

void TwFileGroup::scheduleReplicatedGroupSave(const TwAuthToken& token, TwLocalVolume* volume, const TwRecord& branch,
                                              const TwString& branchKey) {
    TwTaskGroup* group = volume ? volume->getTaskGroup() : nullptr;
    if (!group) {
        TW_LOG_ERROR(s_log, "saveReplicatedGroup: no task group to save the branch " << TwDatastoreObject::pathOf(branch)
                                                                                     << ":" << branchKey);
        return;
    }
    const std::function<bool()> attempt = [token, volume, branch, branchKey]() {
        return saveReplicatedGroup(token, volume, branch, branchKey);
    };
    const TwString description = u"the save of branch " + branchKey + u" of " + TwDatastoreObject::pathOf(branch).getText();
    group->execute([attempt, volume, description]() {
        if (!attempt())
            volume->retryLater(attempt, description, 1);
    });
}

// ---------------------------------------------------------------------------------------------
// Query tests

namespace {

using Op = std::unique_ptr<TwTestOp>;

Op eq(const char* field, const TwValue& value, bool missing) { return std::make_unique<TwEqualOp>(field, value, missing); }
Op ne(const char* field, const TwValue& value, bool missing) {
    return std::make_unique<TwNotEqualOp>(field, value, missing);
}
Op both(Op left, Op right) { return std::make_unique<TwAndOp>(std::move(left), std::move(right)); }
Op either(Op left, Op right) { return std::make_unique<TwOrOp>(std::move(left), std::move(right)); }
Op anyOf(const char* map, Op entry) { return std::make_unique<TwMapOp>(map, TwMapOp::ANY, std::move(entry)); }

// The entry test applied to any entry of either version map: the global map gets a copy.
Op anyVersion(Op entry) {
    Op global = anyOf("global_map", entry->clone());
    return either(std::move(global), anyOf("local_map", std::move(entry)));
}

// Fully synced ("fs") or deleted.
Op syncedOrDeleted() { return either(eq("fs", true, false), eq("d", true, false)); }

Op unsentVersion() {
    Op out;
    TwFileGroup::makeUnsentVersionTest(out);
    return out;
}

}  // namespace

void TwFileGroup::makePendingDownloadVersionTest(std::unique_ptr<TwTestOp>& out) {
    out = both(eq("present_on_server", true, false),
               both(eq("have_local_copy", false, true), eq("download_requested", true, false)));
}

void TwFileGroup::makeUnsentVersionTest(std::unique_ptr<TwTestOp>& out) {
    out = both(eq("present_on_server", false, false),
               both(eq("have_local_copy", true, false), eq("source_dsid", TwValue(), true)));
}

void TwFileGroup::makeCachedVersionTest(std::unique_ptr<TwTestOp>& out) {
    out = anyVersion(both(ne("cache_name", u"Cache None", false),
                          either(eq("have_local_copy", true, false), eq("download_requested", true, false))));
}

void TwFileGroup::makePendingDownloadTest(std::unique_ptr<TwTestOp>& out) {
    Op version;
    makePendingDownloadVersionTest(version);
    out = both(syncedOrDeleted(), anyOf("global_map", std::move(version)));
}

void TwFileGroup::makePendingUploadCacheTest(std::unique_ptr<TwTestOp>& out) {
    out = anyVersion(both(eq("cache_name", u"Cache pending upload", false),
                          both(eq("have_local_copy", true, false), eq("present_on_server", true, false))));
}

void TwFileGroup::makeReadyToUploadTest(std::unique_ptr<TwTestOp>& out) {
    out = both(either(eq("over_quota", false, true), eq("shrf_over_quota", true, false)),
               anyOf("global_map", unsentVersion()));
}

void TwFileGroup::makePendingUploadTest(std::unique_ptr<TwTestOp>& out) {
    out = both(both(syncedOrDeleted(), either(eq("over_quota", false, true), eq("shrf_over_quota", false, false))),
               anyOf("global_map", unsentVersion()));
}

void TwFileGroup::makeVersionOnServerTest(std::unique_ptr<TwTestOp>& out, const char16_t* key) {
    out = std::make_unique<TwMapOp>("global_map", TwString(key ? key : u""), eq("present_on_server", true, false));
}

void TwFileGroup::makeKeyFieldVersionOnServerTest(std::unique_ptr<TwTestOp>& out, const char* fieldName) {
    out = std::make_unique<TwMapOp>("global_map", fromUtf8(fieldName ? fieldName : ""), TwMapOp::KEY_FIELD,
                                    eq("present_on_server", true, false));
}

void TwFileGroup::makeVersionLocalCopyTest(std::unique_ptr<TwTestOp>& out, const char16_t* key) {
    const TwString k = key ? key : u"";
    Op local = eq("have_local_copy", true, false);
    Op global = std::make_unique<TwMapOp>("global_map", k, local->clone());
    out = either(std::move(global), std::make_unique<TwMapOp>("local_map", k, std::move(local)));
}

void TwFileGroup::makeMediaInfoPresentTest(std::unique_ptr<TwTestOp>& out, const char16_t* mainType) {
    out = std::make_unique<TwMapOp>("mi_map", TwString(mainType ? mainType : u""), eq("d", false, true));
}

// ---------------------------------------------------------------------------------------------
// Pruning

namespace {

// At most this many ancestors are walked; one more is taken for a cycle.
const int kMaxAncestors = 100;

// Whether the version names a predecessor: a non-empty "local_previous_key", or a
// "previous_key" field at all (an empty one names no version).
bool hasPredecessor(const TwRecord& version) {
    TwString local;
    if (version.get("local_previous_key", local) == 0 && !local.empty())
        return true;
    return version.findField("previous_key").isValid();
}

// The entry's record as a live view: writes go into the map.
bool openVersion(const TwRecord& map, const TwString& key, TwRecord& out) {
    const TwRecordField entry = map.findField(toUtf8(key));
    return entry.isValid() && holdsRecord(entry) && entry.openRecord(out);
}

}  // namespace

TwString TwFileGroup::volumeIdKey(uint32_t volumeId) { return fromUtf8(std::to_string(volumeId)); }

void TwFileGroup::raisePrunedCounter(TwRecord& prunedMap, const TwFileVersion& version) {
    const std::string name = toUtf8(volumeIdKey(version.getVolumeId()));
    const TwRecordField field = prunedMap.findField(name);
    uint64_t stored = 0;
    if (field.isValid() && prunedCounterOf(field, stored) && stored >= version.getCounter())
        return;
    // Stored in the signed form that the group's own exchange reads; compared unsigned.
    prunedMap.set(name.c_str(), static_cast<int64_t>(version.getCounter()), kKeep);
}

void TwFileGroup::markDeadRevisions(TwRecord& globalMap, const TwString& key) {
    TwRecord current(TwRecord::noStorage);
    if (!openVersion(globalMap, key, current) || !hasPredecessor(current))
        return;
    TwString previous = predecessorOf(current);
    int count = 0;
    TwRecord ancestor(TwRecord::noStorage);
    while (openVersion(globalMap, previous, ancestor)) {
        if (++count > kMaxAncestors)
            TW_THROW(s_log, TwRecordException(u"Detected a cycle on the version history at " + previous));
        const bool more = hasPredecessor(ancestor);
        const TwString next = predecessorOf(ancestor);
        ancestor.set("not_head_revision", true, kKeep);
        TW_LOG_DEBUG2(s_log, "Marking version " << previous << " as a dead revision");
        if (!more)
            break;
        previous = next;
    }
}

void TwFileGroup::exciseVersion(TwRecord& globalMap, const TwString& key, TwVersionSuccessorMap& successors) {
    markDeadRevisions(globalMap, key);
    TwRecord version(TwRecord::noStorage);
    if (!openVersion(globalMap, key, version))
        return;
    TwString next;
    if (!successors.getSuccessor(key, next))
        return;
    TW_LOG_DEBUG3(s_log, "Excising version " << key);
    TW_LOG_DEBUG3(s_log, "exciseVersion: next key was " << next);
    if (!hasPredecessor(version))
        return;
    const TwString previous = predecessorOf(version);
    TW_LOG_DEBUG3(s_log, "exciseVersion: previous key was " << previous);
    TwRecord successor(TwRecord::noStorage);
    if (openVersion(globalMap, next, successor)) {
        successor.set("local_previous_key", previous, kLocal);
        successors.setSuccessor(previous, next);
    }
}

bool TwFileGroup::pruneObsoleteVersions(TwRecord& group, TwPruneCheck& check, TwVolume* volume,
                                        TwTaskGroup* taskGroup, bool scheduleDeletion, TwRecord& prunedMap,
                                        bool recordHistory) {
    const TwDsId path = TwDatastoreObject::pathOf(group);
    TwRecord globals;
    if (!subRecordOf(group, "global_map", globals)) {
        TW_LOG_DEBUG1(s_log, "Unable to retrieve global map in pruneObsoleteVersions " << path);
        return false;
    }
    TwRecord history;
    if (recordHistory && (group.get("prune_history", history) != 0 || !history.hasStorage()))
        history = TwPruneHistory::create(TwPruneHistory::kDefaultSlots);
    TwVersionSuccessorMap successors(globals, lastKeyOf(group, nullptr));

    // The names first: the walk changes entries of the map.
    std::vector<std::string> names;
    for (TwRecordFieldIterator it = globals.begin(); it.hasMore(); ++it) {
        const TwRecordField& entry = it.current();
        const std::string name = entry.name();
        if (!name.empty() && name[0] == '!' && holdsRecord(entry))
            names.push_back(name);
    }

    // Stored data is deleted only for prunes that are written back: the requests wait for the
    // end of the walk.
    std::vector<std::pair<TwRecord, std::string>> deletions;
    bool pruned = false;
    for (const std::string& name : names) {
        const TwString key = fromUtf8(name);
        TwString error;
        const std::unique_ptr<TwFileVersion> version = parseFileKey(key, error);
        if (!version) {
            TW_LOG_ERROR(s_log,
                         "pruneObsoleteVersions: skipping malformed file key " << key << " in " << path << ": " << error);
            continue;
        }
        if (!check.shouldPrune(group, key))
            continue;
        TW_LOG_DEBUG1(s_log, "Pruning " << path << ":" << key);
        pruned = true;
        TwRecord record;
        globals.findField(name).getRecord(record);

        TwRecord dependants(TwRecord::noStorage);
        if (record.get("dep_childs", dependants) == 0) {
            for (TwRecordFieldIterator it = dependants.begin(); it.hasMore(); ++it) {
                TwString childKey;
                if (!it.current().get(childKey))
                    continue;
                TwRecordField child = globals.findField(toUtf8(childKey));
                if (!child.isValid() || !holdsRecord(child))
                    continue;
                if (scheduleDeletion) {
                    TwRecord childRecord;
                    child.getRecord(childRecord);
                    deletions.emplace_back(childRecord, toUtf8(childKey));
                }
                child.setFlags(TwRecordField::DROPPED);
            }
        }
        globals.findField(name).setFlags(TwRecordField::DROPPED);
        if (scheduleDeletion)
            deletions.emplace_back(record, name);
        raisePrunedCounter(prunedMap, *version);
        if (recordHistory)
            TwPruneHistory::addFileVersion(history, record);
        exciseVersion(globals, key, successors);
    }
    if (!pruned)
        return false;
    group.set("global_map", globals, kKeep);
    if (recordHistory)
        group.set("prune_history", history, kKeep);
    for (const auto& deletion : deletions)
        scheduleFileDeletionRequest(group, deletion.first, deletion.second, taskGroup, volume);
    return true;
}

void TwFileGroup::filterPrunedVersions(TwRecord& incoming, const TwRecord& stored, const TwRecord& prunedMap) {
    const TwDsId incomingPath = TwDatastoreObject::pathOf(incoming);
    const TwRecordField incomingField = incoming.findField("global_map");
    if (!incomingField.isValid()) {
        TW_LOG_DEBUG1(s_log, "Unable to retrieve new global map in filterPrunedVersions " << incomingPath);
        return;
    }
    TwRecord incomingMap(TwRecord::noStorage);
    if (!holdsRecord(incomingField) || !incomingField.openRecord(incomingMap)) {
        TW_LOG_ERROR(s_log, "filterPrunedVersions: incoming global map is not a record in " << incomingPath);
        return;
    }
    const TwDsId storedPath = TwDatastoreObject::pathOf(stored);
    TwRecord storedMap(TwRecord::noStorage);
    if (!subRecordOf(stored, "global_map", storedMap)) {
        TW_LOG_DEBUG1(s_log, "Unable to retrieve original global map in filterPrunedVersions " << storedPath);
        return;
    }
    std::vector<std::string> candidates;
    for (TwRecordFieldIterator it = incomingMap.begin(); it.hasMore(); ++it) {
        const TwRecordField& entry = it.current();
        if (!holdsRecord(entry)) {
            TW_LOG_DEBUG1(s_log, "filterPrunedVersions: encountered non-record " << entry.valueType()
                                                                                 << " in global map " << incomingPath);
            continue;
        }
        const std::string name = entry.name();
        if (isFileKey(fromUtf8(name)) && !storedMap.findField(name).isValid())
            candidates.push_back(name);
    }
    for (const std::string& name : candidates) {
        const TwString key = fromUtf8(name);
        TwString error;
        const std::unique_ptr<TwFileVersion> version = parseFileKey(key, error);
        if (!version) {
            TW_LOG_ERROR(s_log, "Error in filterPrunedVersions " << storedPath << ": " << error);
            continue;
        }
        if (!prunedBy(prunedMap, *version))
            continue;
        incomingMap.findField(name).setNull(TwRecordField::DROPPED);
        TW_LOG_DEBUG1(s_log, "Avoiding revivification of file key " << key << " in " << storedPath);
    }
}

bool TwFileGroup::localizeObsoleteVersions(TwRecord& group) {
    const TwDsId path = TwDatastoreObject::pathOf(group);
    TwRecord globals;
    if (!subRecordOf(group, "global_map", globals)) {
        TW_LOG_DEBUG1(s_log, "localizeObsoleteVersions: Unable to retrieve global map " << path);
        return false;
    }
    TwRecord pruned;
    if (!subRecordOf(group, "pruned_versions", pruned)) {
        TW_LOG_DEBUG1(s_log, "localizeObsoleteVersions: Unable to retrieve pruned versions map " << path);
        return false;
    }
    // The names first: changing an entry's flags may give the map a buffer of its own.
    std::vector<std::string> names;
    for (TwRecordFieldIterator it = globals.begin(); it.hasMore(); ++it) {
        const TwRecordField& entry = it.current();
        if (!holdsRecord(entry)) {
            TW_LOG_DEBUG1(s_log, "localizeObsoleteVersions: encountered non-record " << entry.valueType()
                                                                                     << " in global map " << path);
            continue;
        }
        if (!(entry.flags() & TwRecordField::DROPPED))
            names.push_back(entry.name());
    }
    bool changed = false;
    for (const std::string& name : names) {
        const TwString key = fromUtf8(name);
        TW_LOG_DEBUG3(s_log, "localizeObsoleteVersions: considering localizing " << path << ":" << key);
        if (!isFileKey(key))
            continue;
        TwString error;
        const std::unique_ptr<TwFileVersion> version = parseFileKey(key, error);
        if (!version) {
            TW_LOG_ERROR(s_log, "localizeObsoleteVersions " << path << ": " << error);
            continue;
        }
        if (!prunedBy(pruned, *version))
            continue;
        TwRecordField entry = globals.findField(name);
        TwRecord record;
        if (!entry.getRecord(record)) {
            TW_LOG_ERROR(s_log, "localizeObsoleteVersions: unable to extract file info for key " << path << ":" << key);
            continue;
        }
        // An entry that is client-local already has nothing to change.
        if (entry.flags() == TwRecordField::LOCAL)
            continue;
        entry.setFlags(TwRecordField::LOCAL);
        changed = true;
        TW_LOG_DEBUG1(s_log, "localizeObsoleteVersions: marked key " << path << ":" << key << " local");
    }
    if (!changed)
        return false;
    TW_LOG_DEBUG1(s_log, "localizeObsoleteVersions: saving updated global map in record " << path);
    group.set("global_map", globals, kKeep);
    return true;
}

void TwFileGroup::temporarilyExemptFileFromPruning(TwRecord& group, const TwString& key) {
    const TwDsId path = TwDatastoreObject::pathOf(group);
    const TwRecordField mapField = group.findField("global_map");
    TwRecord globals(TwRecord::noStorage);
    if (!mapField.isValid() || !holdsRecord(mapField) || !mapField.openRecord(globals)) {
        TW_LOG_ERROR(s_log, "Unable to load global map from " << path << " in temporarilyExemptFileFromPruning");
        return;
    }
    TwRecord version(TwRecord::noStorage);
    if (!openVersion(globals, key, version)) {
        TW_LOG_ERROR(s_log, "Unable to load file version " << key << " from " << path
                                                           << " in temporarilyExemptFileFromPruning");
        return;
    }
    TwFileInfo::setTempDoNotPruneOf(version, true);
}

void TwFileGroup::markAllNotExemptFromPruning(TwRecord& group) {
    const TwRecordField mapField = group.findField("global_map");
    TwRecord globals(TwRecord::noStorage);
    if (!mapField.isValid() || !holdsRecord(mapField) || !mapField.openRecord(globals)) {
        TW_LOG_DEBUG2(s_log, "markAllNotExemptFromPruning: Unable to retrieve global map for "
                                 << TwDatastoreObject::pathOf(group));
        return;
    }
    std::vector<std::string> names;
    for (TwRecordFieldIterator it = globals.begin(); it.hasMore(); ++it)
        if (holdsRecord(it.current()))
            names.push_back(it.current().name());
    for (const std::string& name : names) {
        TwRecord version(TwRecord::noStorage);
        if (globals.findField(name).openRecord(version))
            TwFileInfo::setTempDoNotPruneOf(version, false);
    }
}

void TwFileGroup::scheduleFileDeletionRequest(const TwRecord& group, const TwRecord& version, const std::string& key,
                                              TwTaskGroup* taskGroup, TwVolume* volume) {
    TwString storageKey;
    if (version.get("storage_key", storageKey) != 0 || storageKey.empty()) {
        TW_LOG_DEBUG2(s_log, "Not scheduling file deletion request: storage key empty or not found");
        return;
    }
    bool hasPath = false;
    const TwDsId groupPath = TwDatastoreObject::pathOf(group, &hasPath);
    if (!hasPath) {
        TW_LOG_ERROR(s_log, "Cannot schedule file deletion request for '" << storageKey
                                                                          << "'; file group dsid not available");
        return;
    }
    if (!taskGroup) {
        TW_LOG_ERROR(s_log, "Cannot schedule file deletion request for '" << storageKey << "'; no task group");
        return;
    }
    const TwString fileKey = fromUtf8(key);
    auto handOff = [taskGroup, groupPath, fileKey, storageKey, volume]() {
        taskGroup->execute([groupPath, fileKey, storageKey, volume]() {
            const std::function<bool()> attempt = [groupPath, fileKey, storageKey, volume]() {
                return saveFileDeletionRequest(groupPath, fileKey, storageKey, volume);
            };
            // A request that cannot be saved now is tried again while the volume stays open:
            // otherwise the pruned version's data would stay stored for good.
            TwLocalVolume* local = dynamic_cast<TwLocalVolume*>(volume);
            if (!attempt() && local)
                local->retryLater(attempt, u"the file removal request for " + storageKey, 1);
        });
    };
    // Within a save on a local volume the request waits for the commit: a save that is rolled
    // back (or retried) has pruned nothing, and its versions' data must stay.
    TwLocalVolumeWriteGuard* guard = TwLocalVolumeWriteGuard::current(dynamic_cast<TwLocalVolume*>(volume));
    if (guard)
        guard->addAfterCommit(handOff);
    else
        handOff();
}

bool TwFileGroup::saveFileDeletionRequest(const TwDsId& group, const TwString& key, const TwString& storageKey,
                                          TwVolume* volume) {
    const TwDsId path = TwDsIdManager::instance().getWorkingDsId(static_cast<uint32_t>(group.getBucketId()));
    TW_LOG_DEBUG1(s_log, "Saving file removal request with dsid " << path);
    TwFileRemovalRequest request(storageKey, group, key);
    request.setPath(path);
    TwAuthToken token;
    token.roles |= TwAuthToken::ROLE_SUPER_USER;
    TwDatastoreSession session(volume, TwThreadTaskManager::instance());
    session.open(token);
    const int status = session.saveObject(request, 0);
    if (status != 0)
        TW_LOG_ERROR(s_log, "saveFileDeletionRequest: saveRecord " << group << ":" << key << " failed; status="
                                                                   << static_cast<uint32_t>(status));
    session.close();
    return status == 0;
}
