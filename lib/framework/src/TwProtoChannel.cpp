#include "TwProtoChannel.h"

#include <algorithm>

#include "TwConnection.h"
#include "TwEmptyMessage.h"
#include "TwException.h"
#include "TwHandshakeRecords.h"
#include "TwLog.h"
#include "TwMessage.h"
#include "TwMessageHandler.h"
#include "TwObjectManager.h"
#include "TwProtocolManager.h"
#include "TwTaskGroup.h"

TW_LOG_CATEGORY(s_log, "framework.protochannel");

namespace {

using Guard = std::lock_guard<TwRecursiveMutex>;

uint32_t unsignedId(int32_t id) { return static_cast<uint32_t>(id); }

const TwObjectFactoryT<TwMessageChannel> s_messageChannelFactory(typeid(TwMessageChannel), u"TwMessageChannel",
                                                                 u"TwObject");

TwString peerOf(TwConnection* connection) { return connection ? connection->getPeerName() : TwString(); }

}  // namespace

// --- Handlers ----------------------------------------------------------------------------------

class TwHeartbeatReqHdlr : public TwRequestHandlerT<TwProtoChannel, TwEmptyMessage> {
public:
    explicit TwHeartbeatReqHdlr(TwProtoChannel* channel)
        : TwRequestHandlerT<TwProtoChannel, TwEmptyMessage>(u"tw.heartbeat", channel) {}
    void handle(const TwMessageHeader& header, std::unique_ptr<TwEmptyMessage>, TwConnection* connection) override {
        getChannel()->handleHeartbeatRequest(header, connection);
    }
};

class TwHeartbeatRespHdlr : public TwResponseHandlerT<TwProtoChannel, TwEmptyMessage> {
public:
    explicit TwHeartbeatRespHdlr(TwProtoChannel* channel)
        : TwResponseHandlerT<TwProtoChannel, TwEmptyMessage>(u"tw.heartbeat", channel) {}
    void handle(const TwMessageHeader& header, std::unique_ptr<TwEmptyMessage>, TwConnection* connection) override {
        getChannel()->handleHeartbeatResponse(header, connection);
        getChannel()->removeResponseHandler(getMsgId());
    }
};

class TwCreateChanReqHdlr : public TwRequestHandlerT<TwProtoChannel, TwCreateChanState> {
public:
    explicit TwCreateChanReqHdlr(TwProtoChannel* channel)
        : TwRequestHandlerT<TwProtoChannel, TwCreateChanState>(u"tw.createchannel", channel) {}
    void handle(const TwMessageHeader& header, std::unique_ptr<TwCreateChanState> request,
                TwConnection* connection) override {
        getChannel()->handleCreateChannelRequest(header, *request, connection);
    }
};

class TwCreateChanRespHdlr : public TwResponseHandlerT<TwProtoChannel, TwCreateChanState> {
public:
    TwCreateChanRespHdlr(TwProtoChannel* channel, int32_t channelId)
        : TwResponseHandlerT<TwProtoChannel, TwCreateChanState>(u"tw.createchannel", channel),
          m_channelId(channelId) {}
    void handle(const TwMessageHeader& header, std::unique_ptr<TwCreateChanState>, TwConnection* connection) override {
        getChannel()->handleCreateChannelResponse(header, m_channelId, connection);
        getChannel()->removeResponseHandler(getMsgId());
    }

private:
    int32_t m_channelId;
};

// --- Construction ------------------------------------------------------------------------------

TwProtoChannel::TwProtoChannel(TwConnection* connection)
    : m_taskGroup(new TwTaskGroup(true, false, &TwProtocolManager::instance()->getTaskManager())) {
    TwFunctionTrace trace(s_log, "TwProtoChannel");
    m_taskGroup->start();
    m_name = u"TwProtoChannel";
    setConnection(connection);
    setState(CHANSTATE_OPEN);
    setChannelId(0);
    m_heartbeatReqHdlr.reset(new TwHeartbeatReqHdlr(this));
    m_createChanReqHdlr.reset(new TwCreateChanReqHdlr(this));
    registerRequestHandler(m_heartbeatReqHdlr.get());
    registerRequestHandler(m_createChanReqHdlr.get());
    m_authToken.setAgentName(u"(protocol handshake)");
    m_authToken.setAgentHostInfo(u"(unknown)");
}

