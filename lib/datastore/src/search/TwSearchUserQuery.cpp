#include "TwSearchUserQuery.h"

#include <mutex>

#include "TwDatastoreSession.h"
#include "TwLog.h"
#include "TwSearchIssue.h"

TW_LOG_CATEGORY(s_log, "datastore.search.user.query");
TW_LOG_CATEGORY(s_listenerLog, "datastore.search.user.listener");

TwLogCategory* searchUserListenerLog() { return s_listenerLog; }

// ----- listener

TwSearchUserResultListener::~TwSearchUserResultListener() = default;

void TwSearchUserResultListener::postResult(std::unique_ptr<TwSearchUserResult> result, uint64_t issueTag) {
    if (!result)
        return;
    if (s_listenerLog->getEffectiveLevel() >= TW_LEVEL_DEBUG3) {
        TW_LOG_DEBUG3(s_listenerLog, "adding search listener caller task. id:" << result->getId() << " numUsers:"
                                                                               << result->getUserCount() << " this:"
                                                                               << reinterpret_cast<uintptr_t>(this));
        if (result->getUserCount() > 0)
            TW_LOG_DEBUG3(s_listenerLog, "[0]:" << result->getUsers().front().getUserId().getText());
    }
    // Throws std::bad_weak_ptr for a listener no shared pointer owns; the result goes with it.
    std::weak_ptr<TwSearchUserResultListener> self = shared_from_this();
    TwTaskGroup* group = getTaskGroup();
    group->schedule(new TwSearchResultListenerCallerTask<TwSearchUserResultListener, TwSearchUserResult>(
        std::move(self), std::move(result), issueTag, getDeleterTaskGroup(), group->getTaskManager()));
}

void TwSearchUserResultListener::invokeListener(std::unique_ptr<TwSearchUserResult> result) {
    TW_LOG_DEBUG3(s_listenerLog, "search invokeListener. id:" << result->getId() << " numUsers:"
                                                              << result->getUserCount() << " hasMore:"
                                                              << (result->hasMore() ? 1 : 0) << " err:"
                                                              << result->getError() << " notifyUser:"
                                                              << (isNotifyUser() ? 1 : 0) << " this:"
                                                              << reinterpret_cast<uintptr_t>(this));
    if (!isNotifyUser())
        return;
    handleUserSearchResult(std::move(result));
    if (getCountdown().getCount() > 0)
        getCountdown().countDown();
}

// ----- query

TwLogCategory* TwSearchUserQuery::logCategory() { return s_log; }

TwSearchUserQuery::TwSearchUserQuery(TwDatastoreSession* session, int32_t execVolumeId,
                                     std::shared_ptr<TwSearchUserResultListener> listener)
    : m_session(session), m_execVolumeId(execVolumeId), m_ownedListener(std::move(listener)),
      m_listener(m_ownedListener) {
    checkSuperUser();
}

TwSearchUserQuery::TwSearchUserQuery(TwDatastoreSession* session, int32_t execVolumeId,
                                     std::shared_ptr<TwSearchUserResultListener> listener,
                                     const TwSearchQueryData& request)
    : m_session(session), m_execVolumeId(execVolumeId), m_ownedListener(std::move(listener)),
      m_listener(m_ownedListener), m_request(request) {
    checkSuperUser();
}

TwSearchUserQuery::TwSearchUserQuery(TwDatastoreSession* session, int32_t execVolumeId,
                                     std::weak_ptr<TwSearchUserResultListener> listener)
    : m_session(session), m_execVolumeId(execVolumeId), m_listener(std::move(listener)) {
    checkSuperUser();
}

TwSearchUserQuery::~TwSearchUserQuery() = default;

void TwSearchUserQuery::checkSuperUser() {
    if ((m_session->getAuthToken().getRoles() & TwAuthToken::ROLE_SUPER_USER) == 0)
        throwSearchQueryException(s_log, u"User search needs super-user auth token");
}

void TwSearchUserQuery::setQuery(const TwSearchQuerySpec& spec) {
    std::lock_guard<TwRecursiveMutex> lock(m_lock);
    m_request.query = spec.clone();
}

void TwSearchUserQuery::setFilter(const TwSearchQueryFilterSpec& filter) {
    std::lock_guard<TwRecursiveMutex> lock(m_lock);
    m_request.filter = filter.clone();
}

void TwSearchUserQuery::clearSort() {
    std::lock_guard<TwRecursiveMutex> lock(m_lock);
    m_request.sort.clear();
}

