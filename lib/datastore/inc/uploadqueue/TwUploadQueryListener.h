#pragma once
// The listener of the upload queue's query over file groups: hands every group that is added
// or changed, removed, or no longer matching to the queue operation of the same name. Other
// objects are dropped. Lines go to "datastore.fileuploadqueue" at debug3.
#include <memory>

#include "TwQuery.h"

class TwFileUploadQueue;

class TwUploadQueryListener : public TwQueryListener {
public:
    // Callbacks run on a serial group on the session's callback task manager.
    TwUploadQueryListener(TwCallbackTaskSource* session, TwFileUploadQueue& queue);
    ~TwUploadQueryListener() override;

    using TwQueryListener::handleFailTestSpec;
    using TwQueryListener::handleRemove;
    using TwQueryListener::handleUpdate;
    void handleUpdate(std::unique_ptr<TwDatastoreObject> object, std::unique_ptr<TwRecordChanges> changes,
                      bool moreComing) override;
    void handleRemove(std::unique_ptr<TwDatastoreObject> object, bool moreComing) override;
    void handleFailTestSpec(std::unique_ptr<TwDatastoreObject> object, std::unique_ptr<TwRecordChanges> changes) override;

private:
    TwFileUploadQueue& m_queue;
};
