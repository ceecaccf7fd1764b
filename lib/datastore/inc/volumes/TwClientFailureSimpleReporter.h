#pragma once
// Saves single failure objects that its owner builds (the sync manager's download failure
// records), one save per failure, with no counting: each object is stamped with this computer's
// workspace id and the user of that workspace, and saved through the session the caller gives;
// the outcome is logged under the reporter's name. Log category
// "datastore.client_failure_reporter".
#include <atomic>
#include <cstdint>
#include <mutex>

#include "TwDsId.h"
#include "TwString.h"
#include "TwWorkspaceIdRepository.h"

class TwClientFailureReportObject;
class TwDatastoreSession;

class TwClientFailureSimpleReporter : public TwWorkspaceIdRepositoryListener {
public:
    // Reporting through the process's workspace id repository, or the one given (tests).
    explicit TwClientFailureSimpleReporter(const TwString& name, TwWorkspaceIdRepository* repository = nullptr);
    ~TwClientFailureSimpleReporter() override;
    TwClientFailureSimpleReporter(const TwClientFailureSimpleReporter&) = delete;
    TwClientFailureSimpleReporter& operator=(const TwClientFailureSimpleReporter&) = delete;

    // Registers with the repository: the workspace id arrives at once when it is known, else
    // when it becomes known. A second start changes nothing.
    void start();
    void handleWorkspaceId(const TwPath& workspaceId) override;
    // Stamps the object (which stays the caller's) and saves it asynchronously; 0.
    int saveFailureObject(TwDatastoreSession& session, TwClientFailureReportObject& object);

    const TwString& getName() const { return m_name; }
    TwPath getWorkspaceId();
    int32_t getUserId() const { return m_userId.load(); }

private:
    const TwString m_name;
    TwWorkspaceIdRepository* m_repository;
    std::mutex m_lock;
    TwPath m_workspaceId{u"/", u'/'};
    std::atomic<int32_t> m_userId{-1};
    bool m_registered = false;
};
