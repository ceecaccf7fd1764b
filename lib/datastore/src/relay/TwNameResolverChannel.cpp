#include "TwNameResolverChannel.h"

#include "TwAuthManager.h"
#include "TwConfigElement.h"
#include "TwCountdown.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwLoginManager.h"
#include "TwMessage.h"
#include "TwMessageHandler.h"
#include "TwRecordExchange.h"
#include "TwRelayPeer.h"
#include "TwRemoteVolume.h"
#include "TwTimeValue.h"
#include "TwUser.h"
#include "TwVolumeManager.h"

TW_LOG_CATEGORY(s_log, "datastore.nameresolver_channel");

namespace {
const TwObjectFactoryT<TwNameResolverMsg> s_msg(typeid(TwNameResolverMsg), u"TwNameResolverMsg", u"TwObject");
const TwObjectFactoryT<TwNameResolverChannel> s_channel(typeid(TwNameResolverChannel), u"TwNameResolverChannel",
                                                        u"TwMessageChannel");
const char16_t* const kType = u"NameResolver";

// Without a sync server, the server of the remote volume mounted at "/" answers (port 0 when
// "/" holds no volume or a local one).
TwEndpoint rootRemoteVolumeEndpoint() {
    TwVolume* root = nullptr;
    try {
        root = TwVolumeManager::instance().getVolume(TwPath(u"/"));
    } catch (const TwVolumeException&) {
        return TwEndpoint();
    }
    auto* remote = root && !root->isLocal() ? dynamic_cast<TwRemoteVolume*>(root) : nullptr;
    return remote ? remote->getServerEndpoint() : TwEndpoint();
}

// What the waiting caller and its response handler share; the handler may outlive the wait.
struct Answer {
    TwCountdown countdown{1};
    std::mutex lock;
    std::unique_ptr<TwNameResolverMsg> reply;
};

class TwBlockingResolverResponseHdlr : public TwResponseHandlerT<TwNameResolverChannel, TwNameResolverMsg> {
public:
    TwBlockingResolverResponseHdlr(TwNameResolverChannel* channel, std::shared_ptr<Answer> answer)
        : TwResponseHandlerT(kType, channel), m_answer(std::move(answer)) {}
    void handle(const TwMessageHeader&, std::unique_ptr<TwNameResolverMsg> reply, TwConnection*) override {
        {
            std::lock_guard<std::mutex> g(m_answer->lock);
            m_answer->reply = std::move(reply);
        }
        if (m_answer->countdown.getCount() > 0)
            m_answer->countdown.countDown();
    }
    void handleChannelError(int error) override {
        TW_LOG_ERROR(s_log, "Channel error: " << error);
        if (m_answer->countdown.getCount() > 0)
            m_answer->countdown.countDown();
    }

private:
    std::shared_ptr<Answer> m_answer;
};

class TwResolveRequestHdlr : public TwRequestHandlerT<TwNameResolverChannel, TwNameResolverMsg> {
public:
    explicit TwResolveRequestHdlr(TwNameResolverChannel* channel) : TwRequestHandlerT(kType, channel) {}
    void handle(const TwMessageHeader& header, std::unique_ptr<TwNameResolverMsg> request,
                TwConnection* connection) override {
        getChannel()->handleResolveRequest(std::move(request), header, connection);
    }
};
}  // namespace

TwNameResolverMsg::TwNameResolverMsg() : m_domain(kTwServiceLoginDomain) {}

void TwNameResolverMsg::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("domain", m_domain, 128);
    ex.exchange("id", m_id, 128);
    ex.exchange("name", m_name, 128);
    ex.exchange("found", m_bFound, 128);
}

TwNameResolverChannel::TwNameResolverChannel() : m_requestHandler(std::make_unique<TwResolveRequestHdlr>(this)) {
    m_name = u"TwNameResolverChannel";
    registerRequestHandler(m_requestHandler.get());
}

