#include "TwDatastoreCounter.h"

#include "TwRecordExchange.h"

namespace {
const TwObjectFactoryT<TwDatastoreCounter> s_factory(typeid(TwDatastoreCounter), u"TwDatastoreCounter",
                                                     u"TwDatastoreObject");
}

TwDatastoreCounter::TwDatastoreCounter() { setLocalObjectFlags(); }

TwDatastoreCounter::~TwDatastoreCounter() = default;

void TwDatastoreCounter::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    ex.exchange("val", m_value, TwRecordField::KEEP_FLAGS);
}
