#include "TwSearchQuery.h"

#include <mutex>

#include "TwDatastoreSession.h"
#include "TwLog.h"
#include "TwSearchIssue.h"
#include "TwSearchResultListener.h"

TW_LOG_CATEGORY(s_log, "datastore.search.query");

namespace {
const uint32_t kMaxHighlightFragments = 100;
const uint32_t kMaxHighlightFragmentSize = 1024;
const uint32_t kDefaultHighlightFragments = 5;
const uint32_t kDefaultHighlightFragmentSize = 100;

TwString className(const TwObject& object) { return object.getObjectType().getTypeName(); }
}  // namespace

TwLogCategory* TwSearchQuery::logCategory() { return s_log; }

TwSearchQuery::TwSearchQuery(TwDatastoreSession* session, std::weak_ptr<TwSearchResultListener> listener)
    : m_session(session), m_listener(std::move(listener)) {
    checkSuperUser();
}

TwSearchQuery::TwSearchQuery(TwDatastoreSession* session, std::shared_ptr<TwSearchResultListener> listener)
    : m_session(session), m_ownedListener(std::move(listener)), m_listener(m_ownedListener) {
    checkSuperUser();
}

TwSearchQuery::TwSearchQuery(TwDatastoreSession* session, std::shared_ptr<TwSearchResultListener> listener,
                             const TwSearchQueryData& request)
    : m_session(session), m_ownedListener(std::move(listener)), m_listener(m_ownedListener), m_request(request) {}

TwSearchQuery::~TwSearchQuery() = default;

void TwSearchQuery::checkSuperUser() {
    const TwAuthToken& token = m_session->getAuthToken();
    if ((token.getRoles() & TwAuthToken::ROLE_SUPER_USER) == 0 && token.getUserId() == 0)
        throwSearchQueryException(s_log, u"Non super-user should set user id to auth token");
}

// ----- the request

void TwSearchQuery::setQuery(const TwSearchQuerySpec& spec) {
    std::lock_guard<TwRecursiveMutex> lock(m_lock);
    m_request.query = spec.clone();
}

void TwSearchQuery::setFilter(const TwSearchQueryFilterSpec& filter) {
    std::lock_guard<TwRecursiveMutex> lock(m_lock);
    m_request.filter = filter.clone();
}

void TwSearchQuery::addSortField(const TwSearchField& field, int32_t order) {
    std::lock_guard<TwRecursiveMutex> lock(m_lock);
    m_request.sort.addSort(field, order);
}

void TwSearchQuery::clearSortFields() {
    std::lock_guard<TwRecursiveMutex> lock(m_lock);
    m_request.sort.clear();
}

void TwSearchQuery::setIncludeSpecs(const std::vector<TwMembershipSpec>& specs) {
    std::lock_guard<TwRecursiveMutex> lock(m_lock);
    m_request.includeSpecs = specs;
    m_request.workBucket = TwSearchQueryData::NO_BUCKET;
}

void TwSearchQuery::setIncludeSpec(const TwMembershipSpec& spec) {
    std::lock_guard<TwRecursiveMutex> lock(m_lock);
    m_request.includeSpecs.assign(1, TwMembershipSpec(spec.getVectorId(), spec.getVectorName(), spec.isRecursive(),
                                                      spec.includesRemoved()));
    m_request.workBucket = TwSearchQueryData::NO_BUCKET;
}

void TwSearchQuery::clearIncludeSpecs() {
    std::lock_guard<TwRecursiveMutex> lock(m_lock);
    m_request.includeSpecs.clear();
    m_request.workBucket = TwSearchQueryData::NO_BUCKET;
}

void TwSearchQuery::clearIncludeSpecs(int32_t workBucket) {
    std::lock_guard<TwRecursiveMutex> lock(m_lock);
    m_request.includeSpecs.clear();
    m_request.workBucket = static_cast<uint32_t>(workBucket);
}

