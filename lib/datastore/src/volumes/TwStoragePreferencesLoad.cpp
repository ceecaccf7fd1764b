// The storage preferences' fetch, kept beside the sessions it goes through.
#include "TwDatastoreSession.h"
#include "TwDsId.h"
#include "TwLog.h"
#include "TwStoragePreferences.h"

TW_LOG_CATEGORY(s_log, "datastore.storage_prefs");

bool TwStoragePreferences::load(TwDatastoreSession* session, int32_t userId,
                                std::unique_ptr<TwStoragePreferences>& out) {
    out.reset();
    const TwDsId dsid = TwDsIdManager::instance().getStoragePrefsDsId(static_cast<uint32_t>(userId));
    std::unique_ptr<TwDatastoreObject> object;
    // The user id -1 names no bucket: nothing is fetched for it.
    if (!session || userId == -1 || session->getObject(dsid, object) != 0) {
        TW_LOG_DEBUG2(s_log, "Didn't find storage preferences for userid " << userId << " at path " << dsid);
        return false;
    }
    if (auto* typed = dynamic_cast<TwStoragePreferences*>(object.get())) {
        object.release();
        out.reset(typed);
    }
    return true;
}
