#pragma once
// The receiver of a file and folder search's results. The volume side posts each result from
// any thread; the listener wraps it in a caller task on its own serial task group, so that the
// asker's handleSearchResult runs there, one result at a time, and only while the listener
// still exists (the caller task holds it weakly until it runs).
//
// A blocking search waits on the listener's countdown; once a wait has timed out, the notify
// flag is cleared and late results are dropped. Each issue of a search is tagged: a result
// posted with the tag of an earlier issue is dropped, so that a retry never takes the late page
// of the issue before it.
//
// A listener must be owned through a shared pointer: posting takes a shared reference from the
// listener itself (std::bad_weak_ptr for a listener no shared pointer owns; the result is then
// deleted and nothing is queued).
#include <atomic>
#include <cstdint>
#include <memory>

#include "TwCountdown.h"
#include "TwListnerCallerTaskDeleterTask.h"
#include "TwLog.h"
#include "TwResponseListener.h"
#include "TwSearchResult.h"
#include "TwTask.h"
#include "TwTaskGroup.h"
#include "TwTimeValue.h"

class TwCallbackTaskSource;

TwLogCategory* searchListenerLog();

// The shared part of search listeners, for a listener class L and its result class R; L names
// the log category of its listener's lines (L::listenerLog()).
template <class L, class R>
class TwSearchResultListenerBase : public TwResponseListener {
public:
    TwSearchResultListenerBase(TwCallbackTaskSource* session, bool start) : TwResponseListener(session, start) {
        init();
    }
    TwSearchResultListenerBase(TwTaskGroup* group, bool ownsGroup, bool start)
        : TwResponseListener(group, ownsGroup, start) {
        init();
    }
    TwSearchResultListenerBase(TwThreadTaskManager* manager, bool start) : TwResponseListener(manager, start) {
        init();
    }
    ~TwSearchResultListenerBase() override {
        // Caller tasks still on their way keep being deleted by their deleter tasks; the group
        // deletes itself once the last of them has left it.
        if (m_deleterGroup)
            m_deleterGroup.release()->release();
    }

    // Called by the volume side on any thread; the tag names the issue the result answers
    // (0: untagged, always current).
    virtual void postResult(std::unique_ptr<R> result, uint64_t issueTag = 0) = 0;
    // Called by the caller task on the listener's group: delivers or drops the result.
    virtual void invokeListener(std::unique_ptr<R> result) = 0;

    // Blocks until the countdown reached zero (true) or the time-out in milliseconds passed
    // (false, and late results are dropped from then on). 0 waits without limit.
    bool waitResult(int64_t timeoutMs) {
        TW_LOG_DEBUG3(L::listenerLog(), "search listener waitResult. timeout:"
                                            << timeoutMs << " this:" << reinterpret_cast<uintptr_t>(this));
        if (timeoutMs == 0) {
            m_countdown.wait();
            return true;
        }
        // The present time in whole milliseconds plus the time-out, as an absolute time.
        const TwTimeValue now = TwTimeValue::now();
        const TwTimeValue deadline = TwTimeValue::fromMillis(now.sec * 1000 + now.usec / 1000 + timeoutMs);
        if (m_countdown.timedWait(deadline))
            return true;
        m_notifyUser = false;
        TW_LOG_INFO(L::listenerLog(), "search listener waitResult. timed out:"
                                          << timeoutMs << " this:" << reinterpret_cast<uintptr_t>(this));
        return false;
    }

    void setNotifyUser(bool notify) { m_notifyUser = notify; }
    bool isNotifyUser() const { return m_notifyUser; }
    // Count 1 and notify on, before a blocking search is issued.
    void prepareWait() {
        m_countdown.reset(1);
        m_notifyUser = true;
    }
    // Count 0 and notify off, when issuing failed.
    void cancelWait() {
        m_countdown.reset(0);
        m_notifyUser = false;
    }
    TwCountdown& getCountdown() { return m_countdown; }

