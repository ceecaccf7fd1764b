#pragma once
// The volume interface that sessions forward to: a store of datastore records, local (over a
// record database) or remote (over relay channels). It lives beside the local volume so that
// the local volume can implement it; sessions, the volume manager and the relay stand above.
//
// Blocking forms return a datastore status: 0 success, 1 not found or nothing done, 2 access
// denied, 3 a temporary system error (the only one callers retry), 4 a database failure the
// database reports as final, 6 bucket not writable. Forms with a listener return nothing and
// deliver their result and status to the TwDatastoreResponseListener (null: the result is
// dropped). Every operation takes the caller's token first. Any operation may raise a
// TwException.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "TwString.h"

class TwAuthToken;
class TwDatastoreCounter;
class TwDatastoreObject;
class TwDatastoreResponseListener;
class TwDsId;
class TwObjectType;
class TwPath;
class TwQuery;
class TwRecord;
class TwSearchQuery;
class TwSearchUserQuery;
class TwTestOp;

class TwVolume {
public:
    // One failed record of saveRecords: its dsid and status.
    using SaveFailures = std::vector<std::pair<TwString, int>>;

    TwVolume();
    virtual ~TwVolume();
    // Withdraws the listener's pending request from the volume, unless the volume has been
    // destroyed or is being destroyed (a listener may outlive the volume it was handed to).
    static void removeDsResponseListenerIfLive(TwVolume* volume, TwDatastoreResponseListener* listener);
    // The base only marks the volume closed.
    virtual void close();
    // True for a local volume, false for a remote one.
    virtual bool isLocal() = 0;
    virtual bool isPersistent() = 0;
    // 0 when no id is assigned.
    virtual uint64_t getVolumeId() = 0;
    // A new unique dsid in the bucket (which the volume may settle when it is not given).
    virtual int reserveDsId(const TwAuthToken& token, int32_t& bucket, TwDsId& out) = 0;
    // The record at the path; out is replaced (null unless the status is 0).
    virtual int getRecord(const TwAuthToken& token, const TwPath& path, std::unique_ptr<TwRecord>& out) = 0;
    virtual void getRecord(const TwAuthToken& token, const TwPath& path, TwDatastoreResponseListener* listener) = 0;
    virtual int removeRecord(const TwAuthToken& token, const TwPath& path, uint32_t flags, uint32_t deletionFlags) = 0;
    virtual void removeRecord(const TwAuthToken& token, const TwPath& path, TwDatastoreResponseListener* listener,
                              uint32_t flags, uint32_t deletionFlags) = 0;
    // Saves the record as the token's holder; on 0 the record is overwritten with the record as
    // saved.
    virtual int saveRecord(const TwAuthToken& token, TwRecord& record, uint32_t flags) = 0;
    // The caller's record is not changed; the saved record goes to the listener.
    virtual void saveRecord(const TwAuthToken& token, const TwRecord& record, TwDatastoreResponseListener* listener,
                            uint32_t flags) = 0;
    // Serial counters: creates the counter with initVal when missing, then adds incrAmnt; the
    // conditional form adds only while the value equals ifEqualVal.
    virtual int incrCounter(const TwAuthToken& token, const TwPath& path, uint64_t initVal, uint64_t incrAmnt,
                            std::unique_ptr<TwDatastoreCounter>& out) = 0;
    virtual void incrCounter(const TwAuthToken& token, const TwPath& path, uint64_t initVal, uint64_t incrAmnt,
                             TwDatastoreResponseListener* listener) = 0;
    virtual int incrCounterIfEqual(const TwAuthToken& token, const TwPath& path, uint64_t initVal,
                                   uint64_t ifEqualVal, uint64_t incrAmnt,
                                   std::unique_ptr<TwDatastoreCounter>& out) = 0;
    virtual void incrCounterIfEqual(const TwAuthToken& token, const TwPath& path, uint64_t initVal,
                                    uint64_t ifEqualVal, uint64_t incrAmnt, TwDatastoreResponseListener* listener) = 0;
    // Called by a listener's destructor for the volume it was handed to; the base does nothing.
    virtual void removeDsResponseListener(TwDatastoreResponseListener* listener);
    virtual int64_t getBucketChangeId(const TwAuthToken& token, int32_t bucket) = 0;
    virtual void getBucketChangeId(const TwAuthToken& token, int32_t bucket, TwDatastoreResponseListener* listener) = 0;
    // The first object at the path of the type that passes the test (owned by the call).
    virtual int getObjectWithTest(const TwAuthToken& token, const TwObjectType& type, std::unique_ptr<TwTestOp> test,
                                  const TwPath& path, std::unique_ptr<TwDatastoreObject>& out) = 0;
    // Saves records[start, start + count) of the bucket in one unit; the volume owns the vector,
    // not the records. The base sets the error text to "Not implemented" and returns 3.
    virtual int saveRecords(const TwAuthToken& token, int32_t bucket, std::vector<TwRecord*> records, size_t start,
                            size_t count, uint32_t flags, SaveFailures& failures, TwString& errorText);

    // Queries, as the token's holder. An execution delivers the matching records through the
    // query's notifications and ends with its updates-complete (or error) notification; an
    // opened query first delivers its current results and then the later changes until
    // closeQuery; stopQuery ends an asynchronous execution. The result count goes to count.
    virtual int getQueryResultCount(const TwAuthToken& token, TwQuery& query, int64_t& count) = 0;
    virtual int executeQuery(const TwAuthToken& token, TwQuery& query) = 0;
    virtual int executeQueryAsync(const TwAuthToken& token, TwQuery& query) = 0;
    virtual int openQuery(const TwAuthToken& token, TwQuery& query) = 0;
    virtual int closeQuery(const TwAuthToken& token, TwQuery& query) = 0;
    virtual int stopQuery(const TwAuthToken& token, TwQuery& query) = 0;
    // Searches: the volume reads the request, the work bucket, the token and the listener from
    // the search and answers through the listener (0: the search is on its way). The base runs
    // no search: it logs that the volume cannot and returns 3.
    virtual int executeFileFolderSearch(TwSearchQuery& query);
    virtual int executeUserSearch(TwSearchUserQuery& query);
    // 0 for a local volume, 1 for a remote one.
    virtual int getVolumeKind() = 0;

    bool isOpen() const { return m_bOpen; }
    void setAssignNewUsers(bool assign) { m_bAssignNewUsers = assign; }
    bool getAssignNewUsers() const { return m_bAssignNewUsers; }

protected:
    // Takes the volume out of the live volumes, so that listeners no longer reach it: a
    // derived volume calls it first in its destructor when removeDsResponseListener needs
    // what that destructor tears down.
    void retire();

    bool m_bOpen = false;
    // Configuration attribute "assign_new_users".
    bool m_bAssignNewUsers = true;
};
