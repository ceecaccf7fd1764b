#include "TwDatastoreAllocator.h"

#include <algorithm>

#include "TwException.h"
#include "TwLog.h"

TW_LOG_CATEGORY(s_log, "datastore.allocator");

TwDatastoreAllocator& TwDatastoreAllocator::instance() {
    static TwDatastoreAllocator* allocator = new TwDatastoreAllocator();
    return *allocator;
}

TwDatastoreAllocator::TwDatastoreAllocator() = default;

TwDatastoreAllocator::~TwDatastoreAllocator() = default;

void TwDatastoreAllocator::addVolume(int32_t volumeId) {
    std::lock_guard<std::mutex> g(m_lock);
    if (volumeId == 0) {
        TW_LOG_ERROR(s_log, "Volume added without ID specified");
        TW_THROW(s_log, TwDatastoreException(u"duplicate volume entry"));
    }
    if (std::find(m_volumes.begin(), m_volumes.end(), volumeId) != m_volumes.end()) {
        TW_LOG_ERROR(s_log, "Volume ID " << volumeId << " added more than once in volume manager configuration");
        TW_THROW(s_log, TwDatastoreException(u"duplicate volume entry"));
    }
    m_volumes.push_back(volumeId);
}

void TwDatastoreAllocator::removeVolume(int32_t volumeId) {
    std::lock_guard<std::mutex> g(m_lock);
    const auto it = std::find(m_volumes.begin(), m_volumes.end(), volumeId);
    if (it != m_volumes.end())
        m_volumes.erase(it);
}

std::vector<int32_t> TwDatastoreAllocator::getVolumes() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_volumes;
}
