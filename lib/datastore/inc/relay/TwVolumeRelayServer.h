#pragma once
// The server end of the volume relay: the channel that a remote volume's relay client opens
// (peer type "TwVolumeRelayServer"). Each relay request (TwRelayMessages.h) is checked against
// this server's volume id, turned into a relay task that runs the datastore operation through
// a fresh session, and answered on the same channel with the request's message id. Query
// results keep arriving as "QueryResult" replies under the id of the request that started the
// query; an executed query is closed by the server once it has completed or failed, an opened
// one stays until "CloseQuery" or the channel closes.
//
// Identity: the server serves only a peer that it authenticated (an accepted connection whose
// handshake succeeded); on any other connection it closes the channel. A super-user peer relays
// the requests of its users under their own tokens; any other peer is served as itself, and a
// request's agent host information ("/tw/<bucket>/...", the home path of a removal) is taken
// over only inside the peer's own bucket. A query's result count needs read access to the
// bucket (its owner or a super-user); a bucket's change id also goes to a user whom the owner
// granted reading of something in the bucket (a share); a search runs only where the volume
// lets the caller read the bucket it names. User records go out without their password salt
// and hash.
//
// Every task and listener holds the channel's exists holder and sends only under its read
// guard, so that once stopRelay has marked the channel gone nothing more is sent.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "TwAuthToken.h"
#include "TwConfigListener.h"
#include "TwMessageChannel.h"
#include "TwTask.h"
#include "TwTaskGroup.h"
#include "TwTimeValue.h"

class TwAggregationEvent;
class TwConnection;
class TwDatastoreSession;
class TwMessageChannelExistsStatusHolder;
class TwQuery;
class TwRequestHandler;
class TwSearchQueryData;
class TwSearchResult;
class TwSearchUserResult;

// The relay server's settings, read once from the configuration:
//     <volume_relay_server fairnessEnabled="true" delay="250000"/>  (delay in microseconds)
//     <volume_manager><local_volume id="5"/></volume_manager>
// Without the first element fairness stays off with no added delay; without a volume id the
// id is 0, which lets every request's volume id pass.
class TwVolumeRelayServerConfig : public TwConfigListener {
public:
    static TwVolumeRelayServerConfig* instance();
    TwVolumeRelayServerConfig();
    ~TwVolumeRelayServerConfig() override;
    void configure(TwConfigElement* root) override;

    bool fairnessEnabled() const;
    // What a fairly scheduled task waits at least after it was scheduled.
    TwTimeValue delay() const;
    // The server's volume id; 0 accepts requests for every volume.
    uint32_t getVolumeId() const;
    void setVolumeId(uint32_t id);

private:
    mutable std::mutex m_lock;
    bool m_bFairness = false;
    TwTimeValue m_delay;
    uint32_t m_volumeId = 0;
};

// The pool "TwVRSResultTaskManager" on which the relay servers produce their replies (the
// default manager's thread count), started on first use.
class TwVRSResultTaskManager {
public:
    static TwThreadTaskManager* instance();
};

// A task of one relay request. Runs on the volume server pool (or the manager it is given);
// its bucket (0 becomes 1) is the bucket by which the fairness module queues it.
//
// Under the fairness module (a non-zero key) the task sends one finished notice once it has
// handed its operation to the volume (notifyFinished), so that the next task of its channel
// may go ahead. A task that the module handed on but that returns without calling it, or is
// deleted without running, sends the notice when it is destroyed: the channel never stalls and
// the bucket queues get their slot back.
class TwVolumeRelayTask : public TwTask {
public:
    TwVolumeRelayTask(int32_t relayBucket, std::shared_ptr<TwMessageChannelExistsStatusHolder> holder, bool search);
    TwVolumeRelayTask(int32_t relayBucket, std::shared_ptr<TwMessageChannelExistsStatusHolder> holder, bool search,
                      TwThreadTaskManager* manager);
    ~TwVolumeRelayTask() override;
    void complete() override;
    // Sends the finished notice, once; nothing for a task scheduled without fairness.
    void notifyFinished();

    int32_t getRelayBucket() const { return m_relayBucket; }
    bool isSearch() const { return m_bSearch; }
    bool isCompleted() const { return m_bCompleted; }
    uint64_t getKey() const { return (static_cast<uint64_t>(m_keyHigh) << 32) | m_keyLow; }
    void setKey(uint32_t low, uint32_t high) {
        m_keyLow = low;
        m_keyHigh = high;
    }

    // Set by the fairness module on its own thread: the task left its channel's queue for the
    // bucket queues, and the bucket queues started it (it holds one of their slots).
    void markHandedOn() { m_bHandedOn = true; }
    void markStarted() { m_bStarted = true; }

protected:
    std::shared_ptr<TwMessageChannelExistsStatusHolder> m_holder;

private:
    int32_t m_relayBucket;
    bool m_bSearch;
    std::atomic<bool> m_bCompleted{false};
    uint32_t m_keyLow = 0;
    uint32_t m_keyHigh = 0;
    bool m_bHandedOn = false;
    bool m_bStarted = false;
    std::atomic<bool> m_bNotified{false};
};

class TwVolumeRelaySchedulerInterface {
public:
    virtual ~TwVolumeRelaySchedulerInterface() = default;
    // Takes the task over.
    virtual void schedule(TwVolumeRelayTask* task) = 0;
    // Sent once, when the relay channel closes.
    virtual void close() {}
};

