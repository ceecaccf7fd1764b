#pragma once
// The issue steps that the file and folder search and the user search share: validate under
// the search's lock, hold the listener, tag the issue (a blocking issue also arms the wait),
// issue, and for a blocking issue wait without the lock. Each search logs its own lines from
// the outcome.
#include <cstdint>
#include <memory>
#include <mutex>

#include "TwRecursiveMutex.h"

enum class TwSearchIssueOutcome { REFUSED, LISTENER_GONE, NOT_ISSUED, TIMED_OUT, DONE };

// A blocking issue waits timeoutMs (0: without limit); the other returns once issued.
template <class Listener, class Validate, class Issue>
TwSearchIssueOutcome runSearchIssue(TwRecursiveMutex& lock, const std::weak_ptr<Listener>& weak, bool blocking,
                                    int64_t timeoutMs, uint64_t& tag, int64_t& issueTimeout, Validate validate,
                                    Issue issue) {
    std::unique_lock<TwRecursiveMutex> held(lock);
    if (!validate())
        return TwSearchIssueOutcome::REFUSED;
    std::shared_ptr<Listener> listener = weak.lock();
    if (!listener)
        return TwSearchIssueOutcome::LISTENER_GONE;
    if (blocking)
        listener->prepareWait();
    tag = listener->beginIssue();
    issueTimeout = blocking ? timeoutMs : 0;
    if (!issue()) {
        if (blocking)
            listener->cancelWait();
        return TwSearchIssueOutcome::NOT_ISSUED;
    }
    if (!blocking)
        return TwSearchIssueOutcome::DONE;
    held.unlock();
    return listener->waitResult(timeoutMs) ? TwSearchIssueOutcome::DONE : TwSearchIssueOutcome::TIMED_OUT;
}
