#include "TwCacheLimit.h"

#include "TwObject.h"
#include "TwRecord.h"
#include "TwRecordExchange.h"

namespace {

// Query results and fetched records of the type are created by name.
const TwObjectFactoryT<TwCacheLimit> s_factory(typeid(TwCacheLimit), u"TwCacheLimit", u"TwDatastoreObject");

}  // namespace

TwCacheLimit::TwCacheLimit() { setLocalObjectFlags(); }

TwCacheLimit::TwCacheLimit(const TwString& name, int64_t limit) : m_name(name), m_limit(limit) {
    setLocalObjectFlags();
}

TwCacheLimit::~TwCacheLimit() = default;

void TwCacheLimit::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    ex.exchange("name", m_name, TwRecordField::KEEP_FLAGS);
    ex.exchange("limit", m_limit, TwRecordField::KEEP_FLAGS);
}
