#pragma once
// What the upload queue asks of the component that runs the uploads (the sync manager). Each
// call only queues work of the listener and returns at once.
#include <cstdint>

#include "TwString.h"

class TwDsId;
class TwFileGroup;

class TwUploadListener {
public:
    virtual ~TwUploadListener();
    // A version of the group waits for upload at the priority; the listener owns the group.
    virtual void requestUpload(TwFileGroup* group, uint32_t priority) = 0;
    // A version left the queue: a slot may serve the next one.
    virtual void signalContinueUpload() = 0;
    // The version's upload, if one runs, must stop.
    virtual void cancelFileToUpload(const TwDsId& dsid, const TwString& fileKey) = 0;
};
