#include "TwTransferRates.h"

#include "TwRecordExchange.h"

namespace {
const TwObjectFactoryT<TwTransferRates> s_factory(typeid(TwTransferRates), u"TwTransferRates", u"TwDatastoreObject");
}  // namespace

TwTransferRates::TwTransferRates() { setLocalObjectFlags(); }
TwTransferRates::~TwTransferRates() = default;

void TwTransferRates::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    ex.exchange("v", m_rates, TwRecordField::KEEP_FLAGS);
}