// Runs the tasks through the channel's serialized relay task group, one at a time in arrival
// order; a task scheduled while the group is stopped is deleted.
class TwVolumeRelayUnfairScheduler : public TwVolumeRelaySchedulerInterface {
public:
    explicit TwVolumeRelayUnfairScheduler(TwTaskGroup& group) : m_group(group) {}
    void schedule(TwVolumeRelayTask* task) override;

private:
    TwTaskGroup& m_group;
};

class TwVolumeRelayServer : public TwMessageChannel {
public:
    // How the login and logout events leave the process (the platform monitor agent installs
    // it); returns the reporter it replaces.
    using EventReporter = std::function<void(const TwAggregationEvent&)>;
    static EventReporter setEventReporter(EventReporter reporter);

    TwVolumeRelayServer();
    ~TwVolumeRelayServer() override;
    TwString typeName() const override { return u"TwVolumeRelayServer"; }

    void attachConnection(TwConnection* connection) override;
    void handleClose() override;
    // Serves the peer, whose identity the caller has authenticated, without a connection: its
    // requests run from now on and their replies wait in the channel's queue. For harnesses that
    // hand requests to the handlers directly (recvMessage).
    void serveAuthenticatedPeer(const TwAuthToken& peer);

    // Ends the server's work; safe to call more than once.
    void stopRelay();
    void closeAllProxyQueries();

    // The session a relayed operation runs under (owned by the caller).
    std::unique_ptr<TwDatastoreSession> makeRequestSession(const TwAuthToken& requestToken);
    // Whether the session's token may read the bucket.
    static bool mayReadBucket(const TwAuthToken& token, int32_t bucket);
    // The same, or the bucket's owner granted the token's user reading of something in it (its
    // access list in the bucket holds a read bit): a user sharing the bucket's folders needs its
    // change id to sync them.
    static bool mayReadBucketChangeId(const TwAuthToken& token, int32_t bucket);
    bool validateVolume(uint32_t requestedVid);
    void sendVolumeValidation(uint32_t configuredVid, uint32_t requestedVid);
    void registerProxyQuery(const std::shared_ptr<TwQuery>& query);
    std::shared_ptr<TwQuery> takeProxyQuery(uint32_t queryId);
    size_t getProxyQueryCount();

    // Run one search of a peer on the search pool, under the channel's guard (the holder's).
    // The search waits a bounded time for its result; the peer gets exactly one reply under the
    // request's id: the result, or one with the error "Server error." when the search could not
    // run or its result did not come in time.
    void executeFileFolderSearchQuery(const TwSearchQueryData& data, uint32_t messageId, const TwAuthToken& token,
                                      const std::shared_ptr<TwMessageChannelExistsStatusHolder>& holder);
    void executeUserSearchQuery(const TwSearchQueryData& data, uint32_t requestedVid, uint32_t messageId,
                                const TwAuthToken& token,
                                const std::shared_ptr<TwMessageChannelExistsStatusHolder>& holder);
    // Send a search's result as "SearchResult" or "UserSearchResult" under the request's id.
    void relayFileFolderSearchResult(uint32_t requestId, std::unique_ptr<TwSearchResult> result);
    void relayUserSearchResult(uint32_t requestId, std::unique_ptr<TwSearchUserResult> result);

    // Replies with flags 1, the request's id and status 0 (the body is saved at once).
    void sendReply(const char16_t* type, uint32_t messageId, TwObject& body);
    // The same from a task of the result group: while more of the group's tasks wait, the
    // reply is only queued, and a flush queued behind them writes the burst in one go.
    void sendReplyFromResultGroup(const char16_t* type, uint32_t messageId, TwObject& body);
    // Writes the replies queued by sendReplyFromResultGroup (run by the flush it queued).
    void flushQueuedReplies();

    // Called on the receiving thread: submits the task through the scheduler, or deletes it
    // when the server is not serving.
    void submit(TwVolumeRelayTask* task);
    void scheduleOnResultGroup(TwTask* task);

    const std::shared_ptr<TwTaskGroup>& getResultTaskGroup() const { return m_resultTaskGroup; }
    std::shared_ptr<TwMessageChannelExistsStatusHolder> getExistsHolder();
    uint32_t getInstanceNumber() const { return m_instanceNumber; }
    TwAuthToken getPeerToken();

private:
    void setPeerToken(TwConnection* connection);
    void reportEvent(const char16_t* name, bool withAgent);
    void sendSchema(TwConnection* connection);
    void startScheduler();

    std::shared_ptr<TwTaskGroup> m_resultTaskGroup;
    TwTaskGroup m_relayTaskGroup;
    std::mutex m_schedulerLock;
    std::unique_ptr<TwVolumeRelaySchedulerInterface> m_scheduler;
    int32_t m_requestId;
    std::mutex m_holderLock;
    std::shared_ptr<TwMessageChannelExistsStatusHolder> m_holder;
    std::vector<std::unique_ptr<TwRequestHandler>> m_handlers;
    std::map<uint32_t, std::shared_ptr<TwQuery>> m_proxyQueries;
    std::mutex m_proxyQueryLock;
    std::mutex m_peerLock;
    TwAuthToken m_peerToken;
    bool m_bPeerAuthenticated = false;
    uint32_t m_instanceNumber;
    // A flush waits in the result group for the replies queued before it.
    std::atomic<bool> m_bFlushQueued{false};
};
