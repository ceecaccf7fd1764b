#include "TwPruneCheck.h"

#include <utility>

#include "TwFileInfo.h"
#include "TwFileVersion.h"
#include "TwLog.h"
#include "TwOwnedField.h"
#include "TwRecord.h"

TW_LOG_CATEGORY(s_log, "datastore.file.group.pruning");

namespace {

// A live view of the group's version under the key; false when there is none.
bool versionOf(const TwRecord& group, const TwString& key, TwRecord& out) {
    const TwRecordField mapField = group.findField("global_map");
    TwRecord globals(TwRecord::noStorage);
    if (!mapField.isValid() || !holdsRecord(mapField) || !mapField.openRecord(globals))
        return false;
    const TwRecordField entry = globals.findField(toUtf8(key));
    return entry.isValid() && holdsRecord(entry) && entry.openRecord(out);
}

bool keep(const TwString& key, const char* reason) {
    TW_LOG_DEBUG3(s_log, "Not pruning " << key << reason);
    return false;
}

bool flagSet(const TwRecord& version, const char* name) {
    bool value = false;
    return version.get(name, value) == 0 && value;
}

// A copy still waits and the version is on the server (or does not say otherwise).
bool isNeededForReplication(const TwRecord& version) {
    const TwRecordField destinations = version.findField("copy_destinations");
    if (!destinations.isValid())
        return false;
    bool missing = false;
    const bool pending = !holdsRecord(destinations) || TwFileInfo::hasPendingCopyDestination(version, &missing);
    if (!pending)
        return false;
    bool onServer = false;
    return version.get("present_on_server", onServer) != 0 || onServer;
}

bool hasSource(const TwRecord& version) {
    TwString text;
    if (version.get("source_dsid", text) == 0)
        return !text.empty();
    TwPath path;
    return version.get("source_dsid", path) == 0 && !path.getText().empty();
}

}  // namespace

TwServerPruneCheck::~TwServerPruneCheck() = default;
TwClientPruneCheck::~TwClientPruneCheck() = default;
TwPruneCheckFactory::~TwPruneCheckFactory() = default;

bool TwServerPruneCheck::shouldPrune(const TwRecord& group, const TwString& key) {
    if (!m_initialized) {
        initialize(group);
        if (group.get("last_key", m_lastKey) != 0)
            return keep(key, " because the last key could not be determined");
        const TwRecordField mapField = group.findField("global_map");
        TwRecord globals(TwRecord::noStorage);
        if (mapField.isValid() && holdsRecord(mapField) && mapField.openRecord(globals))
            buildPreservedKeys(globals);
        else
            m_preservedKeys.clear();
        m_initialized = true;
    }
    if (m_preservedKeys.count(key))
        return keep(key, " because it is marked for preservation");
    TwRecord version(TwRecord::noStorage);
    if (!versionOf(group, key, version))
        return keep(key, " because the file info is unavailable");
    if (flagSet(version, "immune_from_pruning"))
        return keep(key, " because it has been immunized");
    if (isNeededForReplication(version))
        return keep(key, " because it is needed for replication");
    if (!isNewestOfVolume(key))
        return true;
    if (TwFileInfo::isBranchRecord(version))
        return keep(key, " because it is the most recent version from its volume and a branch");
    return true;
}

void TwServerPruneCheck::buildPreservedKeys(const TwRecord& globalMap) {
    m_preservedKeys.clear();
    m_preservedKeys.insert(m_lastKey);
    TwString current = m_lastKey;
    int kept = 0;
    // The walk ends after as many steps as there are versions, so a loop of keys ends too.
    for (uint32_t steps = 0; kept < kPreservedVersions && steps <= globalMap.fieldCount(); ++steps) {
        const TwRecordField entry = globalMap.findField(toUtf8(current));
        TwRecord version(TwRecord::noStorage);
        if (!entry.isValid() || !holdsRecord(entry) || !entry.openRecord(version))
            break;
        TwString previous;
        version.get("local_previous_key", previous);
        if (previous.empty())
            break;
        TwRecord earlier(TwRecord::noStorage);
        const TwRecordField earlierEntry = globalMap.findField(toUtf8(previous));
        if (!earlierEntry.isValid() || !holdsRecord(earlierEntry) || !earlierEntry.openRecord(earlier))
            break;
        if (flagSet(earlier, "present_on_server") || hasSource(earlier)) {
            m_preservedKeys.insert(previous);
            ++kept;
        }
        current = previous;
    }
}

bool TwServerPruneCheck::isNewestOfVolume(const TwString& key) const {
    if (!isFileKey(key))
        return false;
    try {
        const TwFileVersion version(key);
        const auto found = m_newestCounters.find(static_cast<int32_t>(version.getVolumeId()));
        return found != m_newestCounters.end() && found->second == version.getCounter();
    } catch (const TwFileKeyFormatException&) {
        return false;
    }
}

bool TwClientPruneCheck::shouldPrune(const TwRecord& group, const TwString& key) {
    if (!m_initialized) {
        initialize(group);
        if (group.get("last_key", m_lastKey) != 0)
            return keep(key, " because the last key could not be determined");
        m_initialized = true;
    }
    if (key == m_lastKey)
        return keep(key, " because it is the most recent key");
    TwRecord version(TwRecord::noStorage);
    if (!versionOf(group, key, version))
        return keep(key, " because the file version was not found");
    if (flagSet(version, "temp_do_not_prune"))
        return keep(key, " because it is marked as temporarily exempt");
    if (flagSet(version, "have_local_copy"))
        return keep(key, " because a local copy is present");
    if (flagSet(version, "download_requested"))
        return keep(key, " because it's marked for download");
    if (key == getNewestServerKey())
        return keep(key, " because no more recent version is on the server");
    return true;
}

TwPruningCallback::TwPruningCallback(std::unique_ptr<TwPruneCheckFactory> factory, const TwPrunedVersionsField& field,
                                     bool deleteStoredData, bool recordHistory)
    : m_factory(std::move(factory)),
      m_field(field),
      m_deleteStoredData(deleteStoredData),
      m_recordHistory(recordHistory) {}

TwPruningCallback::~TwPruningCallback() = default;

bool TwPruningCallback::run(TwRecord& group, TwVolume* volume, const TwAuthToken&, TwTaskGroup* taskGroup, bool) {
    TwRecord pruned = m_field.read(group);
    std::unique_ptr<TwPruneCheck> check = m_factory->create();
    const bool changed = TwFileGroup::pruneObsoleteVersions(group, *check, volume, taskGroup, m_deleteStoredData,
                                                            pruned, m_recordHistory);
    if (changed)
        m_field.write(group, pruned);
    return changed;
}

TwFileFilterCallback::TwFileFilterCallback(const TwPrunedVersionsField& field) : m_field(field) {}

TwFileFilterCallback::~TwFileFilterCallback() = default;

void TwFileFilterCallback::hook(TwRecord& incoming, const TwRecord& stored) {
    TwFileGroup::filterPrunedVersions(incoming, stored, m_field.read(stored));
}
