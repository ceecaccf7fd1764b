#include "TwVolumeRelayServer.h"

#include <atomic>
#include <random>

#include "TwAcl.h"
#include "TwAggregationEvent.h"
#include "TwConfigElement.h"
#include "TwConnection.h"
#include "TwDatastoreSession.h"
#include "TwDsId.h"
#include "TwLog.h"
#include "TwMessage.h"
#include "TwMessageHandler.h"
#include "TwMessageChannelExistsStatusHolder.h"
#include "TwQuery.h"
#include "TwRelayMessages.h"
#include "TwRelayPeer.h"
#include "TwVolumeRelayFairnessModule.h"
#include "TwVolumeRelayTasks.h"
#include "TwVolumeServerThreadPool.h"

TW_LOG_CATEGORY(s_log, "datastore.volumerelayserver");
TW_LOG_CATEGORY(s_configLog, "datastore.volumerelayserver.config");

namespace {
const TwObjectFactoryT<TwVolumeRelayServer> s_server(typeid(TwVolumeRelayServer), u"TwVolumeRelayServer",
                                                     u"TwMessageChannel");

std::mutex s_reporterLock;
TwVolumeRelayServer::EventReporter& reporter() {
    static TwVolumeRelayServer::EventReporter r;
    return r;
}

std::mutex s_instanceLock;
uint32_t s_lastInstance = 0;

uint32_t nextInstanceNumber() {
    std::lock_guard<std::mutex> g(s_instanceLock);
    return ++s_lastInstance;
}

int32_t randomRequestId() {
    static std::mutex lock;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard<std::mutex> g(lock);
    return static_cast<int32_t>(generator() & 0x7FFFFFFF);
}

TwThreadTaskManager* startedPool(const char16_t* name, int threads) {
    auto* manager = new TwThreadTaskManager(name);
    if (threads > 0)
        manager->setNumThreads(threads);
    manager->start();
    return manager;
}
}  // namespace

// ----- configuration and pools

TwVolumeRelayServerConfig* TwVolumeRelayServerConfig::instance() {
    static TwVolumeRelayServerConfig* config = new TwVolumeRelayServerConfig();
    return config;
}

TwVolumeRelayServerConfig::TwVolumeRelayServerConfig() : TwConfigListener(u"TwVolumeRelayServerConfig", true) {}
TwVolumeRelayServerConfig::~TwVolumeRelayServerConfig() = default;

void TwVolumeRelayServerConfig::configure(TwConfigElement* root) {
    std::lock_guard<std::mutex> g(m_lock);
    TwConfigElementPtr relay;
    root->getChild(relay, u"volume_relay_server", false);
    if (relay) {
        m_bFairness = relay->getBool(u"fairnessEnabled", false, false);
        TW_LOG_INFO(s_configLog, (m_bFairness ? "Volume Relay Server Fairness Enabled"
                                              : "Volume Relay Server Fairness Disabled"));
        m_delay = TwTimeValue::fromMicros(relay->getInt(u"delay", false, 0));
        if (!m_delay.isZero())
            TW_LOG_INFO(s_configLog, "Volume Relay Server Running with config added delay of:" << m_delay.toMicros());
    }
    TwConfigElementPtr manager;
    root->getChild(manager, u"volume_manager", false);
    TwConfigElementPtr local;
    if (manager)
        manager->getChild(local, u"local_volume", false);
    if (!manager) {
        m_volumeId = 0;
        TW_LOG_INFO(s_configLog, "Volume Relay Server could not find any volume manager specification. Id set to "
                                 "default value of "
                                     << 0);
    } else if (!local) {
        m_volumeId = 0;
        TW_LOG_INFO(s_configLog, "Volume Relay Server could not find any local volume specification. Id set to "
                                 "default value of "
                                     << 0);
    } else {
        m_volumeId = static_cast<uint32_t>(local->getInt(u"id", false, 0));
        if (m_volumeId == 0)
            TW_LOG_INFO(s_configLog, "Volume Relay Server did not find a volume id. Id set to default value of " << 0);
    }
}