void TwSearchQuery::setExcludeSpecs(const std::vector<TwMembershipSpec>& specs) {
    std::lock_guard<TwRecursiveMutex> lock(m_lock);
    m_request.excludeSpecs = specs;
}

void TwSearchQuery::setMaxResults(uint32_t n) {
    std::lock_guard<TwRecursiveMutex> lock(m_lock);
    m_request.pageSize = n;
}

uint32_t TwSearchQuery::getMaxResults() {
    std::lock_guard<TwRecursiveMutex> lock(m_lock);
    return m_request.pageSize;
}

void TwSearchQuery::setOffset(uint32_t n) {
    std::lock_guard<TwRecursiveMutex> lock(m_lock);
    m_request.pageOffset = n;
}

uint32_t TwSearchQuery::getOffset() {
    std::lock_guard<TwRecursiveMutex> lock(m_lock);
    return m_request.pageOffset;
}

void TwSearchQuery::setMaxSnippets(uint32_t n) {
    std::lock_guard<TwRecursiveMutex> lock(m_lock);
    m_request.maxSnippets = n;
}

uint32_t TwSearchQuery::getMaxSnippets() {
    std::lock_guard<TwRecursiveMutex> lock(m_lock);
    return m_request.maxSnippets;
}

void TwSearchQuery::setMaxHighlightFragments(uint32_t n) {
    std::lock_guard<TwRecursiveMutex> lock(m_lock);
    m_request.maxHighlightFragments = n > kMaxHighlightFragments ? kMaxHighlightFragments : n;
    if (m_request.maxHighlightFragments == 0)
        m_request.highlightFragmentSize = 0;
    else if (m_request.highlightFragmentSize == 0)
        m_request.highlightFragmentSize = kDefaultHighlightFragmentSize;
}

uint32_t TwSearchQuery::getMaxHighlightFragments() {
    std::lock_guard<TwRecursiveMutex> lock(m_lock);
    return m_request.maxHighlightFragments;
}

void TwSearchQuery::setHighlightFragmentSize(uint32_t n) {
    std::lock_guard<TwRecursiveMutex> lock(m_lock);
    m_request.highlightFragmentSize = n > kMaxHighlightFragmentSize ? kMaxHighlightFragmentSize : n;
    if (m_request.highlightFragmentSize == 0)
        m_request.maxHighlightFragments = 0;
    else if (m_request.maxHighlightFragments == 0)
        m_request.maxHighlightFragments = kDefaultHighlightFragments;
}

uint32_t TwSearchQuery::getHighlightFragmentSize() {
    std::lock_guard<TwRecursiveMutex> lock(m_lock);
    return m_request.highlightFragmentSize;
}

const TwSearchQueryData& TwSearchQuery::getQueryData() {
    std::lock_guard<TwRecursiveMutex> lock(m_lock);
    return m_request;
}

// ----- issuing

int32_t TwSearchQuery::getWorkBucket() {
    std::lock_guard<TwRecursiveMutex> lock(m_lock);
    return m_request.getWorkBucket(m_session->getAuthToken());
}

TwPath TwSearchQuery::getSearchRoot() {
    return TwPath(u"/tw/" + fromUtf8(std::to_string(static_cast<uint32_t>(getWorkBucket()))), u'/');
}

bool TwSearchQuery::checkIncludeOwners() {
    bool found = false;
    int32_t owner = -1;
    for (const TwMembershipSpec& spec : m_request.includeSpecs) {
        if (spec.getVectorId().getText().empty())
            continue;
        const int32_t bucket = spec.getVectorId().getBucketId();
        if (!found || owner == -1) {
            found = true;
            owner = bucket;
        } else if (bucket != owner) {
            TW_LOG_ERROR(s_log, "Inconsistent search target owner id in include spec. found " << owner << " and "
                                                                                               << bucket);
            return false;
        }
    }
    return true;
}

