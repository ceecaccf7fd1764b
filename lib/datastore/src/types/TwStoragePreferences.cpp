#include "TwStoragePreferences.h"

#include "TwRecordExchange.h"

namespace {
const TwObjectFactoryT<TwStoragePreferences> s_factory(typeid(TwStoragePreferences), u"TwStoragePreferences",
                                                       u"TwDatastoreObject");
}  // namespace

TwStoragePreferences::TwStoragePreferences() = default;
TwStoragePreferences::~TwStoragePreferences() = default;

void TwStoragePreferences::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    ex.exchangeWithDefault("new_file_provider_name", m_newFileProviderName, TwString(), TwRecordField::KEEP_FLAGS);
}
