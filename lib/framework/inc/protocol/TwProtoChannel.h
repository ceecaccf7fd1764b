#pragma once
// The protocol channel of a connection (channel id 0): created with its connection and open
// from the start. Over it the two ends run the handshake before any other channel may be used,
// ask each other to create further channels and exchange heartbeats.
//
// Handshake: the client says hello with its user name, domain and agent; the server answers
// with its heartbeat interval, the password hash algorithm, the user's salt, a fresh nonce, a
// verdict on the client's agent version, or a redirect to the user's server; the client proves
// the password with the digest of the nonce followed by its salted password hash (and proves
// its second factor the same way); the server answers with the result. Failed logins on one
// connection are counted by the server, which closes the connection after ten. The client
// reports every outcome as a login status to its login handler or the login manager.
//
// Asking for a login or a second factor may wait for the user: the client does it on the
// protocol manager's pool, never on a reactor thread, and carries on with the handshake from
// there. The server's user lookups and hash checks run on the same pool.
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
#include <mutex>
#include <vector>

#include "TwAuthToken.h"
#include "TwCapability.h"
#include "TwLoginInfo.h"
#include "TwMessageChannel.h"

class TwAuthenticationRequest;
class TwAuthResponse;
class TwAuthReqHdlr;
class TwConnection;
class TwCreateChanReqHdlr;
class TwCreateChanState;
class TwEmptyMessage;
class TwHeartbeatReqHdlr;
class TwHelloReqHdlr;
class TwHelloRequest;
class TwHelloResponse;
class TwMessageHeader;
class TwTaskGroup;
class TwUser;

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

    // The identity of the peer (server) once authenticated. Read by the connection's network
    // events.
    TwAuthToken getAuthToken();
    // True until the first auth response arrives: the token then names the peer.
    bool hasPeerAuthToken() const { return m_bPeerToken.load(); }
    bool isAuthenticated();
    // The group of the tasks that serve this channel; stopped when the connection goes down.
    TwTaskGroup& getTaskGroup() { return *m_taskGroup; }
    // The id the next channel requested from this side gets.
    int32_t getNextChannelId();
    size_t getPendingCreationCount();

    // --- Client handshake ---------------------------------------------------------------------
    // Gets the login (off the reactor thread) and sends the hello.
    void sendHello(TwConnection* connection);
    void handleHelloResponse(const TwMessageHeader& header, const TwHelloResponse& response,
                             TwConnection* connection);
    void sendAuth(TwConnection* connection);
    void handleAuthResponse(const TwMessageHeader& header, const TwAuthResponse& response, TwConnection* connection);
    // Forgets the login and says hello again on the same connection.
    void reattemptLogin(TwConnection* connection);

    // --- Server handshake ---------------------------------------------------------------------
    void handleHelloRequest(const TwMessageHeader& header, const TwHelloRequest& request, TwConnection* connection);
    // The response's verdict on the requesting agent.
    void checkAgentVersion(const TwCapability& request, TwCapability& response);
    void handleUserSaltLookup(const TwUser* user, int32_t messageId, TwHelloResponse& response,
                              TwConnection* connection);
    void checkPodRedirect(const TwUser* user, int32_t messageId, TwHelloResponse& response, TwConnection* connection);
    void sendHelloResponse(const TwUser* user, int32_t messageId, TwHelloResponse& response,
                           TwConnection* connection);
    void handleUserNotFound(bool lookupError, int32_t messageId, TwConnection* connection);
    void handleAuthRequest(const TwMessageHeader& header, const TwAuthenticationRequest& request,
                           TwConnection* connection);
    void handleAuthResult(int32_t result, const TwAuthToken& token, int32_t messageId, TwConnection* connection);
    // Counts a failure or takes the identity of a success; false when the connection was
    // closed after too many failures.
    bool handleAsyncAuthResult(int32_t result, const TwAuthToken& token, TwConnection* connection);
    // Failed logins on this connection (server).
    int32_t getFailureCount();
    // The login of the handshake: the client's, or the user name and domain of the hello.
    TwLoginInfo getLoginInfo();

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
    // The hello once the login is known; runs on the protocol manager's pool.
    void sendHelloWithLogin(TwConnection* connection);
    // Asks for the second factor (may wait for the user) and sends the auth again; runs on
    // the protocol manager's pool.
    void requestSecondFactor(TwConnection* connection);
    // Runs the call on the protocol manager's pool while holding a reference on the
    // connection; skipped when the connection is going down by then.
    void runOffReactor(TwConnection* connection, void (TwProtoChannel::*step)(TwConnection*));
    // The login source: the channel's login handler when one is set, else the login manager.
    void reportStatus(int32_t status);
    // Sets every other channel of the connection to the state and closes the connection.
    void failConnection(TwConnection* connection, int state);
    // A reply of the request's type with the record.
    void sendReply(const char16_t* type, int32_t messageId, TwObject& body, TwConnection* connection);
    // A reply without record: the request's type, flags 1, its message id, the status.
    void sendErrorReply(const TwMessageHeader& request, int32_t status, const char16_t* text,
                        TwConnection* connection);

    std::unique_ptr<TwTaskGroup> m_taskGroup;
    // The client's waits for the user. Not stopped by the teardown (which would wait for the
    // user): each of its tasks keeps the connection alive and gives up once it is going down.
    std::unique_ptr<TwTaskGroup> m_promptGroup;
    int32_t m_nextChannelId = 0;
    std::deque<TwMessageChannel*> m_pendingCreations;
    std::vector<std::unique_ptr<TwMessageChannel>> m_createdChannels;
    TwLoginInfo m_login;
    bool m_bAuthenticated = false;
    int32_t m_nFailureCount = 0;
    // Client: logins the server refused on this connection.
    int32_t m_nFailedAttempts = 0;
    int32_t m_hashAlgorithm = 0;
    std::vector<uint8_t> m_nonce;
    std::vector<uint8_t> m_salt;
    std::mutex m_tokenLock;  // guards the token alone
    TwAuthToken m_authToken;
    std::atomic<bool> m_bPeerToken{true};
    bool m_bStatusReported = false;
    bool m_bHelloAnswered = false;
    std::unique_ptr<TwHelloReqHdlr> m_helloReqHdlr;
    std::unique_ptr<TwAuthReqHdlr> m_authReqHdlr;
    std::unique_ptr<TwHeartbeatReqHdlr> m_heartbeatReqHdlr;
    std::unique_ptr<TwCreateChanReqHdlr> m_createChanReqHdlr;
};
