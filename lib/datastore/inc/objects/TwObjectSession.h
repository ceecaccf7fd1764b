#pragma once
// What the record types need of the datastore session: one object fetched or saved through the
// volume that holds its path, blocking or answered later through a response listener (on the
// listener's own task group). Statuses: 0 success, 1 no such object, any other a failure (3 a
// temporary system error).
#include <cstdint>
#include <memory>

class TwDatastoreObject;
class TwDatastoreResponseListener;
class TwPath;

class TwObjectSession {
public:
    virtual ~TwObjectSession() = default;
    // On 0 the object of the stored record's type replaces the caller's; otherwise the caller's
    // is left alone.
    virtual int getObject(const TwPath& path, std::unique_ptr<TwDatastoreObject>& out) = 0;
    // The listener's get response receives the status and, on 0, the record.
    virtual void getRecordAsync(const TwPath& path, TwDatastoreResponseListener* listener) = 0;
    // Saves the object's refreshed backing record; on 0 the object holds the record as saved.
    virtual int saveObject(TwDatastoreObject& object, uint32_t flags) = 0;
    // Saves a copy of the object's refreshed backing record; the listener's save response
    // receives the status and the record as saved.
    virtual void saveRecordAsync(TwDatastoreObject& object, TwDatastoreResponseListener* listener,
                                 uint32_t flags) = 0;
};