bool TwSearchQuery::validate() {
    std::lock_guard<TwRecursiveMutex> lock(m_lock);
    if (!checkIncludeOwners())
        return false;
    if (m_request.workBucket == TwSearchQueryData::NO_BUCKET)
        m_request.workBucket = static_cast<uint32_t>(m_session->getBucketId());
    if (getWorkBucket() == 0) {
        TW_LOG_ERROR(s_log, "Neither user id nor collection to search was specified.");
        return false;
    }
    if (!m_request.query) {
        TW_LOG_ERROR(s_log, "No query has been set.");
        return false;
    }
    const TwString fileIndex = fileIndexInfo().getType();
    if (m_request.query->indexType() != fileIndex) {
        TW_LOG_ERROR(s_log, "Given query is not for file/folder but for " << m_request.query->indexType());
        return false;
    }
    if (!m_request.query->isValid()) {
        TW_LOG_ERROR(s_log, "Given query is not valid. " << className(*m_request.query));
        return false;
    }
    if (m_request.filter) {
        if (m_request.filter->indexType() != fileIndex) {
            TW_LOG_ERROR(s_log, "Given filter is not for file/folder but for " << m_request.filter->indexType());
            return false;
        }
        if (!m_request.filter->isValid()) {
            TW_LOG_ERROR(s_log, "Given filter is not valid. " << className(*m_request.filter));
            return false;
        }
    }
    if (!m_request.sort.isValid()) {
        TW_LOG_ERROR(s_log, "Given sort spec is not valid.");
        return false;
    }
    const TwString sortIndex = m_request.sort.indexType();
    if (!sortIndex.empty() && sortIndex != fileIndex) {
        TW_LOG_ERROR(s_log, "Given sort spec is not for file/folder but for " << sortIndex);
        return false;
    }
    m_request.idxInfo = fileIndexInfo();
    return true;
}

bool TwSearchQuery::issueSearch() {
    std::lock_guard<TwRecursiveMutex> lock(m_lock);
    const int status = m_session->executeSearch(*this);
    if (status != 0) {
        TW_LOG_ERROR(s_log, "Session::executeSearch VolStatus error " << status << " id:" << m_request.id);
        return false;
    }
    if (s_log->getEffectiveLevel() >= TW_LEVEL_DEBUG3)
        logIssued();
    return true;
}

void TwSearchQuery::logIssued() {
    std::string queryJson;
    m_request.query->writeJson(queryJson);
    TW_LOG_DEBUG3(s_log, "search query issued. id:" << m_request.id << " bucket:" << m_request.workBucket << " user:"
                                                    << m_session->getAuthToken().getUserId() << " query:"
                                                    << queryJson << " offset:" << m_request.pageOffset
                                                    << " maxResults:" << m_request.pageSize);
    logSearchSpecs(s_log, m_request);
}

bool TwSearchQuery::search(int64_t timeoutMs) {
    const TwSearchIssueOutcome outcome = runSearchIssue(
        m_lock, m_listener, true, timeoutMs, m_issueTag, m_issueTimeoutMs, [this] { return validate(); },
        [this] { return issueSearch(); });
    if (outcome == TwSearchIssueOutcome::LISTENER_GONE)
        TW_LOG_ERROR(s_log, "TwSearchResultListener has been deleted.");
    if (outcome == TwSearchIssueOutcome::TIMED_OUT)
        TW_LOG_ERROR(s_log, "TwSearchQuery::search timed out. " << timeoutMs << "msec. id:" << getId());
    return outcome == TwSearchIssueOutcome::DONE;
}

bool TwSearchQuery::searchAsync() {
    const TwSearchIssueOutcome outcome = runSearchIssue(
        m_lock, m_listener, false, 0, m_issueTag, m_issueTimeoutMs, [this] { return validate(); },
        [this] { return issueSearch(); });
    if (outcome == TwSearchIssueOutcome::LISTENER_GONE)
        TW_LOG_ERROR(s_log, "TwSearchResultListener has been deleted.");
    return outcome == TwSearchIssueOutcome::DONE;
}
