// The session's two searches: they resolve their volume from the search objects.
#include "TwDatastoreSession.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwSearchQuery.h"
#include "TwSearchUserQuery.h"

int TwDatastoreSession::executeFileFolderSearch(TwSearchQuery& query) {
    try {
        return requireVolume(query.getWorkBucketPath())->executeFileFolderSearch(query);
    } catch (const TwException&) {
        TW_LOG_ERROR(logCategory(), "Volume Exception caught in session");
        return 3;
    }
}

int TwDatastoreSession::executeUserSearch(TwSearchUserQuery& query) {
    try {
        TwVolume* volume = getVolumeById(query.getExecVolumeId());
        if (!volume) {
            TW_LOG_ERROR(logCategory(),
                         "User search designated exec volume " << query.getExecVolumeId() << " does not exist");
            return 3;
        }
        return volume->executeUserSearch(query);
    } catch (const TwException&) {
        TW_LOG_ERROR(logCategory(), "Volume Exception caught in session");
        return 3;
    }
}
