#include "TwMessageChannel.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "TwConnection.h"
#include "TwConnectionManager.h"
#include "TwConnectionT.h"
#include "TwEmptyMessage.h"
#include "TwFileHandler.h"
#include "TwLog.h"
#include "TwMessage.h"
#include "TwMessageChannelHelper.h"
#include "TwMessageHandler.h"
#include "TwObjectManager.h"
#include "TwPlatformEvent.h"
#include "TwProtoChannel.h"
#include "TwRecord.h"
#include "TwTaskGroup.h"

TW_LOG_CATEGORY(s_log, "framework.messagechannel");

namespace {

using Guard = std::lock_guard<TwRecursiveMutex>;

std::string address(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

uint32_t unsignedId(int id) { return static_cast<uint32_t>(id); }

// The channels not yet being destroyed. A connection's teardown and the peer's close request
// reach a channel only while it is in the set, under the life lock, and a channel leaves the
// set under that lock first thing in its destructor: so a channel is never reached after its
// destruction began.
TwRecursiveMutex& liveLock() { return TwMessageChannel::lifeLock(); }

std::unordered_set<const TwMessageChannel*>& liveChannels() {
    static std::unordered_set<const TwMessageChannel*> s_channels;
    return s_channels;
}

}  // namespace

TwChannelStatusListener::~TwChannelStatusListener() = default;

TwUpdateChannelStatusTask::TwUpdateChannelStatusTask(TwChannelStatusListener* listener, int state, TwTaskGroup* group)
    : TwTask(1, group->getTaskManager()), m_listener(listener), m_state(state) {}

void TwUpdateChannelStatusTask::execute() { m_listener->channelStatusChanged(m_state); }

// --- The peer's close request ----------------------------------------------------------------

// The built-in handler of "tw.proto.close": the channel is closed on the helper's worker, so
// that the connection's input thread never closes a channel in the middle of its dispatch.
class TwCloseChannelRequestHandler : public TwRequestHandlerT<TwMessageChannel, TwEmptyMessage> {
public:
    explicit TwCloseChannelRequestHandler(TwMessageChannel* channel)
        : TwRequestHandlerT<TwMessageChannel, TwEmptyMessage>(u"tw.proto.close", channel) {}

