#include "TwVolume.h"

#include "TwLog.h"

TW_LOG_CATEGORY(s_log, "datastore.volume");

TwVolume::~TwVolume() = default;

void TwVolume::close() { m_bOpen = false; }

void TwVolume::removeDsResponseListener(TwDatastoreResponseListener*) {}

int TwVolume::saveRecords(const TwAuthToken&, int32_t, std::vector<TwRecord*>, size_t, size_t, uint32_t,
                          SaveFailures&, TwString& errorText) {
    errorText = u"Not implemented";
    return 3;
}

int TwVolume::executeFileFolderSearch(TwSearchQuery&) {
    TW_LOG_ERROR(s_log, "this volume runs no file and folder searches");
    return 3;
}

int TwVolume::executeUserSearch(TwSearchUserQuery&) {
    TW_LOG_ERROR(s_log, "this volume runs no user searches");
    return 3;
}
