#include "TwSearchResultListener.h"

TW_LOG_CATEGORY(s_log, "datastore.search.listener");

TwLogCategory* searchListenerLog() { return s_log; }

TwSearchResultListener::~TwSearchResultListener() = default;

void TwSearchResultListener::postResult(std::unique_ptr<TwSearchResult> result, uint64_t issueTag) {
    if (!result) {
        TW_LOG_ERROR(s_log, "no search result to post. this:" << reinterpret_cast<uintptr_t>(this));
        return;
    }
    if (s_log->getEffectiveLevel() >= TW_LEVEL_DEBUG3) {
        TW_LOG_DEBUG3(s_log, "adding search listener caller task. id:" << result->getId() << " numDocs:"
                                                                        << result->getDocuments().size() << " this:"
                                                                        << reinterpret_cast<uintptr_t>(this));
        if (!result->getDocuments().empty()) {
            const TwSearchResult::Document& first = result->getDocuments().front();
            TW_LOG_DEBUG3(s_log, "[0]:" << first.getDsId().getText() << " " << first.getFile());
        }
    }
    // Throws std::bad_weak_ptr for a listener that no shared pointer owns; the result goes with
    // the unwinding.
    std::weak_ptr<TwSearchResultListener> self = shared_from_this();
    TwTaskGroup* group = getTaskGroup();
    group->schedule(new TwSearchResultListenerCallerTask<TwSearchResultListener, TwSearchResult>(
        std::move(self), std::move(result), issueTag, getDeleterTaskGroup(), group->getTaskManager()));
}

void TwSearchResultListener::invokeListener(std::unique_ptr<TwSearchResult> result) {
    TW_LOG_DEBUG3(s_log, "search invokeListener. id:" << result->getId() << " numDocs:" << result->getDocuments().size()
                                                      << " mayHaveMore:" << (result->mayHaveMore() ? 1 : 0)
                                                      << " err:" << result->getError()
                                                      << " notifyUser:" << (isNotifyUser() ? 1 : 0)
                                                      << " this:" << reinterpret_cast<uintptr_t>(this));
    if (!isNotifyUser())
        return;
    handleSearchResult(std::move(result));
    if (getCountdown().getCount() > 0)
        getCountdown().countDown();
}
