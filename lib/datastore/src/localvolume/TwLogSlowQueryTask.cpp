#include "TwLogSlowQueryTask.h"

#include <sstream>

#include "TwLog.h"
#include "TwQuery.h"
#include "TwTaskGroup.h"

TW_LOG_CATEGORY(s_log, "datastore.slow_query_logger");

TwLogSlowQueryTask::TwLogSlowQueryTask(TwThreadTaskManager* manager, const TwQuery& query, TwTaskGroup* group)
    : TwTask(0, manager, TwTimeValue(1, 0)), m_manager(manager), m_group(group), m_description(describe(query)) {}

TwLogSlowQueryTask::TwLogSlowQueryTask(const TwLogSlowQueryTask& predecessor)
    : TwTask(0, predecessor.m_manager, TwTimeValue(1, 0)),
      m_manager(predecessor.m_manager),
      m_group(predecessor.m_group),
      m_seconds(predecessor.m_seconds + 1),
      m_description(predecessor.m_description) {}

std::string TwLogSlowQueryTask::describe(const TwQuery& query) {
    std::ostringstream os;
    os << "    name: " << query.getName() << "\n"
       << "    auth_tok: " << query.getAuthToken() << "\n"
       << "    path: " << query.getPath() << "\n"
       << "    chid: " << query.getChidMin() << "\n"
       << "    test_count: " << query.getTestSpecCount();
    return os.str();
}

void TwLogSlowQueryTask::execute() {
    TW_LOG_INFO(s_log, "Slow Query still running after " << (m_seconds + 1) << " second(s): \n" << m_description);
    // The successor goes only into a group that is still started. One that stops meanwhile
    // waits for this task and withdraws what it scheduled, so no task outlives the execution.
    if (m_group->isStarted())
        m_group->schedule(new TwLogSlowQueryTask(*this));
}
