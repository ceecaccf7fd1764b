#pragma once
// One logical conversation carried over a connection.
//
// A connection carries its protocol channel (channel id 0) and any number of further channels.
// On a channel, requests are told apart by their message type and answered by responses that
// carry the request's message id (flags bit 0). The side that opened the channel numbers its
// requests 1, 2, 3, the accepting side -1, -2, -3. The channel keeps the request handlers by
// type and the response handlers by message id, holds back what is sent before it is open and
// sends it once it opens, dispatches every incoming message to its handler, hands the file
// bytes of a response to the response's file handler and tells its status listeners of every
// change of state (each on the listener's own serial task group).
//
// Locks: a delivery holds the dispatch lock while its handler runs; the handler tables have a
// lock of their own that is never held while a handler runs, so a handler may send (state
// lock) and close or reconnect may take the state lock and then the handler lock without the
// two orders meeting. The connection lock is taken alone or before the connection manager's.
// A response handler being run stays alive until it returns, even when it is removed meanwhile.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "TwEndpoint.h"
#include "TwObject.h"
#include "TwRecursiveMutex.h"
#include "TwResponseListener.h"
#include "TwString.h"
#include "TwTask.h"

class TwBufCursor;
class TwCloseChannelRequestHandler;
class TwConnection;
class TwConnectionRef;
class TwLoginHandler;
class TwMessage;
class TwRequestHandler;
class TwResponseHandler;
class TwTaskGroup;

// Told of every change of a channel's state; the notice runs on the listener's task group.
class TwChannelStatusListener : public TwResponseListener {
public:
    ~TwChannelStatusListener() override;
    virtual void channelStatusChanged(int state) = 0;
};

// Tells one listener of one state.
class TwUpdateChannelStatusTask : public TwTask {
public:
    TwUpdateChannelStatusTask(TwChannelStatusListener* listener, int state, TwTaskGroup* group);
    void execute() override;

private:
    TwChannelStatusListener* m_listener;
    int m_state;
};

class TwMessageChannel : public TwObject {
public:
    enum State : int {
        CHANSTATE_NEW = 0,
        CHANSTATE_QUEUED = 2,
        CHANSTATE_REQUESTED = 3,
        CHANSTATE_FAILED = 4,
        CHANSTATE_OPEN = 5,
        CHANSTATE_CLOSED = 6,
        CHANSTATE_CLOSE_REQUESTED = 7,
    };

    TwMessageChannel();
    // Closes the channel (telling the peer when it is open).
    ~TwMessageChannel() override;
    TwMessageChannel(const TwMessageChannel&) = delete;
    TwMessageChannel& operator=(const TwMessageChannel&) = delete;

    // --- Connecting ---------------------------------------------------------------------------
    // Connects to the endpoint (or to the redirect in force) through the connection manager:
    // a shared connection of the endpoint's key is reused when shared is set, a new connection
    // starts after delaySeconds (at once below 1). With reconnect set, a lost connection is
    // followed by a new connect after the reconnect delay instead of the channel's close.
    void connect(const TwEndpoint& endpoint, bool reconnect, bool shared, int delaySeconds);
    // The redirect in force, as the connection manager holds it.
    bool getRedirect(TwEndpoint& endpoint);
    // Starts over on a new connection: state new, no id, queued messages dropped, pending
    // requests told of the error; the next connection starts after the reconnect delay, which
    // doubles up to 64 seconds (or more after an authentication failure) when the manager's
    // "backoff_reconnect" is on. A closed channel stays closed.
    void reconnect();
    // The delay in seconds before the next connection attempt.
    int getReconnectDelay();

    // The connection went away. When it failed during its setup the connection manager may
    // retry it over the other route (proxy or direct) and the channel moves to the retry;
    // otherwise the channel reconnects (reconnect flag) or closes. A notice from a connection
    // the channel no longer uses changes nothing.
    virtual void notifyConnectionClose(TwConnection* connection);
    // Tells the channel unless it is being destroyed; a channel that is destroyed meanwhile
    // waits until the notice is over. The caller holds the life lock.
    static void notifyConnectionCloseIfAlive(TwMessageChannel* channel, TwConnection* connection);
    // Closes the channel unless it is being destroyed. The caller holds the life lock.
    static void closeChannelIfAlive(TwMessageChannel* channel, TwConnection* connection, bool sendCloseRequest);
    // Held while a channel is told or closed from a connection's side; a channel's destructor
    // takes it first. It is taken before a connection's channel lock.
    static TwRecursiveMutex& lifeLock();
    // The channel is open on the connection: what waited goes out.
    virtual void attachConnection(TwConnection* connection);
    // The name the channel's class is registered under.
    virtual TwString typeName() const;
    // Runs once when the channel closes.
    virtual void handleClose() {}

