// The local volume's two searches: each hands its search to the search query processor with a
// response handler and then runs the handler on this thread, which builds the result from the
// answer, filters it and hands it to the search's listener.
#include <mutex>
#include <shared_mutex>

#include "TwDatastoreSession.h"
#include "TwDbLockGuard.h"
#include "TwException.h"
#include "TwLocalVolume.h"
#include "TwLog.h"
#include "TwMembershipCache.h"
#include "TwSearchElasticSearchResultHandler.h"
#include "TwSearchQuery.h"
#include "TwSearchUserQuery.h"

TW_LOG_CATEGORY(s_log, "datastore.local_volume");

int TwLocalVolume::executeFileFolderSearch(TwSearchQuery& query) {
    const TwAuthToken& token = query.getSession()->getAuthToken();
    const TwSearchQueryData& request = query.getQueryData();
    const int32_t bucket = query.getWorkBucket();
    if (bucket == -1)
        TW_THROW(s_log, TwVolumeException(u"no target collection owner user bucket id"));
    TW_LOG_DEBUG3(s_log, "executeSearch id:" << request.id << " target bucket:" << bucket << " user:"
                                             << token.getUserId() << " offset:" << request.pageOffset
                                             << " max results:" << request.pageSize);
    {
        // A peer names the bucket it searches: only a token that may read it searches there.
        TwDbLockGuard dbLock(m_pDatabase.get(), m_dbLock, false, 0);
        std::shared_lock<TwRwThreadMutex> volumeLock(m_volumeLock);
        if (!mayReadBucket(token, bucket)) {
            TW_LOG_ERROR(s_log, "search refused: user " << token.getUserId() << " may not read bucket " << bucket
                                                        << " id:" << request.id);
            return 2;
        }
    }
    TwSearchElasticSearchResultHandler handler(*this, token, bucket, request.includeSpecs, request.excludeSpecs,
                                               m_searchCache, m_membershipCache->createLookup(), query.getListener(),
                                               query.getIssueTag());
    m_searchProcessor.processSearch(bucket, request.id, request.pageOffset, handler);
    handler.handleResponse(query.getIssueTimeout());
    return 0;
}

int TwLocalVolume::executeUserSearch(TwSearchUserQuery& query) {
    const TwSearchQueryData& request = query.getQueryData();
    TW_LOG_DEBUG3(s_log, "executeUserSearch id:" << request.id << " offset:" << request.pageOffset
                                                 << " max results:" << request.pageSize);
    TwSearchElasticSearchUserResultHandler handler(query.getResultListener(), query.getIssueTag());
    m_searchProcessor.processUserSearch(request.id, request.pageOffset, handler);
    handler.handleResponse(query.getIssueTimeout());
    return 0;
}
