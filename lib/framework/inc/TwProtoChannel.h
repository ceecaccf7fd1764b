#pragma once
// The protocol channel of a connection (channel id 0): created with its connection and open
// from the start. Its client flag says that this end made the connection; the side that made
// it numbers its requests upwards. It carries the heartbeats, and its user token names the
// user in the connection's network events.
#include <atomic>
#include <memory>

#include "TwAuthToken.h"
#include "TwMessageChannel.h"

class TwConnection;
class TwTaskGroup;

class TwProtoChannel : public TwMessageChannel {
public:
    explicit TwProtoChannel(TwConnection* connection);
    ~TwProtoChannel() override;

    // The connection's stream opened; outgoing when this end made it.
    void open(TwConnection* connection, bool outgoing);
    bool isClient() const { return m_bClient.load(); }
    void setClient(bool client) { m_bClient = client; }
    // Sends a "tw.heartbeat" request on the connection.
    void sendHeartbeat(TwConnection* connection);
    // Asks the peer to create the channel: at once when the handshake is done (state 3),
    // otherwise queued until it is (state 2). A closed channel is not requested.
    void connectChannel(TwMessageChannel* channel);
    // Takes a queued channel out of the creation queue.
    void cancelChannelCreation(TwMessageChannel* channel);
    void notifyConnectionClose(TwConnection* connection) override;
    TwString typeName() const override { return u"TwProtoChannel"; }

    const TwAuthToken& getAuthToken() const { return m_authToken; }
    // The group of the tasks that serve this channel; stopped when the connection goes down.
    TwTaskGroup& getTaskGroup() { return *m_taskGroup; }

private:
    std::atomic<bool> m_bClient{false};
    TwAuthToken m_authToken;
    std::unique_ptr<TwTaskGroup> m_taskGroup;
};
