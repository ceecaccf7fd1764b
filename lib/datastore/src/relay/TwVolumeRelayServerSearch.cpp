// The relay server's searches: the two search request records, their handlers and tasks, and
// the listeners that carry a search's result back to the peer. The only file of the relay that
// reaches up to the search objects.
//
// A search task runs on the search pool under the channel's guard, so that the channel's
// teardown waits for a running search. It waits a bounded time for the result: the proxy
// listener and the failure path both claim the one reply a search gets, so a result that
// arrives after the time-out is dropped instead of following the failure reply.
#include <atomic>

#include "TwDatastoreSession.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwMessageChannelExistsStatusHolder.h"
#include "TwMessageHandler.h"
#include "TwRecordExchange.h"
#include "TwRelayMessages.h"
#include "TwSearchQuery.h"
#include "TwSearchQueryData.h"
#include "TwSearchResult.h"
#include "TwSearchResultListener.h"
#include "TwSearchUserQuery.h"
#include "TwTaskGroup.h"
#include "TwVolumeRelayServer.h"
#include "TwVolumeRelayTasks.h"
#include "TwVolumeServerThreadPool.h"

TW_LOG_CATEGORY(s_log, "datastore.volumerelayserver");

namespace {
const TwObjectFactoryT<TwSearchQueryMsg> s_searchMsg(typeid(TwSearchQueryMsg), u"TwSearchQueryMsg", u"TwObject");
const TwObjectFactoryT<TwUserSearchQueryMsg> s_userSearchMsg(typeid(TwUserSearchQueryMsg), u"TwUserSearchQueryMsg",
                                                             u"TwObject");
const uint8_t kFlags = 128;

// The longest a relayed search waits for its result.
constexpr int64_t kSearchTimeoutMs = 60000;

const char16_t kServerError[] = u"Server error.";

using Holder = std::shared_ptr<TwMessageChannelExistsStatusHolder>;

// The search result relays: on the channel's result task group, under the guard.
void relayFileFolderResult(TwVolumeRelayServer* server, uint32_t requestId, std::unique_ptr<TwSearchResult>& result,
                           const Holder& holder) {
    auto guard = holder->lockIfExists();
    if (guard)
        server->relayFileFolderSearchResult(requestId, std::move(result));
}

void relayUserResult(TwVolumeRelayServer* server, uint32_t requestId, std::unique_ptr<TwSearchUserResult>& result,
                     const Holder& holder) {
    auto guard = holder->lockIfExists();
    if (guard)
        server->relayUserSearchResult(requestId, std::move(result));
}

// What both proxy listeners keep: the request, the server, its holder, and whether the
// search's one reply has been claimed.
template <class Result>
class ProxySearch {
public:
    using Relay = void (*)(TwVolumeRelayServer*, uint32_t, std::unique_ptr<Result>&, const Holder&);
    ProxySearch(uint32_t id, TwVolumeRelayServer* s, Holder h, Relay relay)
        : m_requestId(id), m_server(s), m_holder(std::move(h)), m_relay(relay) {}
    // True for the first caller only.
    bool claim() { return !m_claimed.exchange(true); }
    // The listener's result: relayed on the result task group unless the reply was claimed.
    void handle(std::unique_ptr<Result> result) {
        if (!claim()) {
            TW_LOG_DEBUG2(s_log, "search result after the search's reply dropped. id:" << m_requestId);
            return;
        }
        m_holder->getTaskGroup()->execute(m_relay, m_server, m_requestId, std::move(result), m_holder);
    }

private:
    uint32_t m_requestId;
    TwVolumeRelayServer* m_server;
    Holder m_holder;
    Relay m_relay;
    std::atomic<bool> m_claimed{false};
};

class TwProxyFileFolderSearchResultListener : public TwSearchResultListener {
public:
    TwProxyFileFolderSearchResultListener(uint32_t requestId, TwVolumeRelayServer* server, const Holder& holder)
        : TwSearchResultListener(holder->getTaskGroup().get(), false, false),
          m_proxy(requestId, server, holder, &relayFileFolderResult) {}
    void handleSearchResult(std::unique_ptr<TwSearchResult> result) override { m_proxy.handle(std::move(result)); }
    bool claim() { return m_proxy.claim(); }

private:
    ProxySearch<TwSearchResult> m_proxy;
};

class TwProxyUserSearchResultListener : public TwSearchUserResultListener {
public:
    TwProxyUserSearchResultListener(uint32_t requestId, TwVolumeRelayServer* server, const Holder& holder)
        : TwSearchUserResultListener(holder->getTaskGroup().get(), false, false),
          m_proxy(requestId, server, holder, &relayUserResult) {}
    void handleUserSearchResult(std::unique_ptr<TwSearchUserResult> result) override {
        m_proxy.handle(std::move(result));
    }
    bool claim() { return m_proxy.claim(); }

private:
    ProxySearch<TwSearchUserResult> m_proxy;
};

// ----- tasks

class TwVRSFileFolderSearchQueryTask : public TwVolumeRelayTask {
public:
    TwVRSFileFolderSearchQueryTask(TwVolumeRelayServer* server, Holder holder, const TwSearchQueryData& data,
                                   uint32_t msgId, const TwAuthToken& token)
        : TwVolumeRelayTask(data.getWorkBucket(token), std::move(holder), true,
                            TwVolumeServerSearchThreadPool::instance()),
          m_server(server), m_data(data), m_msgId(msgId), m_token(token) {}
    void execute() override {
        auto guard = m_holder->lockIfExists();
        if (!guard)
            return;
        m_server->executeFileFolderSearchQuery(m_data, m_msgId, m_token, m_holder);
        notifyDone();
    }

private:
    TwVolumeRelayServer* m_server;
    TwSearchQueryData m_data;
    uint32_t m_msgId;
    TwAuthToken m_token;
};

class TwVRSUserSearchQueryTask : public TwVolumeRelayTask {
public:
    TwVRSUserSearchQueryTask(TwVolumeRelayServer* server, Holder holder, const TwSearchQueryData& data,
                             uint32_t requestedVid, uint32_t msgId, const TwAuthToken& token)
        : TwVolumeRelayTask(data.getWorkBucket(token), std::move(holder), true,
                            TwVolumeServerSearchThreadPool::instance()),
          m_server(server), m_data(data), m_requestedVid(requestedVid), m_msgId(msgId), m_token(token) {}
    void execute() override {
        auto guard = m_holder->lockIfExists();
        if (!guard)
            return;
        m_server->executeUserSearchQuery(m_data, m_requestedVid, m_msgId, m_token, m_holder);
        notifyDone();
    }

private:
    TwVolumeRelayServer* m_server;
    TwSearchQueryData m_data;
    uint32_t m_requestedVid;
    uint32_t m_msgId;
    TwAuthToken m_token;
};

// ----- handlers

class TwFileFolderSearchQueryRequestHdlr : public TwRequestHandlerT<TwVolumeRelayServer, TwSearchQueryMsg> {
public:
    explicit TwFileFolderSearchQueryRequestHdlr(TwVolumeRelayServer* server)
        : TwRequestHandlerT(u"SearchQuery", server) {}
    void handle(const TwMessageHeader& header, std::unique_ptr<TwSearchQueryMsg> msg, TwConnection*) override {
        TW_LOG_DEBUG3(s_log, "TwFileFolderSearchQueryRequestHdlr::recv");
        twrelay::submitAdmitted(getChannel(), msg->m_vid, [&](const Holder& holder) {
            TW_LOG_DEBUG3(s_log, "TwFileFolderSearchQueryRequestHdlr::recv adding task");
            return new TwVRSFileFolderSearchQueryTask(getChannel(), holder, msg->getQueryData(), header.getMsgID(),
                                                      msg->m_authToken);
        });
    }
};

class TwUserSearchQueryRequestHdlr : public TwRequestHandlerT<TwVolumeRelayServer, TwUserSearchQueryMsg> {
public:
    explicit TwUserSearchQueryRequestHdlr(TwVolumeRelayServer* server)
        : TwRequestHandlerT(u"UserSearchQuery", server) {}
    void handle(const TwMessageHeader& header, std::unique_ptr<TwUserSearchQueryMsg> msg, TwConnection*) override {
        TW_LOG_DEBUG3(s_log, "TwUserSearchQueryRequestHdlr::recv");
        twrelay::submitAdmitted(getChannel(), msg->m_vid, [&](const Holder& holder) {
            TW_LOG_DEBUG3(s_log, "TwUserSearchQueryRequestHdlr::recv adding task");
            return new TwVRSUserSearchQueryTask(getChannel(), holder, msg->getQueryData(), msg->m_vid,
                                                header.getMsgID(), msg->m_authToken);
        });
    }
};

}  // namespace

