#include "TwVolumeBootstrapChannel.h"

#include <chrono>

#include "TwCountdown.h"
#include "TwDatastoreCounter.h"
#include "TwDatastoreSession.h"
#include "TwDsId.h"
#include "TwLifecycle.h"
#include "TwLog.h"
#include "TwMessage.h"
#include "TwMessageHandler.h"
#include "TwPlatformEvent.h"
#include "TwRecordExchange.h"
#include "TwRelayPeer.h"
#include "TwTaskGroup.h"
#include "TwTimeValue.h"
#include "TwVolumeIdSource.h"
#include "TwVolumeManager.h"

TW_LOG_CATEGORY(s_log, "datastore.volume_bootstrap_channel");

namespace {
const TwObjectFactoryT<TwBootstrapMsg> s_msg(typeid(TwBootstrapMsg), u"TwBootstrapMsg", u"TwObject");
const TwObjectFactoryT<TwVolumeBootstrapChannel> s_channel(typeid(TwVolumeBootstrapChannel),
                                                           u"TwVolumeBootstrapChannel", u"TwMessageChannel");
const char16_t* const kType = u"VolBootstrap";

// What a waiting attempt and its response handler share; the handler may outlive the wait.
struct Attempt {
    TwCountdown countdown{1};
    std::atomic<int32_t> id{0};
    void finish(int32_t value) {
        id = value;
        if (countdown.getCount() > 0)
            countdown.countDown();
    }
};

class TwBootstrapResponseHdlr : public TwResponseHandlerT<TwVolumeBootstrapChannel, TwBootstrapMsg> {
public:
    TwBootstrapResponseHdlr(TwVolumeBootstrapChannel* channel, std::shared_ptr<Attempt> attempt)
        : TwResponseHandlerT(kType, channel), m_attempt(std::move(attempt)) {}
    void handle(const TwMessageHeader&, std::unique_ptr<TwBootstrapMsg> reply, TwConnection*) override {
        m_attempt->finish(reply->getId());
    }
    void handleChannelError(int) override {
        TW_LOG_ERROR(s_log, "Channel error");
        m_attempt->finish(0);
    }

private:
    std::shared_ptr<Attempt> m_attempt;
};

class TwVolBootstrapTask : public TwTask {
public:
    TwVolBootstrapTask(TwVolumeBootstrapChannel* channel, uint32_t messageId)
        : TwTask(0, channel->getTaskGroup().getTaskManager()), m_channel(channel), m_messageId(messageId) {}
    void execute() override { m_channel->handleBootstrapRequest(m_messageId); }

private:
    TwVolumeBootstrapChannel* m_channel;
    uint32_t m_messageId;
};

class TwBootstrapRequestHdlr : public TwRequestHandlerT<TwVolumeBootstrapChannel, TwBootstrapMsg> {
public:
    explicit TwBootstrapRequestHdlr(TwVolumeBootstrapChannel* channel) : TwRequestHandlerT(kType, channel) {}
    void handle(const TwMessageHeader& header, std::unique_ptr<TwBootstrapMsg>, TwConnection* connection) override {
        TwAuthToken peer;
        if (!twrelay::authenticatedPeer(connection, peer)) {
            TW_LOG_ERROR(s_log, "volume id request from a peer this side did not authenticate dropped");
            return;
        }
        getChannel()->getTaskGroup().schedule(new TwVolBootstrapTask(getChannel(), header.getMsgID()));
    }
};
// A client volume's source of its id: a bootstrap channel of its own.
class BootstrapIdSource : public TwVolumeIdSource {
public:
    int32_t getNewVolumeId() override { return m_channel->getNewVolumeId(); }
    void stop() override { m_channel->stop(); }

private:
    std::unique_ptr<TwVolumeBootstrapChannel> m_channel = std::make_unique<TwVolumeBootstrapChannel>();
};

const bool s_sourceInstalled =
    (TwVolumeIdSource::setFactory([] { return std::unique_ptr<TwVolumeIdSource>(new BootstrapIdSource()); }), true);
}  // namespace

void TwBootstrapMsg::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("id", m_id, 128);
}

TwVolumeBootstrapChannel::TwVolumeBootstrapChannel()
    : m_requestHandler(std::make_unique<TwBootstrapRequestHdlr>(this)),
      m_taskGroup(std::make_unique<TwTaskGroup>(true, true, TwThreadTaskManager::instance())),
      m_session(std::make_unique<TwDatastoreSession>(TwThreadTaskManager::instance())) {
    m_name = u"TwVolumeBootstrapChannel";
    registerRequestHandler(m_requestHandler.get());
    m_taskGroup->start();
}

