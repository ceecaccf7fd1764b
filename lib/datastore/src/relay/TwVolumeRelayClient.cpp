#include "TwVolumeRelayClient.h"

#include <atomic>
#include <ostream>
#include <utility>
#include <vector>

#include "TwConfigElement.h"
#include "TwCountdown.h"
#include "TwDatastoreObject.h"
#include "TwDatastoreResponseListener.h"
#include "TwLog.h"
#include "TwMessage.h"
#include "TwMessageHandler.h"
#include "TwQuery.h"
#include "TwRecord.h"
#include "TwRelayMessages.h"
#include "TwRelayQueryHandlers.h"
#include "TwRemoteVolume.h"

TW_LOG_CATEGORY(s_log, "datastore.volumerelayclient");
TW_LOG_CATEGORY(s_logGet, "datastore.volumerelayclient.getobj");
TW_LOG_CATEGORY(s_logSave, "datastore.volumerelayclient.saveobj");
TW_LOG_CATEGORY(s_logRemove, "datastore.volumerelayclient.removeobj");
TW_LOG_CATEGORY(s_logIncr, "datastore.volumerelayclient.incrcounter");
TW_LOG_CATEGORY(s_logIncrIfEqual, "datastore.volumerelayclient.incrcounterifequal");
TW_LOG_CATEGORY(s_logBucketChid, "datastore.volumerelayclient.bucketChid");
TW_LOG_CATEGORY(s_logParser, "framework.messageparser");

namespace {

using Guard = std::lock_guard<std::mutex>;

// ----- the datastore object handlers

// What a datastore handler answers and how.
enum class DsKind { GET, SAVE, REMOVE, INCR, INCR_IF_EQUAL };

TwLogCategory* categoryOf(DsKind kind) {
    switch (kind) {
        case DsKind::GET:
            return s_logGet;
        case DsKind::SAVE:
            return s_logSave;
        case DsKind::REMOVE:
            return s_logRemove;
        case DsKind::INCR:
            return s_logIncr;
        case DsKind::INCR_IF_EQUAL:
            return s_logIncrIfEqual;
    }
    return s_log;
}

// Posts one answer of the kind to the listener (null: nobody is told).
void answer(TwDatastoreResponseListener* listener, DsKind kind, std::unique_ptr<TwRecord> record, int status) {
    if (!listener)
        return;
    switch (kind) {
        case DsKind::GET:
            listener->postGetResponse(std::move(record), status);
            break;
        case DsKind::SAVE:
            listener->postSaveResponse(std::move(record), status);
            break;
        case DsKind::REMOVE:
            listener->postRemoveResponse(std::move(record), status);
            break;
        case DsKind::INCR:
            listener->postIncrResponse(record ? TwDatastoreObject::createFromOwnedRecord(std::move(record)) : nullptr,
                                       status);
            break;
        case DsKind::INCR_IF_EQUAL:
            listener->postIncrCounterIfEqualResponse(
                record ? TwDatastoreObject::createFromOwnedRecord(std::move(record)) : nullptr, status);
            break;
    }
}

const char16_t* requestName(DsKind kind) {
    switch (kind) {
        case DsKind::GET:
            return u"GetObject";
        case DsKind::SAVE:
            return u"SaveObject";
        case DsKind::REMOVE:
            return u"RemoveObject";
        case DsKind::INCR:
            return u"IncrCounter";
        case DsKind::INCR_IF_EQUAL:
            return u"IncrCounterIfEqual";
    }
    return u"";
}

class TwDsObjectResponseHdlr : public TwResponseHandlerT<TwVolumeRelayClient, TwDatastoreMsg> {
public:
    TwDsObjectResponseHdlr(TwVolumeRelayClient* client, DsKind kind, TwDatastoreResponseListener* listener)
        : TwResponseHandlerT(requestName(kind), client), m_kind(kind), m_listener(listener) {}

    void handle(const TwMessageHeader&, std::unique_ptr<TwDatastoreMsg> reply, TwConnection*) override {
        TwFunctionTracer trace(categoryOf(m_kind), "recv");
        // Out of the channel's table before the answer: once answered, a caller that waited
        // may be gone, and a closing channel must not find the handler and answer it again.
        // The dispatch holds the handler until this call returns.
        getChannel()->removeResponseHandler(getMsgId());
        if (claimAnswer())
            answer(m_listener, m_kind, reply->takeRecord(), static_cast<int>(reply->m_status));
    }
    void handleChannelError(int) override {
        TwFunctionTracer trace(categoryOf(m_kind), "handleChannelError");
        if (claimAnswer())
            answer(m_listener, m_kind, nullptr, 3);
    }
    void notifyChannelClosing() override {
        TwFunctionTracer trace(categoryOf(m_kind), "notifyChannelClosing");
        if (claimAnswer())
            answer(m_listener, m_kind, nullptr, 3);
    }

private:
    // The reply, a channel error and the closing race for the one answer.
    bool claimAnswer() { return !m_bAnswered.exchange(true); }

