#pragma once
// A pending orphan update: the collection whose members' "orphan" flags still have to be
// brought up to date. The local volume stores one when a batch of such updates reaches its size
// limit, and the orphan manager runs the next batch from it later, so that work left when the
// program stopped is found again at the next start.
//
// Stored field after the base fields: "dsid_coll" (path, required, flag 128). A record built
// from a collection lives only in its volume ("f" 12).
#include "TwDatastoreObject.h"
#include "TwDsId.h"

class TwOrphanUpdateRecord : public TwDatastoreObject {
public:
    // Empty collection, default flags: the form the object factory loads into.
    TwOrphanUpdateRecord();
    explicit TwOrphanUpdateRecord(const TwDsId& collection);
    ~TwOrphanUpdateRecord() override;

    const TwDsId& getCollection() const { return m_collection; }

    void exchange(TwRecordExchange& ex) override;

private:
    TwDsId m_collection;
};
