#pragma once
// The relay server's request handlers, relay tasks and result listeners.
#include <functional>
#include <memory>
#include <vector>

#include "TwAuthToken.h"
#include "TwDatastoreResponseListener.h"
#include "TwPath.h"
#include "TwQuery.h"
#include "TwRecord.h"
#include "TwVolumeRelayServer.h"

class TwMessageChannelExistsStatusHolder;
class TwRemoteQueryResult;

namespace twrelay {

// The request handlers in registration order.
std::vector<std::unique_ptr<TwRequestHandler>> makeRequestHandlers(TwVolumeRelayServer* server);
// The handlers of the two search requests, appended last (they live with the searches).
void addSearchRequestHandlers(TwVolumeRelayServer* server, std::vector<std::unique_ptr<TwRequestHandler>>& handlers);

// The task of a request that passed the volume check, made for the channel's holder.
using MakeRelayTask =
    std::function<TwVolumeRelayTask*(const std::shared_ptr<TwMessageChannelExistsStatusHolder>& holder)>;
// On the receiving thread: while the server serves, submits the task for a request whose volume
// id passes, or schedules the validation failure for one that does not.
void submitAdmitted(TwVolumeRelayServer* server, uint32_t vid, const MakeRelayTask& makeTask);
// Whether the volume id passes; a failed check schedules the validation failure (under the
// caller's guard).
bool admitVolume(TwVolumeRelayServer* server, const std::shared_ptr<TwMessageChannelExistsStatusHolder>& holder,
                 uint32_t vid);

// Closes the channel of a peer that is not served (on the result task group).
class TwCloseChannelTask : public TwTask {
public:
    TwCloseChannelTask(TwVolumeRelayServer* server, std::shared_ptr<TwMessageChannelExistsStatusHolder> holder);
    void execute() override;

private:
    TwVolumeRelayServer* m_server;
    std::shared_ptr<TwMessageChannelExistsStatusHolder> m_holder;
};

// Strips the credentials of a user record before it leaves the server.
void stripCredentials(TwRecord* record);

// The one-shot listener of an object operation: answers the request under its name and
// deletes itself (with its session).
class TwDsRelayListener : public TwDatastoreResponseListener {
public:
    TwDsRelayListener(TwVolumeRelayServer* server, uint32_t requestId, const char16_t* replyName,
                      std::unique_ptr<TwDatastoreSession> session,
                      std::shared_ptr<TwMessageChannelExistsStatusHolder> holder);
    ~TwDsRelayListener() override;

    void handleGetResponse(std::unique_ptr<TwRecord> record, int status) override;
    void handleSaveResponse(std::unique_ptr<TwRecord> record, int status) override;
    void handleRemoveResponse(std::unique_ptr<TwRecord> record, int status) override;
    void handleIncrResponse(std::unique_ptr<TwDatastoreObject> counter, int status) override;
    void handleIncrCounterIfEqualResponse(std::unique_ptr<TwDatastoreObject> counter, int status) override;
    void handleBucketChidResponse(uint32_t bucket, int64_t changeId) override;

    void relay(std::unique_ptr<TwRecord> record, int status);
    TwDatastoreSession& getSession() { return *m_session; }

private:
    // Sends under the guard, or hands the result group's stop to the clean-up group; then
    // deletes the listener.
    void finish(const char16_t* type, TwObject* body);

    TwVolumeRelayServer* m_server;
    uint32_t m_requestId;
    const char16_t* m_replyName;  // a literal: every reply name is one
    std::unique_ptr<TwDatastoreSession> m_session;
    std::shared_ptr<TwMessageChannelExistsStatusHolder> m_holder;
};

// The listener of a proxy query: every callback becomes one "QueryResult" under the query id.
class TwProxyQueryListener : public TwQueryListener {
public:
    TwProxyQueryListener(uint32_t queryId, TwDatastoreSession* session, TwVolumeRelayServer* server,
                         std::shared_ptr<TwMessageChannelExistsStatusHolder> holder, bool execute);
    using TwQueryListener::handleFailTestSpec;
    using TwQueryListener::handleRemove;
    using TwQueryListener::handleUpdate;
    void handleUpdate(std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges> changes,
                      bool moreComing) override;
    void handleRemove(std::unique_ptr<TwRecord> record, bool moreComing) override;
    void handleAccessRevoked(const TwPath& path, int64_t changeId, bool moreComing) override;
    void handleFailTestSpec(std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges> changes) override;
    void handleAclUpdate() override;
    void handleUpdatesComplete() override;
    void handleReopening() override;
    void handleError() override;

private:
    void relayResult(TwRemoteQueryResult& result, bool closeAfter);

    uint32_t m_queryId;
    bool m_bExec;
    TwVolumeRelayServer* m_server;
    uint32_t m_instanceNumber;
    std::shared_ptr<TwMessageChannelExistsStatusHolder> m_holder;
};

}  // namespace twrelay
