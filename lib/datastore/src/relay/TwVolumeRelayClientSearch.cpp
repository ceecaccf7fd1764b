// The relay client's two searches and the remote volume's entry to them: a search goes to the
// server as one request and its one result comes back to the search's result listener, which
// the handler holds only weakly (a search whose listener is gone frees its result).
#include <ostream>
#include <utility>

#include "TwDatastoreSession.h"
#include "TwLog.h"
#include "TwMessage.h"
#include "TwMessageHandler.h"
#include "TwRelayMessages.h"
#include "TwRemoteVolume.h"
#include "TwSearchQuery.h"
#include "TwSearchQueryData.h"
#include "TwSearchResult.h"
#include "TwSearchResultListener.h"
#include "TwSearchUserQuery.h"
#include "TwVolumeRelayClient.h"

TW_LOG_CATEGORY(s_log, "datastore.volumerelayclient");
TW_LOG_CATEGORY(s_perf, "perf.datastore.remotevolume");

namespace {

// The answer of one search, for the result class R and its listener class L.
template <class L, class R>
class TwSearchResponseHdlr : public TwResponseHandlerT<TwVolumeRelayClient, R> {
public:
    TwSearchResponseHdlr(const char16_t* name, const char* kind, const char* handlerName, TwVolumeRelayClient* client,
                         std::weak_ptr<L> listener, uint64_t issueTag)
        : TwResponseHandlerT<TwVolumeRelayClient, R>(name, client),
          m_kind(kind),
          m_handlerName(handlerName),
          m_listener(std::move(listener)),
          m_issueTag(issueTag) {}

    void handle(const TwMessageHeader&, std::unique_ptr<R> result, TwConnection*) override {
        TW_LOG_DEBUG2(s_log, "invoking " << m_kind << " callback " << (result->getError().empty() ? 1 : 0));
        deliver(std::move(result));
        this->getChannel()->removeResponseHandler(this->getMsgId());
    }
    void handleChannelError(int error) override {
        TwFunctionTracer trace(s_log, m_kind == std::string("file/folder search") ? "file/folder search handleChannelError"
                                                                                 : "user search handleChannelError");
        auto result = std::make_unique<R>();
        result->setError(u"Channel error " + fromUtf8(std::to_string(error)));
        deliver(std::move(result));
    }
    void notifyChannelClosing() override {
        TW_LOG_INFO(s_log, m_handlerName << "::notifyChannelClosing.");
        auto result = std::make_unique<R>();
        result->setError(u"channel closing");
        deliver(std::move(result));
    }

private:
    void deliver(std::unique_ptr<R> result) {
        if (std::shared_ptr<L> listener = m_listener.lock())
            listener->postResult(std::move(result), m_issueTag);
    }

    const char* m_kind;
    const char* m_handlerName;
    std::weak_ptr<L> m_listener;
    uint64_t m_issueTag;
};

using TwFileFolderSearchQueryResponseHdlr = TwSearchResponseHdlr<TwSearchResultListener, TwSearchResult>;
using TwUserSearchQueryResponseHdlr = TwSearchResponseHdlr<TwSearchUserResultListener, TwSearchUserResult>;

TwAuthToken tokenOfSession(TwDatastoreSession* session) { return session ? session->getAuthToken() : TwAuthToken(); }

uint32_t vidOf(TwRemoteVolume* volume) { return volume ? static_cast<uint32_t>(volume->getVolumeId()) : 0; }

}  // namespace

void TwVolumeRelayClient::relayFileFolderSearchQuery(TwSearchQuery& query) {
    TwFunctionTracer trace(s_log, "relayFileFolderSearchQuery");
    TwSearchQueryMsg body(query.getQueryData(), tokenOfSession(query.getSession()), vidOf(getRemoteVolume()));
    auto* handler = new TwFileFolderSearchQueryResponseHdlr(u"SearchResult", "file/folder search",
                                                            "TwFileFolderSearchQueryResponseHdlr", this,
                                                            query.getListener(), query.getIssueTag());
    // Refused: no answer; the search's own wait ends it.
    if (sendRequest(new TwMessage(*this, body, u"SearchQuery", 0, 0, 0, u""), handler, nullptr, true) == 0)
        delete handler;
}

void TwVolumeRelayClient::relayUserSearchQuery(TwSearchUserQuery& query) {
    TwFunctionTracer trace(s_log, "relayUserSearchQuery");
    TwUserSearchQueryMsg body(query.getQueryData(), tokenOfSession(query.getSession()), vidOf(getRemoteVolume()));
    auto* handler = new TwUserSearchQueryResponseHdlr(u"UserSearchResult", "user search",
                                                      "TwUserSearchQueryResponseHdlr", this,
                                                      query.getResultListener(), query.getIssueTag());
    if (sendRequest(new TwMessage(*this, body, u"UserSearchQuery", 0, 0, 0, u""), handler, nullptr, true) == 0)
        delete handler;
}

int TwRemoteVolume::executeFileFolderSearch(TwSearchQuery& query) {
    TW_LOG_DEBUG1(s_perf, "executeFileFolderSearch " << query.getWorkBucketPath());
    getRelayClient(tokenOfSession(query.getSession()))->relayFileFolderSearchQuery(query);
    return 0;
}

int TwRemoteVolume::executeUserSearch(TwSearchUserQuery& query) {
    TW_LOG_DEBUG1(s_perf, "executeUserSearch");
    getRelayClient(tokenOfSession(query.getSession()))->relayUserSearchQuery(query);
    return 0;
}
