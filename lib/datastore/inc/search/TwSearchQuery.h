#pragma once
// One file and folder search: the request record, the datastore session through which it runs
// and the listener that receives its results. The asker sets a query specification (and
// optionally a filter, sort fields, include and exclude membership specifications and the page
// window) and issues it:
//     searchAsync()   returns once the request is on its way; the result reaches the
//                     listener's handler on the listener's group;
//     search(t)       issues and blocks until the listener handled a result or t milliseconds
//                     passed (0: without limit).
// Issuing validates the request, completes it (work bucket, index description) and hands it to
// the session, which calls the file and folder search of the volume that holds the work bucket.
// Each issue is tagged: the volume answers with the tag of the issue it serves, and the listener
// drops a result whose tag is not its current one, so a retry never takes the page of the issue
// before it.
//
// A query may be issued any number of times (the asker moves the offset between pages). The
// session must outlive the query; the listener may outlive both.
#include <cstdint>
#include <memory>
#include <vector>

#include "TwPath.h"
#include "TwRecursiveMutex.h"
#include "TwSearchQueryData.h"

class TwDatastoreSession;
class TwLogCategory;
class TwSearchResultListener;

class TwSearchQuery {
public:
    // The usual form; throws TwSearchQueryException "Non super-user should set user id to auth
    // token" for a session whose token has neither the super-user role nor a user id.
    TwSearchQuery(TwDatastoreSession* session, std::weak_ptr<TwSearchResultListener> listener);
    // The query keeps the listener; same check.
    TwSearchQuery(TwDatastoreSession* session, std::shared_ptr<TwSearchResultListener> listener);
    // A copy of the request a peer sent (no super-user check here: the volume decides whether
    // the token may read the bucket the request names).
    TwSearchQuery(TwDatastoreSession* session, std::shared_ptr<TwSearchResultListener> listener,
                  const TwSearchQueryData& request);
    ~TwSearchQuery();
    TwSearchQuery(const TwSearchQuery&) = delete;
    TwSearchQuery& operator=(const TwSearchQuery&) = delete;

    // ----- the request, under the query's lock (setId and getId excepted)
    void setQuery(const TwSearchQuerySpec& spec);
    void setFilter(const TwSearchQueryFilterSpec& filter);
    void addSortField(const TwSearchField& field, int32_t order);
    void clearSortFields();
    // These three reset the work bucket; the last form sets it.
    void setIncludeSpecs(const std::vector<TwMembershipSpec>& specs);
    void setIncludeSpec(const TwMembershipSpec& spec);
    void clearIncludeSpecs();
    void clearIncludeSpecs(int32_t workBucket);
    void setExcludeSpecs(const std::vector<TwMembershipSpec>& specs);
    void setMaxResults(uint32_t n);
    uint32_t getMaxResults();
    void setOffset(uint32_t n);
    uint32_t getOffset();
    void setMaxSnippets(uint32_t n);
    uint32_t getMaxSnippets();
    // At most 100; 0 clears the fragment size too, otherwise a size of 0 becomes 100.
    void setMaxHighlightFragments(uint32_t n);
    uint32_t getMaxHighlightFragments();
    // At most 1024; 0 clears the fragment count too, otherwise a count of 0 becomes 5.
    void setHighlightFragmentSize(uint32_t n);
    uint32_t getHighlightFragmentSize();
    void setId(int32_t id) { m_request.id = id; }
    int32_t getId() const { return m_request.id; }

    // The request, for the volume that runs the search (on the issuing thread while the issue
    // holds the lock).
    const TwSearchQueryData& getQueryData();
    std::weak_ptr<TwSearchResultListener> getListener() const { return m_listener; }
    std::shared_ptr<TwSearchResultListener> getOwnedListener() const { return m_ownedListener; }
    TwDatastoreSession* getSession() const { return m_session; }

    // ----- issuing
    bool search(int64_t timeoutMs);
    bool searchAsync();
    // The bucket of the first include spec that names one, else the request's work bucket,
    // else the token's user id.
    int32_t getWorkBucket();
    // "/tw/<work bucket>", by which the session finds the volume.
    TwPath getSearchRoot();
    TwPath getWorkBucketPath() { return getSearchRoot(); }
    // The tag of the issue in progress (or last made), which the volume passes with its result.
    uint64_t getIssueTag() const { return m_issueTag; }
    // The time-out of the issue in progress: what search was given, 0 for searchAsync. The
    // volume bounds its own wait for an answer by it.
    int64_t getIssueTimeout() const { return m_issueTimeoutMs; }

    static TwLogCategory* logCategory();

private:
    void checkSuperUser();
    bool validate();
    bool checkIncludeOwners();
    bool issueSearch();
    void logIssued();

    TwDatastoreSession* m_session;
    std::shared_ptr<TwSearchResultListener> m_ownedListener;
    std::weak_ptr<TwSearchResultListener> m_listener;
    TwSearchQueryData m_request;
    uint64_t m_issueTag = 0;
    int64_t m_issueTimeoutMs = 0;
    TwRecursiveMutex m_lock;
};
