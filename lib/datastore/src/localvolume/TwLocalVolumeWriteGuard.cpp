#include "TwLocalVolumeWriteGuard.h"

#include <utility>

#include "TwDatabase.h"
#include "TwLocalVolume.h"
#include "TwLoginManager.h"
#include "TwRecord.h"

TwLocalVolumeChange::TwLocalVolumeChange(int32_t kind, int32_t detail, const TwRecord& record,
                                         const TwRecord* second)
    : m_kind(kind),
      m_detail(detail),
      m_second(second ? std::make_unique<TwRecord>(*second) : nullptr),
      m_record(std::make_unique<TwRecord>(record)) {}

TwLocalVolumeChange::~TwLocalVolumeChange() = default;

namespace {
thread_local TwLocalVolumeWriteGuard* t_innermost = nullptr;

int32_t localUserIdFor(const TwLocalVolume* volume) {
    if (volume->isServer())
        return -1;
    if (const TwLocalVolumeWriteGuard* outer = TwLocalVolumeWriteGuard::current(volume))
        return outer->getLocalUserId();
    return TwLoginManager::instance().getUserId();
}
}  // namespace

TwLocalVolumeWriteGuard::TwLocalVolumeWriteGuard(TwLocalVolume* volume, int32_t bucket, const TwAuthToken& token,
                                                 uint32_t flags, const TwString& operationName, int32_t priority)
    : m_operationName(operationName),
      m_token(token),
      m_flags(flags),
      m_volume(volume),
      m_outer(t_innermost),
      m_localUserId(localUserIdFor(volume)),
      m_dbLock(volume->getDatabase(), volume->getDbLock(), true, priority),
      m_volumeHold(volume->getVolumeLock()),
      m_bucketHold(volume->getBucketLock(bucket)) {
    t_innermost = this;
}

TwLocalVolumeWriteGuard::~TwLocalVolumeWriteGuard() {
    t_innermost = m_outer;
    m_changes.clear();
    m_afterCommit.clear();
    if (m_bucketHold.owns_lock())
        m_bucketHold.unlock();
    if (m_volumeHold.owns_lock())
        m_volumeHold.unlock();
}

void TwLocalVolumeWriteGuard::setTransaction(std::unique_ptr<TwTxn> transaction) {
    if (transaction.get() != m_transaction.get())
        m_transaction = std::move(transaction);
}

void TwLocalVolumeWriteGuard::setHeldRecord(std::unique_ptr<TwRecord> record) {
    if (record.get() != m_heldRecord.get())
        m_heldRecord = std::move(record);
}

void TwLocalVolumeWriteGuard::clearHeldRecord() { m_heldRecord.reset(); }

void TwLocalVolumeWriteGuard::addChange(std::unique_ptr<TwLocalVolumeChange> change) {
    m_changes.push_back(std::move(change));
}

std::vector<std::unique_ptr<TwLocalVolumeChange>> TwLocalVolumeWriteGuard::takeChanges() {
    return std::move(m_changes);
}

void TwLocalVolumeWriteGuard::addAfterCommit(std::function<void()> action) {
    m_afterCommit.push_back(std::move(action));
}

void TwLocalVolumeWriteGuard::runAfterCommit() {
    std::vector<std::function<void()>> actions = std::move(m_afterCommit);
    m_afterCommit.clear();
    for (const std::function<void()>& action : actions)
        action();
}

TwLocalVolumeWriteGuard* TwLocalVolumeWriteGuard::current(const TwLocalVolume* volume) {
    for (TwLocalVolumeWriteGuard* guard = t_innermost; guard; guard = guard->m_outer)
        if (guard->m_volume == volume)
            return guard;
    return nullptr;
}
