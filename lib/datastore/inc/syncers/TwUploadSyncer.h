#pragma once
// The upload syncer sends the local changes under its path to the server (source: the local
// session, target: the remote session, save flags 8). An open query on the local volume reports
// the objects not in step with the server; each is saved or removed on the remote session and
// the answer comes back through a TwUploadResultListener on the syncer's task group:
//     0             nothing to do;
//     1 (removal)   the server has no such object: it is removed locally (flags 16, deletion
//                   flags 1) so that its pending removal is cleared;
//     2             access denied: a TwFailedSyncUpload marker is left for the resolver;
//     other         sent again while the syncer runs, after 10 s growing towards 180 s.
//
// The syncer owns the listeners of unanswered requests. A listener deletes itself after its
// answer only when the syncer still tracked it; once stop has begun deleting them all, those
// still in the set are deleted there (and by the destructor for a syncer deleted without stop).
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <set>

#include "TwDatastoreObject.h"
#include "TwDatastoreResponseListener.h"
#include "TwQuery.h"
#include "TwVolumeSyncer.h"

class TwRecord;
class TwRecordChanges;

// The marker of an upload refused with "access denied": "obj_path" names the refused record.
// Client-local ("f" 12), so it never goes up itself. One marker per refused object, at its own
// dsid in the object's bucket (markerDsIdFor).
class TwFailedSyncUpload : public TwDatastoreObject {
public:
    TwFailedSyncUpload();
    explicit TwFailedSyncUpload(const TwPath& objPath);
    ~TwFailedSyncUpload() override;

    const TwPath& getObjPath() const { return m_objPath; }
    void setObjPath(const TwPath& path) { m_objPath = path; }
    void exchange(TwRecordExchange& ex) override;

    // The marker's dsid for a refused object: in the object's bucket, unique to the object.
    static TwDsId markerDsIdFor(const TwPath& objPath);

private:
    TwPath m_objPath{u'/'};
};

class TwUploadSyncer;

class TwUploadResultListener : public TwDatastoreResponseListener {
public:
    // Keeps a copy of the record sent, for a retry.
    TwUploadResultListener(TwUploadSyncer& syncer, const TwRecord& record, bool isUpdate);
    ~TwUploadResultListener() override;

    void handleSaveResponse(std::unique_ptr<TwRecord> record, int status) override;
    void handleRemoveResponse(std::unique_ptr<TwRecord> record, int status) override;

    const TwPath& getPath() const { return m_path; }

private:
    void answer(bool isDeletion, int status);

    TwUploadSyncer& m_syncer;
    TwPath m_path;
    std::unique_ptr<TwRecord> m_record;
};

class TwSyncUploadListener : public TwQueryListener {
public:
    using TwQueryListener::handleUpdate;
    using TwQueryListener::handleRemove;
    using TwQueryListener::handleFailTestSpec;
    TwSyncUploadListener(TwDatastoreSession* session, TwUploadSyncer& syncer);
    void handleUpdate(std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges> changes,
                      bool moreComing) override;
    void handleRemove(std::unique_ptr<TwRecord> record, bool moreComing) override;
    void handleUpdatesComplete() override;

private:
    TwUploadSyncer& m_syncer;
};

class TwUploadSyncer : public TwVolumeSyncer {
public:
    TwUploadSyncer(TwSyncSet& syncSet, uint32_t bucket);
    // Stops the task group, then detaches and deletes the listeners still pending.
    ~TwUploadSyncer() override;

    void stop(bool keepTaskGroup) override;
    void start() override;
    virtual void sendRecord(std::unique_ptr<TwRecord> record, bool isUpdate);

    // Acts on one answer; the record sent comes along for a retry.
    void handleResult(const TwPath& path, bool isDeletion, int status, const TwRecord* sent = nullptr);

    void addListener(TwUploadResultListener* listener);
    bool removeListener(TwUploadResultListener* listener);
    void deleteAllListeners();
    size_t getPendingListenerCount();

    // The delay of the next retry of a failed upload, in seconds.
    uint32_t getRetryDelay();
    // The due time of the last retry scheduled (zero when none was).
    TwTimeValue getLastRetryDueTime();

private:
    bool addListenerTracked(TwUploadResultListener* listener);
    void scheduleRetry(const TwRecord& record, bool isUpdate);
    void retry(const TwRecord& record, bool isUpdate);

    bool m_deletingAll = false;
    std::mutex m_deletionLock;
    std::set<TwUploadResultListener*> m_listeners;
    std::mutex m_listenerSetLock;
    uint32_t m_retryDelay = 10;
    TwTimeValue m_lastRetryDue;
    std::minstd_rand m_random;
};
