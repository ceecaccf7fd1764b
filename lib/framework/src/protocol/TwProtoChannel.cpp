#include "TwProtoChannel.h"

#include <algorithm>

#include <openssl/crypto.h>

#include <cstdio>
#include <sstream>

#include "TwAuthManager.h"
#include "TwConnection.h"
#include "TwConnectionManager.h"
#include "TwConnectionT.h"
#include "TwContigBuf.h"
#include "TwEmptyMessage.h"
#include "TwException.h"
#include "TwHandshakeRecords.h"
#include "TwHash.h"
#include "TwLog.h"
#include "TwLoginManager.h"
#include "TwMessage.h"
#include "TwMessageHandler.h"
#include "TwObjectManager.h"
#include "TwPlatformEvent.h"
#include "TwProtoServerSupport.h"
#include "TwProtocolManager.h"
#include "TwRecord.h"
#include "TwRedirectInfo.h"
#include "TwTaskGroup.h"

TW_LOG_CATEGORY(s_log, "framework.protochannel");

namespace {

using Guard = std::lock_guard<TwRecursiveMutex>;

uint32_t unsignedId(int32_t id) { return static_cast<uint32_t>(id); }

const TwObjectFactoryT<TwMessageChannel> s_messageChannelFactory(typeid(TwMessageChannel), u"TwMessageChannel",
                                                                 u"TwObject");

TwString peerOf(TwConnection* connection) { return connection ? connection->getPeerName() : TwString(); }

std::string address(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

// The key of the agent capability of hellos.
const char16_t* const kAgentKey = u"tarnwick.agent";
// Failed logins that one connection may have; the next one closes it.
constexpr int32_t kMaxLoginFailures = 10;
// The client's heartbeat interval until the server's hello response names its own.
constexpr int kInitialHeartbeatSeconds = 60;

TwByteSpan spanOf(const std::vector<uint8_t>& bytes) {
    return TwByteSpan(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

std::vector<uint8_t> bytesOf(const TwByteString& value) {
    if (!value || !value->data())
        return {};
    return std::vector<uint8_t>(value->data(), value->data() + value->length());
}

std::vector<uint8_t> bytesOf(TwByteSpan span) {
    if (!span.data)
        return {};
    return std::vector<uint8_t>(span.data, span.data + span.length);
}

TwByteString byteString(const std::vector<uint8_t>& bytes) {
    if (bytes.empty())
        return nullptr;
    auto buf = std::make_shared<TwContigBuf>();
    buf->assign(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return buf;
}

// D(first, second) with the algorithm; false (out untouched) for an algorithm that has no digest.
bool digest(int algorithm, TwByteSpan first, TwByteSpan second, std::vector<uint8_t>& out) {
    const int length = TwHash::digestLength(algorithm);
    if (length <= 0)
        return false;
    std::vector<uint8_t> result(static_cast<size_t>(length));
    if (!TwHash::instance().hash(algorithm, first, second, result.data()))
        return false;
    out.swap(result);
    return true;
}

std::string versionText(const TwVersion& v) {
    return std::to_string(static_cast<unsigned>(v.getMajor())) + "." + std::to_string(static_cast<unsigned>(v.getMinor()));
}

bool isTls(TwConnection* connection) { return dynamic_cast<TwSslConnection*>(connection) != nullptr; }

std::string describe(const TwAuthResponse& r) {
    std::ostringstream os;
    os << "(TwAuthResponse: authenticationResult=" << r.authenticationResult << " userId=" << r.userId
              << " displayName='" << r.displayName << "' metdataGeneration=" << r.metdataGeneration
              << " stime=" << r.stime << ")";
    return os.str();
}

}  // namespace

// --- Tasks of the handshake --------------------------------------------------------------------

// Runs one step of the client's handshake off the reactor thread.
class TwProtoClientStepTask : public TwTask {
public:
    TwProtoClientStepTask(TwConnection* connection, void (TwProtoChannel::*step)(TwConnection*),
                          TwThreadTaskManager* manager)
        : TwTask(0, manager), m_connection(connection), m_step(step) {}
    void execute() override {
        TwConnection* connection = m_connection.get();
        if (connection->isTeardownScheduled())
            return;
        (connection->getProtoChannel()->*m_step)(connection);
    }

private:
    TwConnectionRef m_connection;
    void (TwProtoChannel::*m_step)(TwConnection*);
};

// Looks the user of a hello up and answers the hello.
class TwProtoGetUserInfoTask : public TwTask {
public:
    TwProtoGetUserInfoTask(TwConnection* connection, const TwString& domain, const TwString& userName,
                           const TwHelloResponse& response, int32_t messageId, TwThreadTaskManager* manager)
        : TwTask(0, manager),
          m_connection(connection),
          m_domain(domain),
          m_userName(userName),
          m_response(response),
          m_messageId(messageId) {}

    void execute() override {
        TwConnection* connection = m_connection.get();
        TW_LOG_DEBUG1(s_log, "TwProtoGetUserSaltTask::execute" << ". peer name = " << connection->getPeerName()
                                                                << ". user name = " << m_userName);
        TwUser* user = nullptr;
        bool found = false;
        bool lookupError = false;
        try {
            found = TwAuthManager::instance()->getUserByName(m_domain.c_str(), m_userName.c_str(), user);
        } catch (const TwException&) {
            lookupError = true;
            found = false;
        }
        TwProtoChannel* proto = connection->getProtoChannel();
        if (found && user) {
            proto->handleUserSaltLookup(user, m_messageId, m_response, connection);
            proto->checkPodRedirect(user, m_messageId, m_response, connection);
            proto->sendHelloResponse(user, m_messageId, m_response, connection);
            if (TwProtoServerSupport* support = TwProtoServerSupport::get())
                support->deleteUser(user);
        } else {
            proto->handleUserNotFound(lookupError, m_messageId, connection);
        }
    }

private:
    TwConnectionRef m_connection;
    TwString m_domain;
    TwString m_userName;
    TwHelloResponse m_response;
    int32_t m_messageId;
};

// Checks the hash (and the second factor) of an auth request and answers it.
class TwProtoAuthTask : public TwTask {
public:
    TwProtoAuthTask(TwConnection* connection, const TwAuthToken& token, const TwAuthCredentials& credentials,
                    int32_t messageId, TwThreadTaskManager* manager)
        : TwTask(0, manager),
          m_connection(connection),
          m_token(token),
          m_credentials(credentials),
          m_messageId(messageId) {}

    void execute() override {
        TwConnection* connection = m_connection.get();
        TW_LOG_DEBUG1(s_log, "TwProtoAuthTask::execute" << ". peer name = " << connection->getPeerName()
                                                         << ". user name = " << m_credentials.getUserName());
        TwAuthToken token;
        token.IPAddress = m_token.IPAddress;
        token.agentName = m_token.agentName;
        token.agentHostInfo = m_token.agentHostInfo;
        int32_t result;
        try {
            result = TwAuthManager::instance()->authenticate(m_credentials, token);
        } catch (const TwException& e) {
            TW_LOG_ERROR(s_log, "Authentication failed with exception " << e);
            result = TW_LOGIN_FAILED_ERROR;
        }
        if (result == TW_LOGIN_SUCCESS && !secondFactorProven(token))
            result = TW_LOGIN_FAILED_TWOFA_REQUIRED;
        connection->getProtoChannel()->handleAuthResult(result, token, m_messageId, connection);
    }

private:
    // True unless the user must give a second factor and the request does not prove the one
    // the user holds: the client sends D(nonce, id), compared in constant time.
    bool secondFactorProven(const TwAuthToken& token) {
        TwProtoServerSupport* support = TwProtoServerSupport::get();
        std::vector<uint8_t> expectedId;
        if (!support || !support->requiresSecondFactor(token.getUserId(), expectedId))
            return true;
        TwByteSpan received, nonce;
        m_credentials.getTwofaHash(received);
        m_credentials.getNonce(nonce);
        std::vector<uint8_t> expected;
        if (expectedId.empty() || received.empty() ||
            !digest(m_credentials.getHashAlgorithm(), nonce, spanOf(expectedId), expected) ||
            expected.size() != received.length || CRYPTO_memcmp(expected.data(), received.data, expected.size()) != 0) {
            TW_LOG_INFO(s_log, "Second factor required for " << m_credentials.getUserName() << "@"
                                                             << connection()->getPeerName());
            return false;
        }
        return true;
    }
    TwConnection* connection() const { return m_connection.get(); }

    TwConnectionRef m_connection;
    TwAuthToken m_token;
    TwAuthCredentials m_credentials;
    int32_t m_messageId;
};

// --- Handlers ----------------------------------------------------------------------------------

class TwHelloReqHdlr : public TwRequestHandlerT<TwProtoChannel, TwHelloRequest> {
public:
    explicit TwHelloReqHdlr(TwProtoChannel* channel)
        : TwRequestHandlerT<TwProtoChannel, TwHelloRequest>(u"tw.hello", channel) {}
    void handle(const TwMessageHeader& header, std::unique_ptr<TwHelloRequest> request,
                TwConnection* connection) override {
        getChannel()->handleHelloRequest(header, *request, connection);
    }
};

class TwHelloRespHdlr : public TwResponseHandlerT<TwProtoChannel, TwHelloResponse> {
public:
    explicit TwHelloRespHdlr(TwProtoChannel* channel)
        : TwResponseHandlerT<TwProtoChannel, TwHelloResponse>(u"tw.hello", channel) {}
    void handle(const TwMessageHeader& header, std::unique_ptr<TwHelloResponse> response,
                TwConnection* connection) override {
        getChannel()->handleHelloResponse(header, *response, connection);
        getChannel()->removeResponseHandler(getMsgId());
    }
};

class TwAuthReqHdlr : public TwRequestHandlerT<TwProtoChannel, TwAuthenticationRequest> {
public:
    explicit TwAuthReqHdlr(TwProtoChannel* channel)
        : TwRequestHandlerT<TwProtoChannel, TwAuthenticationRequest>(u"tw.auth", channel) {}
    void handle(const TwMessageHeader& header, std::unique_ptr<TwAuthenticationRequest> request,
                TwConnection* connection) override {
        getChannel()->handleAuthRequest(header, *request, connection);
    }
};

class TwAuthRespHdlr : public TwResponseHandlerT<TwProtoChannel, TwAuthResponse> {
public:
    explicit TwAuthRespHdlr(TwProtoChannel* channel)
        : TwResponseHandlerT<TwProtoChannel, TwAuthResponse>(u"tw.auth", channel) {}
    void handle(const TwMessageHeader& header, std::unique_ptr<TwAuthResponse> response,
                TwConnection* connection) override {
        getChannel()->handleAuthResponse(header, *response, connection);
        getChannel()->removeResponseHandler(getMsgId());
    }
};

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
    : m_taskGroup(new TwTaskGroup(true, false, &TwProtocolManager::instance()->getTaskManager())),
      m_promptGroup(new TwTaskGroup(true, false, &TwProtocolManager::instance()->getTaskManager())) {
    TwFunctionTrace trace(s_log, "TwProtoChannel");
    m_taskGroup->start();
    m_promptGroup->start();
    m_name = u"TwProtoChannel";
    setConnection(connection);
    setState(CHANSTATE_OPEN);
    setChannelId(0);
    m_helloReqHdlr.reset(new TwHelloReqHdlr(this));
    m_authReqHdlr.reset(new TwAuthReqHdlr(this));
    m_heartbeatReqHdlr.reset(new TwHeartbeatReqHdlr(this));
    m_createChanReqHdlr.reset(new TwCreateChanReqHdlr(this));
    registerRequestHandler(m_helloReqHdlr.get());
    registerRequestHandler(m_authReqHdlr.get());
    registerRequestHandler(m_heartbeatReqHdlr.get());
    registerRequestHandler(m_createChanReqHdlr.get());
    m_authToken.setAgentName(u"(protocol handshake)");
    m_authToken.setAgentHostInfo(u"(unknown)");
}

TwProtoChannel::~TwProtoChannel() {
    m_taskGroup->stop();
    // Its tasks hold the connection, which is being destroyed: none is left.
    m_promptGroup->stop();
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
    removeRequestHandler(m_helloReqHdlr.get());
    removeRequestHandler(m_authReqHdlr.get());
    removeRequestHandler(m_heartbeatReqHdlr.get());
    removeRequestHandler(m_createChanReqHdlr.get());
}

void TwProtoChannel::open(TwConnection* connection, bool isClient) {
    TwFunctionTrace trace(s_log, "open");
    Guard g(m_stateLock);
    setInitiator(isClient);
    if (isClient) {
        m_nextChannelId = 1;
        // Started first: the hello's answer, which may come at once, replaces the interval.
        connection->startHeartbeat(ACE_Time_Value(kInitialHeartbeatSeconds));
        sendHello(connection);
    } else {
        m_nextChannelId = -2;
        const int seconds = static_cast<int>(TwProtocolManager::instance()->getHeartbeatInterval()) + 60;
        TW_LOG_DEBUG2(s_log, "Setting idle timeout to " << seconds << " seconds");
        connection->setIdleTimeout(ACE_Time_Value(seconds));
    }
}

TwAuthToken TwProtoChannel::getAuthToken() {
    std::lock_guard<std::mutex> g(m_tokenLock);
    return m_authToken;
}

TwLoginInfo TwProtoChannel::getLoginInfo() {
    Guard g(m_stateLock);
    return m_login;
}

int32_t TwProtoChannel::getFailureCount() {
    Guard g(m_dispatchLock);
    return m_nFailureCount;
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
        if (!m_bStatusReported && connection) {
            m_bStatusReported = true;
            if (!m_bHelloAnswered) {
                TwConnectionManager* manager = TwConnectionManager::instance();
                if (manager->isViaProxy(connection)) {
                    if (TwConnectionManager::hasProxyAuthFailure(connection)) {
                        const int kind = TwConnectionManager::getProxyAuthFailureKind(connection);
                        reportStatus(kind == 1   ? TW_LOGIN_FAILED_PROXY_AUTH_NTLM
                                     : kind == 0 ? TW_LOGIN_FAILED_PROXY_AUTH
                                                 : TW_LOGIN_FAILED_PROXY_CONNECTION);
                    } else {
                        reportStatus(TW_LOGIN_FAILED_PROXY_CONNECTION);
                    }
                }
            } else if (!m_bAuthenticated) {
                reportStatus(TW_LOGIN_FAILED_CONNECTION);
            }
        }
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

// --- Login source ------------------------------------------------------------------------------

void TwProtoChannel::reportStatus(int32_t status) {
    if (TwLoginHandler* handler = getLoginHandler())
        handler->loginStatus(m_login, status);
    else
        TwLoginManager::instance().notifyLoginStatus(m_login, status);
}

void TwProtoChannel::failConnection(TwConnection* connection, int state) {
    connection->setChannelStatus(state);
    connection->close(0);
}

void TwProtoChannel::runOffReactor(TwConnection* connection, void (TwProtoChannel::*step)(TwConnection*)) {
    if (connection->isTeardownScheduled())
        return;
    m_promptGroup->schedule(new TwProtoClientStepTask(connection, step, m_promptGroup->getTaskManager()));
}

void TwProtoChannel::sendReply(const char16_t* type, int32_t messageId, TwObject& body, TwConnection* connection) {
    auto* reply = new TwMessage(0, body, type, 1, messageId, 0, u"");
    sendMessage(reply, connection, true);
}

// --- Client handshake --------------------------------------------------------------------------

void TwProtoChannel::sendHello(TwConnection* connection) {
    TwFunctionTrace trace(s_log, "sendHello");
    // Getting the login may ask the user: not on the thread that runs the connections.
    runOffReactor(connection, &TwProtoChannel::sendHelloWithLogin);
}

void TwProtoChannel::sendHelloWithLogin(TwConnection* connection) {
    TwFunctionTrace trace(s_log, "sendHello");
    TwLoginInfo login;
    {
        Guard g(m_stateLock);
        login = m_login;
    }
    bool have;
    if (TwLoginHandler* handler = getLoginHandler()) {
        TW_LOG_INFO(s_log, "using login override");
        have = handler->getLogin(login, 0, kTwServiceLoginDomain);
    } else {
        have = TwLoginManager::instance().getLoginInfo(login, 0, true, kTwServiceLoginDomain);
    }
    if (!have) {
        TW_LOG_ERROR(s_log, "getLogin failed");
        failConnection(connection, CHANSTATE_FAILED);
        return;
    }
    TwHelloRequest hello;
    {
        Guard g(m_stateLock);
        m_login = login;
        hello.username = m_login.getUsername();
        hello.domain = m_login.getDomain();
    }
    TwProtocolManager* pm = TwProtocolManager::instance();
    hello.agentInfo.setKey(kAgentKey);
    hello.agentInfo.setName(pm->getAgentName());
    hello.agentInfo.setVersion(pm->getAgentVersion());
    hello.agentInfo.setUpdateStatus(0);
    hello.agentInfo.setHostInfo(pm->getHostInfo());
    auto* message = new TwMessage(0, hello, u"tw.hello", 0, 0, 0, u"");
    auto* handler = new TwHelloRespHdlr(this);
    TW_LOG_DEBUG2(s_log, "Sending hello request to " << connection->getPeerName());
    if (sendRequest(message, handler, connection, true) == 0)
        delete handler;
}

void TwProtoChannel::handleHelloResponse(const TwMessageHeader&, const TwHelloResponse& response,
                                         TwConnection* connection) {
    TW_LOG_DEBUG2(s_log, "Received hello response, heartbeat " << response.heartbeatInterval);
    {
        Guard g(m_stateLock);
        m_bHelloAnswered = true;
    }
    if (response.result == TW_LOGIN_FAILED_REDIRECTION_NEEDED) {
        const TwRedirectionEndPoint& ep = response.redirectionEndPoint;
        TW_LOG_INFO(s_log, "Login failed, must redirect to " << ep.host << ":" << ep.port);
        // A redirect that came over TLS is followed only to TLS: a plain endpoint would hand
        // the password proof and all later traffic to whoever can see the network.
        const bool downgrade = isTls(connection) && !ep.ssl;
        if (downgrade)
            TW_LOG_INFO(s_log, "Refusing redirect to " << ep.host << ":" << ep.port
                                                       << " without SSL received over an SSL connection");
        if (!ep.host.empty() && ep.port != 0 && !downgrade) {
            TwConnectionManager* manager = TwConnectionManager::instance();
            manager->setRedirect(TwRedirectInfo(ep.host, ep.port, ep.ttl, ep.ssl));
            manager->setConnectNow();
            {
                Guard g(m_stateLock);
                reportStatus(TW_LOGIN_FAILED_REDIRECTION_NEEDED);
            }
            failConnection(connection, CHANSTATE_CLOSED);
            return;
        }
        TW_LOG_INFO(s_log, "Login failed with status " << TW_LOGIN_FAILED_REDIRECTION_NEEDED
                                                        << " and wrong redirect info.");
        {
            Guard g(m_stateLock);
            m_bStatusReported = true;
            reportStatus(TW_LOGIN_FAILED_REDIRECTION_NEEDED);
        }
        reattemptLogin(connection);
        return;
    }
    if (response.result != TW_LOGIN_SUCCESS) {
        TW_LOG_INFO(s_log, "Login failed with status " << response.result << " ("
                                                        << twLoginStatusText(response.result) << ")");
        {
            Guard g(m_stateLock);
            m_bStatusReported = true;
            reportStatus(response.result);
        }
        reattemptLogin(connection);
        return;
    }
    TwCapability capability(response.agentInfo);
    const bool mandatory = capability.getUpdateStatus() == 0;
    TW_LOG_INFO(s_log, (mandatory ? "mandatory capability required for key " : "non-mandatory capability found for key ")
                           << capability.getKey() << ", name " << capability.getName() << ", version "
                           << versionText(capability.getVersion()));
    if (TwLoginHandler* handler = getLoginHandler())
        handler->capabilityNotice(capability);
    else
        TwLoginManager::instance().capabilityNotice(capability);
    if (mandatory) {
        if (isInitiator())
            TwConnectionManager::instance()->setIncompatibleVersion();
        {
            Guard g(m_stateLock);
            m_bStatusReported = true;
            reportStatus(TW_LOGIN_FAILED_CAPABILITIES);
        }
        failConnection(connection, CHANSTATE_FAILED);
        return;
    }
    // Only real digests prove a password: "NONE" yields the same bytes for every password.
    if (!TwHash::isSupported(response.hashAlgorithm)) {
        TW_LOG_ERROR(s_log, "Refusing hash algorithm " << response.hashAlgorithm << " of " << connection->getPeerName());
        {
            Guard g(m_stateLock);
            m_bStatusReported = true;
            reportStatus(TW_LOGIN_FAILED_ERROR);
        }
        failConnection(connection, CHANSTATE_FAILED);
        return;
    }
    if (response.heartbeatInterval > 0)
        connection->changeHeartbeat(ACE_Time_Value(response.heartbeatInterval));
    const std::vector<uint8_t> nonce = bytesOf(response.nonce);
    const std::vector<uint8_t> salt = bytesOf(response.salt);
    TW_LOG_DEBUG2(s_log, "handleHelloResponse: nonce is <not shown>");
    TW_LOG_DEBUG2(s_log, "handleHelloResponse: salt is <not shown>");
    TW_LOG_INFO(s_log, "handleHelloResponse - set new nonce value " << spanOf(nonce));
    {
        Guard g(m_stateLock);
        m_hashAlgorithm = response.hashAlgorithm;
        m_nonce = nonce;
        m_salt = salt;
        m_login.setSaltAndHashPassword(spanOf(m_salt), m_hashAlgorithm);
    }
    sendAuth(connection);
}

void TwProtoChannel::sendAuth(TwConnection* connection) {
    TwFunctionTrace trace(s_log, "sendAuth");
    TwAuthenticationRequest request;
    {
        Guard g(m_stateLock);
        TwByteSpan pwdhash;
        m_login.getPasswordHash(pwdhash);
        TW_LOG_DEBUG2(s_log, "salt is <not shown>");
        TW_LOG_DEBUG2(s_log, "hash(salt+password)=<not shown>");
        std::vector<uint8_t> hash;
        if (!digest(m_hashAlgorithm, spanOf(m_nonce), pwdhash, hash)) {
            TW_LOG_ERROR(s_log, "Could not compute the password hash with algorithm " << m_hashAlgorithm);
            reattemptLogin(connection);
            return;
        }
        TW_LOG_DEBUG2(s_log, "nonce is <not shown>");
        TW_LOG_DEBUG2(s_log, "hash(nonce+hash(salt+password))=<not shown>");
        request.hash = byteString(hash);
        TwByteSpan twofaId;
        m_login.getTwofaId(twofaId);
        if (twofaId.empty()) {
            TW_LOG_INFO(s_log, "TwofaId is empty, trying to get from login manager");
            TwByteSpan stored;
            TwLoginManager::instance().getTwoFaIdBytes(stored);
            const std::vector<uint8_t> copy = bytesOf(stored);
            if (!copy.empty()) {
                TW_LOG_INFO(s_log, "Set twofaId from login manager ");
                m_login.setTwofaId(spanOf(copy));
            }
            m_login.getTwofaId(twofaId);
        }
        if (twofaId.empty()) {
            TW_LOG_INFO(s_log, "Twofaid is empty");
        } else {
            std::vector<uint8_t> twofaHash;
            if (!digest(m_hashAlgorithm, spanOf(m_nonce), twofaId, twofaHash)) {
                TW_LOG_ERROR(s_log, "Could not compute 2fa hash");
                reattemptLogin(connection);
                return;
            }
            request.twofahash = byteString(twofaHash);
            TW_LOG_INFO(s_log, "Appending uniqueTwofaId (hashed) to the request <not shown>");
        }
        TW_LOG_INFO(s_log, "Nonce is " << spanOf(m_nonce));
    }
    TW_LOG_DEBUG2(s_log, "Sending auth request to " << connection->getPeerName());
    auto* message = new TwMessage(0, request, u"tw.auth", 0, 0, 0, u"");
    TW_LOG_DEBUG2(s_log, "sendMessage " << message->getHeader());
    if (message->getRecord())
        TW_LOG_DEBUG2(s_log, "sendMessage " << *message->getRecord());
    auto* handler = new TwAuthRespHdlr(this);
    if (sendRequest(message, handler, connection, true) == 0)
        delete handler;
}

void TwProtoChannel::handleAuthResponse(const TwMessageHeader&, const TwAuthResponse& response,
                                        TwConnection* connection) {
    m_bPeerToken = false;
    TW_LOG_DEBUG2(s_log, "handleAuthResponse: " << describe(response));
    TwLoginManager::instance().serverTimeUpdate(response.stime);
    const int32_t result = response.authenticationResult;
    if (result != TW_LOGIN_SUCCESS) {
        TW_LOG_INFO(s_log, "Login failed with status " << result << " (" << twLoginStatusText(result) << ")");
        {
            Guard g(m_stateLock);
            m_bStatusReported = true;
            reportStatus(result);
        }
        if (result == TW_LOGIN_FAILED_TWOFA_REQUIRED)
            runOffReactor(connection, &TwProtoChannel::requestSecondFactor);  // may wait for the user
        else
            reattemptLogin(connection);
        return;
    }
    TW_LOG_INFO(s_log, "Login success");
    Guard g(m_stateLock);
    TwLoginHandler* handler = getLoginHandler();
    const uint32_t generation =
        handler ? handler->getMetadataGeneration() : TwLoginManager::instance().getMetadataGeneration();
    if (generation != TwAuthResponse::NO_GENERATION && generation != response.metdataGeneration) {
        TW_LOG_INFO(s_log, "Client metadata generation (" << generation << ") does not match current user value ("
                                                          << response.metdataGeneration << ")");
        m_bStatusReported = true;
        reportStatus(TW_LOGIN_FAILED_METADATA_GENERATION_MISMATCH);
        return;
    }
    m_login.setUserId(response.userId);
    m_login.setDisplayName(response.displayName);
    m_login.setLoginTime(response.stime);
    m_bStatusReported = true;
    TW_LOG_INFO(s_log, "Login time from auth request (succeeded) is " << m_login.getLoginTime());
    m_bAuthenticated = true;
    reportStatus(TW_LOGIN_SUCCESS);
    if (handler)
        handler->setMetadataGeneration(response.metdataGeneration);
    else
        TwLoginManager::instance().setMetadataGeneration(response.metdataGeneration);
    setAuthenticatedAndSendQueued();
}

void TwProtoChannel::requestSecondFactor(TwConnection* connection) {
    TwString id;
    int64_t loginTime = 0;
    bool cancelled = false;
    TwLoginHandler* handler = getLoginHandler();
    const bool have = handler ? handler->getTwoFaId(id, loginTime, cancelled)
                              : TwLoginManager::instance().getTwoFaId(id, loginTime, cancelled);
    if (connection->isTeardownScheduled())
        return;
    if (have) {
        {
            Guard g(m_stateLock);
            const std::string bytes = toUtf8(id);
            m_login.setTwofaId(TwByteSpan(bytes.data(), static_cast<uint32_t>(bytes.size())));
            m_login.setLoginTime(loginTime);
        }
        TW_LOG_INFO(s_log, "Login time received from 2fa fsapi call is " << loginTime);
        sendAuth(connection);
        return;
    }
    if (cancelled) {
        Guard g(m_stateLock);
        m_login.clear();
        reportStatus(TW_LOGIN_FAILED_TWOFA_REQUIRED);
    }
    reattemptLogin(connection);
}

void TwProtoChannel::reattemptLogin(TwConnection* connection) {
    int32_t attempts;
    {
        Guard g(m_stateLock);
        attempts = ++m_nFailedAttempts;
    }
    // A server that keeps refusing without closing (a redirect it cannot give, say) would
    // otherwise be asked again as fast as the network allows: after as many failures as a
    // server accepts, the connection goes and the channels' reconnect delay takes over.
    if (attempts > kMaxLoginFailures) {
        TW_LOG_INFO(s_log, "Closing connection to " << connection->getPeerName() << " after " << attempts
                                                    << " failed login attempts");
        connection->close(0);
        return;
    }
    TW_LOG_INFO(s_log, "Re-attempting login");
    {
        Guard g(m_stateLock);
        m_login.clear();
    }
    sendHello(connection);
}

// --- Server handshake --------------------------------------------------------------------------

void TwProtoChannel::handleHelloRequest(const TwMessageHeader& header, const TwHelloRequest& request,
                                        TwConnection* connection) {
    const TwString peer = connection->getPeerName();
    TW_LOG_DEBUG1(s_log, "handleHelloRequest: hello request is from " << peer << ". user name = " << request.username);
    TwProtocolManager* pm = TwProtocolManager::instance();
    std::vector<uint8_t> nonce(TwHash::NONCE_LENGTH);
    TwHash::instance().random(nonce.data(), nonce.size());
    int32_t algorithm;
    {
        Guard g(m_stateLock);
        m_login.setDomain(request.domain);
        m_login.setUsername(request.username);
        m_hashAlgorithm = pm->getHashAlgorithm();
        algorithm = m_hashAlgorithm;
        m_nonce = nonce;
    }
    TW_LOG_INFO(s_log, "handleHelloRequest - set new nonce value " << spanOf(nonce));
    {
        std::lock_guard<std::mutex> g(m_tokenLock);
        if (request.agentInfo.getKey() == kAgentKey) {
            m_authToken.agentName = request.agentInfo.getName();
            m_authToken.agentHostInfo = request.agentInfo.getHostInfo();
        }
        m_authToken.IPAddress = peer;
    }
    TwHelloResponse response;
    response.heartbeatInterval = static_cast<int32_t>(pm->getHeartbeatInterval());
    response.hashAlgorithm = algorithm;
    response.nonce = byteString(nonce);
    checkAgentVersion(request.agentInfo, response.agentInfo);
    response.result = TW_LOGIN_SUCCESS;
    if (!connection->isTeardownScheduled())
        m_taskGroup->schedule(new TwProtoGetUserInfoTask(connection, request.domain, request.username, response,
                                                         static_cast<int32_t>(header.getMsgID()),
                                                         m_taskGroup->getTaskManager()));
    TW_LOG_DEBUG1(s_log, "Done with handleHelloRequest: hello request is from " << peer << ". user name = "
                                                                                 << request.username);
}

void TwProtoChannel::checkAgentVersion(const TwCapability& q, TwCapability& r) {
    r.setKey(kAgentKey);
    r.setName(q.getName());
    r.setVersion(TwVersion());
    r.setHostInfo(TwString());
    const std::string name = toUtf8(q.getName());
    if (q.getName().empty()) {
        r.setUpdateStatus(0);
        TW_LOG_INFO(s_log, "Agent missing, sending ");
        return;
    }
    TwProtocolManager* pm = TwProtocolManager::instance();
    const std::string version = versionText(q.getVersion());
    if (pm->hasAgentWildcard()) {
        r.setUpdateStatus(2);
        TW_LOG_INFO(s_log, "Agent '" << name << "' version " << version
                                     << " allowed because of agent wildcard, setting OK");
        return;
    }
    TwVersion latest;
    if (!pm->getLatestAgentVersion(q.getName().c_str(), latest)) {
        r.setUpdateStatus(0);
        TW_LOG_INFO(s_log, "Agent '" << name << "' not found, sending MANDATORY");
        return;
    }
    r.setVersion(latest);
    const TwVersion& v = q.getVersion();
    if (v.getMajor() != latest.getMajor()) {
        r.setUpdateStatus(0);
        TW_LOG_INFO(s_log, "Agent '" << name << "' version " << version << " incompatible with latest version "
                                     << versionText(latest) << ", setting MANDATORY");
    } else if (v < latest) {
        r.setUpdateStatus(1);
        TW_LOG_INFO(s_log, "Agent '" << name << "' version " << version << " compatible with latest version "
                                     << versionText(latest) << ", setting OPTIONAL");
    } else {
        r.setUpdateStatus(2);
        TW_LOG_INFO(s_log, "Agent '" << name << "' version " << version << " compatible with latest version "
                                     << versionText(latest) << ", setting OK");
    }
}

void TwProtoChannel::handleUserSaltLookup(const TwUser* user, int32_t, TwHelloResponse& response,
                                          TwConnection* connection) {
    TwProtoServerSupport* support = TwProtoServerSupport::get();
    std::vector<uint8_t> salt;
    if (support)
        salt = support->getPasswordSalt(user);
    {
        Guard g(m_stateLock);
        m_salt = salt;
    }
    response.salt = byteString(salt);
    TW_LOG_DEBUG2(s_log, "handleUserSaltLookup: (" << connection->getPeerName() << ") recording salt <not shown>");
}

void TwProtoChannel::checkPodRedirect(const TwUser* user, int32_t, TwHelloResponse& response, TwConnection*) {
    TwProtoServerSupport* support = TwProtoServerSupport::get();
    TwProtoServerSupport::PodEndpoint pod;
    const TwProtoServerSupport::PodLookup where =
        support ? support->findPod(user, pod) : TwProtoServerSupport::POD_LOCAL_VOLUME;
    switch (where) {
    case TwProtoServerSupport::POD_LOCAL_VOLUME:
        TW_LOG_DEBUG1(s_log, "Failed pod lookup for a local volume. User: "
                                 << (support ? support->getDisplayName(user) : TwString())
                                 << " Vid: " << (support ? support->getVolumeId(user) : 0u));
        return;
    case TwProtoServerSupport::POD_NOT_FOUND:
        TW_LOG_DEBUG1(s_log, "Failed pod lookup for podName: " << pod.podName);
        return;
    case TwProtoServerSupport::POD_LOCAL:
        return;
    case TwProtoServerSupport::POD_REMOTE:
        break;
    }
    response.result = TW_LOGIN_FAILED_REDIRECTION_NEEDED;
    const int32_t ttl = TwProtocolManager::instance()->getRedirectTtl();
    std::ostringstream ttlText;
    if (ttl < 0)
        ttlText << "One time only";
    else
        ttlText << (ttl / 86400) << " days";
    TW_LOG_INFO(s_log, "Redirecting client to use pod: " << pod.podName << " with proxy: " << pod.proxy
                                                         << " ssl: " << (pod.ssl ? "true" : "false")
                                                         << " ttl: " << ttlText.str());
    response.redirectionEndPoint = TwRedirectionEndPoint(pod.host, pod.port, ttl < 0 ? -1 : ttl, pod.ssl);
}

void TwProtoChannel::sendHelloResponse(const TwUser* user, int32_t messageId, TwHelloResponse& response,
                                       TwConnection* connection) {
    sendReply(u"tw.hello", messageId, response, connection);
    TwProtoServerSupport* support = TwProtoServerSupport::get();
    TW_LOG_DEBUG1(s_log, "Send hello response to " << connection->getPeerName() << ". user name = "
                                                   << (support ? support->getUserName(user) : getLoginInfo().getUsername()));
}

void TwProtoChannel::handleUserNotFound(bool lookupError, int32_t messageId, TwConnection* connection) {
    std::ostringstream text;
    text << "Unknown user for " << connection->getPeerName();
    if (lookupError) {
        text << " because of error during lookup.";
        TW_LOG_ERROR(s_log, text.str());
    } else {
        TW_LOG_INFO(s_log, text.str());
    }
    const int32_t status = lookupError ? TW_LOGIN_FAILED_ERROR : TW_LOGIN_FAILED_UNKNOWN_USER;
    bool keep;
    {
        Guard d(m_dispatchLock);
        keep = handleAsyncAuthResult(status, TwAuthToken(), connection);
        if (keep) {
            Guard g(m_stateLock);
            m_login.setUsername(TwString());
        }
    }
    if (keep) {
        TwHelloResponse response;
        response.result = status;
        sendReply(u"tw.hello", messageId, response, connection);
    }
}

void TwProtoChannel::handleAuthRequest(const TwMessageHeader& header, const TwAuthenticationRequest& request,
                                       TwConnection* connection) {
    const TwString peer = connection->getPeerName();
    const int32_t messageId = static_cast<int32_t>(header.getMsgID());
    TwLoginInfo login;
    int32_t algorithm;
    std::vector<uint8_t> nonce;
    {
        Guard g(m_stateLock);
        login = m_login;
        algorithm = m_hashAlgorithm;
        nonce = m_nonce;
    }
    TW_LOG_DEBUG1(s_log, "handleAuthRequest: peer name is " << peer << ". user name = " << login.getUsername());
    if (login.getUsername().empty()) {
        TW_LOG_ERROR(s_log, "Received auth request when username is unknown");
        handleAuthResult(TW_LOGIN_FAILED_UNKNOWN_USER, getAuthToken(), messageId, connection);
        return;
    }
    const std::vector<uint8_t> hash = bytesOf(request.hash);
    const int expected = TwHash::digestLength(algorithm);
    if (expected <= 0 || static_cast<int>(hash.size()) != expected) {
        TW_LOG_ERROR(s_log, "incorrect hash length: expected " << expected << ", received " << hash.size());
        handleAuthResult(TW_LOGIN_FAILED_ERROR, getAuthToken(), messageId, connection);
        return;
    }
    const std::vector<uint8_t> twofaHash = bytesOf(request.twofahash);
    TwAuthCredentials credentials(login.getUsername().c_str(), login.getDomain().c_str(), spanOf(nonce),
                                  spanOf(hash), algorithm, spanOf(twofaHash));
    if (!connection->isTeardownScheduled())
        m_taskGroup->schedule(
            new TwProtoAuthTask(connection, getAuthToken(), credentials, messageId, m_taskGroup->getTaskManager()));
    TW_LOG_DEBUG1(s_log, "Done with handleAuthRequest: peer name is " << peer << ". user name = "
                                                                       << login.getUsername());
}

bool TwProtoChannel::handleAsyncAuthResult(int32_t result, const TwAuthToken& token, TwConnection* connection) {
    Guard d(m_dispatchLock);
    const TwString peer = connection->getPeerName();
    TW_LOG_DEBUG2(s_log, "handling asyncronous authentication result on protochannel " << address(this)
                                                                                       << ", connection " << peer);
    const TwString user = getLoginInfo().getUsername();
    if (result != TW_LOGIN_SUCCESS) {
        const int32_t count = ++m_nFailureCount;
        if (count <= kMaxLoginFailures) {
            TW_LOG_INFO(s_log, "Login failed: " << user << "@" << peer);
            return true;
        }
        TW_LOG_INFO(s_log, "Closing connection to " << user << "@" << peer << " after " << count << " failures");
        connection->close(0);
        TwPlatformEventManager::instance().postEvent(
            std::make_unique<TwLoginEvent>(getAuthToken(), user, TW_LOGIN_FAILED_TOO_MANY_FAILURES), -1);
        return false;
    }
    {
        Guard g(m_stateLock);
        m_bAuthenticated = true;
    }
    {
        std::lock_guard<std::mutex> g(m_tokenLock);
        m_authToken = token;
    }
    TW_LOG_INFO(s_log, "Login succeeded: " << user << "@" << peer << " with agent " << token.agentName << " / "
                                           << token.agentHostInfo);
    if (TwProtoServerSupport* support = TwProtoServerSupport::get())
        support->recordLogin(token.getUserId(), token.agentName, token.agentHostInfo);
    return true;
}

void TwProtoChannel::handleAuthResult(int32_t result, const TwAuthToken& token, int32_t messageId,
                                      TwConnection* connection) {
    Guard d(m_dispatchLock);
    if (!handleAsyncAuthResult(result, token, connection))
        return;
    const TwAuthToken current = getAuthToken();
    const TwString user = getLoginInfo().getUsername();
    TwPlatformEventManager::instance().postEvent(std::make_unique<TwLoginEvent>(current, user, result), -1);
    TwAuthResponse response;
    response.authenticationResult = result;
    response.stime = 0;
    const bool authenticated = isAuthenticated();
    if (authenticated) {
        response.userId = static_cast<int32_t>(current.getUserId());
        response.displayName = current.getDisplayName();
        try {
            TwUser* found = nullptr;
            TwProtoServerSupport* support = TwProtoServerSupport::get();
            if (TwAuthManager::instance()->getUserById(current.getDomain().c_str(), current.getUserId(), found) &&
                found) {
                response.metdataGeneration = support ? support->getGeneration(found) : TwAuthResponse::NO_GENERATION;
                if (support)
                    support->deleteUser(found);
            } else {
                response.metdataGeneration = TwAuthResponse::NO_GENERATION;
            }
        } catch (const TwAuthException& e) {
            TW_LOG_ERROR(s_log, "Caught exception, setting auth status to FAILED_ERROR:" << e);
            response.authenticationResult = TW_LOGIN_FAILED_ERROR;
        }
    } else {
        response.userId = -1;
    }
    sendReply(u"tw.auth", messageId, response, connection);
    TW_LOG_DEBUG1(s_log, "handleAuthResult: send result to " << connection->getPeerName() << ". user name = " << user);
    // Channels this side asked for meanwhile go out after the reply, so that the peer knows
    // the handshake succeeded when they arrive.
    if (authenticated)
        setAuthenticatedAndSendQueued();
}

// --- Server support ----------------------------------------------------------------------------

namespace {
std::atomic<TwProtoServerSupport*> s_serverSupport{nullptr};
}  // namespace

TwProtoServerSupport::~TwProtoServerSupport() = default;

void TwProtoServerSupport::install(TwProtoServerSupport* support) { s_serverSupport = support; }

TwProtoServerSupport* TwProtoServerSupport::get() { return s_serverSupport.load(); }
