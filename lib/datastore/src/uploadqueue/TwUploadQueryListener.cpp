#include "TwUploadQueryListener.h"

#include "TwFileGroup.h"
#include "TwFileUploadQueue.h"
#include "TwLog.h"
#include "TwRecordChanges.h"

TW_LOG_CATEGORY(s_log, "datastore.fileuploadqueue");

namespace {

std::unique_ptr<TwFileGroup> asFileGroup(std::unique_ptr<TwDatastoreObject>& object) {
    auto group = dynamic_cast<TwFileGroup*>(object.get());
    if (!group) return nullptr;
    object.release();
    return std::unique_ptr<TwFileGroup>(group);
}

}  // namespace

TwUploadQueryListener::TwUploadQueryListener(TwCallbackTaskSource* session, TwFileUploadQueue& queue)
    : TwQueryListener(session), m_queue(queue) {}

TwUploadQueryListener::~TwUploadQueryListener() = default;

void TwUploadQueryListener::handleUpdate(std::unique_ptr<TwDatastoreObject> object, std::unique_ptr<TwRecordChanges>,
                                         bool) {
    auto group = asFileGroup(object);
    if (!group) return;
    TW_LOG_DEBUG3(s_log, "TwUploadQueryListener::handleUpdate: " << group->getPath());
    m_queue.handleUpdate(std::move(group));
}

void TwUploadQueryListener::handleRemove(std::unique_ptr<TwDatastoreObject> object, bool) {
    auto group = asFileGroup(object);
    if (!group) return;
    TW_LOG_DEBUG3(s_log, "TwUploadQueryListener::handleRemove: " << group->getPath());
    m_queue.handleRemove(std::move(group));
}

void TwUploadQueryListener::handleFailTestSpec(std::unique_ptr<TwDatastoreObject> object,
                                               std::unique_ptr<TwRecordChanges>) {
    auto group = asFileGroup(object);
    if (!group) return;
    TW_LOG_DEBUG3(s_log, "TwUploadQueryListener::handleFailTestSpec: " << group->getPath());
    m_queue.handleFailTestSpec(std::move(group));
}
