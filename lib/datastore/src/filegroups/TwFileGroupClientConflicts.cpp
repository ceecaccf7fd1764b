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

TW_LOG_CATEGORY(s_conflictLog, "datastore.file.group.conflict_resolution");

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