    // --- Sending ------------------------------------------------------------------------------
    // Takes the message in every case. Queued while the channel is not open, dropped once it
    // is closed, else handed to the connection (the given one or the channel's).
    void sendMessage(TwMessage* message, TwConnection* connection, bool flush);
    void sendMessage(std::unique_ptr<TwMessage> message, TwConnection* connection, bool flush) {
        sendMessage(message.release(), connection, flush);
    }
    // Numbers the request and files its response handler (when given) under the number; the
    // result is the message id, 0 when the channel is closed (the handler stays the caller's).
    int sendRequest(TwMessage* message, TwResponseHandler* handler, TwConnection* connection, bool flush);
    int getNextMsgId();

    // --- Receiving ----------------------------------------------------------------------------
    // Asked once for every file message that arrives for this channel, when its header and body
    // have been read and before any of its file bytes is handed on: false refuses the message
    // and the connection closes. The base channel takes every length the header reader let by.
    virtual bool acceptFileLength(const TwMessage& message, uint64_t length) { return true; }
    void recvMessage(TwMessage* message, TwConnection* connection);
    void recvFileChunk(TwMessage* message, TwConnection* connection, TwBufCursor& reader, int64_t offset,
                       int64_t count);
    TwResponseHandler* lookupResponseHandler(TwMessage* message, TwConnection* connection);

    // --- Handlers and listeners ---------------------------------------------------------------
    // Request handlers stay their owner's; a second one for a type replaces the first.
    void registerRequestHandler(TwRequestHandler* handler);
    void removeRequestHandler(TwRequestHandler* handler);
    // The channel owns a response handler from now on (its message id already set).
    void registerResponseHandler(TwResponseHandler* handler);
    // Deletes the handler filed under the id.
    void removeResponseHandler(int messageId);
    size_t getResponseHandlerCount();
    void registerStatusListener(TwChannelStatusListener* listener);
    void removeStatusListener(TwChannelStatusListener* listener);

    // --- State and connection -----------------------------------------------------------------
    void setState(int state);
    int getState();
    // The lock that guards state, ids and queue. The protocol channel holds its own before it
    // takes a channel's when it requests or queues that channel's creation.
    TwRecursiveMutex& getStateLock() { return m_stateLock; }
    // The peer asked to close: the state is set without telling the listeners.
    void markCloseRequested();
    int getChannelId();
    void setChannelId(int channelId);
    bool isInitiator();
    void setInitiator(bool initiator);
    int getMessagePriority() const { return m_nMessagePriority; }
    void setConnection(TwConnection* connection);
    TwConnection* getConnection();
    std::unique_ptr<TwConnectionRef> getRefCountedConnection();
    void setLoginHandler(TwLoginHandler* handler);
    TwLoginHandler* getLoginHandler();
    const TwEndpoint& getEndpoint() const { return m_endpoint; }

    // Closes once: pending response handlers are told and deleted, an open channel tells its
    // peer when asked, queued messages are dropped, listeners see the change to closed and
    // the channel leaves its connection (and that connection's creation queue when its
    // creation still waited there).
    void closeChannel(TwConnection* connection, bool sendCloseRequest);

    // The object-type path ("TwMessageChannel" for the base), for log lines.
    std::string typePath() const;

protected:
    // Takes the channel out of the set of live channels, after any notice or close that a
    // connection is running on it. The base destructor does so, but by then a subclass's own
    // members are gone: a subclass whose overrides use them calls this first in its destructor,
    // so that no notice reaches it half destroyed. Calling it again changes nothing.
    void leaveLiveSet();

    // Under the state lock: tells every listener of the current state.
    void notifyStatusListeners();
    // The connect step of connect and reconnect: attaches a connection (to the redirect in
    // force, when there is one that keeps a TLS channel on TLS) and asks its protocol channel
    // to open this channel.
    void doConnect(int delaySeconds);

    TwString m_name;
    bool m_bInitiator = false;
    TwLoginHandler* m_pLoginHandler = nullptr;
    // The response handler filed under the message's id when its type matches, else null.
    std::shared_ptr<TwResponseHandler> findResponseHandler(TwMessage* message, TwConnection* connection);

    TwRecursiveMutex m_dispatchLock;
    TwRecursiveMutex m_handlerLock;
    std::unordered_map<int, std::shared_ptr<TwResponseHandler>> m_responseHandlers;
    std::map<TwString, TwRequestHandler*> m_requestHandlers;
    std::unique_ptr<TwCloseChannelRequestHandler> m_closeHandler;
    TwRecursiveMutex m_connectionLock;
    TwConnection* m_pConnection = nullptr;
    TwEndpoint m_endpoint;
    bool m_bShared = true;
    bool m_bReconnect = false;
    TwRecursiveMutex m_stateLock;
    int m_nReconnectDelay = 1;
    int m_nMessagePriority = 1;
    int m_nState = CHANSTATE_NEW;
    int m_nLastMsgId = 0;
    // Read without the state lock: a connection looks up the channel of every message it
    // receives, and must not wait for a sender that holds the state lock through its write.
    std::atomic<int> m_nChannelId{-1};
    std::deque<TwMessage*> m_queue;
    std::vector<TwChannelStatusListener*> m_statusListeners;
    // Taken when the channel leaves the live set: the connection it was listed in then.
    std::unique_ptr<TwConnectionRef> m_departingConnection;
};