bool TwVolumeRelayServerConfig::fairnessEnabled() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_bFairness;
}

TwTimeValue TwVolumeRelayServerConfig::delay() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_delay;
}

uint32_t TwVolumeRelayServerConfig::getVolumeId() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_volumeId;
}

void TwVolumeRelayServerConfig::setVolumeId(uint32_t id) {
    std::lock_guard<std::mutex> g(m_lock);
    m_volumeId = id;
}

TwThreadTaskManager* TwVRSResultTaskManager::instance() {
    static TwThreadTaskManager* pool =
        startedPool(u"TwVRSResultTaskManager", TwThreadTaskManager::instance()->getNumThreads());
    return pool;
}

// ----- relay tasks and the scheduler

TwVolumeRelayTask::TwVolumeRelayTask(int32_t relayBucket, std::shared_ptr<TwMessageChannelExistsStatusHolder> holder,
                                     bool search)
    : TwVolumeRelayTask(relayBucket, std::move(holder), search, TwVolumeServerThreadPool::instance()) {}

TwVolumeRelayTask::TwVolumeRelayTask(int32_t relayBucket, std::shared_ptr<TwMessageChannelExistsStatusHolder> holder,
                                     bool search, TwThreadTaskManager* manager)
    : TwTask(0, manager), m_holder(std::move(holder)), m_relayBucket(relayBucket == 0 ? 1 : relayBucket),
      m_bSearch(search) {}

TwVolumeRelayTask::~TwVolumeRelayTask() {
    // Handed on by the fairness module but never told: give the channel and the slot back.
    if (m_bHandedOn)
        notifyFinished();
}

void TwVolumeRelayTask::complete() {
    m_bCompleted = true;
    TwTask::complete();
}

void TwVolumeRelayTask::notifyFinished() {
    if (getKey() == 0 || m_bNotified.exchange(true))
        return;
    auto* notice = new TwVolumeRelayTaskMessageBlock();
    notice->markFinished(m_bStarted);
    notice->setKey(m_keyLow, m_keyHigh);
    TwVolumeRelayFairnessModule::instance()->enqueue(notice);
}

void TwVolumeRelayUnfairScheduler::schedule(TwVolumeRelayTask* task) {
    if (m_group.isStarted())
        m_group.schedule(task);
    else
        delete task;
}

// ----- the server

TwVolumeRelayServer::EventReporter TwVolumeRelayServer::setEventReporter(EventReporter r) {
    std::lock_guard<std::mutex> g(s_reporterLock);
    EventReporter previous = std::move(reporter());
    reporter() = std::move(r);
    return previous;
}

namespace {
// The result group's last owner may be a listener that runs in the group itself: the group is
// then deleted once that task has left it, never under it.
std::shared_ptr<TwTaskGroup> makeResultTaskGroup() {
    return std::shared_ptr<TwTaskGroup>(new TwTaskGroup(true, true, TwVRSResultTaskManager::instance()),
                                        [](TwTaskGroup* group) { group->release(); });
}
}  // namespace

TwVolumeRelayServer::TwVolumeRelayServer()
    : m_resultTaskGroup(makeResultTaskGroup()),
      m_relayTaskGroup(true, true, TwVolumeServerThreadPool::instance()),
      m_requestId(randomRequestId()),
      m_holder(std::make_shared<TwMessageChannelExistsStatusHolder>(m_resultTaskGroup)) {
    m_handlers = twrelay::makeRequestHandlers(this);
    m_name = u"TwVolumeRelayServer";
    m_peerToken.setUserId(0xFFFFFFFFu);
    for (auto& handler : m_handlers)
        registerRequestHandler(handler.get());
    m_resultTaskGroup->start();
    m_relayTaskGroup.start();
    m_instanceNumber = nextInstanceNumber();
}

