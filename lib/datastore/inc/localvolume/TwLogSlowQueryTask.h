#pragma once
// While one execution of a query runs on a local volume, a chain of these tasks on the volume's
// worker writes, once a second, how long the query has been running and which query it is
// (info on "datastore.slow_query_logger"):
//     Slow Query still running after <n> second(s): <line break>
//         name: <name> / auth_tok: <token> / path: <path> / chid: <chid_min> / test_count: <n>
// (five lines). Each task schedules its successor one second later in the execution's group;
// stopping the group at the end of the execution ends the chain, so a query that finishes
// within a second writes nothing.
#include <cstdint>
#include <string>

#include "TwTask.h"

class TwQuery;
class TwTaskGroup;

class TwLogSlowQueryTask : public TwTask {
public:
    // The first task of an execution, due one second from now.
    TwLogSlowQueryTask(TwThreadTaskManager* manager, const TwQuery& query, TwTaskGroup* group);
    // The successor of a task, due one second from now.
    explicit TwLogSlowQueryTask(const TwLogSlowQueryTask& predecessor);
    void execute() override;

    static std::string describe(const TwQuery& query);

private:
    TwThreadTaskManager* m_manager;
    TwTaskGroup* m_group;
    int32_t m_seconds = 0;
    std::string m_description;
};
