#include "TwIncrCounterChannel.h"

#include "TwCountdown.h"
#include "TwDatastoreCounter.h"
#include "TwDatastoreSession.h"
#include "TwLog.h"
#include "TwMessage.h"
#include "TwMessageChannelExistsStatusHolder.h"
#include "TwMessageHandler.h"
#include "TwRecordExchange.h"
#include "TwRelayPeer.h"
#include "TwTaskGroup.h"
#include "TwTimeValue.h"

TW_LOG_CATEGORY(s_log, "datastore.incr_counter_channel");
TW_LOG_CATEGORY(s_ifEqualLog, "datastore.incr_counter_channel_if_equal");

namespace {
const uint8_t kFlags = 128;

const TwObjectFactoryT<icc::TwIncrCounterRequest> s_request(typeid(icc::TwIncrCounterRequest),
                                                            u"TwIncrCounterRequest", u"TwObject");
const TwObjectFactoryT<icc::TwIncrCounterIfEqualRequest> s_ifEqualRequest(typeid(icc::TwIncrCounterIfEqualRequest),
                                                                           u"TwIncrCounterIfEqualRequest",
                                                                           u"TwObject");
const TwObjectFactoryT<icc::TwIncrCounterResponse> s_response(typeid(icc::TwIncrCounterResponse),
                                                              u"TwIncrCounterResponse", u"TwObject");
const TwObjectFactoryT<icc::TwIncrCounterIfEqualResponse> s_ifEqualResponse(
    typeid(icc::TwIncrCounterIfEqualResponse), u"TwIncrCounterIfEqualResponse", u"TwObject");
const TwObjectFactoryT<TwIncrCounterChannel> s_channel(typeid(TwIncrCounterChannel), u"TwIncrCounterChannel",
                                                       u"TwMessageChannel");
const TwObjectFactoryT<TwIncrCounterIfEqualChannel> s_ifEqualChannel(typeid(TwIncrCounterIfEqualChannel),
                                                                     u"TwIncrCounterIfEqualChannel",
                                                                     u"TwMessageChannel");

struct Names {
    const char16_t* request;
    const char16_t* response;
    const char16_t* agent;
    const char* call;
};
const Names kPlain{u"IncrCounterRequest", u"IncrCounterResponse", u"TwIncrCounterChannel", "incrCounter"};
const Names kIfEqual{u"IncrCounterIfEqualRequest", u"IncrCounterIfEqualResponse", u"TwIncrCounterIfEqualChannel",
                     "incrCounterIfEqual"};

const Names& namesOf(bool ifEqual) { return ifEqual ? kIfEqual : kPlain; }
TwLogCategory* logOf(bool ifEqual) { return ifEqual ? s_ifEqualLog : s_log; }

// What a waiting caller and its response handler share; the handler may outlive the wait.
struct Waiting {
    TwCountdown countdown{1};
    std::mutex lock;
    int64_t value = 0;
    int32_t status = TwCounterChannelBase::STATUS_TIMED_OUT;