    DsKind m_kind;
    TwDatastoreResponseListener* m_listener;
    std::atomic<bool> m_bAnswered{false};
};

class TwBucketChidAsyncResultHdlr : public TwResponseHandlerT<TwVolumeRelayClient, TwBucketChidMsg> {
public:
    TwBucketChidAsyncResultHdlr(TwVolumeRelayClient* client, TwDatastoreResponseListener* listener, int32_t bucket)
        : TwResponseHandlerT(u"BucketChid", client), m_listener(listener), m_bucket(bucket) {}

    void handle(const TwMessageHeader&, std::unique_ptr<TwBucketChidMsg> reply, TwConnection*) override {
        TwFunctionTracer trace(s_logBucketChid, "recv");
        // As for the object requests: out of the table first, then the one answer.
        getChannel()->removeResponseHandler(getMsgId());
        if (m_listener && !m_bAnswered.exchange(true))
            m_listener->postBucketChidResponse(reply->getBucket(), reply->getChid());
    }
    void handleChannelError(int) override {
        TwFunctionTracer trace(s_logBucketChid, "handleChannelError");
        fail();
    }
    void notifyChannelClosing() override { fail(); }
    void fail() {
        if (m_listener && !m_bAnswered.exchange(true))
            m_listener->postBucketChidResponse(static_cast<uint32_t>(m_bucket), 0);
    }

private:
    TwDatastoreResponseListener* m_listener;
    int32_t m_bucket;
    std::atomic<bool> m_bAnswered{false};
};

// The slot of a blocked caller; shared, because the channel may delete the handler while the
// caller still waits, and the caller may give up while the handler lives on.
struct BlockedCall {
    std::mutex lock;
    TwCountdown latch{1};
    int64_t result = 0;
    int32_t status = 0;
    int32_t count = -1;
    // Counts the latch down once; false when it was down already.
    bool finish() {
        if (latch.getCount() <= 0)
            return false;
        latch.countDown();
        return true;
    }
};

class TwBucketChidResultHdlr : public TwResponseHandlerT<TwVolumeRelayClient, TwBucketChidMsg> {
public:
    TwBucketChidResultHdlr(TwVolumeRelayClient* client, std::shared_ptr<BlockedCall> call)
        : TwResponseHandlerT(u"BucketChid", client), m_call(std::move(call)) {}

    void handle(const TwMessageHeader&, std::unique_ptr<TwBucketChidMsg> reply, TwConnection*) override {
        Guard g(m_call->lock);
        if (m_call->latch.getCount() > 0) {
            m_call->result = reply->getChid();
            m_call->finish();
        }
    }
    void handleChannelError(int error) override {
        TW_LOG_ERROR(s_log, "TwBucketChidResultHdlr::recv () - received channel error " << error);
        Guard g(m_call->lock);
        m_call->finish();
    }
    void notifyChannelClosing() override {
        Guard g(m_call->lock);
        m_call->finish();
    }

private:
    std::shared_ptr<BlockedCall> m_call;
};

// ----- the query handlers

class TwExecQueryResponseHdlr : public TwQueryResponseHdlr {
public:
    TwExecQueryResponseHdlr(TwVolumeRelayClient* client, TwQuery* query, std::shared_ptr<BlockedCall> call)
        : TwQueryResponseHdlr(client, query), m_call(std::move(call)) {}

    // Under the call's lock: a caller that gives up waits for a dispatch in progress, and
    // nothing reaches its query afterwards.
    void handle(const TwMessageHeader&, std::unique_ptr<TwRemoteQueryResult> result, TwConnection*) override {
        Guard g(m_call->lock);
        if (m_call->latch.getCount() <= 0)
            return;
        const int32_t type = result->getType();
        dispatchResult(*result);
        if (type == TwRemoteQueryResult::UPDATES_COMPLETE || type == TwRemoteQueryResult::ERROR)
            m_call->finish();
    }
    void handleChannelError(int) override {
        TwFunctionTracer trace(s_log, "handleChannelError");
        fail();
    }
    void notifyChannelClosing() override { fail(); }

private:
    void fail() {
        Guard g(m_call->lock);
        if (m_call->latch.getCount() <= 0)
            return;
        m_query->notifyError();
        m_call->finish();
    }
    std::shared_ptr<BlockedCall> m_call;
};

class TwExecQueryAsyncResponseHdlr : public TwQueryResponseHdlr {
public:
    using TwQueryResponseHdlr::TwQueryResponseHdlr;

