#include "TwVolumeRelayTasks.h"

#include <mutex>

#include "TwContigBuf.h"
#include "TwDatastoreObject.h"
#include "TwDatastoreSession.h"
#include "TwLog.h"
#include "TwMessageChannelExistsStatusHolder.h"
#include "TwMessageHandler.h"
#include "TwRelayMessages.h"
#include "TwUser.h"
#include "TwVolumeManager.h"

TW_LOG_CATEGORY(s_log, "datastore.volumerelayserver");
TW_LOG_CATEGORY(s_taskLog, "datastore.twvolumerelaytask");

namespace twrelay {
namespace {

using Holder = std::shared_ptr<TwMessageChannelExistsStatusHolder>;

// Listeners whose answer was dropped unrun, because their channel's result group stopped
// first. They are put aside where the answer is dropped (under the task manager's lock) and
// freed at the next relay work, outside every lock.
std::mutex s_droppedLock;
std::vector<TwDatastoreResponseListener*> s_dropped;

void keepDroppedListener(TwDatastoreResponseListener* listener) {
    std::lock_guard<std::mutex> g(s_droppedLock);
    s_dropped.push_back(listener);
}

void freeDroppedListeners() {
    std::vector<TwDatastoreResponseListener*> dropped;
    {
        std::lock_guard<std::mutex> g(s_droppedLock);
        if (s_dropped.empty())
            return;
        dropped.swap(s_dropped);
    }
    for (TwDatastoreResponseListener* listener : dropped)
        delete listener;
}

// The process-wide group on which a relay channel's result group is stopped once the channel
// has gone (never from a task of that group itself).
TwTaskGroup& cleanupGroup() {
    static TwTaskGroup* group = [] {
        auto* g = new TwTaskGroup(true, true, TwThreadTaskManager::instance());
        g->start();
        return g;
    }();
    return *group;
}

class TwDeleteTaskGroupTask : public TwTask {
public:
    explicit TwDeleteTaskGroupTask(Holder holder) : TwTask(0, cleanupGroup().getTaskManager()), m_holder(holder) {}
    void execute() override {
        std::shared_ptr<TwTaskGroup> group = m_holder->getTaskGroup();
        if (group)
            group->stop();
        freeDroppedListeners();
    }

private:
    Holder m_holder;
};

int32_t bucketOf(const TwPath& path) { return path.getBucketId(); }

// The listener of one object operation, made under the guard; null once the channel has gone.
// The guard is released before the operation is issued, so that a slow volume never holds up
// the channel's teardown.
TwDsRelayListener* newListener(TwVolumeRelayServer* server, const Holder& holder, uint32_t msgId,
                               const char16_t* name, const TwAuthToken& token) {
    freeDroppedListeners();
    auto guard = holder->lockIfExists();
    if (!guard)
        return nullptr;
    return new TwDsRelayListener(server, msgId, name, server->makeRequestSession(token), holder);
}

// ----- object operations

class TwVRSGetObjTask : public TwVolumeRelayTask {
public:
    TwVRSGetObjTask(TwVolumeRelayServer* server, Holder holder, TwPath path, TwAuthToken token, uint32_t msgId)
        : TwVolumeRelayTask(bucketOf(path), std::move(holder), false), m_server(server), m_path(std::move(path)),
          m_token(std::move(token)), m_msgId(msgId) {
        TW_LOG_DEBUG2(s_taskLog, "TwVRSGetObjTask:" << msgId);
    }
    void execute() override {
        TwDsRelayListener* listener = newListener(m_server, m_holder, m_msgId, u"GetObject", m_token);
        if (!listener)
            return;
        listener->getSession().getRecordAsync(m_path, listener);
        notifyFinished();
    }

private:
    TwVolumeRelayServer* m_server;
    TwPath m_path;
    TwAuthToken m_token;
    uint32_t m_msgId;
};

class TwVRSaveObjTask : public TwVolumeRelayTask {
public:
    TwVRSaveObjTask(TwVolumeRelayServer* server, Holder holder, std::unique_ptr<TwRecord> record,
                    const TwAuthToken& token, uint32_t flags, uint32_t msgId)
        : TwVolumeRelayTask(bucketOf(TwDatastoreObject::pathOf(*record)), std::move(holder), false), m_server(server),
          m_record(std::move(record)), m_token(token), m_flags(flags), m_msgId(msgId) {
        TW_LOG_DEBUG2(s_taskLog, "TwVRSaveObjTask:" << token.getUserId());
    }
    void execute() override {
        freeDroppedListeners();
        auto guard = m_holder->lockIfExists();
        if (!guard)
            return;
        auto* listener =
            new TwDsRelayListener(m_server, m_msgId, u"SaveObject", m_server->makeRequestSession(m_token), m_holder);
        const int64_t size = static_cast<int64_t>(m_record->getBuffer()->length());
        const int64_t max = TwVolumeManager::instance().getMaxRecordSize();
        if (size > max) {
            TW_LOG_ERROR(s_log, "save () - maximum record size exceeded for " << TwDatastoreObject::pathOf(*m_record)
                                                                               << " - record size " << size
                                                                               << " exceeds max allowed size " << max
                                                                               << " bytes");
            TwPendingResponseRef hold(listener);
            listener->postSaveResponse(nullptr, 3);
            notifyFinished();
            return;
        }
        guard.reset();
        listener->getSession().saveRecordAsync(*m_record, listener, m_flags);
        notifyFinished();
    }

private:
    TwVolumeRelayServer* m_server;
    std::unique_ptr<TwRecord> m_record;
    TwAuthToken m_token;
    uint32_t m_flags;
    uint32_t m_msgId;
};

class TwVRSRmvObjTask : public TwVolumeRelayTask {
public:
    TwVRSRmvObjTask(TwVolumeRelayServer* server, Holder holder, const TwPathMsg& msg, uint32_t msgId)
        : TwVolumeRelayTask(bucketOf(msg.m_path), std::move(holder), false), m_server(server), m_path(msg.m_path),
          m_token(msg.m_authToken), m_flags(msg.m_flags), m_deletionFlags(msg.m_deletionFlags), m_msgId(msgId) {
        TW_LOG_DEBUG2(s_taskLog, "TwVRSrmObjTask:" << msgId);
    }
    void execute() override {
        TwDsRelayListener* listener = newListener(m_server, m_holder, m_msgId, u"RemoveObject", m_token);
        if (!listener)
            return;
        listener->getSession().removeRecordAsync(m_path, listener, m_flags, m_deletionFlags);
        notifyFinished();
    }

private:
    TwVolumeRelayServer* m_server;
    TwPath m_path;
    TwAuthToken m_token;
    uint32_t m_flags;
    uint32_t m_deletionFlags;
    uint32_t m_msgId;
};

template <class Msg>
class TwVRSCounterTask : public TwVolumeRelayTask {
public:
    TwVRSCounterTask(TwVolumeRelayServer* server, Holder holder, std::unique_ptr<Msg> msg, uint32_t msgId)
        : TwVolumeRelayTask(2, std::move(holder), false), m_server(server), m_msg(std::move(msg)), m_msgId(msgId) {
        TW_LOG_DEBUG2(s_taskLog, (kIfEqual ? "TwVRSIncrCounterIfEqualTask:" : "TwVRSIncrCounterTask:") << msgId);
    }
    void execute() override {
        TwDsRelayListener* listener = newListener(m_server, m_holder, m_msgId,
                                                  kIfEqual ? u"IncrCounterIfEqual" : u"IncrCounter", m_msg->m_authToken);
        if (!listener)
            return;
        issue(listener, *m_msg);
        notifyFinished();
    }

private:
    static constexpr bool kIfEqual = std::is_same<Msg, TwIncrCounterIfEqualMsg>::value;
    static void issue(TwDsRelayListener* l, const TwCounterMsg& m) {
        l->getSession().incrCounterAsync(m.m_path, m.m_initVal, m.m_incrAmnt, l);
    }
    static void issue(TwDsRelayListener* l, const TwIncrCounterIfEqualMsg& m) {
        l->getSession().incrCounterIfEqualAsync(m.m_path, m.m_initVal, m.m_ifEqualVal, m.m_incrAmnt, l);
    }
    TwVolumeRelayServer* m_server;
    std::unique_ptr<Msg> m_msg;
    uint32_t m_msgId;
};

class TwVRSBucketChidTask : public TwVolumeRelayTask {
public:
    TwVRSBucketChidTask(TwVolumeRelayServer* server, Holder holder, const TwAuthToken& token, uint32_t bucket,
                        uint32_t msgId)
        : TwVolumeRelayTask(static_cast<int32_t>(bucket), std::move(holder), false), m_server(server), m_token(token),
          m_bucket(bucket), m_msgId(msgId) {
        TW_LOG_DEBUG2(s_taskLog, "TwVRSBucketChidTask:" << msgId);
    }
    void execute() override {
        TwDsRelayListener* listener = newListener(m_server, m_holder, m_msgId, u"BucketChid", m_token);
        if (!listener)
            return;
        const int32_t bucket = static_cast<int32_t>(m_bucket);
        if (!TwVolumeRelayServer::mayReadBucketChangeId(listener->getSession().getAuthToken(), bucket)) {
            // No change id of a bucket the caller may not read.
            TwPendingResponseRef hold(listener);
            listener->postBucketChidResponse(m_bucket, 0);
        } else {
            listener->getSession().getBucketChangeIdAsync(bucket, listener);
        }
        notifyFinished();
    }

private:
    TwVolumeRelayServer* m_server;
    TwAuthToken m_token;
    uint32_t m_bucket;
    uint32_t m_msgId;
};

class TwVolValidationFailureTask : public TwTask {
public:
    TwVolValidationFailureTask(TwVolumeRelayServer* server, Holder holder, uint32_t configured, uint32_t requested)
        : TwTask(0, server->getResultTaskGroup()->getTaskManager()), m_server(server), m_holder(std::move(holder)),
          m_configured(configured), m_requested(requested) {
        TW_LOG_WARNING(s_log, "Volume validation failure occured while handling a request. Please check details "
                              "logged below.");
    }
    void execute() override {
        auto guard = m_holder->lockIfExists();
        if (!guard)
            return;
        m_server->sendVolumeValidation(m_configured, m_requested);
        TW_LOG_ERROR(s_log, "Attempt to connect to incorrect volume: looking for volume '"
                                << m_requested << "', actual connection to volume '" << m_configured
                                << "'. Server will now close connection.");
    }

private:
    TwVolumeRelayServer* m_server;
    Holder m_holder;
    uint32_t m_configured;
    uint32_t m_requested;
};

// ----- queries

class TwVRSCloseQueryTask : public TwVolumeRelayTask {
public:
    TwVRSCloseQueryTask(TwVolumeRelayServer* server, Holder holder, std::unique_ptr<TwQuery> query)
        : TwVolumeRelayTask(bucketOf(query->getPath()), std::move(holder), false), m_server(server),
          m_query(std::move(query)) {
        TW_LOG_DEBUG2(s_taskLog, "TwVRSCloseQueryTask:" << getRelayBucket());
    }
    void execute() override {
        TW_LOG_DEBUG2(s_taskLog, "closeProxyQuery: " << m_query->getId());
        std::shared_ptr<TwQuery> open;
        {
            auto guard = m_holder->lockIfExists();
            if (!guard)
                return;
            open = m_server->takeProxyQuery(static_cast<uint32_t>(m_query->getId()));
        }
        if (open)
            open->close();
        notifyFinished();
    }

private:
    TwVolumeRelayServer* m_server;
    std::unique_ptr<TwQuery> m_query;
};

class TwVRSQueryTask : public TwVolumeRelayTask {
public:
    enum Mode { EXECUTE = 0, OPEN = 1, COUNT = 2 };
    TwVRSQueryTask(TwVolumeRelayServer* server, Holder holder, std::unique_ptr<TwQuery> query,
                   const TwAuthToken& token, Mode mode)
        : TwVolumeRelayTask(bucketOf(query->getPath()), std::move(holder), false), m_server(server),
          m_query(std::move(query)), m_token(token), m_mode(mode) {}
    void execute() override {
        switch (m_mode) {
            case EXECUTE:
                executeProxyQuery();
                break;
            case OPEN:
                openProxyQuery();
                break;
            case COUNT:
                getQueryResultCount();
                break;
        }
        notifyFinished();
    }

private:
    void executeProxyQuery() {
        TW_LOG_DEBUG2(s_taskLog, "executeProxyQuery : " << m_query->getId());
        std::shared_ptr<TwQuery> query;
        TwProxyQueryListener* listener;
        uint32_t mask;
        {
            auto guard = m_holder->lockIfExists();
            if (!guard)
                return;
            std::unique_ptr<TwDatastoreSession> session = m_server->makeRequestSession(m_token);
            const uint32_t id = static_cast<uint32_t>(m_query->getId());
            listener = new TwProxyQueryListener(id, session.get(), m_server, m_holder, true);
            listener->resume();
            m_query->setSession(session.release(), true);
            mask = m_query->getNotifyMask();
            query = std::shared_ptr<TwQuery>(m_query.release());
            m_server->registerProxyQuery(query);
        }
        const uint32_t id = static_cast<uint32_t>(query->getId());
        try {
            // A refused execution reaches the listener as an error, which closes the query.
            query->executeAsync(listener, mask, true);
        } catch (const TwException& e) {
            TW_LOG_ERROR(s_taskLog, "executeProxyQuery failed: " << e.getMessage());
        }
        if (id == 0) {
            auto guard = m_holder->lockIfExists();
            if (guard)
                m_server->takeProxyQuery(0);
        }
    }

