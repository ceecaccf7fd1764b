#include "TwFileCacheRecord.h"

#include "TwObjectManager.h"
#include "TwRecord.h"
#include "TwRecordExchange.h"
#include "TwStorage.h"

namespace {

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;

const TwObjectFactoryT<TwFileCacheRecord> s_factory(typeid(TwFileCacheRecord), u"TwFileCacheRecord", u"TwObject");
const TwObjectFactoryT<TwGroupUserRef> s_userRefFactory(typeid(TwGroupUserRef), u"TwGroupUserRef",
                                                        u"TwDatastoreObject");
const uint8_t kLocal = TwRecordField::LOCAL;

}  // namespace

TwFileCacheRecord::TwFileCacheRecord() : m_filePath(u"", u'/') {}

TwFileCacheRecord::TwFileCacheRecord(const TwString& cacheName, const TwDsId& groupPath, const TwString& groupKey,
                                     const TwString& storageKey, const TwString& storageClass, int64_t fileSize)
    : m_cacheName(cacheName),
      m_groupPath(groupPath),
      m_groupKey(groupKey),
      m_storageKey(storageKey),
      m_storageClass(storageClass),
      m_filePath(u"", u'/'),
      m_fileSize(fileSize) {}

TwFileCacheRecord::~TwFileCacheRecord() = default;

TwString TwFileCacheRecord::getStorageKey() const {
    if (!m_storageKey.empty() || m_filePath.isEmpty())
        return m_storageKey;
    TwString key;
    TwStorageManager::instance()->createFileStorageKey(m_filePath, key);
    return key;
}

void TwFileCacheRecord::exchange(TwRecordExchange& ex) {
    TwObject::exchange(ex);
    ex.exchange("cache_name", m_cacheName, kKeep);
    ex.exchange("group_path", m_groupPath, kKeep);
    ex.exchange("group_key", m_groupKey, kKeep);
    ex.exchangeWithDefault("storage_key", m_storageKey, TwString(), kKeep);
    ex.exchangeWithDefault("storage_class", m_storageClass, TwString(), kKeep);
    ex.exchange("file_path", m_filePath, kKeep);
    ex.exchange("file_size", m_fileSize, kKeep);
}

TwPath TwFileCacheRecord::makeCacheRecordPath(const TwString& cacheName, const TwPath& groupPath,
                                              const TwString& groupKey) {
    TwString text = u"/" + cacheName;
    const TwString& group = groupPath.getText();
    const char16_t separator = groupPath.getSeparator();
    size_t begin = 0;
    while (begin <= group.size()) {
        size_t end = group.find(separator, begin);
        if (end == TwString::npos)
            end = group.size();
        if (end > begin)
            text += u"/" + group.substr(begin, end - begin);
        begin = end + 1;
    }
    text += u"/" + groupKey;
    return TwPath(text, u'/');
}

TwGroupUserRef::TwGroupUserRef() = default;

TwGroupUserRef::TwGroupUserRef(uint32_t uid) : m_uid(uid) {}

TwGroupUserRef::~TwGroupUserRef() = default;

void TwGroupUserRef::exchange(TwRecordExchange& ex) {
    TwDatastoreObject::exchange(ex);
    ex.exchangeWithDefault("uid", m_uid, 0xFFFFFFFFu, kKeep);
    ex.exchangeWithDefault("quota", m_quota, int64_t(0), kKeep);
}