    void handle(const TwMessageHeader&, std::unique_ptr<TwRemoteQueryResult> result, TwConnection*) override {
        const int32_t type = result->getType();
        dispatchResult(*result);
        if (type == TwRemoteQueryResult::UPDATES_COMPLETE)
            getChannel()->removeResponseHandler(getMsgId());
    }
    void handleChannelError(int) override {
        TwFunctionTracer trace(s_log, "handleChannelError");
        m_query->notifyError();
    }
    void notifyChannelClosing() override {
        TW_LOG_INFO(s_log, "TwExecQueryAsyncResponseHdlr::notifyChannelClosing.");
        m_query->notifyError();
    }
};

class TwQueryResultCountHdlr : public TwQueryResponseHdlr {
public:
    TwQueryResultCountHdlr(TwVolumeRelayClient* client, TwQuery* query, std::shared_ptr<BlockedCall> call)
        : TwQueryResponseHdlr(client, query, u"QueryResultCount"), m_call(std::move(call)) {}

    void handle(const TwMessageHeader&, std::unique_ptr<TwRemoteQueryResult> result, TwConnection*) override {
        Guard g(m_call->lock);
        if (m_call->latch.getCount() > 0) {
            m_call->status = static_cast<int32_t>(result->getStatus());
            m_call->count = static_cast<int32_t>(result->getCount());
            m_call->finish();
        }
    }
    void handleChannelError(int) override { fail(); }
    void notifyChannelClosing() override { fail(); }

private:
    void fail() {
        Guard g(m_call->lock);
        if (m_call->latch.getCount() > 0) {
            m_call->status = 3;
            m_call->finish();
        }
    }
    std::shared_ptr<BlockedCall> m_call;
};

// ----- the server's requests

class TwDevSchemaRequestHdlr : public TwRequestHandlerT<TwVolumeRelayClient, TwSchemaMsg> {
public:
    explicit TwDevSchemaRequestHdlr(TwVolumeRelayClient* client) : TwRequestHandlerT(u"DevSchema", client) {}

    void handle(const TwMessageHeader&, std::unique_ptr<TwSchemaMsg> request, TwConnection*) override {
        TwFunctionTracer trace(s_log, "recv");
        const uint32_t version = request->getSchemaVersion();
        if (version == twrelay::kSchemaVersion)
            return;
        TW_LOG_ERROR(s_log, "remote volume schema " << version << " not compatible with app schema "
                                                    << twrelay::kSchemaVersion
                                                    << " - check that both client and server sources are up-to-date, "
                                                    << "all binaries are compiled, and re-start");
        getChannel()->failChannel(u"schema mismatch");
    }
};

class TwVolValidateRequestHdlr : public TwRequestHandlerT<TwVolumeRelayClient, TwVolValidateMessage> {
public:
    explicit TwVolValidateRequestHdlr(TwVolumeRelayClient* client) : TwRequestHandlerT(u"VolumeValidation", client) {}

    void handle(const TwMessageHeader&, std::unique_ptr<TwVolValidateMessage> request, TwConnection*) override {
        TwFunctionTracer trace(s_logParser, "TwVolValidateRequestHdlr::recv");
        TW_LOG_ERROR(s_log, "Attempt to connect to incorrect volume: looking for volume '"
                                << request->getReqVid() << "', actual connection to volume '" << request->getVid()
                                << "'. Closing the channel.");
        getChannel()->failChannel(u"incorrect volume");
    }
};

// A request message of the name with the body (saved into the message at once).
TwMessage* makeRequest(TwVolumeRelayClient& client, TwObject& body, const char16_t* name) {
    return new TwMessage(client, body, name, 0, 0, 0, u"");
}

uint32_t vidOf(TwRemoteVolume* volume) { return volume ? static_cast<uint32_t>(volume->getVolumeId()) : 0; }

}  // namespace


// ----- the query handlers that tests drive directly