// ----- the request records

TwRelaySearchRequest::TwRelaySearchRequest() : m_queryData(std::make_unique<TwSearchQueryData>()) {}

TwRelaySearchRequest::TwRelaySearchRequest(const TwSearchQueryData& data, const TwAuthToken& token, uint32_t vid)
    : m_queryData(std::make_unique<TwSearchQueryData>(data)), m_authToken(token), m_vid(vid) {}

TwRelaySearchRequest::~TwRelaySearchRequest() = default;

void TwRelaySearchRequest::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("querydata", *m_queryData, kFlags);
    ex.exchange("authtok", m_authToken, kFlags);
    ex.exchangeWithDefault("vid", m_vid, uint32_t(0), kFlags);
}

namespace twrelay {
void addSearchRequestHandlers(TwVolumeRelayServer* server, std::vector<std::unique_ptr<TwRequestHandler>>& handlers) {
    handlers.push_back(std::make_unique<TwFileFolderSearchQueryRequestHdlr>(server));
    handlers.push_back(std::make_unique<TwUserSearchQueryRequestHdlr>(server));
}
}  // namespace twrelay

// ----- the searches

namespace {
// Runs the search and answers it once: the listener's result, or the failure reply.
template <class Listener, class Result, class Run, class Relay>
void runRelayedSearch(const char* what, int32_t id, Listener& listener, Run run, Relay relay) {
    bool issued = false;
    try {
        issued = run();
    } catch (const TwException& e) {
        TW_LOG_ERROR(s_log, what << " refused: " << e.getMessage() << " id:" << id);
    }
    if (issued) {
        TW_LOG_DEBUG3(s_log, what << " was successfully issued. id:" << id);
        return;
    }
    if (listener.claim()) {
        auto failure = std::make_unique<Result>(id);
        failure->setError(kServerError);
        relay(std::move(failure));
    }
    TW_LOG_ERROR(s_log, what << " was unsuccessful. id:" << id);
}
}  // namespace

