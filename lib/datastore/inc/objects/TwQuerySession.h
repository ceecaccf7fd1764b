#pragma once
// What a query needs of the datastore session that runs it: the session finds the volume that
// holds the query's path and lets that volume open, close, stop, execute or count the query.
// Each call answers a datastore status (0 success, 3 a temporary system error). The session
// also names the task manager on which listeners built for it run their callbacks.
#include <cstdint>

#include "TwCallbackTaskSource.h"

class TwQuery;

class TwQuerySession : public TwCallbackTaskSource {
public:
    ~TwQuerySession() override = default;
    virtual int openQuery(TwQuery& query) = 0;
    virtual int closeQuery(TwQuery& query) = 0;
    virtual int stopQuery(TwQuery& query) = 0;
    virtual int executeQuery(TwQuery& query) = 0;
    virtual int executeQueryAsync(TwQuery& query) = 0;
    virtual int getQueryResultCount(TwQuery& query, int64_t& count) = 0;
};