TwQueryResponseHdlr::TwQueryResponseHdlr(TwVolumeRelayClient* client, TwQuery* query, const char16_t* name)
    : TwResponseHandlerT(name, client), m_query(query) {}

void TwQueryResponseHdlr::dispatchResult(TwRemoteQueryResult& result) {
    TW_LOG_DEBUG2(s_log, "invoking callback " << result.getType() << " chid " << result.getChid());
    switch (result.getType()) {
        case TwRemoteQueryResult::UPDATE:
            m_query->handleUpdate(result.takeRecord(), result.takeChanges(), result.getMoreComing());
            break;
        case TwRemoteQueryResult::REMOVE:
            m_query->handleRemove(result.takeRecord(), result.getMoreComing());
            break;
        case TwRemoteQueryResult::UPDATES_COMPLETE:
            m_query->updatesComplete();
            break;
        case TwRemoteQueryResult::ACCESS_REVOKED:
            m_query->handleAccessRevoked(result.getPath(), result.getChid(), result.getMoreComing());
            break;
        case TwRemoteQueryResult::ACL_UPDATE:
            m_query->handleAclUpdate();
            break;
        case TwRemoteQueryResult::REOPENING:
            m_query->notifyReopening();
            break;
        case TwRemoteQueryResult::ERROR:
            m_query->notifyError();
            break;
        case TwRemoteQueryResult::FAIL_TEST_SPEC:
            m_query->notifyFailTestSpec(result.takeRecord(), result.takeChanges());
            break;
        default:
            break;
    }
}


TwOpenQueryResponseHdlr::TwOpenQueryResponseHdlr(TwVolumeRelayClient* client, TwRelayOpenQuery* record)
    : TwQueryResponseHdlr(client, record->m_query), m_record(record) {
    m_record->addRef();
}

TwOpenQueryResponseHdlr::~TwOpenQueryResponseHdlr() {
    clearSavedResults();
    m_record->release();
}

void TwOpenQueryResponseHdlr::handle(const TwMessageHeader&, std::unique_ptr<TwRemoteQueryResult> result,
                                     TwConnection*) {
    TwFunctionTracer trace(s_log, "recv");
    if (filterResult(result))
        dispatchResult(*result);
}

void TwOpenQueryResponseHdlr::handleChannelError(int) {
    TwFunctionTracer trace(s_log, "handleChannelError");
    if (!isClosed())
        m_query->notifyError();
}

// The channel closes for good: the record stays in the map, but the query hears of it once.
void TwOpenQueryResponseHdlr::notifyChannelClosing() {
    if (!isClosed())
        m_query->notifyError();
}

bool TwOpenQueryResponseHdlr::filterResult(std::unique_ptr<TwRemoteQueryResult>& result) {
    std::unique_lock<std::mutex> g(m_record->m_lock);
    if (m_record->m_closed)
        return false;
    const bool restarting = m_record->m_executeCompleted && !m_record->m_restartDone;
    switch (result->getType()) {
        case TwRemoteQueryResult::UPDATE:
        case TwRemoteQueryResult::REMOVE:
        case TwRemoteQueryResult::ACCESS_REVOKED: {
            const int64_t chid = result->getChid();
            if (chid > m_record->m_lastChid)
                m_record->m_lastChid = chid;
            if (!restarting)
                return true;
            TW_LOG_DEBUG3(s_logParser, "restarting opened query, saving result with chid " << chid);
            Guard s(m_savedLock);
            // Equal change ids keep their arrival order.
            m_saved.emplace_hint(m_saved.upper_bound(chid), chid, std::move(result));
            return false;
        }
        case TwRemoteQueryResult::UPDATES_COMPLETE: {
            const bool wasCompleted = m_record->m_executeCompleted;
            m_record->m_restartDone = true;
            m_record->m_executeCompleted = true;
            if (!restarting)
                return !wasCompleted;
            std::multimap<int64_t, std::unique_ptr<TwRemoteQueryResult>> replay;
            {
                Guard s(m_savedLock);
                replay.swap(m_saved);
            }
            // The query is told without the record lock.
            g.unlock();
            for (auto& entry : replay) {
                TW_LOG_DEBUG3(s_logParser, "re-opened query, replaying result with chid " << entry.first);
                dispatchResult(*entry.second);
            }
            return false;
        }
        case TwRemoteQueryResult::ACL_UPDATE:
        case TwRemoteQueryResult::REOPENING:
        case TwRemoteQueryResult::ERROR:
        case TwRemoteQueryResult::FAIL_TEST_SPEC:
            return true;
        default:
            return false;
    }
}

