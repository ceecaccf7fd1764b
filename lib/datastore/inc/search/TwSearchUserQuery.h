#pragma once
// One user search, which only a super-user session may run: the request record, the session,
// the id of the volume designated to execute it and the listener of its result. It validates
// the request against the user index ("u"), hands it to the session (which calls the user
// search of the volume with that id) and either waits for the result with a time-out (search)
// or returns at once (searchAsync). Each issue is tagged like the file and folder search's.
//
// TwSearchUserResultListener: the asker derives from it and implements handleUserSearchResult,
// which runs on the listener's own serial group and owns the result. Owned through a shared
// pointer, like every search listener.
#include <cstdint>
#include <memory>

#include "TwRecursiveMutex.h"
#include "TwSearchQueryData.h"
#include "TwSearchResultListener.h"

class TwDatastoreSession;
class TwLogCategory;

TwLogCategory* searchUserListenerLog();

class TwSearchUserResultListener
    : public TwSearchResultListenerBase<TwSearchUserResultListener, TwSearchUserResult>,
      public std::enable_shared_from_this<TwSearchUserResultListener> {
public:
    using Base = TwSearchResultListenerBase<TwSearchUserResultListener, TwSearchUserResult>;
    using Base::Base;
    ~TwSearchUserResultListener() override;
    // "datastore.search.user.listener".
    static TwLogCategory* listenerLog() { return searchUserListenerLog(); }

    void postResult(std::unique_ptr<TwSearchUserResult> result, uint64_t issueTag = 0) override;
    void invokeListener(std::unique_ptr<TwSearchUserResult> result) override;
    virtual void handleUserSearchResult(std::unique_ptr<TwSearchUserResult> result) = 0;
};

class TwSearchUserQuery {
public:
    // Each throws TwSearchQueryException "User search needs super-user auth token" unless the
    // session's token has the super-user role.
    TwSearchUserQuery(TwDatastoreSession* session, int32_t execVolumeId,
                      std::shared_ptr<TwSearchUserResultListener> listener);
    TwSearchUserQuery(TwDatastoreSession* session, int32_t execVolumeId,
                      std::shared_ptr<TwSearchUserResultListener> listener, const TwSearchQueryData& request);
    TwSearchUserQuery(TwDatastoreSession* session, int32_t execVolumeId,
                      std::weak_ptr<TwSearchUserResultListener> listener);
    ~TwSearchUserQuery();
    TwSearchUserQuery(const TwSearchUserQuery&) = delete;
    TwSearchUserQuery& operator=(const TwSearchUserQuery&) = delete;

    void setQuery(const TwSearchQuerySpec& spec);
    void setFilter(const TwSearchQueryFilterSpec& filter);
    void clearSort();
    void addSort(const TwSearchField& field, int32_t order);
    void setMaxResults(int32_t n);
    int32_t getMaxResults();
    void setOffset(int32_t n);
    int32_t getOffset();
    void setId(int32_t id) { m_request.id = id; }
    int32_t getId() const { return m_request.id; }

    TwDatastoreSession* getSession() const { return m_session; }
    int32_t getExecVolumeId() const { return m_execVolumeId; }
    const TwSearchQueryData& getQueryData();
    std::weak_ptr<TwSearchUserResultListener> getResultListener() const { return m_listener; }
    std::shared_ptr<TwSearchUserResultListener> getOwnedResultListener() const { return m_ownedListener; }
    uint64_t getIssueTag() const { return m_issueTag; }
    int64_t getIssueTimeout() const { return m_issueTimeoutMs; }

    bool search(int64_t timeoutMs);
    bool searchAsync();

    static TwLogCategory* logCategory();

private:
    void checkSuperUser();
    bool validateRequest();
    bool issueSearch();

    TwDatastoreSession* m_session;
    int32_t m_execVolumeId;
    std::shared_ptr<TwSearchUserResultListener> m_ownedListener;
    std::weak_ptr<TwSearchUserResultListener> m_listener;
    TwSearchQueryData m_request;
    uint64_t m_issueTag = 0;
    int64_t m_issueTimeoutMs = 0;
    TwRecursiveMutex m_lock;
};