TwProtoChannel::~TwProtoChannel() {
    m_taskGroup->stop();
    // The connection that owns this channel is going away: nothing is sent through it.
    setConnection(nullptr);
    closeChannel(nullptr, false);
    std::vector<std::unique_ptr<TwMessageChannel>> created;
    {
        Guard g(m_stateLock);
        created.swap(m_createdChannels);
        m_pendingCreations.clear();
    }
    for (auto& channel : created) {
        // Its connection is the one being destroyed: the channel must not reach it any more.
        channel->setConnection(nullptr);
        channel->closeChannel(nullptr, false);
        channel.reset();
    }
    removeRequestHandler(m_heartbeatReqHdlr.get());
    removeRequestHandler(m_createChanReqHdlr.get());
}

void TwProtoChannel::open(TwConnection* connection, bool isClient) {
    TwFunctionTrace trace(s_log, "open");
    Guard g(m_stateLock);
    setInitiator(isClient);
    if (isClient) {
        m_nextChannelId = 1;
    } else {
        m_nextChannelId = -2;
    }
    TW_LOG_DEBUG2(s_log, "open: " << (isClient ? "client" : "server") << " side of " << connection->getPeerName());
}

bool TwProtoChannel::isAuthenticated() {
    Guard g(m_stateLock);
    return m_bAuthenticated;
}

int32_t TwProtoChannel::getNextChannelId() {
    Guard g(m_stateLock);
    return m_nextChannelId;
}

size_t TwProtoChannel::getPendingCreationCount() {
    Guard g(m_stateLock);
    return m_pendingCreations.size();
}

void TwProtoChannel::notifyConnectionClose(TwConnection* connection) {
    TW_LOG_DEBUG2(s_log, "notifyConnectionClose: " << peerOf(connection));
    {
        Guard g(m_stateLock);
        // Channels still waiting for the handshake are told by the connection's teardown.
        m_pendingCreations.clear();
    }
    setConnection(nullptr);
    closeChannel(nullptr, false);
}

// --- Channel creation --------------------------------------------------------------------------

void TwProtoChannel::connectChannel(TwMessageChannel* channel) {
    TwFunctionTrace trace(s_log, "connectChannel");
    Guard own(m_stateLock);
    Guard other(channel->getStateLock());
    if (channel->getState() == CHANSTATE_CLOSED) {
        TW_LOG_DEBUG2(s_log,
                      "connectChannel: channel set to CHANSTATE_CLOSED prior to openening - not connecting channel");
        return;
    }
    if (!m_bAuthenticated) {
        TW_LOG_DEBUG2(s_log, "Queueing channel creation request");
        channel->setState(CHANSTATE_QUEUED);
        m_pendingCreations.push_back(channel);
        return;
    }
    channel->setState(CHANSTATE_REQUESTED);
    const int32_t id = m_nextChannelId;
    m_nextChannelId += m_bInitiator ? 1 : -1;
    channel->setChannelId(id);
    TwCreateChanState request;
    request.channelID = id;
    request.objectType = channel->typeName();
    auto* message = new TwMessage(0, request, u"tw.createchannel", 0, 0, 0, u"");
    auto* handler = new TwCreateChanRespHdlr(this, id);
    TW_LOG_DEBUG2(s_log, "Requesting new channel of type " << request.objectType << " with ID " << unsignedId(id));
    if (sendRequest(message, handler, nullptr, true) == 0)
        delete handler;  // this channel is closed: the handler stayed ours
}

void TwProtoChannel::cancelChannelCreation(TwMessageChannel* channel) {
    Guard own(m_stateLock);
    Guard other(channel->getStateLock());
    TW_LOG_DEBUG2(s_log, "Cancelling channel creation");
    auto it = std::find(m_pendingCreations.begin(), m_pendingCreations.end(), channel);
    if (it != m_pendingCreations.end())
        m_pendingCreations.erase(it);
}

void TwProtoChannel::setAuthenticatedAndSendQueued() {
    Guard g(m_stateLock);
    m_bAuthenticated = true;
    while (!m_pendingCreations.empty()) {
        TwMessageChannel* channel = m_pendingCreations.front();
        m_pendingCreations.pop_front();
        connectChannel(channel);
    }
}

void TwProtoChannel::sendErrorReply(const TwMessageHeader& request, int32_t status, const char16_t* text,
                                    TwConnection* connection) {
    TwEmptyMessage body;
    auto* reply = new TwMessage(0, body, request.getType().c_str(), 1, static_cast<int32_t>(request.getMsgID()),
                                status, text);
    sendMessage(reply, connection, true);
}

