#include "TwFileKeyManager.h"

#include <string>

#include "TwAuthToken.h"
#include "TwConfigElement.h"
#include "TwDatastoreCounter.h"
#include "TwDatastoreSession.h"
#include "TwDsId.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwTask.h"
#include "TwVolume.h"
#include "TwVolumeManager.h"

TW_LOG_CATEGORY(s_log, "datastore.file_key_mgr");

TwFileKeyManager& TwFileKeyManager::instance() {
    // Never destroyed: the file groups may still ask for keys while the process exits.
    static TwFileKeyManager* manager = new TwFileKeyManager(TwVolumeManager::instance(), true);
    return *manager;
}

TwFileKeyManager::TwFileKeyManager(TwVolumeManager& volumeManager, bool registerListener)
    : TwConfigListener(u"TwFileKeyManager", registerListener), m_volumeManager(volumeManager) {}

TwFileKeyManager::~TwFileKeyManager() = default;

void TwFileKeyManager::configure(TwConfigElement* root) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    TwConfigElementPtr element;
    root->getChild(element, u"file_key_manager", false);
    if (!element)
        return;
    const int32_t amount = element->getInt(u"prealloc_amnt", true);
    if (amount < 1)
        element->throwError(u"prealloc_amnt must be at least 1, not " + fromUtf8(std::to_string(amount)));
    m_preallocAmount = amount;
    TW_LOG_INFO(s_log, "overriding default preallocation ammount with configured value: " << amount);
}

int32_t TwFileKeyManager::getPreallocAmount() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_preallocAmount;
}

bool TwFileKeyManager::generateKeyArgs(const TwDsId& dsid, int32_t& volumeId, uint64_t& counter) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    volumeId = 0;
    counter = 0;
    if (dsid.getText().empty()) {
        TW_LOG_ERROR(s_log, "generateKeyArgs: empty dsid");
        return false;
    }
    TwVolume* volume = nullptr;
    try {
        volume = m_volumeManager.getVolume(dsid);
    } catch (const TwException&) {
        // Already logged where it was thrown; the failure line below names the dsid.
    }
    if (!volume) {
        TW_LOG_ERROR(s_log, "generateKeyArgs: getVolume for dsid " << dsid << " failed");
        return false;
    }
    volumeId = static_cast<int32_t>(volume->getVolumeId());

    auto it = m_ranges.find(volumeId);
    if (it == m_ranges.end()) {
        TW_LOG_DEBUG1(s_log, "generateKeyArgs: inserting map entry for volume " << volumeId);
        it = m_ranges.emplace(volumeId, Range()).first;
    }
    Range& range = it->second;
    if (range.next == 0 || range.next > range.last) {
        TW_LOG_DEBUG1(s_log, "pre-allocating counter range");
        TwDatastoreSession& session = getSession(volumeId);
        const uint64_t amount = static_cast<uint64_t>(m_preallocAmount);
        std::unique_ptr<TwDatastoreCounter> value;
        const int status = session.incrCounter(TwDsIdManager::instance().getFileVersionCounterDsId(), amount + 100,
                                               amount, value);
        if (status != 0 || !value) {
            TW_LOG_ERROR(s_log, "generateKeyArgs: incr counter failed with status " << status);
            return false;
        }
        range.last = value->getValue();
        range.next = range.last - amount + 1;
        TW_LOG_INFO(s_log, "pre-allocated counter range.  current value = " << range.next << ", max = " << range.last);
    }
    counter = range.next++;
    TW_LOG_DEBUG1(s_log, "generateKeyArgs: generated vid " << volumeId << " and counter value " << counter
                                                           << " for file at " << dsid);
    return true;
}

TwDatastoreSession& TwFileKeyManager::getSession(int32_t volumeId) {
    std::lock_guard<std::mutex> g(m_sessionLock);
    std::unique_ptr<TwDatastoreSession>& cached = m_sessions[volumeId];
    if (!cached) {
        TwAuthToken token;
        token.roles |= TwAuthToken::ROLE_SUPER_USER;
        token.setAgentName(u"TwFileKeyManager");
        cached = std::make_unique<TwDatastoreSession>(m_volumeManager, TwThreadTaskManager::instance());
        cached->setVolume(m_volumeManager.getVolumeById(volumeId));
        cached->open(token);
    }
    return *cached;
}