    // A new issue of the search: notify on again, and results of earlier issues are dropped
    // from now on. Answers the issue's tag, which the issuer passes with each result.
    uint64_t beginIssue() {
        m_notifyUser = true;
        return ++m_currentIssue;
    }
    // True for an untagged result and for one of the current issue.
    bool isCurrentIssue(uint64_t tag) const { return tag == 0 || tag == m_currentIssue.load(); }

    // The group on which caller tasks are deleted, or none when the listener's own group
    // deletes them.
    TwTaskGroup* getDeleterTaskGroup() const { return m_deleterGroup.get(); }

private:
    void init() {
        m_countdown.reset(0);
        m_notifyUser = true;
        m_deleterGroup = makeListenerTaskGroup(getTaskGroup());
    }

    TwCountdown m_countdown{0};
    std::atomic<bool> m_notifyUser{true};
    std::atomic<uint64_t> m_currentIssue{0};
    std::unique_ptr<TwTaskGroup> m_deleterGroup;
};

// The task that carries one result to its listener on the listener's group.
template <class L, class R>
class TwSearchResultListenerCallerTask : public TwTask {
public:
    TwSearchResultListenerCallerTask(std::weak_ptr<L> listener, std::unique_ptr<R> result, uint64_t issueTag,
                                     TwTaskGroup* deleterGroup, TwThreadTaskManager* manager)
        : TwTask(0, manager),
          m_listener(std::move(listener)),
          m_result(std::move(result)),
          m_issueTag(issueTag),
          m_deleterGroup(deleterGroup) {}
    ~TwSearchResultListenerCallerTask() override {
        // A deleter task may come to delete this task while its worker still finishes it:
        // wait for that first, so that nothing of the task is used once its members are gone.
        complete();
        m_result.reset();
        m_listener.reset();
    }

    void execute() override {
        // The strong reference keeps the listener alive while its handler runs. It is dropped
        // before execute returns, while this task still runs in the listener's group: a
        // listener whose last owner this was then goes from inside its own group, which it
        // handles, and never from the manager's release of a finished task, which runs under
        // the manager's lock where stopping the group would wait for ever.
        std::shared_ptr<L> strong = m_listener.lock();
        const int32_t id = m_result ? m_result->getId() : 0;
        if (!strong) {
            TW_LOG_DEBUG3(L::listenerLog(), "search listener no longer exists. id:" << id);
        } else if (!strong->isCurrentIssue(m_issueTag)) {
            TW_LOG_DEBUG3(L::listenerLog(), "search result of an earlier issue dropped. id:" << id);
        } else {
            strong->invokeListener(std::move(m_result));
        }
        // Scheduled while the listener, which owns the deleter group, is still held.
        if (m_deleterGroup)
            m_deleterGroup->schedule(new TwListnerCallerTaskDeleterTask(this, m_deleterGroup->getTaskManager()));
    }

private:
    std::weak_ptr<L> m_listener;
    std::unique_ptr<R> m_result;
    uint64_t m_issueTag;
    TwTaskGroup* m_deleterGroup;
};

// The file and folder search's listener: the asker derives from it and implements
// handleSearchResult, which runs on the listener's group and owns the result.
class TwSearchResultListener : public TwSearchResultListenerBase<TwSearchResultListener, TwSearchResult>,
                               public std::enable_shared_from_this<TwSearchResultListener> {
public:
    using Base = TwSearchResultListenerBase<TwSearchResultListener, TwSearchResult>;
    using Base::Base;
    ~TwSearchResultListener() override;
    // "datastore.search.listener".
    static TwLogCategory* listenerLog() { return searchListenerLog(); }

    void postResult(std::unique_ptr<TwSearchResult> result, uint64_t issueTag = 0) override;
    // Delivers the result to handleSearchResult while the notify flag is set (then counts the
    // countdown down once when it is above 0); drops it otherwise.
    void invokeListener(std::unique_ptr<TwSearchResult> result) override;
    virtual void handleSearchResult(std::unique_ptr<TwSearchResult> result) = 0;
};
