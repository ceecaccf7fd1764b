#pragma once
// The bridge between a connection reading the rows of a generated SELECT and the caller's
// TwDatabaseListener. The SELECT only pre-selects candidates by their indexed columns; the
// bridge tests every record again with the query's own test, counts the records each test
// specification admits, hands the accepted ones on and tells the connection to stop reading once
// the query's result windows are full. It serves one execution, on the querying thread.
#include <cstdint>
#include <memory>

#include "TwQuery.h"
#include "TwSqliteStatement.h"

class TwDatabaseListener;

class TwSqliteDbListenerImpl : public TwSqliteDbListener {
public:
    // Neither the query nor the target is owned; both outlive the bridge.
    TwSqliteDbListenerImpl(TwQuery& query, TwDatabaseListener& target);
    ~TwSqliteDbListenerImpl() override;

    // Tests the record and hands it to the target when the query accepts it; otherwise frees
    // it. Exceptions of the test or the target pass on (the record is freed unless the target
    // took it).
    void handleRecord(std::unique_ptr<TwRecord> record) override;
    // The query's results are complete (TwQuery::resultsComplete of the counters).
    bool maxResultsFound() override;
    void handleError() override;

    // Records received so far.
    uint32_t getRowCount() const { return m_rowCount; }
    const TwQuery::ResultCounters& getCounters() const { return m_counters; }

private:
    TwQuery& m_query;
    TwQuery::ResultCounters m_counters;
    TwDatabaseListener& m_target;
    uint32_t m_rowCount = 0;
};