void TwOpenQueryResponseHdlr::clearSavedResults() {
    std::multimap<int64_t, std::unique_ptr<TwRemoteQueryResult>> saved;
    Guard s(m_savedLock);
    saved.swap(m_saved);
}

size_t TwOpenQueryResponseHdlr::getSavedCount() {
    Guard s(m_savedLock);
    return m_saved.size();
}

bool TwOpenQueryResponseHdlr::isClosed() {
    Guard g(m_record->m_lock);
    return m_record->m_closed;
}

// ----- settings

TwVolumeRelayClientConfig* TwVolumeRelayClientConfig::instance() {
    static TwVolumeRelayClientConfig* config = new TwVolumeRelayClientConfig();
    return config;
}

TwVolumeRelayClientConfig::TwVolumeRelayClientConfig() : TwConfigListener(u"TwVolumeRelayClientConfig", true) {}

void TwVolumeRelayClientConfig::configure(TwConfigElement* root) {
    TwConfigElementPtr element;
    root->getChild(element, u"volume_relay_client", false);
    if (!element)
        return;
    const int32_t seconds = element->getInt(u"query_wait_secs", false, 300);
    setQueryWaitLimit(TwTimeValue(seconds > 0 ? seconds : 300, 0));
}

TwTimeValue TwVolumeRelayClientConfig::getQueryWaitLimit() const {
    Guard g(m_lock);
    return m_queryWaitLimit;
}

void TwVolumeRelayClientConfig::setQueryWaitLimit(const TwTimeValue& limit) {
    Guard g(m_lock);
    m_queryWaitLimit = limit;
}

// ----- the open-query record

TwRelayOpenQuery::TwRelayOpenQuery(TwQuery* query, const TwAuthToken& token)
    : m_query(query), m_token(token), m_minChid(query->getChidMin()) {}

void TwRelayOpenQuery::addRef() {
    Guard g(m_lock);
    ++m_refCount;
}

void TwRelayOpenQuery::release() {
    bool last;
    {
        Guard g(m_lock);
        last = --m_refCount == 0;
    }
    if (last)
        delete this;
}

// ----- the client

TwVolumeRelayClient::TwVolumeRelayClient(TwRemoteVolume* volume)
    : m_volume(volume),
      m_schemaHandler(std::make_unique<TwDevSchemaRequestHdlr>(this)),
      m_volValidateHandler(std::make_unique<TwVolValidateRequestHdlr>(this)) {
    m_name = u"TwVolumeRelayClient";
    registerRequestHandler(m_schemaHandler.get());
    registerRequestHandler(m_volValidateHandler.get());
}

TwVolumeRelayClient::~TwVolumeRelayClient() {
    // No notice of a connection may reach this client half destroyed.
    leaveLiveSet();
    // Pending handlers are told now, while what they answer still exists.
    closeChannel(nullptr, false);
    {
        Guard g(m_clientLock);
        for (auto& entry : m_openQueries)
            entry.second->release();
        m_openQueries.clear();
    }
    removeRequestHandler(m_schemaHandler.get());
    removeRequestHandler(m_volValidateHandler.get());
}

void TwVolumeRelayClient::notifyConnectionClose(TwConnection* connection) {
    TwFunctionTracer trace(s_log, "notifyConnectionClose");
    // The requests of every handler filed while the channel was open went out on the lost
    // connection; a server reached by another route will not answer them.
    std::set<int32_t> sent;
    {
        std::lock_guard<TwRecursiveMutex> state(m_stateLock);
        if (m_nState == CHANSTATE_OPEN && (!connection || connection == getConnection())) {
            std::lock_guard<TwRecursiveMutex> handlers(m_handlerLock);
            for (const auto& entry : m_responseHandlers)
                sent.insert(entry.first);
        }
    }
    if (!sent.empty()) {
        // The client lock is taken alone here: the reopen holds it while it sends.
        Guard g(m_clientLock);
        m_sentOnLostConnection.insert(sent.begin(), sent.end());
    }
    if (m_volume)
        m_volume->notifyChannelClosed(this);
    TwMessageChannel::notifyConnectionClose(connection);
}

