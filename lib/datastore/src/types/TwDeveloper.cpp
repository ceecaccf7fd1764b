#include "TwDeveloper.h"

#include "TwRecordExchange.h"

namespace {

const TwObjectFactoryT<TwDevKeyInfo> s_keyFactory(typeid(TwDevKeyInfo), u"TwDevKeyInfo", u"TwObject");
const TwObjectFactoryT<TwDeveloper> s_developerFactory(typeid(TwDeveloper), u"TwDeveloper", u"TwDatastoreObject");

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;

}  // namespace

TwDevKeyInfo::~TwDevKeyInfo() = default;

void TwDevKeyInfo::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("dki_akid", m_accessKeyId, kKeep);
    ex.exchange("dki_pak", m_privateAccessKey, kKeep);
    ex.exchange("dki_en", m_enabled, kKeep);
    ex.exchange("dki_tc", m_tc, kKeep);
}

TwDeveloper::~TwDeveloper() = default;

void TwDeveloper::addKey(const TwString& accessKeyId, const TwString& privateAccessKey, int64_t tc) {
    m_keys.emplace(accessKeyId, TwDevKeyInfo(accessKeyId, privateAccessKey, tc));
}

const TwDevKeyInfo* TwDeveloper::findKey(const TwString& accessKeyId) const {
    auto it = m_keys.find(accessKeyId);
    return it == m_keys.end() ? nullptr : &it->second;
}

void TwDeveloper::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    ex.exchangeWithDefault("dev_keys", m_keys, KeyMap(), kKeep);
    ex.exchange("dev_u", m_userId, kKeep);
    ex.exchangeWithDefault("dev_en", m_enabled, true, kKeep);
}