TwVolumeRelayServer::~TwVolumeRelayServer() {
    leaveLiveSet();
    stopRelay();
    for (auto& handler : m_handlers)
        removeRequestHandler(handler.get());
    m_handlers.clear();
}

std::shared_ptr<TwMessageChannelExistsStatusHolder> TwVolumeRelayServer::getExistsHolder() {
    std::lock_guard<std::mutex> g(m_holderLock);
    return m_holder;
}

TwAuthToken TwVolumeRelayServer::getPeerToken() {
    std::lock_guard<std::mutex> g(m_peerLock);
    return m_peerToken;
}

void TwVolumeRelayServer::setPeerToken(TwConnection* connection) {
    TwAuthToken peer;
    const bool authenticated = twrelay::authenticatedPeer(connection, peer);
    std::lock_guard<std::mutex> g(m_peerLock);
    m_bPeerAuthenticated = authenticated;
    if (authenticated) {
        m_peerToken = peer;
        TW_LOG_DEBUG2(s_log, "Opening with peer token ID " << peer.getUserId());
    }
}

void TwVolumeRelayServer::attachConnection(TwConnection* connection) {
    setPeerToken(connection);
    bool authenticated;
    {
        std::lock_guard<std::mutex> g(m_peerLock);
        authenticated = m_bPeerAuthenticated;
    }
    if (!authenticated) {
        // A peer this side logged in to (or one that has not authenticated) is served nothing.
        TW_LOG_ERROR(s_log, "relay channel on a connection whose peer this side did not authenticate: closing it");
        TwMessageChannel::attachConnection(connection);
        auto holder = getExistsHolder();
        if (holder)
            m_resultTaskGroup->schedule(new twrelay::TwCloseChannelTask(this, holder));
        return;
    }
    reportEvent(u"remote_vol_login", true);
    sendSchema(connection);
    TwMessageChannel::attachConnection(connection);
    const TwAuthToken peer = getPeerToken();
    TW_LOG_DEBUG1(s_log, "relay task group " << peer.agentName << ":" << peer.IPAddress << "/" << getChannelId());
    startScheduler();
}

void TwVolumeRelayServer::serveAuthenticatedPeer(const TwAuthToken& peer) {
    {
        std::lock_guard<std::mutex> g(m_peerLock);
        m_peerToken = peer;
        m_bPeerAuthenticated = true;
    }
    startScheduler();
}

void TwVolumeRelayServer::startScheduler() {
    std::lock_guard<std::mutex> g(m_schedulerLock);
    TwVolumeRelayServerConfig* config = TwVolumeRelayServerConfig::instance();
    if (config->fairnessEnabled())
        m_scheduler = std::make_unique<TwVolumeRelayFairScheduler>(
            m_instanceNumber, static_cast<uint32_t>(getChannelId()) & 0xFFFF, config->delay());
    else
        m_scheduler = std::make_unique<TwVolumeRelayUnfairScheduler>(m_relayTaskGroup);
}

void TwVolumeRelayServer::sendSchema(TwConnection* connection) {
    TwSchemaMsg schema(twrelay::kSchemaVersion);
    sendRequest(new TwMessage(*this, schema, u"DevSchema", 0, 0, 0, u""), nullptr, connection, true);
}

void TwVolumeRelayServer::handleClose() {
    bool authenticated;
    {
        std::lock_guard<std::mutex> g(m_peerLock);
        authenticated = m_bPeerAuthenticated;
    }
    if (authenticated)
        reportEvent(u"remote_vol_logout", false);
    stopRelay();
}

void TwVolumeRelayServer::reportEvent(const char16_t* name, bool withAgent) {
    const TwAuthToken peer = getPeerToken();
    TwAggregationEvent event(name);
    event.addField(u"addr", peer.IPAddress.c_str());
    if (withAgent)
        event.addField(u"agent", peer.agentName.c_str());
    event.addField(u"userid", fromUtf8(std::to_string(peer.getUserId())).c_str());
    std::lock_guard<std::mutex> g(s_reporterLock);
    if (reporter())
        reporter()(event);
}

