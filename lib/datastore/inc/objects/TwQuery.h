#pragma once
// A query: the one way to read datastore objects. It names the path under which it looks, one
// or more test specifications that select objects by type and test operator, a lowest change
// id, an overall result limit and a notification mask. A database that runs a query pre-selects
// candidate records and then decides with testRecord, counting the records each specification
// admits so that it can stop reading once resultsComplete says no further record can enter.
//
// The query is itself a stored object; its record carries, in exchange order:
//     "notify_mask"      int32      required   which objects and notifications it wants
//     "chid_min"         int64      required   objects changed before it are not selected
//     "ignore_chid_min"  bool       required   switches the chid_min test off
//     "test_specs"       list       required   the TestSpec records under "0000000000", ...
//     "path"             path       required   only objects at or below it are selected
//     "id"               int32      required   the query's id on a relay channel, 0 otherwise
//     "name"             text       ""         label in log lines and generated SQL
//     "hints"            text       ""         the index a database is asked to use
//     "max_res"          uint32     0          results over all specifications, 0 for no limit
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TwObject.h"
#include "TwPath.h"
#include "TwString.h"
#include "TwMembershipSpec.h"
#include "TwTestOp.h"

class TwRecord;

class TwQuery : public TwObject {
public:
    // Bits of the notification mask that the life-state test reads.
    enum NotifyMask : uint32_t {
        NOTIFY_LIVE = 1,              // objects not marked deleted
        NOTIFY_DELETED_CHANGE = 2,    // deleted objects arriving as changes to an open query
        NOTIFY_DELETED_EXECUTE = 4,   // deleted objects found by an execution
        NOTIFY_ACL_UPDATE = 64,
        NOTIFY_LIVE_ONLY = 128,       // objects not marked deleted
        NOTIFY_FAIL_TEST_SPEC = 256,  // objects not marked deleted; changes that stop matching
        DEFAULT_NOTIFY_MASK = NOTIFY_LIVE | NOTIFY_DELETED_CHANGE,
    };

    // One test of a query: an object type, an optional test operator (owned), an optional
    // membership spec (owned), a result window and an ordering. Stored keys in exchange order:
    // "type" (the dotted type text), "testop" (the operator's own record, a null value for
    // none), "resmax" (-1: no maximum), "resfirst", "member_spec" (absent for none; an entry
    // that is no membership spec reads as none), "order_by_fld" (default "") and "order_ascend"
    // (default true). A specification is copied through its record, so a copy owns an operator
    // and a membership spec of its own.
    class TestSpec : public TwObject {
    public:
        // No operator, no maximum, first result 0, no order field, ascending flag false.
        TestSpec();
        // The form of the SQL translation: takes the operator over; no order field, ascending
        // flag false.
        TestSpec(const TwObjectType& type, std::unique_ptr<TwTestOp> testOp, int32_t resmax, int32_t resfirst);
        TestSpec(const TestSpec& other);
        TestSpec& operator=(const TestSpec& other);
        TestSpec(TestSpec&&) = default;
        TestSpec& operator=(TestSpec&&) = default;
        ~TestSpec() override;

        void exchange(TwRecordExchange& ex) override;

        // The record is of the specification's type (or derives from it), passes a child
        // spec's membership test and passes the operator (a specification without operator
        // passes every record of its type). A recursive child spec needs the volume's tester,
        // which this test has not: it throws TwQueryException "recursive membership tester not
        // provided for query with recursive child spec". Parent and plain membership specs only
        // shape a database's pre-selection.
        bool testRecord(const TwRecord& record) const;

        const TwObjectType& getType() const { return m_type; }
        TwTestOp* getTestOp() const { return m_testOp.get(); }
        TwMembershipSpec* getMemberSpec() const { return m_memberSpec.get(); }
        void setMemberSpec(std::unique_ptr<TwMembershipSpec> spec) { m_memberSpec = std::move(spec); }
        int32_t getResMax() const { return m_resmax; }
        void setResMax(int32_t resmax) { m_resmax = resmax; }
        int32_t getResFirst() const { return m_resfirst; }
        void setResFirst(int32_t resfirst) { m_resfirst = resfirst; }
        const std::string& getOrderByField() const { return m_orderByField; }
        bool getOrderAscending() const { return m_orderAscending; }
        void setOrder(const std::string& field, bool ascending) {
            m_orderByField = field;
            m_orderAscending = ascending;
        }

    private:
        TwObjectType m_type;
        std::unique_ptr<TwTestOp> m_testOp;
        std::unique_ptr<TwMembershipSpec> m_memberSpec;
        int32_t m_resmax = -1;
        int32_t m_resfirst = 0;
        std::string m_orderByField;
        bool m_orderAscending = false;
    };

    // One counter per test specification, in list order, owned by the caller of an execution.
    using ResultCounters = std::vector<uint32_t>;