void TwSearchUserQuery::addSort(const TwSearchField& field, int32_t order) {
    std::lock_guard<TwRecursiveMutex> lock(m_lock);
    m_request.sort.addSort(field, order);
}

void TwSearchUserQuery::setMaxResults(int32_t n) {
    std::lock_guard<TwRecursiveMutex> lock(m_lock);
    m_request.pageSize = static_cast<uint32_t>(n);
}

int32_t TwSearchUserQuery::getMaxResults() {
    std::lock_guard<TwRecursiveMutex> lock(m_lock);
    return static_cast<int32_t>(m_request.pageSize);
}

void TwSearchUserQuery::setOffset(int32_t n) {
    std::lock_guard<TwRecursiveMutex> lock(m_lock);
    m_request.pageOffset = static_cast<uint32_t>(n);
}

int32_t TwSearchUserQuery::getOffset() {
    std::lock_guard<TwRecursiveMutex> lock(m_lock);
    return static_cast<int32_t>(m_request.pageOffset);
}

const TwSearchQueryData& TwSearchUserQuery::getQueryData() {
    std::lock_guard<TwRecursiveMutex> lock(m_lock);
    return m_request;
}

bool TwSearchUserQuery::validateRequest() {
    const TwString userIndex = userIndexInfo().getType();
    if (!m_request.query) {
        TW_LOG_ERROR(s_log, "No query has been set.");
        return false;
    }
    if (m_request.query->indexType() != userIndex) {
        TW_LOG_ERROR(s_log, "Given query is not for user search but for " << m_request.query->indexType());
        return false;
    }
    if (!m_request.query->isValid()) {
        TW_LOG_ERROR(s_log, "Given query is not valid. " << m_request.query->getObjectType().getTypeName());
        return false;
    }
    if (m_request.filter) {
        if (!m_request.filter->isValid()) {
            TW_LOG_ERROR(s_log, "Given filter is not valid. " << m_request.filter->getObjectType().getTypeName());
            return false;
        }
        if (m_request.filter->indexType() != userIndex) {
            TW_LOG_ERROR(s_log, "Given filter is not for user search but for " << m_request.filter->indexType());
            return false;
        }
    }
    if (!m_request.sort.isValid()) {
        TW_LOG_ERROR(s_log, "Given sort spec is not valid.");
        return false;
    }
    const TwString sortIndex = m_request.sort.indexType();
    if (!sortIndex.empty() && sortIndex != userIndex) {
        TW_LOG_ERROR(s_log, "Given sort spec is not for user but for " << sortIndex);
        return false;
    }
    m_request.idxInfo = userIndexInfo();
    return true;
}

bool TwSearchUserQuery::issueSearch() {
    const int status = m_session->executeUserSearch(*this);
    if (status != 0) {
        TW_LOG_ERROR(s_log, "Session::executeUserSearch VolStatus error " << status << " id:" << m_request.id);
        return false;
    }
    if (s_log->getEffectiveLevel() >= TW_LEVEL_DEBUG3) {
        std::string queryJson;
        m_request.query->writeJson(queryJson);
        TW_LOG_DEBUG3(s_log, "user search query issued. id:" << m_request.id << " query:" << queryJson << " offset:"
                                                             << m_request.pageOffset << " maxResults:"
                                                             << m_request.pageSize);
        logSearchSpecs(s_log, m_request);
    }
    return true;
}

bool TwSearchUserQuery::search(int64_t timeoutMs) {
    const TwSearchIssueOutcome outcome = runSearchIssue(
        m_lock, m_listener, true, timeoutMs, m_issueTag, m_issueTimeoutMs,
        [this] { return validateRequest(); }, [this] { return issueSearch(); });
    if (outcome == TwSearchIssueOutcome::LISTENER_GONE)
        TW_LOG_ERROR(s_log, "TwSearchUserResultListener has been deleted.");
    if (outcome == TwSearchIssueOutcome::TIMED_OUT)
        TW_LOG_ERROR(s_log, "TwSearchUserQuery::search timed out. " << timeoutMs << "msec. id:" << getId());
    return outcome == TwSearchIssueOutcome::DONE;
}

bool TwSearchUserQuery::searchAsync() {
    const TwSearchIssueOutcome outcome = runSearchIssue(
        m_lock, m_listener, false, 0, m_issueTag, m_issueTimeoutMs, [this] { return validateRequest(); },
        [this] { return issueSearch(); });
    if (outcome == TwSearchIssueOutcome::LISTENER_GONE)
        TW_LOG_ERROR(s_log, "TwSearchUserResultListener has been deleted.");
    return outcome == TwSearchIssueOutcome::DONE;
}
