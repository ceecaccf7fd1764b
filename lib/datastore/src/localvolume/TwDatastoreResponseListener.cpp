#include "TwDatastoreResponseListener.h"

#include "TwDatastoreObject.h"
#include "TwRecord.h"
#include "TwTask.h"
#include "TwTaskGroup.h"
#include "TwVolume.h"

// One response on its way to the listener: waits for the issue gate, then hands the payload to
// the handler of its kind. A task of a group that does not own its tasks deletes itself once it
// has left the group.
class TwDatastoreResponseListener::ResponseTask : public TwTask {
public:
    ResponseTask(TwDatastoreResponseListener* listener, TwTaskGroup* group, Kind kind,
                 std::unique_ptr<TwRecord> record, std::unique_ptr<TwDatastoreObject> object, int status,
                 uint32_t bucket, int64_t changeId)
        : TwTask(0, group->getTaskManager()),
          m_listener(listener),
          m_kind(kind),
          m_record(std::move(record)),
          m_object(std::move(object)),
          m_status(status),
          m_bucket(bucket),
          m_changeId(changeId),
          m_groupOwnsTask(group->ownsTasks()),
          m_dropped(listener->m_droppedAnswer) {}
    ~ResponseTask() override {
        // Read when the task was made: a listener whose answer ran may be gone by now.
        if (!m_bRan && m_dropped)
            m_dropped(m_listener);
    }

    void execute() override {
        m_bRan = true;
        TwDatastoreResponseListener* listener = m_listener;
        listener->getIssueGate().wait();
        // The handler may delete the listener: nothing of it is touched afterwards.
        switch (m_kind) {
            case Kind::GET:
                listener->handleGetResponse(std::move(m_record), m_status);
                break;
            case Kind::SAVE:
                listener->handleSaveResponse(std::move(m_record), m_status);
                break;
            case Kind::REMOVE:
                listener->handleRemoveResponse(std::move(m_record), m_status);
                break;
            case Kind::INCR:
                listener->handleIncrResponse(std::move(m_object), m_status);
                break;
            case Kind::INCR_IF_EQUAL:
                listener->handleIncrCounterIfEqualResponse(std::move(m_object), m_status);
                break;
            case Kind::BUCKET_CHID:
                listener->handleBucketChidResponse(m_bucket, m_changeId);
                break;
        }
    }

    void release() override {
        const bool groupOwnsTask = m_groupOwnsTask;
        TwTask::release();
        if (!groupOwnsTask)
            delete this;
    }

private:
    TwDatastoreResponseListener* m_listener;
    Kind m_kind;
    std::unique_ptr<TwRecord> m_record;
    std::unique_ptr<TwDatastoreObject> m_object;
    int m_status;
    uint32_t m_bucket;
    int64_t m_changeId;
    bool m_groupOwnsTask;
    DroppedAnswerHandler m_dropped;
    bool m_bRan = false;
};

TwDatastoreResponseListener::TwDatastoreResponseListener(TwTaskGroup* group) : TwResponseListener(group, false, false) {}

TwDatastoreResponseListener::TwDatastoreResponseListener(TwThreadTaskManager* manager)
    : TwResponseListener(manager, true) {}

TwDatastoreResponseListener::~TwDatastoreResponseListener() { detach(); }

void TwDatastoreResponseListener::detach() {
    if (TwVolume* volume = m_volume) {
        // The volume may be gone: a remote volume is destroyed with its channels while answers
        // of theirs still wait on the listeners' own groups, and the listener is freed after.
        TwVolume::removeDsResponseListenerIfLive(volume, this);
        m_volume = nullptr;
    }
}

namespace {
std::unique_ptr<TwDatastoreObject> objectOf(std::unique_ptr<TwRecord>& record, int status) {
    if (status != 0)
        return nullptr;
    return TwDatastoreObject::createFromOwnedRecord(std::move(record));
}
}  // namespace

void TwDatastoreResponseListener::handleGetResponse(std::unique_ptr<TwRecord> record, int status) {
    std::unique_ptr<TwDatastoreObject> object = objectOf(record, status);
    handleGetObjectResponse(std::move(object), status);
}

void TwDatastoreResponseListener::handleGetObjectResponse(std::unique_ptr<TwDatastoreObject>, int) {}

void TwDatastoreResponseListener::handleSaveResponse(std::unique_ptr<TwRecord> record, int status) {
    std::unique_ptr<TwDatastoreObject> object = objectOf(record, status);
    handleSaveObjectResponse(std::move(object), status);
}

void TwDatastoreResponseListener::handleSaveObjectResponse(std::unique_ptr<TwDatastoreObject>, int) {}

void TwDatastoreResponseListener::handleRemoveResponse(std::unique_ptr<TwRecord> record, int status) {
    std::unique_ptr<TwDatastoreObject> object = objectOf(record, status);
    handleRemoveObjectResponse(std::move(object), status);
}

void TwDatastoreResponseListener::handleRemoveObjectResponse(std::unique_ptr<TwDatastoreObject>, int) {}

void TwDatastoreResponseListener::handleIncrResponse(std::unique_ptr<TwDatastoreObject>, int) {}

void TwDatastoreResponseListener::handleIncrCounterIfEqualResponse(std::unique_ptr<TwDatastoreObject>, int) {}

void TwDatastoreResponseListener::handleBucketChidResponse(uint32_t, int64_t) {}

void TwDatastoreResponseListener::post(Kind kind, std::unique_ptr<TwRecord> record,
                                       std::unique_ptr<TwDatastoreObject> object, int status, uint32_t bucket,
                                       int64_t changeId) {
    TwTaskGroup* group = getTaskGroup();
    if (!group)
        return;  // nowhere to deliver: the payload is freed
    auto* task = new ResponseTask(this, group, kind, std::move(record), std::move(object), status, bucket, changeId);
    group->schedule(task);
}

void TwDatastoreResponseListener::postGetResponse(std::unique_ptr<TwRecord> record, int status) {
    post(Kind::GET, std::move(record), nullptr, status, 0, 0);
}

void TwDatastoreResponseListener::postSaveResponse(std::unique_ptr<TwRecord> record, int status) {
    post(Kind::SAVE, std::move(record), nullptr, status, 0, 0);
}

void TwDatastoreResponseListener::postRemoveResponse(std::unique_ptr<TwRecord> record, int status) {
    post(Kind::REMOVE, std::move(record), nullptr, status, 0, 0);
}

void TwDatastoreResponseListener::postIncrResponse(std::unique_ptr<TwDatastoreObject> counter, int status) {
    post(Kind::INCR, nullptr, std::move(counter), status, 0, 0);
}

void TwDatastoreResponseListener::postIncrCounterIfEqualResponse(std::unique_ptr<TwDatastoreObject> counter,
                                                                  int status) {
    post(Kind::INCR_IF_EQUAL, nullptr, std::move(counter), status, 0, 0);
}

void TwDatastoreResponseListener::postBucketChidResponse(uint32_t bucket, int64_t changeId) {
    post(Kind::BUCKET_CHID, nullptr, nullptr, 0, bucket, changeId);
}