    // Notification mask 3, chid_min 0 with the check on, no test specifications, empty path.
    TwQuery();
    // A query on a path with a lowest change id and notification mask 0.
    TwQuery(const TwPath& path, int64_t chidMin);
    // Copies every stored member through a record.
    TwQuery(const TwQuery& other);
    TwQuery& operator=(const TwQuery&) = delete;
    ~TwQuery() override;

    void exchange(TwRecordExchange& ex) override;

    // Appends a test specification; the query owns the operator (which may be null). Throws
    // TwQueryException "Cannot query on type that are not TwObjects." for a type that is not a
    // TwObject.
    void addTestSpec(const TwObjectType& type, std::unique_ptr<TwTestOp> testOp, const std::string& orderByField,
                     bool ascending, int32_t resmax, int32_t resfirst);
    // The same with a membership spec, which the query owns too (either may be null).
    void addTestSpec(const TwObjectType& type, std::unique_ptr<TwTestOp> testOp,
                     std::unique_ptr<TwMembershipSpec> memberSpec, const std::string& orderByField, bool ascending,
                     int32_t resmax, int32_t resfirst);
    // addTestSpec without an order field, ascending.
    void addTest(const TwObjectType& type, std::unique_ptr<TwTestOp> testOp, int32_t resmax = -1,
                 int32_t resfirst = 0);

    size_t size() const { return m_testSpecs.size(); }
    size_t getTestSpecCount() const { return m_testSpecs.size(); }
    const std::vector<TestSpec>& getTestSpecs() const { return m_testSpecs; }
    // The specification at that place, to change its window (the caller owns the query).
    TestSpec& getTestSpec(size_t index) { return m_testSpecs[index]; }
    // The specifications one by one; next answers false after the last.
    class TestSpecIterator {
    public:
        explicit TestSpecIterator(const TwQuery& query) : m_query(query) {}
        bool next(const TestSpec*& spec) {
            if (m_index >= m_query.m_testSpecs.size())
                return false;
            spec = &m_query.m_testSpecs[m_index++];
            return true;
        }

    private:
        const TwQuery& m_query;
        size_t m_index = 0;
    };

    const TwString& getName() const { return m_name; }
    void setName(const TwString& name) { m_name = name; }
    const TwString& getHints() const { return m_hints; }
    void setHints(const TwString& hints) { m_hints = hints; }
    uint32_t getMaxResults() const { return m_maxResults; }
    void setMaxResults(uint32_t maxResults) { m_maxResults = maxResults; }

    // The members below are read and written under the query's lock.
    TwPath getPath() const;
    void setPath(const TwPath& path);
    uint32_t getNotifyMask() const;
    void setNotifyMask(uint32_t mask);
    int64_t getChidMin() const;
    bool getIgnoreChidMin() const;
    void setChidMin(int64_t chidMin, bool ignore);
    int32_t getId() const;
    void setId(int32_t id);

    // Whether a raw record is in the query's result: its life state suits the mask, its change
    // id is not below chid_min (unless ignored), a datastore object lies at or below the query
    // path, and some specification admits it (matchTestSpecs). asChange: the record arrives as
    // a change to an open query rather than being found by an execution.
    bool testRecord(const TwRecord& record, ResultCounters* counters, bool asChange) const;
    // The specification stage of testRecord. Without specifications every record passes.
    // Without counters the first passing specification admits the record. With counters each
    // specification numbers the records that pass it from 0 and admits the numbers resfirst
    // to resfirst + resmax - 1 (every number from resfirst when resmax is -1); a record its
    // window refuses may still be admitted by a later specification.
    bool matchTestSpecs(const TwRecord& record, ResultCounters* counters) const;
    // "d" false (or missing) needs one of the bits 1, 128, 256; "d" true needs bit 2 as a
    // change or bit 4 when found by an execution.
    bool isLifeStateSelected(const TwRecord& record, bool asChange) const;

    // One zeroed counter per test specification.
    void initResultCounters(ResultCounters& counters) const;
    // The counters add up to at least max_res.
    bool maxResultsReached(const ResultCounters& counters) const;
    // No further record can enter the result: false without specifications; true when max_res
    // is set and reached; otherwise true only when every specification has a maximum and its
    // counter has reached resfirst + resmax.
    bool resultsComplete(const ResultCounters& counters) const;

private:
    mutable std::recursive_mutex m_lock;
    uint32_t m_notifyMask = DEFAULT_NOTIFY_MASK;
    int64_t m_chidMin = 0;
    bool m_ignoreChidMin = false;
    std::vector<TestSpec> m_testSpecs;
    TwPath m_path;
    int32_t m_id = 0;
    TwString m_name;
    TwString m_hints;
    uint32_t m_maxResults = 0;
};
