#include "TwDatastoreLoginInfo.h"

#include "TwRecordExchange.h"

namespace {
const TwObjectFactoryT<TwDatastoreLoginInfo> s_factory(typeid(TwDatastoreLoginInfo), u"TwDatastoreLoginInfo",
                                                       u"TwDatastoreObject");
}

TwDatastoreLoginInfo::TwDatastoreLoginInfo() { setLocalObjectFlags(); }

TwDatastoreLoginInfo::TwDatastoreLoginInfo(const TwLoginInfo& login) : m_login(login) { setLocalObjectFlags(); }

TwDatastoreLoginInfo::~TwDatastoreLoginInfo() = default;

void TwDatastoreLoginInfo::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    ex.exchange("login", m_login, TwRecordField::KEEP_FLAGS);
}
