#include "TwVolume.h"

#include "TwLog.h"

#include <mutex>
#include <unordered_set>

TW_LOG_CATEGORY(s_log, "datastore.volume");

namespace {
// The volumes alive now: a listener's detach reaches its volume only while it is here.
std::mutex& liveLock() {
    static std::mutex lock;
    return lock;
}
std::unordered_set<const TwVolume*>& liveVolumes() {
    static std::unordered_set<const TwVolume*> volumes;
    return volumes;
}
}  // namespace

TwVolume::TwVolume() {
    std::lock_guard<std::mutex> g(liveLock());
    liveVolumes().insert(this);
}

TwVolume::~TwVolume() { retire(); }

void TwVolume::retire() {
    std::lock_guard<std::mutex> g(liveLock());
    liveVolumes().erase(this);
}

void TwVolume::removeDsResponseListenerIfLive(TwVolume* volume, TwDatastoreResponseListener* listener) {
    // Held across the call, so that the volume cannot retire while it runs.
    std::lock_guard<std::mutex> g(liveLock());
    if (liveVolumes().count(volume))
        volume->removeDsResponseListener(listener);
}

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