    void finish(int64_t v, int32_t s) {
        {
            std::lock_guard<std::mutex> g(lock);
            value = v;
            status = s;
        }
        if (countdown.getCount() > 0)
            countdown.countDown();
    }
};

class ResponseHdlr : public TwResponseHandlerT<TwCounterChannelBase, icc::TwIncrCounterResponse> {
public:
    ResponseHdlr(const char16_t* type, TwCounterChannelBase* channel, std::shared_ptr<Waiting> waiting)
        : TwResponseHandlerT(type, channel), m_waiting(std::move(waiting)) {}
    void handle(const TwMessageHeader&, std::unique_ptr<icc::TwIncrCounterResponse> reply, TwConnection*) override {
        m_waiting->finish(reply->getVal(), static_cast<int32_t>(reply->getStatus()));
    }
    void handleChannelError(int error) override {
        TW_LOG_ERROR(logOf(getChannel()->isIfEqual()), "Channel error. err = " << error);
        m_waiting->finish(0, TwCounterChannelBase::STATUS_CHANNEL_ERROR);
    }

private:
    std::shared_ptr<Waiting> m_waiting;
};

// One request's increment on the channel's task group.
class ServeTask : public TwTask {
public:
    ServeTask(TwCounterChannelBase* channel, const TwDsId& counter, int64_t ifEqualVal, uint32_t messageId,
              const TwAuthToken& peer)
        : TwTask(0, channel->getTaskGroup().getTaskManager()),
          m_channel(channel),
          m_holder(channel->getExistsHolder()),
          m_counter(counter),
          m_ifEqualVal(ifEqualVal),
          m_messageId(messageId),
          m_peer(peer) {}
    void execute() override {
        auto guard = m_holder->lockIfExists();
        if (guard)
            m_channel->serve(m_counter, m_ifEqualVal, m_messageId, m_peer);
    }

private:
    TwCounterChannelBase* m_channel;
    std::shared_ptr<TwMessageChannelExistsStatusHolder> m_holder;
    TwDsId m_counter;
    int64_t m_ifEqualVal;
    uint32_t m_messageId;
    TwAuthToken m_peer;
};

template <class Request>
class RequestHdlr : public TwRequestHandlerT<TwCounterChannelBase, Request> {
public:
    RequestHdlr(const char16_t* type, TwCounterChannelBase* channel)
        : TwRequestHandlerT<TwCounterChannelBase, Request>(type, channel), m_holder(channel->getExistsHolder()) {}
    void handle(const TwMessageHeader& header, std::unique_ptr<Request> request, TwConnection* connection) override {
        TwCounterChannelBase* channel = this->getChannel();
        TwAuthToken peer;
        if (!twrelay::authenticatedPeer(connection, peer)) {
            TW_LOG_ERROR(logOf(channel->isIfEqual()), "request from a peer this side did not "
                                                                    "authenticate dropped");
            return;
        }
        auto guard = m_holder->lockIfExists();
        if (!guard)
            return;
        channel->getTaskGroup().schedule(
            new ServeTask(channel, request->getDsId(), ifEqualValOf(*request), header.getMsgID(), peer));
    }

private:
    static int64_t ifEqualValOf(const icc::TwIncrCounterRequest&) { return 0; }
    static int64_t ifEqualValOf(const icc::TwIncrCounterIfEqualRequest& r) { return r.getIfEqualVal(); }
    std::shared_ptr<TwMessageChannelExistsStatusHolder> m_holder;
};

}  // namespace

namespace icc {

void TwIncrCounterRequest::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("dsid", m_dsid, kFlags);
}

void TwIncrCounterIfEqualRequest::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("dsid", m_dsid, kFlags);
    ex.exchange("ieval", m_ieval, kFlags);
}

void TwIncrCounterResponse::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("val", m_val, kFlags);
    ex.exchangeWithDefault("status", m_status, uint32_t(0), kFlags);
}

}  // namespace icc

TwCounterChannelBase::TwCounterChannelBase(bool ifEqual)
    : m_bIfEqual(ifEqual),
      m_taskGroup(std::make_shared<TwTaskGroup>(true, true, TwThreadTaskManager::instance())),
      m_holder(std::make_shared<TwMessageChannelExistsStatusHolder>(m_taskGroup)) {
    if (ifEqual)
        m_requestHandler = std::make_unique<RequestHdlr<icc::TwIncrCounterIfEqualRequest>>(kIfEqual.request, this);
    else
        m_requestHandler = std::make_unique<RequestHdlr<icc::TwIncrCounterRequest>>(kPlain.request, this);
    registerRequestHandler(m_requestHandler.get());
    m_taskGroup->start();
}

TwCounterChannelBase::~TwCounterChannelBase() {
    leaveLiveSet();
    releaseExistsHolder();
    removeRequestHandler(m_requestHandler.get());
    m_taskGroup->stop();
}

void TwCounterChannelBase::releaseExistsHolder() {
    std::shared_ptr<TwMessageChannelExistsStatusHolder> holder;
    {
        std::lock_guard<std::mutex> g(m_lock);
        holder = m_holder;
    }
    if (holder)
        holder->clearExists();
}

void TwCounterChannelBase::setEndpoint(const TwEndpoint& endpoint) {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_bConnected)
        m_endpoint = endpoint;
}

bool TwCounterChannelBase::isClosed() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_bClosed;
}

void TwCounterChannelBase::handleClose() {
    TW_LOG_INFO(logOf(m_bIfEqual), "Closing channel");
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_bConnected = false;
        m_bClosed = true;
    }
    releaseExistsHolder();
}

