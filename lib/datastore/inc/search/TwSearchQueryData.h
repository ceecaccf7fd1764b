#pragma once
// The request record of every search, of files and folders or of users, its sort order, and
// the answer of a user search. All are stored records, so that a request travels inside the
// relay's search messages and a user result comes back the same way.
//
// TwSearchQueryData keys, in order: "idxInfo" (index description; absent: the file index's),
// "max_snip", "max_hlfs", "hlf_size" (uint32, default 0), "query" and "filter" (owned specs,
// written only when set; a record that does not load leaves the member null), "wrkbkt" (uint32,
// all bits set meaning none), "in_memb_spec" (membership specs, default empty), "ex_memb_spec"
// (required, always written), "sort" (default empty), "psize" (uint32, default 100), "poffset"
// (uint32, default 0), "id" (int32, default 0) and, read only, the legacy single "memb_spec",
// which becomes the one include spec of a record that has none.
// TwSearchQuerySortSpec keys: "specs" (required list of elements "field" and "order").
// TwSearchUserResult keys, all required: "more", "users" (elements "score" and "userid"),
// "err", "id".
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TwDsId.h"
#include "TwMembershipSpec.h"
#include "TwObject.h"
#include "TwSearchQuerySpec.h"
#include "TwString.h"

class TwAuthToken;
class TwLogCategory;

enum TwSearchSortOrder : int32_t {
    SORT_ASC = 0,
    SORT_DESC = 1,
    SORT_MISSING_FIRST = 2,
    SORT_MISSING_LAST = 3,
};

class TwSearchQuerySortSpec : public TwObject {
public:
    class SortElement : public TwObject {
    public:
        SortElement() = default;
        SortElement(const TwSearchField& field, int32_t order) : m_field(field), m_order(order) {}
        SortElement(const SortElement&) = default;
        SortElement& operator=(const SortElement&) = default;
        ~SortElement() override;

        void exchange(TwRecordExchange& ex) override;
        const TwSearchField& getField() const { return m_field; }
        int32_t getOrder() const { return m_order; }
        bool operator==(const SortElement& other) const {
            return m_field == other.m_field && m_order == other.m_order;
        }

    private:
        TwSearchField m_field;
        int32_t m_order = -1;
    };

    TwSearchQuerySortSpec() = default;
    TwSearchQuerySortSpec(const TwSearchQuerySortSpec&) = default;
    TwSearchQuerySortSpec& operator=(const TwSearchQuerySortSpec&) = default;
    ~TwSearchQuerySortSpec() override;

    void exchange(TwRecordExchange& ex) override;

    // Appends the field with the order; throws TwSearchQueryException (no log line) and leaves
    // the sort order unchanged when the pair is refused: "invalid field (empty)", "inconsistent sort
    // field index type: <current> <name>", "only numeric field can be used for missing field:
    // <current> <name>", "invalid sort order: <name>", "field is not sortable: <name>".
    void addSort(const TwSearchField& field, int32_t order);
    void clear() { m_specs.clear(); }
    // Every element's field has a name; an empty spec is valid.
    bool isValid() const;
    // The index type of the first element whose field names one; empty when none does.
    TwString indexType() const;
    size_t size() const { return m_specs.size(); }
    const std::vector<SortElement>& getSpecs() const { return m_specs; }
    bool operator==(const TwSearchQuerySortSpec& other) const { return m_specs == other.m_specs; }
    bool operator!=(const TwSearchQuerySortSpec& other) const { return !(*this == other); }

private:
    std::vector<SortElement> m_specs;
};

class TwSearchQueryData : public TwObject {
public:
    enum : uint32_t { NO_BUCKET = 0xFFFFFFFFu, DEFAULT_PAGE_SIZE = 100 };

    TwSearchQueryData() = default;
    // Copies clone the query and the filter, so that each request owns its own.
    TwSearchQueryData(const TwSearchQueryData& other);
    TwSearchQueryData& operator=(const TwSearchQueryData& other);
    ~TwSearchQueryData() override;

    void exchange(TwRecordExchange& ex) override;

    // The bucket of the first include spec whose vector id names one, else "wrkbkt" when set,
    // else the token's user id.
    int32_t getWorkBucket(const TwAuthToken& token) const;

    // The members; the search objects that embed a request change them under their own lock.
    TwSearchIndexInfo idxInfo;
    uint32_t maxSnippets = 0;
    uint32_t maxHighlightFragments = 0;
    uint32_t highlightFragmentSize = 0;
    std::unique_ptr<TwSearchQuerySpec> query;
    std::unique_ptr<TwSearchQueryFilterSpec> filter;
    uint32_t workBucket = NO_BUCKET;
    std::vector<TwMembershipSpec> includeSpecs;
    std::vector<TwMembershipSpec> excludeSpecs;
    TwSearchQuerySortSpec sort;
    uint32_t pageSize = DEFAULT_PAGE_SIZE;
    uint32_t pageOffset = 0;
    int32_t id = 0;
};

// The debug3 lines of an issued request after its query line: " filter:" and the filter's JSON,
// then " include:" and " exclude:" with each spec's vector id, "@" and its vector name.
void logSearchSpecs(TwLogCategory* log, const TwSearchQueryData& request);

class TwSearchUserResult : public TwObject {
public:
    class User : public TwObject {
    public:
        User();
        User(float score, const TwDsId& userId);
        User(const User&) = default;
        User& operator=(const User&) = default;
        ~User() override;

        void exchange(TwRecordExchange& ex) override;
        float getScore() const;
        const std::string& getScoreText() const { return m_score; }
        const TwDsId& getUserId() const { return m_userId; }
        bool operator==(const User& other) const { return m_score == other.m_score && m_userId == other.m_userId; }

    private:
        std::string m_score;
        TwDsId m_userId;
    };

    explicit TwSearchUserResult(int32_t id = 0) : m_id(id) {}
    ~TwSearchUserResult() override;

    void exchange(TwRecordExchange& ex) override;

    int32_t getId() const { return m_id; }
    bool hasMore() const { return m_more; }
    void setMore(bool more) { m_more = more; }
    const TwString& getError() const { return m_error; }
    void setError(const TwString& error) { m_error = error; }
    bool succeeded() const { return m_error.empty(); }
    std::vector<User>& getUsers() { return m_users; }
    const std::vector<User>& getUsers() const { return m_users; }
    size_t getUserCount() const { return m_users.size(); }

private:
    bool m_more = false;
    int32_t m_id;
    std::vector<User> m_users;
    TwString m_error;
};