void TwVolumeRelayClient::attachConnection(TwConnection* connection) {
    TwFunctionTracer trace(s_log, "open");
    if (getState() == CHANSTATE_CLOSED)
        return;
    std::set<int32_t> stale;
    {
        Guard g(m_clientLock);
        stale.swap(m_sentOnLostConnection);
    }
    // Handlers still filed for requests of the lost connection (the channel was retried by
    // another route, not reconnected by itself) end as a channel error.
    for (int32_t id : stale) {
        std::shared_ptr<TwResponseHandler> handler;
        {
            std::lock_guard<TwRecursiveMutex> handlers(m_handlerLock);
            auto it = m_responseHandlers.find(id);
            if (it == m_responseHandlers.end())
                continue;
            handler = it->second;
            m_responseHandlers.erase(it);
        }
        handler->handleChannelError(1);
    }
    if (m_volume)
        m_volume->notifyChannelAttached(this);
    TwMessageChannel::attachConnection(connection);

    Guard g(m_clientLock);
    if (!m_bAttachedOnce) {
        m_bAttachedOnce = true;
        return;
    }
    std::map<int32_t, TwRelayOpenQuery*> reopened;
    for (auto& entry : m_openQueries) {
        TwRelayOpenQuery* record = entry.second;
        int64_t minChid;
        {
            Guard r(record->m_lock);
            if (record->m_executeCompleted) {
                TW_LOG_DEBUG2(s_log, "reopening query that completed execute " << record->m_query->getName());
                if (record->m_lastChid + 1 > record->m_minChid)
                    record->m_minChid = record->m_lastChid + 1;
                TW_LOG_DEBUG2(s_log, "min chid will be " << record->m_minChid);
                record->m_restartDone = false;
            } else {
                TW_LOG_DEBUG2(s_log, "reopening query that did not complete execute " << record->m_query->getName());
            }
            minChid = record->m_minChid;
        }
        record->m_query->notifyReopening();
        const int32_t id = sendOpenQuery(record, minChid);
        reopened.emplace(id, record);
    }
    m_openQueries.swap(reopened);
}

// ----- object operations

namespace {
// Sends the request; a refused one deletes the handler and answers the listener as a failure.
template <class Fail>
int32_t sendOrFail(TwVolumeRelayClient& client, TwMessage* message, TwResponseHandler* handler, Fail fail) {
    const int id = client.sendRequest(message, handler, nullptr, true);
    if (id == 0) {
        delete handler;
        fail();
    }
    return id;
}

// Sends one datastore object request; the listener is given the request id once it is out.
void sendDsRequest(TwVolumeRelayClient& client, TwObject& body, DsKind kind, const TwAuthToken& token,
                   TwDatastoreResponseListener* listener) {
    const int id = sendOrFail(client, makeRequest(client, body, requestName(kind)),
                              new TwDsObjectResponseHdlr(&client, kind, listener),
                              [&] { answer(listener, kind, nullptr, 3); });
    if (id != 0 && listener)
        listener->setRequest(id, static_cast<uint32_t>(token.getRequestId()));
}
}  // namespace

void TwVolumeRelayClient::relayGet(const TwAuthToken& token, const TwPath& path,
                                   TwDatastoreResponseListener* listener) {
    TwFunctionTracer trace(s_log, "relayGet");
    TwPathMsg body(path, token, 0, 0, vidOf(m_volume));
    sendDsRequest(*this, body, DsKind::GET, token, listener);
}

void TwVolumeRelayClient::relaySave(const TwAuthToken& token, const TwRecord& record,
                                    TwDatastoreResponseListener* listener, uint32_t flags) {
    TwFunctionTracer trace(s_log, "relaySave");
    TwDatastoreMsg body(token, record, 0, flags, vidOf(m_volume));
    sendDsRequest(*this, body, DsKind::SAVE, token, listener);
}

void TwVolumeRelayClient::relayRemove(const TwAuthToken& token, const TwPath& path,
                                      TwDatastoreResponseListener* listener, uint32_t flags, uint32_t deletionFlags) {
    TwFunctionTracer trace(s_log, "relayRemove");
    TW_LOG_DEBUG2(s_log, "relayRemove " << path << " by " << token);
    TwPathMsg body(path, token, flags, deletionFlags, vidOf(m_volume));
    sendDsRequest(*this, body, DsKind::REMOVE, token, listener);
}

void TwVolumeRelayClient::relayIncr(const TwAuthToken& token, const TwPath& path, uint64_t initVal, uint64_t incrAmnt,
                                    TwDatastoreResponseListener* listener) {
    TwFunctionTracer trace(s_log, "relayIncr");
    TwCounterMsg body(path, token, initVal, incrAmnt, vidOf(m_volume));
    sendDsRequest(*this, body, DsKind::INCR, token, listener);
}

