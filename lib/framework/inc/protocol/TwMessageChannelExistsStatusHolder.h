#pragma once
// Tells tasks that call back into a message channel whether the channel still exists, and
// keeps it from closing while a task uses it. The channel creates one holder, hands it by
// shared pointer to its tasks and calls clearExists when it closes; a task first asks
// lockIfExists for a read guard and skips its work when it gets none.
#include <memory>

#include "TwRwPriorityMutex.h"

class TwTaskGroup;

class TwMessageChannelExistsStatusHolder {
public:
    // Holds the read side until destroyed.
    class ReadGuard {
    public:
        explicit ReadGuard(TwRwPriorityMutex& lock) : m_lock(lock) {}
        ~ReadGuard() { m_lock.release(); }
        ReadGuard(const ReadGuard&) = delete;
        ReadGuard& operator=(const ReadGuard&) = delete;

    private:
        TwRwPriorityMutex& m_lock;
    };

    // Keeps the channel's task group alive for as long as any task holds the holder.
    explicit TwMessageChannelExistsStatusHolder(std::shared_ptr<TwTaskGroup> taskGroup);
    TwMessageChannelExistsStatusHolder(const TwMessageChannelExistsStatusHolder&) = delete;
    TwMessageChannelExistsStatusHolder& operator=(const TwMessageChannelExistsStatusHolder&) = delete;

    // A guard while the channel exists, else none. A thread must not hold two guards of one
    // holder at once.
    std::unique_ptr<ReadGuard> lockIfExists();
    // Waits until no guard is held (new guards wait meanwhile), then marks the channel gone.
    // Must not be called while holding a guard of this holder.
    void clearExists();

    const std::shared_ptr<TwTaskGroup>& getTaskGroup() const { return m_pTaskGroup; }

private:
    std::shared_ptr<TwTaskGroup> m_pTaskGroup;
    TwRwPriorityMutex m_lock;  // one priority: a waiting writer holds back new readers
    bool m_bExists = true;
};