void TwVolumeRelayServer::submit(TwVolumeRelayTask* task) {
    std::lock_guard<std::mutex> g(m_schedulerLock);
    if (m_scheduler)
        m_scheduler->schedule(task);
    else
        delete task;
}

void TwVolumeRelayServer::scheduleOnResultGroup(TwTask* task) { m_resultTaskGroup->schedule(task); }

void TwVolumeRelayServer::stopRelay() {
    {
        std::lock_guard<std::mutex> g(m_schedulerLock);
        if (m_scheduler && TwVolumeRelayServerConfig::instance()->fairnessEnabled())
            m_scheduler->close();
    }
    m_relayTaskGroup.stop();
    std::shared_ptr<TwMessageChannelExistsStatusHolder> holder;
    {
        std::lock_guard<std::mutex> g(m_holderLock);
        holder = std::move(m_holder);
    }
    if (holder)
        holder->clearExists();
    closeAllProxyQueries();
    std::lock_guard<std::mutex> g(m_schedulerLock);
    m_scheduler.reset();
}

void TwVolumeRelayServer::closeAllProxyQueries() {
    std::map<uint32_t, std::shared_ptr<TwQuery>> queries;
    {
        std::lock_guard<std::mutex> g(m_proxyQueryLock);
        queries.swap(m_proxyQueries);
    }
    // Closed outside the lock: a close waits for the query's callbacks, which may be taking
    // the lock to close themselves.
    for (auto& entry : queries)
        entry.second->close();
}

void TwVolumeRelayServer::registerProxyQuery(const std::shared_ptr<TwQuery>& query) {
    std::shared_ptr<TwQuery> replaced;
    std::lock_guard<std::mutex> g(m_proxyQueryLock);
    auto& slot = m_proxyQueries[static_cast<uint32_t>(query->getId())];
    replaced = std::move(slot);
    slot = query;
}

std::shared_ptr<TwQuery> TwVolumeRelayServer::takeProxyQuery(uint32_t queryId) {
    std::lock_guard<std::mutex> g(m_proxyQueryLock);
    auto it = m_proxyQueries.find(queryId);
    if (it == m_proxyQueries.end())
        return nullptr;
    std::shared_ptr<TwQuery> query = std::move(it->second);
    m_proxyQueries.erase(it);
    return query;
}

size_t TwVolumeRelayServer::getProxyQueryCount() {
    std::lock_guard<std::mutex> g(m_proxyQueryLock);
    return m_proxyQueries.size();
}

bool TwVolumeRelayServer::validateVolume(uint32_t requestedVid) {
    const uint32_t configured = TwVolumeRelayServerConfig::instance()->getVolumeId();
    return requestedVid == 0 || configured == 0 || requestedVid == configured;
}

void TwVolumeRelayServer::sendVolumeValidation(uint32_t configuredVid, uint32_t requestedVid) {
    TwVolValidateMessage body(configuredVid, requestedVid);
    sendRequest(new TwMessage(*this, body, u"VolumeValidation", 0, 0, 0, u""), nullptr, nullptr, true);
}

void TwVolumeRelayServer::sendReply(const char16_t* type, uint32_t messageId, TwObject& body) {
    sendMessage(std::make_unique<TwMessage>(*this, body, type, 1, static_cast<int32_t>(messageId), 0, u""), nullptr,
                true);
}

namespace {
// Writes the replies that tasks of the result group queued before it.
class TwFlushRepliesTask : public TwTask {
public:
    TwFlushRepliesTask(TwVolumeRelayServer* server, std::shared_ptr<TwMessageChannelExistsStatusHolder> holder)
        : TwTask(0, server->getResultTaskGroup()->getTaskManager()), m_server(server), m_holder(std::move(holder)) {}
    void execute() override {
        auto guard = m_holder->lockIfExists();
        if (guard)
            m_server->flushQueuedReplies();
    }

private:
    TwVolumeRelayServer* m_server;
    std::shared_ptr<TwMessageChannelExistsStatusHolder> m_holder;
};
}  // namespace

