// The client's settling of a file group's head revisions before an update is stored: the
// pruning exemptions of the heads it keeps, the choice of the current version and the
// localizing of the versions the service has pruned.
#include <set>
#include <string>
#include <vector>

#include "TwDatastoreObject.h"
#include "TwException.h"
#include "TwFileGroup.h"
#include "TwFileInfo.h"
#include "TwFileVersion.h"
#include "TwLog.h"
#include "TwOwnedField.h"

TW_LOG_CATEGORY(s_log, "datastore.file.group");
TW_LOG_CATEGORY(s_conflictLog, "datastore.file.group.conflict_resolution");

namespace {

// A live view of the group's "global_map": writes through it go into the group.
bool openGlobalMap(const TwRecord& group, TwRecord& out) {
    const TwRecordField field = group.findField("global_map");
    return field.isValid() && holdsRecord(field) && field.openRecord(out);
}

}  // namespace

void TwFileGroup::markAllNotExemptFromPruning(TwRecord& group) {
    TwRecord globals(TwRecord::noStorage);
    if (!openGlobalMap(group, globals)) {
        TW_LOG_DEBUG2(s_log, "markAllNotExemptFromPruning: Unable to retrieve global map for "
                                 << TwDatastoreObject::pathOf(group));
        return;
    }
    for (TwRecordFieldIterator it = globals.begin(); it.hasMore(); ++it) {
        const TwRecordField entry = it.current();
        TwRecord version(TwRecord::noStorage);
        if (entry.isValid() && holdsRecord(entry) && entry.openRecord(version))
            TwFileInfo::setTempDoNotPruneOf(version, false);
    }
}

void TwFileGroup::temporarilyExemptFileFromPruning(TwRecord& group, const TwString& key) {
    const TwDsId path = TwDatastoreObject::pathOf(group);
    TwRecord globals(TwRecord::noStorage);
    if (!openGlobalMap(group, globals)) {
        TW_LOG_ERROR(s_log, "Unable to load global map from " << path << " in temporarilyExemptFileFromPruning");
        return;
    }
    const TwRecordField entry = globals.findField(toUtf8(key));
    TwRecord version(TwRecord::noStorage);
    if (!entry.isValid() || !holdsRecord(entry) || !entry.openRecord(version)) {
        TW_LOG_ERROR(s_log, "Unable to load file version " << key << " from " << path
                                                           << " in temporarilyExemptFileFromPruning");
        return;
    }
    TwFileInfo::setTempDoNotPruneOf(version, true);
}

bool TwFileGroup::localizeObsoleteVersions(TwRecord& group) {
    const TwDsId path = TwDatastoreObject::pathOf(group);
    TwRecord globals;
    const TwRecordField mapField = group.findField("global_map");
    if (!mapField.isValid() || !holdsRecord(mapField) || !mapField.getRecord(globals)) {
        TW_LOG_DEBUG1(s_log, "localizeObsoleteVersions: Unable to retrieve global map " << path);
        return false;
    }
    const TwRecordField prunedField = group.findField("pruned_versions");
    if (!prunedField.isValid() || !holdsRecord(prunedField)) {
        TW_LOG_DEBUG1(s_log, "localizeObsoleteVersions: Unable to retrieve pruned versions map " << path);
        return false;
    }
    // The entries are re-flagged after the walk: the map is not written while it is iterated.
    std::vector<std::string> obsolete;
    for (TwRecordFieldIterator it = globals.begin(); it.hasMore(); ++it) {
        const TwRecordField entry = it.current();
        if (!entry.isValid())
            continue;
        if (!holdsRecord(entry)) {
            TW_LOG_DEBUG1(s_log, "localizeObsoleteVersions: encountered non-record " << entry.valueType()
                                                                                    << " in global map " << path);
            continue;
        }
        if (entry.flags() & TwRecordField::DROPPED)
            continue;
        const TwString key = fromUtf8(entry.name());
        TW_LOG_DEBUG3(s_log, "localizeObsoleteVersions: considering localizing " << path << ":" << key);
        if (!isFileKey(key))
            continue;
        try {
            TwFileVersion parsed(key);
        } catch (const TwFileKeyFormatException& e) {
            TW_LOG_ERROR(s_log, "localizeObsoleteVersions " << path << ": " << e.getMessage());
            continue;
        }
        if (isVersionObsolete(key, group))
            obsolete.push_back(entry.name());
    }
    bool changed = false;
    for (const std::string& name : obsolete) {
        TwRecordField entry = globals.findField(name);
        TwRecord version;
        if (!entry.getRecord(version)) {
            TW_LOG_ERROR(s_log, "localizeObsoleteVersions: unable to extract file info for key " << path << ":"
                                                                                                 << fromUtf8(name));
            continue;
        }
        entry.setRecord(version, TwRecordField::LOCAL);
        changed = true;
        TW_LOG_DEBUG1(s_log, "localizeObsoleteVersions: marked key " << path << ":" << fromUtf8(name) << " local");
    }
    if (changed) {
        TW_LOG_DEBUG1(s_log, "localizeObsoleteVersions: saving updated global map in record " << path);
        group.set("global_map", globals, TwRecordField::KEEP_FLAGS);
    }
    return changed;
}

void TwFileGroup::resolveClientConflicts(TwRecord& group) {
    const TwDsId path = TwDatastoreObject::pathOf(group);
    markAllNotExemptFromPruning(group);
    const std::set<TwString> heads = getHeadKeys(group);
    if (heads.empty()) {
        TW_LOG_DEBUG1(s_conflictLog, "No head revisions for " << path);
        return;
    }
    TwString chosen;
    if (heads.size() == 1) {
        chosen = *heads.begin();
        TW_LOG_DEBUG2(s_conflictLog, "resolveClientConflicts: only one head revision: " << chosen);
    } else {
        // A copy: the exemptions below are written into the group itself.
        TwRecord globals;
        const TwRecordField mapField = group.findField("global_map");
        const bool haveMap = mapField.isValid() && holdsRecord(mapField) && mapField.getRecord(globals);
        for (const TwString& key : heads) {
            TW_LOG_DEBUG3(s_conflictLog, "resolveClientConflicts: considering head revision " << key);
            TwRecord version(TwRecord::noStorage);
            const TwRecordField entry = haveMap ? globals.findField(toUtf8(key)) : TwRecordField();
            if (!entry.isValid() || !holdsRecord(entry) || !entry.getRecord(version))
                continue;
            if (TwFileInfo::didConflictResolutionOf(version)) {
                // A head made by a resolution elsewhere stays, unpruned, until the group settles.
                TW_LOG_DEBUG2(s_conflictLog, "Exempting " << path << ":" << key << " from pruning for now");
                temporarilyExemptFileFromPruning(group, key);
                continue;
            }
            chosen = key;
        }
    }
    if (chosen.empty()) {
        // Every head came from a resolution (or is gone): an empty current version would leave
        // the file without content, so the stored choice stands.
        TW_LOG_DEBUG1(s_conflictLog, "No head revision qualifies as last key for " << path << "; keeping "
                                                                                   << lastKeyOf(group, nullptr));
    } else {
        TW_LOG_DEBUG1(s_conflictLog, "Setting last key for " << path << " to " << chosen);
        setLastKeyOf(group, chosen);
    }
    localizeObsoleteVersions(group);
}
