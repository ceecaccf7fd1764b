#include "TwFileHash.h"

#include "TwMediaType.h"

#include "TwContigBuf.h"
#include "TwObjectManager.h"
#include "TwRecord.h"
#include "TwRecordExchange.h"

namespace {
const TwObjectFactoryT<TwFileHash> s_hashFactory(typeid(TwFileHash), u"TwFileHash", u"TwObject");
const TwObjectFactoryT<TwSHA1FileHash> s_sha1Factory(typeid(TwSHA1FileHash), u"TwSHA1FileHash", u"TwFileHash");
const TwObjectFactoryT<TwMerkleTreeFileHash> s_merkleFactory(typeid(TwMerkleTreeFileHash), u"TwMerkleTreeFileHash",
                                                             u"TwFileHash");
const TwObjectFactoryT<TwMediaInfo> s_mediaFactory(typeid(TwMediaInfo), u"TwMediaInfo", u"TwObject");
const TwObjectFactoryT<TwVideoInfo> s_videoFactory(typeid(TwVideoInfo), u"TwVideoInfo", u"TwMediaInfo");

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;
}  // namespace

TwFileHash::TwFileHash() = default;

TwFileHash::TwFileHash(const uint8_t digest[20]) { setData(digest, 20); }

TwFileHash::~TwFileHash() = default;

void TwFileHash::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    std::shared_ptr<TwContigBuf> bytes = m_data ? m_data : std::make_shared<TwContigBuf>();
    ex.exchange("hash_data", bytes, kKeep);
    if (ex.isLoading())
        m_data = bytes && bytes->length() ? bytes : nullptr;
}

const uint8_t* TwFileHash::getData() const { return m_data && m_data->length() ? m_data->data() : nullptr; }

size_t TwFileHash::getLength() const { return m_data ? m_data->length() : 0; }

void TwFileHash::setData(const uint8_t* data, size_t length) {
    if (!data || !length) {
        m_data.reset();
        return;
    }
    auto bytes = std::make_shared<TwContigBuf>();
    bytes->assign(data, length);
    m_data = bytes;
}

std::unique_ptr<TwFileHash> TwFileHash::clone() const {
    TwRecord record;
    const_cast<TwFileHash*>(this)->save(record);
    std::unique_ptr<TwObject> object;
    TwObjectManager::instance().createObject(object, record);
    auto* hash = dynamic_cast<TwFileHash*>(object.get());
    if (!hash)
        return nullptr;
    object.release();
    return std::unique_ptr<TwFileHash>(hash);
}

TwMediaInfo::~TwMediaInfo() = default;

void TwMediaInfo::exchangeDeleted(TwRecordExchange& ex) { ex.exchangeWithDefault("d", m_deleted, false, kKeep); }

void TwMediaInfo::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    exchangeDeleted(ex);
}

TwVideoInfo::~TwVideoInfo() = default;

std::shared_ptr<TwVideoInfo> TwVideoInfo::createForMediaType(const TwMediaType& type) {
    if (type.getType() == TwMediaTypes::VIDEO_AVI.getType())
        return std::make_shared<TwVideoInfo>();
    return nullptr;
}

void TwVideoInfo::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    exchangeDeleted(ex);
    ex.exchange("vpe_status", m_status, kKeep);
    ex.exchangeWithDefault("video_key", m_videoKey, TwString(u"0"), kKeep);
}
