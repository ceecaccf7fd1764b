#pragma once
// The two syncers a sync set starts once its metadata is in step both ways (source: the local
// session, target: the remote session).
//
// TwFileSyncer watches the file groups under its path that are in step (or deleted) and have a
// server version whose download was requested and that is not here yet; such a group goes to
// the sync manager's download handling, and a group that leaves the results has its download
// cancelled.
//
// TwFailedSyncResolver works off the TwFailedSyncUpload markers: the server's copy replaces the
// local record (or, when the server has none or refuses access, the local record is purged),
// then the marker is purged. The server always wins.
#include <cstdint>
#include <memory>

#include "TwQuery.h"
#include "TwVolumeSyncer.h"

class TwDatastoreObject;
class TwFailedSyncUpload;
class TwFileGroup;
class TwRecordChanges;

class TwFileSyncer : public TwVolumeSyncer {
public:
    TwFileSyncer(TwSyncSet& syncSet, uint32_t bucket);
    void start() override;
    // Hands the group to the download handling when its first qualifying version is on the
    // server; otherwise deletes it.
    void handleFileGroup(std::unique_ptr<TwFileGroup> group);
};

class TwFileSyncerListener : public TwQueryListener {
public:
    using TwQueryListener::handleUpdate;
    using TwQueryListener::handleRemove;
    using TwQueryListener::handleFailTestSpec;
    TwFileSyncerListener(TwDatastoreSession* session, TwFileSyncer& syncer);
    void handleUpdate(std::unique_ptr<TwDatastoreObject> object, std::unique_ptr<TwRecordChanges> changes,
                      bool moreComing) override;
    void handleRemove(std::unique_ptr<TwDatastoreObject> object, bool moreComing) override;
    void handleFailTestSpec(std::unique_ptr<TwDatastoreObject> object,
                            std::unique_ptr<TwRecordChanges> changes) override;

private:
    TwFileSyncer& m_syncer;
};

class TwFailedSyncResolver : public TwVolumeSyncer {
public:
    TwFailedSyncResolver(TwSyncSet& syncSet, uint32_t bucket);
    void start() override;
    void resolve(std::unique_ptr<TwFailedSyncUpload> marker);
};

class TwSyncResolverListener : public TwQueryListener {
public:
    using TwQueryListener::handleUpdate;
    using TwQueryListener::handleRemove;
    using TwQueryListener::handleFailTestSpec;
    TwSyncResolverListener(TwDatastoreSession* session, TwFailedSyncResolver& resolver);
    void handleUpdate(std::unique_ptr<TwDatastoreObject> object, std::unique_ptr<TwRecordChanges> changes,
                      bool moreComing) override;

private:
    TwFailedSyncResolver& m_resolver;
};
