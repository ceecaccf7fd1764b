#include "TwRecordResourceUsage.h"

#include "TwDatastoreObject.h"
#include "TwFileInfo.h"
#include "TwLog.h"
#include "TwQuota.h"
#include "TwRecord.h"

namespace {

TW_LOG_CATEGORY(s_log, "datastore.quota_manager");

// The version stored under the key in the group's global map, else in its local map.
bool versionOf(const TwRecord& group, const TwString& key, TwFileInfo& out) {
    const std::string name = toUtf8(key);
    for (const char* mapName : {"global_map", "local_map"}) {
        TwRecord map;
        if (group.get(mapName, map) != 0)
            continue;
        const TwRecordField entry = map.findField(name);
        if (entry.isValid() && entry.loadObject(out))
            return true;
    }
    return false;
}

}  // namespace

void TwRecordResourceUsage::get(const TwRecord& record, int32_t& kind, int64_t& amount) {
    kind = TW_RESOURCE_NONE;
    amount = 0;
    const TwObjectType& type = record.getObjectType();
    bool found = false;
    const TwDsId path = TwDatastoreObject::pathOf(record, &found);
    if (!type.isA(u"TwFileGroup") || type.isA(u"TwDiffSyncRequest")) {
        TW_LOG_DEBUG2(s_log, "no resource impact for record at " << path << " with type " << type.getTypeName());
        return;
    }
    TwString key;
    if (record.get("last_key", key) != 0) {
        TW_LOG_DEBUG2(s_log, "could not retrieve last key from file group at " << path);
        return;
    }
    TwFileInfo version;
    if (!versionOf(record, key, version)) {
        TW_LOG_DEBUG2(s_log, "could not retrieve file info from group at " << path << " with last key " << key);
        return;
    }
    int64_t size = version.getTotalSize();
    TW_LOG_DEBUG2(s_log, "getResourceUsage: group at " << path << " with latest key " << key << " has size " << size
                                                       << ": pos=" << (version.isPresentOnServer() ? 1 : 0));
    if (size < 0)
        size = 0;
    kind = version.isPresentOnServer() ? TW_RESOURCE_COMMITTED_FILE_STORAGE : TW_RESOURCE_PENDING_FILE_STORAGE;
    amount = size;
}
