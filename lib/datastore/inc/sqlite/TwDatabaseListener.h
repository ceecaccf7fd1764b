#pragma once
// The receiver of a database query's records. A database hands it every record that the query
// accepts, once, in order, on the querying thread; the listener owns each record it is handed.
// The local volume, the result counter and the migrations implement it.
#include <memory>

class TwQuery;
class TwRecord;

class TwDatabaseListener {
public:
    virtual ~TwDatabaseListener();
    // Kept for listeners that take the query alone; the record databases never call it.
    virtual void handleResult(TwQuery& query);
    virtual void handleRecord(TwQuery& query, std::unique_ptr<TwRecord> record) = 0;
};
