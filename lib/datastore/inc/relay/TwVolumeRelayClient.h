#pragma once
// The client end of the volume relay: one message channel of a remote volume to the server's
// TwVolumeRelayServer. Each operation becomes one request whose body is a relay record
// (TwRelayMessages.h); its response handler, filed under the request id, answers whoever waits
// (a datastore response listener, a query or a blocked caller) exactly once: with the reply, or
// with status 3 (change id 0 for a bucket's change id) when the request cannot be sent, the
// channel reconnects or the channel closes. After the first attach, every later attach reopens
// the open queries; handlers of requests that went out on the lost connection and that a
// server reached by another route cannot know are answered as a channel error first.
//
// The server may send two requests of its own: "DevSchema" (its schema version; any other than
// ours closes this channel for good) and "VolumeValidation" (the request reached the wrong
// volume; the channel is closed for good). The process goes on either way.
//
// Waits: the blocking bucket change id gives up after 15 seconds; the blocking execute and the
// result count after the query wait limit (setting volume_relay_client/query_wait_secs, 300 by
// default), ending as a channel error. Both limits can be changed per client.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "TwAuthToken.h"
#include "TwConfigListener.h"
#include "TwMessageChannel.h"
#include "TwTimeValue.h"

class TwDatastoreResponseListener;
class TwQuery;
class TwRecord;
class TwRemoteVolume;
class TwRequestHandler;
class TwSearchQuery;
class TwSearchUserQuery;

// The client's settings: <volume_relay_client query_wait_secs="300"/>.
class TwVolumeRelayClientConfig : public TwConfigListener {
public:
    static TwVolumeRelayClientConfig* instance();
    TwVolumeRelayClientConfig();
    void configure(TwConfigElement* root) override;
    void reconfigure(TwConfigElement* root) override { configure(root); }
    TwTimeValue getQueryWaitLimit() const;
    void setQueryWaitLimit(const TwTimeValue& limit);

private:
    mutable std::mutex m_lock;
    TwTimeValue m_queryWaitLimit{300, 0};
};

// The client's record of one open query, shared (by count) by the open-query map, the query's
// current response handler and a send in progress.
class TwRelayOpenQuery {
public:
    TwRelayOpenQuery(TwQuery* query, const TwAuthToken& token);
    void addRef();
    // The release that reaches 0 deletes the record.
    void release();

    std::mutex m_lock;
    TwQuery* m_query;
    TwAuthToken m_token;
    int64_t m_minChid;
    int64_t m_lastChid = 0;
    bool m_restartDone = false;
    bool m_executeCompleted = false;
    bool m_closed = false;

private:
    ~TwRelayOpenQuery() = default;
    int32_t m_refCount = 1;
};

class TwVolumeRelayClient : public TwMessageChannel {
public:
    explicit TwVolumeRelayClient(TwRemoteVolume* volume);
    ~TwVolumeRelayClient() override;

    // The class the server creates for the other end; the channel asks its peer for it.
    TwString getPeerObjType() const { return u"TwVolumeRelayServer"; }
    TwString typeName() const override { return getPeerObjType(); }
    void notifyConnectionClose(TwConnection* connection) override;
    void attachConnection(TwConnection* connection) override;

    // ----- object operations: each answers its listener (null: nobody) once
    void relayGet(const TwAuthToken& token, const TwPath& path, TwDatastoreResponseListener* listener);
    void relaySave(const TwAuthToken& token, const TwRecord& record, TwDatastoreResponseListener* listener,
                   uint32_t flags);
    void relayRemove(const TwAuthToken& token, const TwPath& path, TwDatastoreResponseListener* listener,
                     uint32_t flags, uint32_t deletionFlags);
    void relayIncr(const TwAuthToken& token, const TwPath& path, uint64_t initVal, uint64_t incrAmnt,
                   TwDatastoreResponseListener* listener);
    void relayIncrCounterIfEqual(const TwAuthToken& token, const TwPath& path, uint64_t initVal,
                                 uint64_t ifEqualVal, uint64_t incrAmnt, TwDatastoreResponseListener* listener);
    void relayGetBucketChangedId(const TwAuthToken& token, int32_t bucket, TwDatastoreResponseListener* listener);
    // Blocking: the server's change id, 0 after the time-out or a channel failure.
    int64_t getBucketChangeId(const TwAuthToken& token, int32_t bucket);

    // ----- queries
    // Blocking: returns once the execution's last result (or its failure) reached the query.
    void relayQueryExecute(TwQuery& query, const TwAuthToken& token);
    // The query's id becomes the request id (0 when refused; the query is then told of the error).
    void relayQueryExecuteAsync(TwQuery& query, const TwAuthToken& token);
    // Blocking: the server's status and count; 3 with count -1 on a failure or time-out.
    int relayQueryResultCount(TwQuery& query, const TwAuthToken& token, int32_t& count);
    // The query is kept and reopened after every reconnection until it is closed.
    void relayQueryOpen(TwQuery& query, const TwAuthToken& token);
    void relayQueryClose(TwQuery& query, const TwAuthToken& token);
    // Drops the query's current handler; nothing is sent.
    void relayQueryStop(TwQuery& query, const TwAuthToken& token);

    // Sends the "OpenQuery" of the record with the change id floor (0: the query's own).
    int32_t sendOpenQuery(TwRelayOpenQuery* record, int64_t chidFloor);

    // ----- the server's own requests
    // "DevSchema" with another version, or any "VolumeValidation": this channel is closed for
    // good and a fatal platform event reported.
    void failChannel(const TwString& reason);

    // ----- waits and observation
    void setBucketChidTimeout(const TwTimeValue& limit);
    // Zero: the configured limit.
    void setQueryWaitLimit(const TwTimeValue& limit);
    TwTimeValue getQueryWaitLimit();
    size_t getOpenQueryCount();
    TwRemoteVolume* getRemoteVolume() const { return m_volume; }

private:
    TwTimeValue bucketChidTimeout();

    TwRemoteVolume* m_volume;
    std::mutex m_clientLock;
    std::map<int32_t, TwRelayOpenQuery*> m_openQueries;
    bool m_bAttachedOnce = false;
    // The ids of the handlers whose requests went out on the connection that was lost.
    std::set<int32_t> m_sentOnLostConnection;
    std::unique_ptr<TwRequestHandler> m_schemaHandler;
    std::unique_ptr<TwRequestHandler> m_volValidateHandler;
    std::mutex m_limitLock;
    TwTimeValue m_bucketChidTimeout{15, 0};
    TwTimeValue m_queryWaitLimit;
};
