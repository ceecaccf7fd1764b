#pragma once
// The bridge between a connection reading the rows of a generated SELECT and the caller's
// TwDatabaseListener. The SELECT only pre-selects candidates by their indexed columns; the
// bridge tests every record again with the query's own test, counts the records each test
// specification admits, hands the accepted ones on and tells the connection to stop reading once
// the query's result windows are full. It serves one SELECT, on the querying thread.
//
// A query with several test specifications runs one SELECT per test specification, each through a
// bridge of its own that shares one set of counters with the others, so that the windows count
// across the whole execution. A row of specification k's SELECT is offered to specification k
// only, and skipped when an earlier specification's test accepts the record: that record belongs
// to the earlier specification's rows, and so arrives once.
#include <cstdint>
#include <memory>

#include "TwQuery.h"
#include "TwSqliteStatement.h"

class TwDatabaseListener;

class TwSqliteDbListenerImpl : public TwSqliteDbListener {
public:
    // One SELECT standing for the whole query (no specification or a single one), with
    // counters of its own. Neither the query nor the target is owned; both outlive the bridge.
    TwSqliteDbListenerImpl(TwQuery& query, TwDatabaseListener& target);
    // The SELECT of specification specIndex, counting into the execution's counters (one per
    // specification, owned by the caller); the tester (not owned, may be null) decides
    // recursive child specs.
    TwSqliteDbListenerImpl(TwQuery& query, TwDatabaseListener& target, TwQuery::ResultCounters& counters,
                           size_t specIndex, TwRecursiveMembershipTester* tester = nullptr);
    ~TwSqliteDbListenerImpl() override;

    // Tests the record and hands it to the target when the query accepts it; otherwise frees
    // it. Exceptions of the test or the target pass on (the record is freed unless the target
    // took it).
    void handleRecord(std::unique_ptr<TwRecord> record) override;
    // The query's results are complete (TwQuery::resultsComplete of the counters), or this
    // SELECT's specification has filled its window.
    bool maxResultsFound() override;
    void handleError() override;

    // Records received so far.
    uint32_t getRowCount() const { return m_rowCount; }
    const TwQuery::ResultCounters& getCounters() const { return *m_counters; }

private:
    bool acceptForSpec(const TwRecord& record);

    TwQuery& m_query;
    TwQuery::ResultCounters m_ownCounters;
    TwQuery::ResultCounters* m_counters;
    TwDatabaseListener& m_target;
    // The query's life-state, change-id and place tests without its specifications.
    std::unique_ptr<TwQuery> m_stageQuery;
    TwRecursiveMembershipTester* m_tester = nullptr;
    size_t m_specIndex = 0;
    bool m_perSpec = false;
    uint32_t m_rowCount = 0;
};