    void openProxyQuery() {
        TW_LOG_DEBUG2(s_taskLog, "openProxyQuery: " << m_query->getId());
        auto guard = m_holder->lockIfExists();
        if (!guard)
            return;
        std::unique_ptr<TwDatastoreSession> session = m_server->makeRequestSession(m_token);
        const uint32_t id = static_cast<uint32_t>(m_query->getId());
        auto* listener = new TwProxyQueryListener(id, session.get(), m_server, m_holder, false);
        listener->resume();
        m_query->setSession(session.release(), true);
        const uint32_t mask = m_query->getNotifyMask();
        std::shared_ptr<TwQuery> query(m_query.release());
        m_server->registerProxyQuery(query);
        // The guard stays held across the open; the removal of a query without id reuses it
        // (a second guard would wait behind a stop that waits for this one).
        try {
            // A refused open reaches the client as an error result; the query stays until its
            // close.
            query->open(listener, mask, true);
        } catch (const TwException& e) {
            TW_LOG_ERROR(s_taskLog, "openProxyQuery failed: " << e.getMessage());
        }
        if (query->getId() == 0)
            m_server->takeProxyQuery(id);
    }

    void getQueryResultCount() {
        auto guard = m_holder->lockIfExists();
        if (!guard)
            return;
        TW_LOG_DEBUG2(s_taskLog, "getQueryResultCount : " << m_query->getId());
        std::unique_ptr<TwDatastoreSession> session = m_server->makeRequestSession(m_token);
        int64_t count = -1;
        int status = 2;
        if (TwVolumeRelayServer::mayReadBucket(session->getAuthToken(), bucketOf(m_query->getPath()))) {
            m_query->setSession(session.get(), false);
            try {
                status = m_query->getResultCount(count);
            } catch (const TwException& e) {
                TW_LOG_ERROR(s_taskLog, "getQueryResultCount failed: " << e.getMessage());
                status = 3;
            }
            m_query->setSession(nullptr, false);
        }
        if (status != 0)
            count = -1;
        TwRemoteQueryResult reply(static_cast<uint32_t>(status), static_cast<uint32_t>(count));
        m_server->sendReply(u"QueryResultCount", static_cast<uint32_t>(m_query->getId()), reply);
    }