void TwVolumeRelayServer::executeFileFolderSearchQuery(const TwSearchQueryData& data, uint32_t messageId,
                                                       const TwAuthToken& token, const Holder& holder) {
    TW_LOG_DEBUG3(s_log, "executeFileFolderSearchQuery. id:" << data.id);
    std::unique_ptr<TwDatastoreSession> session = makeRequestSession(token);
    if (data.workBucket != TwSearchQueryData::NO_BUCKET)
        session->setBucketId(static_cast<int32_t>(data.workBucket));
    auto listener = std::make_shared<TwProxyFileFolderSearchResultListener>(messageId, this, holder);
    runRelayedSearch<TwProxyFileFolderSearchResultListener, TwSearchResult>(
        "search query", data.id, *listener,
        [&] {
            TwSearchQuery query(session.get(), listener, data);
            return query.search(kSearchTimeoutMs);
        },
        [&](std::unique_ptr<TwSearchResult> failure) { relayFileFolderSearchResult(messageId, std::move(failure)); });
}

void TwVolumeRelayServer::executeUserSearchQuery(const TwSearchQueryData& data, uint32_t requestedVid,
                                                 uint32_t messageId, const TwAuthToken& token, const Holder& holder) {
    TW_LOG_DEBUG3(s_log, "executeUserSearchQuery. id:" << data.id);
    std::unique_ptr<TwDatastoreSession> session = makeRequestSession(token);
    if (data.workBucket != TwSearchQueryData::NO_BUCKET)
        session->setBucketId(static_cast<int32_t>(data.workBucket));
    auto listener = std::make_shared<TwProxyUserSearchResultListener>(messageId, this, holder);
    runRelayedSearch<TwProxyUserSearchResultListener, TwSearchUserResult>(
        "user search query", data.id, *listener,
        [&] {
            TwSearchUserQuery query(session.get(), static_cast<int32_t>(requestedVid), listener, data);
            return query.search(kSearchTimeoutMs);
        },
        [&](std::unique_ptr<TwSearchUserResult> failure) { relayUserSearchResult(messageId, std::move(failure)); });
}

void TwVolumeRelayServer::relayFileFolderSearchResult(uint32_t requestId, std::unique_ptr<TwSearchResult> result) {
    TW_LOG_DEBUG3(s_log, "RELAYING FILE/FOLDER SEARCH RESULT to listener. ID:" << requestId);
    sendReply(u"SearchResult", requestId, *result);
}

void TwVolumeRelayServer::relayUserSearchResult(uint32_t requestId, std::unique_ptr<TwSearchUserResult> result) {
    TW_LOG_DEBUG3(s_log, "RELAYING USER SEARCH RESULT to listener. ID:" << requestId);
    sendReply(u"UserSearchResult", requestId, *result);
}
