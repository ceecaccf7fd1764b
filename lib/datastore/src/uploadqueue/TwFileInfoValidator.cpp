#include "TwFileInfoValidator.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "TwDatastoreSession.h"
#include "TwException.h"
#include "TwFileGroup.h"
#include "TwFileInfo.h"
#include "TwInvalidUploadRecord.h"
#include "TwLog.h"
#include "TwStorage.h"
#include "TwTimeValue.h"

TW_LOG_CATEGORY(s_log, "datastore.file_validator");

namespace {

struct MissingTable {
    std::mutex lock;
    std::unordered_map<TwString, int64_t> firstMissing;
};

// Lives for the life of the process, shared by every validator.
MissingTable& missingTable() {
    static MissingTable* table = new MissingTable();
    return *table;
}

}  // namespace

TwFileInfoValidator::TwFileInfoValidator(const TwDsId& groupDsId, const TwString& groupKey,
                                         TwDatastoreSession* session, Clock clock)
    : m_groupDsId(groupDsId), m_groupKey(groupKey), m_session(session), m_clock(std::move(clock)) {
    if (!m_clock)
        m_clock = [] { return TwTimeValue::now().toMillis(); };
}

TwFileInfoValidator::~TwFileInfoValidator() = default;

TwLogCategory* TwFileInfoValidator::logCategory() { return s_log; }

void TwFileInfoValidator::clearMissingTable() {
    MissingTable& table = missingTable();
    std::lock_guard<std::mutex> g(table.lock);
    table.firstMissing.clear();
}

bool TwFileInfoValidator::validate() {
    TW_LOG_INFO(s_log, "validating storage key for " << m_groupDsId << ":" << m_groupKey);
    if (!loadLocalCopyKey()) {
        TW_LOG_INFO(s_log, "could not load group info");
        return true;
    }
    if (!checkStorage()) {
        saveInvalidUploadRecord();
        return false;
    }
    return true;
}

bool TwFileInfoValidator::loadFileInfo() {
    m_fileInfo = nullptr;
    std::unique_ptr<TwDatastoreObject> object;
    const int status = m_session ? m_session->getObject(m_groupDsId, object) : 3;
    auto* group = dynamic_cast<TwFileGroup*>(object.get());
    if (status != 0 || !group) {
        TW_LOG_INFO(s_log, "file group not found in volume");
        return false;
    }
    object.release();
    m_group.reset(group);
    m_fileInfo = m_group->getFileInfo(m_groupKey);
    if (!m_fileInfo) {
        TW_LOG_INFO(s_log, "file info not found in group");
        return false;
    }
    return true;
}

bool TwFileInfoValidator::loadLocalCopyKey() {
    if (!loadFileInfo())
        return false;
    if (!m_fileInfo->hasLocalCopy()) {
        TW_LOG_INFO(s_log, "no local copy");
        return false;
    }
    m_storageKey = m_fileInfo->getStorageKey();
    return true;
}

bool TwFileInfoValidator::storageExists() {
    try {
        return TwStorageManager::instance()->exists(m_storageKey);
    } catch (const TwException& e) {
        TW_LOG_ERROR(s_log, "caught exception " << e);
        return false;
    }
}

bool TwFileInfoValidator::checkStorage() {
    MissingTable& table = missingTable();
    if (storageExists()) {
        TW_LOG_INFO(s_log, "file exists");
        std::lock_guard<std::mutex> g(table.lock);
        table.firstMissing.erase(m_storageKey);
        return true;
    }
    if (!loadFileInfo() || m_fileInfo->getStorageKey() != m_storageKey) {
        TW_LOG_INFO(s_log, "record changed in datastore");
        return true;
    }
    const int64_t now = m_clock();
    std::lock_guard<std::mutex> g(table.lock);
    const auto found = table.firstMissing.find(m_storageKey);
    if (found == table.firstMissing.end()) {
        TW_LOG_INFO(s_log, "unable to find storage " << m_storageKey << ", will retry");
        table.firstMissing.emplace(m_storageKey, now);
        return true;
    }
    const int64_t elapsed = (now - found->second) / 1000;
    if (elapsed > kGraceSeconds) {
        TW_LOG_INFO(s_log, "unable to find storage " << m_storageKey << " after retrying for " << elapsed << " secs");
        table.firstMissing.erase(found);
        return false;
    }
    TW_LOG_DEBUG2(s_log, "still unable to find storage " << m_storageKey << " after retrying for " << elapsed
                                                         << " secs");
    return true;
}

void TwFileInfoValidator::saveInvalidUploadRecord() {
    TwInvalidUploadRecord record(m_groupDsId, m_groupKey, m_storageKey);
    // The bucket alone: the volume gives each record an object id of its own, so one invalid
    // upload never overwrites another or the bucket's working object.
    record.setPath(TwDsIdManager::instance().getCurrentWorkingDsId());
    const int status = m_session ? m_session->saveObject(record, 0) : 3;
    if (status != 0)
        TW_LOG_ERROR(s_log, "save of TwInvalidUploadRecord failed with status " << status);
}
