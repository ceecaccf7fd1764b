#include "TwDatastoreRedirectInfo.h"

#include "TwRecordExchange.h"

namespace {

const TwObjectFactoryT<TwDatastoreRedirectInfo> s_factory(typeid(TwDatastoreRedirectInfo),
                                                          u"TwDatastoreRedirectInfo", u"TwDatastoreObject");

}  // namespace

TwDatastoreRedirectInfo::TwDatastoreRedirectInfo() {
    setLocalObjectFlags();
    TwDsId id;
    TwDsIdManager::instance().getRedirectInfoId(id);
    setPath(id);
}

TwDatastoreRedirectInfo& TwDatastoreRedirectInfo::operator=(const TwDatastoreRedirectInfo& other) {
    m_redirect = other.m_redirect;
    return *this;
}

void TwDatastoreRedirectInfo::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    ex.exchangeWithDefault("redirect", m_redirect, TwRedirectInfo(), TwRecordField::LOCAL);
}