void TwVolumeRelayClient::relayIncrCounterIfEqual(const TwAuthToken& token, const TwPath& path, uint64_t initVal,
                                                  uint64_t ifEqualVal, uint64_t incrAmnt,
                                                  TwDatastoreResponseListener* listener) {
    TwFunctionTracer trace(s_log, "relayIncrCounterIfEqual");
    // The record carries no volume id.
    TwIncrCounterIfEqualMsg body(path, token, initVal, ifEqualVal, incrAmnt, 0);
    sendDsRequest(*this, body, DsKind::INCR_IF_EQUAL, token, listener);
}

void TwVolumeRelayClient::relayGetBucketChangedId(const TwAuthToken& token, int32_t bucket,
                                                  TwDatastoreResponseListener* listener) {
    TwFunctionTracer trace(s_log, "relayGetBucketChangedId");
    TwBucketChidMsg body(token, static_cast<uint32_t>(bucket), 0, vidOf(m_volume));
    const int id = sendOrFail(*this, makeRequest(*this, body, u"BucketChid"),
                              new TwBucketChidAsyncResultHdlr(this, listener, bucket), [&] {
                                  if (listener)
                                      listener->postBucketChidResponse(static_cast<uint32_t>(bucket), 0);
                              });
    if (id != 0 && listener)
        listener->setRequest(id, static_cast<uint32_t>(token.getRequestId()));
}

int64_t TwVolumeRelayClient::getBucketChangeId(const TwAuthToken& token, int32_t bucket) {
    TwFunctionTracer trace(s_log, "getBucketChangeId");
    TwBucketChidMsg body(token, static_cast<uint32_t>(bucket), 0, 0);
    auto call = std::make_shared<BlockedCall>();
    auto* handler = new TwBucketChidResultHdlr(this, call);
    const int id = sendRequest(makeRequest(*this, body, u"BucketChid"), handler, nullptr, true);
    if (id == 0) {
        delete handler;
        return 0;
    }
    if (!call->latch.timedWait(TwTimeValue::now() + bucketChidTimeout()))
        TW_LOG_INFO(s_log, "getBucketChangeId timed out. bucket id: " << bucket);
    removeResponseHandler(id);
    Guard g(call->lock);
    // A reply that comes after the time-out is not taken.
    call->latch.reset(0);
    return call->result;
}

// ----- queries

void TwVolumeRelayClient::relayQueryExecute(TwQuery& query, const TwAuthToken& token) {
    TW_LOG_DEBUG2(s_log, "Relaying query execute: " << query.getName());
    TwQueryMsg body(std::make_unique<TwQuery>(query), token, vidOf(m_volume));
    auto call = std::make_shared<BlockedCall>();
    auto* handler = new TwExecQueryResponseHdlr(this, &query, call);
    const int id = sendRequest(makeRequest(*this, body, u"ExecuteQuery"), handler, nullptr, true);
    if (id == 0) {
        delete handler;
        query.notifyError();
        return;
    }
    const bool answered = call->latch.timedWait(TwTimeValue::now() + getQueryWaitLimit());
    removeResponseHandler(id);
    if (!answered) {
        Guard g(call->lock);
        if (!call->finish())
            return;
        TW_LOG_ERROR(s_log, "query execute got no end within the wait limit: " << query.getName());
        query.notifyError();
    }
}

void TwVolumeRelayClient::relayQueryExecuteAsync(TwQuery& query, const TwAuthToken& token) {
    TW_LOG_DEBUG2(s_log, "Relaying asynchronous query execute: " << query.getName());
    TwQueryMsg body(std::make_unique<TwQuery>(query), token, vidOf(m_volume));
    auto* handler = new TwExecQueryAsyncResponseHdlr(this, &query);
    const int id = sendRequest(makeRequest(*this, body, u"ExecuteQuery"), handler, nullptr, true);
    query.setId(id);
    if (id == 0) {
        delete handler;
        query.notifyError();
    }
}

int TwVolumeRelayClient::relayQueryResultCount(TwQuery& query, const TwAuthToken& token, int32_t& count) {
    count = -1;
    TwQueryMsg body(std::make_unique<TwQuery>(query), token, 0);
    auto call = std::make_shared<BlockedCall>();
    auto* handler = new TwQueryResultCountHdlr(this, &query, call);
    const int id = sendRequest(makeRequest(*this, body, u"QueryResultCount"), handler, nullptr, true);
    if (id == 0) {
        delete handler;
        return 3;
    }
    const bool answered = call->latch.timedWait(TwTimeValue::now() + getQueryWaitLimit());
    removeResponseHandler(id);
    Guard g(call->lock);
    if (!answered && call->finish()) {
        TW_LOG_ERROR(s_log, "result count got no answer within the wait limit: " << query.getName());
        return 3;
    }
    count = call->count;
    return call->status;
}