namespace {

// True when the type is registered under exactly this name and has TwMessageChannel among its
// ancestors; checked before anything is constructed, so that a peer cannot make this side run
// the constructor of an arbitrary class.
bool isChannelType(const TwString& typeName) {
    if (typeName.empty())
        return false;
    TwObjectFactory* factory = TwObjectManager::instance().findFactory(typeName, false);
    return factory && factory->getObjectType().isA(u"TwMessageChannel");
}

}  // namespace

void TwProtoChannel::handleCreateChannelRequest(const TwMessageHeader& header, const TwCreateChanState& request,
                                                TwConnection* connection) {
    const int32_t id = request.channelID;
    if (!isInitiator() && !isAuthenticated()) {
        TW_LOG_ERROR(s_log, "Create Channel request - peer not authenticated, channel ID " << unsignedId(id) << " from "
                                                                                          << peerOf(connection));
        sendErrorReply(header, CREATE_NOT_AUTHENTICATED, u"not authenticated", connection);
        return;
    }
    if (id == -1 || id == 0) {
        TW_LOG_ERROR(s_log, "Create Channel request - bad channel ID " << unsignedId(id));
        sendErrorReply(header, 4, u"bad id", connection);
        return;
    }
    if (connection->getChannel(id)) {
        TW_LOG_ERROR(s_log, "Create Channel request - channel ID in use: " << unsignedId(id));
        sendErrorReply(header, 5, u"id in use", connection);
        return;
    }
    std::unique_ptr<TwObject> object;
    if (isChannelType(request.objectType)) {
        try {
            TwObjectManager::instance().createObject(object, request.objectType, false);
        } catch (const TwException&) {
            object.reset();
        }
    }
    auto* created = dynamic_cast<TwMessageChannel*>(object.get());
    if (!created) {
        TW_LOG_ERROR(s_log, "Could not create channel object type " << request.objectType);
        object.reset();
        sendErrorReply(header, 6, u"bad object type", connection);
        return;
    }
    object.release();
    TW_LOG_DEBUG2(s_log, "instantiated requested MessageChannel type " << request.objectType << " id "
                                                                        << unsignedId(id));
    created->setChannelId(id);
    {
        Guard g(m_stateLock);
        m_createdChannels.emplace_back(created);
    }
    connection->addChannel(created);
    created->setConnection(connection);
    TwCreateChanState echo;
    echo.channelID = request.channelID;
    echo.objectType = request.objectType;
    auto* reply = new TwMessage(0, echo, header.getType().c_str(), 1, static_cast<int32_t>(header.getMsgID()), 0, u"");
    sendMessage(reply, connection, true);
    created->attachConnection(connection);
}

void TwProtoChannel::handleCreateChannelResponse(const TwMessageHeader&, int32_t channelId, TwConnection* connection) {
    TW_LOG_DEBUG2(s_log, "CreateChannel request: success");
    connection->openChannel(channelId);
}

// --- Heartbeats --------------------------------------------------------------------------------

void TwProtoChannel::sendHeartbeat(TwConnection* connection) {
    TwFunctionTrace trace(s_log, "sendHeartbeat");
    TW_LOG_DEBUG2(s_log, "Sending heartbeat request to " << peerOf(connection));
    TwEmptyMessage body;
    auto* heartbeat = new TwMessage(0, body, u"tw.heartbeat", 0, 0, 0, u"");
    auto* handler = new TwHeartbeatRespHdlr(this);
    if (sendRequest(heartbeat, handler, connection, true) == 0)
        delete handler;
}

void TwProtoChannel::handleHeartbeatRequest(const TwMessageHeader& header, TwConnection* connection) {
    TW_LOG_DEBUG2(s_log, "sending heartbeat reply to " << peerOf(connection) << " id " << header.getMsgID());
    TwEmptyMessage body;
    auto* reply = new TwMessage(0, body, u"tw.heartbeat", 1, static_cast<int32_t>(header.getMsgID()), 0, u"");
    sendMessage(reply, connection, true);
}

void TwProtoChannel::handleHeartbeatResponse(const TwMessageHeader& header, TwConnection* connection) {
    TW_LOG_DEBUG2(s_log, "received heartbeat response (id " << header.getMsgID() << ") from " << peerOf(connection));
}
