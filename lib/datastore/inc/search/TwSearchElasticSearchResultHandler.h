#pragma once
// The completion side of one search that reached a local volume. The volume creates the
// handler, submits the search to its search query processor with it, and runs handleResponse
// on its own (the searching) thread: the run waits until the processor has delivered the
// answer through responseReceived, builds the result from it and hands the result to the
// search's listener, tagged with the issue it answers.
//
// The file and folder handler also filters the hits: a hit the searching user may not read, or
// that fails the request's include and exclude membership specifications, is dropped. The walk
// up the ref vectors that decides the membership criteria learns through the volume's search
// membership filter cache. The user handler delivers its result unfiltered.
//
// Log categories "datastore.search.result_handler" and "datastore.search.user.result_handler".
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TwAuthToken.h"
#include "TwCountdown.h"
#include "TwMembershipSpec.h"
#include "TwSearchQueryProcessor.h"
#include "TwString.h"

class TwAcl;
class TwLocalVolume;
class TwLogCategory;
class TwMembershipLookup;
class TwRefVectorMembership;
class TwSearchMembershipFilterCache;
class TwSearchMembershipFilterHandle;
class TwSearchResult;
class TwSearchResultListener;
class TwSearchUserResult;
class TwSearchUserResultListener;

// What responseReceived stores, and the wait for it.
class TwSearchResponseSlot : public TwSearchResponseHandler {
public:
    void responseReceived(int32_t requestId, uint32_t pageOffset, int32_t resultCode,
                          std::unique_ptr<std::string> body) override;

protected:
    // The kind names the handler in its log line.
    explicit TwSearchResponseSlot(const char* kind) : m_kind(kind) {}
    // Waits for the answer: without limit for 0, else false after timeoutMs.
    bool waitResponse(int64_t timeoutMs);
    // The result of the answer: its error text for a failed exchange (with the "result code:"
    // line), else what fill reads from the body.
    template <class R>
    std::unique_ptr<R> resultOfAnswer(TwLogCategory* log, void (*fill)(R&, uint32_t, const std::string*));

    const char* m_kind;
    TwCountdown m_latch{1};
    int32_t m_requestId = 0;
    uint32_t m_pageOffset = 0;
    int32_t m_resultCode = 0;
    std::unique_ptr<std::string> m_body;
};

class TwSearchElasticSearchResultHandler : public TwSearchResponseSlot {
public:
    TwSearchElasticSearchResultHandler(TwLocalVolume& volume, const TwAuthToken& token, int32_t targetBucket,
                                       const std::vector<TwMembershipSpec>& include,
                                       const std::vector<TwMembershipSpec>& exclude,
                                       TwSearchMembershipFilterCache& cache,
                                       std::unique_ptr<TwMembershipLookup> lookup,
                                       std::weak_ptr<TwSearchResultListener> listener, uint64_t issueTag);
    ~TwSearchElasticSearchResultHandler() override;

    // Waits (bounded by timeoutMs unless 0), builds, filters and delivers the result; a
    // listener that has gone leaves it deleted. A read failure of the searching user's access
    // list throws the volume's exception (the result is deleted).
    void handleResponse(int64_t timeoutMs);
    // Keeps the hits the searching user may read and that pass the membership criteria; on
    // a failure every hit goes and the error text says why. Nothing runs for a result without
    // hits.
    void filterResult(TwSearchResult& result);

    std::weak_ptr<TwSearchResultListener> getListener() const { return m_listener; }

private:
    enum Status { UNDECIDED = 0, INCLUDE = 1, EXCLUDE = 2 };
    enum Decision { KEEP, DROP, FAIL };
    // The searching user's access list in the target bucket, read under the volume's locks.
    bool loadAcl();
    Decision decide(const TwDsId& dsid, int& failedStatus);
    Status evaluate(const TwRefVectorMembership& membership, int32_t depth);
    static bool matches(const std::vector<TwMembershipSpec>& specs, const TwDsId& owner, const TwString& name,
                        bool deep);

    TwLocalVolume& m_volume;
    TwAuthToken m_token;
    int32_t m_targetBucket;
    std::vector<TwMembershipSpec> m_include;
    std::vector<TwMembershipSpec> m_exclude;
    std::unique_ptr<TwSearchMembershipFilterHandle> m_filter;
    std::unique_ptr<TwMembershipLookup> m_lookup;
    std::unique_ptr<TwAcl> m_acl;
    bool m_recursiveInclude = false;
    bool m_recursiveExclude = false;
    std::weak_ptr<TwSearchResultListener> m_listener;
    uint64_t m_issueTag;
};

class TwSearchElasticSearchUserResultHandler : public TwSearchResponseSlot {
public:
    TwSearchElasticSearchUserResultHandler(std::weak_ptr<TwSearchUserResultListener> listener, uint64_t issueTag);
    ~TwSearchElasticSearchUserResultHandler() override;

    void handleResponse(int64_t timeoutMs);
    std::weak_ptr<TwSearchUserResultListener> getListener() const { return m_listener; }

private:
    std::weak_ptr<TwSearchUserResultListener> m_listener;
    uint64_t m_issueTag;
};

// The error text of an exchange that did not succeed: "HTTP error code:<code>", followed by
// " Error in response: <error>" for a JSON body with an "error" member, or " body:[<body>]".
TwString exchangeErrorText(int32_t code, const std::string* body);
// The datastore id of a search document id "<bucket>-<unique>": /tw/<bucket>/<unique>; empty
// for an id without "-".
TwDsId docIdToDsId(const std::string& docId);
// Fills the result from a successful answer of the search service: its hits (dsid, score,
// file, size, mtime, parent, object type, snippet, highlights, properties) and "more" (page
// offset plus hits below the total). A body that cannot be read sets the error text; hits read
// before a malformed one stay.
void fillSearchResult(TwSearchResult& result, uint32_t pageOffset, const std::string* body);
void fillSearchUserResult(TwSearchUserResult& result, uint32_t pageOffset, const std::string* body);
