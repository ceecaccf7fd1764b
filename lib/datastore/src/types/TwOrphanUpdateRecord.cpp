#include "TwOrphanUpdateRecord.h"

#include "TwRecordExchange.h"

namespace {

const TwObjectFactoryT<TwOrphanUpdateRecord> s_factory(typeid(TwOrphanUpdateRecord), u"TwOrphanUpdateRecord",
                                                       u"TwDatastoreObject");

}  // namespace

TwOrphanUpdateRecord::TwOrphanUpdateRecord() = default;

TwOrphanUpdateRecord::TwOrphanUpdateRecord(const TwDsId& collection) : m_collection(collection) {
    setLocalObjectFlags();
}

TwOrphanUpdateRecord::~TwOrphanUpdateRecord() = default;

void TwOrphanUpdateRecord::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    ex.exchange("dsid_coll", m_collection, TwRecordField::KEEP_FLAGS);
}
