#pragma once
// The relay client's handlers of query results: the base that hands each result to its query
// by type, and the handler of an open query, which holds back the changes that arrive while a
// reopened query runs its execute again and replays them in change-id order once it completes.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "TwMessageHandler.h"
#include "TwRelayMessages.h"
#include "TwVolumeRelayClient.h"

class TwQuery;

class TwQueryResponseHdlr : public TwResponseHandlerT<TwVolumeRelayClient, TwRemoteQueryResult> {
public:
    TwQueryResponseHdlr(TwVolumeRelayClient* client, TwQuery* query, const char16_t* name = u"QueryResult");
    // On its own the handler only frees the result.
    void handle(const TwMessageHeader&, std::unique_ptr<TwRemoteQueryResult>, TwConnection*) override {}
    // Hands the result to the query by its type; types 0, 8 and others are dropped.
    void dispatchResult(TwRemoteQueryResult& result);

protected:
    TwQuery* m_query;
};

class TwOpenQueryResponseHdlr : public TwQueryResponseHdlr {
public:
    // Holds a reference on the record while it lives.
    TwOpenQueryResponseHdlr(TwVolumeRelayClient* client, TwRelayOpenQuery* record);
    ~TwOpenQueryResponseHdlr() override;

    void handle(const TwMessageHeader&, std::unique_ptr<TwRemoteQueryResult> result, TwConnection*) override;
    void handleChannelError(int error) override;
    void notifyChannelClosing() override;

    // True when the result is to reach the query now; a held result moves into the saved ones.
    bool filterResult(std::unique_ptr<TwRemoteQueryResult>& result);
    void clearSavedResults();
    size_t getSavedCount();

private:
    bool isClosed();

    TwRelayOpenQuery* m_record;
    std::mutex m_savedLock;
    std::multimap<int64_t, std::unique_ptr<TwRemoteQueryResult>> m_saved;
};
