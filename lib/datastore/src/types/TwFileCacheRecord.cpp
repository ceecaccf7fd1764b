#include "TwFileCacheRecord.h"

#include "TwObjectManager.h"
#include "TwRecord.h"
#include "TwRecordExchange.h"

namespace {

const uint8_t kKeep = TwRecordField::KEEP_FLAGS;

const TwObjectFactoryT<TwFileCacheRecord> s_factory(typeid(TwFileCacheRecord), u"TwFileCacheRecord", u"TwObject");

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