TwVolumeBootstrapChannel::~TwVolumeBootstrapChannel() {
    leaveLiveSet();
    stop();
    removeRequestHandler(m_requestHandler.get());
    m_taskGroup->stop();
    m_session->close();
}

void TwVolumeBootstrapChannel::setEndpoint(const TwEndpoint& endpoint) {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_bConnected) {
        m_endpoint = endpoint;
        m_bEndpointSet = true;
    }
}

void TwVolumeBootstrapChannel::stop() {
    std::lock_guard<std::mutex> g(m_lock);
    m_bStop = true;
    m_stopped.notify_all();
}

bool TwVolumeBootstrapChannel::isStopping() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_bStop || TwLifecycleManager::instance().isStopRequested();
}

bool TwVolumeBootstrapChannel::pause(int32_t seconds) {
    std::unique_lock<std::mutex> g(m_lock);
    m_stopped.wait_for(g, std::chrono::seconds(seconds), [&] { return m_bStop; });
    return !m_bStop;
}

int32_t TwVolumeBootstrapChannel::getNewVolumeId() {
    bool connectNow = false;
    TwEndpoint endpoint;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_bConnected) {
            m_bConnected = true;
            connectNow = true;
            if (m_bEndpointSet) {
                endpoint = m_endpoint;
            } else {
                endpoint = TwVolumeManager::instance().getBootstrapEndpoint();
            }
        }
    }
    if (connectNow) {
        TW_LOG_INFO(s_log, "Connecting to bootstrap server");
        setInitiator(true);
        connect(endpoint, false, true, 0);
    }
    int32_t id = 0;
    int32_t pauseSeconds = FIRST_PAUSE_SECONDS;
    while (!isStopping()) {
        auto attempt = std::make_shared<Attempt>();
        auto* handler = new TwBootstrapResponseHdlr(this, attempt);
        TwBootstrapMsg request(0);
        const int msgId = sendRequest(new TwMessage(*this, request, kType, 0, 0, 0, u""), handler, nullptr, true);
        if (msgId == 0) {
            delete handler;  // the channel is closed: no reply can come
        } else {
            attempt->countdown.timedWait(TwTimeValue::now() + TwTimeValue(WAIT_SECONDS, 0));
            removeResponseHandler(msgId);
        }
        id = attempt->id.load();
        TwPlatformEventManager::instance().postEvent(std::make_unique<TwVolumeBootstrapEvent>(static_cast<uint32_t>(id)), 0);
        if (id != 0)
            break;
        if (!pause(pauseSeconds))
            break;
        pauseSeconds = std::min<int32_t>(pauseSeconds * 2, MAX_PAUSE_SECONDS);
    }
    if (id != 0)
        TW_LOG_INFO(s_log, "Got new volume ID: " << static_cast<uint32_t>(id));
    return id;
}

void TwVolumeBootstrapChannel::handleBootstrapRequest(uint32_t messageId) {
    if (!m_session->isOpen())
        m_session->open(twrelay::superUserToken(u"serialCounter"));
    const TwDsId counterId = TwDsIdManager::instance().getVolumeCounterDsId();
    std::unique_ptr<TwDatastoreCounter> counter;
    const int status = m_session->incrCounter(counterId, FIRST_VOLUME_ID, 1, counter);
    int32_t id = 0;
    if (status != 0 || !counter) {
        TW_LOG_ERROR(s_log, "Error while incrementing /Serial/VolumeID counter. status is " << status);
    } else if (counter->getValue() == 0 || counter->getValue() > 0x7FFFFFFFu) {
        // A volume id must be a positive 32-bit number: the counter has run out of them.
        TW_LOG_ERROR(s_log, "volume id counter at " << counter->getValue() << " is outside the volume id range");
    } else {
        id = static_cast<int32_t>(counter->getValue());
        TW_LOG_INFO(s_log, "provisioning volume ID " << static_cast<uint32_t>(id));
    }
    // A failed draw is answered with 0 at once, so that the asker tries again after its pause.
    TwBootstrapMsg reply(id);
    sendMessage(std::make_unique<TwMessage>(*this, reply, kType, 1, static_cast<int32_t>(messageId), 0, u""), nullptr,
                true);
}

void TwVolumeBootstrapChannel::notifyConnectionClose(TwConnection* connection) {
    m_session->close();
    m_taskGroup->stop();
    TwMessageChannel::notifyConnectionClose(connection);
}
