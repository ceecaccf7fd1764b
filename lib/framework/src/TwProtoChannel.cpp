#include "TwProtoChannel.h"

#include "TwConnection.h"
#include "TwEmptyMessage.h"
#include "TwLog.h"
#include "TwMessage.h"
#include "TwTaskGroup.h"

TW_LOG_CATEGORY(s_log, "framework.protochannel");

TwProtoChannel::TwProtoChannel(TwConnection* connection) : m_taskGroup(new TwTaskGroup(true, true)) {
    m_name = u"TwProtoChannel";
    setChannelId(0);
    setState(CHANSTATE_OPEN);
    setConnection(connection);
}

TwProtoChannel::~TwProtoChannel() {
    // The connection that owns this channel is going away: nothing is sent through it.
    setConnection(nullptr);
    closeChannel(nullptr, false);
    m_taskGroup->stop();
}

void TwProtoChannel::open(TwConnection* connection, bool outgoing) {
    TW_LOG_DEBUG2(s_log, "open: " << (outgoing ? "client" : "server") << " side of " << connection->getPeerName());
    m_bClient = outgoing;
    setInitiator(outgoing);
}

void TwProtoChannel::sendHeartbeat(TwConnection* connection) {
    TwEmptyMessage body;
    auto* heartbeat = new TwMessage(0, body, u"tw.heartbeat", 0, 0, 0, u"");
    sendRequest(heartbeat, nullptr, connection, true);
}

void TwProtoChannel::notifyConnectionClose(TwConnection* connection) {
    TW_LOG_DEBUG2(s_log, "notifyConnectionClose: " << connection->getPeerName());
    setConnection(nullptr);
    closeChannel(nullptr, false);
}