int64_t TwCounterChannelBase::call(const TwDsId& counter, int64_t ifEqualVal, int32_t& status) {
    const Names& names = namesOf(m_bIfEqual);
    bool connectNow = false;
    TwEndpoint endpoint;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_bConnected && !m_bClosed) {
            m_bConnected = true;
            connectNow = true;
            endpoint = m_endpoint;
        }
    }
    if (connectNow) {
        TW_LOG_INFO(logOf(m_bIfEqual), "Connecting to server at address " << endpoint.getHost() << ":"
                                                                             << endpoint.getPort());
        setInitiator(true);
        connect(endpoint, false, false, 0);
    }
    auto waiting = std::make_shared<Waiting>();
    auto* handler = new ResponseHdlr(names.response, this, waiting);
    std::unique_ptr<TwMessage> message;
    if (m_bIfEqual) {
        icc::TwIncrCounterIfEqualRequest request(counter, ifEqualVal);
        message = std::make_unique<TwMessage>(*this, request, names.request, 0, 0, 0, u"");
    } else {
        icc::TwIncrCounterRequest request(counter);
        message = std::make_unique<TwMessage>(*this, request, names.request, 0, 0, 0, u"");
    }
    const int id = sendRequest(message.release(), handler, nullptr, true);
    if (id == 0)
        delete handler;  // not filed: the channel is closed, and no reply can come
    const bool answered = waiting->countdown.timedWait(TwTimeValue::now() + TwTimeValue(WAIT_SECONDS, 0));
    if (id != 0)
        removeResponseHandler(id);
    if (!answered)
        TW_LOG_INFO(logOf(m_bIfEqual), names.call << " timed out. counterDsId = " << counter);
    std::lock_guard<std::mutex> g(waiting->lock);
    status = answered ? waiting->status : STATUS_TIMED_OUT;
    return answered ? waiting->value : 0;
}

void TwCounterChannelBase::serve(const TwDsId& counter, int64_t ifEqualVal, uint32_t messageId,
                                 const TwAuthToken& peer) {
    const Names& names = namesOf(m_bIfEqual);
    int64_t value = 0;
    int status = 0;
    // Only the peer's own counters, unless the peer is a super-user.
    if (!twrelay::isSuperUser(peer) && counter.getBucketId() != static_cast<int32_t>(peer.getUserId())) {
        TW_LOG_ERROR(logOf(m_bIfEqual), "counter " << counter << " is outside the bucket of user "
                                                   << peer.getUserId());
        status = 2;
    } else {
        TwDatastoreSession session(TwThreadTaskManager::instance());
        session.open(twrelay::superUserToken(names.agent));
        std::unique_ptr<TwDatastoreCounter> object;
        status = m_bIfEqual ? session.incrCounterIfEqual(counter, 1, static_cast<uint64_t>(ifEqualVal), 1, object)
                            : session.incrCounter(counter, 1, 1, object);
        if (object) {
            value = static_cast<int64_t>(object->getValue());
        } else {
            TW_LOG_ERROR(logOf(m_bIfEqual), "Unable to increment server sync counter. dsid = " << counter
                                                       << ". status = " << status);
            if (status == 0)
                status = 3;
        }
    }
    // The body carries the type name of this channel's response.
    std::unique_ptr<icc::TwIncrCounterResponse> body =
        m_bIfEqual ? std::make_unique<icc::TwIncrCounterIfEqualResponse>(value, static_cast<uint32_t>(status))
                   : std::make_unique<icc::TwIncrCounterResponse>(value, static_cast<uint32_t>(status));
    auto message = std::make_unique<TwMessage>(*this, *body, names.response, 1, static_cast<int32_t>(messageId), 0, u"");
    sendMessage(std::move(message), nullptr, true);
}

TwIncrCounterChannel::TwIncrCounterChannel() : TwCounterChannelBase(false) { m_name = u"TwIncrCounterChannel"; }
TwIncrCounterChannel::~TwIncrCounterChannel() = default;

int64_t TwIncrCounterChannel::incrCounter(const TwDsId& counter) {
    int32_t status = 0;
    return incrCounter(counter, status);
}

int64_t TwIncrCounterChannel::incrCounter(const TwDsId& counter, int32_t& status) { return call(counter, 0, status); }

TwIncrCounterIfEqualChannel::TwIncrCounterIfEqualChannel() : TwCounterChannelBase(true) {
    m_name = u"TwIncrCounterIfEqualChannel";
}
TwIncrCounterIfEqualChannel::~TwIncrCounterIfEqualChannel() = default;

int64_t TwIncrCounterIfEqualChannel::incrCounterIfEqual(const TwDsId& counter, int64_t ifEqualVal) {
    int32_t status = 0;
    return incrCounterIfEqual(counter, ifEqualVal, status);
}

int64_t TwIncrCounterIfEqualChannel::incrCounterIfEqual(const TwDsId& counter, int64_t ifEqualVal, int32_t& status) {
    return call(counter, ifEqualVal, status);
}
