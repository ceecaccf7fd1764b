#pragma once
// The protocol channel of a connection (channel id 0): created with its connection and open
// from the start. Over it the two ends run the handshake before any other channel may be used,
// ask each other to create further channels and exchange heartbeats.
//
// Channel creation: the side that wants a channel asks the peer, over this channel, to create
// an object of the same type under a channel id. The side that opened the connection numbers
// its channels 1, 2, 3, the accepting side -2, -3, -4, so the two never pick the same id.
// Requests wait in a queue until the handshake has succeeded. The accepting side creates a
// channel only for a peer it has authenticated, and only of a registered type that derives
// from TwMessageChannel; the channels it creates this way belong to this channel and are closed
// and deleted with it.
//
// Locks: this channel's state lock is taken before the state lock of a channel it creates or
// requests.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "TwAuthToken.h"
#include "TwMessageChannel.h"

class TwConnection;
class TwCreateChanReqHdlr;
class TwCreateChanState;
class TwEmptyMessage;
class TwHeartbeatReqHdlr;
class TwMessageHeader;
class TwTaskGroup;

class TwProtoChannel : public TwMessageChannel {
public:
    // The status of a channel-creation reply that refuses a peer not yet authenticated.
    enum : int32_t { CREATE_NOT_AUTHENTICATED = 7 };

    explicit TwProtoChannel(TwConnection* connection);
    ~TwProtoChannel() override;

    // The connection's stream opened; isClient on the side that opened the connection.
    void open(TwConnection* connection, bool isClient);
    // The side that opened the connection.
    bool isClient() { return isInitiator(); }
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
    // True until the first auth response arrives: the token then names the peer.
    bool hasPeerAuthToken() const { return m_bPeerToken.load(); }
    bool isAuthenticated();
    // The group of the tasks that serve this channel; stopped when the connection goes down.
    TwTaskGroup& getTaskGroup() { return *m_taskGroup; }
    // The id the next channel requested from this side gets.
    int32_t getNextChannelId();
    size_t getPendingCreationCount();

    // --- Handling steps of the handlers ---------------------------------------------------------
    void handleCreateChannelRequest(const TwMessageHeader& header, const TwCreateChanState& request,
                                    TwConnection* connection);
    void handleCreateChannelResponse(const TwMessageHeader& header, int32_t channelId, TwConnection* connection);
    void handleHeartbeatRequest(const TwMessageHeader& header, TwConnection* connection);
    void handleHeartbeatResponse(const TwMessageHeader& header, TwConnection* connection);

protected:
    // Under the state lock: the handshake succeeded; queued creations go out, oldest first.
    void setAuthenticatedAndSendQueued();

private:
    // A reply without record: the request's type, flags 1, its message id, the status.
    void sendErrorReply(const TwMessageHeader& request, int32_t status, const char16_t* text,
                        TwConnection* connection);

    TwAuthToken m_authToken;
    std::unique_ptr<TwTaskGroup> m_taskGroup;
    int32_t m_nextChannelId = 0;
    std::deque<TwMessageChannel*> m_pendingCreations;
    std::vector<std::unique_ptr<TwMessageChannel>> m_createdChannels;
    bool m_bAuthenticated = false;
    std::atomic<bool> m_bPeerToken{true};
    std::unique_ptr<TwHeartbeatReqHdlr> m_heartbeatReqHdlr;
    std::unique_ptr<TwCreateChanReqHdlr> m_createChanReqHdlr;
};
