#pragma once
// The saved size limit of one named file cache: a client-local record ("f" 12) in the local
// volume at TwDsIdManager::getFileCacheDsId of the cache name, read back at start-up so that
// each cache gets its limit before its contents are loaded.
#include <cstdint>

#include "TwDatastoreObject.h"
#include "TwString.h"

class TwCacheLimit : public TwDatastoreObject {
public:
    TwCacheLimit();
    TwCacheLimit(const TwString& name, int64_t limit);
    ~TwCacheLimit() override;

    // The base fields, then "name" and "limit", both keeping their stored flags.
    void exchange(TwRecordExchange& ex) override;

    const TwString& getCacheName() const { return m_name; }
    int64_t getLimit() const { return m_limit; }
    void setLimit(int64_t limit) { m_limit = limit; }

private:
    TwString m_name = u"Cache None";
    int64_t m_limit = -1;
};
