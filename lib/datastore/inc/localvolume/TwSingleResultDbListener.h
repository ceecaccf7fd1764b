#pragma once
// The database listener of a single-object query: keeps the first record it receives and
// discards any further one (logged at debug2 on "datastore.local_volume").
#include <memory>

#include "TwDatabaseListener.h"
#include "TwRecord.h"

class TwSingleResultDbListener : public TwDatabaseListener {
public:
    void handleRecord(TwQuery& query, std::unique_ptr<TwRecord> record) override;
    // The kept record (null when none came), handed to the caller.
    std::unique_ptr<TwRecord> takeResult() { return std::move(m_result); }

private:
    std::unique_ptr<TwRecord> m_result;
};
