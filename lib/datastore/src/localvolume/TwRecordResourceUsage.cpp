#include "TwRecordResourceUsage.h"

#include "TwDatastoreObject.h"
#include "TwLog.h"
#include "TwQuota.h"
#include "TwRecord.h"
#include "TwRecordExchange.h"

namespace {

TW_LOG_CATEGORY(s_log, "datastore.quota_manager");

// The size and server presence of the version stored under the key in the group's global map,
// else in its local map. Only these two fields are read, not the whole version: both are
// required, so a version lacking one (or holding another type) is refused with the
// TwRecordException that loading the version would raise.
bool versionUsageOf(const TwRecord& group, const TwString& key, int64_t& size, bool& onServer) {
    const std::string name = toUtf8(key);
    for (const char* mapName : {"global_map", "local_map"}) {
        TwRecord map(TwRecord::noStorage);
        if (group.get(mapName, map) != 0)
            continue;
        const TwRecordField entry = map.findField(name);
        TwRecord version(TwRecord::noStorage);
        if (!entry.isValid() || !entry.getRecord(version))
            continue;
        if (const uint8_t status = version.get("total_size", size))
            TwRecordExchange::failed("total_size", status);
        if (const uint8_t status = version.get("present_on_server", onServer))
            TwRecordExchange::failed("present_on_server", status);
        return true;
    }
    return false;
}

}  // namespace

void TwRecordResourceUsage::get(const TwRecord& record, int32_t& kind, int64_t& amount) {
    kind = TW_RESOURCE_NONE;
    amount = 0;
    const TwObjectType& type = record.getObjectType();
    // The path is read for the trace only: every save asks this twice.
    auto path = [&record]() {
        bool found = false;
        return TwDatastoreObject::pathOf(record, &found);
    };
    if (!type.isA(u"TwFileGroup") || type.isA(u"TwDiffSyncRequest")) {
        TW_LOG_DEBUG2(s_log, "no resource impact for record at " << path() << " with type " << type.getTypeName());
        return;
    }
    TwString key;
    if (record.get("last_key", key) != 0) {
        TW_LOG_DEBUG2(s_log, "could not retrieve last key from file group at " << path());
        return;
    }
    int64_t size = -1;
    bool onServer = false;
    if (!versionUsageOf(record, key, size, onServer)) {
        TW_LOG_DEBUG2(s_log, "could not retrieve file info from group at " << path() << " with last key " << key);
        return;
    }
    TW_LOG_DEBUG2(s_log, "getResourceUsage: group at " << path() << " with latest key " << key << " has size " << size
                                                       << ": pos=" << (onServer ? 1 : 0));
    if (size < 0)
        size = 0;
    kind = onServer ? TW_RESOURCE_COMMITTED_FILE_STORAGE : TW_RESOURCE_PENDING_FILE_STORAGE;
    amount = size;
}
