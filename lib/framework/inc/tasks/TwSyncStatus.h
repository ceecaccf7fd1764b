#pragma once
// The sync manager's status record, the body of every "sync" platform event.
#include <cstdint>

struct TwSyncStatus {
    uint32_t completedUploads = 0;
    uint32_t pendingDownloads = 0;
    bool syncAllowed = false;
    bool connected = false;
    int32_t pauseState = 0;  // 0 normal, 1 pausing, 2 paused, 3 resuming
    uint32_t uploadBandwidth = 0;
    uint32_t downloadBandwidth = 0;
    int32_t statusCode = 0;
};
