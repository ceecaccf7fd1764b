#pragma once
// The receiver of every asynchronous result of a volume's record operations: get, save,
// remove, counter increment, conditional counter increment and a bucket's change id. The volume
// answers through the post operations; a post never calls the listener: it queues a response
// task on the listener's task group, and the task calls the matching handler on a worker of that
// group. Ownership of a posted record or object passes to the task and then to the handler.
//
// The issue gate: a response must not reach the listener before the call that issued the
// request has finished its bookkeeping. The issuing code holds a TwPendingResponseRef on the
// listener while it issues and releases it afterwards; the gate starts closed (count 1) and every
// response task waits, on its worker, until it has opened.
//
// Handlers for get, save and remove exist at two levels: a subclass overrides the record-level
// handler (and receives the raw record) or the object-level one (and receives the object of the
// record's type, made by the record-level default when the status is 0; null otherwise).
#include <cstdint>
#include <memory>

#include "TwCountdown.h"
#include "TwResponseListener.h"

class TwDatastoreObject;
class TwRecord;
class TwTaskGroup;
class TwThreadTaskManager;
class TwVolume;

class TwDatastoreResponseListener : public TwResponseListener {
public:
    // Responses run on the group, which the listener neither owns nor starts.
    explicit TwDatastoreResponseListener(TwTaskGroup* group);
    // Responses run on an own serialized group on the manager (null: the default manager).
    explicit TwDatastoreResponseListener(TwThreadTaskManager* manager);
    // Withdraws the pending request from its volume (detach); an owned group then runs every
    // response already queued before it is freed.
    ~TwDatastoreResponseListener() override;

    // Handlers, called on the listener's group. The defaults free what they are given.
    virtual void handleGetResponse(std::unique_ptr<TwRecord> record, int status);
    virtual void handleGetObjectResponse(std::unique_ptr<TwDatastoreObject> object, int status);
    virtual void handleSaveResponse(std::unique_ptr<TwRecord> record, int status);
    virtual void handleSaveObjectResponse(std::unique_ptr<TwDatastoreObject> object, int status);
    virtual void handleRemoveResponse(std::unique_ptr<TwRecord> record, int status);
    virtual void handleRemoveObjectResponse(std::unique_ptr<TwDatastoreObject> object, int status);
    virtual void handleIncrResponse(std::unique_ptr<TwDatastoreObject> counter, int status);
    virtual void handleIncrCounterIfEqualResponse(std::unique_ptr<TwDatastoreObject> counter, int status);
    // changeId 0: no change id available.
    virtual void handleBucketChidResponse(uint32_t bucket, int64_t changeId);

    // Posting (any thread): queues the response; never runs a handler on the caller's stack.
    void postGetResponse(std::unique_ptr<TwRecord> record, int status);
    void postSaveResponse(std::unique_ptr<TwRecord> record, int status);
    void postRemoveResponse(std::unique_ptr<TwRecord> record, int status);
    void postIncrResponse(std::unique_ptr<TwDatastoreObject> counter, int status);
    void postIncrCounterIfEqualResponse(std::unique_ptr<TwDatastoreObject> counter, int status);
    void postBucketChidResponse(uint32_t bucket, int64_t changeId);

    // Request bookkeeping, written by the issuing call before it releases its hold.
    void setVolume(TwVolume* volume) { m_volume = volume; }
    TwVolume* getVolume() const { return m_volume; }
    void setRequest(int32_t requestId, uint32_t channelKey) {
        m_requestId = requestId;
        m_channelKey = channelKey;
    }
    int32_t getRequestId() const { return m_requestId; }
    uint32_t getChannelKey() const { return m_channelKey; }
    // Withdraws the pending request from the volume it was handed to, and forgets the volume.
    void detach();

    TwCountdown& getIssueGate() { return m_issueGate; }

    // For a listener that frees itself in its one answer: when that answer is dropped before
    // it ran (its group stopped first), the listener is handed to the function instead. The
    // function is called wherever the answer is dropped, possibly under a task manager's lock:
    // it must only put the listener aside, to be freed elsewhere.
    using DroppedAnswerHandler = void (*)(TwDatastoreResponseListener*);
    void setDroppedAnswerHandler(DroppedAnswerHandler handler) { m_droppedAnswer = handler; }

private:
    enum class Kind { GET, SAVE, REMOVE, INCR, INCR_IF_EQUAL, BUCKET_CHID };
    class ResponseTask;
    void post(Kind kind, std::unique_ptr<TwRecord> record, std::unique_ptr<TwDatastoreObject> object, int status,
              uint32_t bucket, int64_t changeId);

    TwCountdown m_issueGate{1};
    TwVolume* m_volume = nullptr;
    int32_t m_requestId = 0;
    uint32_t m_channelKey = 0;
    DroppedAnswerHandler m_droppedAnswer = nullptr;
};

// A hold on a listener's issue gate: releasing it counts the gate down once. A null listener
// gives an empty hold. Destroying a hold that was not released releases it.
class TwPendingResponseRef {
public:
    explicit TwPendingResponseRef(TwDatastoreResponseListener* listener)
        : m_gate(listener ? &listener->getIssueGate() : nullptr) {}
    ~TwPendingResponseRef() { release(); }
    TwPendingResponseRef(const TwPendingResponseRef&) = delete;
    TwPendingResponseRef& operator=(const TwPendingResponseRef&) = delete;

    void release() {
        if (m_gate) {
            m_gate->countDown();
            m_gate = nullptr;
        }
    }

private:
    TwCountdown* m_gate;
};