    void handle(const TwMessageHeader&, std::unique_ptr<TwEmptyMessage>, TwConnection* connection) override {
        TwMessageChannel* channel = getChannel();
        TW_LOG_INFO(s_log, "Received close channel request for channel " << unsignedId(channel->getChannelId())
                                                                         << " from "
                                                                         << (connection ? connection->getPeerName()
                                                                                        : TwString()));
        channel->markCloseRequested();
        // Counted before it is handed on: the connection cannot go away in between.
        std::unique_ptr<TwConnectionRef> current = channel->getRefCountedConnection();
        TwMessageChannelHelper* helper = TwMessageChannelHelper::instance();
        helper->getTaskGroup().schedule(
            new TwCloseChannelTask(current->get(), channel->getChannelId(), &helper->getTaskManager()));
    }
};

// --- Construction ----------------------------------------------------------------------------

TwMessageChannel::TwMessageChannel() {
    TwFunctionTrace trace(s_log, "TwMessageChannel");
    {
        Guard g(liveLock());
        liveChannels().insert(this);
    }
    m_closeHandler.reset(new TwCloseChannelRequestHandler(this));
    registerRequestHandler(m_closeHandler.get());
}

TwMessageChannel::~TwMessageChannel() {
    TwFunctionTrace trace(s_log, "~TwMessageChannel");
    // Out of the live set (unless a subclass took it out already), holding a reference on the
    // connection it is listed in.
    leaveLiveSet();
    closeChannel(m_departingConnection ? m_departingConnection->get() : nullptr, true);
    // A channel closed earlier may have been attached again since (a retry or a connect that
    // raced with the close): no connection may keep listing it once it is gone.
    std::unique_ptr<TwConnectionRef> still = getRefCountedConnection();
    if (still->get()) {
        const std::vector<TwMessageChannel*> listed = (*still)->getChannels();
        if (std::find(listed.begin(), listed.end(), this) != listed.end())
            (*still)->removeChannel(this);
    }
    {
        Guard g(m_handlerLock);
        m_requestHandlers.clear();
    }
    m_closeHandler.reset();
    m_departingConnection.reset();
}

void TwMessageChannel::leaveLiveSet() {
    // Under the life lock together with the erasure: a teardown of the connection from now on
    // skips this channel, and the reference keeps it from deleting the connection before the
    // channel has left it.
    Guard g(liveLock());
    if (liveChannels().erase(this))
        m_departingConnection = getRefCountedConnection();
}

TwString TwMessageChannel::typeName() const {
    const TwObjectType& type = getObjectType();
    return type.isEmpty() ? TwString(u"TwMessageChannel") : type.getTypeName();
}

std::string TwMessageChannel::typePath() const {
    const TwObjectType& type = getObjectType();
    return type.isEmpty() ? std::string("TwMessageChannel") : toUtf8(type.getTypePathText());
}

// --- Message ids -----------------------------------------------------------------------------

int TwMessageChannel::getNextMsgId() {
    Guard g(m_stateLock);
    m_nLastMsgId += m_bInitiator ? 1 : -1;
    return m_nLastMsgId;
}

// --- Sending ---------------------------------------------------------------------------------

void TwMessageChannel::sendMessage(TwMessage* message, TwConnection* connection, bool flush) {
    TwFunctionTrace trace(s_log, "sendMessage");
    std::unique_ptr<TwMessage> owned(message);
    TW_LOG_DEBUG2(s_log, "sendMessage" << message->getHeader());
    if (message->getRecord())
        TW_LOG_DEBUG3(s_log, "sendMessage" << *message->getRecord());
    int channelId;
    {
        Guard g(m_stateLock);
        if (m_nState == CHANSTATE_CLOSED) {
            TW_LOG_DEBUG2(s_log, "sendMessage - channel closed.  Dropping message");
            return;
        }
        if (m_nState != CHANSTATE_OPEN && m_nState != CHANSTATE_CLOSE_REQUESTED) {
            TW_LOG_DEBUG2(s_log, "sendMessage - channel not opened.  Queueing message");
            m_queue.push_back(owned.release());
            return;
        }
        channelId = m_nChannelId;
    }
    if (message->getHeader().getChannelID() != unsignedId(channelId))
        message->getHeader().setChannelID(unsignedId(channelId));
    if (connection) {
        connection->sendMessage(owned.release(), flush);
        return;
    }
    // The counted reference of getRefCountedConnection, held on the stack: no allocation per
    // message.
    std::unique_lock<TwRecursiveMutex> g(m_connectionLock);
    TwConnectionRef ref(m_pConnection);
    g.unlock();
    if (ref)
        ref->sendMessage(owned.release(), flush);
}

int TwMessageChannel::sendRequest(TwMessage* message, TwResponseHandler* handler, TwConnection* connection,
                                  bool flush) {
    Guard g(m_stateLock);
    if (m_nState == CHANSTATE_CLOSED) {
        delete message;
        return 0;
    }
    const int id = getNextMsgId();
    message->getHeader().setMsgID(unsignedId(id));
    if (handler) {
        handler->setMsgId(id);
        registerResponseHandler(handler);
    }
    sendMessage(message, connection, flush);
    return id;
}

// --- Receiving -------------------------------------------------------------------------------

void TwMessageChannel::recvMessage(TwMessage* message, TwConnection* connection) {
    TwFunctionTrace trace(s_log, "recvMessage");
    const TwMessageHeader& header = message->getHeader();
    TW_LOG_DEBUG2(s_log, "recvMessage" << header);
    if (message->getRecord())
        TW_LOG_DEBUG3(s_log, "recvMessage" << *message->getRecord());
    // The peer's name only for the log lines that name it.
    auto peer = [connection] { return connection ? connection->getPeerName() : TwString(); };
    Guard dispatch(m_dispatchLock);
    if (header.getStatus() != 0) {
        TW_LOG_ERROR(s_log, "Received message with error " << header.getStatus() << ": " << header.getStatusText());
        TwPlatformEventManager::instance().postEvent(
            std::make_unique<TwMessageChannelErrorEvent>(static_cast<int32_t>(header.getStatus())), -1);
        // A requester waits for its answer: an error answer ends the request.
        if (header.isResponse()) {
            std::shared_ptr<TwResponseHandler> handler;
            {
                Guard g(m_handlerLock);
                auto it = m_responseHandlers.find(static_cast<int>(header.getMsgID()));
                if (it != m_responseHandlers.end()) {
                    handler = it->second;
                    m_responseHandlers.erase(it);
                }
            }
            if (handler)
                handler->handleChannelError(static_cast<int>(header.getStatus()));
        }
        return;
    }
    if (header.isResponse()) {
        std::shared_ptr<TwResponseHandler> handler = findResponseHandler(message, connection);
        if (handler)
            handler->recv(message, connection);
        else
            TW_LOG_DEBUG2(s_log, "Unmatched response type " << header.getType() << " id " << header.getMsgID()
                                                            << " from " << peer());
        return;
    }
    TwRequestHandler* handler = nullptr;
    {
        Guard g(m_handlerLock);
        auto it = m_requestHandlers.find(header.getType());
        if (it != m_requestHandlers.end())
            handler = it->second;
    }
    if (handler)
        handler->recv(message, connection);
    else
        TW_LOG_ERROR(s_log, "Unhandled request type " << header.getType() << " from " << peer());
}

std::shared_ptr<TwResponseHandler> TwMessageChannel::findResponseHandler(TwMessage* message, TwConnection* connection) {
    TwFunctionTrace trace(s_log, "lookupResponseHandler");
    const TwMessageHeader& header = message->getHeader();
    Guard g(m_handlerLock);
    auto it = m_responseHandlers.find(static_cast<int>(header.getMsgID()));
    if (it == m_responseHandlers.end()) {
        TW_LOG_DEBUG2(s_log, "Unmatched response (type " << header.getType() << " id " << header.getMsgID()
                                                         << ") from "
                                                         << (connection ? connection->getPeerName() : TwString()));
        return nullptr;
    }
    if (it->second->getMessageType() != header.getType()) {
        TW_LOG_ERROR(s_log, "Mismatched response: pmsg type " << header.getType() << ", hdlr type "
                                                              << it->second->getMessageType());
        return nullptr;
    }
    return it->second;
}

TwResponseHandler* TwMessageChannel::lookupResponseHandler(TwMessage* message, TwConnection* connection) {
    return findResponseHandler(message, connection).get();
}

void TwMessageChannel::recvFileChunk(TwMessage* message, TwConnection* connection, TwBufCursor& reader,
                                     int64_t offset, int64_t count) {
    TwFunctionTrace trace(s_log, "recvFileChunk");
    Guard dispatch(m_dispatchLock);
    std::shared_ptr<TwResponseHandler> handler = findResponseHandler(message, connection);
    if (!handler) {
        TW_LOG_DEBUG2(s_log, "Unhandled file chunk " << message->getHeader() << " on connection "
                                                     << (connection ? connection->getPeerName() : TwString())
                                                     << " because response handler for channel is missing. Throwing "
                                                     << count << " bytes of received data away.");
        reader.skip(static_cast<uint64_t>(count));
        return;
    }
    auto* fileHandler = dynamic_cast<TwFileHandler*>(handler.get());
    if (!fileHandler) {
        TW_LOG_ERROR(s_log, "received file response matching non-file handler");
        return;
    }
    fileHandler->recvFileChunk(message, connection, reader, offset, count);
}

// --- Handler registries ----------------------------------------------------------------------

void TwMessageChannel::registerRequestHandler(TwRequestHandler* handler) {
    Guard g(m_handlerLock);
    TW_LOG_DEBUG2(s_log, "Registering request handler for type " << handler->getMessageType() << " to channel ID "
                                                                  << unsignedId(m_nChannelId));
    m_requestHandlers[handler->getMessageType()] = handler;
}

void TwMessageChannel::removeRequestHandler(TwRequestHandler* handler) {
    // Waits for a delivery in progress: the owner may delete the handler right afterwards.
    Guard dispatch(m_dispatchLock);
    Guard g(m_handlerLock);
    TW_LOG_DEBUG2(s_log, "Removing request handler for type " << handler->getMessageType() << " to channel ID "
                                                               << unsignedId(m_nChannelId));
    m_requestHandlers.erase(handler->getMessageType());
}

void TwMessageChannel::registerResponseHandler(TwResponseHandler* handler) {
    Guard g(m_handlerLock);
    TW_LOG_DEBUG2(s_log, "Registering response handler for message ID " << unsignedId(handler->getMsgId()));
    m_responseHandlers[handler->getMsgId()] = std::shared_ptr<TwResponseHandler>(handler);
}

void TwMessageChannel::removeResponseHandler(int messageId) {
    Guard g(m_handlerLock);
    TW_LOG_DEBUG2(s_log, "Deleting response handler for message ID " << unsignedId(messageId));
    auto it = m_responseHandlers.find(messageId);
    if (it == m_responseHandlers.end()) {
        TW_LOG_DEBUG2(s_log, "Attempted removal of unregistered response handler, ID " << unsignedId(messageId));
        return;
    }
    m_responseHandlers.erase(it);
}

size_t TwMessageChannel::getResponseHandlerCount() {
    Guard g(m_handlerLock);
    return m_responseHandlers.size();
}

void TwMessageChannel::registerStatusListener(TwChannelStatusListener* listener) {
    TwFunctionTrace trace(s_log, "registerStatusListener");
    Guard g(m_stateLock);
    TW_LOG_DEBUG2(s_log, "registerStatusListner " << address(listener) << " to " << address(this));
    m_statusListeners.push_back(listener);
}

void TwMessageChannel::removeStatusListener(TwChannelStatusListener* listener) {
    TwFunctionTrace trace(s_log, "removeStatusListener");
    Guard g(m_stateLock);
    TW_LOG_DEBUG2(s_log, "removeStatusListener " << address(listener) << " from " << address(this));
    auto it = std::find(m_statusListeners.begin(), m_statusListeners.end(), listener);
    if (it == m_statusListeners.end()) {
        TW_LOG_ERROR(s_log, "removeStatusListener " << address(listener) << " from " << address(this)
                                                    << " listener not found");
        return;
    }
    m_statusListeners.erase(it);
}

void TwMessageChannel::notifyStatusListeners() {
    for (TwChannelStatusListener* listener : m_statusListeners) {
        TwTaskGroup* group = listener->getTaskGroup();
        if (group)
            group->schedule(new TwUpdateChannelStatusTask(listener, m_nState, group));
    }
}

// --- State and connection --------------------------------------------------------------------

void TwMessageChannel::setState(int state) {
    Guard g(m_stateLock);
    if (state == m_nState)
        return;
    m_nState = state;
    notifyStatusListeners();
}

int TwMessageChannel::getState() {
    Guard g(m_stateLock);
    return m_nState;
}

void TwMessageChannel::markCloseRequested() {
    Guard g(m_stateLock);
    // A closed channel stays closed: in state 7 it would send again.
    if (m_nState != CHANSTATE_CLOSED)
        m_nState = CHANSTATE_CLOSE_REQUESTED;
}

int TwMessageChannel::getChannelId() {
    return m_nChannelId.load(std::memory_order_acquire);
}

void TwMessageChannel::setChannelId(int channelId) {
    Guard g(m_stateLock);
    m_nChannelId = channelId;
}

bool TwMessageChannel::isInitiator() {
    Guard g(m_stateLock);
    return m_bInitiator;
}

void TwMessageChannel::setInitiator(bool initiator) {
    Guard g(m_stateLock);
    m_bInitiator = initiator;
}

void TwMessageChannel::setConnection(TwConnection* connection) {
    TwFunctionTrace trace(s_log, "setConnection");
    TW_LOG_DEBUG2(s_log, "setConnection " << address(connection) << " to channel " << address(this));
    Guard g(m_connectionLock);
    m_pConnection = connection;
}

TwConnection* TwMessageChannel::getConnection() {
    Guard g(m_connectionLock);
    return m_pConnection;
}

std::unique_ptr<TwConnectionRef> TwMessageChannel::getRefCountedConnection() {
    TwFunctionTrace trace(s_log, "getRefCountedConnection");
    Guard g(m_connectionLock);
    return std::make_unique<TwConnectionRef>(m_pConnection);
}

void TwMessageChannel::setLoginHandler(TwLoginHandler* handler) {
    Guard g(m_connectionLock);
    m_pLoginHandler = handler;
}

TwLoginHandler* TwMessageChannel::getLoginHandler() {
    Guard g(m_connectionLock);
    return m_pLoginHandler;
}

void TwMessageChannel::attachConnection(TwConnection* connection) {
    std::deque<TwMessage*> waiting;
    {
        Guard g(m_stateLock);
        if (m_nState == CHANSTATE_CLOSED)
            return;
        TW_LOG_DEBUG2(s_log, "Channel " << address(this) << " type " << typePath() << " id "
                                        << unsignedId(m_nChannelId) << " opened to " << connection->getPeerName());
        m_nReconnectDelay = 1;
        if (m_nState != CHANSTATE_OPEN) {
            m_nState = CHANSTATE_OPEN;
            notifyStatusListeners();
        }
        waiting.swap(m_queue);
        // What waited leaves by priority (2, then 1, then 0; in order within one), handed to the
        // connection in that order: the connection's writer may take each message as soon as it
        // is queued, so its own priority queues alone cannot order them.
        std::stable_sort(waiting.begin(), waiting.end(),
                         [](TwMessage* a, TwMessage* b) { return a->getPriority() > b->getPriority(); });
        // Still under the state lock, so that nothing sent meanwhile overtakes what waited.
        for (TwMessage* message : waiting)
            sendMessage(message, connection, false);
    }
    connection->flush();
}

TwRecursiveMutex& TwMessageChannel::lifeLock() {
    static TwRecursiveMutex s_lock;
    return s_lock;
}

void TwMessageChannel::closeChannelIfAlive(TwMessageChannel* channel, TwConnection* connection,
                                           bool sendCloseRequest) {
    Guard g(liveLock());
    if (liveChannels().count(channel))
        channel->closeChannel(connection, sendCloseRequest);
}

void TwMessageChannel::notifyConnectionCloseIfAlive(TwMessageChannel* channel, TwConnection* connection) {
    Guard g(liveLock());
    if (liveChannels().count(channel))
        channel->notifyConnectionClose(connection);
}

// --- Connecting ------------------------------------------------------------------------------

void TwMessageChannel::connect(const TwEndpoint& endpoint, bool reconnect, bool shared, int delaySeconds) {
    TwFunctionTrace trace(s_log, "connect");
    {
        Guard g(m_connectionLock);
        m_endpoint = endpoint;
        m_bShared = shared;
        m_bReconnect = reconnect;
    }
    doConnect(delaySeconds);
}

bool TwMessageChannel::getRedirect(TwEndpoint& endpoint) {
    return TwConnectionManager::instance()->getRedirect(endpoint);
}

void TwMessageChannel::doConnect(int delaySeconds) {
    {
        Guard g(m_stateLock);
        if (m_nState == CHANSTATE_CLOSED) {
            // Closing is final: a closed channel is never listed in a connection again.
            TW_LOG_DEBUG2(s_log, "connect - channel closed.  Not connecting");
            return;
        }
        m_bInitiator = true;
    }
    // The creation request is made after the connection lock is released: it takes the state
    // locks, which a sender holds while it takes the connection lock.
    std::unique_ptr<TwConnectionRef> attached;
    {
        Guard g(m_connectionLock);
        TwEndpoint target = m_endpoint;
        TwEndpoint redirect;
        if (getRedirect(redirect)) {
            if (m_endpoint.isSsl() && !redirect.isSsl()) {
                // A redirect never takes a TLS channel off TLS.
                TW_LOG_INFO(s_log, "Ignoring plaintext redirect of TLS channel from "
                                       << m_endpoint.getHost() << ":" << m_endpoint.getPort() << " to "
                                       << redirect.getHost() << ":" << redirect.getPort());
            } else {
                TW_LOG_INFO(s_log, "Redirecting channel from " << m_endpoint.getHost() << ":" << m_endpoint.getPort()
                                                               << " to " << redirect.getHost() << ":"
                                                               << redirect.getPort());
                target = redirect;
            }
        }
        TwConnectionManager::instance()->attachConnectionToChannel(target, this, m_bShared, delaySeconds,
                                                                   m_pLoginHandler);
        attached.reset(new TwConnectionRef(m_pConnection));
    }
    if (attached->get())
        (*attached)->getProtoChannel()->connectChannel(this);
}

int TwMessageChannel::getReconnectDelay() {
    Guard g(m_stateLock);
    return m_nReconnectDelay;
}

void TwMessageChannel::reconnect() {
    int delay;
    std::unordered_map<int, std::shared_ptr<TwResponseHandler>> pending;
    {
        Guard state(m_stateLock);
        Guard handlers(m_handlerLock);
        if (m_nState == CHANSTATE_CLOSED) {
            TW_LOG_DEBUG2(s_log, "reconnect - channel closed.  Not reconnecting");
            return;
        }
        TW_LOG_INFO(s_log, "Reconnecting channel" << m_name);
        m_nChannelId = -1;
        if (m_nState != CHANSTATE_NEW) {
            m_nState = CHANSTATE_NEW;
            notifyStatusListeners();
        }
        if (TwConnectionManager::instance()->getBackoffReconnect() && m_nReconnectDelay < 60)
            m_nReconnectDelay *= 2;
        for (TwMessage* message : m_queue)
            delete message;
        m_queue.clear();
        pending.swap(m_responseHandlers);
        delay = m_nReconnectDelay;
    }
    // Told without the channel's locks: a handler may send again (it is queued for the next
    // connection). A handler that a delivery runs right now lives until that delivery is over.
    for (auto& entry : pending)
        entry.second->handleChannelError(1);
    pending.clear();
    doConnect(delay);
}

void TwMessageChannel::notifyConnectionClose(TwConnection* connection) {
    TwFunctionTrace trace(s_log, "notifyConnectionClose");
    // Read before the connection lock: a sender holds the state lock while it takes the
    // connection lock.
    const int state = getState();
    int result = TwConnectionManager::RETRY_NONE;
    bool reconnectAfter;
    // The protocol channels are asked after the connection lock is released (they take the
    // state locks, which a sender holds while it takes the connection lock).
    std::unique_ptr<TwConnectionRef> cancelOn;
    std::unique_ptr<TwConnectionRef> retryOn;
    {
        Guard g(m_connectionLock);
        if (m_pConnection && connection && m_pConnection != connection) {
            TW_LOG_DEBUG2(s_log, "notifyConnectionClose - channel no longer uses " << connection->identity());
            return;
        }
        if (m_pConnection) {
            TW_LOG_DEBUG2(s_log, "lost connection to " << m_pConnection->getPeerName());
            TwConnection* lost = m_pConnection;
            m_pConnection = nullptr;
            // A creation that waited on the lost connection is not its protocol channel's to
            // send any more.
            if (state == CHANSTATE_QUEUED)
                cancelOn.reset(new TwConnectionRef(lost));
            if (state == CHANSTATE_CLOSED || state == CHANSTATE_CLOSE_REQUESTED) {
                // Closed, or the peer asked to close: nothing to retry for.
            } else if (dynamic_cast<TwPlainConnection*>(lost)) {
                result = TwConnectionManager::instance()->retryConnection<ACE_SOCK_Stream>(lost, m_endpoint, this,
                                                                                          m_bShared);
            } else if (dynamic_cast<TwSslConnection*>(lost)) {
                result = TwConnectionManager::instance()->retryConnection<ACE_SSL_SOCK_Stream>(lost, m_endpoint,
                                                                                              this, m_bShared);
            }
            if (result == TwConnectionManager::RETRY_STARTED && m_pConnection)
                retryOn.reset(new TwConnectionRef(m_pConnection));
        }
        // A close the peer asked for is carried out, not undone by a new connection.
        reconnectAfter = m_bReconnect && state != CHANSTATE_CLOSE_REQUESTED;
    }
    if (cancelOn)
        (*cancelOn)->getProtoChannel()->cancelChannelCreation(this);
    if (retryOn) {
        (*retryOn)->getProtoChannel()->connectChannel(this);
        return;
    }
    if (result == TwConnectionManager::RETRY_STARTED)
        return;
    TW_LOG_DEBUG3(s_log, "Connection manager is not retrying");
    if (result > 0) {
        Guard g(m_stateLock);
        m_nReconnectDelay = result / 2;
    }
    if (reconnectAfter)
        reconnect();
    else
        closeChannel(nullptr, false);
}

void TwMessageChannel::closeChannel(TwConnection* connection, bool sendCloseRequest) {
    int previous;
    {
        std::unique_lock<TwRecursiveMutex> state(m_stateLock);
        std::unique_lock<TwRecursiveMutex> handlers(m_handlerLock);
        std::unordered_map<int, std::shared_ptr<TwResponseHandler>> pending;
        pending.swap(m_responseHandlers);
        for (auto& entry : pending)
            entry.second->notifyChannelClosing();
        if (sendCloseRequest && m_nState == CHANSTATE_OPEN) {
            TwEmptyMessage body;
            auto* request = new TwMessage(m_nChannelId, body, u"tw.proto.close", 0, 0, 0, u"");
            request->setPriority(m_nMessagePriority);
            sendRequest(request, nullptr, connection, true);
        }
        for (TwMessage* message : m_queue)
            delete message;
        m_queue.clear();
        if (m_nState == CHANSTATE_CLOSED)
            return;
        previous = m_nState;
        m_nState = CHANSTATE_CLOSED;
        notifyStatusListeners();
    }
    handleClose();
    std::unique_ptr<TwConnectionRef> ref;
    TwConnection* target = connection;
    if (!target) {
        ref = getRefCountedConnection();
        target = ref->get();
    }
    if (target) {
        if (previous == CHANSTATE_QUEUED)
            target->getProtoChannel()->cancelChannelCreation(this);
        target->removeChannel(this);
        // The channel is no longer listed in the connection, which may go away without telling it.
        Guard g(m_connectionLock);
        if (m_pConnection == target)
            m_pConnection = nullptr;
    }
}