void TwVolumeRelayServer::sendReplyFromResultGroup(const char16_t* type, uint32_t messageId, TwObject& body) {
    // The running task counts as pending until it has finished.
    const bool more = m_resultTaskGroup->getPendingCount() > 1;
    std::shared_ptr<TwMessageChannelExistsStatusHolder> holder;
    if (more && !m_bFlushQueued.exchange(true)) {
        holder = getExistsHolder();
        if (!holder) {
            m_bFlushQueued = false;
            sendReply(type, messageId, body);
            return;
        }
    }
    const bool flushNow = !more || (!holder && !m_bFlushQueued.load());
    sendMessage(std::make_unique<TwMessage>(*this, body, type, 1, static_cast<int32_t>(messageId), 0, u""), nullptr,
                flushNow);
    if (holder)
        m_resultTaskGroup->schedule(new TwFlushRepliesTask(this, holder));
}

void TwVolumeRelayServer::flushQueuedReplies() {
    m_bFlushQueued = false;
    std::unique_ptr<TwConnectionRef> connection = getRefCountedConnection();
    if (connection && *connection)
        connection->get()->flush();
}

bool TwVolumeRelayServer::mayReadBucket(const TwAuthToken& token, int32_t bucket) {
    return twrelay::isSuperUser(token) || (bucket >= 0 && bucket == static_cast<int32_t>(token.getUserId()));
}

bool TwVolumeRelayServer::mayReadBucketChangeId(const TwAuthToken& token, int32_t bucket) {
    if (mayReadBucket(token, bucket))
        return true;
    if (bucket <= 0 || token.getUserId() == 0 || token.getUserId() == 0xFFFFFFFFu)
        return false;
    // The access list is read as the super-user: the user itself may not read it.
    TwDatastoreSession session(TwThreadTaskManager::instance());
    TwAuthToken super(token);
    super.roles |= TwAuthToken::ROLE_SUPER_USER;
    session.open(super);
    std::unique_ptr<TwDatastoreObject> object;
    const TwDsId aclPath = makeNumericDsId(static_cast<uint32_t>(bucket), token.getUserId());
    const int status = session.getObject(aclPath, object);
    session.close();
    const auto* acl = dynamic_cast<const TwAcl*>(object.get());
    if (status != 0 || !acl)
        return false;
    for (const auto& entry : acl->getElems())
        if (entry.second.getMask() & 1)
            return true;
    return false;
}

std::unique_ptr<TwDatastoreSession> TwVolumeRelayServer::makeRequestSession(const TwAuthToken& requestToken) {
    // The identity is copied once, from the peer's token or the request's, under the peer lock.
    TwAuthToken chosen;
    bool superPeer;
    {
        std::lock_guard<std::mutex> g(m_peerLock);
        superPeer = twrelay::isSuperUser(m_peerToken);
        chosen = superPeer ? requestToken : m_peerToken;
    }
    if (!superPeer) {
        const uint32_t peerUser = chosen.getUserId();
        // The home path recorded in a removal's deletion info: only one inside the peer's own
        // bucket is taken over.
        const TwString& info = requestToken.agentHostInfo;
        if (info.compare(0, 4, u"/tw/") == 0) {
            const int32_t bucket = TwPath(info).getBucketId();
            if (bucket >= 0 && bucket == static_cast<int32_t>(peerUser))
                chosen.setAgentHostInfo(info.c_str());
            else
                TW_LOG_WARNING(s_log, "agent host info " << info << " outside the bucket of user " << peerUser
                                                         << " ignored");
        }
    }
    auto session = std::make_unique<TwDatastoreSession>(TwThreadTaskManager::instance());
    session->open(chosen, m_requestId);
    return session;
}