void TwVolumeRelayClient::relayQueryOpen(TwQuery& query, const TwAuthToken& token) {
    TwFunctionTracer trace(s_log, "relayQueryOpen");
    TW_LOG_DEBUG2(s_log, "Relay query open: " << query.getName());
    auto* record = new TwRelayOpenQuery(&query, token);
    int32_t id;
    try {
        id = sendOpenQuery(record, 0);
    } catch (...) {
        record->release();
        throw;
    }
    if (id == 0) {
        // Refused (the channel is closed for good): nothing is kept, and the query hears of it.
        record->release();
        query.notifyError();
        return;
    }
    Guard g(m_clientLock);
    m_openQueries.emplace(id, record);
}

int32_t TwVolumeRelayClient::sendOpenQuery(TwRelayOpenQuery* record, int64_t chidFloor) {
    TwMessage* message;
    TwOpenQueryResponseHdlr* handler;
    {
        Guard r(record->m_lock);
        auto copy = std::make_unique<TwQuery>(*record->m_query);
        if (chidFloor != 0)
            copy->setChidMin(chidFloor, false);
        TwQueryMsg body(std::move(copy), record->m_token, 0);
        message = makeRequest(*this, body, u"OpenQuery");
    }
    handler = new TwOpenQueryResponseHdlr(this, record);
    record->addRef();
    int id;
    try {
        id = sendRequest(message, handler, nullptr, true);
    } catch (...) {
        record->release();
        throw;
    }
    if (id == 0)
        delete handler;
    {
        Guard r(record->m_lock);
        if (!record->m_closed && id != 0)
            record->m_query->setId(id);
    }
    record->release();
    return id;
}

void TwVolumeRelayClient::relayQueryClose(TwQuery& query, const TwAuthToken&) {
    TwFunctionTracer trace(s_log, "relayQueryClose");
    TW_LOG_DEBUG2(s_log, "Relay query close: " << query.getName());
    const int32_t id = query.getId();
    TwRelayOpenQuery* record = nullptr;
    {
        Guard g(m_clientLock);
        auto it = m_openQueries.find(id);
        if (it != m_openQueries.end()) {
            record = it->second;
            m_openQueries.erase(it);
        }
    }
    if (record) {
        {
            Guard r(record->m_lock);
            record->m_closed = true;
        }
        record->release();
    }
    TwMessage* message = makeRequest(*this, query, u"CloseQuery");
    removeResponseHandler(id);
    sendRequest(message, nullptr, nullptr, true);
}

void TwVolumeRelayClient::relayQueryStop(TwQuery& query, const TwAuthToken&) {
    TW_LOG_DEBUG2(s_log, "Relay query stop: " << query.getName());
    removeResponseHandler(query.getId());
}

// ----- the server's requests, waits

void TwVolumeRelayClient::failChannel(const TwString& reason) {
    TW_LOG_ERROR(s_log, "closing relay channel for good: " << reason);
    // Every waiter is answered by the closing; later requests are refused.
    closeChannel(nullptr, false);
    if (m_volume)
        m_volume->notifyChannelFailed(this, reason);
}

void TwVolumeRelayClient::setBucketChidTimeout(const TwTimeValue& limit) {
    Guard g(m_limitLock);
    m_bucketChidTimeout = limit;
}

TwTimeValue TwVolumeRelayClient::bucketChidTimeout() {
    Guard g(m_limitLock);
    return m_bucketChidTimeout;
}

void TwVolumeRelayClient::setQueryWaitLimit(const TwTimeValue& limit) {
    Guard g(m_limitLock);
    m_queryWaitLimit = limit;
}

TwTimeValue TwVolumeRelayClient::getQueryWaitLimit() {
    {
        Guard g(m_limitLock);
        if (m_queryWaitLimit != TwTimeValue::zero())
            return m_queryWaitLimit;
    }
    return TwVolumeRelayClientConfig::instance()->getQueryWaitLimit();
}

size_t TwVolumeRelayClient::getOpenQueryCount() {
    Guard g(m_clientLock);
    return m_openQueries.size();
}