TwNameResolverChannel::~TwNameResolverChannel() {
    leaveLiveSet();
    removeRequestHandler(m_requestHandler.get());
}

void TwNameResolverChannel::setEndpoint(const TwEndpoint& endpoint) {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_bConnected) {
        m_endpoint = endpoint;
        m_bEndpointSet = true;
    }
}

int32_t TwNameResolverChannel::resolveUserId(const TwString& userName) {
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_bConnected) {
            TW_LOG_DEBUG1(s_log, "Connecting resolver channel");
            TwEndpoint endpoint = m_endpoint;
            if (!m_bEndpointSet) {
                endpoint = TwVolumeManager::instance().getSyncServerEndpoint();
                if (endpoint.getPort() == 0)
                    endpoint = rootRemoteVolumeEndpoint();
            }
            if (endpoint.getPort() == 0)
                TW_THROW(s_log, TwConfigElementException(u"no remote volume available"));
            setInitiator(true);
            connect(endpoint, false, true, 0);
            m_bConnected = true;
        }
    }
    TW_LOG_DEBUG1(s_log, "Sending resolve request for " << userName);
    TwNameResolverMsg request;
    request.m_name = userName;
    auto answer = std::make_shared<Answer>();
    auto* handler = new TwBlockingResolverResponseHdlr(this, answer);
    const int msgId = sendRequest(new TwMessage(*this, request, kType, 0, 0, 0, u""), handler, nullptr, true);
    if (msgId == 0) {
        delete handler;  // the channel is closed: no reply can come
        return -1;
    }
    if (!answer->countdown.timedWait(TwTimeValue::now() + TwTimeValue(WAIT_SECONDS, 0)))
        TW_LOG_INFO(s_log, "resolve request for " << userName << " timed out");
    removeResponseHandler(msgId);
    std::lock_guard<std::mutex> g(answer->lock);
    if (answer->reply && answer->reply->m_bFound)
        return static_cast<int32_t>(answer->reply->m_id);
    return -1;
}

void TwNameResolverChannel::handleResolveRequest(std::unique_ptr<TwNameResolverMsg> request,
                                                 const TwMessageHeader& header, TwConnection* connection) {
    TwAuthToken peer;
    if (!twrelay::authenticatedPeer(connection, peer)) {
        TW_LOG_ERROR(s_log, "resolve request from a peer this side did not authenticate dropped");
        return;
    }
    TwUser* user = nullptr;
    bool found = false;
    try {
        if (request->m_id != TwNameResolverMsg::NO_ID) {
            TW_LOG_DEBUG1(s_log, "Resolving user with ID " << request->m_id);
            found = TwAuthManager::instance()->getUserById(request->m_domain.c_str(), request->m_id, user);
        } else if (!request->m_name.empty()) {
            TW_LOG_DEBUG1(s_log, "Resolving user with username " << request->m_name);
            found = TwAuthManager::instance()->getUserByName(request->m_domain.c_str(), request->m_name.c_str(), user);
        } else {
            TW_LOG_ERROR(s_log, "resolve request missing valid id or username");
        }
    } catch (const TwAuthException& e) {
        TW_LOG_ERROR(s_log, "handleResolveRequest: user lookup failed with auth exception: " << e.getMessage());
        found = false;
    }
    std::unique_ptr<TwUser> owned(user);
    TwNameResolverMsg reply;
    reply.m_domain = request->m_domain;
    if (found && owned) {
        TW_LOG_DEBUG1(s_log, "resolve succeeded");
        reply.m_bFound = true;
        reply.m_id = static_cast<uint32_t>(owned->getUserId());
        reply.m_name = owned->getUsername();
    } else {
        TW_LOG_DEBUG1(s_log, "resolve failed");
        reply.m_id = request->m_id;
        reply.m_name = request->m_name;
    }
    sendMessage(std::make_unique<TwMessage>(*this, reply, kType, 1, static_cast<int32_t>(header.getMsgID()), 0, u""),
                connection, true);
}
