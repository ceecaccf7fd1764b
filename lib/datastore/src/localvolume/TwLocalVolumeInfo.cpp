#include "TwLocalVolumeInfo.h"

#include "TwRecordExchange.h"

namespace {
const TwObjectFactoryT<TwLocalVolumeInfo> s_factory(typeid(TwLocalVolumeInfo), u"TwLocalVolumeInfo",
                                                    u"TwDatastoreObject");
}

TwLocalVolumeInfo::TwLocalVolumeInfo() { setLocalObjectFlags(); }

TwLocalVolumeInfo::~TwLocalVolumeInfo() = default;

void TwLocalVolumeInfo::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    ex.exchange("vid", m_volumeId, TwRecordField::KEEP_FLAGS);
    ex.exchange("chid_saved", m_savedChid, TwRecordField::KEEP_FLAGS);
    ex.exchange("schema", m_schema, TwRecordField::KEEP_FLAGS);
}
