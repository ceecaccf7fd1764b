#pragma once
// The query listener of a result set: each result of a query opened with it reaches the result
// set on the listener's own serial group (on the session's callback task manager). Only record
// forms are used, so no object is built for an update the result set suppresses.
#include "TwQuery.h"

class TwResultSet;

class TwRsQueryListener : public TwQueryListener {
public:
    TwRsQueryListener(TwCallbackTaskSource* session, TwResultSet& resultSet)
        : TwQueryListener(session), m_resultSet(resultSet) {}

    void handleUpdate(std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges> changes,
                      bool moreComing) override;
    void handleRemove(std::unique_ptr<TwRecord> record, bool moreComing) override;
    // An object that no longer matches leaves the result set as removed.
    void handleFailTestSpec(std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges> changes) override;
    void handleUpdatesComplete() override;
    using TwQueryListener::handleFailTestSpec;
    using TwQueryListener::handleRemove;
    using TwQueryListener::handleUpdate;

private:
    TwResultSet& m_resultSet;
};
