#include "TwBucketAccess.h"

#include "TwRecordExchange.h"
#include "TwTextNormalise.h"

namespace {

const TwObjectFactoryT<TwBranding> s_brandingFactory(typeid(TwBranding), u"TwBranding", u"TwDatastoreObject");
const TwObjectFactoryT<TwBucketAccess> s_accessFactory(typeid(TwBucketAccess), u"TwBucketAccess",
                                                       u"TwDatastoreObject");
const TwObjectFactoryT<TwChidRecord> s_chidFactory(typeid(TwChidRecord), u"TwChidRecord", u"TwDatastoreObject");

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;

}  // namespace

TwBranding::TwBranding() : TwBranding(u"quillow") {}

TwBranding::TwBranding(const char16_t* name) {
    setBrandName(name);
    setSp(BRANDING_SYNC_PASS);
}

TwBranding::~TwBranding() = default;

void TwBranding::setBrandName(const char16_t* name) { m_brandName = tw_text::lowered(tw_text::trimmed(tw_text::of(name))); }

void TwBranding::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    ex.exchangeWithDefault("bn", m_brandName, TwString(), kKeep);
}

TwBucketAccess::TwBucketAccess(bool writeEnabled) : m_writeEnabled(writeEnabled) { setLocalObjectFlags(); }

TwBucketAccess::~TwBucketAccess() = default;

void TwBucketAccess::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    ex.exchange("we", m_writeEnabled, kKeep);
}

TwChidRecord::TwChidRecord(int64_t chid) : m_chid(chid) { setLocalObjectFlags(); }

TwChidRecord::~TwChidRecord() = default;

int64_t TwChidRecord::chidOf(const TwRecord& record) {
    int64_t chid = 0;
    return record.get("chid_rec", chid) == 0 ? chid : 0;
}

void TwChidRecord::setChidOf(TwRecord& record, int64_t chid) { record.set("chid_rec", chid, kKeep); }

void TwChidRecord::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    ex.exchange("chid_rec", m_chid, kKeep);
}