    TwVolumeRelayServer* m_server;
    std::unique_ptr<TwQuery> m_query;
    TwAuthToken m_token;
    Mode m_mode;
};

// ----- request handlers

template <class Record>
class RelayHandler : public TwRequestHandlerT<TwVolumeRelayServer, Record> {
public:
    RelayHandler(const char16_t* type, TwVolumeRelayServer* server)
        : TwRequestHandlerT<TwVolumeRelayServer, Record>(type, server) {}

protected:
    TwVolumeRelayServer* server() { return this->getChannel(); }
    // The guard's holder and whether the request may run; a failed volume check schedules the
    // validation failure.
    bool admit(Holder& holder, uint32_t vid) {
        holder = server()->getExistsHolder();
        return holder && admitVolume(server(), holder, vid);
    }
    template <class MakeTask>
    void submitAdmitted(uint32_t vid, MakeTask makeTask) {
        twrelay::submitAdmitted(server(), vid, makeTask);
    }
};

class QueryHdlr : public RelayHandler<TwQueryMsg> {
public:
    QueryHdlr(const char16_t* type, TwVolumeRelayServer* server, TwVRSQueryTask::Mode mode)
        : RelayHandler(type, server), m_mode(mode) {}
    void handle(const TwMessageHeader& header, std::unique_ptr<TwQueryMsg> msg, TwConnection*) override {
        if (!msg->m_query)
            return;
        submitAdmitted(msg->m_vid, [&](const Holder& holder) {
            msg->m_query->setId(static_cast<int32_t>(header.getMsgID()));
            return new TwVRSQueryTask(server(), holder, std::move(msg->m_query), msg->m_authToken, m_mode);
        });
    }

private:
    TwVRSQueryTask::Mode m_mode;
};

class TwCloseQueryRequestHdlr : public RelayHandler<TwQuery> {
public:
    explicit TwCloseQueryRequestHdlr(TwVolumeRelayServer* server) : RelayHandler(u"CloseQuery", server) {}
    void handle(const TwMessageHeader&, std::unique_ptr<TwQuery> query, TwConnection*) override {
        Holder holder = server()->getExistsHolder();
        if (!holder)
            return;
        auto guard = holder->lockIfExists();
        if (!guard)
            return;
        server()->submit(new TwVRSCloseQueryTask(server(), holder, std::move(query)));
    }
};

class PathHdlr : public RelayHandler<TwPathMsg> {
public:
    PathHdlr(const char16_t* type, TwVolumeRelayServer* server, bool remove)
        : RelayHandler(type, server), m_bRemove(remove) {}
    void handle(const TwMessageHeader& header, std::unique_ptr<TwPathMsg> msg, TwConnection*) override {
        submitAdmitted(msg->m_vid, [&](const Holder& holder) -> TwVolumeRelayTask* {
            if (m_bRemove) {
                TW_LOG_DEBUG2(s_log, "TwRmvObjectRequestHdlr path " << msg->m_path << " sync flags = "
                                                                     << msg->m_flags << " by " << msg->m_authToken);
                return new TwVRSRmvObjTask(server(), holder, *msg, header.getMsgID());
            }
            TW_LOG_DEBUG2(s_log, "TwGetObjectRequestHdlr path " << msg->m_path);
            return new TwVRSGetObjTask(server(), holder, std::move(msg->m_path), std::move(msg->m_authToken),
                                       header.getMsgID());
        });
    }

private:
    bool m_bRemove;
};

class TwSaveObjectRequestHdlr : public RelayHandler<TwDatastoreMsg> {
public:
    explicit TwSaveObjectRequestHdlr(TwVolumeRelayServer* server) : RelayHandler(u"SaveObject", server) {}
    void handle(const TwMessageHeader& header, std::unique_ptr<TwDatastoreMsg> msg, TwConnection*) override {
        Holder holder = server()->getExistsHolder();
        if (!holder)
            return;
        auto guard = holder->lockIfExists();
        if (!guard)
            return;
        std::unique_ptr<TwRecord> record = msg->takeRecord();
        if (!record) {
            // Answered, so that the caller does not wait for a reply that would never come.
            TW_LOG_ERROR(s_log, "TwSaveObjectRequestHdlr::recv - NULL record");
            TwDatastoreMsg reply(std::unique_ptr<TwRecord>(), 3, 0, 0);
            reply.m_authToken = TwAuthToken();
            server()->sendReply(u"SaveObject", header.getMsgID(), reply);
            return;
        }
        if (!admit(holder, msg->m_vid))
            return;
        TW_LOG_DEBUG2(s_log, "TwDsRelayListener::recv " << TwDatastoreObject::pathOf(*record) << " sync flags = "
                                                        << msg->m_flags);
        server()->submit(
            new TwVRSaveObjTask(server(), holder, std::move(record), msg->m_authToken, msg->m_flags, header.getMsgID()));
    }
};

template <class Msg>
class CounterHdlr : public RelayHandler<Msg> {
public:
    CounterHdlr(const char16_t* type, TwVolumeRelayServer* server) : RelayHandler<Msg>(type, server) {}
    void handle(const TwMessageHeader& header, std::unique_ptr<Msg> msg, TwConnection*) override {
        TW_LOG_DEBUG2(s_log, this->getMessageType() << " path=" << msg->m_path << " initVal=" << msg->m_initVal
                                                    << " incrAmnt=" << msg->m_incrAmnt);
        const uint32_t vid = msg->m_vid;
        this->submitAdmitted(vid, [&](const Holder& holder) {
            return new TwVRSCounterTask<Msg>(this->server(), holder, std::move(msg), header.getMsgID());
        });
    }
};

class TwBucketChidReqHdlr : public RelayHandler<TwBucketChidMsg> {
public:
    explicit TwBucketChidReqHdlr(TwVolumeRelayServer* server) : RelayHandler(u"BucketChid", server) {}
    void handle(const TwMessageHeader& header, std::unique_ptr<TwBucketChidMsg> msg, TwConnection*) override {
        TW_LOG_DEBUG2(s_log, "TwBucketChidReqHdlr::recv. bucket: " << msg->getBucket());
        submitAdmitted(msg->m_vid, [&](const Holder& holder) {
            return new TwVRSBucketChidTask(server(), holder, msg->m_authToken, msg->getBucket(), header.getMsgID());
        });
    }
};

}  // namespace

std::vector<std::unique_ptr<TwRequestHandler>> makeRequestHandlers(TwVolumeRelayServer* server) {
    std::vector<std::unique_ptr<TwRequestHandler>> handlers;
    handlers.push_back(std::make_unique<QueryHdlr>(u"ExecuteQuery", server, TwVRSQueryTask::EXECUTE));
    handlers.push_back(std::make_unique<QueryHdlr>(u"OpenQuery", server, TwVRSQueryTask::OPEN));
    handlers.push_back(std::make_unique<TwCloseQueryRequestHdlr>(server));
    handlers.push_back(std::make_unique<PathHdlr>(u"GetObject", server, false));
    handlers.push_back(std::make_unique<TwSaveObjectRequestHdlr>(server));
    handlers.push_back(std::make_unique<PathHdlr>(u"RemoveObject", server, true));
    handlers.push_back(std::make_unique<CounterHdlr<TwCounterMsg>>(u"IncrCounter", server));
    handlers.push_back(std::make_unique<CounterHdlr<TwIncrCounterIfEqualMsg>>(u"IncrCounterIfEqual", server));
    handlers.push_back(std::make_unique<QueryHdlr>(u"QueryResultCount", server, TwVRSQueryTask::COUNT));
    handlers.push_back(std::make_unique<TwBucketChidReqHdlr>(server));
    addSearchRequestHandlers(server, handlers);
    return handlers;
}

void submitAdmitted(TwVolumeRelayServer* server, uint32_t vid, const MakeRelayTask& makeTask) {
    Holder holder = server->getExistsHolder();
    if (!holder)
        return;
    auto guard = holder->lockIfExists();
    if (guard && admitVolume(server, holder, vid))
        server->submit(makeTask(holder));
}

bool admitVolume(TwVolumeRelayServer* server, const Holder& holder, uint32_t vid) {
    if (server->validateVolume(vid))
        return true;
    server->scheduleOnResultGroup(
        new TwVolValidationFailureTask(server, holder, TwVolumeRelayServerConfig::instance()->getVolumeId(), vid));
    return false;
}

// ----- closing an unserved channel

TwCloseChannelTask::TwCloseChannelTask(TwVolumeRelayServer* server, Holder holder)
    : TwTask(0, server->getResultTaskGroup()->getTaskManager()), m_server(server), m_holder(std::move(holder)) {}

void TwCloseChannelTask::execute() {
    // The life lock first: a server being destroyed meanwhile is then left alone.
    std::lock_guard<TwRecursiveMutex> life(TwMessageChannel::lifeLock());
    {
        auto guard = m_holder->lockIfExists();
        if (!guard)
            return;
    }
    // Outside the guard: the close runs the server's teardown, which waits for every guard.
    TwMessageChannel::closeChannelIfAlive(m_server, nullptr, true);
}

void stripCredentials(TwRecord* record) {
    if (record)
        TwUser::stripCredentialsOf(*record);
}

// ----- TwDsRelayListener

TwDsRelayListener::TwDsRelayListener(TwVolumeRelayServer* server, uint32_t requestId, const char16_t* replyName,
                                     std::unique_ptr<TwDatastoreSession> session, Holder holder)
    : TwDatastoreResponseListener(holder->getTaskGroup().get()), m_server(server), m_requestId(requestId),
      m_replyName(replyName), m_session(std::move(session)), m_holder(std::move(holder)) {
    setRequest(static_cast<int32_t>(requestId), 0);
    setDroppedAnswerHandler(&keepDroppedListener);
}

TwDsRelayListener::~TwDsRelayListener() = default;

void TwDsRelayListener::handleGetResponse(std::unique_ptr<TwRecord> record, int status) {
    relay(std::move(record), status);
}
void TwDsRelayListener::handleSaveResponse(std::unique_ptr<TwRecord> record, int status) {
    relay(std::move(record), status);
}
void TwDsRelayListener::handleRemoveResponse(std::unique_ptr<TwRecord> record, int status) {
    relay(std::move(record), status);
}

void TwDsRelayListener::relay(std::unique_ptr<TwRecord> record, int status) {
    TW_LOG_DEBUG2(s_log, "TwDsRelayListener relay " << TwString(m_replyName) << " result: status " << status
                                                    << ", path "
                                                    << (record ? TwDatastoreObject::pathOf(*record).getText()
                                                               : TwString(u"not available")));
    stripCredentials(record.get());
    TwDatastoreMsg body(TwAuthToken(), std::move(record), static_cast<uint32_t>(status), 0, 0);
    finish(m_replyName, &body);
}

void TwDsRelayListener::handleIncrResponse(std::unique_ptr<TwDatastoreObject> counter, int status) {
    TwDatastoreMsg body(std::move(counter), static_cast<uint32_t>(status), 0, 0);
    finish(u"IncrCounter", &body);
}

void TwDsRelayListener::handleIncrCounterIfEqualResponse(std::unique_ptr<TwDatastoreObject> counter, int status) {
    TwDatastoreMsg body(std::move(counter), static_cast<uint32_t>(status), 0, 0);
    finish(u"IncrCounterIfEqual", &body);
}

void TwDsRelayListener::handleBucketChidResponse(uint32_t bucket, int64_t changeId) {
    TwBucketChidMsg body(m_session->getAuthToken(), bucket, changeId, 0);
    finish(m_replyName, &body);
}

void TwDsRelayListener::finish(const char16_t* type, TwObject* body) {
    {
        auto guard = m_holder->lockIfExists();
        if (guard)
            m_server->sendReplyFromResultGroup(type, m_requestId, *body);
        else
            cleanupGroup().schedule(new TwDeleteTaskGroupTask(m_holder));
    }
    delete this;
}

// ----- TwProxyQueryListener

TwProxyQueryListener::TwProxyQueryListener(uint32_t queryId, TwDatastoreSession* session, TwVolumeRelayServer* server,
                                           Holder holder, bool execute)
    : TwQueryListener(session), m_queryId(queryId), m_bExec(execute), m_server(server),
      m_instanceNumber(server->getInstanceNumber()), m_holder(std::move(holder)) {}

void TwProxyQueryListener::handleUpdate(std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges> changes,
                                        bool moreComing) {
    stripCredentials(record.get());
    TwRemoteQueryResult result(TwRemoteQueryResult::UPDATE, std::move(record), std::move(changes), moreComing);
    relayResult(result, false);
}

void TwProxyQueryListener::handleRemove(std::unique_ptr<TwRecord> record, bool moreComing) {
    stripCredentials(record.get());
    TwRemoteQueryResult result(TwRemoteQueryResult::REMOVE, std::move(record), nullptr, moreComing);
    relayResult(result, false);
}

void TwProxyQueryListener::handleAccessRevoked(const TwPath& path, int64_t changeId, bool moreComing) {
    TwRemoteQueryResult result(path, changeId, moreComing);
    relayResult(result, false);
}

void TwProxyQueryListener::handleFailTestSpec(std::unique_ptr<TwRecord> record,
                                              std::unique_ptr<TwRecordChanges> changes) {
    stripCredentials(record.get());
    TwRemoteQueryResult result(TwRemoteQueryResult::FAIL_TEST_SPEC, std::move(record), std::move(changes), false);
    relayResult(result, false);
}

void TwProxyQueryListener::handleAclUpdate() {
    TwRemoteQueryResult result(TwRemoteQueryResult::ACL_UPDATE);
    relayResult(result, false);
}

void TwProxyQueryListener::handleUpdatesComplete() {
    TwRemoteQueryResult result(TwRemoteQueryResult::UPDATES_COMPLETE);
    relayResult(result, m_bExec);
}

void TwProxyQueryListener::handleReopening() {
    TwRemoteQueryResult result(TwRemoteQueryResult::REOPENING);
    relayResult(result, false);
}

void TwProxyQueryListener::handleError() {
    TW_LOG_ERROR(s_log, "received asyncronous error");
    TwRemoteQueryResult result(TwRemoteQueryResult::ERROR);
    relayResult(result, m_bExec);
}

void TwProxyQueryListener::relayResult(TwRemoteQueryResult& result, bool closeAfter) {
    auto guard = m_holder->lockIfExists();
    if (!guard)
        return;
    TW_LOG_DEBUG2(s_log, "RELAYING QUERY RESULT to query ID " << m_queryId << "VRS id:" << m_instanceNumber);
    m_server->sendReply(u"QueryResult", m_queryId, result);
    if (closeAfter) {
        // An executed query is closed by the server once its results are all out.
        auto closing = std::make_unique<TwQuery>();
        closing->setId(static_cast<int32_t>(m_queryId));
        m_server->submit(new TwVRSCloseQueryTask(m_server, m_holder, std::move(closing)));
    }
}

}  // namespace twrelay
