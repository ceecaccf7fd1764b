#include "TwDbLockGuard.h"

#include "TwDatabase.h"
#include "TwRwPriorityMutex.h"

TwDbLockOwner::~TwDbLockOwner() = default;

TwDbLockGuard::TwDbLockGuard(TwDbLockOwner& volume, bool write, int32_t priority) : m_lock(volume.getDbLock()) {
    take(volume.getDatabase(), write, priority);
}

TwDbLockGuard::TwDbLockGuard(TwDatabase* database, TwRwPriorityMutex& lock, bool write, int32_t priority)
    : m_lock(lock) {
    take(database, write, priority);
}

void TwDbLockGuard::take(TwDatabase* database, bool write, int32_t priority) {
    if (database && database->isThreadSafe())
        return;
    if (write)
        m_lock.acquireWrite(priority);
    else
        m_lock.acquireRead(priority);
    m_bHeld = true;
}

TwDbLockGuard::~TwDbLockGuard() {
    if (m_bHeld)
        m_lock.release();
}
